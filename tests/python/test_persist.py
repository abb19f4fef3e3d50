"""save and load from Python: round trips, the file system, headers and damaged bodies."""

import json
import os
import struct

import numpy as np
import pytest

from vostrel_kiv_router import PyKivRouter

DIM = 6


@pytest.fixture
def router():
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((120, DIM)).astype(np.float32)
    r = PyKivRouter(DIM)
    r.build(vectors, list(range(1, 21)), [(i * 6, i * 6 + 6) for i in range(20)],
            n_fine=12, n_coarse=5, ctop_r=2)
    r.add_documents(np.ascontiguousarray(vectors[:12]), [2**64 - 1, 0], [(0, 6), (3, 12)])
    return r, vectors


def state_file(body, version=1, body_len=None):
    body = body.encode() if isinstance(body, str) else body
    n = len(body) if body_len is None else body_len
    return b"KIVR" + struct.pack("<IQ", version, n) + body


def answers(r, vectors):
    q = np.ascontiguousarray(vectors[30:40])
    return (r.n_docs(), r.n_fine(), r.n_coarse(), r.route_query(q, 6), r.get_cluster_entries(q),
            r.compute_query_profile(q), r.query_cluster_overlaps(q))


def test_round_trip_of_built_and_extended_router(router, tmp_path):
    r, vectors = router
    path = tmp_path / "deep" / "er" / "router.bin"
    r.save(str(path))
    assert sorted(os.listdir(path.parent)) == ["router.bin"]
    other = PyKivRouter(999)
    other.load(str(path))
    assert answers(other, vectors) == answers(r, vectors)
    # dim comes from the file: the width check now uses it.
    other.route_query(np.zeros((1, DIM), np.float32))
    with pytest.raises(ValueError, match=f"^dimension mismatch: expected {DIM}, got 999$"):
        other.route_query(np.zeros((1, 999), np.float32))
    # Saving the loaded state writes the same bytes.
    other.save(str(tmp_path / "again.bin"))
    assert (tmp_path / "again.bin").read_bytes() == path.read_bytes()


def test_save_without_state_touches_nothing(tmp_path):
    with pytest.raises(ValueError, match=r"^no state to save; call build\(\) first$"):
        PyKivRouter(3).save(str(tmp_path / "a" / "b.bin"))
    assert os.listdir(tmp_path) == []


def test_save_replaces_target_and_stale_temp(router, tmp_path):
    r, _ = router
    target = tmp_path / "router.bin"
    target.write_bytes(b"old")
    (tmp_path / "router.tmp").write_bytes(b"stale leftovers")
    r.save(str(target))
    assert sorted(os.listdir(tmp_path)) == ["router.bin"]
    assert target.read_bytes()[:4] == b"KIVR"


def test_save_to_a_tmp_target_keeps_it_whole_on_failure(router, tmp_path):
    r, _ = router
    target = tmp_path / "x.tmp"
    r.save(str(target))
    saved = target.read_bytes()
    os.mkdir(tmp_path / "x.tmp.tmp")  # the temporary file cannot be created
    with pytest.raises(ValueError, match="^save failed: IO error: Is a directory"):
        r.save(str(target))
    assert target.read_bytes() == saved


@pytest.mark.parametrize("sub,message", [
    ("notes.txt/router.bin", "save failed: IO error: File exists (os error 17)"),
    ("notes.txt/sub/router.bin", "save failed: IO error: Not a directory (os error 20)"),
    ("dir", "save failed: IO error: Is a directory (os error 21)"),
    ("a\0b/router.bin", "save failed: IO error: file name contained an unexpected NUL byte"),
])
def test_save_file_system_failures(router, tmp_path, sub, message):
    r, _ = router
    (tmp_path / "notes.txt").write_text("x")
    (tmp_path / "dir").mkdir()
    (tmp_path / "dir" / "inside").write_text("x")
    with pytest.raises(ValueError) as info:
        r.save(str(tmp_path) + "/" + sub)
    assert str(info.value) == message


def test_save_refuses_non_finite_values(tmp_path):
    r = PyKivRouter(2)
    body = json.loads(_minimal_body())
    body["codebook"]["idf"] = [0.5, 0.5]
    (tmp_path / "ok.bin").write_bytes(state_file(json.dumps(body)))
    r.load(str(tmp_path / "ok.bin"))
    r.save(str(tmp_path / "ok2.bin"))
    # 1e39 reads as +infinity, which the file format cannot carry back.
    raw = json.dumps(body).replace('"idf": [0.5, 0.5]', '"idf": [0.5, 1e39]')
    (tmp_path / "inf.bin").write_bytes(state_file(raw))
    r.load(str(tmp_path / "inf.bin"))
    with pytest.raises(ValueError, match="^save failed: serialization error: .*idf.*1"):
        r.save(str(tmp_path / "never.bin"))
    assert not (tmp_path / "never.bin").exists() and not (tmp_path / "never.tmp").exists()


def _minimal_body(**over):
    state = {
        "codebook": {"cquant": [1.0, 0.0, 0.0, 1.0], "n_fine": 2, "dim": 2,
                     "cindex_labels": [0, 1], "n_coarse": 2,
                     "centroid_dists": [0.0, 1.4142135, 1.4142135, 0.0], "idf": [0.5, 0.5]},
        "doc_profiles": [{"centroid_ids": [0, 1], "ctop": [0, 1]}],
        "doc_ids": [42],
        "postings": {"lists": [[0], [0]], "cluster_reps": [0, 0]},
        "ctop_r": 2,
        "flat_codes": {"codes": [0, 1], "offsets": [0], "lengths": [2]},
    }
    for key, value in over.items():
        record, _, field = key.partition("__")
        if field:
            state[record][field] = value
        else:
            state[record] = value
    return json.dumps(state, separators=(",", ":"))


@pytest.mark.parametrize("data,message", [
    (b"KIV", "load failed: IO error: failed to fill whole buffer"),
    (b"XYZ", "load failed: IO error: failed to fill whole buffer"),
    (b"KIVX" + bytes(12), "load failed: invalid file magic"),
    (b"kIVR\x01\x00\x00\x00", "load failed: invalid file magic"),
    (state_file("{}", version=0), "load failed: unsupported version 0"),
    (state_file("{}", version=2), "load failed: unsupported version 2"),
    (b"KIVR\x01\x00\x00\x00\x05", "load failed: IO error: failed to fill whole buffer"),
    (state_file("{}", body_len=2**64 - 1), "load failed: IO error: failed to fill whole buffer"),
    (state_file("", body_len=0),
     "load failed: serialization error: EOF while parsing a value at line 1 column 0"),
])
def test_load_header_failures(tmp_path, data, message):
    path = tmp_path / "s.bin"
    path.write_bytes(data)
    r = PyKivRouter(7)
    with pytest.raises(ValueError) as info:
        r.load(str(path))
    assert str(info.value) == message
    assert not r.is_ready()


@pytest.mark.parametrize("body,message", [
    ("{}", "missing field `codebook` at line 1 column 2"),
    ("[]", "invalid length 0, expected struct KivRouterState with 6 elements at line 1 column 2"),
    ('{"ctop_r":1,"ctop_r":2}', "duplicate field `ctop_r` at line 1 column 20"),
    ('{"ctop_r":-1}', "invalid value: integer `-1`, expected usize at line 1 column 12"),
    ('{"ctop_r":1.5}', "invalid type: floating point `1.5`, expected usize at line 1 column 13"),
    ('{"ctop_r":01}', "invalid number at line 1 column 12"),
    ('{"ctop_r":3,}', "trailing comma at line 1 column 13"),
    ('{"codebook":{"idf":[1e400]}}', "number out of range at line 1 column 25"),
    ('{"codebook":{"cquant":[null]}}', "invalid type: null, expected f32 at line 1 column 27"),
    ('{"extra":[1,]}', "expected value at line 1 column 13"),
    ('{"\\ud800x":1}', "unexpected end of hex escape at line 1 column 9"),
    ('{"doc_ids":{}}', "invalid type: map, expected a sequence at line 1 column 11"),
    ('{"flat_codes":[[],[]]}',
     "invalid length 2, expected struct FlatDocCodes with 3 elements at line 1 column 21"),
    ('{"postings":{"cluster_reps":[-1]}}',
     "invalid value: integer `-1`, expected u32 at line 1 column 31"),
    ("{\n\"ctop_r\":3\n}", "missing field `codebook` at line 3 column 1"),
])
def test_load_reader_messages(tmp_path, body, message):
    path = tmp_path / "s.bin"
    path.write_bytes(state_file(body))
    with pytest.raises(ValueError) as info:
        PyKivRouter(1).load(str(path))
    assert str(info.value) == "load failed: serialization error: " + message


@pytest.mark.parametrize("override", [
    {"codebook__cquant": [1.0, 0.0, 0.0]},
    {"codebook__idf": [0.5]},
    {"codebook__cindex_labels": [0, 2]},
    {"flat_codes": {"codes": [0, 2], "offsets": [0], "lengths": [2]}},
    {"flat_codes": {"codes": [0, 1], "offsets": [1], "lengths": [2]}},
    {"flat_codes": {"codes": [0, 1], "offsets": [], "lengths": []}},
    {"postings": {"lists": [[1], [0]], "cluster_reps": [0, 0]}},
    {"postings": {"lists": [[0], [0]], "cluster_reps": [0]}},
    {"postings": {"lists": [[0], [0]], "cluster_reps": [0, 5]}},
    {"doc_profiles": [{"centroid_ids": [0, 1], "ctop": [0, 9]}]},
    {"doc_profiles": [{"centroid_ids": [0, 7], "ctop": [0, 1]}]},
])
def test_load_refuses_states_that_would_read_outside_a_table(router, tmp_path, override):
    r, vectors = router
    before = answers(r, vectors)
    path = tmp_path / "bad.bin"
    path.write_bytes(state_file(_minimal_body(**override)))
    with pytest.raises(ValueError, match="^load failed: invalid state: [a-z]"):
        r.load(str(path))
    assert answers(r, vectors) == before


def test_load_refuses_trailing_characters(tmp_path):
    body = _minimal_body()
    path = tmp_path / "s.bin"
    path.write_bytes(state_file(body + " \n x"))
    with pytest.raises(ValueError) as info:
        PyKivRouter(1).load(str(path))
    assert str(info.value) == ("load failed: serialization error: trailing characters "
                               "at line 2 column 2")


def test_load_accepts_odd_but_legal_states(tmp_path):
    # Fewer ids than documents, and more slots than clusters, are what build can make.
    body = _minimal_body(doc_ids=[], postings={"lists": [[0], [0], []],
                                               "cluster_reps": [0, 0, None]})
    path = tmp_path / "odd.bin"
    path.write_bytes(state_file(body + "  \n"))
    r = PyKivRouter(0)
    r.load(str(path))
    assert (r.n_docs(), r.n_fine(), r.n_coarse()) == (1, 2, 2)
    assert r.compute_query_profile(np.eye(2, dtype=np.float32)) == ([0, 1], [0, 1])


def test_load_failures_leave_the_object_unchanged(router, tmp_path):
    r, vectors = router
    before = answers(r, vectors)
    for name in ("missing.bin", "a\0b.bin", ""):
        with pytest.raises(ValueError, match="^load failed: IO error: "):
            r.load(str(tmp_path / name) if name else "")
    with pytest.raises(ValueError, match=r"^load failed: IO error: Is a directory \(os error 21\)$"):
        r.load(str(tmp_path))
    assert answers(r, vectors) == before
    r.add_documents(np.ascontiguousarray(vectors[:6]), [5], [(0, 6)])


def test_load_ignores_bytes_after_the_body(router, tmp_path):
    r, vectors = router
    path = tmp_path / "s.bin"
    r.save(str(path))
    with open(path, "ab") as f:
        f.write(b"trailing garbage that is never read")
    other = PyKivRouter(0)
    other.load(str(path))
    assert answers(other, vectors) == answers(r, vectors)


def test_capacity_overflow_is_an_internal_fault(tmp_path, capfd):
    body = _minimal_body(codebook__n_fine=2**55)
    path = tmp_path / "huge.bin"
    path.write_bytes(state_file(body))
    r = PyKivRouter(3)
    with pytest.raises(BaseException) as info:
        r.load(str(path))
    assert type(info.value).__name__ == "InternalFaultError"
    assert info.value.args == ("capacity overflow",)
    assert "capacity overflow" in capfd.readouterr().err
    assert not r.is_ready()
