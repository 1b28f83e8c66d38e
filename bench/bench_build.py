"""ApproxIndex graph builds on one and two threads: bulk_add against add_batch,
add_batch + relink(), hnswlib, faiss IndexHNSWFlat and usearch.

Every library builds the same graph shape (M=16, ef_construction=200 by
default) over the same data as `bench.py approx` (`--data clusters`,
`overlapping` or `text`, the last with cosine), once per thread count.
Every build runs `--builds` times, in rounds that each build every library
once, and the fastest is kept: a slow spell of a shared machine then falls
on one round of every library rather than on one library. Reported: build time, recall@10 at each ef_search and queries per second at
recall 0.95 and 0.99 (interpolated on each graph's own curve; one query per
call on one thread). bulk_add builds the same bytes on every thread count,
which is checked here, so its graph is searched once; a peer's graph may
differ with the thread count, and each is searched.

Memory is each build's growth of this process's resident set, with the
input already loaded: what it keeps once built, and its peak on the way
(the kernel's peak counter restarted before each build). Memory that an
earlier build freed and the allocator kept can serve a later one, so the
figures are indicative.

The serial share is the part of a one-thread bulk_add that would not shrink
with more threads, by Amdahl's law from the measured two-thread speed-up S:
2/S - 1. On a machine shared with other work it is only indicative.
"""
import os
import tempfile

import numpy as np

import bench_approx
import common

THREADS = (1, 2)
TARGETS = (0.95, 0.99)


def add_arguments(parser):
    bench_approx.add_arguments(parser)
    parser.add_argument("--builds", type=int, default=2, help="build rounds (fastest kept)")


class BulkAdd(bench_approx.Lumora):
    def __init__(self, lumora, data, args, threads):
        super().__init__(lumora, data, args)
        self.threads = threads

    def build(self):
        self.index.bulk_add(np.arange(len(self.data), dtype=np.uint64), self.data,
                            threads=self.threads)


class Relinked(bench_approx.Lumora):
    def build(self):
        super().build()
        self.index.relink(threads=1)


class Hnswlib(bench_approx.Hnswlib):
    def __init__(self, hnswlib, data, args, threads):
        super().__init__(hnswlib, data, args)
        self.threads = threads

    def build(self):
        self.index.add_items(self.data, np.arange(len(self.data)), num_threads=self.threads)


class Faiss(bench_approx.Faiss):
    def __init__(self, faiss, data, args, threads):
        super().__init__(faiss, data, args)
        self.faiss = faiss
        self.threads = threads

    def build(self):
        self.faiss.omp_set_num_threads(self.threads)
        try:
            super().build()
        finally:
            self.faiss.omp_set_num_threads(1)


class Usearch(bench_approx.Usearch):
    def __init__(self, usearch_index, data, args, threads):
        super().__init__(usearch_index, data, args)
        self.threads = threads

    def build(self):
        self.index.add(np.arange(len(self.data)), self.data, threads=self.threads)


def builders():
    """(label, make(data, args)) for every build measured, peers that are
    not installed left out."""
    import lumora

    found = [("lumora add_batch", lambda d, a: bench_approx.Lumora(lumora, d, a)),
             ("lumora add_batch+relink", lambda d, a: Relinked(lumora, d, a))]
    found += [(f"lumora bulk_add {t}t", lambda d, a, t=t: BulkAdd(lumora, d, a, t))
              for t in THREADS]
    for name, module_name, engine_class in (("hnswlib", "hnswlib", Hnswlib),
                                            ("faiss", "faiss", Faiss),
                                            ("usearch", "usearch.index", Usearch)):
        module = (common.single_thread_faiss() if name == "faiss"
                  else common.optional_peer(module_name))
        if module is None:
            continue
        found += [(f"{name} {t}t", lambda d, a, t=t, c=engine_class, m=module: c(m, d, a, t))
                  for t in THREADS]
    return found


def saved_bytes(index):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "graph.lmra")
        index.save(path)
        with open(path, "rb") as graph:
            return graph.read()


def run(args):
    data, queries = bench_approx.make_data(args)
    truth = bench_approx.exact_top_k(data, queries, args.metric)
    efs = [int(ef) for ef in args.efs.split(",")]
    built, seconds, memory = {}, {}, {}
    for build_round in range(args.builds):
        for label, make in builders():
            # A library's graph from the round before is dropped first, so
            # that the process never holds two of one kind.
            built.pop(label, None)
            before = common.rss_bytes()
            common.reset_peak_rss()
            engine = make(data, args)
            elapsed, _ = common.time_once(engine.build)
            if build_round == 0:
                memory[label] = (common.rss_bytes() - before, common.peak_rss_bytes() - before)
            seconds[label] = min(seconds.get(label, elapsed), elapsed)
            built[label] = engine
            print(f"built {label}: {elapsed:.2f} s", flush=True)
    bulk = [f"lumora bulk_add {t}t" for t in THREADS]
    same = saved_bytes(built[bulk[0]].index) == saved_bytes(built[bulk[1]].index)
    searched = {label: (engine, None, None) for label, engine in built.items()
                if label != bulk[1]}
    curves = bench_approx.measure_curves(searched, queries, truth, efs, args.repeat)
    curves[bulk[1]] = curves[bulk[0]]
    common.record("build", {"rows": args.rows, "dim": args.dim, "data": args.data,
                            "metric": args.metric, "m": args.m,
                            "ef_construction": args.ef_construction,
                            "build_seconds": seconds, "curves": curves})

    shape = (f"{args.rows:,} x {args.dim}, {args.data}, {args.metric}, M={args.m}, "
             f"ef_construction={args.ef_construction}")
    print(f"single-core read bandwidth: {common.read_bandwidth_gbs():.1f} GB/s")
    print(f"bulk_add gives the same file on 1 and 2 threads: {same}")
    one_thread = seconds[bulk[0]]
    speedup = one_thread / seconds[bulk[1]]
    print(f"bulk_add on 2 threads: {speedup:.2f}x its one-thread speed; serial share by "
          f"Amdahl: {max(2.0 / speedup - 1.0, 0.0):.1%}")
    names = list(built)
    at = {name: {target: bench_approx.qps_at(curves[name], target) for target in TARGETS}
          for name in names}
    common.print_table(
        f"Graph builds ({shape}); time ratio = this / bulk_add on as many threads (>= 1: "
        "bulk_add faster); queries/s at recall@10, interpolated; qps ratio = bulk_add / this",
        ["build", "time", "bulk_add time ratio"]
        + [f"qps@{t:.2f}" for t in TARGETS] + [f"bulk_add qps ratio @{t:.2f}" for t in TARGETS],
        [[name, f"{seconds[name]:.2f} s",
          bench_approx.ratio_cell(seconds[name], seconds[bulk[1] if " 2t" in name else bulk[0]])]
         + [bench_approx.fmt_qps(at[name][t]) for t in TARGETS]
         + [bench_approx.ratio_cell(at[bulk[0]][t], at[name][t]) for t in TARGETS]
         for name in names])
    common.print_table(
        "Memory of each build: what the process holds more once it is built, and "
        "its peak on the way, both beyond the input (resident set)",
        ["build", "kept", "peak", "peak / kept"],
        [[name, common.format_bytes(memory[name][0]), common.format_bytes(memory[name][1]),
          f"{memory[name][1] / memory[name][0]:.2f}x"] for name in names])
    common.print_table(
        f"recall@{bench_approx.K} / queries per second by ef_search",
        ["ef_search"] + [name for name in names if name != bulk[1]],
        [[ef] + [f"{curves[name][i][1]:.3f} / {curves[name][i][2]:,.0f}"
                 for name in names if name != bulk[1]]
         for i, ef in enumerate(efs)])
