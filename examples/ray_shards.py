"""Sharded build and search on a local Ray cluster.

    pip install ".[ray]"      # from the source tree: Ray with ray.data
    python examples/ray_shards.py [--rows N] [--shards S] [--queries Q]

Builds 4 exact (DiskIndex) shards and 4 approximate (ApproxIndex) shards
from 200,000 generated vectors of dimension 64, searches both as one index,
checks the exact answer against a single FlatIndex over every row (it must
be identical) and the approximate one for recall, and prints the timings.
"""
import argparse
import tempfile
import time

import numpy as np
import numpy.typing as npt
import ray

import lumora
import lumora_ray

DIM = 64
K = 10


def generated_rows(n: int, seed: int = 3) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.float32]]:
    """Clustered vectors under scattered 64-bit ids (not 0..n-1)."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((64, DIM), dtype=np.float32)
    noise = rng.standard_normal((n, DIM), dtype=np.float32) * np.float32(0.3)
    vectors = np.ascontiguousarray(centres[rng.integers(0, 64, size=n)] + noise)
    ids = rng.permutation(n).astype(np.uint64) * np.uint64(0x9E3779B1) + np.uint64(12345)
    return ids, vectors


def timed(label: str, start: float) -> float:
    elapsed = time.perf_counter() - start
    print(f"  {label:<38} {elapsed:7.2f} s")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--shards", type=int, default=4)
    parser.add_argument("--queries", type=int, default=1_000)
    args = parser.parse_args()

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    ids, vectors = generated_rows(args.rows)
    queries = vectors[:args.queries] + np.float32(0.05)
    columns = {"id": ids, "vector": vectors}
    print(f"{args.rows:,} vectors of dimension {DIM}, {args.shards} shards, "
          f"{args.queries:,} queries, k={K}")

    start = time.perf_counter()
    flat = lumora.FlatIndex(DIM)
    flat.add_batch(ids, vectors)
    truth_ids, truth_distances = flat.search_batch(queries, K)
    timed("one FlatIndex: add + search_batch", start)

    with tempfile.TemporaryDirectory() as folder:
        start = time.perf_counter()
        manifest = lumora_ray.build_shards(columns, kind="disk", dim=DIM,
                                           metric=lumora.Metric.L2, shards=args.shards,
                                           out_dir=f"{folder}/disk")
        timed("build_shards(kind='disk')", start)
        start = time.perf_counter()
        with lumora_ray.ShardedIndex.open(manifest) as exact:
            timed("ShardedIndex.open (actors start)", start)
            start = time.perf_counter()
            found_ids, found_distances = exact.search_batch(queries, K)
            timed("exact search_batch", start)
        identical = (np.array_equal(found_ids, truth_ids)
                     and np.array_equal(found_distances.view(np.uint32),
                                        truth_distances.view(np.uint32)))
        print(f"  exact shards identical to one FlatIndex: {identical}")

        start = time.perf_counter()
        manifest = lumora_ray.build_shards(columns, kind="approx", dim=DIM,
                                           metric=lumora.Metric.L2, shards=args.shards,
                                           out_dir=f"{folder}/approx", m=16,
                                           ef_construction=100, seed=42,
                                           relink=True)
        timed("build_shards(kind='approx', relink)", start)
        with lumora_ray.ShardedIndex.open(manifest) as graph:
            start = time.perf_counter()
            found_ids, _ = graph.search_batch(queries, K, ef_search=64)
            timed("approx search_batch (ef_search=64)", start)
        hits = sum(len(set(row) & set(truth)) for row, truth in
                   zip(found_ids.tolist(), truth_ids.tolist()))
        print(f"  approx shards recall@{K}: {hits / (K * len(queries)):.3f}")
    ray.shutdown()
    if not identical:
        raise SystemExit("the exact shards disagree with the FlatIndex")


if __name__ == "__main__":
    main()
