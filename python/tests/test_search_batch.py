"""search_batch on every index: each row equal to that query's own search, at
any thread count; the padding of short ApproxIndex rows; errors naming the
query; a concurrent writer; a forked child; and numpy being optional."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from lumora import ApproxIndex, DiskIndex, DiskIndexBuilder, FlatIndex, Metric

PAD_ID = 2**64 - 1
PAD_BITS = 0x7FFFFFFF


def make_flat(rows, metric, tmp_path):
    index = FlatIndex(rows.shape[1], metric)
    index.add_batch(np.arange(len(rows), dtype=np.uint64) * 3 + 1, rows)
    return index


def make_disk(rows, metric, tmp_path):
    builder = DiskIndexBuilder(rows.shape[1], metric)
    for i, row in enumerate(rows):
        builder.add(i * 3 + 1, row)
    builder.save(tmp_path / "store.lmra")
    return DiskIndex.open(tmp_path / "store.lmra")


def make_approx(rows, metric, tmp_path):
    index = ApproxIndex(rows.shape[1], metric, capacity=max(len(rows), 1), m=8,
                        ef_construction=40, seed=7)
    index.add_batch(np.arange(len(rows), dtype=np.uint64) * 3 + 1, rows)
    return index


MAKERS = {"flat": make_flat, "disk": make_disk, "approx": make_approx}


def assert_rows_match_search(index, queries, k, **options):
    """Row i of search_batch is search(queries[i], k): ids, order and distance bits."""
    ids, distances = index.search_batch(queries, k, **options)
    width = min(k, len(index))
    assert ids.dtype == np.uint64 and distances.dtype == np.float32
    assert ids.shape == distances.shape == (len(queries), width)
    single = {"ef_search": options["ef_search"]} if "ef_search" in options else {}
    for i, query in enumerate(queries):
        hits = index.search(query, k, **single)
        assert ids[i, :len(hits)].tolist() == [hit for hit, _ in hits], f"row {i}"
        want = np.array([d for _, d in hits], dtype=np.float32).view(np.uint32)
        assert distances[i, :len(hits)].view(np.uint32).tolist() == want.tolist(), f"row {i}"
        # Only ApproxIndex rows can come up short; the rest is padding.
        assert (ids[i, len(hits):] == PAD_ID).all()
        assert (distances[i, len(hits):].view(np.uint32) == PAD_BITS).all()
    return ids, distances


@pytest.mark.parametrize("kind", MAKERS)
@pytest.mark.parametrize("metric", [Metric.L2, Metric.COSINE, Metric.DOT])
@pytest.mark.parametrize("dim", [3, 37, 128])
@pytest.mark.parametrize("threads", [1, 2])
def test_rows_equal_single_searches(tmp_path, kind, metric, dim, threads):
    rng = np.random.default_rng(dim)
    rows = rng.standard_normal((150, dim), dtype=np.float32)
    rows[10:20] = rows[0]  # ties, ranked by id
    index = MAKERS[kind](rows, metric, tmp_path)
    queries = np.concatenate([rows[:5] + 0.01, rng.standard_normal((6, dim), dtype=np.float32)])
    for k in (1, 7, 150, 200):
        assert_rows_match_search(index, queries, k, threads=threads)
    # Other query forms convert like add_batch's vectors.
    assert_rows_match_search(index, queries.astype(np.float64), 5, threads=threads)
    assert_rows_match_search(index, queries[::2, ::1].tolist(), 5, threads=threads)


def far_blob(rng, count, dim):
    """Rows far from the origin: the squared norms dwarf the distances."""
    return (4096.0 + rng.integers(0, 1024, (count, dim)) / 16.0).astype(np.float32)


def mixed_magnitudes(rng, count, dim):
    """Rows scaled from 2^-60 to 2^60, some with products that overflow."""
    scales = np.ldexp(1.0, rng.integers(-60, 61, count))[:, None]
    return (rng.standard_normal((count, dim)) * scales).astype(np.float32)


def duplicated(rng, count, dim):
    """A few rows repeated under many ids: ties ranked by id."""
    return np.repeat(rng.standard_normal((4, dim), dtype=np.float32), count // 4, axis=0)


# Batches of 40 queries over 700 rows take the product screen, which must
# not change a bit of any row.
@pytest.mark.parametrize("kind", MAKERS)
@pytest.mark.parametrize("metric", [Metric.L2, Metric.COSINE, Metric.DOT])
@pytest.mark.parametrize("data", [far_blob, mixed_magnitudes, duplicated])
@pytest.mark.parametrize("threads", [1, 2])
def test_large_batches_equal_single_searches(tmp_path, kind, metric, data, threads):
    rng = np.random.default_rng(5)
    rows = data(rng, 700, 3)
    index = MAKERS[kind](rows, metric, tmp_path)
    queries = np.concatenate([rows[rng.integers(0, 700, 20)] * np.float32(1.0001),
                              data(rng, 20, 3)])
    for k in (1, 10):
        if kind != "approx":
            assert_rows_match_search(index, queries, k, threads=threads)
        # Every third id allowed: the exact scan over picked rows.
        allowed = np.arange(0, 700, 3, dtype=np.uint64) * 3 + 1
        ids, distances = index.search_batch(queries, k, threads=threads, allowed=allowed)
        kept = rows[::3]
        model = make_flat(kept, metric, tmp_path)
        for i, query in enumerate(queries):
            hits = model.search(query, k)
            assert ids[i].tolist() == [hit * 3 - 2 for hit, _ in hits], f"row {i}"
            want = np.array([d for _, d in hits], dtype=np.float32).view(np.uint32)
            assert distances[i].view(np.uint32).tolist() == want.tolist(), f"row {i}"


@pytest.mark.parametrize("kind", MAKERS)
def test_empty_index_and_empty_batch(tmp_path, kind):
    index = MAKERS[kind](np.zeros((0, 4), dtype=np.float32), Metric.L2, tmp_path)
    ids, distances = index.search_batch(np.ones((3, 4), dtype=np.float32), 5)
    assert ids.shape == distances.shape == (3, 0)
    full = MAKERS[kind](np.ones((2, 4), dtype=np.float32), Metric.L2, tmp_path)
    ids, distances = full.search_batch(np.zeros((0, 4), dtype=np.float32), 5)
    assert ids.shape == distances.shape == (0, 2)
    assert full.search_batch([], 5)[0].shape == (0, 2)


def test_approx_rows_with_fewer_hits_are_padded():
    # A sparse graph (m=2, tiny beam at construction) leaves some live nodes
    # unreachable once half the nodes are tombstoned.
    rng = np.random.default_rng(1)
    rows = rng.standard_normal((400, 2)).astype(np.float32)
    index = ApproxIndex(2, m=2, ef_construction=4, seed=3)
    index.add_batch(np.arange(400, dtype=np.uint64), rows)
    for i in range(0, 400, 2):
        index.remove(i)
    for threads in (1, 2):
        ids, distances = assert_rows_match_search(index, rows[:8], len(index), threads=threads,
                                                  ef_search=16)
        padded = (ids == PAD_ID) & (distances.view(np.uint32) == PAD_BITS)
        assert padded.any(axis=1).all()
        assert not np.isnan(distances[~padded]).any()


def test_a_real_hit_is_never_padding():
    # The largest id with a NaN distance (DOT overflowing to inf - inf).
    index = FlatIndex(2, Metric.DOT)
    index.add(PAD_ID, [3e38, -3e38])
    ids, distances = index.search_batch([[3e38, 3e38]], 1)
    assert ids[0, 0] == PAD_ID and np.isnan(distances[0, 0])
    assert distances[0, 0].view(np.uint32) != PAD_BITS
    assert index.search([3e38, 3e38], 1)[0][0] == PAD_ID


@pytest.mark.parametrize("kind", MAKERS)
@pytest.mark.parametrize("queries, k, exception, message", [
    ([[1.0, 2.0], [1.0, 2.0, 3.0]], 1, ValueError,
     "queries[1]: dimension mismatch: expected 2, got 3"),
    (np.ones((3, 5), dtype=np.float32), 1, ValueError,
     "queries[0]: dimension mismatch: expected 2, got 5"),
    ([[1.0, 2.0], [1.0, 2.0], [float("inf"), 0.0]], 1, ValueError,
     "queries[2]: query must contain only finite values"),
    ([[1.0, 2.0], [float("nan"), 0.0]], 0, ValueError, "queries[0]: k must be > 0"),
    ([[1.0, float("nan")]], 0, ValueError, "queries[0]: query must contain only finite values"),
    ([], 0, ValueError, "k must be > 0"),
    (np.ones(2, dtype=np.float32), 1, ValueError,
     "expected a 2-D array of shape (n, 2), got a 1-D buffer"),
    ([[1.0, "x"]], 1, TypeError,
     "vectors must be a 2-D float32 buffer (e.g. numpy array) or a sequence of float sequences"),
])
def test_errors_name_the_query(tmp_path, kind, queries, k, exception, message):
    index = MAKERS[kind](np.ones((3, 2), dtype=np.float32), Metric.L2, tmp_path)
    with pytest.raises(exception) as raised:
        index.search_batch(queries, k)
    assert raised.value.args[0] == message


@pytest.mark.parametrize("call, exception, message, notes", [
    (lambda ix: ix.search_batch([[1.0, 2.0]], -1), ValueError,
     "size out of range for an unsigned integer", ["while processing 'k'"]),
    (lambda ix: ix.search_batch([[1.0, 2.0]], 1, 2), TypeError,
     "FlatIndex.search_batch() takes 2 positional arguments but 3 were given", []),
])
def test_argument_errors(call, exception, message, notes):
    index = make_flat(np.ones((3, 2), dtype=np.float32), Metric.L2, None)
    with pytest.raises(exception) as raised:
        call(index)
    if message is not None:
        assert raised.value.args[0] == message
    assert getattr(raised.value, "__notes__", []) == notes


def test_approx_ef_search_and_threads_by_keyword():
    rng = np.random.default_rng(5)
    rows = rng.standard_normal((300, 16), dtype=np.float32)
    index = make_approx(rows, Metric.L2, None)
    assert_rows_match_search(index, rows[:20], 10, ef_search=12, threads=2)
    index.ef_search = 25
    assert_rows_match_search(index, rows[:20], 10, threads=None)


@pytest.mark.parametrize("kind", ["flat", "approx"])
def test_concurrent_writer_neither_deadlocks_nor_tears_a_batch(kind):
    rng = np.random.default_rng(9)
    dim = 16
    base = rng.standard_normal((400, dim), dtype=np.float32)
    index = MAKERS[kind](base, Metric.L2, None)
    queries = base[:64]
    stop = threading.Event()
    errors = []

    def writer():
        next_id = 10**6
        try:
            while not stop.is_set():
                index.add(next_id, rng.standard_normal(dim).astype(np.float32) * 100)
                next_id += 1
        except BaseException as error:  # reported below, not lost in the thread
            errors.append(error)

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for _ in range(30):
            ids, distances = index.search_batch(queries, 5, threads=2)
            # The far-away additions never displace the stored rows' neighbours,
            # and every query finds itself first.
            if not (ids[:, 0] == np.arange(64) * 3 + 1).all():
                errors.append(ids[:, 0])
    finally:
        stop.set()
        thread.join(timeout=60)
    assert not thread.is_alive()
    assert not errors
    assert len(index) > 400  # the writer did run alongside the batches


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("kind", ["flat", "approx"])
def test_forked_child_runs_a_batch(kind):
    rows = np.random.default_rng(2).standard_normal((500, 8), dtype=np.float32)
    index = MAKERS[kind](rows, Metric.L2, None)
    expected = index.search_batch(rows[:40], 3, threads=2)  # the pool's threads exist now
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report through the exit status, never return to pytest
        status = 1
        try:
            os.close(read_end)
            import signal
            signal.alarm(30)
            ids, distances = index.search_batch(rows[:40], 3, threads=2)
            status = 0 if (ids == expected[0]).all() and (distances == expected[1]).all() else 2
        finally:
            os._exit(status)
    os.close(write_end)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status), f"child killed by signal {os.WTERMSIG(status)}"
    assert os.WEXITSTATUS(status) == 0


def test_without_numpy_only_the_batch_methods_fail():
    script = textwrap.dedent("""
        import sys
        import lumora
        index = lumora.FlatIndex(2)
        index.add(1, [1.0, 2.0])
        assert index.search([1.0, 2.0], 1) == [(1, 0.0)]
        assert "numpy" not in sys.modules  # nothing so far imported it
        sys.modules["numpy"] = None  # from here on, importing numpy fails
        try:
            index.search_batch([[1.0, 2.0]], 1)
        except ImportError as error:
            assert "FlatIndex.search_batch() needs numpy" in str(error), error
            assert isinstance(error.__cause__, ImportError)
        else:
            raise AssertionError("no ImportError")
    """)
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)


@pytest.mark.parametrize("cls, signature", [
    (FlatIndex, "($self, queries, k, *, threads=None, allowed=None)"),
    (DiskIndex, "($self, queries, k, *, threads=None, allowed=None)"),
    (ApproxIndex, "($self, queries, k, *, ef_search=None, threads=None, allowed=None)"),
])
def test_text_signatures(cls, signature):
    assert cls.search_batch.__text_signature__ == signature
    assert "search(queries[i], k)" in cls.search_batch.__doc__
