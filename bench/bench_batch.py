"""Batch search: many queries per call, against a loop of single searches
and the peers' batched calls.

FlatIndex.search_batch and DiskIndex.search_batch at one and two threads,
k = 10 and 100, against the same scan row by row (every pair through the
block kernel; the engine's `batch_ways` program, built by `make
bench-batch-ways`, which also reports the share of pairs the product screen
leaves to the kernel), a Python loop over search, faiss IndexFlatL2 /
IndexFlatIP batched search (COSINE: IndexFlatIP over normalised rows) and
numpy (a matrix product and argpartition), the peers on one thread;
ApproxIndex.search_batch at each ef_search against a Python loop over search
and hnswlib knn_query with two threads. Times are best-of-repeat seconds per
query. The exact part runs on tight clusters (queries near stored rows), or
with `--data overlapping` on overlapping blobs with fresh queries, or with
`--data text` on real-text embeddings of length 1 (text_data.py; fewer rows
where the corpus is smaller); the share re-scored depends on the data.
"""
import os
import subprocess
import tempfile

import numpy as np

import common
from bench_approx import exact_top_k

K = 10
KS = (10, 100)
METRICS = ("L2", "DOT", "COSINE")
BATCH_WAYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "build",
                          "bench", "bench", "batch_ways")


def add_arguments(parser):
    parser.add_argument("--rows", type=int, default=100_000, help="stored vectors")
    parser.add_argument("--dims", default="128,768", help="comma-separated dimensions (exact)")
    parser.add_argument("--metrics", default=",".join(METRICS), help="comma-separated metrics")
    parser.add_argument("--queries", type=int, default=1_000, help="queries per batch")
    parser.add_argument("--ks", default=",".join(map(str, KS)), help="comma-separated k (exact)")
    parser.add_argument("--repeat", type=int, default=3, help="timing rounds (best kept)")
    parser.add_argument("--data", choices=("clusters", "overlapping", "text"), default="clusters",
                        help="the exact part's data (see above)")
    parser.add_argument("--parts", default="exact,approx",
                        help="comma-separated: exact (FlatIndex, DiskIndex), approx (ApproxIndex)")
    parser.add_argument("--approx-dim", type=int, default=128, help="ApproxIndex dimension")
    parser.add_argument("--efs", default="10,20,40,80,160,320", help="ef_search values")
    parser.add_argument("--m", type=int, default=16, help="graph M")
    parser.add_argument("--ef-construction", type=int, default=200, help="construction beam")


def best_per_query(fn, count, repeat):
    """Best-of-`repeat` seconds of `fn()` divided by the `count` queries it answers."""
    return min(common.time_once(fn)[0] for _ in range(repeat)) / count


def normalised(rows):
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


def faiss_batch(faiss, data, metric):
    """A callable answering (query matrix, k) with faiss's flat index."""
    dim = data.shape[1]
    if metric == "L2":
        index = faiss.IndexFlatL2(dim)
        index.add(data)
        return index.search
    index = faiss.IndexFlatIP(dim)
    index.add(data if metric == "DOT" else normalised(data))
    if metric == "DOT":
        return index.search
    return lambda queries, k: index.search(np.ascontiguousarray(normalised(queries)), k)


def numpy_batch(data, metric, chunk=100):
    """A callable answering (query matrix, k) with a matrix product and
    argpartition, `chunk` queries at a time (bounded memory)."""
    if metric == "L2":
        norms = np.einsum("ij,ij->i", data, data)
        score = lambda block: norms[None, :] - 2.0 * (block @ data.T)  # noqa: E731
    elif metric == "DOT":
        score = lambda block: -(block @ data.T)  # noqa: E731
    else:
        normed = normalised(data)
        score = lambda block: -(normalised(block) @ normed.T)  # noqa: E731

    def search(queries, k):
        ids = []
        for start in range(0, len(queries), chunk):
            distances = score(queries[start:start + chunk])
            best = np.argpartition(distances, k - 1, axis=1)[:, :k]
            order = np.take_along_axis(distances, best, 1).argsort(axis=1, kind="stable")
            ids.append(np.take_along_axis(best, order, 1))
        return np.concatenate(ids)
    return search


def disk_copy(lumora, data, metric, directory):
    builder = lumora.DiskIndexBuilder(data.shape[1], getattr(lumora.Metric, metric))
    for i, row in enumerate(data):
        builder.add(i, row)
    path = os.path.join(directory, f"{metric}-{data.shape[1]}.lmra")
    builder.save(path)
    del builder
    return lumora.DiskIndex.open(path)


def batch_ways(files, dim, metric, k, threads, repeat):
    """(row by row, screened, share of pairs re-scored) from the engine's
    batch_ways program, or None when it is not built."""
    if not os.path.exists(BATCH_WAYS):
        return None
    out = subprocess.run([BATCH_WAYS, *files, str(dim), metric, str(k), str(threads), str(repeat)],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1]), float(out[2])


def cell(seconds):
    return common.format_micros(seconds) if seconds is not None else "-"


def exact_data(kind, rows, dim, queries):
    """(data, queries) of the exact part."""
    if kind == "overlapping":
        return common.overlapping(rows, queries, dim)
    if kind == "text":
        import text_data
        return text_data.text_embeddings(rows, queries, dim)
    data = common.clustered(rows, dim)
    return data, common.queries_near(data, queries)


def run_exact(lumora, faiss, args):
    table = []
    ks = [int(k) for k in args.ks.split(",")]
    with tempfile.TemporaryDirectory() as directory:
        for dim in (int(d) for d in args.dims.split(",")):
            data, queries = exact_data(args.data, args.rows, dim, args.queries)
            loop_queries = queries[:max(1, args.queries // 10)]  # the loop is slow
            files = (os.path.join(directory, "rows.f32"), os.path.join(directory, "queries.f32"))
            data.tofile(files[0])
            queries.tofile(files[1])
            label, n = f"{len(data):,} x {dim} {args.data}", len(queries)
            for metric in args.metrics.split(","):
                flat = lumora.FlatIndex(dim, getattr(lumora.Metric, metric))
                flat.add_batch(np.arange(len(data), dtype=np.uint64), data)
                disk = disk_copy(lumora, data, metric, directory)
                peers = {"numpy": numpy_batch(data, metric)}
                if faiss is not None:
                    peers["faiss"] = faiss_batch(faiss, data, metric)
                for k in ks:
                    loop = best_per_query(lambda: [flat.search(q, k) for q in loop_queries],
                                          len(loop_queries), args.repeat)
                    theirs = {name: best_per_query(lambda: search(queries, k), n, args.repeat)
                              for name, search in peers.items()}
                    one_thread = None
                    for threads in (1, 2):
                        ours = best_per_query(
                            lambda: flat.search_batch(queries, k, threads=threads), n,
                            args.repeat)
                        on_disk = best_per_query(
                            lambda: disk.search_batch(queries, k, threads=threads), n,
                            args.repeat)
                        ways = batch_ways(files, dim, metric, k, threads, args.repeat)
                        one_thread = one_thread or ours
                        first = threads == 1
                        faiss_time = theirs.get("faiss") if first else None
                        table.append([
                            label, metric, k, threads, cell(ours), cell(on_disk),
                            cell(ways[0]) if ways else "-", cell(ways[1]) if ways else "-",
                            cell(loop) if first else "", cell(faiss_time) if first else "",
                            cell(theirs["numpy"]) if first else "",
                            f"{ways[2]:.2%} ({ways[2] * len(data):,.0f}/q)" if ways else "-",
                            common.ratio(ours, faiss_time) if faiss_time else "",
                            common.ratio(ours, loop) if first else "",
                            common.ratio(on_disk, ours),
                            "" if first else f"{one_thread / ours:.2f}x"])
                del flat, disk, peers
    common.print_table(
        f"Exact search_batch, {args.queries:,} queries per call (per query; peers on one "
        f"thread; vs = other / FlatIndex, >1 means FlatIndex is faster; flat/disk = FlatIndex "
        f"time / DiskIndex time)",
        ["data", "metric", "k", "thr", "flat", "disk", "row by row", "screen (C++)",
         "search loop", "faiss", "numpy", "re-scored", "vs faiss", "vs loop", "flat/disk",
         "vs 1 thr"], table)


def run_approx(lumora, hnswlib, args):
    data = common.clustered(args.rows, args.approx_dim)
    queries = common.queries_near(data, args.queries)
    truth = exact_top_k(data, queries, "l2")
    index = lumora.ApproxIndex(args.approx_dim, lumora.Metric.L2, capacity=len(data), m=args.m,
                               ef_construction=args.ef_construction)
    index.add_batch(np.arange(len(data), dtype=np.uint64), data)
    peer = None
    if hnswlib is not None:
        peer = hnswlib.Index(space="l2", dim=args.approx_dim)
        peer.init_index(max_elements=len(data), M=args.m, ef_construction=args.ef_construction,
                        random_seed=42)
        peer.add_items(data, np.arange(len(data)), num_threads=2)
    rows, n = [], len(queries)
    for ef in (int(e) for e in args.efs.split(",")):
        ids, _ = index.search_batch(queries, K, ef_search=ef, threads=2)
        recall = np.mean([len(truth[i] & set(ids[i].tolist())) / K for i in range(n)])
        batch2 = best_per_query(lambda: index.search_batch(queries, K, ef_search=ef, threads=2),
                                n, args.repeat)
        batch1 = best_per_query(lambda: index.search_batch(queries, K, ef_search=ef, threads=1),
                                n, args.repeat)
        loop = best_per_query(lambda: [index.search(q, K, ef_search=ef) for q in queries], n,
                              args.repeat)
        theirs = common.NOT_INSTALLED
        if peer is not None:
            peer.set_ef(ef)
            theirs = best_per_query(lambda: peer.knn_query(queries, k=K, num_threads=2), n,
                                    args.repeat)
        rows.append([ef, f"{recall:.3f}", common.format_micros(batch1),
                     common.format_micros(batch2), common.format_micros(loop),
                     common.format_micros(theirs), common.ratio(batch2, loop),
                     common.ratio(batch2, theirs)])
    common.print_table(
        f"ApproxIndex.search_batch, {args.rows:,} x {args.approx_dim}, M={args.m}, "
        f"ef_construction={args.ef_construction}, k={K} (per query; ratio = other / batch "
        f"at 2 threads)",
        ["ef", "recall", "batch 1 thr", "batch 2 thr", "search loop", "hnswlib 2 thr",
         "vs loop", "vs hnswlib"], rows)


def run(args):
    import lumora

    parts = args.parts.split(",")
    if "exact" in parts:
        run_exact(lumora, common.single_thread_faiss(), args)
    if "approx" in parts:
        run_approx(lumora, common.optional_peer("hnswlib"), args)
