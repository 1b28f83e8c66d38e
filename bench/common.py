"""Shared helpers for the benchmarks: data, timing, memory, tables, peers.

Every benchmark module imports from here so that all sub-commands use the
same data, the same clock and the same table layout.
"""
import importlib
import os
import time

import numpy as np

DEFAULT_SEED = 20240611
NOT_INSTALLED = "not installed"

# Figures a sub-command leaves for `bench.py --results` to write out (and
# bench/plot.py to draw), keyed by sub-command name.
RESULTS = {}


def record(name, figures):
    RESULTS[name] = figures


def clustered(n, dim, seed=DEFAULT_SEED, clusters=64, spread=0.15):
    """`n` float32 vectors of dimension `dim` around `clusters` centres.

    Deterministic for a given (n, dim, seed, clusters, spread): the same call
    returns the same bytes on every machine, so runs are comparable.
    """
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim), dtype=np.float32)
    labels = rng.integers(0, clusters, size=n)
    noise = rng.standard_normal((n, dim), dtype=np.float32) * np.float32(spread)
    return np.ascontiguousarray(centres[labels] + noise, dtype=np.float32)


def overlapping(n, queries, dim, seed=DEFAULT_SEED, blobs=100, spreads=(0.5, 1.0)):
    """(data, queries): `n` and `queries` float32 vectors drawn from one
    mixture of `blobs` Gaussian blobs around unit-normal centres, each blob
    with its own spread drawn from `spreads`. The blobs overlap, and the
    queries are fresh draws from the mixture, not perturbed stored rows.
    Deterministic for given arguments."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((blobs, dim), dtype=np.float32)
    spread = rng.uniform(*spreads, size=blobs).astype(np.float32)
    labels = rng.integers(0, blobs, size=n + queries)
    noise = rng.standard_normal((n + queries, dim), dtype=np.float32) * spread[labels, None]
    points = np.ascontiguousarray(centres[labels] + noise, dtype=np.float32)
    return points[:n].copy(), points[n:].copy()


def read_bandwidth_gbs(megabytes=256, repeat=5):
    """Single-core read bandwidth in GB/s: the best of `repeat` sums over a
    buffer far larger than the caches. A shared or throttled machine shows
    here first, so it is printed beside the figures it explains."""
    buffer = np.ones(megabytes << 18, dtype=np.float32)
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        buffer.sum()
        best = min(best, time.perf_counter() - start)
    return buffer.nbytes / best / 1e9


def queries_near(data, count, seed=DEFAULT_SEED + 1, spread=0.05):
    """`count` queries close to (but not equal to) randomly chosen rows."""
    rng = np.random.default_rng(seed)
    rows = data[rng.integers(0, len(data), size=count)]
    noise = rng.standard_normal(rows.shape, dtype=np.float32) * np.float32(spread)
    return np.ascontiguousarray(rows + noise, dtype=np.float32)


def time_per_call(fn, items, repeat=3):
    """Best-of-`repeat` mean seconds per call of `fn(item)` over `items`."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for item in items:
            fn(item)
        best = min(best, (time.perf_counter() - start) / len(items))
    return best


def interleaved_per_query(searchers, queries, repeat):
    """Best seconds per query for each searcher, measured round-robin so that
    every library sees the same machine load."""
    best = {name: float("inf") for name in searchers}
    for _ in range(repeat):
        for name, search in searchers.items():
            best[name] = min(best[name], time_per_call(search, queries, repeat=1))
    return best


def time_once(fn):
    """(seconds, result) of one call of `fn()`."""
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def rss_bytes():
    """Current resident set size of this process in bytes (Linux)."""
    with open("/proc/self/statm") as statm:
        resident_pages = int(statm.read().split()[1])
    return resident_pages * os.sysconf("SC_PAGE_SIZE")


def reset_peak_rss():
    """Restarts the peak resident set size from the current one (Linux)."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def peak_rss_bytes():
    """Peak resident set size of this process in bytes (Linux)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def optional_peer(module_name):
    """The peer library's module, or None when it is not installed."""
    try:
        return importlib.import_module(module_name)
    except ImportError:
        return None


def single_thread_faiss():
    """faiss set to one OpenMP thread, like every library here, or None."""
    faiss = optional_peer("faiss")
    if faiss is not None:
        faiss.omp_set_num_threads(1)
    return faiss


def peer_cell(module, measure):
    """`measure()` when the peer is present, else the "not installed" marker."""
    return measure() if module is not None else NOT_INSTALLED


def format_micros(seconds):
    if not isinstance(seconds, float):
        return str(seconds)
    return f"{seconds * 1e6:,.1f} us"


def format_bytes(count):
    if not isinstance(count, (int, float)):
        return str(count)
    return f"{count / (1 << 20):,.1f} MiB"


def ratio(ours, theirs):
    """How many times faster `ours` is than `theirs` (both seconds per op).

    Values above 1.00x mean lumora is faster; a missing peer gives its marker.
    """
    if not isinstance(ours, float) or not isinstance(theirs, float):
        return theirs if isinstance(theirs, str) else "-"
    return f"{theirs / ours:.2f}x"


def print_table(title, header, rows):
    """Prints a left-aligned text table with a title line and a rule."""
    cells = [[str(c) for c in header]] + [[str(c) for c in row] for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    line = lambda row: "  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip()
    print()
    print(title)
    print(line(cells[0]))
    print("  ".join("-" * w for w in widths))
    for row in cells[1:]:
        print(line(row))
