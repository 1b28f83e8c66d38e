"""build_shards: one index file per shard, built in parallel Ray tasks.

Data flow: the input becomes blocks of rows in Ray's object store (a Ray
Dataset's own blocks, or slices of the caller's arrays); one split task per
block cuts it into one piece per shard; one build task per shard takes its
pieces, in block order, and saves its index into the output folder. The
driver only ever holds the manifest, and numpy arrays travel through the
object store without copies where Ray allows it.
"""
import os
import sys
import uuid
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import lumora
import numpy as np
import numpy.typing as npt
import ray

from . import manifest as manifest_file
from .errors import ShardError
from .manifest import KINDS, Manifest, Shard, metric_name
from .partition import shard_of

MANIFEST_NAME = "manifest.json"
# How the engine's add_batch notes the row a failure is about.
BATCH_ROW_NOTE = "at batch row "
# Keyword parameters each kind passes on to its index.
INDEX_PARAMS = {
    "disk": frozenset(),
    "approx": frozenset({"m", "ef_construction", "seed", "ef_search", "relink"}),
}

Ids = npt.NDArray[np.uint64]
Vectors = npt.NDArray[np.float32]
Piece = tuple[Ids, Vectors]


def build_shards(dataset: Any, *, kind: str, dim: int, metric: lumora.Metric, shards: int,
                 out_dir: str | os.PathLike[str], id_column: str = "id",
                 vector_column: str = "vector", **index_params: Any) -> str:
    """Builds one index file per shard from `dataset` and returns the manifest's path.

    `dataset` is one of
    - a `ray.data.Dataset` with an integer column `id_column` and a vector
      column `vector_column` (a tensor column, or a list column of equal
      lengths);
    - a mapping of column name to array: `{id_column: ids, vector_column:
      vectors}` with ids a 1-D integer array (or sequence) and vectors an
      (n, dim) float array (or sequence of sequences), numpy's batch format;
    - a sequence of mappings, one row each, `{id_column: int, vector_column:
      sequence of floats}`, the rows `ray.data.from_items` takes.
    Ids are integers from 0 to 2**64 - 1 and unique across the dataset; a
    duplicate fails the build of its shard (both copies land in the same
    shard).

    `kind` is "disk" (a `DiskIndex` store per shard) or "approx" (an
    `ApproxIndex` graph per shard, built by `ApproxIndex.bulk_add` on the
    CPUs Ray gives its task, taking `m`, `ef_construction`, `seed` and
    `ef_search` from `index_params`, and `relink=True` to run
    `ApproxIndex.relink()` on each graph before it is saved, which a
    `bulk_add` graph does not need).

    Every id goes to shard `splitmix64(id) % shards`, so a re-run puts every
    id in the same shard, and within a shard rows keep the dataset's order
    (a Dataset's block order), so a re-run with the same input and seed
    gives the same graphs.

    The shard files are written atomically into `out_dir` under new names,
    then `out_dir/manifest.json` is replaced atomically; the files of the
    manifest it replaces are removed. When a shard fails to build, the files
    of this build are removed and the error raised in the caller as the
    task raised it (the engine's own exception type and message, not Ray's
    wrapper), with a note naming the shard and, where the engine names one,
    the row and its id. On a cluster, `out_dir` must be a
    folder every node sees at the same path (a shared file system).
    """
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {KINDS}, not {kind!r}")
    unknown = set(index_params) - INDEX_PARAMS[kind]
    if unknown:
        raise TypeError(f"kind {kind!r} takes no parameter {', '.join(sorted(unknown))}")
    if shards < 1:
        raise ValueError("shards must be at least 1")
    out_dir = os.path.abspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    metric_code = metric_name(metric)
    recipe = {"kind": kind, "dim": dim, "metric": metric_code, "params": index_params}

    blocks = _blocks(dataset, id_column, vector_column, dim, shards)
    split = _split_block.options(num_returns=shards)
    # One reference per shard for every block (Ray's types know one return).
    pieces: list[Any] = [split.remote(block, id_column, vector_column, dim, shards)
                         for block in blocks]
    if shards == 1:  # a single return value comes back as a bare reference
        pieces = [[piece] for piece in pieces]
    token = uuid.uuid4().hex[:8]
    files = [f"shard-{number:04d}-{token}.lmra" for number in range(shards)]
    builds = [_build_shard.remote(recipe, number, os.path.join(out_dir, files[number]),
                                  *(block_pieces[number] for block_pieces in pieces))
              for number in range(shards)]
    ray.wait(builds, num_returns=len(builds))  # all finished, so none writes after a cleanup
    try:
        counts = ray.get(builds)
    except ray.exceptions.RayTaskError as error:
        _remove(out_dir, files)  # the set is incomplete and no manifest names it
        # The task's own exception, notes included; Ray's wrapper adds only
        # its remote traceback, coloured for a terminal.
        raise error.cause from None
    except BaseException:
        _remove(out_dir, files)
        raise

    path = os.path.join(out_dir, MANIFEST_NAME)
    previous = _previous_files(path)
    built = Manifest(kind, metric_code, dim,
                     tuple(Shard(file, count) for file, count in zip(files, counts)),
                     dict(index_params))
    manifest_file.write(path, built)
    _remove(out_dir, previous - set(files))
    return path


def _remove(folder: str, files: Iterable[str]) -> None:
    for file in files:
        try:
            os.unlink(os.path.join(folder, file))
        except FileNotFoundError:
            pass


def _blocks(dataset: Any, id_column: str, vector_column: str, dim: int,
            shards: int) -> list[ray.ObjectRef[Any]]:
    """The input as blocks of columns in the object store."""
    # A Dataset exists only once ray.data has been imported, so the check
    # does not import it (and pyarrow) for callers that never use it.
    data = sys.modules.get("ray.data")
    if data is not None and isinstance(dataset, data.Dataset):
        refs: list[ray.ObjectRef[Any]] = dataset.select_columns(
            [id_column, vector_column]).to_numpy_refs()
        return refs
    if isinstance(dataset, Mapping):
        ids, vectors = _columns(dataset, id_column, vector_column, dim)
    elif isinstance(dataset, Sequence):
        ids, vectors = _columns(_rows_to_columns(dataset, id_column, vector_column),
                                id_column, vector_column, dim)
    else:
        raise TypeError("dataset must be a ray.data.Dataset, a mapping of columns or a "
                        f"sequence of rows, not {type(dataset).__name__}")
    # One block per shard, so the split tasks run side by side.
    bounds = np.linspace(0, len(ids), shards + 1).astype(int).tolist()
    return [ray.put({id_column: ids[start:stop], vector_column: vectors[start:stop]})
            for start, stop in zip(bounds[:-1], bounds[1:])]


def _rows_to_columns(rows: Sequence[Any], id_column: str,
                     vector_column: str) -> dict[str, Any]:
    try:
        return {id_column: [row[id_column] for row in rows],
                vector_column: [row[vector_column] for row in rows]}
    except (KeyError, TypeError) as error:
        raise TypeError(f"every row must be a mapping with the keys {id_column!r} and "
                        f"{vector_column!r}") from error


def _columns(block: Mapping[str, Any], id_column: str, vector_column: str,
             dim: int) -> Piece:
    """The id and vector columns of a block as uint64 (n,) and float32 (n, dim)."""
    try:
        raw_ids, raw_vectors = block[id_column], block[vector_column]
    except KeyError as error:
        raise KeyError(f"the dataset has no column {error.args[0]!r}") from None
    ids = _ids_array(raw_ids, id_column)
    if ids.ndim != 1 or not np.issubdtype(ids.dtype, np.integer):
        raise TypeError(f"column {id_column!r} must hold integer ids, not {ids.dtype} "
                        f"of shape {ids.shape}")
    if np.issubdtype(ids.dtype, np.signedinteger) and ids.size and ids.min() < 0:
        raise ValueError(f"column {id_column!r} holds an id outside 0 to 2**64 - 1")
    vectors = np.asarray(raw_vectors)
    if vectors.dtype == object and len(vectors):  # a list column: one array per row
        vectors = np.stack(list(vectors))
    if len(ids) == 0:  # an empty column has no second axis to check
        vectors = vectors.reshape(0, dim)
    if vectors.shape != (len(ids), dim):
        raise ValueError(f"column {vector_column!r} must be of shape ({len(ids)}, {dim}), "
                         f"not {vectors.shape}")
    return ids.astype(np.uint64, copy=False), np.ascontiguousarray(vectors, dtype=np.float32)


def _ids_array(raw_ids: Any, id_column: str) -> npt.NDArray[Any]:
    """numpy's view of the ids, except that Python ints on both sides of 2**63,
    which numpy turns into float64 or objects, are taken exactly as uint64."""
    ids = np.asarray(raw_ids)
    if ids.ndim != 1 or ids.dtype.kind not in "fO":
        return ids
    values = raw_ids.tolist() if isinstance(raw_ids, np.ndarray) else list(raw_ids)
    if not all(isinstance(value, int) for value in values):
        return ids
    if not all(0 <= value < 2**64 for value in values):
        raise ValueError(f"column {id_column!r} holds an id outside 0 to 2**64 - 1")
    return np.fromiter(values, dtype=np.uint64, count=len(values))


@ray.remote
def _split_block(block: Mapping[str, Any], id_column: str, vector_column: str, dim: int,
                 shards: int) -> Piece | tuple[Piece, ...]:
    """The rows of one block cut into one piece per shard, in block order."""
    ids, vectors = _columns(block, id_column, vector_column, dim)
    owner = shard_of(ids, shards)
    order = np.argsort(owner, kind="stable")
    bounds = np.searchsorted(owner[order], np.arange(shards + 1))
    pieces = tuple((ids[order[start:stop]], vectors[order[start:stop]])
                   for start, stop in zip(bounds[:-1], bounds[1:]))
    return pieces if shards > 1 else pieces[0]


def _task_cpus() -> int:
    """The CPUs Ray gave the running task (1 when it gave none, or a fraction)."""
    context = ray.get_runtime_context()
    # Ray leaves this one method without annotations.
    assigned: dict[str, float] = context.get_assigned_resources()  # type: ignore[no-untyped-call]
    return max(int(assigned.get("CPU", 1)), 1)


@ray.remote
def _build_shard(recipe: dict[str, Any], number: int, path: str, *pieces: Piece) -> int:
    """Builds and saves one shard from its pieces; returns its vector count.
    An error gets a note naming the shard (and the row the engine named)."""
    ids = np.concatenate([piece[0] for piece in pieces])
    vectors = np.concatenate([piece[1] for piece in pieces])
    try:
        return _build_index(recipe, path, ids, vectors)
    except Exception as error:
        error.add_note(_shard_note(error, number, ids))
        raise


def _shard_note(error: Exception, number: int, ids: Ids) -> str:
    """'in shard N', plus the row of the shard's batch and its id when the
    engine's note names a batch row."""
    for note in getattr(error, "__notes__", ()):
        if note.startswith(BATCH_ROW_NOTE):
            row = int(note[len(BATCH_ROW_NOTE):])
            return f"in shard {number}, at its row {row} (id {int(ids[row])})"
    return f"in shard {number}"


def _build_index(recipe: dict[str, Any], path: str, ids: Ids, vectors: Vectors) -> int:
    """Builds the shard's index from all its rows at once, saves it, and
    returns its vector count."""
    metric = getattr(lumora.Metric, recipe["metric"])
    params = dict(recipe["params"])
    if recipe["kind"] == "approx":
        ef_search = params.pop("ef_search", None)
        relink = params.pop("relink", False)
        graph = lumora.ApproxIndex(recipe["dim"], metric, capacity=max(len(ids), 1), **params)
        if ef_search is not None:
            graph.ef_search = ef_search
        graph.bulk_add(ids, vectors, threads=_task_cpus())
        if relink:
            graph.relink()
        graph.save(path)
        return len(graph)
    builder = lumora.DiskIndexBuilder(recipe["dim"], metric)
    builder.add_batch(ids, vectors)
    builder.save(path)
    return len(builder)


def _previous_files(path: str) -> set[str]:
    """The shard files the manifest at `path` names, if there is a readable one."""
    if not os.path.exists(path):
        return set()
    try:
        return {shard.file for shard in manifest_file.read(path).shards}
    except ShardError:
        return set()
