"""The borrow rules of a router object, met by Python code that runs during argument conversion."""

import threading

import numpy as np
import pytest

from vostrel_kiv_router import PyKivRouter

DIM = 3
Q = np.zeros((2, DIM), np.float32)
WRONG_WIDTH = np.zeros((4, DIM - 1), np.float32)


def outcome(call):
    try:
        call()
    except Exception as exc:
        return f"{type(exc).__name__}: {exc}"
    return "ok"


class Hook:
    """An integer whose conversion runs `action` first."""

    def __init__(self, action):
        self.action = action
        self.seen = []

    def __index__(self):
        self.seen.append(self.action())
        return 1


# name: (exclusive?, call with the hook placed in a converted argument)
OUTER = {
    "build/doc_ids": (True, lambda r, h: r.build(WRONG_WIDTH, [h], [])),
    "build/doc_offsets": (True, lambda r, h: r.build(WRONG_WIDTH, [], [(0, h)])),
    "build/ctop_r": (True, lambda r, h: r.build(WRONG_WIDTH, [], [], ctop_r=h)),
    "add_documents/new_doc_ids": (True, lambda r, h: r.add_documents(WRONG_WIDTH, [h], [])),
    "route_query/n_probes": (False, lambda r, h: r.route_query(Q, h)),
    "route_query/max_candidates": (False, lambda r, h: r.route_query(Q, 1, h)),
    "get_cluster_entries/n_probes": (False, lambda r, h: r.get_cluster_entries(Q, h)),
    "compute_query_profile/n_probes": (False, lambda r, h: r.compute_query_profile(Q, h)),
    "query_cluster_overlaps/n_probes": (False, lambda r, h: r.query_cluster_overlaps(Q, h)),
}

# name: (exclusive?, call)
INNER = {
    "is_ready": (False, lambda r: r.is_ready()),
    "n_docs": (False, lambda r: r.n_docs()),
    "route_query": (False, lambda r: r.route_query(Q)),
    "build": (True, lambda r: r.build(WRONG_WIDTH, [], [])),
    "add_documents": (True, lambda r: r.add_documents(WRONG_WIDTH, [], [])),
}


def assert_both_borrows_work(r):
    assert r.is_ready() is False
    assert outcome(lambda: r.build(WRONG_WIDTH, [], [])).startswith(
        "ValueError: dimension mismatch")


@pytest.mark.parametrize("inner", INNER)
@pytest.mark.parametrize("outer", OUTER)
def test_nested_call_meets_the_borrow(outer, inner):
    outer_exclusive, outer_call = OUTER[outer]
    inner_exclusive, inner_call = INNER[inner]
    r = PyKivRouter(DIM)
    hook = Hook(lambda: outcome(lambda: inner_call(r)))
    undisturbed = outcome(lambda: outer_call(PyKivRouter(DIM), 1))

    assert outcome(lambda: outer_call(r, hook)) == undisturbed
    if inner_exclusive:
        expected = "RuntimeError: Already borrowed"
    elif outer_exclusive:
        expected = "RuntimeError: Already mutably borrowed"
    else:
        expected = outcome(lambda: inner_call(PyKivRouter(DIM)))
    assert hook.seen == [expected]
    assert_both_borrows_work(r)


def test_borrow_error_from_conversion_ends_the_call_unprefixed():
    r = PyKivRouter(DIM)

    class CallsIsReady:
        def __index__(self):
            r.is_ready()
            return 1

    with pytest.raises(RuntimeError) as info:
        r.build(WRONG_WIDTH, [1, CallsIsReady()], [])
    assert type(info.value) is RuntimeError and str(info.value) == "Already mutably borrowed"
    assert_both_borrows_work(r)


def test_iterator_of_id_list_runs_under_the_exclusive_borrow():
    r = PyKivRouter(DIM)
    seen = []

    def ids():
        seen.append(outcome(r.n_fine))
        yield 1

    class Ids:
        def __len__(self):
            seen.append(outcome(r.n_docs))
            return 1

        def __getitem__(self, i):
            return 1

        def __iter__(self):
            return ids()

    with pytest.raises(ValueError, match="^dimension mismatch"):
        r.build(WRONG_WIDTH, Ids(), [])
    assert seen == ["RuntimeError: Already mutably borrowed"] * 2
    assert_both_borrows_work(r)


def test_other_thread_meets_the_borrow():
    r = PyKivRouter(DIM)
    seen = {}

    def other():
        seen["build"] = outcome(lambda: r.build(WRONG_WIDTH, [], []))
        seen["is_ready"] = outcome(r.is_ready)

    def run_other_thread():
        t = threading.Thread(target=other)
        t.start()
        t.join()  # lets the other thread run while route_query holds its shared borrow
        return None

    hook = Hook(run_other_thread)
    with pytest.raises(ValueError, match="^router not built$"):
        r.route_query(Q, hook)
    assert seen == {"build": "RuntimeError: Already borrowed", "is_ready": "ok"}
    assert_both_borrows_work(r)


def test_failed_conversion_keeps_a_built_router():
    rng = np.random.default_rng(0)
    vectors = rng.standard_normal((20, DIM)).astype(np.float32)
    r = PyKivRouter(DIM)
    r.build(vectors, [1, 2], [(0, 10), (10, 20)], n_fine=4, n_coarse=2)
    counts = (r.n_docs(), r.n_fine(), r.n_coarse())
    with pytest.raises(TypeError, match="^argument 'doc_ids': "):
        r.build(vectors, [1, "x"], [(0, 20)], n_fine=8)
    with pytest.raises(OverflowError):
        r.add_documents(vectors, [-1], [(0, 1)])
    assert r.is_ready() and (r.n_docs(), r.n_fine(), r.n_coarse()) == counts
    r.build(vectors, [7], [(0, 20)], n_fine=6, n_coarse=2)
    assert (r.n_docs(), r.n_fine()) == (1, 6)
