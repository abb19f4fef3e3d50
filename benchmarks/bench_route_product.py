"""route_query latency where the similarity product dominates: Q = 32 rows, D = 128,
n_fine 1024 and 4096.

Run after installing the package:  .venv/bin/python benchmarks/bench_route_product.py
Set OMP_NUM_THREADS to choose the pool size.
"""

import os

import numpy as np

from bench_router import query_latency
from vostrel_kiv_router import PyKivRouter

DIM = 128
QUERY_ROWS = 32
N_QUERIES = 300
PER_DOC = 8


def unit_rows(rng, n):
    x = rng.standard_normal((n, DIM)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x


def bench(n_fine, rng):
    n_docs = 2 * n_fine
    vectors = unit_rows(rng, n_docs * PER_DOC)
    offsets = [(d * PER_DOC, (d + 1) * PER_DOC) for d in range(n_docs)]
    router = PyKivRouter(DIM)
    # The codebook's quality does not matter here, only its size: few k-means iterations.
    router.build(vectors, list(range(n_docs)), offsets, n_fine=n_fine, n_coarse=32,
                 max_kmeans_iter=2)
    queries = [unit_rows(rng, QUERY_ROWS) for _ in range(N_QUERIES)]
    for q in queries[:20]:
        router.route_query(q)  # warm the pool, the scratch and the caches
    return query_latency(router, queries)


def main():
    rng = np.random.default_rng(1)
    threads = os.environ.get("OMP_NUM_THREADS", f"all ({os.cpu_count()})")
    print(f"threads: {threads}")
    for n_fine in (1024, 4096):
        median, p99 = bench(n_fine, rng)
        print(f"route_query Q={QUERY_ROWS} D={DIM} n_fine={n_fine}: "
              f"median {median * 1e3:.3f} ms, p99 {p99 * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
