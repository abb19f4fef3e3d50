"""InternalFaultError: its type, the fault boundary and faults coming back from Python code."""

import numpy as np
import pytest

import vostrel_kiv_router
from vostrel_kiv_router import PyKivRouter

DIM = 4


class Index:
    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 1


@pytest.fixture
def faulting():
    """A built router whose doc_ids are shorter than its documents, and a call that faults."""
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((40, DIM)).astype(np.float32)
    r = PyKivRouter(DIM)
    r.build(vectors, [1], [(i * 10, i * 10 + 10) for i in range(4)], n_fine=8, n_coarse=2)
    query = np.ascontiguousarray(vectors[30:40])

    def provoke():
        r.query_cluster_overlaps(query)

    try:
        provoke()
    except BaseException as exc:  # noqa: B036
        if isinstance(exc, Exception):
            raise
        return r, provoke, exc
    pytest.skip("no internal fault can be provoked through a short doc_ids list")


def test_internal_fault_error_type(faulting):
    _, provoke, first = faulting
    fault_type = type(first)
    assert fault_type.__name__ == "InternalFaultError"
    assert fault_type.__module__ == "vostrel_kiv_router"
    assert fault_type.__bases__ == (BaseException,)
    assert not issubclass(fault_type, Exception)
    assert "internal fault" in fault_type.__doc__ and "BaseException" in fault_type.__doc__
    assert not hasattr(vostrel_kiv_router, "InternalFaultError")
    assert len(first.args) == 1 and isinstance(first.args[0], str) and first.args[0]
    with pytest.raises(BaseException) as info:
        try:
            provoke()
        except Exception:  # must not catch it
            pytest.fail("InternalFaultError was caught as an Exception")
    assert type(info.value) is fault_type  # one type per process
    assert info.value.args == first.args


def test_fault_is_reported_and_releases_the_object(faulting, capfd):
    r, provoke, first = faulting
    capfd.readouterr()
    with pytest.raises(BaseException):
        provoke()
    assert first.args[0] in capfd.readouterr().err
    # Both borrows are free again and the state is as it was.
    assert r.is_ready() and r.n_docs() == 4
    with pytest.raises(ValueError, match="^dimension mismatch"):
        r.build(np.zeros((3, DIM + 1), np.float32), [], [])
    assert r.n_docs() == 4


def test_fault_in_python_code_during_conversion_resumes(faulting, capfd):
    _, provoke, first = faulting
    outer = PyKivRouter(DIM)
    capfd.readouterr()
    with pytest.raises(BaseException) as info:
        outer.route_query(np.zeros((1, DIM), np.float32), Index(provoke))
    assert type(info.value) is type(first) and info.value.args == first.args
    err = capfd.readouterr().err
    notice, trace = err.split("Python stack trace below:\n", 1)
    assert "Traceback (most recent call last)" in trace and "__index__" in trace
    assert first.args[0] in trace
    assert outer.is_ready() is False
    with pytest.raises(ValueError, match="^dimension mismatch"):
        outer.build(np.zeros((3, DIM + 1), np.float32), [], [])


def raise_fault_type(fault_type, text):
    def action():
        raise fault_type(text)
    return action


class FaultyLength:
    def __init__(self, action):
        self.action = action

    def __len__(self):
        self.action()
        return 1

    def __getitem__(self, i):
        return [1][i]


@pytest.mark.parametrize("call", [
    lambda r, a: r.route_query(np.zeros((1, DIM), np.float32), Index(a)),
    lambda r, a: r.build(np.zeros((1, DIM), np.float32), [Index(a)], []),
    lambda r, a: r.build(np.zeros((1, DIM), np.float32), FaultyLength(a), []),
    lambda r, a: PyKivRouter(Index(a)),
], ids=["n_probes", "doc_ids item", "doc_ids length hint", "constructor"])
def test_raised_internal_fault_error_is_not_an_ordinary_error(faulting, call, capfd):
    fault_type = type(faulting[2])
    r = PyKivRouter(DIM)
    with pytest.raises(BaseException) as info:
        call(r, raise_fault_type(fault_type, "made up fault"))
    assert type(info.value) is fault_type and info.value.args == ("made up fault",)
    assert "Python stack trace below:" in capfd.readouterr().err
    assert r.is_ready() is False
