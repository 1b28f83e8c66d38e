"""add_batch reads a C-contiguous float32 array in place, with the
interpreter lock released, instead of copying it first: every input form
still gives the same index, the call's peak memory stays near what the index
keeps, and a thread writing into the array meanwhile cannot put a non-finite
vector into the index."""
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from lumora import ApproxIndex, FlatIndex

MAKERS = {
    "approx": lambda dim, n: ApproxIndex(dim, capacity=n, m=2, ef_construction=4, seed=2),
    "flat": lambda dim, n: FlatIndex(dim),
}


def contents(index):
    """What add_batch decides: the ids, their rows and where searches lead."""
    ids = index.ids()
    return ids.tolist(), index.get_batch(ids).tobytes(), [index.search_batch(
        index.get_batch(ids[:20]), 5, threads=1)[0].tolist()]


@pytest.mark.parametrize("kind", MAKERS)
def test_every_input_form_gives_the_same_index(kind):
    rows = np.random.default_rng(4).standard_normal((300, 6), dtype=np.float32)
    wide = np.zeros((300, 12), dtype=np.float32)
    wide[:, ::2] = rows
    forms = [rows, wide[:, ::2], rows.astype(np.float64), rows.tolist(),
             np.asfortranarray(rows)]
    built = []
    for vectors in forms:
        index = MAKERS[kind](6, 300)
        index.add_batch(np.arange(300, dtype=np.uint64), vectors)
        built.append(contents(index))
    assert all(b == built[0] for b in built)


def test_every_input_form_gives_the_same_graph_file(tmp_path):
    rows = np.random.default_rng(4).standard_normal((300, 6), dtype=np.float32)
    files = []
    for i, vectors in enumerate([rows, rows.astype(np.float64), rows.tolist()]):
        index = MAKERS["approx"](6, 300)
        index.add_batch(np.arange(300, dtype=np.uint64), vectors)
        index.save(tmp_path / str(i))
        files.append((tmp_path / str(i)).read_bytes())
    assert files[1] == files[0] and files[2] == files[0]


@pytest.mark.parametrize("kind", MAKERS)
def test_a_thread_writing_into_the_array_never_stores_a_non_finite_vector(kind):
    """Values near the array's start turn NaN and back while the batch is
    added, so a batch often passes the first check and then meets a NaN
    while its vectors are copied into the index: it must be refused there,
    not kept (a graph's `load` rejects such a file)."""
    rows = np.random.default_rng(6).standard_normal((20_000, 64), dtype=np.float32)
    done = threading.Event()

    def scribble():
        while not done.is_set():
            for row in range(1, 40, 4):
                rows[row, 3] = np.nan
                rows[row, 3] = 1.0

    writer = threading.Thread(target=scribble)
    writer.start()
    try:
        for _ in range(6):
            index = MAKERS[kind](64, len(rows))
            try:
                index.add_batch(np.arange(len(rows), dtype=np.uint64), rows)
            except ValueError as error:
                assert str(error) == "vector batch must contain only finite values"
                assert len(index) == 0
            assert np.isfinite(index.get_batch(index.ids())).all()
    finally:
        done.set()
        writer.join()


@pytest.mark.parametrize("kind", MAKERS)
def test_add_batch_of_a_float32_array_does_not_copy_it(kind):
    """The high-water mark of resident memory during the call, in a fresh
    process, against what the call leaves resident: a copy of the input
    would add about two thirds (a graph) or all (a flat index) of that."""
    script = textwrap.dedent(f"""
        import numpy as np
        from lumora import ApproxIndex, FlatIndex

        def status(field):
            with open("/proc/self/status") as f:
                line = next(line for line in f if line.startswith(field + ":"))
            return int(line.split()[1])
        rows = np.random.default_rng(0).standard_normal((20000, 128), dtype=np.float32)
        index = {"ApproxIndex(128, capacity=20000, m=8, ef_construction=16)"
                 if kind == "approx" else "FlatIndex(128)"}
        before = status("VmRSS")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the high-water mark starts again from here
        index.add_batch(np.arange(20000, dtype=np.uint64), rows)
        print((status("VmHWM") - before) / (status("VmRSS") - before))
    """)
    ratio = float(subprocess.run([sys.executable, "-c", script], check=True, timeout=300,
                                 capture_output=True, text=True).stdout)
    assert ratio < 1.25
