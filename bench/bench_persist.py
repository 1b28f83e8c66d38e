"""ApproxIndex.save and ApproxIndex.load against hnswlib and faiss.

One graph of the same shape (same metric, M=16, same ef_construction) is built
by each library over the same clustered float32 data; then each library
writes its graph to a file and reads it back, round-robin, best of
`--repeat`. Files are read right after being written, so every load reads
from the page cache.

`--metric` picks L2 (the default) or cosine. For cosine, lumora uses
Metric.COSINE, hnswlib its "cosine" space (which stores the rows scaled to
length 1), and faiss an IndexHNSWFlat with METRIC_INNER_PRODUCT over the rows
scaled to length 1, which ranks as cosine does.

ApproxIndex.save streams through an 8 KiB buffer into a temporary file,
fsyncs it, renames it over the destination and fsyncs the directory;
hnswlib's save_index and faiss's write_index do not sync, so the save figures
include a flush to the device only on our side. ApproxIndex.load decodes the
file as it reads it through a 1 MiB buffer, checks every structural and
cross-field rule (neighbour slots, levels, id map, finite values) and
rebuilds the index; hnswlib's load_index
and faiss's read_index copy their structures with far fewer checks.

Two more tables measure lumora against its own baselines:
- FlatIndex.save / FlatIndex.load of `--flat-rows` x `--flat-dim` (a store
  file) against np.save / np.load of the same float32 array plus
  np.isfinite over it (the check every load makes); np.save neither syncs
  nor renames, FlatIndex.save does both, so the save is also set against
  np.save followed by an fsync of its file. Target: within 1.2x.
- A pickle round trip (pickle.dumps then pickle.loads) of the ApproxIndex
  above against ApproxIndex.save plus ApproxIndex.load through a file on
  tmpfs (/dev/shm where it exists). Target: at most 1.2x.
"""
import pickle
import os
import tempfile

import numpy as np

import common


def add_arguments(parser):
    parser.add_argument("--rows", type=int, default=100_000, help="stored vectors")
    parser.add_argument("--dim", type=int, default=128, help="vector dimension")
    parser.add_argument("--repeat", type=int, default=5, help="timing rounds (best kept)")
    parser.add_argument("--m", type=int, default=16, help="graph M")
    parser.add_argument("--metric", choices=("l2", "cosine"), default="l2", help="distance")
    # The file does not depend on the beam width much; a smaller one keeps
    # the three builds short.
    parser.add_argument("--persist-ef-construction", type=int, default=100,
                        help="construction beam of the graphs written")
    parser.add_argument("--flat-rows", type=int, default=100_000,
                        help="rows of the FlatIndex saved and loaded")
    parser.add_argument("--flat-dim", type=int, default=768,
                        help="dimension of the FlatIndex saved and loaded")


class Lumora:
    name = "lumora"

    def __init__(self, lumora, data, args):
        self.lumora = lumora
        metric = lumora.Metric.COSINE if args.metric == "cosine" else lumora.Metric.L2
        self.index = lumora.ApproxIndex(data.shape[1], metric, capacity=len(data),
                                        m=args.m, ef_construction=args.persist_ef_construction)
        self.index.add_batch(np.arange(len(data), dtype=np.uint64), data)

    def save(self, path):
        self.index.save(path)

    def load(self, path):
        return self.lumora.ApproxIndex.load(path)


class Hnswlib:
    name = "hnswlib"

    def __init__(self, hnswlib, data, args):
        self.hnswlib = hnswlib
        self.dim = data.shape[1]
        self.space = "cosine" if args.metric == "cosine" else "l2"
        self.index = hnswlib.Index(space=self.space, dim=self.dim)
        self.index.init_index(max_elements=len(data), M=args.m,
                              ef_construction=args.persist_ef_construction, random_seed=42)
        self.index.add_items(data, np.arange(len(data)), num_threads=2)

    def save(self, path):
        self.index.save_index(path)

    def load(self, path):
        index = self.hnswlib.Index(space=self.space, dim=self.dim)
        index.load_index(path)
        return index


class Faiss:
    name = "faiss"

    def __init__(self, faiss, data, args):
        self.faiss = faiss
        if args.metric == "cosine":
            self.index = faiss.IndexHNSWFlat(data.shape[1], args.m, faiss.METRIC_INNER_PRODUCT)
            data = unit_rows(data)
        else:
            self.index = faiss.IndexHNSWFlat(data.shape[1], args.m)
        self.index.hnsw.efConstruction = args.persist_ef_construction
        self.index.add(data)

    def save(self, path):
        self.faiss.write_index(self.index, path)

    def load(self, path):
        return self.faiss.read_index(path)


def unit_rows(vectors):
    """Rows scaled to length 1: on them the inner product ranks as cosine does."""
    norms = np.linalg.norm(vectors, axis=-1, keepdims=True)
    return np.ascontiguousarray(vectors / norms, dtype=np.float32)


def best_times(libraries, paths, repeat):
    """Best save and load seconds of each library, measured round-robin."""
    best = {lib.name: {"save": float("inf"), "load": float("inf")} for lib in libraries}
    for _ in range(repeat):
        for lib in libraries:
            path = paths[lib.name]
            best[lib.name]["save"] = min(best[lib.name]["save"],
                                         common.time_once(lambda: lib.save(path))[0])
            seconds, loaded = common.time_once(lambda: lib.load(path))
            del loaded
            best[lib.name]["load"] = min(best[lib.name]["load"], seconds)
    return best


def best_of(repeat, action):
    return min(common.time_once(action)[0] for _ in range(repeat))


def flat_against_numpy(lumora, args, directory):
    """Best seconds of FlatIndex save and load, and of np.save and np.load
    plus isfinite, over the same rows."""
    data = common.clustered(args.flat_rows, args.flat_dim)
    index = lumora.FlatIndex(args.flat_dim)
    index.add_batch(np.arange(len(data), dtype=np.uint64), data)
    ours, theirs = os.path.join(directory, "flat.lmra"), os.path.join(directory, "flat.npy")

    def numpy_load():
        loaded = np.load(theirs)
        assert np.isfinite(loaded).all()

    def numpy_save_synced():
        with open(theirs, "wb") as out:
            np.save(out, data)
            out.flush()
            os.fsync(out.fileno())

    times = {"FlatIndex": (best_of(args.repeat, lambda: index.save(ours)),
                           best_of(args.repeat, lambda: lumora.FlatIndex.load(ours))),
             "numpy": (best_of(args.repeat, lambda: np.save(theirs, data)),
                       best_of(args.repeat, numpy_load)),
             "numpy synced": (best_of(args.repeat, numpy_save_synced), None)}
    return times, os.path.getsize(ours)


def pickle_against_files(lumora, index, repeat):
    """Best seconds of a pickle round trip of `index` and of save + load
    through a file on tmpfs."""
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=shm) as directory:
        path = os.path.join(directory, "graph.lmra")

        def through_file():
            index.save(path)
            return lumora.ApproxIndex.load(path)

        return (best_of(repeat, lambda: pickle.loads(pickle.dumps(index, protocol=5))),
                best_of(repeat, through_file))


def rate(size, seconds):
    return f"{size / seconds / 1e6:,.0f} MB/s"


def run(args):
    import lumora

    data = common.clustered(args.rows, args.dim)
    libraries = [Lumora(lumora, data, args)]
    for name, cls in (("hnswlib", Hnswlib), ("faiss", Faiss)):
        module = common.optional_peer(name)
        if module is not None:
            libraries.append(cls(module, data, args))

    with tempfile.TemporaryDirectory(dir=os.getcwd()) as directory:
        paths = {lib.name: os.path.join(directory, lib.name + ".bin") for lib in libraries}
        times = best_times(libraries, paths, args.repeat)
        sizes = {name: os.path.getsize(path) for name, path in paths.items()}
        flat_times, flat_size = flat_against_numpy(lumora, args, directory)
    pickled, through_file = pickle_against_files(lumora, libraries[0].index, args.repeat)

    ours = times["lumora"]
    rows = []
    for lib in libraries:
        t, size = times[lib.name], sizes[lib.name]
        rows.append([lib.name, common.format_bytes(size),
                     f"{t['save'] * 1e3:,.1f} ms", rate(size, t["save"]),
                     f"{t['load'] * 1e3:,.1f} ms", rate(size, t["load"]),
                     f"{ours['load'] / t['load']:.2f}"])
    for name in ("hnswlib", "faiss"):
        if name not in times:
            rows.append([name] + [common.NOT_INSTALLED] * 6)
    common.print_table(
        f"ApproxIndex save/load, {args.rows:,} x {args.dim}, {args.metric}, M={args.m} "
        f"(load ratio = lumora load time / this library's load time; target <= 1.0 vs hnswlib)",
        ["library", "file", "save", "save rate", "load", "load rate", "load ratio"],
        rows)

    (save, load), (np_save, np_load) = flat_times["FlatIndex"], flat_times["numpy"]
    np_synced = flat_times["numpy synced"][0]
    common.print_table(
        f"FlatIndex save/load, {args.flat_rows:,} x {args.flat_dim} "
        f"(ratio = FlatIndex / numpy; target <= 1.2)",
        ["step", "FlatIndex", "numpy", "ratio"],
        [["save", f"{save * 1e3:,.1f} ms", f"{np_save * 1e3:,.1f} ms", f"{save / np_save:.2f}"],
         ["save (numpy + fsync)", f"{save * 1e3:,.1f} ms", f"{np_synced * 1e3:,.1f} ms",
          f"{save / np_synced:.2f}"],
         ["load", f"{load * 1e3:,.1f} ms", f"{np_load * 1e3:,.1f} ms (+ isfinite)",
          f"{load / np_load:.2f}"],
         ["file", common.format_bytes(flat_size), "", ""]])
    common.print_table(
        f"ApproxIndex pickle round trip, {args.rows:,} x {args.dim} "
        f"(ratio = pickle / save + load on tmpfs; target <= 1.2)",
        ["pickle.dumps + loads", "save + load (tmpfs)", "ratio"],
        [[f"{pickled * 1e3:,.1f} ms", f"{through_file * 1e3:,.1f} ms",
          f"{pickled / through_file:.2f}"]])
