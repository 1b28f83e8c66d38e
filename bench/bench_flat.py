"""FlatIndex: exact single-query k-NN search against numpy and faiss.

One query per call, k = 10, for L2, DOT and COSINE, on clustered float32
data (queries are perturbed stored rows) or with `--data overlapping` on
overlapping blobs (queries are fresh draws from the same mixture). Beside
those, 2,000 and 10,000 rows of 128 values on the overlapping mixture
(`--cached-rows`): there the rows stay in the caches and what each row costs
beyond reading it decides. numpy answers with a matrix-vector product plus
argpartition (for L2 with the row norms precomputed, for COSINE over a matrix normalised once);
faiss with IndexFlatL2 / IndexFlatIP on one thread (COSINE: IndexFlatIP over
normalised rows). All timings come from the same run, interleaved round by
round so that machine noise hits every library alike.

Every exact scan reads the whole matrix once per query, so beside the times
the table shows the rate at which lumora's scan reads the rows and how much
of one core's read bandwidth that is, measured as the best time of a numpy
maximum over the same matrix (a vectorised pass; numpy's float sum is
slower than the memory on some machines).
"""
import time

import numpy as np

import common

K = 10
METRICS = ("L2", "DOT", "COSINE")


def add_arguments(parser):
    parser.add_argument("--rows", type=int, default=100_000, help="stored vectors")
    parser.add_argument("--dims", default="128,768", help="comma-separated dimensions")
    parser.add_argument("--metrics", default=",".join(METRICS), help="comma-separated metrics")
    parser.add_argument("--queries", type=int, default=100, help="queries per timing round")
    parser.add_argument("--repeat", type=int, default=5, help="timing rounds (best kept)")
    parser.add_argument("--data", choices=("clusters", "overlapping"), default="clusters",
                        help="clusters: 64 tight clusters, queries near stored rows; "
                             "overlapping: 100 blobs, spreads 0.5 to 1.0, fresh queries")
    parser.add_argument("--cached-rows", default="2000,10000",
                        help="comma-separated row counts of the extra cases at 128 dims on the "
                             "overlapping mixture, whose rows stay in the caches between "
                             "queries (empty: none)")


def cases(args):
    """(rows, dim, data kind) of every case: the main ones, then the cached."""
    main = [(args.rows, int(d), args.data) for d in args.dims.split(",")]
    cached = [(int(n), 128, "overlapping") for n in args.cached_rows.split(",") if n]
    return main + [case for case in cached if case not in main]


def test_data(kind, rows, dim, queries):
    if kind == "overlapping":
        return common.overlapping(rows, queries, dim)
    data = common.clustered(rows, dim)
    return data, common.queries_near(data, queries)


def read_bandwidth(data, repeat=5):
    """Bytes per second one core reads `data` at: the best of `repeat` numpy
    maxima over it (a vectorised pass bound by memory, not arithmetic)."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        np.maximum.reduce(data, axis=None)
        best = min(best, time.perf_counter() - start)
    return data.nbytes / best


def top_k(distances):
    best = np.argpartition(distances, K)[:K]
    return best[np.argsort(distances[best], kind="stable")]


def numpy_searcher(data, metric):
    if metric == "L2":
        norms = np.einsum("ij,ij->i", data, data)
        return lambda q: top_k(norms - 2.0 * (data @ q))
    if metric == "DOT":
        return lambda q: top_k(-(data @ q))
    normed = data / np.linalg.norm(data, axis=1, keepdims=True)
    return lambda q: top_k(-(normed @ (q / np.linalg.norm(q))))


def faiss_searcher(faiss, data, metric):
    if metric == "L2":
        index = faiss.IndexFlatL2(data.shape[1])
        index.add(data)
        return lambda q: index.search(q.reshape(1, -1), K)
    index = faiss.IndexFlatIP(data.shape[1])
    if metric == "DOT":
        index.add(data)
        return lambda q: index.search(q.reshape(1, -1), K)
    index.add(data / np.linalg.norm(data, axis=1, keepdims=True))
    return lambda q: index.search((q / np.linalg.norm(q)).reshape(1, -1), K)


def lumora_searcher(lumora, data, metric):
    index = lumora.FlatIndex(data.shape[1], getattr(lumora.Metric, metric))
    index.add_batch(np.arange(len(data), dtype=np.uint64), data)
    return lambda q: index.search(q, K), index


def agreement(index, numpy_search, queries):
    """Share of lumora's top-k ids that numpy's top-k also holds."""
    shared = 0
    for q in queries:
        ours = {hit_id for hit_id, _ in index.search(q, K)}
        shared += len(ours & set(numpy_search(q).tolist()))
    return shared / (K * len(queries))


def run(args):
    import lumora

    faiss = common.single_thread_faiss()
    rows = []
    figures = []
    for count, dim, kind in cases(args):
        data, queries = test_data(kind, count, dim, args.queries)
        bandwidth = read_bandwidth(data)
        for metric in args.metrics.split(","):
            ours, index = lumora_searcher(lumora, data, metric)
            searchers = {"lumora": ours, "numpy": numpy_searcher(data, metric)}
            if faiss is not None:
                searchers["faiss"] = faiss_searcher(faiss, data, metric)
            times = common.interleaved_per_query(searchers, queries, args.repeat)
            match = agreement(index, searchers["numpy"], queries[:20])
            faiss_time = times.get("faiss", common.NOT_INSTALLED)
            scan_rate = data.nbytes / times["lumora"]
            rows.append([f"{count:,} x {dim}", kind, metric,
                         common.format_micros(times["lumora"]),
                         common.format_micros(times["numpy"]),
                         common.format_micros(faiss_time),
                         common.ratio(times["lumora"], times["numpy"]),
                         common.ratio(times["lumora"], faiss_time),
                         f"{match:.3f}",
                         f"{scan_rate / 1e9:.1f} of {bandwidth / 1e9:.1f} GB/s",
                         f"{100 * scan_rate / bandwidth:.0f}%"])
            figures.append({"rows": count, "dim": dim, "metric": metric, "data": kind,
                            "seconds": times, "agreement": match,
                            "scan_bytes_per_second": scan_rate,
                            "read_bytes_per_second": bandwidth})
            del index, searchers
    common.record("flat", {"k": K, "queries": args.queries, "cases": figures})
    common.print_table(
        f"FlatIndex search, k={K}, one query per call, one thread "
        f"(ratio = peer time / lumora time; >1 means lumora is faster)",
        ["data", "kind", "metric", "lumora", "numpy", "faiss", "vs numpy", "vs faiss", "top-10 agree",
         "lumora scan read", "of bandwidth"],
        rows)
