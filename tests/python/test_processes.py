"""What only other processes can show: thread counts, forked children, exhausted memory.

Every case runs a script in a fresh interpreter, so that the pool size, the fork and the memory
cap are its own, under a timeout so that a hang fails instead of stalling the suite.
"""

import os
import subprocess
import sys
import textwrap

import pytest

COMMON = textwrap.dedent("""
    import hashlib, os, sys, tempfile
    import numpy as np
    sys.path[:0] = {path!r}
    from vostrel_kiv_router import PyKivRouter

    def unit_rows(rng, n, dim):
        x = rng.standard_normal((n, dim)).astype(np.float32)
        x /= np.linalg.norm(x, axis=1, keepdims=True)
        return x

    def saved(router):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "s.bin")
            router.save(path)
            with open(path, "rb") as f:
                return f.read()
""")


def run(body, threads, timeout=240, env=None):
    script = COMMON.format(path=[p for p in sys.path if p]) + textwrap.dedent(body)
    full_env = dict(os.environ, OMP_NUM_THREADS=str(threads), **(env or {}))
    out = subprocess.run([sys.executable, "-c", script], env=full_env, capture_output=True,
                         text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout


# ---------------------------------------------------------------- thread counts

# Sizes at which a threaded product would split its work (the smallest is 17 x 512 x 32 and
# already past OpenBLAS's threading threshold), and with more query rows and centroids than
# one tile of the product holds, so that the tiles are shared out too.
LARGE = """
    out = hashlib.sha256()
    for dim, n_fine, n_vectors, query_rows in ((32, 512, 20000, (17, 64, 300)),
                                               (128, 1024, 8000, (8, 32, 600))):
        rng = np.random.default_rng(dim)
        v = unit_rows(rng, n_vectors, dim)
        docs = n_vectors // 10
        r = PyKivRouter(dim)
        r.build(v, list(range(docs)), [(i * 10, i * 10 + 10) for i in range(docs)],
                n_fine=n_fine, n_coarse=32, max_kmeans_iter=3)
        out.update(saved(r))
        for q_rows in query_rows:
            q = np.ascontiguousarray(v[:q_rows])
            out.update(repr(r.route_query(q, n_probes=4, max_candidates=300)).encode())
            out.update(repr(r.query_cluster_overlaps(q)).encode())
    print(out.hexdigest())
"""


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


# OpenBLAS picks its kernel for the processor; the AVX2 one is what most machines run, and its
# bits do change with the split of the work, so it is tried wherever the processor has it.
KERNELS = [None] + (["Haswell"] if {"avx2", "fma"} <= cpu_flags() else [])


@pytest.mark.parametrize("kernel", KERNELS, ids=lambda k: k or "native")
def test_large_products_do_not_depend_on_thread_count(kernel):
    env = {"OPENBLAS_CORETYPE": kernel} if kernel else {}
    digests = {threads: run(LARGE, threads, env=env) for threads in (1, 2, 3, 8)}
    assert len(set(digests.values())) == 1, digests


# ---------------------------------------------------------------- fork

FORK = """
    import multiprocessing as mp, select, threading

    rng = np.random.default_rng(3)
    V = unit_rows(rng, 12000, 32)
    OFFSETS = [(i * 12, i * 12 + 12) for i in range(1000)]
    Q = np.ascontiguousarray(V[:300])  # several tiles of the product, many candidates

    def work():
        # Every method, from a build on: the digest of everything they return.
        out = hashlib.sha256()
        r = PyKivRouter(32)
        r.build(V, list(range(1000)), OFFSETS, n_fine=1024, n_coarse=16, max_kmeans_iter=3)
        r.add_documents(np.ascontiguousarray(V[:600]), list(range(1000, 1050)),
                        [(i * 12, i * 12 + 12) for i in range(50)])
        out.update(repr([r.route_query(Q), r.get_cluster_entries(Q), r.compute_query_profile(Q),
                         r.query_cluster_overlaps(Q), r.n_docs(), r.n_fine()]).encode())
        data = saved(r)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "s.bin")
            with open(path, "wb") as f:
                f.write(data)
            other = PyKivRouter(0)
            other.load(path)
        out.update(data)
        out.update(repr(other.route_query(Q)).encode())
        return out.hexdigest()

    def in_forked_child(job, deadline=120):
        # The child's answer through a pipe; None when it hangs or dies.
        rd, wr = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(rd)
            try:
                os.write(wr, job().encode())
            finally:
                os._exit(0)
        os.close(wr)
        ready, _, _ = select.select([rd], [], [], deadline)
        answer = os.read(rd, 200).decode() if ready else None
        os.close(rd)
        if answer is None:
            os.kill(pid, 9)
        os.waitpid(pid, 0)
        return answer or None

    def mp_child(queue):
        queue.put(work())

    def in_mp_child():
        ctx = mp.get_context("fork")
        queue = ctx.Queue()
        p = ctx.Process(target=mp_child, args=(queue,))
        p.start()
        p.join(120)
        if p.is_alive():
            p.kill()
            return None
        return queue.get(timeout=5)

    def in_new_thread():
        box = []
        t = threading.Thread(target=lambda: box.append(work()))
        t.start()
        t.join()
        return box[0]

    want = work()  # the parent's pool runs on several threads from here on
    results = {
        "os.fork": in_forked_child(work),
        "fork of a forked child": in_forked_child(lambda: in_forked_child(work) or "hung"),
        "multiprocessing fork": in_mp_child(),
        "thread started in a child": in_forked_child(in_new_thread),
        "parent after the forks": work(),
    }
    for name, got in results.items():
        print(name, "same" if got == want else ("hung" if got is None else got))
"""


def test_forked_children_work_and_match_the_parent():
    lines = run(FORK, threads=4, timeout=600).splitlines()
    assert lines == [
        "os.fork same",
        "fork of a forked child same",
        "multiprocessing fork same",
        "thread started in a child same",
        "parent after the forks same",
    ]


# ---------------------------------------------------------------- exhausted memory

MEMORY = """
    import resource

    def vm_bytes():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    rng = np.random.default_rng(9)
    base = rng.standard_normal((160, 8)).astype(np.float32)
    q = np.ascontiguousarray(base[:40])
    n_new = 2_000_000
    new_vectors = rng.standard_normal((n_new, 8)).astype(np.float32)
    new_ids = list(range(1000, 1000 + n_new))
    new_offsets = [(i, i + 1) for i in range(n_new)]
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)

    def built():
        r = PyKivRouter(8)
        r.build(base, list(range(20)), [(i * 8, i * 8 + 8) for i in range(20)], n_fine=16,
                n_coarse=4)
        # Every parallel loop and the allocator's arenas of the workers are warm before the cap.
        r.add_documents(np.ascontiguousarray(new_vectors[:4000]), list(range(500, 504)),
                        [(0, 1000), (1000, 2000), (2000, 3000), (3000, 4000)])
        r.route_query(q)
        return r

    outcomes = []
    for extra_mib in {caps}:
        r = built()
        before = saved(r), r.route_query(q), r.query_cluster_overlaps(q)
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + extra_mib * 2**20, hard))
        try:
            r.add_documents(new_vectors, new_ids, new_offsets)
            outcome = "added"
        except MemoryError:
            outcome = "MemoryError"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        after = saved(r), r.route_query(q), r.query_cluster_overlaps(q)
        if outcome == "added":
            ok = r.n_docs() == 24 + n_new
        else:
            ok = after == before and r.n_docs() == 24
        outcomes.append((outcome, ok))
    print(outcomes)
"""


def test_add_documents_out_of_memory_changes_nothing():
    # The caps make the allocation fail at different points of the append, from the first
    # copy of the codes to the room for the postings.
    caps = [8, 40, 80, 130, 180, 250, 330]
    out = run(MEMORY.format(caps=caps), threads=2, env={"MALLOC_ARENA_MAX": "2"})
    outcomes = eval(out)
    assert all(ok for _, ok in outcomes), outcomes
    assert sum(outcome == "MemoryError" for outcome, _ in outcomes) >= 4, outcomes
