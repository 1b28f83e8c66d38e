"""DiskIndex: search from a memory-mapped store, and the cost of opening it.

Search: one query per call, k = 10, on the same data as the `flat` bench
(tight clusters, or with `--data overlapping` overlapping blobs and fresh
queries), for L2, DOT and COSINE, next to a FlatIndex holding the same rows
and the `flat` bench's numpy and faiss searches, timed round-robin so machine
noise hits all of them alike.

Open: `DiskIndex.open` (map, check every value is finite, build the id map)
next to numpy reading the same file's body with np.fromfile and checking it
with isfinite. The file was just written, so both read from the page cache.
"""
import os
import tempfile

import numpy as np

import bench_flat
import common

K = 10
METRICS = ("L2", "DOT", "COSINE")
HEADER_BYTES = 32


def add_arguments(parser):
    parser.add_argument("--rows", type=int, default=100_000, help="stored vectors")
    parser.add_argument("--dims", default="128,768", help="comma-separated dimensions")
    parser.add_argument("--queries", type=int, default=100, help="queries per timing round")
    parser.add_argument("--repeat", type=int, default=5, help="timing rounds (best kept)")
    parser.add_argument("--data", choices=("clusters", "overlapping"), default="clusters",
                        help="as for the flat bench")
    parser.add_argument("--cached-rows", default="2000,10000",
                        help="as for the flat bench: extra cases whose rows stay in the caches")


def write_store(lumora, data, metric, path):
    builder = lumora.DiskIndexBuilder(data.shape[1], getattr(lumora.Metric, metric))
    builder.add_batch(np.arange(len(data), dtype=np.uint64), data)
    builder.save(path)


def flat_index(lumora, data, metric):
    index = lumora.FlatIndex(data.shape[1], getattr(lumora.Metric, metric))
    index.add_batch(np.arange(len(data), dtype=np.uint64), data)
    return index


def numpy_read(path, rows, dim):
    """What DiskIndex.open does, done by numpy: read the body, check it."""
    ids = np.fromfile(path, dtype=np.uint64, count=rows, offset=HEADER_BYTES)
    values = np.fromfile(path, dtype=np.float32, offset=HEADER_BYTES + 8 * rows)
    if not np.isfinite(values).all() or len(ids) * dim != len(values):
        raise ValueError("bad store")
    return values


def interleaved_best(calls, repeat):
    """Best seconds of one call of each zero-argument function, round-robin."""
    best = {name: float("inf") for name in calls}
    for _ in range(repeat):
        for name, call in calls.items():
            best[name] = min(best[name], common.time_once(call)[0])
    return best


def gigabytes_per_second(size, seconds):
    return f"{size / seconds / 1e9:.2f} GB/s"


def search_row(label, metric, times, same):
    faiss_time = times.get("faiss", common.NOT_INSTALLED)
    return [label, metric, common.format_micros(times["disk"]),
            common.format_micros(times["flat"]), common.format_micros(times["numpy"]),
            common.format_micros(faiss_time), common.ratio(times["disk"], times["flat"]),
            common.ratio(times["disk"], times["numpy"]), common.ratio(times["disk"], faiss_time),
            "yes" if same else "NO"]


def run(args):
    import lumora

    faiss = common.single_thread_faiss()
    search_rows, open_rows = [], []
    with tempfile.TemporaryDirectory() as directory:
        for count, dim, kind in bench_flat.cases(args):
            data, queries = bench_flat.test_data(kind, count, dim, args.queries)
            label = f"{count:,} x {dim} {kind}"
            for metric in METRICS:
                path = os.path.join(directory, f"{dim}-{metric}.lmra")
                write_store(lumora, data, metric, path)
                disk = lumora.DiskIndex.open(path)
                flat = flat_index(lumora, data, metric)
                searchers = {"disk": lambda q: disk.search(q, K),
                             "flat": lambda q: flat.search(q, K),
                             "numpy": bench_flat.numpy_searcher(data, metric)}
                if faiss is not None:
                    searchers["faiss"] = bench_flat.faiss_searcher(faiss, data, metric)
                times = common.interleaved_per_query(searchers, queries, args.repeat)
                same = all(disk.search(q, K) == flat.search(q, K) for q in queries[:20])
                search_rows.append(search_row(label, metric, times, same))
                del disk, flat, searchers

                if metric == METRICS[0]:
                    size = os.path.getsize(path)
                    times = interleaved_best(
                        {"open": lambda: lumora.DiskIndex.open(path),
                         "numpy": lambda: numpy_read(path, count, dim)},
                        args.repeat)
                    open_rows.append([label, common.format_bytes(size),
                                      f"{times['open'] * 1e3:.1f} ms",
                                      gigabytes_per_second(size, times["open"]),
                                      f"{times['numpy'] * 1e3:.1f} ms",
                                      gigabytes_per_second(size, times["numpy"]),
                                      f"{times['open'] / times['numpy']:.2f}"])
                os.remove(path)

    common.print_table(
        f"DiskIndex search, k={K}, one query per call, one thread "
        f"(ratio = other time / DiskIndex time; >1 means DiskIndex is faster)",
        ["data", "metric", "DiskIndex", "FlatIndex", "numpy", "faiss", "vs FlatIndex",
         "vs numpy", "vs faiss", "same hits"],
        search_rows)
    common.print_table(
        "DiskIndex.open against numpy reading the body (np.fromfile) and checking isfinite "
        "(time ratio = open time / numpy time; <1 means open is faster)",
        ["data", "file", "open", "open rate", "numpy", "numpy rate", "time ratio"],
        open_rows)
