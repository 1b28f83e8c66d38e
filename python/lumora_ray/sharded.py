"""ShardedIndex: one Ray actor per shard and replica, searched as one index."""
import itertools
import operator
import os
from types import TracebackType
from typing import Any, Self, SupportsIndex

import lumora
import numpy as np
import ray
from ray.exceptions import RayActorError, RayTaskError

from . import manifest as manifest_file
from .errors import ShardError
from .merge import Distances, Ids, merge_rows


class _ShardActor:
    """Holds one shard file opened (disk) or loaded (approx).

    A load failure is kept, not raised: an actor whose constructor raises is
    dead for good and its callers only learn that it died. Kept, the error
    reaches every caller with the file's name and lumora's own message, and a
    restarted actor (Ray runs the constructor again) reloads the file.
    """

    def __init__(self, path: str, kind: str) -> None:
        self._path = path
        self._index: lumora.DiskIndex | lumora.ApproxIndex | None = None
        self._error = ""
        try:
            self._index = (lumora.DiskIndex.open(path) if kind == "disk"
                           else lumora.ApproxIndex.load(path))
        except Exception as error:  # every load failure lumora reports
            self._error = f"{type(error).__name__}: {error}"

    def describe(self) -> tuple[int, int, str]:
        """The shard's vector count, dimension and metric name."""
        index = self._loaded()
        return len(index), index.dimension, manifest_file.metric_name(index.metric)

    def search_batch(self, queries: Any, k: int,
                     options: dict[str, Any]) -> tuple[Ids, Distances]:
        return self._loaded().search_batch(queries, k, **options)

    def _loaded(self) -> lumora.DiskIndex | lumora.ApproxIndex:
        if self._index is None:
            raise ShardError(f"cannot load shard {self._path}: {self._error}")
        return self._index


class ShardedIndex:
    """A shard set built by `build_shards`, searched as one index.

    Open it with `ShardedIndex.open(manifest)`; `ray.init()` must have run.
    """

    def __init__(self, path: str, manifest: manifest_file.Manifest, files: list[str],
                 actors: list[list[Any]]) -> None:
        self._path = path
        self._manifest = manifest
        self._files = files
        self._actors = actors  # [shard][replica]
        self._turn = itertools.count()
        self._closed = False

    @classmethod
    def open(cls, manifest: str | os.PathLike[str], *, replicas: int = 1,
             max_restarts: int = 3, actor_options: dict[str, Any] | None = None) -> Self:
        """Starts `replicas` actors per shard, each loading its shard file.

        An actor that dies is restarted up to `max_restarts` times and reloads
        its file; a search it was running is retried once on the new actor.
        `actor_options` go to Ray's actor `.options()` (say `num_cpus`,
        `max_concurrency` or a `scheduling_strategy`). Raises ShardError,
        naming the file, when a shard cannot be loaded or does not match the
        manifest.
        """
        if replicas < 1:
            raise ValueError("replicas must be at least 1")
        path = os.path.abspath(manifest)
        described = manifest_file.read(path)
        folder = os.path.dirname(path)
        files = [os.path.join(folder, shard.file) for shard in described.shards]
        actor_class = ray.remote(_ShardActor).options(
            max_restarts=max_restarts, max_task_retries=1, **(actor_options or {}))
        actors = [[actor_class.remote(file, described.kind) for _ in range(replicas)]
                  for file in files]
        index = cls(path, described, files, actors)
        try:
            index._check_shards()
        except BaseException:
            index.close()
            raise
        return index

    def _check_shards(self) -> None:
        calls = [(number, actor.describe.remote())
                 for number, group in enumerate(self._actors) for actor in group]
        expected_dimension, expected_metric = self._manifest.dimension, self._manifest.metric
        for (number, _), (count, dimension, metric) in zip(calls, self._get_all(calls)):
            expected_count = self._manifest.shards[number].count
            if (count, dimension, metric) != (expected_count, expected_dimension, expected_metric):
                raise ShardError(
                    f"shard {self._files[number]} holds {count} vectors of dimension "
                    f"{dimension} under {metric}; the manifest {self._path} says "
                    f"{expected_count} of dimension {expected_dimension} under {expected_metric}")

    def _get_all(self, calls: list[tuple[int, Any]]) -> list[Any]:
        """The results of (shard number, call) pairs, in order. On failure the
        first error is raised once every call has finished, so Ray is left
        with no unread error to report."""
        results, first_error = [], None
        for number, call in calls:
            try:
                results.append(ray.get(call))
            except RayTaskError as error:
                # Unwrapped, callers see lumora's own exception (a bad k, a
                # wrong dimension) or the ShardError an actor raised.
                cause = error.cause if isinstance(error.cause, Exception) else error
                first_error = first_error or cause
            except RayActorError as error:
                first_error = first_error or ShardError(
                    f"shard {self._files[number]} is unavailable: {error}")
        if first_error is not None:
            raise first_error
        return results

    def search_batch(self, queries: Any, k: SupportsIndex,
                     **options: Any) -> tuple[Ids, Distances]:
        """Searches every shard and merges the rows, like one index's search_batch.

        `options` (`threads`, and `ef_search` for approx shards) go to every
        shard's `search_batch`. Returns ids (uint64) and distances (float32) of
        shape (n, min(k, len(self))), ranked and padded as a single index
        ranks and pads them; over exact shards the answer is exactly that of
        one index holding every row.
        """
        self._check_open()
        batch = np.ascontiguousarray(queries, dtype=np.float32)
        shared = ray.put(batch)  # one copy in the object store, read in place
        replica = next(self._turn) % len(self._actors[0])
        calls = [(number, group[replica].search_batch.remote(shared, k, options))
                 for number, group in enumerate(self._actors)]
        parts = self._get_all(calls)
        return merge_rows(parts, min(operator.index(k), len(self)))

    def size(self) -> int:
        """The number of vectors over all shards."""
        return self._manifest.count

    def __len__(self) -> int:
        return self._manifest.count

    @property
    def dimension(self) -> int:
        return self._manifest.dimension

    @property
    def metric(self) -> lumora.Metric:
        metric: lumora.Metric = getattr(lumora.Metric, self._manifest.metric)
        return metric

    @property
    def kind(self) -> str:
        """The shards' index kind: "disk" or "approx"."""
        return self._manifest.kind

    @property
    def actors(self) -> list[list[Any]]:
        """The actor handles, one list of replicas per shard, in manifest order
        (for monitoring and for fault drills such as `ray.kill`)."""
        return [list(group) for group in self._actors]

    def close(self) -> None:
        """Stops every actor. Searching afterwards raises ValueError."""
        if self._closed:
            return
        self._closed = True
        for group in self._actors:
            for actor in group:
                ray.kill(actor, no_restart=True)

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("ShardedIndex is closed")

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        return (f"<lumora_ray.ShardedIndex kind={self.kind} dim={self.dimension} "
                f"metric=Metric.{self._manifest.metric} size={len(self)} "
                f"shards={len(self._actors)} replicas={len(self._actors[0])}>")
