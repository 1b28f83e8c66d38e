"""Module entry: attributes, the five registered classes and their stored
doc strings, and what the shared library exports."""
import importlib.util
import shutil
import subprocess

import pytest

import lumora


def test_attributes():
    assert lumora.__all__ == ["Metric", "FlatIndex", "ApproxIndex", "DiskIndex",
                              "DiskIndexBuilder", "__version__"]
    assert lumora.__version__ == "0.1.1"
    assert lumora.__doc__ == ""
    for name in lumora.__all__:
        assert hasattr(lumora, name)


# (class, text signature, doc) -- the doc is the stored text after the
# signature block, or all of it for classes without a constructor.
CLASSES = [
    ("Metric", None,
     "Distance metric enum.\n\n"
     "The `Py` prefix disambiguates these wrappers from the core types they hold,\n"
     "which are imported in this file. It is an implementation detail: the names\n"
     "exported to Python match `lumora_cpp` exactly, so swapping engines is an\n"
     "import-line change."),
    ("FlatIndex", "(dim, metric=...)",
     "Brute-force vector store with thread-safe k-NN search."),
    ("ApproxIndex", "(dim, metric=..., capacity=100000, m=16, ef_construction=200, seed=42)",
     "HNSW approximate nearest-neighbor index."),
    ("DiskIndex", None,
     "Exact search over a memory-mapped file. Read-only; build one with\n`DiskIndexBuilder`."),
    ("DiskIndexBuilder", "(dim, metric=...)",
     "Builds a `DiskIndex` file. Vectors are held in memory until `save`; the\n"
     "memory saving is on the reading side."),
]


@pytest.mark.parametrize("name, signature, doc", CLASSES, ids=[c[0] for c in CLASSES])
def test_registered_class(name, signature, doc):
    cls = getattr(lumora, name)
    assert isinstance(cls, type)
    assert cls.__module__ == "lumora"
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    assert cls.__bases__ == (object,)
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc


def test_executing_the_module_again_reuses_the_classes():
    # Classes and Metric members are created once per process; a second
    # module object built from the same extension shares them.
    found = importlib.util.find_spec("lumora")
    again = importlib.util.module_from_spec(found)
    found.loader.exec_module(again)
    assert again is not lumora
    assert again.__all__ == lumora.__all__
    for name in lumora.__all__[:-1]:
        assert getattr(again, name) is getattr(lumora, name)
    assert again.Metric.DOT is lumora.Metric.DOT


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_only_the_entry_point_is_exported():
    result = subprocess.run(["nm", "-D", "--defined-only", lumora.__file__],
                            capture_output=True, text=True, check=True)
    exported = [line.split()[-1] for line in result.stdout.splitlines() if line.strip()]
    assert exported == ["PyInit_lumora"]
