"""Batch search: many queries per call, against a loop of single searches
and the peers' batched calls.

FlatIndex.search_batch against a Python loop over search and faiss
IndexFlatL2 / IndexFlatIP batched search (COSINE: IndexFlatIP over
normalised rows), all on one thread; DiskIndex.search_batch against
FlatIndex.search_batch on the same rows; the exact batch at one and two
threads; ApproxIndex.search_batch at each ef_search against a Python loop
over search and hnswlib knn_query with two threads. Times are best-of-repeat
seconds per query, on clustered float32 data, k = 10.
"""
import os
import tempfile

import numpy as np

import common
from bench_approx import exact_top_k

K = 10
METRICS = ("L2", "DOT", "COSINE")


def add_arguments(parser):
    parser.add_argument("--rows", type=int, default=100_000, help="stored vectors")
    parser.add_argument("--dims", default="128,768", help="comma-separated dimensions (exact)")
    parser.add_argument("--metrics", default=",".join(METRICS), help="comma-separated metrics")
    parser.add_argument("--queries", type=int, default=1_000, help="queries per batch")
    parser.add_argument("--repeat", type=int, default=3, help="timing rounds (best kept)")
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
    """A callable answering a whole query matrix with faiss's flat index."""
    dim = data.shape[1]
    if metric == "L2":
        index = faiss.IndexFlatL2(dim)
        index.add(data)
        return lambda queries: index.search(queries, K)
    index = faiss.IndexFlatIP(dim)
    index.add(data if metric == "DOT" else normalised(data))
    if metric == "DOT":
        return lambda queries: index.search(queries, K)
    return lambda queries: index.search(np.ascontiguousarray(normalised(queries)), K)


def disk_copy(lumora, data, metric, directory):
    builder = lumora.DiskIndexBuilder(data.shape[1], getattr(lumora.Metric, metric))
    for i, row in enumerate(data):
        builder.add(i, row)
    path = os.path.join(directory, f"{metric}-{data.shape[1]}.lmra")
    builder.save(path)
    del builder
    return lumora.DiskIndex.open(path)


def run_exact(lumora, faiss, args):
    speed, disk_rows, thread_rows = [], [], []
    with tempfile.TemporaryDirectory() as directory:
        for dim in (int(d) for d in args.dims.split(",")):
            data = common.clustered(args.rows, dim)
            queries = common.queries_near(data, args.queries)
            loop_queries = queries[:max(1, args.queries // 10)]  # the loop is slow
            for metric in args.metrics.split(","):
                flat = lumora.FlatIndex(dim, getattr(lumora.Metric, metric))
                flat.add_batch(np.arange(len(data), dtype=np.uint64), data)
                n = len(queries)
                batch1 = best_per_query(lambda: flat.search_batch(queries, K, threads=1), n,
                                        args.repeat)
                batch2 = best_per_query(lambda: flat.search_batch(queries, K, threads=2), n,
                                        args.repeat)
                loop = best_per_query(lambda: [flat.search(q, K) for q in loop_queries],
                                      len(loop_queries), args.repeat)
                peer = common.NOT_INSTALLED
                if faiss is not None:
                    search = faiss_batch(faiss, data, metric)
                    peer = best_per_query(lambda: search(queries), n, args.repeat)
                    del search
                label = f"{args.rows:,} x {dim}"
                speed.append([label, metric, common.format_micros(batch1),
                               common.format_micros(loop), common.format_micros(peer),
                               common.ratio(batch1, loop), common.ratio(batch1, peer)])
                thread_rows.append([label, metric, common.format_micros(batch1),
                                    common.format_micros(batch2), f"{batch1 / batch2:.2f}x"])
                disk = disk_copy(lumora, data, metric, directory)
                disk1 = best_per_query(lambda: disk.search_batch(queries, K, threads=1), n,
                                       args.repeat)
                disk_rows.append([label, metric, common.format_micros(disk1),
                                  common.format_micros(batch1), common.ratio(disk1, batch1)])
                del flat, disk
    common.print_table(
        f"FlatIndex.search_batch, k={K}, {args.queries:,} queries per call, one thread "
        f"(per query; ratio = other / batch, >1 means the batch is faster)",
        ["data", "metric", "batch", "search loop", "faiss batch", "vs loop", "vs faiss"], speed)
    common.print_table(
        "DiskIndex.search_batch against FlatIndex.search_batch, one thread (per query)",
        ["data", "metric", "disk", "flat", "flat / disk"], disk_rows)
    common.print_table(
        "FlatIndex.search_batch, one thread against two (per query)",
        ["data", "metric", "1 thread", "2 threads", "speed-up"], thread_rows)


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

    faiss = common.single_thread_faiss()
    run_exact(lumora, faiss, args)
    run_approx(lumora, common.optional_peer("hnswlib"), args)
