"""Errors that say where: the same types and messages as ever, plus errno on
an OSError and PEP 678 notes naming the path, the kind of file, the row."""
import errno
import pickle

import numpy as np
import pytest

from lumora import ApproxIndex, DiskIndex, DiskIndexBuilder, FlatIndex, Metric

ROWS = np.random.default_rng(2).standard_normal((20, 4), dtype=np.float32)
IDS = np.arange(20, dtype=np.uint64)


def filled(cls):
    index = cls(4)
    index.add_batch(IDS, ROWS)
    return index


def raised(call):
    with pytest.raises(Exception) as caught:
        call()
    return caught.value


@pytest.mark.parametrize("cls", [FlatIndex, ApproxIndex, DiskIndexBuilder])
def test_a_failed_save_keeps_its_message_and_gains_errno_and_the_path(tmp_path, cls):
    path = tmp_path / "absent" / "index.lmra"
    error = raised(lambda: filled(cls).save(path))
    assert type(error) is FileNotFoundError
    assert str(error) == "create: No such file or directory (os error 2)"
    assert error.errno == errno.ENOENT and error.filename is None
    assert error.__notes__ == [f"while saving {str(path)!r}"]


@pytest.mark.parametrize("read, doing", [(FlatIndex.load, "loading"),
                                         (ApproxIndex.load, "loading"),
                                         (DiskIndex.open, "opening")])
def test_a_failed_read_names_the_path(tmp_path, read, doing):
    absent = raised(lambda: read(tmp_path / "absent.lmra"))
    assert isinstance(absent, FileNotFoundError) and absent.errno == errno.ENOENT
    assert absent.__notes__ == [f"while {doing} {str(tmp_path / 'absent.lmra')!r}"]
    (tmp_path / "short.lmra").write_bytes(b"LMRA")
    corrupt = raised(lambda: read(tmp_path / "short.lmra"))
    assert type(corrupt) is ValueError and str(corrupt).startswith("corrupt file: ")
    assert corrupt.__notes__ == [f"while {doing} {str(tmp_path / 'short.lmra')!r}"]


STORE_NOTE = ("this is a disk store file (DiskIndexBuilder.save, FlatIndex.save): read it with "
              "DiskIndex.open or FlatIndex.load")
GRAPH_NOTE = "this is an ApproxIndex graph file (ApproxIndex.save): read it with ApproxIndex.load"


@pytest.mark.parametrize("written_by, read, message, note", [
    (FlatIndex, ApproxIndex.load, "corrupt file: unsupported LMRA graph version: 1", STORE_NOTE),
    (ApproxIndex, DiskIndex.open, "corrupt file: unsupported version: 2", GRAPH_NOTE),
    (ApproxIndex, FlatIndex.load, "corrupt file: unsupported version: 2", GRAPH_NOTE),
])
def test_a_file_of_the_other_kind_names_the_call_that_reads_it(tmp_path, written_by, read,
                                                               message, note):
    path = tmp_path / "index.lmra"
    filled(written_by).save(path)
    error = raised(lambda: read(path))
    assert type(error) is ValueError and str(error) == message
    assert error.__notes__ == [f"while {'opening' if read is DiskIndex.open else 'loading'} "
                               f"{str(path)!r}", note]
    reader = {ApproxIndex.load: ApproxIndex, FlatIndex.load: FlatIndex}.get(read)
    if reader is not None:  # the same bytes given to from_bytes: no path to name
        error = raised(lambda: reader.from_bytes(path.read_bytes()))
        assert str(error) == message and error.__notes__ == [note]


@pytest.mark.parametrize("cls", [FlatIndex, ApproxIndex, DiskIndexBuilder])
@pytest.mark.parametrize("spoil, row", [("NaN", 3), ("stored id", 5), ("repeated id", 6)])
def test_a_failing_batch_row_is_named(cls, spoil, row):
    index, ids, rows = cls(4), IDS + 100, ROWS.copy()
    if spoil == "NaN":
        rows[3, 1] = np.nan
    elif spoil == "stored id":
        index.add(105, ROWS[0])  # ids[5]
    else:
        ids[6] = ids[2]
    stored = len(index)
    # The message is the one the same batch always raised.
    reference = raised(lambda: (index.add(105, ROWS[0]) if stored else
                                FlatIndex(4).add_batch(ids, rows)))
    error = raised(lambda: index.add_batch(ids, rows))
    assert type(error) is type(reference) and str(error) == str(reference)
    assert error.__notes__ == [f"at batch row {row}"]
    assert len(index) == stored


@pytest.mark.parametrize("cls", [FlatIndex, ApproxIndex, DiskIndexBuilder])
def test_ids_mistaken_for_vectors_or_a_mask_get_a_hint(cls):
    index = cls(4)
    swapped = raised(lambda: index.add_batch(ROWS, IDS))
    assert type(swapped) is TypeError
    assert swapped.__notes__ == ["ids come first: add_batch(ids, vectors)"]
    mask = raised(lambda: index.add_batch(np.ones(20, dtype=bool), ROWS))
    assert mask.__notes__ == ["pass the ids, e.g. index.ids()[mask]"]


@pytest.mark.parametrize("cls", [FlatIndex, ApproxIndex])
def test_allowed_given_a_mask_or_vectors_gets_a_hint(cls):
    index = filled(cls)
    mask = raised(lambda: index.search_batch(ROWS, 3, allowed=np.arange(20) < 5))
    assert mask.__notes__[-1] == "pass the ids, e.g. index.ids()[mask]"
    assert "while processing 'allowed'" in mask.__notes__
    vectors = raised(lambda: index.search_batch(ROWS, 3, allowed=ROWS))
    assert "allowed= takes ids, not vectors" in vectors.__notes__


def test_pickling_an_open_store_says_what_to_do(tmp_path):
    filled(DiskIndexBuilder).save(tmp_path / "s.lmra")
    with DiskIndex.open(tmp_path / "s.lmra") as store:
        error = raised(lambda: pickle.dumps(store))
    assert type(error) is TypeError
    assert "pickle the path" in str(error) and "FlatIndex.load(path)" in str(error)
    assert Metric.L2 is pickle.loads(pickle.dumps(Metric.L2))  # Metric still pickles
