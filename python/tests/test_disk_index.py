"""DiskIndexBuilder and DiskIndex: files written by one, mapped by the other."""
import errno
import os
import pathlib
import threading

import numpy as np
import pytest

import lumora
from lumora import DiskIndex, DiskIndexBuilder, FlatIndex, Metric


def build(path, rows, metric=Metric.L2, first_id=0):
    """Saves `rows` (a 2-D float32 array) with ids first_id, first_id + 1, ..."""
    builder = DiskIndexBuilder(rows.shape[1], metric)
    for offset, row in enumerate(rows):
        builder.add(first_id + offset, row)
    builder.save(path)
    return builder


@pytest.fixture
def rows():
    rng = np.random.default_rng(3)
    return rng.standard_normal((200, 12), dtype=np.float32)


@pytest.mark.parametrize("metric", [Metric.L2, Metric.COSINE, Metric.DOT])
def test_round_trip_matches_builder_and_flat_index(tmp_path, rows, metric):
    path = tmp_path / "store.bin"
    builder = build(path, rows, metric)  # a pathlib.Path here, a str below
    index = DiskIndex.open(str(path))

    assert (index.size(), len(index), index.dimension) == (builder.size(), len(builder), 12)
    assert index.metric is metric
    for row_id in (0, 57, 199):
        stored = index.get(row_id)
        assert np.array(stored, dtype=np.float32).tobytes() == rows[row_id].tobytes()
        assert index.get_vector(row_id) == stored
        assert index.contains(row_id)
    assert not index.contains(200)

    flat = FlatIndex(12, metric)
    flat.add_batch(np.arange(200, dtype=np.uint64), rows)
    for query in rows[:5] + np.float32(0.1):
        assert index.search(query, 7) == flat.search(query, 7)
    assert index.search(rows[0], 1000) == flat.search(rows[0], 1000)


def test_builder_without_metric_writes_l2(tmp_path):
    builder = DiskIndexBuilder(dim=2)
    builder.add(id=9, vector=[0.5, -0.0])
    builder.save(path=tmp_path / "l2.bin")
    data = (tmp_path / "l2.bin").read_bytes()
    assert data[24:28] == b"\0\0\0\0"
    assert DiskIndex.open(tmp_path / "l2.bin").metric is Metric.L2


def test_disk_index_has_no_constructor_and_open_is_static(tmp_path, rows):
    with pytest.raises(TypeError):
        DiskIndex()
    build(tmp_path / "a.bin", rows[:3])
    build(tmp_path / "b.bin", rows[:5])
    first = DiskIndex.open(tmp_path / "a.bin")
    second = first.open(tmp_path / "b.bin")
    assert (len(first), len(second)) == (3, 5)


def test_missing_file_and_directory(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        DiskIndex.open(tmp_path / "absent.bin")
    assert missing.value.args[0].startswith("open: ")
    assert missing.value.errno == errno.ENOENT
    with pytest.raises(OSError) as directory:
        DiskIndex.open(tmp_path)
    assert not isinstance(directory.value, FileNotFoundError)
    assert directory.value.args[0] == "open: Is a directory (os error 21)"


def test_truncated_file_is_corrupt(tmp_path, rows):
    path = tmp_path / "store.bin"
    build(path, rows[:4])
    path.write_bytes(path.read_bytes()[:-1])
    with pytest.raises(ValueError, match="(?m)^corrupt file: file truncated$"):
        DiskIndex.open(path)


def test_graph_file_fails_at_the_version_check(tmp_path, rows):
    graph = lumora.ApproxIndex(12)
    for row_id, row in enumerate(rows[:10]):
        graph.add(row_id, row)
    graph.save(tmp_path / "graph.bin")
    with pytest.raises(ValueError, match="(?m)^corrupt file: unsupported version: 2$"):
        DiskIndex.open(tmp_path / "graph.bin")


def test_open_index_keeps_the_file_it_mapped(tmp_path, rows):
    path = tmp_path / "live.bin"
    build(path, rows[:3])
    old = DiskIndex.open(path)
    build(path, rows[3:10], Metric.DOT, first_id=100)  # replaces the file

    assert (len(old), old.metric) == (3, Metric.L2)
    assert old.get(2) == rows[2].tolist()
    assert sorted(hit_id for hit_id, _ in old.search(rows[4], 10)) == [0, 1, 2]
    new = DiskIndex.open(path)
    assert (len(new), new.metric, new.contains(2), new.get(100)) == (7, Metric.DOT, False, rows[3].tolist())


def test_add_during_save_waits_and_misses_the_file(tmp_path):
    # Large enough that the save is still writing when the add arrives.
    rows = np.ones((60_000, 256), dtype=np.float32)
    builder = DiskIndexBuilder(256)
    for row_id, row in enumerate(rows):
        builder.add(row_id, row)
    path = tmp_path / "big.bin"
    saver = threading.Thread(target=builder.save, args=(path,))
    saver.start()
    # The temporary file exists only while the save holds the builder lock.
    while saver.is_alive() and not any(name.endswith(".tmp") for name in os.listdir(tmp_path)):
        pass
    saving = saver.is_alive()
    builder.add(10**9, rows[0])
    renamed = path.exists()
    saver.join()

    assert saving, "the save ended before the add was issued; make it larger"
    assert renamed  # the add returned only after the file took its name
    assert len(builder) == 60_001
    saved = DiskIndex.open(path)
    assert len(saved) == 60_000 and not saved.contains(10**9)


def note_of(error):
    return getattr(error, "__notes__", [])


@pytest.mark.parametrize(
    "call, exception, message, notes",
    [
        (lambda ix, b: ix.search([1.0, 2.0], -1), ValueError,
         "size out of range for an unsigned integer", ["while processing 'k'"]),
        (lambda ix, b: ix.search([1.0, 2.0], "3"), TypeError, None, ["while processing 'k'"]),
        (lambda ix, b: ix.search([1.0], 3), ValueError, "dimension mismatch: expected 2, got 1", []),
        (lambda ix, b: ix.search("ab", 3), TypeError, None, []),
        (lambda ix, b: ix.search([1.0, float("nan")], 0), ValueError,
         "query must contain only finite values", []),
        (lambda ix, b: ix.search([1.0, 2.0], 0), ValueError, "k must be > 0", []),
        (lambda ix, b: ix.get(-1), ValueError, "id out of range for an unsigned integer",
         ["while processing 'id'"]),
        (lambda ix, b: ix.get(42), KeyError, "vector not found: 42", []),
        (lambda ix, b: ix.get_vector(2**64), ValueError, "id out of range for an unsigned integer",
         ["while processing 'id'"]),
        (lambda ix, b: ix.contains(1.5), TypeError, None, ["while processing 'id'"]),
        (lambda ix, b: ix.search([1.0, 2.0]), TypeError,
         "DiskIndex.search() missing 1 required positional argument: 'k'", []),
        (lambda ix, b: ix.size(1), TypeError, None, []),
        (lambda ix, b: DiskIndex.open(b"store.bin"), TypeError,
         "'bytes' object is not an instance of 'str'", ["while processing 'path'"]),
        (lambda ix, b: DiskIndex.open(None), TypeError, None, ["while processing 'path'"]),
        (lambda ix, b: DiskIndex.open(), TypeError,
         "DiskIndex.open() missing 1 required positional argument: 'path'", []),
        (lambda ix, b: DiskIndexBuilder(0), ValueError, "dimension must be > 0", []),
        (lambda ix, b: DiskIndexBuilder(2**62), ValueError,
         "invalid parameter: dim * size_of::<f32>() overflows usize", []),
        (lambda ix, b: DiskIndexBuilder(-1), ValueError, "size out of range for an unsigned integer",
         ["while processing 'dim'"]),
        (lambda ix, b: DiskIndexBuilder(2, None), TypeError, "'None' is not an instance of 'Metric'",
         ["while processing 'metric'"]),
        (lambda ix, b: DiskIndexBuilder(2, metric="L2"), TypeError,
         "'str' object is not an instance of 'Metric'", ["while processing 'metric'"]),
        (lambda ix, b: DiskIndexBuilder(2, Metric.L2, 3), TypeError,
         "DiskIndexBuilder.__new__() takes from 1 to 2 positional arguments but 3 were given", []),
        (lambda ix, b: b.add(1), TypeError,
         "DiskIndexBuilder.add() missing 1 required positional argument: 'vector'", []),
        (lambda ix, b: b.add(-1, [1.0, 2.0]), ValueError, "id out of range for an unsigned integer",
         ["while processing 'id'"]),
        (lambda ix, b: b.add(5, [1.0]), ValueError, "dimension mismatch: expected 2, got 1", []),
        (lambda ix, b: b.add(5, [1.0, float("inf")]), ValueError,
         "vector must contain only finite values", []),
        (lambda ix, b: b.add(1, [3.0, 3.0]), ValueError, "duplicate id: 1", []),
        (lambda ix, b: b.save(3), TypeError, None, ["while processing 'path'"]),
        (lambda ix, b: b.save(pathlib.Path("/nonexistent-dir/x.bin")), FileNotFoundError, None,
         ["while saving '/nonexistent-dir/x.bin'"]),
    ],
)
def test_argument_and_engine_errors(tmp_path, call, exception, message, notes):
    builder = DiskIndexBuilder(2)
    builder.add(1, [1.0, 2.0])
    builder.save(tmp_path / "small.bin")
    index = DiskIndex.open(tmp_path / "small.bin")

    with pytest.raises(exception) as raised:
        call(index, builder)
    if message is not None:
        assert raised.value.args[0] == message
    assert note_of(raised.value) == notes
    # Nothing changed: the builder still holds exactly its one vector.
    assert len(builder) == 1 and len(index) == 1
