"""Sharded search on a local Ray cluster (lumora_ray) against one index.

`--shards` shards on a local cluster of `--cpus` CPUs against one index over
the same rows (by default 4 shards, 2 CPUs, 400,000 clustered rows of
dimension 128): build times, then queries per second for batches of
`--queries` queries, k = 10, exact (DiskIndex shards against one DiskIndex)
and approximate (ApproxIndex shards against one ApproxIndex). The single
index searches with every core; each shard with one thread, the shards side
by side.

Overhead: what a sharded batch costs beyond the slowest shard's own
search_batch (putting the queries in the object store, the calls, the
transport of every shard's rows, the merge). The shard times come from
actors that time search_batch inside their own process while all shards
search at once, as in a sharded call; the merge alone is timed too.
Needs the `ray` extra (`pip install ".[ray]"`).
"""
import json
import os
import tempfile

import numpy as np

import common

K = 10


def add_arguments(parser):
    parser.add_argument("--rows", type=int, default=400_000, help="stored vectors")
    parser.add_argument("--dim", type=int, default=128, help="dimension")
    parser.add_argument("--shards", type=int, default=4, help="shards")
    parser.add_argument("--cpus", type=int, default=2, help="CPUs of the local Ray cluster")
    parser.add_argument("--queries", type=int, default=1_000, help="queries per batch")
    parser.add_argument("--repeat", type=int, default=3, help="timing rounds (best kept)")
    parser.add_argument("--m", type=int, default=16, help="graph M")
    parser.add_argument("--ef-construction", type=int, default=100, help="construction beam")
    parser.add_argument("--ef-search", type=int, default=64, help="search beam")


def best_seconds(fn, repeat):
    return min(common.time_once(fn)[0] for _ in range(repeat))


def timed_shard_class(ray, lumora):
    """An actor that loads one shard file and reports its own search time."""

    class TimedShard:
        def __init__(self, path, kind):
            self.index = (lumora.DiskIndex.open(path) if kind == "disk"
                          else lumora.ApproxIndex.load(path))

        def search_batch(self, queries, k, options):
            return common.time_once(lambda: self.index.search_batch(queries, k, **options))

    return ray.remote(TimedShard)


def sharded_and_slowest(ray, lumora, merge_rows, sharded, manifest, kind, queries, options,
                        repeat):
    """Best-of-`repeat` seconds of a sharded call, of the slowest shard's own
    search in a fan-out like it, and of the merge, in alternating rounds so
    that both see the same machine load."""
    folder = os.path.dirname(manifest)
    with open(manifest) as source:
        files = [os.path.join(folder, shard["file"]) for shard in json.load(source)["shards"]]
    actor_class = timed_shard_class(ray, lumora)
    actors = [actor_class.remote(path, kind) for path in files]
    shared = ray.put(queries)
    call = slowest = merge = float("inf")
    for _ in range(repeat + 1):  # the first round warms both up
        call = min(call, common.time_once(lambda: sharded.search_batch(queries, K, **options))[0])
        replies = ray.get([actor.search_batch.remote(shared, K, options) for actor in actors])
        slowest = min(slowest, max(seconds for seconds, _ in replies))
        parts = [rows for _, rows in replies]
        merge = min(merge, common.time_once(lambda: merge_rows(parts, K))[0])
    for actor in actors:
        ray.kill(actor)
    return call, slowest, merge


def write_store(lumora, ids, data, path):
    builder = lumora.DiskIndexBuilder(data.shape[1])
    for row_id, row in zip(ids.tolist(), data):
        builder.add(row_id, row)
    builder.save(path)


def write_graph(lumora, ids, data, path, args):
    graph = lumora.ApproxIndex(data.shape[1], capacity=len(data), m=args.m,
                               ef_construction=args.ef_construction)
    graph.add_batch(ids, data)
    graph.save(path)


def run(args):
    ray = common.optional_peer("ray")
    if ray is None:
        print("\nshards: ray is not installed (pip install '.[ray]')")
        return
    import lumora
    import lumora_ray
    from lumora_ray.merge import merge_rows

    data = common.clustered(args.rows, args.dim)
    ids = np.arange(len(data), dtype=np.uint64)
    queries = common.queries_near(data, args.queries)
    ray.init(num_cpus=args.cpus, include_dashboard=False, log_to_driver=False)
    build_rows, search_rows, overhead_rows, figures = [], [], [], {}
    try:
        with tempfile.TemporaryDirectory() as folder:
            for kind in ("disk", "approx"):
                one_path = os.path.join(folder, f"one-{kind}.lmra")
                writer = write_store if kind == "disk" else write_graph
                extra = () if kind == "disk" else (args,)
                one_build = common.time_once(lambda: writer(lumora, ids, data, one_path, *extra))[0]
                params = {} if kind == "disk" else dict(m=args.m,
                                                        ef_construction=args.ef_construction)
                sharded_build, manifest = common.time_once(lambda: lumora_ray.build_shards(
                    {"id": ids, "vector": data}, kind=kind, dim=args.dim,
                    metric=lumora.Metric.L2, shards=args.shards,
                    out_dir=os.path.join(folder, kind), **params))
                build_rows.append((kind, f"{one_build:.2f} s", f"{sharded_build:.2f} s"))

                options = {} if kind == "disk" else {"ef_search": args.ef_search}
                one = (lumora.DiskIndex.open(one_path) if kind == "disk"
                       else lumora.ApproxIndex.load(one_path))
                one_seconds = best_seconds(lambda: one.search_batch(queries, K, **options),
                                           args.repeat)
                with lumora_ray.ShardedIndex.open(manifest) as sharded:
                    sharded_seconds, slowest, merge = sharded_and_slowest(
                        ray, lumora, merge_rows, sharded, manifest, kind, queries,
                        {"threads": 1, **options}, args.repeat)
                search_rows.append((kind, f"{args.queries / one_seconds:,.0f}",
                                    f"{args.queries / sharded_seconds:,.0f}"))
                overhead_rows.append((kind, f"{sharded_seconds * 1e3:.1f} ms",
                                      f"{slowest * 1e3:.1f} ms", f"{merge * 1e3:.2f} ms",
                                      f"{(sharded_seconds - slowest) / slowest:+.0%}"))
                figures[kind] = {"build_one_s": one_build, "build_sharded_s": sharded_build,
                                 "qps_one": args.queries / one_seconds,
                                 "qps_sharded": args.queries / sharded_seconds,
                                 "slowest_shard_s": slowest, "merge_s": merge}
    finally:
        ray.shutdown()
    title = (f"{args.rows:,} x {args.dim}, {args.shards} shards on {args.cpus} CPUs, "
             f"batches of {args.queries:,}, k={K}, ef_search={args.ef_search}")
    common.print_table(f"Build: one index vs build_shards ({title})",
                       ("kind", "one index", "sharded"), build_rows)
    common.print_table("Queries/s: one index (all cores) vs ShardedIndex (1 thread per shard)",
                       ("kind", "one index", "sharded"), search_rows)
    common.print_table("One sharded batch: wall time vs the slowest shard's own search_batch",
                       ("kind", "sharded call", "slowest shard", "merge", "overhead"),
                       overhead_rows)
    common.record("shards", {"rows": args.rows, "dim": args.dim, "shards": args.shards,
                             "cpus": args.cpus, "queries": args.queries, **figures})
