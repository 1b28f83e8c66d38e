"""Merging the per-shard top-k rows of a batch into one top-k row per query.

The hits are ranked by the order the engine ranks them with: distance first,
in a total order on float32 (ordinary values and +inf numerically with
+0 == -0, then -inf, then NaN ordered by its IEEE totalOrder key), then the
smaller id. A shard's row is its own top-k in that order, so the global
top-k of a query is the first k of the union of the shard rows.
"""
import numpy as np
import numpy.typing as npt

# A row shorter than its width ends in padding: this id together with the NaN
# whose bits are 0x7fffffff. The kernels never produce that NaN, so only the
# pair marks padding; either half alone can be a real hit.
PAD_ID = np.uint64(2**64 - 1)
PAD_DISTANCE_BITS = np.uint32(0x7FFFFFFF)

Ids = npt.NDArray[np.uint64]
Distances = npt.NDArray[np.float32]

_ORDINARY, _NEG_INF, _NAN, _PADDING = 0, 1, 2, 3


def order_keys(ids: Ids, distances: Distances) -> npt.NDArray[np.int64]:
    """An int64 per hit whose numeric order is the distance order, padding last.

    The key is class * 2**32 plus a signed 32-bit key: the float's bits with
    the magnitude bits flipped for negative values (the totalOrder trick),
    after -0 is made +0. Within one class the 32-bit keys span less than
    2**32, so the class decides first.
    """
    bits = distances.view(np.int32).astype(np.int64)
    bits[bits == -(2**31)] = 0  # -0.0 ranks with +0.0
    signed = np.where(bits < 0, bits ^ 0x7FFFFFFF, bits)
    kind = np.full(distances.shape, _ORDINARY, dtype=np.int64)
    kind[distances == -np.inf] = _NEG_INF
    kind[np.isnan(distances)] = _NAN
    kind[(ids == PAD_ID) & (distances.view(np.uint32) == PAD_DISTANCE_BITS)] = _PADDING
    keys: npt.NDArray[np.int64] = (kind << 32) + signed
    return keys


def merge_rows(parts: list[tuple[Ids, Distances]], width: int) -> tuple[Ids, Distances]:
    """The first `width` hits of every row of the shard rows side by side.

    Padding sorts after every hit and keeps its exact bits, so a row with
    fewer than `width` hits in all ends in padding, as a single index's does.
    """
    ids = np.concatenate([part[0] for part in parts], axis=1)
    distances = np.concatenate([part[1] for part in parts], axis=1)
    # lexsort's last key is the primary one: the distance order, then the id.
    order = np.lexsort((ids, order_keys(ids, distances)), axis=1)[:, :width]
    return np.take_along_axis(ids, order, axis=1), np.take_along_axis(distances, order, axis=1)
