"""Filtered search: ApproxIndex.search_batch with `allowed=` against the
unfiltered batch at the same ef_search, and hnswlib's knn_query with a
filter callable against its own unfiltered query.

The allowed ids are a random share of the stored ids (50%, 10%, 1%, 0.1% by
default). Recall@k is measured against brute force over the allowed rows
alone (the unfiltered rows against brute force over every row); queries/s
is the best of `--repeat` runs of the whole query set on one thread. Data:
overlapping Gaussian blobs (common.overlapping), L2, k = 10.
"""
import numpy as np

import common

K = 10


def add_arguments(parser):
    parser.add_argument("--rows", type=int, default=100_000, help="stored vectors")
    parser.add_argument("--dim", type=int, default=128, help="dimension")
    parser.add_argument("--queries", type=int, default=1_000, help="queries per batch")
    parser.add_argument("--efs", default="50,160", help="comma-separated ef_search values")
    parser.add_argument("--keep", default="0.5,0.1,0.01,0.001",
                        help="comma-separated shares of the ids allowed")
    parser.add_argument("--m", type=int, default=16, help="graph M")
    parser.add_argument("--ef-construction", type=int, default=200, help="construction beam")
    parser.add_argument("--repeat", type=int, default=3, help="timing rounds (best kept)")


def true_neighbours(data, queries, rows):
    """Row numbers (among `rows`) of the exact K nearest, by squared L2."""
    subset = data[rows]
    norms = np.einsum("ij,ij->i", subset, subset)
    truth = []
    for start in range(0, len(queries), 100):
        block = queries[start:start + 100]
        distances = norms[None, :] - 2.0 * (block @ subset.T)
        k = min(K, len(rows))
        nearest = np.argpartition(distances, k - 1, axis=1)[:, :k]
        truth.extend(set(rows[row].tolist()) for row in nearest)
    return truth


def recall(found, truth):
    hits = sum(len(truth[i] & set(row.tolist())) for i, row in enumerate(found))
    return hits / sum(len(t) for t in truth)


def best_rate(fn, count, repeat):
    """(queries per second, last result) of `fn()` answering `count` queries."""
    best, result = float("inf"), None
    for _ in range(repeat):
        seconds, result = common.time_once(fn)
        best = min(best, seconds)
    return count / best, result


def lumora_searcher(lumora, data, args):
    index = lumora.ApproxIndex(data.shape[1], lumora.Metric.L2, capacity=len(data), m=args.m,
                               ef_construction=args.ef_construction, seed=1)
    index.add_batch(np.arange(len(data), dtype=np.uint64), data)

    def search(queries, ef, allowed):
        ids, _ = index.search_batch(queries, K, ef_search=ef, threads=1, allowed=allowed)
        return ids

    return search


def hnswlib_searcher(hnswlib, data, args):
    index = hnswlib.Index(space="l2", dim=data.shape[1])
    index.init_index(max_elements=len(data), M=args.m, ef_construction=args.ef_construction,
                     random_seed=1)
    index.add_items(data, np.arange(len(data)), num_threads=1)

    def search(queries, ef, allowed):
        index.set_ef(ef)
        if allowed is None:
            return index.knn_query(queries, k=K, num_threads=1)[0]
        mask = np.zeros(len(data), dtype=bool)
        mask[allowed] = True
        try:
            return index.knn_query(queries, k=K, num_threads=1, filter=lambda i: mask[i])[0]
        except RuntimeError:  # fewer than k hits for some query
            return None

    return search


def measure(search, queries, efs, filters, truths, repeat):
    """{(keep, ef): (recall, queries/s)}, keep None for the unfiltered search."""
    figures = {}
    for ef in efs:
        for keep, allowed in filters.items():
            rate, found = best_rate(lambda: search(queries, ef, allowed), len(queries), repeat)
            figures[keep, ef] = ("failed", "-") if found is None else (
                recall(found, truths[keep]), rate)
    return figures


def table_rows(figures, filters, efs):
    rows = []
    for ef in efs:
        base_recall, base_rate = figures[None, ef]
        for keep in filters:
            if keep is None:
                continue
            got_recall, rate = figures[keep, ef]
            if isinstance(got_recall, str):
                rows.append([f"{keep:.1%}", str(ef), got_recall, "-", f"{base_recall:.3f}",
                             f"{base_rate:,.0f}", "-"])
                continue
            rows.append([f"{keep:.1%}", str(ef), f"{got_recall:.3f}", f"{rate:,.0f}",
                         f"{base_recall:.3f}", f"{base_rate:,.0f}", f"{rate / base_rate:.2f}x"])
    return rows


def run(args):
    import lumora

    hnswlib = common.optional_peer("hnswlib")
    data, queries = common.overlapping(args.rows, args.queries, args.dim)
    efs = [int(ef) for ef in args.efs.split(",")]
    rng = np.random.default_rng(common.DEFAULT_SEED + 2)
    filters = {None: None}
    for keep in (float(share) for share in args.keep.split(",")):
        count = max(1, round(keep * args.rows))
        filters[keep] = np.sort(rng.choice(args.rows, size=count, replace=False)).astype(np.uint64)
    truths = {keep: true_neighbours(data, queries, np.arange(args.rows) if allowed is None
                                    else allowed.astype(np.int64))
              for keep, allowed in filters.items()}
    header = ["allowed", "ef", "recall@10", "queries/s", "unfiltered recall",
              "unfiltered q/s", "speed vs unfiltered"]
    results = {}
    searchers = {"lumora": lambda: lumora_searcher(lumora, data, args)}
    if hnswlib is not None:
        searchers["hnswlib"] = lambda: hnswlib_searcher(hnswlib, data, args)
    for name, build in searchers.items():
        figures = measure(build(), queries, efs, filters, truths, args.repeat)
        common.print_table(
            f"{name}: filtered search, {args.rows:,} x {args.dim}, M={args.m}, "
            f"ef_construction={args.ef_construction}, k={K}, one thread",
            header, table_rows(figures, filters, efs))
        results[name] = {f"{keep}/{ef}": list(value) for (keep, ef), value in figures.items()}
    if hnswlib is None:
        print(f"hnswlib: {common.NOT_INSTALLED}")
    common.record("filter", results)
