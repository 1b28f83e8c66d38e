"""Which shard an id belongs to.

The mix below is part of the shard-set format: a manifest written today must
route every id to the same shard in every later release, so it never depends
on Python's `hash()` (salted per process for strings, and free to change) or
on the shard files' contents. It is the splitmix64 finaliser, a fixed
bijection on 64-bit integers that spreads sequential ids evenly.
"""
import numpy as np
import numpy.typing as npt

PARTITION = "splitmix64"  # the name the manifest records

_INCREMENT = np.uint64(0x9E3779B97F4A7C15)
_MULTIPLIER_1 = np.uint64(0xBF58476D1CE4E5B9)
_MULTIPLIER_2 = np.uint64(0x94D049BB133111EB)


def mix64(ids: npt.NDArray[np.uint64]) -> npt.NDArray[np.uint64]:
    """The splitmix64 finaliser of every id, in wrapping uint64 arithmetic."""
    with np.errstate(over="ignore"):
        z = ids + _INCREMENT
        z = (z ^ (z >> np.uint64(30))) * _MULTIPLIER_1
        z = (z ^ (z >> np.uint64(27))) * _MULTIPLIER_2
        return z ^ (z >> np.uint64(31))


def shard_of(ids: npt.NDArray[np.uint64], shards: int) -> npt.NDArray[np.intp]:
    """The shard number, 0 to shards - 1, of every id."""
    return (mix64(ids) % np.uint64(shards)).astype(np.intp)
