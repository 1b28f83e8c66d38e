"""Sharded build and search of lumora indexes on a Ray cluster.

    manifest = lumora_ray.build_shards({"id": ids, "vector": vectors}, kind="disk",
                                       dim=64, metric=lumora.Metric.L2, shards=4,
                                       out_dir="shards")
    with lumora_ray.ShardedIndex.open(manifest) as index:
        ids, distances = index.search_batch(queries, 10)

Needs the `ray` extra (`pip install ".[ray]"` from the source tree, or
`lumora[ray]`), which brings Ray with `ray.data`.
"""
from .build import build_shards
from .errors import ShardError
from .partition import shard_of
from .sharded import ShardedIndex

__all__ = ["build_shards", "ShardedIndex", "ShardError", "shard_of"]
