"""ApproxIndex behaviour: class surface, argument conversion order, the
ef_search property, tombstones, upsert, compaction and search quality."""
import threading

import numpy as np
import pytest

import lumora
from lumora import ApproxIndex, Metric


def test_class_surface():
    declared = [name for name in vars(ApproxIndex)
                if not name.startswith("__") and name not in ("save", "load")]
    assert declared == ["add", "add_batch", "search", "get_vector", "get", "contains",
                        "to_bytes", "from_bytes", "upsert",
                        "compact", "remove", "size", "get_batch", "ids", "search_batch",
                        "relink", "bulk_add", "ef_search", "tombstones", "metric", "dimension", "capacity",
                        "m", "ef_construction", "seed"]


def test_defaults_and_parameters():
    index = ApproxIndex(8)
    assert index.metric is Metric.L2
    assert (index.dimension, index.capacity, index.m, index.ef_construction, index.seed,
            index.ef_search, index.tombstones, len(index)) == (8, 100000, 16, 200, 42, 50, 0, 0)
    index = ApproxIndex(3, Metric.DOT, 10, 4, 2, 2**64 - 1)
    assert (index.metric, index.capacity, index.m, index.ef_construction, index.seed) == (
        Metric.DOT, 10, 4, 4, 2**64 - 1)  # ef_construction is raised to m
    for name in ("metric", "dimension", "capacity", "m", "ef_construction", "seed", "tombstones"):
        with pytest.raises(AttributeError):
            setattr(index, name, 1)


@pytest.mark.parametrize("args, kwargs, error, message, note", [
    ((0,), {}, ValueError, "dimension must be > 0", None),
    ((-1,), {}, ValueError, "size out of range for an unsigned integer", "dim"),
    ((4,), {"metric": None}, TypeError, "'None' is not an instance of 'Metric'", "metric"),
    ((4,), {"metric": "L2"}, TypeError, "'str' object is not an instance of 'Metric'", "metric"),
    ((4,), {"capacity": 0}, ValueError, "invalid parameter: capacity must be > 0", None),
    ((4,), {"capacity": 100_000_001}, ValueError,
     "invalid parameter: capacity exceeds the maximum this engine accepts", None),
    ((4,), {"m": 1}, ValueError, "invalid parameter: M must be >= 2", None),
    ((4,), {"m": 1.5}, TypeError, None, "m"),
    ((2**40,), {"capacity": 2**25}, ValueError,
     "invalid parameter: capacity * dim overflows usize", None),
    ((4,), {"ef_construction": -1}, ValueError, "size out of range for an unsigned integer",
     "ef_construction"),
    ((4,), {"seed": -1}, ValueError, "seed out of range for an unsigned integer", "seed"),
    # Conversion order: dim before metric, metric before seed.
    ((-1,), {"metric": None}, ValueError, "size out of range for an unsigned integer", "dim"),
    ((4,), {"metric": None, "seed": -1}, TypeError, "'None' is not an instance of 'Metric'",
     "metric"),
    ((), {}, TypeError,
     "ApproxIndex.__new__() missing 1 required positional argument: 'dim'", None),
    ((1, Metric.L2, 1, 2, 3, 4, 5), {}, TypeError,
     "ApproxIndex.__new__() takes from 1 to 6 positional arguments but 7 were given", None),
])
def test_constructor_errors(args, kwargs, error, message, note):
    with pytest.raises(error) as raised:
        ApproxIndex(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message
    assert getattr(raised.value, "__notes__", None) == (
        None if note is None else [f"while processing '{note}'"])


def test_capacity_is_a_hint_and_the_maximum_is_accepted():
    assert ApproxIndex(2, capacity=100_000_000).capacity == 100_000_000
    index = ApproxIndex(2, capacity=10, m=2)
    index.add_batch(np.arange(25), np.random.default_rng(1).random((25, 2), dtype=np.float32))
    assert len(index) == 25


@pytest.fixture
def small():
    rng = np.random.default_rng(5)
    data = rng.standard_normal((200, 8), dtype=np.float32)
    index = ApproxIndex(8, m=8, ef_construction=64)
    index.add_batch(np.arange(200, dtype=np.uint64), data)
    return index, data


@pytest.mark.parametrize("call, error, message, note", [
    (lambda ix, q: ix.search(q, -1), ValueError, "size out of range for an unsigned integer", "k"),
    (lambda ix, q: ix.search(q, "3"), TypeError, None, "k"),
    (lambda ix, q: ix.search("bad", -1), ValueError, "size out of range for an unsigned integer",
     "k"),  # k is converted before the query
    (lambda ix, q: ix.search("bad", 3, ef_search="x"), TypeError, None, None),
    (lambda ix, q: ix.search(q, 3, ef_search="x"), TypeError, None, None),
    (lambda ix, q: ix.search(q, 3, ef_search=-1), ValueError,
     "size out of range for an unsigned integer", None),
    (lambda ix, q: ix.search(q, 3, 10), TypeError,
     "ApproxIndex.search() takes 2 positional arguments but 3 were given", None),
    (lambda ix, q: ix.search(q, 0), ValueError, "k must be > 0", None),
    (lambda ix, q: ix.search(q[:3], 1), ValueError, "dimension mismatch: expected 8, got 3", None),
    (lambda ix, q: ix.search(np.full(8, np.nan, np.float32), 1), ValueError,
     "query must contain only finite values", None),
    (lambda ix, q: ix.add(-1, q), ValueError, "id out of range for an unsigned integer", "id"),
    (lambda ix, q: ix.add(1, q), ValueError, "duplicate id: 1", None),
    (lambda ix, q: ix.upsert(2**64, q), ValueError, "id out of range for an unsigned integer",
     "id"),
    (lambda ix, q: ix.upsert(999, [np.inf] * 8), ValueError,
     "vector must contain only finite values", None),
    (lambda ix, q: ix.remove(999), KeyError, "'vector not found: 999'", None),
    (lambda ix, q: ix.get(999), KeyError, "'vector not found: 999'", None),
    (lambda ix, q: ix.add_batch([1000, 1001, 1002], [q, q]), ValueError,
     "ids length 3 does not match number of vectors 2", None),
    (lambda ix, q: ix.add_batch([1000, 1000], [q, q]), ValueError, "duplicate id: 1000",
     ["at batch row 1"]),
    (lambda ix, q: ix.add_batch([1000, 1001], np.stack([q, q * np.inf])), ValueError,
     "vector batch must contain only finite values", ["at batch row 1"]),
    (lambda ix, q: ix.compact(1), TypeError, None, None),
])
def test_call_errors(small, call, error, message, note):
    index, data = small
    with pytest.raises(error) as raised:
        call(index, data[0])
    if message is not None:
        assert str(raised.value) == message
    # `note`: the argument a conversion note names, or the whole list of notes.
    expected = note if isinstance(note, list) else [f"while processing '{note}'"]
    assert getattr(raised.value, "__notes__", None) == (None if note is None else expected)
    assert (len(index), index.tombstones, index.contains(1000)) == (200, 0, False)


def test_ef_search_property(small):
    index, data = small
    index.ef_search = 0  # searches then use k as the width
    assert index.ef_search == 0 and len(index.search(data[0], 5)) == 5
    index.ef_search = 2**64 - 1
    assert index.ef_search == 2**64 - 1
    for value, error, message in [(-1, ValueError, "size out of range for an unsigned integer"),
                                  ("x", TypeError, None)]:
        with pytest.raises(error) as raised:
            index.ef_search = value
        assert message is None or str(raised.value) == message
        assert raised.value.__notes__ == ["while processing 'ef'"]
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del index.ef_search
    assert index.ef_search == 2**64 - 1


def test_search_override_and_ranking(small):
    index, data = small
    plain = index.search(data[7], 5)
    assert index.search(data[7], 5, ef_search=None) == plain
    assert len(index.search(data[7], 5, ef_search=1)) == 5  # never below k
    assert plain[0] == (7, 0.0)
    assert all(type(i) is int and type(d) is float for i, d in plain)
    assert index.ef_search == 50
    everything = index.search(data[7], 10_000)
    assert sorted(i for i, _ in everything) == list(range(200))
    assert [d for _, d in everything] == sorted(d for _, d in everything)
    ties = ApproxIndex(2)
    ties.add(9, [1, 0])
    ties.add(4, [-1, 0])
    assert ties.search([0, 0], 2) == [(4, 1.0), (9, 1.0)]


def test_remove_upsert_and_compact(small):
    index, data = small
    assert index.get(3) == index.get_vector(3) == data[3].tolist()
    index.remove(3)
    assert (len(index), index.size(), index.tombstones, index.contains(3)) == (199, 199, 1, False)
    assert 3 not in [i for i, _ in index.search(data[3], 10)]
    index.add(3, data[4])
    assert (len(index), index.tombstones, index.get(3)) == (200, 1, data[4].tolist())
    index.upsert(5, data[6])
    index.upsert(500, data[6])  # a new id behaves like add
    assert (len(index), index.tombstones, index.get(5)) == (201, 2, data[6].tolist())
    index.compact()
    assert (len(index), index.tombstones) == (201, 0)
    assert index.get(5) == data[6].tolist() and index.get(500) == data[6].tolist()
    assert index.search(data[10], 1) == [(10, 0.0)]


def test_upsert_loop_and_compacting_everything_away():
    index = ApproxIndex(4, m=4)
    rng = np.random.default_rng(2)
    for row in rng.standard_normal((1000, 4), dtype=np.float32):
        index.upsert(7, row)
    assert (len(index), index.tombstones) == (1, 999)
    index.remove(7)
    index.compact()
    assert (len(index), index.tombstones, index.search([0, 0, 0, 0], 3)) == (0, 0, [])
    index.add(1, [1, 2, 3, 4])
    assert index.search([1, 2, 3, 4], 3) == [(1, 0.0)]


@pytest.mark.parametrize("metric", [Metric.L2, Metric.COSINE, Metric.DOT])
def test_recall_against_flat_index(metric):
    rng = np.random.default_rng(9)
    data = rng.standard_normal((2000, 32), dtype=np.float32)
    queries = rng.standard_normal((50, 32), dtype=np.float32)
    approx, exact = ApproxIndex(32, metric), lumora.FlatIndex(32, metric)
    approx.add_batch(np.arange(2000), data)
    exact.add_batch(np.arange(2000), data)
    found = sum(len({i for i, _ in approx.search(q, 10)} & {i for i, _ in exact.search(q, 10)})
                for q in queries)
    assert found / 500 >= 0.95


def test_same_seed_same_answers_other_seed_other_graph():
    rng = np.random.default_rng(4)
    data = rng.standard_normal((500, 6), dtype=np.float32)

    def build(seed):
        index = ApproxIndex(6, m=4, ef_construction=8, seed=seed)
        index.add_batch(np.arange(500), data)
        return [index.search(q, 10, ef_search=10) for q in data[:100]]

    assert build(1) == build(1)
    assert build(1) != build(2)


def test_reader_never_sees_an_upserted_id_missing():
    rng = np.random.default_rng(8)
    data = rng.standard_normal((400, 8), dtype=np.float32)
    index = ApproxIndex(8, m=8)
    index.add_batch(np.arange(100), data[:100])
    done, missing = threading.Event(), []

    def reader():
        while not done.is_set():
            if not index.contains(7) or len(index) != 100:
                missing.append(1)

    thread = threading.Thread(target=reader)
    thread.start()
    for row in data[100:]:
        index.upsert(7, row)
    done.set()
    thread.join()
    assert not missing and index.tombstones == 300

