"""Stopping ApproxIndex's long calls: add_batch, relink and compact (and
bulk_add, see test_bulk_add.py) check for signals while they work. A stopped
add_batch or bulk_add leaves exactly a prefix of its input (the note says
how long), a stopped relink or compact leaves the index byte for byte as it
was; Python code run during the call cannot reach the
index it works on. Also checked with a real SIGINT sent to a child process."""
import json
import re
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from lumora import ApproxIndex

DIM = 16
ROWS = np.random.default_rng(8).normal(size=(12_000, DIM)).astype(np.float32)
IDS = np.arange(len(ROWS), dtype=np.uint64) * 7 + 3
HEAD = 300  # inserted before the call under test, a third of them removed
ADD_NOTE = re.compile(r"ApproxIndex\.add_batch\(\) stopped after adding the first (\d+) of "
                      r"(\d+) vectors \(ids\[:\1\]\); the rest were not added")


class Stop(Exception):
    pass


# A wide beam, so that every call stopped here lasts several of the
# interpreter's signal checks (about ten a second) even on a fast machine.
def make_index():
    index = ApproxIndex(DIM, capacity=len(ROWS), m=8, ef_construction=256, seed=5)
    index.add_batch(IDS[:HEAD], ROWS[:HEAD])
    for i in IDS[:HEAD:3]:
        index.remove(int(i))
    return index


def stopped_by_alarm(call, handler=None, after=0.25):
    """Runs call() with a SIGALRM after `after` seconds whose handler raises
    Stop (or runs `handler`); returns the exception call() raised."""
    def on_alarm(signum, frame):
        if handler is not None:
            handler()
        raise Stop()
    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, after)
    try:
        with pytest.raises(BaseException) as raised:
            call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return raised.value


def test_stopped_add_batch_leaves_a_prefix_that_resumes_to_the_same_graph():
    index = make_index()
    live_head = index.ids().tolist()
    error = stopped_by_alarm(lambda: index.add_batch(IDS[HEAD:], ROWS[HEAD:]))
    assert isinstance(error, Stop)
    [note] = error.__notes__
    match = ADD_NOTE.fullmatch(note)
    assert match, note
    done, total = int(match[1]), int(match[2])
    assert total == len(ROWS) - HEAD and 0 < done < total
    assert index.ids().tolist() == live_head + IDS[HEAD:HEAD + done].tolist()
    assert index.search(ROWS[HEAD + done - 1], 1)[0][0] == IDS[HEAD + done - 1]

    index.add_batch(IDS[HEAD + done:], ROWS[HEAD + done:])
    whole = make_index()
    whole.add_batch(IDS[HEAD:], ROWS[HEAD:])
    assert index.to_bytes() == whole.to_bytes()


@pytest.mark.parametrize("method, note", [
    ("relink", "ApproxIndex.relink() stopped; the graph is as it was"),
    ("compact", "ApproxIndex.compact() stopped; the index is as it was"),
])
def test_stopped_rebuild_leaves_the_index_as_it_was(method, note):
    index = make_index()
    index.add_batch(IDS[HEAD:], ROWS[HEAD:])
    before = index.to_bytes()
    # On one thread, since relink() on every core may end before its first
    # check; the alarm comes well before the end, since one after the last
    # check arrives when the work is done.
    call = (lambda: index.relink(threads=1)) if method == "relink" else index.compact
    error = stopped_by_alarm(call, after=0.05)
    assert isinstance(error, Stop)
    assert error.__notes__ == [note]
    assert index.to_bytes() == before
    call()  # and it still works afterwards
    assert len(index) == len(ROWS) - len(IDS[:HEAD:3])


def test_code_run_during_the_call_cannot_use_the_busy_index():
    index = make_index()
    other = make_index()
    seen = []

    def use_both():
        seen.append(len(other))  # another index answers
        seen.append(len(index))  # the busy one refuses

    error = stopped_by_alarm(lambda: index.add_batch(IDS[HEAD:], ROWS[HEAD:]), use_both)
    assert isinstance(error, RuntimeError)
    assert str(error) == ("this index is busy with a long call on the same thread: its "
                          "progress callable or a signal handler cannot use it")
    assert seen == [len(other)]
    assert ADD_NOTE.fullmatch(error.__notes__[0])
    assert len(index) > len(other)  # usable again once the call is over


CHILD = textwrap.dedent("""
    import json, signal, sys
    import numpy as np
    from lumora import ApproxIndex

    # Python leaves SIGINT alone when it starts with it ignored (as under a
    # background shell job); Ctrl-C's handler is what is under test.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    method, count = sys.argv[1], int(sys.argv[2])
    rows = np.random.default_rng(2).normal(size=(count, 32)).astype(np.float32)
    ids = np.arange(count, dtype=np.uint64) + 10
    index = ApproxIndex(32, capacity=count, m=16, ef_construction=200, seed=1)
    adds = method in ("add_batch", "bulk_add")
    if not adds:
        index.add_batch(ids, rows)
        index.save(sys.argv[3])
    print("calling", flush=True)
    try:
        if adds:
            getattr(index, method)(ids, rows)
        elif method == "relink":
            index.relink(threads=1)  # on every core it may end before the signal
        else:
            index.compact()
    except KeyboardInterrupt as error:
        index.save(sys.argv[3] + ".after")
        print(json.dumps({"notes": error.__notes__, "ids": index.ids().tolist(),
                          "found": [index.search(r, 1)[0][0] for r in rows[:5]]}))
    else:
        print(json.dumps({"finished": True}))
""")


@pytest.mark.parametrize("method, count", [("add_batch", 60_000), ("bulk_add", 60_000),
                                           ("relink", 20_000), ("compact", 20_000)])
def test_sigint_stops_the_call_in_a_child_process(tmp_path, method, count):
    path = str(tmp_path / "graph")
    child = subprocess.Popen([sys.executable, "-c", CHILD, method, str(count), path],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "calling\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=300)
    finally:
        child.kill()
    report = json.loads(out)
    assert "finished" not in report, "the call ended before the signal came"
    [note] = report["notes"]
    if method in ("add_batch", "bulk_add"):
        match = re.fullmatch(ADD_NOTE.pattern.replace("add_batch", method), note)
        assert match and int(match[2]) == count and 0 < int(match[1]) < count
        assert report["ids"] == list(range(10, 10 + int(match[1])))
    else:
        assert note.startswith(f"ApproxIndex.{method}() stopped; the ")
        assert report["ids"] == list(range(10, 10 + count))
        with open(path, "rb") as before, open(path + ".after", "rb") as after:
            assert before.read() == after.read()
    assert report["found"] == list(range(10, 15))
