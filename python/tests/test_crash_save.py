"""Saves killed at random moments. A child process saves two versions of an
index in turn to one destination and is SIGKILLed mid-loop; afterwards the
destination must open as one complete version, or be absent when no save
can have finished yet. Killed saves may leave their temporary files behind,
and nothing else."""
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import lumora

ROUNDS = int(os.environ.get("LUMORA_CRASH_ROUNDS", "50"))
DIM = 8
# Version k holds ids k * 1000 .. k * 1000 + SIZES[k] - 1.
SIZES = (300, 500)

CHILD = textwrap.dedent("""
    import sys
    import lumora

    kind, path, dim, sizes = sys.argv[1], sys.argv[2], int(sys.argv[3]), eval(sys.argv[4])

    def row(i):
        return [float((i * (j + 3)) % 11) - 5.0 for j in range(dim)]

    def version(k):
        ids = range(k * 1000, k * 1000 + sizes[k])
        if kind == "graph":
            index = lumora.ApproxIndex(dim, seed=5)
            index.add_batch(list(ids), [row(i) for i in ids])
        else:
            index = lumora.DiskIndexBuilder(dim)
            for i in ids:
                index.add(i, row(i))
        return index

    versions = [version(0), version(1)]
    print("ready", flush=True)
    k = 0
    while True:
        versions[k].save(path)
        print("saved", flush=True)
        k = 1 - k
""")


def row(i):
    return [float((i * (j + 3)) % 11) - 5.0 for j in range(DIM)]


def check_one_complete_version(kind, path):
    if kind == "graph":
        index = lumora.ApproxIndex.load(path)
        size = len(index)
        present = index.contains
        stored = index.get_vector
    else:
        index = lumora.DiskIndex.open(path)
        size = len(index)
        present = index.contains
        stored = index.get

    matching = [k for k, n in enumerate(SIZES) if n == size]
    assert len(matching) == 1, f"size {size} is no saved version"
    first = matching[0] * 1000
    for i in (first, first + size // 2, first + size - 1):
        assert present(i)
        assert stored(i) == pytest.approx(row(i))
    assert not present(first + size)
    assert not present((1 - matching[0]) * 1000)


def kill_one_save_loop(kind, path, rng):
    """Starts the child, kills it at a random moment and reports whether it
    had finished a save by then."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, kind, str(path), str(DIM), repr(SIZES)],
        stdout=subprocess.PIPE, text=True)
    try:
        if rng.random() < 0.2:
            # Any moment at all, start-up and the first save included.
            time.sleep(rng.uniform(0.0, 0.15))
        else:
            assert child.stdout.readline() == "ready\n"
            time.sleep(rng.uniform(0.0, 0.04))
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait()
    output = child.stdout.read()
    child.stdout.close()
    assert child.returncode == -signal.SIGKILL, output
    return "saved" in output


@pytest.mark.parametrize("kind", ["graph", "store"])
def test_a_killed_save_leaves_one_complete_version(tmp_path, kind):
    rng = random.Random(f"crash-{kind}")
    path = tmp_path / "index.lmra"
    temporary = re.compile(r"^\.index\.lmra\.\d+\.\d+\.tmp$")
    any_saved = False
    for round_number in range(ROUNDS):
        any_saved |= kill_one_save_loop(kind, path, rng)
        if path.exists():
            check_one_complete_version(kind, path)
        else:
            assert not any_saved, f"round {round_number}: a finished save vanished"
        leftovers = [name for name in os.listdir(tmp_path) if name != "index.lmra"]
        assert all(temporary.match(name) for name in leftovers), leftovers
    assert any_saved, "no round let a save finish"
