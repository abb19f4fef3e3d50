"""Build time and route_query latency: 10 000 documents of 64 vectors, D = 128, defaults.

Run after installing the package:  .venv/bin/python benchmarks/bench_router.py
Set OMP_NUM_THREADS to choose the pool size.
"""

import os
import statistics
import time

import numpy as np

from vostrel_kiv_router import PyKivRouter

N_DOCS = int(os.environ.get("BENCH_DOCS", 10_000))
PER_DOC = 64
DIM = 128
N_QUERIES = 200
QUERY_ROWS = 32


def query_latency(router, queries):
    """Median and 99th percentile of route_query over the queries, in seconds."""
    latencies = []
    for q in queries:
        t0 = time.perf_counter()
        router.route_query(q)
        latencies.append(time.perf_counter() - t0)
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))]
    return statistics.median(latencies), p99


def main():
    rng = np.random.default_rng(0)
    topics = rng.standard_normal((500, DIM)).astype(np.float32)
    doc_topic = rng.integers(0, len(topics), N_DOCS)
    vectors = np.empty((N_DOCS * PER_DOC, DIM), np.float32)
    for d in range(N_DOCS):
        vectors[d * PER_DOC:(d + 1) * PER_DOC] = (
            topics[doc_topic[d]] + 0.4 * rng.standard_normal((PER_DOC, DIM)).astype(np.float32))
    offsets = [(d * PER_DOC, (d + 1) * PER_DOC) for d in range(N_DOCS)]

    router = PyKivRouter(DIM)
    t0 = time.perf_counter()
    router.build(vectors, list(range(N_DOCS)), offsets)
    build_s = time.perf_counter() - t0

    queries = []
    for _ in range(N_QUERIES):
        d = int(rng.integers(0, N_DOCS))
        rows = rng.choice(PER_DOC, QUERY_ROWS, replace=False)
        queries.append(np.ascontiguousarray(vectors[d * PER_DOC + rows]))
    router.route_query(queries[0])  # warm the pool and the scratch
    median, p99 = query_latency(router, queries)
    threads = os.environ.get("OMP_NUM_THREADS", f"all ({os.cpu_count()})")
    print(f"threads: {threads}")
    print(f"build: {N_DOCS} docs x {PER_DOC} vectors, D={DIM}: {build_s:.2f} s")
    print(f"route_query ({QUERY_ROWS} rows, {N_QUERIES} queries): "
          f"median {median * 1e3:.3f} ms, p99 {p99 * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
