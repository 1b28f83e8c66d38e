"""What every index class offers beyond its core operations: get_batch and
ids() as numpy arrays, the `in` operator, repr, and closing a DiskIndex."""
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from lumora import ApproxIndex, DiskIndex, DiskIndexBuilder, FlatIndex, Metric

IDS = [5, 3, 2**64 - 1, 1, 7]
DIM = 4
ROWS = np.arange(len(IDS) * DIM, dtype=np.float32).reshape(len(IDS), DIM) / 7
KINDS = ["flat", "approx", "disk"]


def make(kind, tmp_path, ids=IDS, rows=ROWS, metric=Metric.L2):
    """An index of `kind` holding `rows` under `ids`, added in that order."""
    if kind == "disk":
        builder = DiskIndexBuilder(rows.shape[1], metric)
        for id_, row in zip(ids, rows):
            builder.add(id_, row)
        builder.save(tmp_path / "store.bin")
        return DiskIndex.open(tmp_path / "store.bin")
    index = (FlatIndex if kind == "flat" else ApproxIndex)(rows.shape[1], metric)
    if len(ids):
        index.add_batch(ids, rows)
    return index


@pytest.fixture(params=KINDS)
def index(request, tmp_path):
    return make(request.param, tmp_path)


@pytest.mark.parametrize("cls", [FlatIndex, ApproxIndex, DiskIndex])
def test_new_members_carry_text_signatures(cls):
    assert cls.get_batch.__text_signature__ == "($self, ids)"
    assert cls.ids.__text_signature__ == "($self)"
    assert "numpy" in cls.get_batch.__doc__ and "numpy" in cls.ids.__doc__


def test_get_batch_returns_rows_in_the_order_asked(index):
    wanted = [2**64 - 1, 5, 7, 5]
    expected = ROWS[[IDS.index(id_) for id_ in wanted]]
    for ids in (wanted, np.array(wanted, dtype=np.uint64)):
        got = index.get_batch(ids)
        assert (got.dtype, got.shape, got.flags.c_contiguous) == (np.float32, (4, DIM), True)
        assert got.tobytes() == expected.tobytes()
    assert index.get_batch(ids=np.array([3, 1], dtype=np.int64)).tobytes() == \
        ROWS[[1, 3]].tobytes()
    for empty in ([], np.array([], dtype=np.uint64)):
        got = index.get_batch(empty)
        assert (got.dtype, got.shape) == (np.float32, (0, DIM))


def test_get_batch_missing_id_raises_what_get_raises(index):
    with pytest.raises(KeyError) as single:
        index.get(42)
    with pytest.raises(KeyError) as batch:
        index.get_batch([5, 42, 43, 7])  # the first missing id in the order given
    assert batch.value.args == single.value.args


@pytest.mark.parametrize("cls", [FlatIndex, ApproxIndex])
def test_get_batch_reads_one_consistent_state_while_others_write(cls):
    # Row i holds the value i everywhere; a writer keeps removing and re-adding
    # ids, which moves rows (FlatIndex) or slots (ApproxIndex) around. Every
    # batch is either complete and right, or refused for an id being re-added.
    index = cls(8)
    index.add_batch(np.arange(200, dtype=np.uint64),
                    np.repeat(np.arange(200, dtype=np.float32), 8).reshape(200, 8))
    passes = []

    def churn():
        for _ in range(100):
            for id_ in range(0, 200, 7):
                index.remove(id_)
                index.add(id_, [float(id_)] * 8)
            passes.append(1)

    writer = threading.Thread(target=churn)
    writer.start()
    wanted = np.arange(199, -1, -1, dtype=np.uint64)
    expected = np.repeat(wanted.astype(np.float32), 8).reshape(200, 8)
    while writer.is_alive():
        try:
            got = index.get_batch(wanted)
        except KeyError:
            continue
        assert np.array_equal(got, expected)
    writer.join()
    assert len(passes) == 100 and np.array_equal(index.get_batch(wanted), expected)


@pytest.mark.parametrize("ids", [[-1], [2**64], ["x"], "12", 5, np.zeros((2, 2), np.uint64)],
                         ids=["negative", "too_large", "str_item", "str", "int", "2d"])
def test_get_batch_converts_ids_as_add_batch_does(index, ids):
    with pytest.raises(Exception) as added:
        FlatIndex(DIM).add_batch(ids, np.zeros((1, DIM), np.float32))
    with pytest.raises(type(added.value)) as fetched:
        index.get_batch(ids)
    assert str(fetched.value) == str(added.value)


@pytest.mark.parametrize("kind, change, expected", [
    ("flat", None, IDS),
    # The last row moves into the gap a removal leaves.
    ("flat", lambda ix: ix.remove(3), [5, 7, 2**64 - 1, 1]),
    ("approx", None, IDS),
    # Tombstones are skipped; an upsert takes a fresh slot at the end, and
    # compaction keeps slot order.
    ("approx", lambda ix: ix.remove(3), [5, 2**64 - 1, 1, 7]),
    ("approx", lambda ix: ix.upsert(5, ROWS[0]), [3, 2**64 - 1, 1, 7, 5]),
    ("approx", lambda ix: (ix.remove(1), ix.compact()), [5, 3, 2**64 - 1, 7]),
    ("disk", None, IDS),
])
def test_ids_order(tmp_path, kind, change, expected):
    index = make(kind, tmp_path)
    if change is not None:
        change(index)
    got = index.ids()
    assert got.dtype == np.uint64
    assert got.tolist() == expected


@pytest.mark.parametrize("kind", KINDS)
def test_empty_index_lists_no_ids(tmp_path, kind):
    got = make(kind, tmp_path, ids=[], rows=np.zeros((0, DIM), np.float32)).ids()
    assert (got.dtype, got.shape) == (np.uint64, (0,))


class Index:
    """An object whose __index__ raises `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


@pytest.mark.parametrize("key, expected", [
    (5, True), (2**64 - 1, True), (np.uint64(7), True), (True, True),
    (4, False), (0, False), (-1, False), (2**64, False), (1.5, False), (5.0, False),
    ("5", False), (None, False), ([5], False), (Index(ValueError("no")), False),
])
def test_in_operator(index, key, expected):
    assert (key in index) is expected


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError, ZeroDivisionError])
def test_in_operator_lets_other_errors_through(index, error):
    with pytest.raises(error):
        Index(error()) in index


def test_repr(tmp_path):
    assert repr(Metric.COSINE) == "Metric.COSINE"
    flat = make("flat", tmp_path, metric=Metric.COSINE)
    assert repr(flat) == "<lumora.FlatIndex dim=4 metric=Metric.COSINE size=5>"
    approx = ApproxIndex(128, m=8, ef_construction=40)
    assert repr(approx) == \
        "<lumora.ApproxIndex dim=128 metric=Metric.L2 size=0 m=8 ef_construction=40>"
    builder = DiskIndexBuilder(3, Metric.DOT)
    builder.add(1, [1, 2, 3])
    assert repr(builder) == "<lumora.DiskIndexBuilder dim=3 metric=Metric.DOT size=1>"
    disk = make("disk", tmp_path, metric=Metric.DOT)
    assert repr(disk) == "<lumora.DiskIndex dim=4 metric=Metric.DOT size=5>"
    disk.close()
    assert repr(disk) == "<lumora.DiskIndex closed>"


CLOSED_CALLS = {
    "search": lambda ix: ix.search(ROWS[0], 1),
    "get": lambda ix: ix.get(5),
    "get_vector": lambda ix: ix.get_vector(5),
    "contains": lambda ix: ix.contains(5),
    "size": lambda ix: ix.size(),
    "len": len,
    "metric": lambda ix: ix.metric,
    "dimension": lambda ix: ix.dimension,
    "get_batch": lambda ix: ix.get_batch([5]),
    "ids": lambda ix: ix.ids(),
    "in": lambda ix: 5 in ix,
    "with": lambda ix: ix.__enter__(),
}


@pytest.mark.parametrize("call", CLOSED_CALLS.values(), ids=CLOSED_CALLS.keys())
def test_closed_disk_index_refuses_every_member(tmp_path, call):
    index = make("disk", tmp_path)
    call(index)  # works while open
    index.close()
    index.close()  # idempotent
    with pytest.raises(ValueError, match="^DiskIndex is closed$"):
        call(index)


def test_disk_index_as_context_manager(tmp_path):
    opened = make("disk", tmp_path)
    with opened as index:
        assert index is opened
        assert index.get(7) == ROWS[4].tolist()
    with pytest.raises(ValueError, match="closed"):
        index.size()

    with pytest.raises(ZeroDivisionError):  # __exit__ returns False: nothing swallowed
        with make("disk", tmp_path) as index:
            1 / 0
    assert repr(index) == "<lumora.DiskIndex closed>"
    assert index.__exit__(None, None, None) is False


def test_close_waits_for_searches_in_other_threads(tmp_path):
    rows = np.random.default_rng(1).standard_normal((20000, 32), dtype=np.float32)
    index = make("disk", tmp_path, ids=np.arange(len(rows), dtype=np.uint64), rows=rows)
    expected = index.search(rows[3], 5)
    started = threading.Barrier(3)
    outcomes = [[], []]

    def search_until_closed(seen):
        started.wait()
        while True:
            try:
                hits = index.search(rows[3], 5)
            except ValueError as error:
                seen.append(str(error))
                return
            seen.append(hits == expected)

    threads = [threading.Thread(target=search_until_closed, args=(seen,)) for seen in outcomes]
    for thread in threads:
        thread.start()
    started.wait()
    while min(len(seen) for seen in outcomes) < 3:
        pass
    index.close()
    for thread in threads:
        thread.join()
    for seen in outcomes:
        assert seen[-1] == "DiskIndex is closed"
        assert all(result is True for result in seen[:-1])


def test_without_numpy_only_the_array_members_fail():
    script = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None
        import lumora
        for index in (lumora.FlatIndex(2), lumora.ApproxIndex(2)):
            index.add(1, [0.5, 1.0])
            assert index.search([0.5, 1.0], 1) == [(1, 0.0)]
            assert index.get(1) == [0.5, 1.0] and 1 in index and repr(index)
            for call in (lambda: index.get_batch([1]), index.ids):
                try:
                    call()
                except ImportError as error:
                    assert isinstance(error.__cause__, ImportError)  # numpy's own failure
                    print(error)
                else:
                    raise AssertionError("no ImportError")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "FlatIndex.get_batch() needs numpy, which could not be imported",
        "FlatIndex.ids() needs numpy, which could not be imported",
        "ApproxIndex.get_batch() needs numpy, which could not be imported",
        "ApproxIndex.ids() needs numpy, which could not be imported",
    ]
