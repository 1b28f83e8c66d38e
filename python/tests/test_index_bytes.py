"""to_bytes / from_bytes and pickling: an index moved as the bytes of its file,
between objects, processes and machines."""
import copy
import multiprocessing
import os
import pickle

import numpy as np
import pytest

from lumora import ApproxIndex, DiskIndex, DiskIndexBuilder, FlatIndex, Metric

from test_flat_persistence import CORRUPT_STORES

METRICS = [Metric.L2, Metric.COSINE, Metric.DOT]
ROWS = np.random.default_rng(9).standard_normal((80, 6), dtype=np.float32)
QUERIES = ROWS[:5] + np.float32(0.3)


def flat(metric, count):
    index = FlatIndex(6, metric)
    if count:
        index.add_batch(np.arange(count, dtype=np.uint64) * 3, ROWS[:count])
        index.remove(3)
    return index


def approx(metric, count):
    index = ApproxIndex(6, metric, seed=5)
    if count:
        index.add_batch(np.arange(count, dtype=np.uint64), ROWS[:count])
        index.remove(4)  # tombstones travel too
        index.upsert(7, ROWS[8])
    index.ef_search = 37
    return index


def builder(metric, count):
    index = DiskIndexBuilder(6, metric)
    if count:
        index.add_batch(np.arange(count, dtype=np.uint64) + 1000, ROWS[:count])
    return index


def answers(index):
    """What a copy must repeat: its saved bytes and, where it searches, its hits."""
    hits = [index.search(q, 5) for q in QUERIES] if hasattr(index, "search") else None
    return index.to_bytes(), hits, len(index)


def by_bytes(index):
    return type(index).from_bytes(index.to_bytes())


def by_pickle(protocol):
    return lambda index: pickle.loads(pickle.dumps(index, protocol=protocol))


COPIES = {"bytes": by_bytes, "deepcopy": copy.deepcopy, "copy": copy.copy,
          **{f"pickle {p}": by_pickle(p) for p in range(pickle.HIGHEST_PROTOCOL + 1)}}


# A builder moves through its bytes only; the two indexes every way.
MOVES = [(make, how) for make in (flat, approx) for how in COPIES] + [(builder, "bytes")]


@pytest.mark.parametrize("count", [0, 60], ids=["empty", "rows"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("make, how", MOVES, ids=[f"{m.__name__}-{h}" for m, h in MOVES])
def test_a_copy_is_an_equal_index(make, metric, count, how):
    original = make(metric, count)
    moved = COPIES[how](original)
    assert type(moved) is type(original) and moved is not original
    assert answers(moved) == answers(original)
    if make is approx:
        assert moved.ef_search == 37 and moved.tombstones == original.tombstones


@pytest.mark.parametrize("make, read", [(flat, FlatIndex.load), (approx, ApproxIndex.load),
                                        (builder, DiskIndex.open)])
def test_to_bytes_is_what_save_writes(tmp_path, make, read):
    index = make(Metric.COSINE, 40)
    index.save(tmp_path / "index.lmra")
    assert (tmp_path / "index.lmra").read_bytes() == index.to_bytes()
    assert len(read(tmp_path / "index.lmra")) == len(index)


def as_buffers(data):
    """The same bytes in every kind of buffer, one of them not 8-byte aligned."""
    unaligned = bytearray(len(data) + 1)
    unaligned[1:] = data
    return {"bytes": data, "bytearray": bytearray(data), "memoryview": memoryview(data),
            "numpy": np.frombuffer(data, dtype=np.uint8),
            "unaligned": memoryview(unaligned)[1:],
            "strided": np.repeat(np.frombuffer(data, dtype=np.uint8), 2)[::2]}


@pytest.mark.parametrize("make", [flat, approx, builder])
def test_from_bytes_takes_any_buffer(make):
    original = make(Metric.L2, 50)
    for name, buffer in as_buffers(original.to_bytes()).items():
        assert answers(type(original).from_bytes(buffer)) == answers(original), name
    with pytest.raises(TypeError):
        type(original).from_bytes("not a buffer")


@pytest.mark.parametrize("name, data, message", CORRUPT_STORES, ids=[c[0] for c in CORRUPT_STORES])
def test_from_bytes_fails_as_a_file_does(tmp_path, name, data, message):
    path = tmp_path / "bad.lmra"
    path.write_bytes(data)
    for read in (FlatIndex.from_bytes, DiskIndexBuilder.from_bytes, FlatIndex.load):
        with pytest.raises(ValueError) as caught:
            read(data if read is not FlatIndex.load else path)
        assert str(caught.value) == "corrupt file: " + message, read


def graph_cases():
    good = approx(Metric.L2, 30).to_bytes()
    return [("empty", b""), ("magic", b"XMRA" + good[4:]), ("cut", good[:-9]),
            ("trailing", good + b"\0"), ("store", flat(Metric.L2, 5).to_bytes())]


@pytest.mark.parametrize("name, data", graph_cases(), ids=[c[0] for c in graph_cases()])
def test_graph_from_bytes_fails_as_load_does(tmp_path, name, data):
    (tmp_path / "bad.lmra").write_bytes(data)
    with pytest.raises(ValueError) as from_file:
        ApproxIndex.load(tmp_path / "bad.lmra")
    with pytest.raises(ValueError) as from_bytes:
        ApproxIndex.from_bytes(data)
    assert str(from_bytes.value) == str(from_file.value)


def test_a_disk_index_refuses_pickling(tmp_path):
    builder(Metric.L2, 10).save(tmp_path / "store.lmra")
    store = DiskIndex.open(tmp_path / "store.lmra")
    for attempt in (pickle.dumps, copy.deepcopy, copy.copy):
        with pytest.raises(TypeError, match=r"pickle the path .*FlatIndex\.load\(path\)"):
            attempt(store)


def search_in_child(pickled):
    index = pickle.loads(pickled)
    return [index.search(q, 5) for q in QUERIES]


@pytest.mark.parametrize("make", [flat, approx])
def test_a_forked_child_and_a_spawned_pool_receive_pickled_indexes(make):
    index = make(Metric.DOT, 60)
    expected = [index.search(q, 5) for q in QUERIES]
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:  # the child searches the index it inherited, pickled
        try:
            os.write(write_end, pickle.dumps(search_in_child(pickle.dumps(index))))
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as answer:
        assert pickle.loads(answer.read()) == expected
    os.waitpid(child, 0)
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        assert pool.map(pickle.loads, [pickle.dumps(index)] * 2)[0].search(QUERIES[0], 5) \
            == expected[0]
        assert pool.apply(search_in_child, (pickle.dumps(index),)) == expected


def traced_peak(action):
    """The most Python memory `action` held at once, above what it started with."""
    import tracemalloc

    tracemalloc.start()
    try:
        baseline, _ = tracemalloc.get_traced_memory()
        result = action()
        return result, tracemalloc.get_traced_memory()[1] - baseline
    finally:
        tracemalloc.stop()


def test_pickling_100k_rows_keeps_at_most_one_extra_copy():
    # to_bytes writes straight into the bytes object __reduce__ hands over,
    # and from_bytes reads the bytes in place: beyond what pickling a bytes
    # object of that size costs anyway, Python memory holds one copy of the
    # file's bytes at the most.
    index = FlatIndex(128)
    index.add_batch(np.arange(100_000, dtype=np.uint64),
                    np.random.default_rng(1).standard_normal((100_000, 128), dtype=np.float32))
    size = 32 + 100_000 * (8 + 4 * 128)
    plain = bytes(size)
    plain_pickle, plain_dumps = traced_peak(lambda: pickle.dumps(plain, protocol=5))
    _, plain_loads = traced_peak(lambda: pickle.loads(plain_pickle))
    pickled, dumps = traced_peak(lambda: pickle.dumps(index, protocol=5))
    copy_back, loads = traced_peak(lambda: pickle.loads(pickled))
    assert dumps - plain_dumps < 1.1 * size
    assert loads - plain_loads < 0.1 * size  # the index's rows live outside Python's heap
    assert copy_back.to_bytes() == index.to_bytes()
