"""save and load from Python: round trips, the file system, headers and damaged bodies."""

import json
import os
import random
import socket
import stat
import struct
import subprocess
import sys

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


def test_save_replaces_target_and_leaves_look_alike_files(router, tmp_path):
    r, _ = router
    target = tmp_path / "router.bin"
    target.write_bytes(b"old")
    others = ["router.tmp", "router.bin.tmp", "x.tmp"]
    for name in others:
        (tmp_path / name).write_bytes(b"someone else's " + name.encode())
    r.save(str(target))
    r.save(str(tmp_path / "x.bin"))
    assert sorted(os.listdir(tmp_path)) == sorted(others + ["router.bin", "x.bin"])
    assert target.read_bytes()[:4] == b"KIVR"
    for name in others:
        assert (tmp_path / name).read_bytes() == b"someone else's " + name.encode()


def test_save_to_a_tmp_target(router, tmp_path):
    r, _ = router
    target = tmp_path / "x.tmp"
    os.mkdir(tmp_path / "x.tmp.tmp")  # the old rule's temporary name is no obstacle
    r.save(str(target))
    r.save(str(target))
    assert sorted(os.listdir(tmp_path)) == ["x.tmp", "x.tmp.tmp"]
    other = PyKivRouter(0)
    other.load(str(target))
    assert other.n_docs() == r.n_docs()


def test_planted_symlinks_do_not_redirect_the_write(router, tmp_path):
    r, _ = router
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    names = ["router.tmp", "router.bin.tmp", "router.bin.0000000000000000.tmp",
             "router.bin.ffffffffffffffff.tmp", ".router.bin.tmp"]
    for name in names:
        os.symlink(victim, tmp_path / name)
    r.save(str(tmp_path / "router.bin"))
    assert victim.read_bytes() == b"precious"
    for name in names:
        assert os.readlink(tmp_path / name) == str(victim)
    assert (tmp_path / "router.bin").read_bytes()[:4] == b"KIVR"
    assert sorted(os.listdir(tmp_path)) == sorted(names + ["router.bin", "victim"])


@pytest.mark.parametrize("sub,message", [
    ("notes.txt/router.bin", "save failed: IO error: File exists (os error 17)"),
    ("notes.txt/sub/router.bin", "save failed: IO error: Not a directory (os error 20)"),
    ("dir", "save failed: IO error: Is a directory (os error 21)"),
    ("dir/", "save failed: IO error: Not a directory (os error 20)"),
    ("dir/.", "save failed: IO error: Device or resource busy (os error 16)"),
    ("notes.txt/", "save failed: IO error: Not a directory (os error 20)"),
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
    # No temporary file is left behind.
    assert sorted(os.listdir(tmp_path)) == ["dir", "notes.txt"]
    assert os.listdir(tmp_path / "dir") == ["inside"]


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
    assert sorted(os.listdir(tmp_path)) == ["inf.bin", "ok.bin", "ok2.bin"]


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


@pytest.mark.parametrize("n_fine", [65537, 2**55 - 1, 2**55, 2**63, 2**64 - 1])
def test_huge_fine_counts_are_invalid_states(tmp_path, capfd, n_fine):
    path = tmp_path / "huge.bin"
    path.write_bytes(state_file(_minimal_body(codebook__n_fine=n_fine)))
    r = PyKivRouter(3)
    with pytest.raises(ValueError) as info:
        r.load(str(path))
    assert str(info.value) == (f"load failed: invalid state: n_fine is {n_fine}, "
                               "at most 65536 is supported")
    assert capfd.readouterr().err == ""
    assert not r.is_ready()


def test_damaged_files_only_ever_raise_value_error(router, tmp_path):
    r, _ = router
    good = tmp_path / "good.bin"
    r.save(str(good))
    data = good.read_bytes()
    rng = random.Random(11)
    path = tmp_path / "damaged.bin"
    loaded = 0
    for _ in range(400):
        damaged = bytearray(data)
        at = rng.randrange(16, len(data))
        how = rng.randrange(3)
        if how == 0:  # a digit run: counts and ids far beyond any table
            damaged[at:at] = b"9" * rng.randrange(1, 25)
        elif how == 1:
            damaged[at] = rng.choice(b"0123456789-.e,[]{}n\"")
        else:
            del damaged[at:at + rng.randrange(1, 40)]
        damaged[8:16] = struct.pack("<Q", len(damaged) - 16)
        path.write_bytes(bytes(damaged))
        target = PyKivRouter(0)
        try:
            target.load(str(path))
            loaded += 1
        except ValueError as e:
            assert str(e).startswith("load failed: ")
    assert loaded < 400


def _seed_files(router, tmp_path):
    """Four states told apart by their document count; the last is over 8192 bytes."""
    r, vectors = router
    seeds = []
    for extra in (0, 1, 2, 400):
        if extra:
            rows = np.ascontiguousarray(vectors[np.arange(extra) % len(vectors)])
            r.add_documents(rows, [], [(i, i + 1) for i in range(extra)])
        seed = tmp_path / f"seed{len(seeds)}.bin"
        r.save(str(seed))
        seeds.append((seed, r.n_docs()))
    assert seeds[-1][0].stat().st_size > 8192
    return seeds


_WORKER = r"""
import os, resource, signal, sys
from vostrel_kiv_router import PyKivRouter
role, source, target, arg = sys.argv[1:5]
r = PyKivRouter(0)
if role == "save":
    r.load(source)
    for _ in range(int(arg)):
        r.save(target)
elif role == "load":
    allowed = {int(n) for n in source.split(",")}
    loads = 0
    while not os.path.exists(arg):
        r.load(target)
        assert r.n_docs() in allowed, r.n_docs()
        loads += 1
    print(loads)
elif role == "limit":
    r.load(source)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(arg), int(arg)))
    try:
        r.save(target)
    except ValueError as e:
        print(e)
"""


def _worker(*args):
    return subprocess.Popen([sys.executable, "-c", _WORKER, *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "OMP_NUM_THREADS": "1"})


def _finish(process):
    out, err = process.communicate(timeout=120)
    assert process.returncode == 0, err
    return out


def test_saves_from_several_processes_leave_whole_states_of_their_own(router, tmp_path):
    """Three processes save to a.bin and one to its sibling a.json while two more load both in
    a loop: every save and every load succeeds, and each file only ever holds its own states."""
    seeds = _seed_files(router, tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    bin_seeds, (json_seed, json_docs) = seeds[:3], seeds[3]
    bin_target, json_target, done = work / "a.bin", work / "a.json", tmp_path / "done"
    r = PyKivRouter(0)
    r.load(str(bin_seeds[0][0]))
    r.save(str(bin_target))
    r.load(str(json_seed))
    r.save(str(json_target))

    loaders = [_worker("load", ",".join(str(n) for _, n in bin_seeds), bin_target, done),
               _worker("load", json_docs, json_target, done)]
    savers = [_worker("save", seed, bin_target, 300) for seed, _ in bin_seeds]
    savers.append(_worker("save", json_seed, json_target, 300))
    try:
        for p in savers:
            _finish(p)
    finally:
        done.touch()
    loads = [int(_finish(p)) for p in loaders]
    assert min(loads) > 0

    assert sorted(os.listdir(work)) == ["a.bin", "a.json"]
    r.load(str(json_target))
    assert r.n_docs() == json_docs
    r.load(str(bin_target))
    assert r.n_docs() in {n for _, n in bin_seeds}


@pytest.mark.parametrize("target,seed,limit,message", [
    ("router.bin", 0, 100, "save failed: IO error: File too large (os error 27)"),
    ("x.tmp", 0, 100, "save failed: IO error: File too large (os error 27)"),
    ("big.bin", 3, 9000, "save failed: IO error: File too large (os error 27)"),  # direct write
    ("dir", 0, 2**40, "save failed: IO error: Is a directory (os error 21)"),
])
def test_failed_save_leaves_target_and_no_temporary_file(router, tmp_path, target, seed, limit,
                                                         message):
    seeds = _seed_files(router, tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    if target == "dir":
        (work / target).mkdir()
    else:
        (work / target).write_bytes(b"old")
    out = _finish(_worker("limit", seeds[seed][0], work / target, limit))
    assert out.strip() == message
    assert os.listdir(work) == [target]
    if target != "dir":
        assert (work / target).read_bytes() == b"old"


def _fifo(path):
    os.mkfifo(path)


def _socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()


def _char_device(path):  # the numbers of /dev/full
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 7))


def _block_device(path):
    os.mknod(path, 0o600 | stat.S_IFBLK, os.makedev(7, 0))


@pytest.mark.parametrize("make,kind", [
    (_fifo, "a FIFO"),
    (_socket, "a socket"),
    (_char_device, "a character device"),
    (_block_device, "a block device"),
])
def test_targets_that_are_not_files_are_refused_untouched(router, tmp_path, make, kind):
    r, _ = router
    target = tmp_path / "t"
    try:
        make(target)
    except PermissionError:
        pytest.skip("device nodes need root")
    before = os.lstat(target)
    with pytest.raises(ValueError) as info:
        r.save(str(target))
    assert str(info.value) == f"save failed: IO error: target is {kind}, not a regular file"
    after = os.lstat(target)
    assert (after.st_ino, after.st_mode, after.st_rdev) == (
        before.st_ino, before.st_mode, before.st_rdev)
    assert os.listdir(tmp_path) == ["t"]


@pytest.mark.parametrize("existing,mask,want", [
    (0o600, 0o022, 0o600),
    (0o666, 0o022, 0o666),
    (0o640, 0o077, 0o640),
    (0o000, 0o022, 0o000),
    (None, 0o022, 0o644),
    (None, 0o077, 0o600),
    (None, 0o000, 0o666),
])
def test_permission_bits_of_the_target(router, tmp_path, existing, mask, want):
    r, _ = router
    target = tmp_path / "state.bin"
    if existing is not None:
        target.write_bytes(b"old")
        os.chmod(target, existing)
    old_mask = os.umask(mask)
    try:
        r.save(str(target))
        r.save(str(target))  # and again over the file save made
    finally:
        os.umask(old_mask)
    assert stat.S_IMODE(os.lstat(target).st_mode) == want
    assert os.listdir(tmp_path) == ["state.bin"]


@pytest.mark.parametrize("points_to", ["dest.bin", "missing.bin"])
def test_a_symlink_as_target_is_replaced(router, tmp_path, points_to):
    r, _ = router
    (tmp_path / "dest.bin").write_bytes(b"dest")
    os.chmod(tmp_path / "dest.bin", 0o600)
    link = tmp_path / "link.bin"
    os.symlink(points_to, link)
    old_mask = os.umask(0o022)
    try:
        r.save(str(link))
    finally:
        os.umask(old_mask)
    st = os.lstat(link)
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o644
    assert link.read_bytes()[:4] == b"KIVR"
    assert (tmp_path / "dest.bin").read_bytes() == b"dest"
    assert stat.S_IMODE(os.stat(tmp_path / "dest.bin").st_mode) == 0o600
    assert sorted(os.listdir(tmp_path)) == ["dest.bin", "link.bin"]
