"""Arguments that once did harm: a path with a NUL byte named (and truncated)
another file, and an interrupt raised while a batch was read turned into a
TypeError."""
import os
import pathlib

import numpy as np
import pytest

import lumora

DIM = 3


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def builder_with_rows():
    builder = lumora.DiskIndexBuilder(DIM)
    builder.add(1, [1.0, 2.0, 3.0])
    return builder


def approx_with_rows():
    index = lumora.ApproxIndex(DIM, seed=1)
    index.add(1, [1.0, 2.0, 3.0])
    return index


PATH_CALLS = {
    "ApproxIndex.save": lambda path: approx_with_rows().save(path),
    "ApproxIndex.load": lambda path: lumora.ApproxIndex.load(path),
    "DiskIndexBuilder.save": lambda path: builder_with_rows().save(path),
    "DiskIndex.open": lambda path: lumora.DiskIndex.open(path),
}


@pytest.fixture
def victims(tmp_path, monkeypatch):
    """A directory whose files a path cut at its NUL would name: the file
    itself, its temporary name and a valid store."""
    monkeypatch.chdir(tmp_path)
    builder_with_rows().save("a.bin")
    pathlib.Path("victim").write_bytes(b"keep me")
    pathlib.Path(".victim").write_bytes(b"keep me too")
    return {name: pathlib.Path(name).read_bytes() for name in os.listdir(".")}


@pytest.mark.parametrize("call", PATH_CALLS.values(), ids=PATH_CALLS.keys())
@pytest.mark.parametrize("path", [
    "victim\x00.bin",
    "a.bin\x00x",
    "\x00",
    PathLike("victim\x00"),
    pathlib.Path("a.bin\x00"),
], ids=["victim", "store", "only-nul", "pathlike", "pathlib"])
def test_embedded_nul_is_refused_before_anything_is_touched(victims, call, path):
    with pytest.raises(ValueError) as caught:
        call(path)
    assert caught.value.args == ("embedded null byte",)
    assert caught.value.__notes__ == ["while processing 'path'"]
    assert {name: pathlib.Path(name).read_bytes() for name in os.listdir(".")} == victims


class Raising:
    """A number whose float() raises `error`."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class RowRaising:
    """A row whose iteration raises `error` after one value."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return DIM

    def __getitem__(self, i):
        if i == 0:
            return 0.0
        raise self.error


BATCH_OWNERS = {
    "FlatIndex": lambda: lumora.FlatIndex(DIM),
    "ApproxIndex": lambda: lumora.ApproxIndex(DIM, seed=1),
}


@pytest.mark.parametrize("make", BATCH_OWNERS.values(), ids=BATCH_OWNERS.keys())
@pytest.mark.parametrize("source", [
    lambda error: [[0.0, 0.0, 0.0], [0.0, Raising(error), 0.0]],
    lambda error: [[0.0, 0.0, 0.0], RowRaising(error)],
], ids=["element", "row"])
@pytest.mark.parametrize("error_type", [KeyboardInterrupt, SystemExit, MemoryError])
def test_interrupts_pass_through_a_batch_unchanged(make, source, error_type):
    index = make()
    error = error_type()
    with pytest.raises(error_type) as caught:
        index.add_batch(np.array([1, 2], dtype=np.uint64), source(error))
    assert caught.value is error
    assert len(index) == 0


@pytest.mark.parametrize("make", BATCH_OWNERS.values(), ids=BATCH_OWNERS.keys())
@pytest.mark.parametrize("error_type", [ValueError, RuntimeError, OverflowError])
def test_other_failures_in_a_batch_stay_one_type_error(make, error_type):
    index = make()
    with pytest.raises(TypeError, match="^vectors must be a 2-D float32 buffer"):
        index.add_batch([1], [[0.0, Raising(error_type()), 0.0]])
    assert len(index) == 0


@pytest.mark.parametrize("make", BATCH_OWNERS.values(), ids=BATCH_OWNERS.keys())
@pytest.mark.parametrize("error_type", [KeyboardInterrupt, SystemExit, MemoryError])
def test_interrupts_pass_through_a_single_vector_unchanged(make, error_type):
    index = make()
    error = error_type()
    with pytest.raises(error_type) as caught:
        index.add(1, [0.0, Raising(error), 0.0])
    assert caught.value is error
    assert len(index) == 0
