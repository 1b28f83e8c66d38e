"""Type stubs for the lumora extension module.

The module's own text signatures write some defaults as `...` (for example
`FlatIndex(dim, metric=...)`), which is why `inspect.signature` shows
`metric=Ellipsis`; the real defaults are written out here.

Inputs, as the module converts them:
- an id is an `int` (or any object with `__index__`) from 0 to 2**64 - 1;
- a vector is a 1-D float32 or float64 buffer (a numpy array, for one) or a
  sequence of numbers; float32 arrays are by far the fastest;
- a batch of ids is a 1-D uint64 or int64 buffer or any iterable of ids;
- a batch of vectors is a 2-D float32 or float64 buffer of shape
  (n, dimension) or a sequence of number sequences;
- a path is a `str` or an `os.PathLike` giving a `str` (bytes are refused).

A broken internal invariant raises `lumora.InternalFault`, a `BaseException`
subclass that the module creates on first use but does not export.
"""

import os
from collections.abc import Buffer, Callable, Iterable, Sequence
from typing import ClassVar, Self, SupportsFloat, SupportsIndex, final

import numpy
import numpy.typing

__all__ = ["Metric", "FlatIndex", "ApproxIndex", "DiskIndex", "DiskIndexBuilder", "__version__"]

__version__: str

_Number = SupportsFloat | SupportsIndex
_Vector = Buffer | Sequence[_Number]
_Vectors = Buffer | Sequence[Sequence[_Number]]
_Ids = Buffer | Iterable[SupportsIndex]
_Path = str | os.PathLike[str]
# Hits come back nearest first, as (id, distance); a smaller distance is
# always more similar.
_Hits = list[tuple[int, float]]
# search_batch: ids (uint64) and distances (float32), shape (n, min(k, size)).
_BatchHits = tuple[numpy.typing.NDArray[numpy.uint64], numpy.typing.NDArray[numpy.float32]]
_Rows = numpy.typing.NDArray[numpy.float32]
_IdArray = numpy.typing.NDArray[numpy.uint64]

@final
class Metric:
    """Distance metric: `L2` (squared Euclidean), `COSINE` (one minus the
    cosine similarity) or `DOT` (negated inner product).

    The three members are singletons; `int()` gives their codes 0, 1 and 2,
    they compare equal to those integers, and they pickle by name.
    """

    L2: ClassVar[Metric]
    COSINE: ClassVar[Metric]
    DOT: ClassVar[Metric]
    def __int__(self) -> int: ...
    def __hash__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __reduce__(self) -> tuple[object, tuple[type[Metric], str]]: ...

@final
class FlatIndex:
    """Brute-force vector store with thread-safe k-NN search."""

    def __new__(cls, dim: SupportsIndex, metric: Metric = Metric.L2) -> Self: ...
    def __len__(self) -> int: ...
    def add(self, id: SupportsIndex, vector: _Vector) -> None: ...
    def add_batch(self, ids: _Ids, vectors: _Vectors) -> None: ...
    def search(self, query: _Vector, k: SupportsIndex) -> _Hits: ...
    def get(self, id: SupportsIndex) -> list[float]: ...
    def get_vector(self, id: SupportsIndex) -> list[float]: ...
    def remove(self, id: SupportsIndex) -> None: ...
    def contains(self, id: SupportsIndex) -> bool: ...
    def size(self) -> int: ...
    def get_batch(self, ids: _Ids) -> _Rows: ...
    def ids(self) -> _IdArray: ...
    def __contains__(self, key: object, /) -> bool: ...
    @property
    def metric(self) -> Metric: ...
    @property
    def dimension(self) -> int:
        """The number of float32 values in every stored vector."""
    def search_batch(
        self,
        queries: _Vectors,
        k: SupportsIndex,
        *,
        threads: SupportsIndex | None = None,
        allowed: _Ids | None = None,
    ) -> _BatchHits: ...

@final
class ApproxIndex:
    """HNSW approximate nearest-neighbor index."""

    def __new__(
        cls,
        dim: SupportsIndex,
        metric: Metric = Metric.L2,
        capacity: SupportsIndex = 100000,
        m: SupportsIndex = 16,
        ef_construction: SupportsIndex = 200,
        seed: SupportsIndex = 42,
    ) -> Self: ...
    def __len__(self) -> int: ...
    def add(self, id: SupportsIndex, vector: _Vector) -> None: ...
    def add_batch(self, ids: _Ids, vectors: _Vectors) -> None: ...
    def bulk_add(
        self,
        ids: _Ids,
        vectors: _Vectors,
        *,
        threads: SupportsIndex | None = None,
        progress: Callable[[int, int], object] | None = None,
    ) -> None: ...
    def search(
        self, query: _Vector, k: SupportsIndex, *, ef_search: SupportsIndex | None = None
    ) -> _Hits: ...
    def get_vector(self, id: SupportsIndex) -> list[float]: ...
    def get(self, id: SupportsIndex) -> list[float]: ...
    def contains(self, id: SupportsIndex) -> bool: ...
    def save(self, path: _Path) -> None: ...
    @staticmethod
    def load(path: _Path) -> ApproxIndex: ...
    def upsert(self, id: SupportsIndex, vector: _Vector) -> None: ...
    def compact(self) -> None: ...
    def remove(self, id: SupportsIndex) -> None: ...
    def size(self) -> int: ...
    def get_batch(self, ids: _Ids) -> _Rows: ...
    def ids(self) -> _IdArray: ...
    def __contains__(self, key: object, /) -> bool: ...
    @property
    def ef_search(self) -> int:
        """The beam width a search uses on the bottom layer when no
        `ef_search` argument is given; 50 for a new index.

        A search explores max(ef_search, k) candidates, so any value below k
        (0 included) means "exactly k". Larger values raise recall and cost
        time roughly in proportion. Any non-negative int is accepted. The
        value is saved with the graph and shared by every thread: prefer the
        per-call `search(..., ef_search=...)` to change it for one query.
        """
    @ef_search.setter
    def ef_search(self, ef: SupportsIndex) -> None: ...
    @property
    def tombstones(self) -> int: ...
    @property
    def metric(self) -> Metric: ...
    @property
    def dimension(self) -> int:
        """The number of float32 values in every stored vector."""
    @property
    def capacity(self) -> int:
        """The number of vectors storage was reserved for at construction.

        A sizing hint, not a limit: adding more vectors than this simply
        grows the index. A loaded graph reports the larger of the saved
        capacity and its vector count.
        """
    @property
    def m(self) -> int: ...
    @property
    def ef_construction(self) -> int: ...
    @property
    def seed(self) -> int: ...
    def search_batch(
        self,
        queries: _Vectors,
        k: SupportsIndex,
        *,
        ef_search: SupportsIndex | None = None,
        threads: SupportsIndex | None = None,
        allowed: _Ids | None = None,
    ) -> _BatchHits: ...
    def relink(self, *, threads: SupportsIndex | None = None) -> None: ...

@final
class DiskIndex:
    """Exact search over a memory-mapped file. Read-only; build one with
    `DiskIndexBuilder`.

    There is no constructor: instances come from `DiskIndex.open`, and
    calling the class raises `TypeError`.
    """

    @staticmethod
    def open(path: _Path) -> DiskIndex: ...
    def __len__(self) -> int: ...
    def search(self, query: _Vector, k: SupportsIndex) -> _Hits: ...
    def get(self, id: SupportsIndex) -> list[float]: ...
    def get_vector(self, id: SupportsIndex) -> list[float]: ...
    def contains(self, id: SupportsIndex) -> bool: ...
    def size(self) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> bool: ...
    def get_batch(self, ids: _Ids) -> _Rows: ...
    def ids(self) -> _IdArray: ...
    def __contains__(self, key: object, /) -> bool: ...
    @property
    def metric(self) -> Metric: ...
    @property
    def dimension(self) -> int:
        """The number of float32 values in every stored vector."""
    def search_batch(
        self,
        queries: _Vectors,
        k: SupportsIndex,
        *,
        threads: SupportsIndex | None = None,
        allowed: _Ids | None = None,
    ) -> _BatchHits: ...

@final
class DiskIndexBuilder:
    """Builds a `DiskIndex` file. Vectors are held in memory until `save`; the
    memory saving is on the reading side."""

    def __new__(cls, dim: SupportsIndex, metric: Metric = Metric.L2) -> Self: ...
    def __len__(self) -> int: ...
    def add(self, id: SupportsIndex, vector: _Vector) -> None: ...
    def save(self, path: _Path) -> None: ...
    def size(self) -> int: ...
    @property
    def dimension(self) -> int:
        """The number of float32 values in every vector the builder takes."""
