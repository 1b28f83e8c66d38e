"""search_batch(..., allowed=...): the exact stores answer as an index of
the allowed rows alone would; ApproxIndex keeps only allowed ids, by an
exact scan when few are allowed and a filtered graph walk otherwise."""
import numpy as np
import pytest

from lumora import ApproxIndex, FlatIndex, Metric

from test_search_batch import MAKERS, PAD_BITS, PAD_ID

ID_STEP, ID_BASE = 3, 1  # the makers store row r under id 3r + 1


def ids_of(rows):
    return np.asarray(rows, dtype=np.uint64) * ID_STEP + ID_BASE


def model_batch(rows, allowed_rows, metric, queries, k, width):
    """The rows of a FlatIndex holding only the allowed rows, padded to `width`."""
    model = FlatIndex(rows.shape[1], metric)
    chosen = np.unique(np.asarray(allowed_rows, dtype=np.int64))
    model.add_batch(ids_of(chosen), rows[chosen])
    ids = np.full((len(queries), width), PAD_ID, dtype=np.uint64)
    distances = np.full((len(queries), width), PAD_BITS, dtype=np.uint32).view(np.float32)
    if len(chosen):
        got_ids, got_distances = model.search_batch(queries, k)
        ids[:, :got_ids.shape[1]] = got_ids
        distances[:, :got_ids.shape[1]] = got_distances
    return ids, distances


def numpy_distances(rows, queries, metric):
    rows, queries = rows.astype(np.float64), queries.astype(np.float64)
    if metric == Metric.L2:
        return ((queries[:, None, :] - rows[None, :, :]) ** 2).sum(axis=2)
    dots = queries @ rows.T
    if metric == Metric.DOT:
        return -dots
    norms = np.linalg.norm(queries, axis=1)[:, None] * np.linalg.norm(rows, axis=1)[None, :]
    return 1.0 - dots / norms


def assert_same_table(got, want):
    assert got[0].tolist() == want[0].tolist()
    assert got[1].view(np.uint32).tolist() == want[1].view(np.uint32).tolist()


# (label, allowed rows, extra ids not stored, repeated, dtype of the argument)
ALLOWED_CASES = [
    ("random 40%", np.random.default_rng(3).choice(150, 60, replace=False), [], False, "uint64"),
    ("strays and repeats", [5, 9, 9, 140, 5], [2, 10**12, 2**64 - 1], True, "list"),
    ("int64 buffer", [0, 1, 2, 3, 4, 100, 120], [], False, "int64"),
    ("one id", [77], [0], False, "list"),
    ("empty", [], [], False, "list"),
    ("every id", list(range(150)), [4, 7], False, "uint64"),
]


def allowed_argument(rows, strays, repeated, kind):
    ids = ids_of(rows).tolist() + list(strays)
    if repeated:
        ids += ids[:2]
    if kind == "list":
        return ids
    return np.array(ids, dtype=np.uint64 if kind == "uint64" else np.int64)


@pytest.mark.parametrize("kind", ["flat", "disk"])
@pytest.mark.parametrize("metric", [Metric.L2, Metric.COSINE, Metric.DOT])
@pytest.mark.parametrize("dim", [3, 128])
@pytest.mark.parametrize("label, allowed_rows, strays, repeated, form", ALLOWED_CASES)
def test_exact_stores_answer_as_an_index_of_the_allowed_rows(
        tmp_path, kind, metric, dim, label, allowed_rows, strays, repeated, form):
    rng = np.random.default_rng(dim)
    rows = rng.standard_normal((150, dim), dtype=np.float32)
    index = MAKERS[kind](rows, metric, tmp_path)
    queries = np.concatenate([rows[:3] + 0.01, rng.standard_normal((5, dim), dtype=np.float32)])
    allowed = allowed_argument(allowed_rows, strays, repeated, form)
    chosen = np.unique(np.asarray(allowed_rows, dtype=np.int64))
    for k in (1, 7, 200):
        width = min(k, len(index))
        tables = [index.search_batch(queries, k, threads=threads, allowed=allowed)
                  for threads in (1, 2)]
        assert_same_table(tables[0], tables[1])
        assert tables[0][0].shape == (len(queries), width)
        assert_same_table(tables[0], model_batch(rows, allowed_rows, metric, queries, k, width))
        # The model itself against numpy: the nearest allowed rows, in order.
        if len(chosen):
            want = numpy_distances(rows[chosen], queries, metric)
            hits = min(k, len(chosen))
            order = np.argsort(want, axis=1, kind="stable")[:, :hits]
            assert (tables[0][0][:, :hits] == ids_of(chosen[order])).all()
            np.testing.assert_allclose(tables[0][1][:, :hits],
                                       np.take_along_axis(want, order, axis=1),
                                       rtol=1e-4, atol=1e-4)


def assert_padding_beyond(table, hits):
    ids, distances = table
    assert (ids[:, hits:] == PAD_ID).all()
    assert (distances[:, hits:].view(np.uint32) == PAD_BITS).all()


def make_graph(count, dim, m, ef_construction, seed=11):
    rows = np.random.default_rng(seed).standard_normal((count, dim), dtype=np.float32)
    index = ApproxIndex(dim, Metric.L2, capacity=count, m=m, ef_construction=ef_construction,
                        seed=seed)
    index.add_batch(ids_of(np.arange(count)), rows)
    return index, rows


def test_approx_exact_scan_for_few_allowed_and_walk_for_many():
    # A loose graph searched with a narrow beam misses some true neighbours,
    # so an exact answer and a walk's answer can be told apart.
    index, rows = make_graph(2000, 16, m=4, ef_construction=8)
    queries = np.random.default_rng(12).standard_normal((40, 16), dtype=np.float32)
    options = {"k": 5, "ef_search": 5}
    unfiltered = index.search_batch(queries, **options)
    exact = model_batch(rows, np.arange(2000), Metric.L2, queries, 5, 5)
    assert unfiltered[0].tolist() != exact[0].tolist()  # the beam is narrow enough

    # Every id allowed: far above the switch point, the same walk as without
    # a filter, misses included.
    everything = np.concatenate([ids_of(np.arange(2000)), np.array([0, 2**64 - 1], np.uint64)])
    for threads in (1, 2):
        assert_same_table(index.search_batch(queries, **options, threads=threads,
                                             allowed=everything), unfiltered)
    # 1% allowed: far below it, the exact nearest allowed vectors.
    few = np.random.default_rng(13).choice(2000, 20, replace=False)
    for threads in (1, 2):
        got = index.search_batch(queries, **options, threads=threads, allowed=ids_of(few))
        assert_same_table(got, model_batch(rows, few, Metric.L2, queries, 5, 5))


# At ef 40 over 2,700 live vectors, 90% allowed is walked; 50% and 5% are
# scanned.
@pytest.mark.parametrize("share", [0.9, 0.5, 0.05])
def test_approx_keeps_only_allowed_live_ids_at_high_recall(share):
    index, rows = make_graph(3000, 16, m=8, ef_construction=60)
    rng = np.random.default_rng(int(share * 100))
    allowed_rows = rng.choice(3000, int(share * 3000), replace=False)
    removed = allowed_rows[:len(allowed_rows) // 10]
    for row in removed:
        index.remove(int(ids_of([row])[0]))
    live = np.setdiff1d(allowed_rows, removed)
    queries = rng.standard_normal((50, 16), dtype=np.float32)
    tables = [index.search_batch(queries, 10, ef_search=40, threads=threads,
                                 allowed=ids_of(allowed_rows)) for threads in (1, 2)]
    assert_same_table(tables[0], tables[1])
    ids = tables[0][0]
    assert np.isin(ids, ids_of(live)).all()
    truth = model_batch(rows, live, Metric.L2, queries, 10, 10)[0]
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(ids.tolist(), truth.tolist())])
    assert recall >= 0.95


def test_approx_padding_when_few_allowed_ids_are_live():
    index, rows = make_graph(500, 8, m=8, ef_construction=40)
    index.remove(int(ids_of([3])[0]))
    queries = rows[:6]
    ids, distances = index.search_batch(queries, 10, allowed=ids_of([1, 2, 3, 2]))
    assert ids.shape == (6, 10)
    assert (np.sort(ids[:, :2], axis=1) == ids_of([1, 2])).all()
    assert_padding_beyond((ids, distances), 2)
    for allowed in ([], [10**9]):
        assert_padding_beyond(index.search_batch(queries, 4, allowed=allowed), 0)
    empty = ApproxIndex(8)
    assert empty.search_batch(queries, 4, allowed=[1])[0].shape == (6, 0)


@pytest.mark.parametrize("kind", MAKERS)
@pytest.mark.parametrize("allowed, exception, message", [
    ("ab", TypeError, "'str' object cannot be interpreted as an integer"),
    (5, TypeError, "'int' object is not iterable"),
    ([1, None], TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ([-1], ValueError, "id out of range for an unsigned integer"),
    ([2**64], ValueError, "id out of range for an unsigned integer"),
    (np.array([4, -1]), ValueError, "negative id: -1"),
    (np.ones((2, 2), dtype=np.uint64), ValueError, "ids must be 1-D"),
    (np.array([1.0]), TypeError, "'numpy.float64' object cannot be interpreted as an integer"),
])
def test_bad_allowed_raises_with_a_note(tmp_path, kind, allowed, exception, message):
    index = MAKERS[kind](np.ones((3, 2), dtype=np.float32), Metric.L2, tmp_path)
    with pytest.raises(exception) as raised:
        index.search_batch([[1.0, 2.0]], 1, allowed=allowed)
    assert raised.value.args[0] == message
    assert raised.value.__notes__ == ["while processing 'allowed'"]


@pytest.mark.parametrize("kind", MAKERS)
def test_query_errors_come_first_and_none_means_no_filter(tmp_path, kind):
    rows = np.random.default_rng(4).standard_normal((30, 2), dtype=np.float32)
    index = MAKERS[kind](rows, Metric.L2, tmp_path)
    with pytest.raises(ValueError, match=r"queries\[0\]: k must be > 0"):
        index.search_batch([[1.0, 2.0]], 0, allowed=[])
    assert_same_table(index.search_batch(rows[:4], 3, allowed=None),
                      index.search_batch(rows[:4], 3))
