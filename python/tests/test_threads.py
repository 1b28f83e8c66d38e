"""`threads`, one rule for every method that takes it: None is every usable
core, a positive int that many (capped), 0 and negatives one ValueError,
anything else one TypeError, each with the argument note."""
import numpy as np
import pytest

from lumora import ApproxIndex, DiskIndex, DiskIndexBuilder, FlatIndex

ROWS = np.random.default_rng(5).normal(size=(200, 6)).astype(np.float32)
IDS = np.arange(len(ROWS), dtype=np.uint64)
QUERIES = ROWS[:17] + np.float32(0.25)


def flat(tmp_path):
    index = FlatIndex(ROWS.shape[1])
    index.add_batch(IDS, ROWS)
    return index


def disk(tmp_path):
    builder = DiskIndexBuilder(ROWS.shape[1])
    for i, row in zip(IDS, ROWS):
        builder.add(int(i), row)
    builder.save(tmp_path / "store.lmra")
    return DiskIndex.open(tmp_path / "store.lmra")


def approx(tmp_path):
    index = ApproxIndex(ROWS.shape[1], m=4, ef_construction=20, seed=3)
    index.add_batch(IDS, ROWS)
    return index


def table(index):
    ids, distances = index.search_batch(QUERIES, 5, threads=1)
    return ids.tolist(), distances.view(np.uint32).tolist()


def relinked(index, threads):
    index.relink(threads=threads)
    return table(index)


def bulk_added(index, threads):
    index.bulk_add(IDS + np.uint64(1000), ROWS[::-1], threads=threads)
    return table(index)


# name: (make the index, run the method with `threads` and return what it gave)
METHODS = {
    "FlatIndex.search_batch": (flat, lambda ix, t: ix.search_batch(QUERIES, 5, threads=t)),
    "DiskIndex.search_batch": (disk, lambda ix, t: ix.search_batch(QUERIES, 5, threads=t)),
    "ApproxIndex.search_batch": (approx, lambda ix, t: ix.search_batch(QUERIES, 5, threads=t)),
    "ApproxIndex.relink": (approx, relinked),
    "ApproxIndex.bulk_add": (approx, bulk_added),
}


def outcome(value):
    if isinstance(value, tuple) and isinstance(value[0], np.ndarray):
        return value[0].tolist(), value[1].view(np.uint32).tolist()
    return value


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("threads", [None, 1, 2, 3, 2**70, np.int64(2), True])
def test_accepted_counts_give_the_one_thread_result(tmp_path, method, threads):
    make, call = METHODS[method]
    expected = outcome(call(make(tmp_path), 1))
    assert outcome(call(make(tmp_path), threads)) == expected


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("threads, error, message", [
    (0, ValueError, "threads must be a positive int or None"),
    (-1, ValueError, "threads must be a positive int or None"),
    (-2**70, ValueError, "threads must be a positive int or None"),
    (1.0, TypeError, "threads must be an int or None, not 'float'"),
    ("2", TypeError, "threads must be an int or None, not 'str'"),
])
def test_refused_counts_raise_one_error(tmp_path, method, threads, error, message):
    make, call = METHODS[method]
    index = make(tmp_path)
    before = table(index)
    with pytest.raises(error) as raised:
        call(index, threads)
    assert str(raised.value) == message
    assert raised.value.__notes__ == ["while processing 'threads'"]
    assert table(index) == before
