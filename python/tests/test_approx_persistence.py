"""ApproxIndex.save and ApproxIndex.load: the Python surface, round trips
through the file system, legacy files, and the errors a bad path or a bad
file raises."""
import os
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

from lumora import ApproxIndex, Metric

DIM = 6


def build(count=120, capacity=1000, seed=5):
    index = ApproxIndex(DIM, Metric.COSINE, capacity=capacity, m=5, ef_construction=30, seed=seed)
    rng = np.random.default_rng(seed)
    index.add_batch(np.arange(count, dtype=np.uint64), rng.random((count, DIM), dtype=np.float32))
    index.remove(7)
    index.upsert(9, rng.random(DIM, dtype=np.float32))
    index.ef_search = 33
    return index


def test_save_and_load_surface():
    declared = [name for name in vars(ApproxIndex) if not name.startswith("__")]
    assert declared[declared.index("contains") + 1:declared.index("upsert")] == ["save", "load", "to_bytes", "from_bytes"]
    assert isinstance(vars(ApproxIndex)["load"], staticmethod)


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("as_path", [str, pathlib.Path, PathLike], ids=["str", "pathlib", "pathlike"])
def test_round_trip_restores_the_index(tmp_path, as_path):
    index = build()
    path = as_path(str(tmp_path / "graph.lmra"))
    assert index.save(path) is None
    loaded = ApproxIndex.load(path=path)
    assert type(loaded) is ApproxIndex
    for name in ("metric", "dimension", "capacity", "m", "ef_construction", "seed", "ef_search",
                 "tombstones"):
        assert getattr(loaded, name) == getattr(index, name), name
    assert loaded.metric is Metric.COSINE
    assert len(loaded) == len(index) == 119
    assert not loaded.contains(7)
    assert loaded.get(9) == index.get(9)
    query = np.linspace(0.1, 0.9, DIM, dtype=np.float32)
    assert loaded.search(query, 10) == index.search(query, 10)
    assert os.listdir(tmp_path) == ["graph.lmra"]


def test_loaded_index_grows_exactly_like_the_original(tmp_path):
    # The level generator is restored, so further inserts build the same
    # graph in both, and both then save to identical bytes.
    index = build()
    index.save(tmp_path / "before")
    loaded = ApproxIndex.load(tmp_path / "before")
    extra = np.random.default_rng(1).random((50, DIM), dtype=np.float32)
    for target in (index, loaded):
        target.add_batch(np.arange(1000, 1050, dtype=np.uint64), extra)
    index.save(tmp_path / "a")
    loaded.save(tmp_path / "b")
    assert (tmp_path / "a").read_bytes() == (tmp_path / "b").read_bytes()


def test_capacity_covers_the_slot_count(tmp_path):
    index = build(count=40, capacity=10)
    index.save(tmp_path / "g")
    assert ApproxIndex.load(tmp_path / "g").capacity == 41  # 40 adds and one upsert


def test_load_through_an_instance_leaves_it_untouched(tmp_path):
    small = ApproxIndex(2)
    small.add(1, [1.0, 2.0])
    build().save(tmp_path / "g")
    other = small.load(tmp_path / "g")
    assert other is not small
    assert len(small) == 1 and small.dimension == 2
    assert len(other) == 119


def test_saving_replaces_an_existing_file(tmp_path):
    path = tmp_path / "g"
    path.write_bytes(b"old content")
    empty = ApproxIndex(3)
    empty.save(path)
    assert len(path.read_bytes()) == 96
    loaded = ApproxIndex.load(path)
    assert len(loaded) == 0 and loaded.search([1.0, 2.0, 3.0], 3) == []
    assert os.listdir(tmp_path) == ["g"]


def test_saving_into_a_missing_directory(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        build(count=20).save(tmp_path / "absent" / "g")
    assert str(caught.value) == "create: No such file or directory (os error 2)"
    assert os.listdir(tmp_path) == []


def test_loading_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        ApproxIndex.load(tmp_path / "absent")
    assert str(caught.value) == "read: No such file or directory (os error 2)"


@pytest.mark.parametrize("call", [
    lambda bad: build(count=20).save(bad),
    lambda bad: ApproxIndex.load(bad),
], ids=["save", "load"])
def test_path_conversion_failures_are_noted(call):
    with pytest.raises(TypeError) as caught:
        call(3.5)
    assert caught.value.__notes__ == ["while processing 'path'"]


def saved_bytes(tmp_path):
    build(count=20).save(tmp_path / "g")
    return bytearray((tmp_path / "g").read_bytes())


def patched(offset, fmt, value):
    def patch(data):
        struct.pack_into(fmt, data, offset, value)
        return data
    return patch


@pytest.mark.parametrize("corrupt, message", [
    (lambda data: data[:7], "file too small for header"),
    (lambda data: b"GRAPH..." + data[8:], "invalid magic"),
    (patched(12, "<I", 3), "invalid metric in file"),
    (patched(4, "<I", 9), "unsupported LMRA graph version: 9"),
    # The first vector value of slot 0 (after the id, level and flags).
    (patched(96 + 16, "<f", float("nan")), "corrupted file: vector values must be finite"),
    (lambda data: data + b"\0", "trailing bytes in LMRA graph"),
], ids=["short", "magic", "metric", "version", "nan", "trailing"])
def test_corrupt_files_raise_value_error(tmp_path, corrupt, message):
    path = tmp_path / "bad"
    path.write_bytes(bytes(corrupt(saved_bytes(tmp_path))))
    with pytest.raises(ValueError) as caught:
        ApproxIndex.load(path)
    assert str(caught.value) == "corrupt file: " + message



def test_an_endless_device_fails_at_its_header():
    # /dev/zero never ends: the load reads the header, finds no magic and stops.
    with pytest.raises(ValueError, match="(?m)^corrupt file: invalid magic$"):
        ApproxIndex.load("/dev/zero")

def legacy_file(version, max_elements):
    """A three-slot graph in the legacy record layout; version 1 pads every
    per-slot sequence to max_elements with entries that are never read."""
    ids, levels = [10, 11, 12], [0, 1, 0]
    vectors = [0.0, 0.0, 1.0, 0.0, 0.0, 1.0]
    neighbors = [[[1, 2]], [[0, 2], []], [[0, 1]]]
    if version == 1:
        pad = max_elements - 3
        ids += [99] * pad
        levels += [50] * pad
        vectors += [float("inf")] * (2 * pad)
        neighbors += [[[777]]] * pad
    out = b"HNSW" + struct.pack("<IQIQQQQQQdQQ", version, 2, 0, max_elements, 2, 2, 4, 8, 50,
                                float("nan"), 42, 3)
    out += struct.pack("<BQi", 1, 1, 1)
    out += struct.pack(f"<Q{len(vectors)}f", len(vectors), *vectors)
    out += struct.pack(f"<Q{len(ids)}Q", len(ids), *ids)
    out += struct.pack(f"<Q{len(levels)}i", len(levels), *levels)
    out += struct.pack("<Q", len(neighbors))
    for layers in neighbors:
        out += struct.pack("<Q", len(layers))
        for layer in layers:
            out += struct.pack(f"<Q{len(layer)}Q", len(layer), *layer)
    out += struct.pack("<Q", 3) + b"".join(struct.pack("<QQ", i, s) for s, i in enumerate(ids[:3]))
    return out + b"trailing bytes are ignored"


@pytest.mark.parametrize("version", [1, 2])
def test_legacy_files_load_and_convert(tmp_path, version):
    path = tmp_path / "legacy"
    path.write_bytes(legacy_file(version, 20))
    loaded = ApproxIndex.load(path)
    assert len(loaded) == 3 and loaded.capacity == 20 and loaded.m == 2
    assert loaded.get(11) == [1.0, 0.0]
    assert loaded.search([0.9, 0.1], 1) == [(11, pytest.approx(0.02, rel=1e-6))]
    loaded.save(path)  # converted to the current format, without an RNG section
    data = path.read_bytes()
    assert data[:4] == b"LMRA"
    assert struct.unpack_from("<IQ", data, 84) == (1, 0)
    assert len(ApproxIndex.load(path)) == 3


def test_legacy_end_of_input(tmp_path):
    path = tmp_path / "legacy"
    path.write_bytes(legacy_file(2, 20)[:78])  # two bytes into the seed
    with pytest.raises(ValueError) as caught:
        ApproxIndex.load(path)
    assert str(caught.value) == "corrupt file: deserialize: UnexpectedEnd { additional: 6 }"


def test_a_legacy_id_map_gets_one_message_in_every_process(tmp_path):
    # Two entries break the id-map rule. The map's table order depends on a
    # hash seed each process draws afresh; the checks go in file order, so
    # every process names the first entry the file lists.
    good = struct.pack("<QQ", 11, 1) + struct.pack("<QQ", 12, 2)
    bad = struct.pack("<QQ", 11, 2) + struct.pack("<QQ", 12, 1)
    path = tmp_path / "legacy"
    path.write_bytes(legacy_file(2, 20).replace(good, bad))
    script = ("import sys, lumora\n"
              "try:\n    lumora.ApproxIndex.load(sys.argv[1])\n"
              "except ValueError as error:\n    print(error)\n")
    messages = {subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True,
                               text=True, check=True).stdout.strip() for _ in range(6)}
    assert messages == {"corrupt file: corrupted file: id_map[11] is 2, whose ext_id is 12"}
