"""Build a router over a generated corpus, route a few queries and print the candidates."""

import numpy as np

from vostrel_kiv_router import PyKivRouter

DIM = 64
N_DOCS = 500
VECS_PER_DOC = 16


def make_corpus(rng):
    # Each document's token vectors scatter around one of 40 topics, so routing has structure
    # to find.
    topics = rng.standard_normal((40, DIM)).astype(np.float32)
    doc_topic = rng.integers(0, len(topics), size=N_DOCS)
    rows = []
    offsets = []
    for d in range(N_DOCS):
        noise = 0.35 * rng.standard_normal((VECS_PER_DOC, DIM)).astype(np.float32)
        rows.append(topics[doc_topic[d]] + noise)
        offsets.append((d * VECS_PER_DOC, (d + 1) * VECS_PER_DOC))
    return unit_rows(np.vstack(rows)), offsets, doc_topic


def unit_rows(m):
    # The proxy score expects unit-length vectors, as embedding models produce them.
    m = np.asarray(m, dtype=np.float32)
    return np.ascontiguousarray(m / np.linalg.norm(m, axis=1, keepdims=True), dtype=np.float32)


def main():
    rng = np.random.default_rng(7)
    vectors, offsets, doc_topic = make_corpus(rng)
    doc_ids = [10_000 + d for d in range(N_DOCS)]

    router = PyKivRouter(DIM)
    router.build(vectors, doc_ids, offsets, n_fine=128, n_coarse=16)
    print(f"built: {router.n_docs()} documents, {router.n_fine()} fine centroids, "
          f"{router.n_coarse()} coarse clusters")

    for source in (3, 42, 311):
        start, end = offsets[source]
        query = vectors[start:start + 6] + 0.05 * rng.standard_normal((6, DIM)).astype(np.float32)
        query = unit_rows(query)
        candidates = router.route_query(query, n_probes=4, max_candidates=5)
        print(f"\nquery from document {doc_ids[source]} (topic {doc_topic[source]}):")
        for doc_id, score in candidates:
            topic = doc_topic[doc_id - 10_000]
            print(f"  doc {doc_id}  topic {topic:2d}  proxy_score {score:.4f}")
        print(f"  entry points: {router.get_cluster_entries(query)}")


if __name__ == "__main__":
    main()
