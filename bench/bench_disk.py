"""DiskIndex: search from a memory-mapped store, and the cost of opening it.

Search: one query per call, k = 10, on the same clustered data as the `flat`
bench, for L2, DOT and COSINE, next to a FlatIndex holding the same rows,
timed round-robin so machine noise hits both alike.

Open: `DiskIndex.open` (map, check every value is finite, build the id map)
next to numpy reading the same file's body with np.fromfile and checking it
with isfinite. The file was just written, so both read from the page cache.
"""
import os
import tempfile

import numpy as np

import common

K = 10
METRICS = ("L2", "DOT", "COSINE")
HEADER_BYTES = 32


def add_arguments(parser):
    parser.add_argument("--rows", type=int, default=100_000, help="stored vectors")
    parser.add_argument("--dims", default="128,768", help="comma-separated dimensions")
    parser.add_argument("--queries", type=int, default=100, help="queries per timing round")
    parser.add_argument("--repeat", type=int, default=5, help="timing rounds (best kept)")


def write_store(lumora, data, metric, path):
    builder = lumora.DiskIndexBuilder(data.shape[1], getattr(lumora.Metric, metric))
    for row_id, row in enumerate(data):
        builder.add(row_id, row)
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


def run(args):
    import lumora

    search_rows, open_rows = [], []
    with tempfile.TemporaryDirectory() as directory:
        for dim in (int(d) for d in args.dims.split(",")):
            data = common.clustered(args.rows, dim)
            queries = common.queries_near(data, args.queries)
            label = f"{args.rows:,} x {dim}"
            for metric in METRICS:
                path = os.path.join(directory, f"{dim}-{metric}.lmra")
                write_store(lumora, data, metric, path)
                disk = lumora.DiskIndex.open(path)
                flat = flat_index(lumora, data, metric)
                times = common.interleaved_per_query(
                    {"disk": lambda q: disk.search(q, K), "flat": lambda q: flat.search(q, K)},
                    queries, args.repeat)
                same = all(disk.search(q, K) == flat.search(q, K) for q in queries[:20])
                search_rows.append([label, metric, common.format_micros(times["disk"]),
                                    common.format_micros(times["flat"]),
                                    common.ratio(times["disk"], times["flat"]),
                                    "yes" if same else "NO"])
                del disk, flat

                if metric == METRICS[0]:
                    size = os.path.getsize(path)
                    times = interleaved_best(
                        {"open": lambda: lumora.DiskIndex.open(path),
                         "numpy": lambda: numpy_read(path, args.rows, dim)},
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
        f"(ratio = FlatIndex time / DiskIndex time; >1 means DiskIndex is faster)",
        ["data", "metric", "DiskIndex", "FlatIndex", "vs FlatIndex", "same hits"],
        search_rows)
    common.print_table(
        "DiskIndex.open against numpy reading the body (np.fromfile) and checking isfinite "
        "(time ratio = open time / numpy time; <1 means open is faster)",
        ["data", "file", "open", "open rate", "numpy", "numpy rate", "time ratio"],
        open_rows)
