"""The Python shapes of the methods' results."""

import numpy as np
import pytest

from vostrel_kiv_router import PyKivRouter

DIM = 4
BIG_ID = 2**64 - 1


@pytest.fixture(scope="module")
def built():
    rng = np.random.default_rng(11)
    vectors = rng.standard_normal((60, DIM)).astype(np.float32)
    r = PyKivRouter(DIM)
    ids = [BIG_ID, 2**63, 0, 5, 6, 7]
    assert r.build(vectors, ids, [(i * 10, i * 10 + 10) for i in range(6)], n_fine=12,
                   n_coarse=3, ctop_r=2) is None
    return r, vectors, ids


def test_result_types(built):
    r, vectors, ids = built
    q = np.ascontiguousarray(vectors[:10])

    ranked = r.route_query(q)
    assert type(ranked) is list and ranked
    for item in ranked:
        assert type(item) is tuple and len(item) == 2
        doc, score = item
        assert type(doc) is int and doc in ids
        assert type(score) is float and score == float(np.float32(score))

    entries = r.get_cluster_entries(q)
    assert type(entries) is list and all(type(e) is int and e in ids for e in entries)

    profile = r.compute_query_profile(q)
    assert type(profile) is tuple and len(profile) == 2
    fine_ids, probes = profile
    assert type(fine_ids) is list and type(probes) is list
    assert len(fine_ids) == 10 and all(type(f) is int and 0 <= f < r.n_fine() for f in fine_ids)
    assert all(type(p) is int and 0 <= p < r.n_coarse() for p in probes)

    overlaps = r.query_cluster_overlaps(q)
    assert type(overlaps) is list
    assert [doc for doc, _ in overlaps] == ids  # unsigned ids stay non-negative
    assert all(type(t) is tuple and type(t[1]) is int and t[1] >= 0 for t in overlaps)

    assert type(r.is_ready()) is bool and r.is_ready()
    assert (r.n_docs(), r.n_fine(), r.n_coarse()) == (6, 12, 3)
    assert all(type(n) is int for n in (r.n_docs(), r.n_fine(), r.n_coarse()))


def test_defaults_positions_and_keywords_agree(built):
    r, vectors, _ = built
    q = np.ascontiguousarray(vectors[20:30])
    base = r.route_query(q)
    assert r.route_query(q, 4, 500) == base
    assert r.route_query(query_vectors=q, max_candidates=500, n_probes=4) == base
    assert r.route_query(q, True) == r.route_query(q, 1)
    assert r.route_query(q, max_candidates=np.int64(2)) == r.route_query(q)[:2]
    assert r.compute_query_profile(q) == r.compute_query_profile(q, n_probes=4)


@pytest.mark.parametrize("ids,want", [
    (range(100, 103), [100, 101, 102]),
    (b"\x05\x06\x07", [5, 6, 7]),
    (np.array([9, 8, 7], np.uint64), [9, 8, 7]),
    ((True, np.int8(3), 2**64 - 2), [1, 3, 2**64 - 2]),
])
def test_id_sequences_keep_values_and_order(ids, want):
    vectors = np.random.default_rng(2).standard_normal((30, DIM)).astype(np.float32)
    r = PyKivRouter(DIM)
    r.build(vectors, ids, [(0, 10), (10, 20), (20, 30)], n_fine=6, n_coarse=2)
    assert [doc for doc, _ in r.query_cluster_overlaps(vectors[:5])] == want
    r.add_documents(vectors[:10], ids, [(0, 5)])
    assert [doc for doc, _ in r.query_cluster_overlaps(vectors[:5])] == want + want[:1]


def test_byte_strides_are_never_rounded(built):
    r, _, _ = built
    # Columns 5 bytes apart: not a whole number of float32 elements.
    one_row = np.zeros((1, DIM), dtype=[("v", "<f4"), ("pad", "u1")])["v"]
    assert one_row.strides[1] == 5
    with pytest.raises(ValueError, match="^array must be C-contiguous$"):
        r.route_query(one_row)
    # Rows 4 * DIM + 1 bytes apart: rounding down would pass them off as C-contiguous.
    rows = np.zeros(3, dtype=[("v", "<f4", (DIM,)), ("pad", "u1")])["v"]
    assert rows.shape == (3, DIM) and rows.strides == (4 * DIM + 1, 4)
    with pytest.raises(ValueError, match="^array must be C-contiguous$"):
        r.route_query(rows)
