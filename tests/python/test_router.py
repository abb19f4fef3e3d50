"""Build, route_query, add_documents and the cluster-level queries, end to end."""

import json
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vostrel_kiv_router import PyKivRouter

DIM = 8


def corpus(n_docs=30, per_doc=6, dim=DIM, seed=0):
    rng = np.random.default_rng(seed)
    topics = rng.standard_normal((6, dim)).astype(np.float32)
    rows = [topics[d % len(topics)] + 0.3 * rng.standard_normal((per_doc, dim)).astype(np.float32)
            for d in range(n_docs)]
    vectors = np.ascontiguousarray(np.vstack(rows), dtype=np.float32)
    offsets = [(d * per_doc, (d + 1) * per_doc) for d in range(n_docs)]
    return vectors, offsets


def built(n_fine=16, n_coarse=4, ctop_r=2, **kw):
    vectors, offsets = corpus(**kw)
    r = PyKivRouter(vectors.shape[1])
    r.build(vectors, list(range(100, 100 + len(offsets))), offsets, n_fine=n_fine,
            n_coarse=n_coarse, ctop_r=ctop_r)
    return r, vectors, offsets


def state_of(router, tmp_path, name="s.bin"):
    """The router's whole state, read back from the file that save writes."""
    path = tmp_path / name
    router.save(str(path))
    data = path.read_bytes()
    assert data[:4] == b"KIVR"
    (body_len,) = struct.unpack("<Q", data[8:16])
    return json.loads(data[16:16 + body_len])


def write_state(path, state):
    body = json.dumps(state, separators=(",", ":")).encode()
    path.write_bytes(b"KIVR" + struct.pack("<IQ", 1, len(body)) + body)


def is_internal_fault(exc):
    return type(exc).__name__ == "InternalFaultError" and not isinstance(exc, Exception)


def query_rows(vectors, start, n):
    return np.ascontiguousarray(vectors[start:start + n])


# ---------------------------------------------------------------- build


def test_build_reports_counts_and_ranks_source_document_first():
    r, vectors, offsets = built(n_docs=60, per_doc=8, n_fine=32, n_coarse=8)
    assert r.is_ready() and r.n_docs() == 60 and r.n_fine() == 32 and r.n_coarse() == 8
    start, end = offsets[13]
    result = r.route_query(np.ascontiguousarray(vectors[start:end]), n_probes=8)
    assert isinstance(result, list) and result
    ids = [doc for doc, _ in result]
    assert 113 in ids[:5]
    scores = [s for _, s in result]
    assert scores == sorted(scores, reverse=True)
    assert all(isinstance(s, float) and s == float(np.float32(s)) for s in scores)


@pytest.mark.parametrize("n_vectors,n_fine,n_coarse,want_fine,want_coarse", [
    (100, 256, 32, 100, 32),
    (40, 256, 32, 40, 20),
    (5, 256, 32, 5, 2),
    (10, 0, 32, 2, 2),
    (10, 1, 0, 2, 2),
])
def test_trained_counts(n_vectors, n_fine, n_coarse, want_fine, want_coarse):
    vectors = np.random.default_rng(1).standard_normal((n_vectors, 4)).astype(np.float32)
    r = PyKivRouter(4)
    r.build(vectors, [1], [(0, n_vectors)], n_fine=n_fine, n_coarse=n_coarse, max_kmeans_iter=5)
    assert (r.n_fine(), r.n_coarse()) == (want_fine, want_coarse)


def test_empty_doc_offsets(tmp_path):
    vectors, _ = corpus(n_docs=4)
    r = PyKivRouter(DIM)
    r.build(vectors, [5, 6], [], n_fine=8, n_coarse=3)
    s = state_of(r, tmp_path)
    assert r.n_docs() == 0 and s["doc_ids"] == [5, 6]
    assert s["postings"] == {"lists": [[], [], []], "cluster_reps": [None, None, None]}
    assert {np.float32(x) for x in s["codebook"]["idf"]} == {np.float32(0.6931472)}
    q = query_rows(vectors, 0, 3)
    assert r.route_query(q) == [] and r.get_cluster_entries(q) == []
    assert r.query_cluster_overlaps(q) == []
    fine_ids, probes = r.compute_query_profile(q)
    assert len(fine_ids) == 3 and len(probes) <= r.n_coarse()


def test_empty_overlapping_and_unordered_ranges(tmp_path):
    vectors, _ = corpus(n_docs=5)
    n = vectors.shape[0]
    r = PyKivRouter(DIM)
    ranges = [(0, 3), (2, 5), (n, n), (2, 5), (10, 12)]
    r.build(vectors, [1, 2, 3, 4, 5], ranges, n_fine=8, n_coarse=4)
    s = state_of(r, tmp_path)
    profiles = s["doc_profiles"]
    flat = s["flat_codes"]
    assert profiles[0]["centroid_ids"][2] == profiles[1]["centroid_ids"][0]
    assert profiles[2] == {"centroid_ids": [], "ctop": []}
    assert profiles[1] == profiles[3]
    assert flat["lengths"] == [3, 3, 0, 3, 2]
    assert flat["offsets"] == [0, 3, 6, 6, 9]
    # The empty document is posted nowhere; the duplicates are posted together, lower first.
    for c, docs in enumerate(s["postings"]["lists"]):
        assert 2 not in docs
        assert docs == sorted(docs)
        assert (1 in docs) == (3 in docs) == (c in profiles[1]["ctop"])


@pytest.mark.parametrize("bad,text", [
    ((12, 15), "range start index 12 out of range for slice of length 10"),
    ((12, 5), "range start index 12 out of range for slice of length 10"),
    ((5, 3), "slice index starts at 5 but ends at 3"),
    ((3, 12), "range end index 12 out of range for slice of length 10"),
])
def test_bad_build_range_faults_and_keeps_object(bad, text, capfd):
    vectors = np.random.default_rng(2).standard_normal((10, 4)).astype(np.float32)
    r = PyKivRouter(4)
    r.build(vectors, [1], [(0, 10)], n_fine=4)
    before = r.route_query(vectors)
    with pytest.raises(BaseException) as info:
        r.build(vectors, [1, 2], [(0, 2), bad], n_fine=6)
    assert is_internal_fault(info.value) and info.value.args == (text,)
    assert text in capfd.readouterr().err
    assert (r.n_docs(), r.n_fine()) == (1, 4)
    assert r.route_query(vectors) == before


@pytest.mark.parametrize("rows,message", [
    (0, "cannot train a codebook from fewer than 2 vectors, got 0"),
    (1, "cannot train a codebook from fewer than 2 vectors, got 1"),
])
def test_build_needs_two_vectors(rows, message):
    r = PyKivRouter(4)
    with pytest.raises(ValueError, match=f"^{message}$"):
        r.build(np.zeros((rows, 4), np.float32), [], [])
    assert not r.is_ready()


def test_build_refuses_more_fine_centroids_than_codes_can_hold():
    r = PyKivRouter(0)
    with pytest.raises(ValueError, match="^n_fine of 65537 exceeds the limit of 65536 fine"):
        r.build(np.zeros((70000, 0), np.float32), [], [], n_fine=65537)
    assert not r.is_ready()


def test_build_refuses_too_long_document():
    r = PyKivRouter(1)
    vectors = np.random.default_rng(3).standard_normal((65536, 1)).astype(np.float32)
    with pytest.raises(ValueError, match="^document of 65536 vectors exceeds the limit of 65535"):
        r.build(vectors, [1], [(0, 65536)], n_fine=4, max_kmeans_iter=1)
    assert not r.is_ready()


@pytest.mark.parametrize("fill", [np.nan, np.inf, -np.inf, 0.0, 1e-42])
def test_build_and_route_survive_special_values(fill):
    vectors, offsets = corpus(n_docs=6)
    vectors[::3] = fill
    r = PyKivRouter(DIM)
    r.build(vectors, list(range(6)), offsets, n_fine=8, n_coarse=3)
    for q in (vectors[:4], np.full((2, DIM), fill, np.float32)):
        r.route_query(np.ascontiguousarray(q))
        r.query_cluster_overlaps(np.ascontiguousarray(q))


def test_second_build_replaces_state():
    r, vectors, offsets = built(n_fine=16)
    r.build(vectors, [1, 2], offsets[:2], n_fine=4, n_coarse=2)
    assert (r.n_docs(), r.n_fine(), r.n_coarse()) == (2, 4, 2)
    assert {doc for doc, _ in r.route_query(query_rows(vectors, 0, 4), n_probes=2)} <= {1, 2}


# ---------------------------------------------------------------- slots and C_top


def test_ctop_r_zero_posts_nothing(tmp_path):
    r, vectors, _ = built(ctop_r=0)
    s = state_of(r, tmp_path)
    assert all(p["ctop"] == [] for p in s["doc_profiles"])
    assert all(lst == [] for lst in s["postings"]["lists"])
    assert all(rep is None for rep in s["postings"]["cluster_reps"])


@pytest.mark.parametrize("slots", [0, 1, 9])
def test_slot_count_follows_n_coarse_argument(slots, tmp_path):
    vectors, offsets = corpus()
    r = PyKivRouter(DIM)
    r.build(vectors, list(range(len(offsets))), offsets, n_fine=16, n_coarse=slots, ctop_r=2)
    s = state_of(r, tmp_path)
    trained = r.n_coarse()
    assert len(s["postings"]["lists"]) == slots == len(s["postings"]["cluster_reps"])
    for c in range(slots):
        posted = [d for d, p in enumerate(s["doc_profiles"]) if c in p["ctop"]]
        assert s["postings"]["lists"][c] == posted
        assert s["postings"]["cluster_reps"][c] == (posted[0] if posted else None)
        if c >= trained:
            assert posted == []
    # Documents keep the clusters that have no slot in their C_top.
    assert any(p["ctop"] for p in s["doc_profiles"])
    q = query_rows(vectors, 0, 6)
    result = r.route_query(q)
    if slots == 0:
        assert result == [] and r.get_cluster_entries(q) == []


def test_probe_without_slot_still_divides_overlap(tmp_path):
    vectors, offsets = corpus()
    r = PyKivRouter(DIM)
    r.build(vectors, list(range(len(offsets))), offsets, n_fine=16, n_coarse=1, ctop_r=2)
    q = query_rows(vectors, 0, 6)
    _, probes = r.compute_query_profile(q)
    s = state_of(r, tmp_path)
    for doc, score in r.route_query(q):
        ctop = s["doc_profiles"][doc]["ctop"]
        h = sum(1 for p in probes if p in ctop)
        overlap = np.float32(np.float32(h) / np.float32(max(len(probes), 1))) * np.float32(0.2)
        assert np.float32(score) >= np.float32(overlap)
        assert 0 in ctop


def test_n_probes_up_to_ctop_r_has_no_effect():
    r, vectors, _ = built(ctop_r=3)
    q = query_rows(vectors, 12, 6)
    base = r.route_query(q, n_probes=3)
    for n in (0, 1, 2):
        assert r.route_query(q, n_probes=n) == base
        assert r.compute_query_profile(q, n) == r.compute_query_profile(q, 3)
        assert r.get_cluster_entries(q, n) == r.get_cluster_entries(q, 3)
        assert r.query_cluster_overlaps(q, n) == r.query_cluster_overlaps(q, 3)


def test_equal_scores_keep_lower_document_first():
    vectors, _ = corpus(n_docs=4)
    r = PyKivRouter(DIM)
    ranges = [(0, 6), (6, 12), (0, 6), (12, 18), (0, 6)]
    r.build(vectors, [50, 51, 52, 53, 54], ranges, n_fine=8, n_coarse=4, ctop_r=2)
    result = r.route_query(query_rows(vectors, 0, 6))
    twins = [(i, s) for i, (doc, s) in enumerate(result) if doc in (50, 52, 54)]
    assert [result[i][0] for i, _ in twins] == [50, 52, 54]
    assert len({s for _, s in twins}) == 1
    assert [i for i, _ in twins] == list(range(twins[0][0], twins[0][0] + 3))


def test_document_without_codes_scores_overlap_term(tmp_path):
    # Only a hand-made state can post a document without codes.
    r, vectors, _ = built(n_docs=6, n_coarse=4)
    s = state_of(r, tmp_path)
    q = query_rows(vectors, 0, 6)
    _, probes = r.compute_query_profile(q)
    s["doc_profiles"].append({"centroid_ids": [], "ctop": [probes[0]]})
    s["flat_codes"]["offsets"].append(len(s["flat_codes"]["codes"]))
    s["flat_codes"]["lengths"].append(0)
    s["doc_ids"].append(999)
    new = len(s["doc_profiles"]) - 1
    s["postings"]["lists"] = [[new] if c == probes[0] else [] for c in range(4)]
    s["postings"]["cluster_reps"] = [new if c == probes[0] else None for c in range(4)]
    write_state(tmp_path / "crafted.bin", s)
    r2 = PyKivRouter(0)
    r2.load(str(tmp_path / "crafted.bin"))
    result = r2.route_query(q, n_probes=1, max_candidates=10)
    p = len(r2.compute_query_profile(q, 1)[1])
    assert result[0][0] == 999
    expected = np.float32(np.float32(1) / np.float32(p)) * np.float32(0.2)
    assert result[0][1] == float(expected)
    if p == 1:
        assert result[0][1] == 0.20000000298023224


def test_scaled_query_keeps_candidates():
    r, vectors, _ = built()
    q = query_rows(vectors, 6, 6)
    a = r.route_query(q)
    b = r.route_query(np.ascontiguousarray(q * 2))
    assert sorted(d for d, _ in a) == sorted(d for d, _ in b)
    assert r.compute_query_profile(q) == r.compute_query_profile(np.ascontiguousarray(q * 2))


def test_large_query_grows_scratch_and_small_query_still_right():
    r, vectors, _ = built()
    small = query_rows(vectors, 0, 5)
    before = r.route_query(small)
    big = np.ascontiguousarray(np.tile(vectors[:25], (5, 1)))
    assert big.shape[0] > 64
    r.route_query(big)
    assert r.route_query(small) == before


def test_max_candidates_and_empty_query():
    r, vectors, _ = built()
    q = query_rows(vectors, 0, 6)
    everything = r.route_query(q, max_candidates=10**9)
    assert r.route_query(q, max_candidates=0) == []
    assert r.route_query(q, max_candidates=3) == everything[:3]
    empty = np.zeros((0, DIM), np.float32)
    assert r.route_query(empty) == []
    assert r.get_cluster_entries(empty) == []
    assert r.compute_query_profile(empty) == ([], [])
    assert r.query_cluster_overlaps(empty) == [(100 + i, 0) for i in range(r.n_docs())]


@pytest.mark.parametrize("method,args", [
    ("route_query", ()), ("get_cluster_entries", ()), ("compute_query_profile", ()),
    ("query_cluster_overlaps", ()),
])
def test_query_checks(method, args):
    fresh = PyKivRouter(DIM)
    r, vectors, _ = built()
    fortran = np.asfortranarray(vectors[:4])
    with pytest.raises(ValueError, match="^router not built$"):
        getattr(fresh, method)(np.zeros((3, DIM + 1), np.float32), *args)
    with pytest.raises(ValueError, match=f"^dimension mismatch: expected {DIM}, got {DIM + 3}$"):
        getattr(r, method)(np.asfortranarray(np.zeros((3, DIM + 3), np.float32)), *args)
    with pytest.raises(ValueError, match="^array must be C-contiguous$"):
        getattr(r, method)(fortran, *args)
    getattr(r, method)(vectors[:1], *args)  # a single row passes
    getattr(r, method)(vectors[3:4, :][::-1], *args)


# ---------------------------------------------------------------- cluster-level queries


def test_cluster_queries_agree_with_state(tmp_path):
    r, vectors, _ = built(n_docs=40, n_coarse=6, ctop_r=2)
    s = state_of(r, tmp_path)
    q = query_rows(vectors, 30, 6)
    fine_ids, probes = r.compute_query_profile(q, 5)
    assert len(fine_ids) == 6 and len(probes) <= 5 and len(set(probes)) == len(probes)
    reps = s["postings"]["cluster_reps"]
    assert r.get_cluster_entries(q, 5) == [
        s["doc_ids"][reps[c]] for c in probes if c < len(reps) and reps[c] is not None]
    overlaps = r.query_cluster_overlaps(q, 5)
    assert overlaps == [(s["doc_ids"][i], len(set(probes) & set(p["ctop"])))
                        for i, p in enumerate(s["doc_profiles"])]


def test_fewer_ids_than_documents():
    vectors, offsets = corpus(n_docs=10)
    r = PyKivRouter(DIM)
    r.build(vectors, [1, 2], offsets, n_fine=8, n_coarse=4, ctop_r=2)
    assert r.n_docs() == 10
    q = query_rows(vectors, 54, 6)  # rows of the last document, which has no id
    entries = r.get_cluster_entries(q, 4)
    assert set(entries) <= {1, 2}
    with pytest.raises(BaseException) as info:
        r.query_cluster_overlaps(q)
    assert is_internal_fault(info.value)
    assert info.value.args == ("index out of bounds: the len is 2 but the index is 2",)
    with pytest.raises(BaseException) as info:
        r.route_query(q)
    assert is_internal_fault(info.value)
    assert info.value.args[0].startswith("index out of bounds: the len is 2 but the index is ")
    # The fault released the borrow and the scratch lock.
    assert r.is_ready()
    r.build(vectors, list(range(10)), offsets, n_fine=8)
    assert r.route_query(q)


# ---------------------------------------------------------------- add_documents


def test_add_documents_of_built_vectors_gives_same_profiles(tmp_path):
    r, vectors, offsets = built(n_docs=12)
    before = state_of(r, tmp_path, "before.bin")
    r.add_documents(np.ascontiguousarray(vectors[6:18]), [500, 501], [(0, 6), (6, 12)])
    after = state_of(r, tmp_path, "after.bin")
    assert r.n_docs() == 14 and after["doc_ids"][-2:] == [500, 501]
    assert after["doc_profiles"][12] == before["doc_profiles"][1]
    assert after["doc_profiles"][13] == before["doc_profiles"][2]
    assert after["codebook"] == before["codebook"] and after["ctop_r"] == before["ctop_r"]
    for c, docs in enumerate(after["postings"]["lists"]):
        old = before["postings"]["lists"][c]
        assert docs[:len(old)] == old and docs == sorted(docs)
        assert after["postings"]["cluster_reps"][c] == (docs[0] if docs else None)
    q = query_rows(vectors, 6, 6)
    scores = dict(r.route_query(q, max_candidates=100))
    assert scores[101] == scores[500]
    assert r.query_cluster_overlaps(q)[-2:] == [(500, dict(r.query_cluster_overlaps(q))[101]),
                                                (501, dict(r.query_cluster_overlaps(q))[102])]


def test_add_documents_numbering_and_empty_calls(tmp_path):
    r, vectors, _ = built(n_docs=5)
    r.add_documents(np.zeros((0, DIM), np.float32), [], [])
    assert r.n_docs() == 5
    r.add_documents(np.zeros((0, DIM), np.float32), [9], [(0, 0)])
    assert r.n_docs() == 6
    s = state_of(r, tmp_path)
    assert s["doc_profiles"][5] == {"centroid_ids": [], "ctop": []}
    assert s["flat_codes"]["offsets"][5] == 30 and s["flat_codes"]["lengths"][5] == 0
    r.add_documents(np.ascontiguousarray(vectors[:9]), [10, 11, 12], [(0, 3), (2, 5), (5, 9)])
    s = state_of(r, tmp_path)
    assert r.n_docs() == 9 and s["doc_ids"][-4:] == [9, 10, 11, 12]
    assert s["doc_profiles"][6]["centroid_ids"][2] == s["doc_profiles"][7]["centroid_ids"][0]


def test_add_documents_checks_and_all_or_nothing(tmp_path, capfd):
    fresh = PyKivRouter(DIM)
    with pytest.raises(ValueError, match=r"^router not built yet; call build\(\) first$"):
        fresh.add_documents(np.zeros((2, 3), np.float32), [1], [(0, 1)])
    r, vectors, _ = built(n_docs=5)
    with pytest.raises(ValueError, match=f"^dimension mismatch: expected {DIM}, got 3$"):
        r.add_documents(np.asfortranarray(np.zeros((2, 3), np.float32)), [1], [(0, 1)])
    with pytest.raises(ValueError, match="^array must be C-contiguous$"):
        r.add_documents(np.asfortranarray(vectors[:4]), [1], [(0, 1)])
    before = state_of(r, tmp_path, "before.bin")
    with pytest.raises(BaseException) as info:
        r.add_documents(np.ascontiguousarray(vectors[:6]), [1, 2, 3], [(0, 2), (4, 7), (0, 1)])
    assert is_internal_fault(info.value)
    assert info.value.args == ("range end index 7 out of range for slice of length 6",)
    capfd.readouterr()
    assert state_of(r, tmp_path, "after.bin") == before


def test_add_documents_after_load(tmp_path):
    r, vectors, _ = built(n_docs=5)
    r.save(str(tmp_path / "r.bin"))
    other = PyKivRouter(0)
    other.load(str(tmp_path / "r.bin"))
    other.add_documents(np.ascontiguousarray(vectors[:6]), [77], [(0, 6)])
    r.add_documents(np.ascontiguousarray(vectors[:6]), [77], [(0, 6)])
    assert other.n_docs() == 6
    q = query_rows(vectors, 0, 6)
    assert other.route_query(q) == r.route_query(q)


# ---------------------------------------------------------------- determinism

SCRIPT = textwrap.dedent("""
    import hashlib, sys, tempfile, os
    import numpy as np
    sys.path[:0] = {path!r}
    from vostrel_kiv_router import PyKivRouter
    rng = np.random.default_rng(11)
    v = rng.standard_normal((3000, 24)).astype(np.float32)
    offsets = [(i * 10, i * 10 + 10) for i in range(300)]
    r = PyKivRouter(24)
    r.build(v, list(range(300)), offsets, n_fine=64, n_coarse=8, max_kmeans_iter=8)
    out = hashlib.sha256()
    with tempfile.TemporaryDirectory() as d:
        r.save(os.path.join(d, "s.bin"))
        out.update(open(os.path.join(d, "s.bin"), "rb").read())
    for i in range(0, 200, 20):
        q = np.ascontiguousarray(v[i:i + 12])
        out.update(repr(r.route_query(q, n_probes=6)).encode())
        out.update(repr(r.query_cluster_overlaps(q)).encode())
    print(out.hexdigest())
""")


def test_results_do_not_depend_on_thread_count():
    script = SCRIPT.format(path=[p for p in sys.path if p])
    digests = set()
    for threads in ("1", "16"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                             text=True, check=True)
        digests.add(out.stdout.strip())
    assert len(digests) == 1


@pytest.mark.parametrize("method", ["build", "add_documents"])
def test_overlapping_ranges_beyond_the_code_limit_are_refused_before_copying(method):
    vectors = np.random.default_rng(4).standard_normal((65535, 1)).astype(np.float32)
    ranges = [(0, 65535)] * 65538  # 4 295 032 830 codes from 65535 rows
    r = PyKivRouter(1)
    if method == "add_documents":
        r.build(vectors[:10], [1], [(0, 10)], n_fine=2, max_kmeans_iter=1)
    if method == "build":
        def call():
            r.build(vectors, [], ranges, n_fine=2, max_kmeans_iter=1)
    else:
        def call():
            r.add_documents(vectors, [], ranges)
    # add_documents counts the 10 codes the state already holds.
    total = 4295032830 if method == "build" else 4295032840
    with pytest.raises(ValueError, match=f"^total code count {total} exceeds the limit of "
                                         "4294967295 codes$"):
        call()
    assert r.n_docs() == (0 if method == "build" else 1)


def test_build_refuses_more_slots_than_coarse_ids():
    vectors, offsets = corpus(n_docs=3)
    r = PyKivRouter(DIM)
    with pytest.raises(ValueError, match="^n_coarse of 4294967296 exceeds the limit of "
                                         "4294967295 coarse clusters$"):
        r.build(vectors, [1, 2, 3], offsets, n_coarse=2**32)
    assert not r.is_ready()
