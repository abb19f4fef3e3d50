"""Argument matching and conversion of the constructor and the methods.

A router without state shows whether conversion passed: the body then refuses with its own
ValueError ("router not built", a dimension mismatch, "no state to save ..."), which can only
come after every parameter was converted.
"""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vostrel_kiv_router import PyKivRouter

DIM = 3
Q = np.zeros((2, DIM), np.float32)
WRONG_WIDTH = np.zeros((4, DIM - 1), np.float32)  # passes conversion, fails the body's width check

NOT_BUILT = "^router not built$"
ADD_NOT_BUILT = r"^router not built yet; call build\(\) first$"
NO_STATE = r"^no state to save; call build\(\) first$"
MISMATCH = f"^dimension mismatch: expected {DIM}, got {DIM - 1}$"


def exact(text):
    return "^" + re.escape(text) + "$"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


@pytest.fixture
def r():
    return PyKivRouter(DIM)


# ---------------------------------------------------------------- matching

q = Q
MATCHING = [
    # missing
    ("build", (), {}, "PyKivRouter.build() missing 3 required positional arguments: "
                      "'all_vectors', 'doc_ids', and 'doc_offsets'"),
    ("build", (q,), {}, "PyKivRouter.build() missing 2 required positional arguments: "
                        "'doc_ids' and 'doc_offsets'"),
    ("build", (q, []), {}, "PyKivRouter.build() missing 1 required positional argument: "
                           "'doc_offsets'"),
    ("build", (), {"doc_ids": [], "n_fine": 3}, "PyKivRouter.build() missing 2 required "
                                                "positional arguments: 'all_vectors' and "
                                                "'doc_offsets'"),
    ("add_documents", (), {}, "PyKivRouter.add_documents() missing 3 required positional "
                              "arguments: 'new_vectors', 'new_doc_ids', and 'doc_offsets'"),
    ("route_query", (), {"n_probes": 2}, "PyKivRouter.route_query() missing 1 required "
                                         "positional argument: 'query_vectors'"),
    ("get_cluster_entries", (), {}, "PyKivRouter.get_cluster_entries() missing 1 required "
                                    "positional argument: 'query_vectors'"),
    ("compute_query_profile", (), {}, "PyKivRouter.compute_query_profile() missing 1 required "
                                      "positional argument: 'query_vectors'"),
    ("query_cluster_overlaps", (), {}, "PyKivRouter.query_cluster_overlaps() missing 1 "
                                       "required positional argument: 'query_vectors'"),
    ("save", (), {}, "PyKivRouter.save() missing 1 required positional argument: 'path'"),
    ("load", (), {}, "PyKivRouter.load() missing 1 required positional argument: 'path'"),
    # too many positional
    ("build", (q, [], [], 1, 2, 3, 4, 5), {},
     "PyKivRouter.build() takes from 3 to 7 positional arguments but 8 were given"),
    ("add_documents", (q, [], [], 1), {},
     "PyKivRouter.add_documents() takes 3 positional arguments but 4 were given"),
    ("route_query", (q, 1, 2, 3), {},
     "PyKivRouter.route_query() takes from 1 to 3 positional arguments but 4 were given"),
    ("get_cluster_entries", (q, 1, 2), {},
     "PyKivRouter.get_cluster_entries() takes from 1 to 2 positional arguments but 3 were given"),
    ("save", ("a", "b"), {}, "PyKivRouter.save() takes 1 positional arguments but 2 were given"),
    ("load", ("a", "b", "c"), {},
     "PyKivRouter.load() takes 1 positional arguments but 3 were given"),
    # the too-many test comes before any keyword is looked at
    ("route_query", (q, 1, 2, 3), {"probes": 1},
     "PyKivRouter.route_query() takes from 1 to 3 positional arguments but 4 were given"),
    # multiple values
    ("route_query", (q,), {"query_vectors": q},
     "PyKivRouter.route_query() got multiple values for argument 'query_vectors'"),
    ("build", (q, [], [], 1), {"n_fine": 2},
     "PyKivRouter.build() got multiple values for argument 'n_fine'"),
    ("save", ("a",), {"path": "b"}, "PyKivRouter.save() got multiple values for argument 'path'"),
    # unexpected keyword
    ("route_query", (q,), {"probes": 2},
     "PyKivRouter.route_query() got an unexpected keyword argument 'probes'"),
    ("compute_query_profile", (q,), {"max_candidates": 2},
     "PyKivRouter.compute_query_profile() got an unexpected keyword argument 'max_candidates'"),
    ("route_query", (q,), {"\udcff": 2},
     "PyKivRouter.route_query() got an unexpected keyword argument '\udcff'"),
    # keywords are walked in the order given
    ("route_query", (q,), {"bogus": 1, "query_vectors": q},
     "PyKivRouter.route_query() got an unexpected keyword argument 'bogus'"),
    ("route_query", (q,), {"query_vectors": q, "bogus": 1},
     "PyKivRouter.route_query() got multiple values for argument 'query_vectors'"),
    # matching comes before any conversion
    ("build", (object(), object(), object(), "not an int"), {"bogus": 1},
     "PyKivRouter.build() got an unexpected keyword argument 'bogus'"),
    ("load", (), {"path": b"bytes", "mode": 1},
     "PyKivRouter.load() got an unexpected keyword argument 'mode'"),
]


@pytest.mark.parametrize("method,args,kwargs,message", MATCHING)
def test_argument_matching(r, method, args, kwargs, message):
    with pytest.raises(TypeError, match=exact(message)):
        getattr(r, method)(*args, **kwargs)


@pytest.mark.parametrize("args,kwargs", [
    ((Q,), {}),
    ((Q, 4, 500), {}),
    ((), {"query_vectors": Q, "max_candidates": 500, "n_probes": 4}),
    ((Q,), {"max_candidates": 7}),
])
def test_arguments_by_position_or_keyword_reach_the_body(r, args, kwargs):
    with pytest.raises(ValueError, match=NOT_BUILT):
        r.route_query(*args, **kwargs)


# ---------------------------------------------------------------- the constructor


def dim_of(router):
    """The router's dim, read from the body's width check."""
    try:
        router.build(np.zeros((2, 11), np.float32), [], [])
    except ValueError as exc:
        return int(re.match(r"dimension mismatch: expected (\d+), got 11$", str(exc)).group(1))
    raise AssertionError("build accepted a matrix of 11 columns")


@pytest.mark.parametrize("args,kwargs,dim", [
    ((0,), {}, 0),
    ((), {"dim": 7}, 7),
    ((True,), {}, 1),
    ((np.int64(5),), {}, 5),
    ((np.uint64(2**64 - 1),), {}, 2**64 - 1),
    ((Index(9),), {}, 9),
    ((2**64 - 1,), {}, 2**64 - 1),
])
def test_constructor_accepts(args, kwargs, dim):
    router = PyKivRouter(*args, **kwargs)
    assert dim_of(router) == dim
    assert router.is_ready() is False
    assert (router.n_docs(), router.n_fine(), router.n_coarse()) == (0, 0, 0)


@pytest.mark.parametrize("args,kwargs,error,message", [
    ((), {}, TypeError, "PyKivRouter.__new__() missing 1 required positional argument: 'dim'"),
    ((1, 2), {}, TypeError,
     "PyKivRouter.__new__() takes 1 positional arguments but 2 were given"),
    ((1, 2, 3), {"dim": 1}, TypeError,
     "PyKivRouter.__new__() takes 1 positional arguments but 3 were given"),
    ((4,), {"dim": 4}, TypeError, "PyKivRouter.__new__() got multiple values for argument 'dim'"),
    ((), {"size": 4}, TypeError,
     "PyKivRouter.__new__() got an unexpected keyword argument 'size'"),
    ((), {"dim": 4, "size": 4}, TypeError,
     "PyKivRouter.__new__() got an unexpected keyword argument 'size'"),
    ((), {"\udcff": 4}, TypeError,
     "PyKivRouter.__new__() got an unexpected keyword argument '\udcff'"),
    ((-1,), {}, OverflowError, "can't convert negative int to unsigned"),
    ((2**64,), {}, OverflowError, "int too big to convert"),
    ((Index(-3),), {}, OverflowError, "can't convert negative int to unsigned"),
    ((4.0,), {}, TypeError, "argument 'dim': 'float' object cannot be interpreted as an integer"),
    (("4",), {}, TypeError, "argument 'dim': 'str' object cannot be interpreted as an integer"),
    ((None,), {}, TypeError,
     "argument 'dim': 'NoneType' object cannot be interpreted as an integer"),
    ((Index(ValueError("no")),), {}, ValueError, "no"),
])
def test_constructor_refuses(args, kwargs, error, message):
    with pytest.raises(error) as info:
        PyKivRouter(*args, **kwargs)
    assert type(info.value) is error
    assert str(info.value) == message


def test_prefixed_error_takes_over_the_cause():
    cause = KeyError("inner")

    class Bad:
        def __index__(self):
            raise TypeError("custom") from cause

    with pytest.raises(TypeError) as info:
        PyKivRouter(Bad())
    assert str(info.value) == "argument 'dim': custom"
    assert info.value.__cause__ is cause


def test_type_error_subclass_is_not_prefixed(r):
    class MyTypeError(TypeError):
        pass

    with pytest.raises(MyTypeError, match="^mine$"):
        r.route_query(Q, Index(MyTypeError("mine")))


# ---------------------------------------------------------------- integers


@pytest.mark.parametrize("value", [
    0, 4, True, False, 2**64 - 1, np.int64(3), np.uint8(2), np.uint64(2**64 - 1), Index(4),
])
def test_integer_accepted(r, value):
    with pytest.raises(ValueError, match=NOT_BUILT):
        r.route_query(Q, value)
    with pytest.raises(ValueError, match=NOT_BUILT):
        r.route_query(Q, max_candidates=value)


@pytest.mark.parametrize("value,error,message", [
    (None, TypeError, "argument 'n_probes': 'NoneType' object cannot be interpreted as an integer"),
    (1.0, TypeError, "argument 'n_probes': 'float' object cannot be interpreted as an integer"),
    (np.float32(1), TypeError,
     "argument 'n_probes': 'numpy.float32' object cannot be interpreted as an integer"),
    ("4", TypeError, "argument 'n_probes': 'str' object cannot be interpreted as an integer"),
    (-1, OverflowError, "can't convert negative int to unsigned"),
    (np.int64(-1), OverflowError, "can't convert negative int to unsigned"),
    (2**64, OverflowError, "int too big to convert"),
    (Index(2**70), OverflowError, "int too big to convert"),
    (Index(TypeError("from index")), TypeError, "argument 'n_probes': from index"),
    (Index(RuntimeError("boom")), RuntimeError, "boom"),
])
def test_integer_refused(r, value, error, message):
    with pytest.raises(error) as info:
        r.route_query(Q, value)
    assert type(info.value) is error
    assert str(info.value) == message


# ---------------------------------------------------------------- id and offset sequences


class LyingLength:
    """A sequence whose length hint is useless; only iteration counts."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class FailingIter:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 3

    def __getitem__(self, i):
        return i

    def __iter__(self):
        yield 1
        raise self.error


def gen():
    yield 1


@pytest.mark.parametrize("ids", [
    [], [1, 2], (1, 2), range(3), b"\x01\x02", bytearray(b"\x03"), np.arange(4),
    np.array([2**64 - 1], np.uint64), [True, np.int32(3), Index(8)],
    LyingLength([1, 2], ValueError("no len")), LyingLength([1, 2], 2**62),
])
def test_id_list_accepted(ids):
    with pytest.raises(ValueError, match=MISMATCH):
        PyKivRouter(DIM).build(WRONG_WIDTH, ids, [])
    with pytest.raises(ValueError, match=ADD_NOT_BUILT):
        PyKivRouter(DIM).add_documents(WRONG_WIDTH, ids, [])


@pytest.mark.parametrize("ids,error,message", [
    ("abc", TypeError, "argument 'doc_ids': 'str' object cannot be converted to a list of ids"),
    ({1: 2}, TypeError, "argument 'doc_ids': 'dict' object cannot be converted to 'Sequence'"),
    ({1, 2}, TypeError, "argument 'doc_ids': 'set' object cannot be converted to 'Sequence'"),
    (gen(), TypeError, "argument 'doc_ids': 'generator' object cannot be converted to 'Sequence'"),
    (5, TypeError, "argument 'doc_ids': 'int' object cannot be converted to 'Sequence'"),
    (None, TypeError, "argument 'doc_ids': 'NoneType' object cannot be converted to 'Sequence'"),
    ([1, "x"], TypeError, "argument 'doc_ids': 'str' object cannot be interpreted as an integer"),
    (np.array([1.5]), TypeError,
     "argument 'doc_ids': 'numpy.float64' object cannot be interpreted as an integer"),
    ([Index(TypeError("bad item"))], TypeError, "argument 'doc_ids': bad item"),
    ([1, -1], OverflowError, "can't convert negative int to unsigned"),
    ([2**64], OverflowError, "int too big to convert"),
    (FailingIter(RuntimeError("iteration broke")), RuntimeError, "iteration broke"),
    (FailingIter(TypeError("iteration typed")), TypeError, "argument 'doc_ids': iteration typed"),
])
def test_id_list_refused(r, ids, error, message):
    with pytest.raises(error) as info:
        r.build(Q, ids, [])
    assert type(info.value) is error
    assert str(info.value) == message


def test_id_list_parameter_name_of_add_documents(r):
    with pytest.raises(TypeError, match=exact(
            "argument 'new_doc_ids': 'str' object cannot be converted to a list of ids")):
        r.add_documents(Q, "12", [])


class Pair(tuple):
    pass


@pytest.mark.parametrize("offsets", [
    [], [(0, 2)], ((0, 2), (1, 1)), [Pair((0, 1))], [(np.int64(0), Index(2))], range(0),
])
def test_offsets_accepted(offsets):
    with pytest.raises(ValueError, match=MISMATCH):
        PyKivRouter(DIM).build(WRONG_WIDTH, [1], offsets)


@pytest.mark.parametrize("offsets,error,message", [
    ([[0, 2]], TypeError, "argument 'doc_offsets': 'list' object cannot be converted to 'tuple'"),
    ([(0, 1), 3], TypeError, "argument 'doc_offsets': 'int' object cannot be converted to 'tuple'"),
    ("ab", TypeError,
     "argument 'doc_offsets': 'str' object cannot be converted to a list of (start, end) tuples"),
    ({(0, 1)}, TypeError, "argument 'doc_offsets': 'set' object cannot be converted to 'Sequence'"),
    ([(0, 2, 3)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([()], ValueError, "expected tuple of length 2, but got tuple of length 0"),
    ([(0, -1)], OverflowError, "can't convert negative int to unsigned"),
    ([(0, "a")], TypeError, "argument 'doc_offsets': 'str' object cannot be interpreted as an "
                            "integer"),
    # start is converted before end
    ([("a", -1)], TypeError, "argument 'doc_offsets': 'str' object cannot be interpreted as an "
                             "integer"),
])
def test_offsets_refused(r, offsets, error, message):
    with pytest.raises(error) as info:
        r.build(Q, [1], offsets)
    assert type(info.value) is error
    assert str(info.value) == message


def test_parameters_convert_in_declaration_order(r):
    with pytest.raises(TypeError, match="^argument 'all_vectors': "):
        r.build([[1.0]], "ids", [[0, 1]], None)
    with pytest.raises(TypeError, match="^argument 'doc_ids': "):
        r.build(Q, "ids", [[0, 1]], None)
    with pytest.raises(TypeError, match="^argument 'doc_offsets': "):
        r.build(Q, [], [[0, 1]], None)
    with pytest.raises(TypeError, match="^argument 'n_fine': "):
        r.build(Q, [], [], None, None)
    with pytest.raises(TypeError, match="^argument 'ctop_r': "):
        r.build(Q, [], [], ctop_r=None, n_coarse=2)
    with pytest.raises(TypeError, match="^argument 'max_candidates': "):
        r.route_query(Q, 1, None)


# ---------------------------------------------------------------- matrices


class SubArray(np.ndarray):
    pass


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("array", [
    np.zeros((2, DIM), np.float32),
    np.zeros((2, DIM), np.dtype("<f4")),
    np.asfortranarray(np.zeros((4, DIM), np.float32)),  # the body, not conversion, checks layout
    np.zeros((4, 2 * DIM), np.float32)[:, ::2],
    read_only(np.zeros((2, DIM), np.float32)),
    np.zeros((2, DIM), np.float32).view(SubArray),
    np.zeros((0, DIM), np.float32),
    np.zeros((0, 0), np.float32),
], ids=["c", "little", "fortran", "strided", "read-only", "subclass", "no-rows", "empty"])
def test_matrix_accepted(r, array):
    for call in (r.route_query, r.get_cluster_entries, r.compute_query_profile,
                 r.query_cluster_overlaps):
        with pytest.raises(ValueError, match=NOT_BUILT):
            call(array)


def unaligned():
    buf = bytearray(4 * 2 * DIM + 1)
    return np.frombuffer(buf, np.float32, count=2 * DIM, offset=1).reshape(2, DIM)


@pytest.mark.parametrize("array,type_name,target", [
    (np.zeros((2, DIM), np.float64), "ndarray", "float32 2-D ndarray"),
    (np.zeros((2, DIM), np.int32), "ndarray", "float32 2-D ndarray"),
    (np.zeros((2, DIM), ">f4"), "ndarray", "float32 2-D ndarray"),
    (np.zeros(DIM, np.float32), "ndarray", "float32 2-D ndarray"),
    (np.zeros((1, 2, DIM), np.float32), "ndarray", "float32 2-D ndarray"),
    (np.float32(1), "float32", "float32 2-D ndarray"),
    ([[0.0] * DIM] * 2, "list", "float32 2-D ndarray"),
    (None, "NoneType", "float32 2-D ndarray"),
    (np.zeros((2, DIM), np.float64).view(SubArray), "SubArray", "float32 2-D ndarray"),
    (unaligned(), "ndarray", "aligned float32 2-D ndarray"),
], ids=["float64", "int32", "big-endian", "1-D", "3-D", "scalar", "list", "none", "subclass",
        "unaligned"])
def test_matrix_refused(r, array, type_name, target):
    message = f"argument 'query_vectors': '{type_name}' object cannot be converted to '{target}'"
    with pytest.raises(TypeError, match=exact(message)):
        r.route_query(array)


@pytest.mark.parametrize("method,args", [
    ("build", ([], [])), ("add_documents", ([], [])),
])
def test_matrix_parameter_names(r, method, args):
    name = "all_vectors" if method == "build" else "new_vectors"
    with pytest.raises(TypeError, match=f"^argument '{name}': 'list' object"):
        getattr(r, method)([[1.0]], *args)


def test_array_reference_released_on_every_exit(r):
    array = np.zeros((2, DIM), np.float32)
    before, self_before = sys.getrefcount(array), sys.getrefcount(r)
    with pytest.raises(TypeError):
        r.route_query(array, None)  # a later parameter fails
    with pytest.raises(ValueError):
        r.route_query(array)  # the body fails
    with pytest.raises(ValueError):
        r.build(array, [1], [(0, 2, 3)])
    assert sys.getrefcount(array) == before
    assert sys.getrefcount(r) == self_before  # the borrows of self are gone too
    array[0, 0] = 1.0  # still writable


def test_numpy_interface_failure_is_internal_fault():
    import vostrel_kiv_router

    env = dict(os.environ, PYTHONPATH=os.path.dirname(vostrel_kiv_router.__file__))
    code = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None
        import vostrel_kiv_router
        r = vostrel_kiv_router.PyKivRouter(2)
        for _ in range(2):
            try:
                r.route_query([[1.0, 2.0]])
            except Exception as exc:
                print("Exception", exc)
            except BaseException as exc:
                print(type(exc).__name__, exc.args)
        print(r.is_ready())
    """)
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 3 and lines[0] == lines[1]
    assert lines[0].startswith("InternalFaultError ('Failed to access NumPy array API capsule: ")
    assert lines[2] == "False"
    assert "Failed to access NumPy array API capsule" in result.stderr


# ---------------------------------------------------------------- paths


@pytest.mark.parametrize("path", ["state.bin", "", "dir/\u00e9t\u00e9.bin", "a\0b"])
def test_path_accepted(r, path):
    with pytest.raises(ValueError, match=NO_STATE):
        r.save(path)


@pytest.mark.parametrize("method", ["save", "load"])
@pytest.mark.parametrize("path,type_name", [
    (pathlib.Path("state.bin"), type(pathlib.Path("x")).__qualname__),
    (b"state.bin", "bytes"),
    (None, "NoneType"),
])
def test_path_refused(r, method, path, type_name):
    message = f"argument 'path': '{type_name}' object cannot be converted to 'str'"
    with pytest.raises(TypeError, match=exact(message)):
        getattr(r, method)(path)


@pytest.mark.parametrize("method", ["save", "load"])
def test_path_with_lone_surrogate(r, method):
    with pytest.raises(UnicodeEncodeError) as info:
        getattr(r, method)("state\udcff.bin")
    assert not str(info.value).startswith("argument")


def test_matrix_is_read_as_it_stands_when_the_body_runs():
    # Python code run by a later parameter's conversion may reallocate or reshape the array in
    # place; the body must read the array as it is then, never the buffer it had before.
    rng = np.random.default_rng(0)
    v = rng.standard_normal((40, 4)).astype(np.float32)
    router = PyKivRouter(4)
    router.build(v, list(range(4)), [(i * 10, i * 10 + 10) for i in range(4)], n_fine=8)
    q = np.ascontiguousarray(v[:5].copy())

    class Grow:
        def __index__(self):
            q.resize((3000, 4), refcheck=False)
            q[:] = v[0]
            return 4

    assert router.route_query(q, Grow()) == router.route_query(np.tile(v[:1], (3000, 1)))

    class Flatten:
        def __index__(self):
            q.resize((8,), refcheck=False)
            return 4

    with pytest.raises(TypeError, match="^argument 'query_vectors': 'ndarray' object cannot"):
        router.route_query(q, Flatten())
    assert router.is_ready()
