"""FlatIndex behaviour: class surface, results, copies, and the locking rules
(searches release the interpreter lock; writers wait for running searches)."""
import sys
import threading

import numpy as np
import pytest

import lumora


def test_class_surface():
    declared = [name for name in vars(lumora.FlatIndex) if not name.startswith("__")]
    assert declared == ["add", "add_batch", "search", "get", "get_vector", "remove", "contains",
                        "size", "get_batch", "ids", "search_batch", "save", "load", "to_bytes",
                        "from_bytes", "metric", "dimension"]


def test_properties():
    index = lumora.FlatIndex(3)
    assert index.metric is lumora.Metric.L2 and index.dimension == 3
    for metric in (lumora.Metric.L2, lumora.Metric.COSINE, lumora.Metric.DOT):
        assert lumora.FlatIndex(2, metric).metric is metric
    for name in ("metric", "dimension"):
        with pytest.raises(AttributeError):
            setattr(index, name, 1)


def test_type_references_balance():
    # Instances own a reference to their heap type; a failed constructor
    # creates no instance at all.
    def churn():
        for _ in range(100):
            try:
                lumora.FlatIndex(0)
            except ValueError:
                pass
            lumora.FlatIndex(2)

    churn()
    before = sys.getrefcount(lumora.FlatIndex)
    churn()
    after_churn = sys.getrefcount(lumora.FlatIndex)
    kept = [lumora.FlatIndex(2) for _ in range(10)]
    while_kept = sys.getrefcount(lumora.FlatIndex)
    del kept
    assert (after_churn, while_kept) == (before, before + 10)


def test_largest_dimension_is_accepted_lazily():
    index = lumora.FlatIndex(2**62 - 1)
    assert index.dimension == 2**62 - 1 and len(index) == 0


@pytest.mark.parametrize("metric", ["L2", "COSINE", "DOT"])
def test_search_matches_brute_force(metric):
    rng = np.random.default_rng(3)
    data = rng.standard_normal((500, 16), dtype=np.float32)
    ids = rng.permutation(10_000)[:500].astype(np.uint64)
    index = lumora.FlatIndex(16, getattr(lumora.Metric, metric))
    index.add_batch(ids, data)
    query = rng.standard_normal(16, dtype=np.float32)
    q64, d64 = query.astype(np.float64), data.astype(np.float64)
    if metric == "L2":
        reference = ((d64 - q64) ** 2).sum(axis=1)
    elif metric == "DOT":
        reference = -(d64 @ q64)
    else:
        reference = 1 - (d64 @ q64) / (np.linalg.norm(d64, axis=1) * np.linalg.norm(q64))
    hits = index.search(query, 7)
    assert [hit for hit, _ in hits] == ids[np.argsort(reference)[:7]].tolist()
    assert all(type(hit) is int and type(d) is float for hit, d in hits)
    assert [d for _, d in hits] == pytest.approx(np.sort(reference)[:7], rel=1e-4, abs=1e-5)
    # Distances are float32 values widened exactly.
    assert all(float(np.float32(d)) == d for _, d in hits)


def test_ties_rank_by_id_and_k_beyond_size():
    index = lumora.FlatIndex(2)
    index.add(9, [1, 0])
    index.add(4, [0, 1])
    index.add(6, [1, 1])
    assert index.search([0, 0], 2) == [(4, 1.0), (9, 1.0)]
    assert index.search([0, 0], 2**64 - 1) == [(4, 1.0), (9, 1.0), (6, 2.0)]


def test_get_returns_an_independent_copy():
    index = lumora.FlatIndex(3)
    vector = np.array([1, 2, 3], dtype=np.float32)
    index.add(1, vector)
    vector[0] = 100
    copy = index.get(1)
    assert copy == index.get_vector(1) == [1.0, 2.0, 3.0]
    copy[0] = -1
    index.remove(1)
    assert copy == [-1.0, 2.0, 3.0]


def test_remove_contains_and_sizes():
    index = lumora.FlatIndex(2)
    index.add_batch(np.array([1, 2, 3], dtype=np.uint64),
                    np.array([[1, 1], [2, 2], [3, 3]], dtype=np.float32))
    assert index.remove(1) is None
    assert len(index) == index.size() == 2
    assert index.contains(3) and not index.contains(1)
    assert index.get(3) == [3.0, 3.0]
    assert [hit for hit, _ in index.search([0, 0], 10)] == [2, 3]
    with pytest.raises(KeyError):
        index.remove(1)
    assert index.contains(2**64 - 1) is False
    index.remove(2)
    index.remove(3)
    assert index.search([0, 0], 5) == [] and len(index) == 0


def test_add_batch_is_all_or_nothing():
    index = lumora.FlatIndex(2)
    index.add(7, [7, 7])
    with pytest.raises(ValueError, match="(?m)^duplicate id: 7$"):
        index.add_batch([1, 2, 7, 3], [[1, 1], [2, 2], [3, 3], [4, 4]])
    assert len(index) == 1 and not index.contains(1)
    assert index.get(7) == [7.0, 7.0]


def test_vectors_are_stored_unnormalised():
    index = lumora.FlatIndex(2, lumora.Metric.COSINE)
    index.add(1, [3, 4])
    assert index.get(1) == [3.0, 4.0]
    assert index.search([6, 8], 1) == [(1, 0.0)]


# ------------------------------------------------------------------ concurrency

ROWS, DIM = 400_000, 64


@pytest.fixture(scope="module")
def big_index():
    """Large enough that one search scans for a good while on any machine."""
    data = np.random.default_rng(11).standard_normal((ROWS, DIM), dtype=np.float32)
    index = lumora.FlatIndex(DIM)
    index.add_batch(np.arange(ROWS, dtype=np.uint64), data)
    return index


@pytest.fixture
def sticky_interpreter_lock():
    """A thread that holds the interpreter lock keeps it (the periodic forced
    switch is pushed out of reach), so another thread can run Python code
    only while the holder has released the lock itself."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    yield
    sys.setswitchinterval(previous)


def run_search_in_thread(index, query, times=1):
    entered, state = threading.Event(), {"returned": False}

    def worker():
        entered.set()
        for _ in range(times):
            state["hits"] = index.search(query, 3)
        state["returned"] = True

    thread = threading.Thread(target=worker)
    thread.start()
    entered.wait()
    return thread, state


def test_search_lets_python_threads_run(big_index, sticky_interpreter_lock):
    # Several searches give this thread time to wake up on a busy machine.
    thread, state = run_search_in_thread(big_index, np.zeros(DIM, dtype=np.float32), times=10)
    # This thread got the interpreter lock back while the worker was inside a
    # search; the worker cannot have finished, since going on needs the lock
    # that this thread now keeps until it blocks in join(). Were the lock
    # held during searches, the worker would have run all ten first.
    for _ in range(100_000):
        pass
    returned_meanwhile = state["returned"]
    thread.join()
    assert not returned_meanwhile
    assert len(state["hits"]) == 3


def test_add_waits_for_a_running_search(big_index, sticky_interpreter_lock):
    # The searching thread releases the interpreter lock before it takes the
    # engine lock, so an add may still slip in first; both orders must be
    # consistent, and the search-first order (the add then has to wait) must
    # show up within a few attempts, given a growing head start.
    query = np.full(DIM, 0.5, dtype=np.float32)
    new_id = ROWS + 1
    for attempt in range(10):
        thread, state = run_search_in_thread(big_index, query)
        for _ in range(1_000 * 4**attempt):  # head start for the search, in Python
            pass
        # The worker cannot have returned yet: returning needs the
        # interpreter lock, which this thread holds until add() blocks.
        returned_before_add = state["returned"]
        big_index.add(new_id, query)
        thread.join()
        hits = [hit for hit, _ in state["hits"]]
        assert not returned_before_add
        assert big_index.search(query, 1) == [(new_id, 0.0)]
        big_index.remove(new_id)
        if new_id not in hits:
            return  # the search ran first and the add waited for it
        assert hits[0] == new_id  # the add ran first; the search saw all of it
    pytest.fail("the add never arrived while a search held the lock")
