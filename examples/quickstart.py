"""A tour of lumora on a small, deterministic data set.

    python examples/quickstart.py [--data vectors.npy] [--queries N]

Without --data it builds 20,000 clustered float32 vectors of dimension 128
from a fixed seed, so every run prints the same hits. With --data it uses
your own 2-D array (any float dtype; it is converted to float32).
"""
import argparse
import os
import tempfile
import time

import numpy as np
import numpy.typing as npt

import lumora

Vectors = npt.NDArray[np.float32]
# Rows of the data set the queries were made from, and the query vectors.
Queries = tuple[npt.NDArray[np.int64], Vectors]

SEED = 7


def clustered_vectors(n: int = 20_000, dim: int = 128, clusters: int = 32,
                      seed: int = SEED) -> Vectors:
    """Deterministic clustered data: points scattered around random centres."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim), dtype=np.float32)
    labels = rng.integers(0, clusters, size=n)
    noise = rng.standard_normal((n, dim), dtype=np.float32) * np.float32(0.2)
    return np.ascontiguousarray(centres[labels] + noise, dtype=np.float32)


def pick_queries(data: Vectors, count: int, seed: int = SEED + 1) -> Queries:
    """Slightly perturbed copies of stored rows: their own row should win."""
    rng = np.random.default_rng(seed)
    rows = rng.choice(len(data), size=count, replace=False)
    noise = rng.standard_normal((count, data.shape[1]), dtype=np.float32) * np.float32(0.01)
    return rows, np.ascontiguousarray(data[rows] + noise, dtype=np.float32)


def show_metrics() -> None:
    """The three metrics and the distance each gives for the same two vectors."""
    print("== Metrics ==")
    a = [1.0, 2.0, 3.0]
    b = [2.0, 0.0, 1.0]
    print(f"a = {a}, b = {b}  (smaller distance means more similar)")
    for metric in (lumora.Metric.L2, lumora.Metric.COSINE, lumora.Metric.DOT):
        index = lumora.FlatIndex(3, metric)
        index.add(0, a)
        [(_, distance)] = index.search(b, 1)
        print(f"  {metric!s:<14} distance(a, b) = {distance:.4f}")
    print()


def show_flat(data: Vectors, queries: Queries) -> None:
    """Exact search: a FlatIndex scans every stored vector for each query."""
    print("== FlatIndex (exact, brute force) ==")
    rows, query_vectors = queries
    index = lumora.FlatIndex(data.shape[1], lumora.Metric.L2)
    ids = np.arange(len(data), dtype=np.uint64)
    start = time.perf_counter()
    index.add_batch(ids, data)
    print(f"added {len(index):,} vectors of dimension {index.dimension} "
          f"in {(time.perf_counter() - start) * 1e3:.1f} ms")
    for row, query in zip(rows, query_vectors):
        start = time.perf_counter()
        hits = index.search(query, 5)
        elapsed = time.perf_counter() - start
        shown = ", ".join(f"{hit_id}:{distance:.3f}" for hit_id, distance in hits)
        print(f"  query near row {row:>6}: {elapsed * 1e3:6.2f} ms  top 5 [{shown}]")
    print()


def print_top_hits(index: lumora.ApproxIndex, rows: npt.NDArray[np.int64],
                   query_vectors: Vectors) -> None:
    for row, query in zip(rows, query_vectors):
        hit_id, distance = index.search(query, 5)[0]
        print(f"  query near row {row:>6}: top hit {hit_id} ({distance:.3f})")


def print_recall(index: lumora.ApproxIndex, probes: Vectors, truth: list[set[int]]) -> None:
    """Recall@10 against the exact answers and queries per second, per ef."""
    for ef in (10, 40, 160):
        start = time.perf_counter()
        found = [{hit for hit, _ in index.search(probe, 10, ef_search=ef)} for probe in probes]
        qps = len(probes) / (time.perf_counter() - start)
        recall = sum(len(f & t) for f, t in zip(found, truth)) / sum(len(t) for t in truth)
        print(f"  ef_search={ef:<4} recall@10 vs FlatIndex {recall:.3f}, {qps:,.0f} queries/s")


def show_approx(data: Vectors, queries: Queries) -> None:
    """Approximate search: an HNSW graph, checked against the exact FlatIndex."""
    print("== ApproxIndex (HNSW graph) ==")
    rows, query_vectors = queries
    ids = np.arange(len(data), dtype=np.uint64)
    index = lumora.ApproxIndex(data.shape[1], lumora.Metric.L2, capacity=len(data))
    start = time.perf_counter()
    index.add_batch(ids, data)
    print(f"built a graph over {len(index):,} vectors (M={index.m}, "
          f"ef_construction={index.ef_construction}) in {time.perf_counter() - start:.2f} s")
    print_top_hits(index, rows, query_vectors)
    flat = lumora.FlatIndex(data.shape[1], lumora.Metric.L2)
    flat.add_batch(ids, data)
    _, probes = pick_queries(data, min(200, len(data)), seed=SEED + 2)
    truth = [{hit for hit, _ in flat.search(probe, 10)} for probe in probes]
    print_recall(index, probes, truth)
    # relink() chooses every neighbour list anew (diversity first) and
    # reconnects whatever a search could not reach: an explicit extra pass,
    # since it changes the topology the seed gave.
    start = time.perf_counter()
    index.relink()
    print(f"relinked the graph on every core in {time.perf_counter() - start:.2f} s")
    print_top_hits(index, rows, query_vectors)
    print_recall(index, probes, truth)
    # bulk_add builds in one step, on every core, a graph that needs no
    # relink: the same file whatever the thread count.
    built = lumora.ApproxIndex(data.shape[1], lumora.Metric.L2, capacity=len(data))
    start = time.perf_counter()
    built.bulk_add(ids, data)
    print(f"bulk_add built the graph on every core in {time.perf_counter() - start:.2f} s")
    print_recall(built, probes, truth)
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "graph.lmra")
        start = time.perf_counter()
        index.save(path)
        saved = time.perf_counter() - start
        start = time.perf_counter()
        loaded = lumora.ApproxIndex.load(path)
        print(f"saved the graph ({os.path.getsize(path) / 2**20:.1f} MiB) in {saved * 1e3:.1f} ms; "
              f"loaded and validated in {(time.perf_counter() - start) * 1e3:.1f} ms")
    same = all(loaded.search(probe, 10) == index.search(probe, 10) for probe in probes)
    print(f"  the loaded graph answers {'the same' if same else 'DIFFERENTLY'} "
          f"on {len(probes)} queries")
    print()


def show_disk(data: Vectors, queries: Queries) -> None:
    """A disk store: built in memory, saved atomically, then searched from a mapping."""
    print("== DiskIndex (exact, memory-mapped file) ==")
    rows, query_vectors = queries
    builder = lumora.DiskIndexBuilder(data.shape[1], lumora.Metric.L2)
    for row_id, row in enumerate(data):
        builder.add(row_id, row)
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "vectors.lmra")
        start = time.perf_counter()
        builder.save(path)
        saved = time.perf_counter() - start
        start = time.perf_counter()
        index = lumora.DiskIndex.open(path)
        opened = time.perf_counter() - start
        print(f"saved {len(builder):,} vectors ({os.path.getsize(path) / 2**20:.1f} MiB) "
              f"in {saved * 1e3:.1f} ms; opened and validated in {opened * 1e3:.1f} ms")
        flat = lumora.FlatIndex(data.shape[1], lumora.Metric.L2)
        flat.add_batch(np.arange(len(data), dtype=np.uint64), data)
        for row, query in zip(rows, query_vectors):
            hits = index.search(query, 5)
            verdict = "same as FlatIndex" if hits == flat.search(query, 5) else "DIFFERS from FlatIndex"
            print(f"  query near row {row:>6}: top hit {hits[0][0]} ({hits[0][1]:.3f}), {verdict}")
        del index  # unmaps the file before the directory goes away
    print()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", help="a .npy file holding a 2-D array of vectors")
    parser.add_argument("--queries", type=int, default=5, help="number of queries to run")
    args = parser.parse_args()

    if args.data:
        data = np.ascontiguousarray(np.load(args.data), dtype=np.float32)
        if data.ndim != 2:
            parser.error(f"{args.data} must hold a 2-D array, not {data.ndim}-D")
    else:
        data = clustered_vectors()
    queries = pick_queries(data, min(args.queries, len(data)))

    print(f"lumora {lumora.__version__}: {len(data):,} vectors of dimension {data.shape[1]}\n")
    show_metrics()
    show_flat(data, queries)
    show_approx(data, queries)
    show_disk(data, queries)


if __name__ == "__main__":
    main()
