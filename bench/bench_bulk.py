"""Bulk reads: get_batch against a Python loop over get.

Each index class holds the same clustered float32 rows; `--lookups` random
stored ids (with repeats) are read back once through one `get_batch` call
(ids as a numpy uint64 array and as a list of ints) and once through the loop
a program would otherwise write, `np.array([index.get(i) for i in ids])`,
round-robin, best of `--repeat`. The ratio column is how many times faster
get_batch is than the loop. The graph is built with a small M and beam: a
read does not walk it, so its shape does not matter here.
"""
import tempfile

import numpy as np

import common


def add_arguments(parser):
    parser.add_argument("--rows", type=int, default=20_000, help="stored vectors")
    parser.add_argument("--dim", type=int, default=128, help="vector dimension")
    parser.add_argument("--repeat", type=int, default=3, help="timing rounds (best kept)")
    parser.add_argument("--lookups", type=int, default=10_000, help="ids read per call")


def build_indexes(lumora, data, directory):
    ids = np.arange(len(data), dtype=np.uint64)
    flat = lumora.FlatIndex(data.shape[1])
    flat.add_batch(ids, data)
    approx = lumora.ApproxIndex(data.shape[1], capacity=len(data), m=8, ef_construction=32)
    approx.add_batch(ids, data)
    builder = lumora.DiskIndexBuilder(data.shape[1])
    for id_, row in zip(ids.tolist(), data):
        builder.add(id_, row)
    path = f"{directory}/bulk.lmra"
    builder.save(path)
    return {"FlatIndex": flat, "ApproxIndex": approx, "DiskIndex": lumora.DiskIndex.open(path)}


def run(args):
    import lumora

    data = common.clustered(args.rows, args.dim)
    wanted = np.random.default_rng(common.DEFAULT_SEED).integers(
        0, args.rows, size=args.lookups).astype(np.uint64)
    wanted_list = wanted.tolist()
    rows = []
    with tempfile.TemporaryDirectory() as directory:
        for name, index in build_indexes(lumora, data, directory).items():
            looped = np.array([index.get(i) for i in wanted_list], dtype=np.float32)
            assert index.get_batch(wanted).tobytes() == looped.tobytes()
            readers = {
                "array": lambda: index.get_batch(wanted),
                "list": lambda: index.get_batch(wanted_list),
                "loop": lambda: np.array([index.get(i) for i in wanted_list], dtype=np.float32),
            }
            best = {kind: float("inf") for kind in readers}
            for _ in range(args.repeat):  # round-robin, so every reader sees the same load
                for kind, read in readers.items():
                    best[kind] = min(best[kind], common.time_once(read)[0])
            rows.append([name, *(common.format_micros(best[kind]) for kind in readers),
                         common.ratio(best["array"], best["loop"]),
                         common.ratio(best["list"], best["loop"])])
            if name == "DiskIndex":
                index.close()
    common.print_table(
        f"get_batch of {args.lookups:,} ids, {args.rows:,} x {args.dim} float32 stored "
        f"(best of {args.repeat})",
        ["class", "get_batch(array)", "get_batch(list)", "loop over get",
         "ratio (array)", "ratio (list)"],
        rows)
