"""The manifest of a shard set: a small JSON file beside the shard files.

    {"format": "lumora-shards", "version": 1, "kind": "disk", "metric": "L2",
     "dimension": 64, "partition": "splitmix64", "count": 1000,
     "params": {}, "shards": [{"file": "shard-0000-1a2b3c4d.lmra", "count": 250}, ...]}

Shard files are named relative to the manifest's folder, so the folder can be
moved or mounted elsewhere as a whole. The manifest is replaced atomically
(written to a temporary file in the same folder, synced, renamed), so a
reader sees either the old shard set or the new one, never a mixture.
"""
import dataclasses
import json
import os
from typing import Any

import lumora

from .errors import ShardError
from .partition import PARTITION

FORMAT = "lumora-shards"
VERSION = 1
KINDS = ("disk", "approx")
METRIC_NAMES = ("L2", "COSINE", "DOT")


def metric_name(metric: lumora.Metric) -> str:
    # Metric members compare equal to their integer codes, so test the type.
    if isinstance(metric, lumora.Metric):
        for name in METRIC_NAMES:
            if getattr(lumora.Metric, name) == metric:
                return name
    raise TypeError(f"metric must be a lumora.Metric, not {metric!r}")


@dataclasses.dataclass(frozen=True)
class Shard:
    file: str  # relative to the manifest's folder
    count: int


@dataclasses.dataclass(frozen=True)
class Manifest:
    kind: str
    metric: str
    dimension: int
    shards: tuple[Shard, ...]
    params: dict[str, Any] = dataclasses.field(default_factory=dict)

    @property
    def count(self) -> int:
        return sum(shard.count for shard in self.shards)

    def to_json(self) -> dict[str, Any]:
        return {"format": FORMAT, "version": VERSION, "kind": self.kind,
                "metric": self.metric, "dimension": self.dimension,
                "partition": PARTITION, "count": self.count, "params": self.params,
                "shards": [{"file": shard.file, "count": shard.count} for shard in self.shards]}


def write(path: str, manifest: Manifest) -> None:
    """Replaces `path` with `manifest` atomically and durably."""
    folder = os.path.dirname(os.path.abspath(path))
    temporary = os.path.join(folder, f".{os.path.basename(path)}.{os.getpid()}.tmp")
    try:
        with open(temporary, "w", encoding="utf-8") as out:
            json.dump(manifest.to_json(), out, indent=1)
            out.write("\n")
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    descriptor = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(descriptor)  # makes the rename itself durable
    finally:
        os.close(descriptor)


def read(path: str) -> Manifest:
    """The manifest at `path`; ShardError names the file when it is not one."""
    try:
        with open(path, encoding="utf-8") as source:
            data = json.load(source)
        if data.get("format") != FORMAT or data.get("version") != VERSION:
            raise ValueError(f"not a {FORMAT} manifest of version {VERSION}")
        if data["partition"] != PARTITION:
            raise ValueError(f"unknown partition {data['partition']!r}")
        if data["kind"] not in KINDS or data["metric"] not in METRIC_NAMES:
            raise ValueError(f"unknown kind {data['kind']!r} or metric {data['metric']!r}")
        shards = tuple(Shard(str(entry["file"]), int(entry["count"])) for entry in data["shards"])
        manifest = Manifest(data["kind"], data["metric"], int(data["dimension"]), shards,
                            dict(data.get("params", {})))
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as error:
        raise ShardError(f"cannot read shard manifest {path}: {error}") from error
    if manifest.count != data["count"]:
        raise ShardError(f"shard manifest {path}: the shard counts do not add up to "
                         f"{data['count']}")
    return manifest
