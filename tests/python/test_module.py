"""The module object, the class object and their CPython-facing properties."""

import inspect
import os
import pickle
import subprocess
import sys
import textwrap
import weakref

import pytest

import vostrel_kiv_router
from vostrel_kiv_router import PyKivRouter

MODULE_DIR = os.path.dirname(vostrel_kiv_router.__file__)


def run_python(code):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)


def test_module_namespace():
    assert vostrel_kiv_router.__all__ == ["PyKivRouter"]
    assert vostrel_kiv_router.__doc__ == ""
    public = {name for name in vars(vostrel_kiv_router) if not name.startswith("__")}
    assert public == {"PyKivRouter"}


def test_reimport_gives_same_module_and_class():
    module, cls = vostrel_kiv_router, PyKivRouter
    del sys.modules["vostrel_kiv_router"]
    try:
        import vostrel_kiv_router as again
    finally:
        sys.modules["vostrel_kiv_router"] = module
    assert again is module
    assert again.PyKivRouter is cls
    # The module body ran once: no second entry in __all__.
    assert again.__all__ == ["PyKivRouter"]


def test_import_neither_imports_numpy_nor_starts_threads():
    result = run_python("""
        import os, sys
        before = len(os.listdir("/proc/self/task"))
        import vostrel_kiv_router
        r = vostrel_kiv_router.PyKivRouter(4)
        r.is_ready()
        after = len(os.listdir("/proc/self/task"))
        print("numpy" in sys.modules, before, after)
    """)
    assert result.returncode == 0, result.stderr
    numpy_loaded, before, after = result.stdout.split()
    assert numpy_loaded == "False"
    assert before == after


def test_sub_interpreter_import_is_refused():
    result = run_python("""
        import _xxsubinterpreters as si
        import vostrel_kiv_router
        for isolated in (False, True):
            interp = si.create(isolated=isolated)
            try:
                si.run_string(interp, "import vostrel_kiv_router")
            except Exception as exc:
                print(isolated, "|", exc)
            else:
                print(isolated, "| imported")
    """)
    assert result.returncode == 0, result.stderr
    lines = dict(line.split(" | ", 1) for line in result.stdout.splitlines())
    # A legacy-capable interpreter reaches the module's own check.
    assert "ImportError" in lines["False"]
    assert "sub-interpreters are not supported" in lines["False"]
    # An isolated one is refused by CPython, before or after the module's check.
    assert "ImportError" in lines["True"]


def test_class_identity_and_doc():
    assert PyKivRouter.__module__ == "builtins"
    assert PyKivRouter.__name__ == PyKivRouter.__qualname__ == "PyKivRouter"
    assert PyKivRouter.__text_signature__ == "(dim)"
    assert PyKivRouter.__doc__ == "Python-facing KIV router for multi-vector candidate generation."
    assert str(inspect.signature(PyKivRouter)) == "(dim)"


METHOD_DOCS = [
    ("build",
     "($self, all_vectors, doc_ids, doc_offsets, n_fine=256, n_coarse=32, max_kmeans_iter=30, "
     "ctop_r=3)",
     "Build the router from a matrix of all document vectors.\n"
     "\n"
     "Args:\n"
     "  all_vectors: (N, D) float32 matrix of all token/prototype vectors\n"
     "  doc_ids: list of document IDs (length = n_docs)\n"
     "  doc_offsets: list of (start, end) tuples indexing into all_vectors for each doc\n"
     "  n_fine: number of fine centroids (codebook size)\n"
     "  n_coarse: number of coarse clusters\n"
     "  max_kmeans_iter: k-means iteration limit\n"
     "  ctop_r: number of top coarse clusters per document"),
    ("add_documents", "($self, new_vectors, new_doc_ids, doc_offsets)",
     "Add new documents to an existing router."),
    ("route_query", "($self, query_vectors, n_probes=4, max_candidates=500)",
     "Route a query to candidate documents.\n"
     "\n"
     "Args:\n"
     "  query_vectors: (Q, D) float32 matrix of query token vectors\n"
     "  n_probes: number of coarse clusters to probe\n"
     "  max_candidates: max number of candidates to return\n"
     "\n"
     "Returns:\n"
     "  list of (doc_id, proxy_score) tuples, sorted best-first"),
    ("get_cluster_entries", "($self, query_vectors, n_probes=4)",
     "Get HNSW entry point hints for multi-entry traversal.\n"
     "\n"
     "Returns doc IDs of cluster representatives for the query's most relevant clusters."),
    ("compute_query_profile", "($self, query_vectors, n_probes=4)",
     "Compute query centroid IDs and C_top.\n"
     "\n"
     "Returns: (centroid_ids: list[int], ctop: list[int])"),
    ("save", "($self, path)", "Save router state to disk."),
    ("load", "($self, path)", "Load router state from disk."),
    ("is_ready", "($self)", "Check if the router is built and ready for queries."),
    ("n_docs", "($self)", "Number of indexed documents."),
    ("n_fine", "($self)", "Number of fine centroids in the codebook."),
    ("n_coarse", "($self)", "Number of coarse clusters."),
    ("query_cluster_overlaps", "($self, query_vectors, n_probes=4)",
     "Get per-document cluster overlap with a query's C_top.\n"
     "\n"
     "Returns: list of (doc_id, overlap_count)"),
]


@pytest.mark.parametrize("name,signature,doc", METHOD_DOCS, ids=[m[0] for m in METHOD_DOCS])
def test_method_doc_and_signature(name, signature, doc):
    method = getattr(PyKivRouter, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc
    params = list(inspect.signature(method).parameters)
    assert params[0] == "self"
    assert params[1:] == [p.split("=")[0] for p in signature[1:-1].split(", ")[1:]]


def test_methods_in_table_order_and_nothing_else():
    own = [name for name in vars(PyKivRouter) if not name.startswith("__")]
    assert own == [m[0] for m in METHOD_DOCS]


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (PyKivRouter,), {})


@pytest.mark.parametrize("action,error", [
    (lambda r: setattr(r, "extra", 1), AttributeError),
    (lambda r: r.__dict__, AttributeError),
    (lambda r: weakref.ref(r), TypeError),
    (lambda r: pickle.dumps(r), TypeError),
], ids=["setattr", "dict", "weakref", "pickle"])
def test_instance_refuses(action, error):
    with pytest.raises(error):
        action(PyKivRouter(3))
