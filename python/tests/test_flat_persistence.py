"""FlatIndex.save / FlatIndex.load: the disk store file, shared with
DiskIndexBuilder and DiskIndex, and the reading of streams."""
import os
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest

from lumora import ApproxIndex, DiskIndex, DiskIndexBuilder, FlatIndex, Metric

METRICS = [Metric.L2, Metric.COSINE, Metric.DOT]


def flat_with(rows, metric, removed=()):
    index = FlatIndex(rows.shape[1], metric)
    if len(rows):
        index.add_batch(np.arange(100, 100 + len(rows), dtype=np.uint64), rows)
    for row_id in removed:
        index.remove(row_id)  # moves the last row into the gap
    return index


def builder_copy(index):
    """A builder fed the index's rows in row order."""
    builder = DiskIndexBuilder(index.dimension, index.metric)
    for row_id in index.ids():
        builder.add(int(row_id), index.get(int(row_id)))
    return builder


ROW_SETS = {
    "empty": np.zeros((0, 5), dtype=np.float32),
    "rows": np.random.default_rng(4).standard_normal((60, 5), dtype=np.float32),
}


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("rows, removed", [("empty", ()), ("rows", ()), ("rows", (100, 130))])
def test_save_writes_the_builders_bytes_and_loads_back(tmp_path, metric, rows, removed):
    index = flat_with(ROW_SETS[rows], metric, removed)
    index.save(tmp_path / "flat.lmra")
    builder_copy(index).save(str(tmp_path / "built.lmra"))
    assert (tmp_path / "flat.lmra").read_bytes() == (tmp_path / "built.lmra").read_bytes()

    loaded = FlatIndex.load(tmp_path / "flat.lmra")
    mapped = DiskIndex.open(tmp_path / "flat.lmra")
    assert (loaded.dimension, loaded.metric, len(loaded)) == (5, metric, len(index))
    assert list(loaded.ids()) == list(index.ids())
    for query in ROW_SETS["rows"][:4] + np.float32(0.25):
        assert loaded.search(query, 7) == index.search(query, 7) == mapped.search(query, 7)
    loaded.save(tmp_path / "again.lmra")
    assert (tmp_path / "again.lmra").read_bytes() == (tmp_path / "flat.lmra").read_bytes()


def test_save_replaces_the_file_atomically(tmp_path):
    path = tmp_path / "flat.lmra"
    path.write_bytes(b"old")
    os.chmod(path, 0o640)
    flat_with(ROW_SETS["rows"], Metric.L2).save(str(path))
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["flat.lmra"]  # no temporary file left
    assert len(FlatIndex.load(path)) == 60


def store_bytes(dim, count, metric=0, ids=None, values=None, version=1, reserved=0):
    ids = list(range(count)) if ids is None else ids
    values = [0.5] * (dim * count) if values is None else values
    return (b"LMRA" + struct.pack("<IQQII", version, dim, count, metric, reserved)
            + struct.pack(f"<{len(ids)}Q", *ids) + struct.pack(f"<{len(values)}f", *values))


# Every check of the store format, as DiskIndex.open words it.
CORRUPT_STORES = [
    ("too small", b"LMRA\x01\0\0\0", "file too small"),
    ("magic", b"XMRA" + store_bytes(2, 1)[4:], "invalid magic"),
    ("version", store_bytes(2, 1, version=2), "unsupported version: 2"),
    ("metric", store_bytes(2, 1, metric=7), "invalid metric in file"),
    ("reserved", store_bytes(2, 1, reserved=1), "reserved header bytes are not zero"),
    ("zero dimension", store_bytes(0, 1, ids=[1], values=[]), "zero dimension with vectors"),
    ("dimension", store_bytes(1 << 62, 0), "dimension overflows a byte count"),
    ("size", store_bytes(1 << 40, 1 << 30, ids=[], values=[]), "size overflow"),
    ("truncated", store_bytes(2, 2)[:-1], "file truncated"),
    ("longer", store_bytes(2, 2) + b"x", "file longer than its header declares"),
    ("not finite", store_bytes(2, 1, values=[1.0, float("nan")]),
     "corrupted file: vector values must be finite"),
    ("duplicate id", store_bytes(2, 2, ids=[5, 5]), "duplicate vector id"),
]


@pytest.mark.parametrize("name, data, message", CORRUPT_STORES, ids=[c[0] for c in CORRUPT_STORES])
def test_load_makes_every_check_of_open_with_its_message(tmp_path, name, data, message):
    path = tmp_path / "bad.lmra"
    path.write_bytes(data)
    for read in (DiskIndex.open, FlatIndex.load):
        with pytest.raises(ValueError) as caught:
            read(path)
        assert str(caught.value) == "corrupt file: " + message, read


def test_a_store_of_dimension_zero_opens_but_makes_no_flat_index(tmp_path):
    (tmp_path / "zero.lmra").write_bytes(store_bytes(0, 0))
    assert len(DiskIndex.open(tmp_path / "zero.lmra")) == 0
    with pytest.raises(ValueError) as caught:
        FlatIndex.load(tmp_path / "zero.lmra")
    with pytest.raises(ValueError) as created:
        FlatIndex(0)
    assert str(caught.value) == str(created.value)


# Streams: a writer still at work is waited for, and a header that claims
# more than the address space gives the regular file's verdict.

def graph_bytes(tmp_path):
    graph = ApproxIndex(5, seed=3)
    graph.add_batch(np.arange(40, dtype=np.uint64), ROW_SETS["rows"][:40])
    graph.save(tmp_path / "graph.lmra")
    return (tmp_path / "graph.lmra").read_bytes()


def store_file_bytes(tmp_path):
    flat_with(ROW_SETS["rows"], Metric.COSINE).save(tmp_path / "store.lmra")
    return (tmp_path / "store.lmra").read_bytes()


def read_through_pipe(read, data, delay):
    """`read` of a pipe whose writer starts after `delay` seconds."""
    read_end, write_end = os.pipe()

    def write():
        threading.Event().wait(delay)
        with os.fdopen(write_end, "wb") as out:
            out.write(data)

    writer = threading.Thread(target=write)
    writer.start()
    try:
        return read(f"/proc/self/fd/{read_end}")
    finally:
        writer.join()
        os.close(read_end)


@pytest.mark.parametrize("read, make", [
    (ApproxIndex.load, graph_bytes),
    (DiskIndex.open, store_file_bytes),
    (FlatIndex.load, store_file_bytes),
])
def test_a_stream_is_read_as_its_writer_delivers(tmp_path, read, make):
    data = make(tmp_path)
    regular = read(tmp_path / os.listdir(tmp_path)[0])
    streamed = read_through_pipe(read, data, delay=0.2)
    assert len(streamed) == len(regular)
    query = ROW_SETS["rows"][7]
    assert streamed.search(query, 5) == regular.search(query, 5)


@pytest.mark.parametrize("read", [DiskIndex.open, FlatIndex.load])
def test_a_stream_claiming_more_than_memory_is_truncated(tmp_path, read):
    data = store_bytes(1 << 36, 1024, ids=[], values=[])
    (tmp_path / "claims.lmra").write_bytes(data)
    for source in (lambda: read(tmp_path / "claims.lmra"),
                   lambda: read_through_pipe(read, data, delay=0)):
        with pytest.raises(ValueError) as caught:
            source()
        assert str(caught.value) == "corrupt file: file truncated"


def test_a_stdin_pipe_from_a_slow_writer_loads(tmp_path):
    # The shell form of the fault: `(sleep; cat file) | python ... load('/dev/stdin')`.
    (tmp_path / "graph.lmra").write_bytes(graph_bytes(tmp_path))
    script = "import lumora; print(len(lumora.ApproxIndex.load('/dev/stdin')))"
    shell = f"(sleep 0.3; cat graph.lmra) | {sys.executable} -c \"{script}\""
    done = subprocess.run(["bash", "-c", shell], cwd=tmp_path, capture_output=True, text=True,
                          check=True)
    assert done.stdout.strip() == "40"
