"""ApproxIndex: HNSW build time, memory, recall@10 and single-query speed
against hnswlib, usearch and faiss IndexHNSWFlat.

Every library builds the same graph shape (M=16, ef_construction=200) on one
thread over the same float32 data, then answers one query per call with k=10
at each ef_search. The data is either tight clusters (`--data clusters`,
queries are perturbed stored rows) or overlapping blobs (`--data
overlapping`, queries are fresh draws from the same mixture) or real text
embeddings (`--data text`: TF-IDF + truncated SVD of passages from this
machine's manuals, documentation and Python docstrings, rows of length 1,
held-out passages as queries; see text_data.py); `--metric` picks L2 or
cosine. Recall@10 is measured against exact numpy answers;
queries per second are interpolated on each library's own recall/QPS curve at
recall 0.90, 0.95 and 0.99.

`lumora+relink` is lumora's graph after ApproxIndex.relink(): copies of the
default graph (loaded from one saved file) are relinked on 1 and 2 threads,
timed, and the last one is searched like the others. The `threads` figure is
ApproxIndex search throughput with two Python threads over one: the
interpreter lock is released during each search, so it should approach 2.
"""
import ctypes
import os
import tempfile
import threading

import numpy as np

import common

K = 10
TARGETS = (0.90, 0.95, 0.99)
RELINK_THREADS = (1, 2)
RELINKED = "lumora+relink"


def add_arguments(parser):
    parser.add_argument("--rows", type=int, default=100_000, help="stored vectors")
    parser.add_argument("--dim", type=int, default=None,
                        help="vector dimension (default 128, or 256 for --data text)")
    parser.add_argument("--queries", type=int, default=1_000, help="queries per timing round")
    parser.add_argument("--repeat", type=int, default=3, help="timing rounds (best kept)")
    parser.add_argument("--efs", default="10,20,40,80,160,320", help="ef_search values")
    parser.add_argument("--m", type=int, default=16, help="graph M")
    parser.add_argument("--ef-construction", type=int, default=200, help="construction beam")
    parser.add_argument("--clusters", type=int, default=64, help="cluster centres of the data")
    parser.add_argument("--spread", type=float, default=0.15,
                        help="per-coordinate noise around each centre (1.0: clusters overlap)")
    parser.add_argument("--data", choices=("clusters", "overlapping", "text"),
                        default="clusters",
                        help="clusters: --clusters centres with --spread noise, queries near "
                             "stored rows; overlapping: 100 blobs, spreads 0.5 to 1.0, queries "
                             "drawn from the same mixture; text: embedded passages of local "
                             "text (needs scikit-learn; cached under build/), held-out "
                             "passages as queries")
    parser.add_argument("--metric", choices=("l2", "cosine"), default="l2", help="distance")


def make_data(args):
    """(data, queries) as --data asks; sets args.dim and, for text, args.rows
    to what the data has."""
    if args.dim is None:
        args.dim = 256 if args.data == "text" else 128
    if args.data == "text":
        import text_data

        data, queries = text_data.text_embeddings(args.rows, args.queries, args.dim)
        args.rows = len(data)
        return data, queries
    if args.data == "overlapping":
        return common.overlapping(args.rows, args.queries, args.dim)
    data = common.clustered(args.rows, args.dim, clusters=args.clusters, spread=args.spread)
    return data, common.queries_near(data, args.queries)


def unit_rows(vectors):
    """Rows scaled to length 1: on them L2 ranks as cosine does."""
    norms = np.linalg.norm(vectors, axis=-1, keepdims=True)
    return np.ascontiguousarray(vectors / norms, dtype=np.float32)


def exact_top_k(data, queries, metric):
    """The true k nearest rows of every query (squared L2, or cosine)."""
    if metric == "cosine":
        data, queries = unit_rows(data), unit_rows(queries)
    norms = np.einsum("ij,ij->i", data, data)
    truth = []
    for start in range(0, len(queries), 100):
        block = queries[start:start + 100]
        distances = norms[None, :] - 2.0 * (block @ data.T)
        truth.extend(np.argpartition(distances, K, axis=1)[:, :K])
    return [set(row.tolist()) for row in truth]


class Lumora:
    name = "lumora"

    def __init__(self, lumora, data, args):
        metric = lumora.Metric.COSINE if args.metric == "cosine" else lumora.Metric.L2
        self.index = lumora.ApproxIndex(data.shape[1], metric, capacity=len(data),
                                        m=args.m, ef_construction=args.ef_construction)
        self.data = data

    @classmethod
    def around(cls, index):
        """An already built index, searched the same way."""
        engine = cls.__new__(cls)
        engine.index = index
        return engine

    def build(self):
        self.index.add_batch(np.arange(len(self.data), dtype=np.uint64), self.data)

    def searcher(self, ef):
        index = self.index
        return lambda q: [hit for hit, _ in index.search(q, K, ef_search=ef)]


class Hnswlib:
    name = "hnswlib"

    def __init__(self, hnswlib, data, args):
        self.index = hnswlib.Index(space="cosine" if args.metric == "cosine" else "l2",
                                   dim=data.shape[1])
        self.index.init_index(max_elements=len(data), M=args.m,
                              ef_construction=args.ef_construction, random_seed=42)
        self.index.set_num_threads(1)
        self.data = data

    def build(self):
        self.index.add_items(self.data, np.arange(len(self.data)), num_threads=1)

    def searcher(self, ef):
        index = self.index
        index.set_ef(ef)
        return lambda q: index.knn_query(q, k=K, num_threads=1)[0][0].tolist()


class Usearch:
    name = "usearch"

    def __init__(self, usearch_index, data, args):
        metric = "cos" if args.metric == "cosine" else "l2sq"
        self.index = usearch_index.Index(ndim=data.shape[1], metric=metric, dtype="f32",
                                         connectivity=args.m,
                                         expansion_add=args.ef_construction)
        self.data = data

    def build(self):
        self.index.add(np.arange(len(self.data)), self.data, threads=1)

    def searcher(self, ef):
        index = self.index
        index.expansion_search = ef
        return lambda q: index.search(q, K, threads=1).keys.tolist()


class Faiss:
    name = "faiss"

    def __init__(self, faiss, data, args):
        self.index = faiss.IndexHNSWFlat(data.shape[1], args.m)
        self.index.hnsw.efConstruction = args.ef_construction
        # Cosine as L2 over unit rows; queries are scaled inside the search.
        self.cosine = args.metric == "cosine"
        self.data = unit_rows(data) if self.cosine else data

    def build(self):
        self.index.add(self.data)

    def searcher(self, ef):
        index = self.index
        index.hnsw.efSearch = ef
        if self.cosine:
            return lambda q: index.search(unit_rows(q.reshape(1, -1)), K)[1][0].tolist()
        return lambda q: index.search(q.reshape(1, -1), K)[1][0].tolist()


def peers():
    """(class, module) for every library present, lumora first."""
    import lumora

    found = [(Lumora, lumora)]
    hnswlib = common.optional_peer("hnswlib")
    if hnswlib is not None:
        found.append((Hnswlib, hnswlib))
    usearch = common.optional_peer("usearch.index")
    if usearch is not None:
        found.append((Usearch, usearch))
    faiss = common.single_thread_faiss()
    if faiss is not None:
        found.append((Faiss, faiss))
    return found


def settled_rss():
    """RSS after returning freed heap memory to the system, so that a build's
    temporary buffers (such as the batch copy lumora makes before releasing
    the interpreter lock) are not counted as index memory."""
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return common.rss_bytes()


def build_all(data, args):
    """Builds every library's index in turn: {name: (engine, seconds, bytes)}."""
    built = {}
    for engine_class, module in peers():
        before = settled_rss()
        engine = engine_class(module, data, args)
        seconds, _ = common.time_once(engine.build)
        built[engine.name] = (engine, seconds, settled_rss() - before)
    return built


def relink_copies(engine):
    """Relinks copies of lumora's default graph, loaded from one saved file,
    once per thread count: ({threads: (seconds, settled memory change)}, the
    last relinked index). Every thread count gives the same graph."""
    import lumora

    timings = {}
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "default.lmra")
        engine.index.save(path)
        for threads in RELINK_THREADS:
            copy = None  # the previous copy goes before the next is measured
            copy = lumora.ApproxIndex.load(path)
            before = settled_rss()
            seconds, _ = common.time_once(lambda: copy.relink(threads=threads))
            timings[threads] = (seconds, settled_rss() - before)
    return timings, copy


def recall(search, queries, truth):
    found = sum(len(set(search(q)) & want) for q, want in zip(queries, truth))
    return found / (K * len(queries))


def measure_curves(built, queries, truth, efs, repeat):
    """{name: [(ef, recall, qps)]}, timings interleaved library by library.
    A searcher fixes its library's ef when it is made, outside the timing."""
    curves = {name: [] for name in built}
    for ef in efs:
        searchers = {name: engine.searcher(ef) for name, (engine, _, _) in built.items()}
        best = {name: float("inf") for name in searchers}
        for _ in range(repeat):
            for name, search in searchers.items():
                best[name] = min(best[name], common.time_per_call(search, queries, repeat=1))
        for name, search in searchers.items():
            curves[name].append((ef, recall(search, queries, truth), 1.0 / best[name]))
    return curves


def qps_at(curve, target):
    """Queries per second at `target` recall, interpolated linearly between the
    two measured points around it; None when the curve never reaches it. A
    curve already above the target at its smallest ef gives that point's QPS
    (a lower bound)."""
    points = sorted((r, -q) for _, r, q in curve)
    points = [(r, -q) for r, q in points]  # equal recall: the fastest first
    if points[0][0] >= target:
        return points[0][1]
    for (r0, q0), (r1, q1) in zip(points, points[1:]):
        if r0 <= target <= r1:
            return q0 if r1 == r0 else q0 + (q1 - q0) * (target - r0) / (r1 - r0)
    return None


def thread_throughput(search, queries, threads):
    """Queries per second with `threads` Python threads each running all queries."""
    barrier = threading.Barrier(threads + 1)

    def worker():
        barrier.wait()
        for q in queries:
            search(q)

    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for thread in pool:
        thread.start()
    seconds, _ = common.time_once(lambda: (barrier.wait(), [t.join() for t in pool]))
    return threads * len(queries) / seconds


def ratio_cell(ours, theirs):
    """lumora's figure over the peer's; the table title says which way is better."""
    if not isinstance(ours, (int, float)) or not isinstance(theirs, (int, float)) or not theirs:
        return "-"
    return f"{ours / theirs:.2f}x"


def fmt_qps(value):
    return "-" if value is None else f"{value:,.0f}"


def run(args):
    data, queries = make_data(args)
    truth = exact_top_k(data, queries, args.metric)
    efs = [int(ef) for ef in args.efs.split(",")]
    built = build_all(data, args)
    timings, relinked = relink_copies(built["lumora"][0])
    searched = dict(built)
    searched[RELINKED] = (Lumora.around(relinked), None, None)
    curves = measure_curves(searched, queries, truth, efs, args.repeat)
    names = list(searched)
    common.record("approx", {
        "rows": args.rows, "dim": args.dim, "m": args.m, "k": K,
        "ef_construction": args.ef_construction, "queries": args.queries,
        "clusters": args.clusters, "spread": args.spread, "data": args.data,
        "metric": args.metric,
        "build_seconds": {name: seconds for name, (_, seconds, _) in built.items()},
        "curves": curves})

    shape = (f"{args.rows:,} x {args.dim}, {args.data}, {args.metric}, M={args.m}, "
             f"ef_construction={args.ef_construction}")
    print(f"single-core read bandwidth: {common.read_bandwidth_gbs():.1f} GB/s")
    ours_build, ours_bytes = built["lumora"][1], built["lumora"][2]
    common.print_table(
        f"ApproxIndex build, one thread ({shape}); ratio = lumora / peer (<= 1 is better)",
        ["library", "build", "memory added", "build ratio", "memory ratio"],
        [[name, f"{seconds:.2f} s", common.format_bytes(size),
          ratio_cell(ours_build, seconds), ratio_cell(ours_bytes, size)]
         for name, (_, seconds, size) in built.items()])

    one_thread = timings[RELINK_THREADS[0]][0]
    common.print_table(
        "ApproxIndex relink() of the default graph; memory = settled RSS change "
        "(lists after minus before)",
        ["threads", "relink", "over one thread", "over the build", "memory change"],
        [[threads, f"{seconds:.2f} s", f"{one_thread / seconds:.2f}x",
          f"{seconds / ours_build:.2f}x", common.format_bytes(change)]
         for threads, (seconds, change) in timings.items()])

    common.print_table(
        f"ApproxIndex search, k={K}, one query per call: recall@{K} / queries per second",
        ["ef_search"] + names,
        [[ef] + [f"{curves[name][i][1]:.3f} / {curves[name][i][2]:,.0f}" for name in names]
         for i, ef in enumerate(efs)])

    ours = ["lumora", RELINKED]
    peer_names = [name for name in names if name not in ours]
    rows = []
    for target in TARGETS:
        at = {name: qps_at(curves[name], target) for name in names}
        rows.append([f"{target:.2f}"] + [fmt_qps(at[name]) for name in names]
                    + [ratio_cell(at[mine], at[peer]) for mine in ours for peer in peer_names])
    common.print_table(
        "Queries per second at equal recall@10 (interpolated); ratio = lumora / peer "
        "(>= 1 is better)",
        ["recall"] + names + [f"{mine} vs {peer}" for mine in ours for peer in peer_names],
        rows)

    ef = next((e for e, r, _ in curves["lumora"] if r >= 0.95), efs[-1])
    search = built["lumora"][0].searcher(ef)
    one = max(thread_throughput(search, queries, 1) for _ in range(args.repeat))
    two = max(thread_throughput(search, queries, 2) for _ in range(args.repeat))
    common.print_table(
        f"ApproxIndex threads: search throughput at ef_search={ef}",
        ["threads", "queries per second", "over one thread"],
        [[1, f"{one:,.0f}", "1.00x"], [2, f"{two:,.0f}", f"{two / one:.2f}x"]])
