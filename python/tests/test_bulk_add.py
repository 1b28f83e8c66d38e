"""ApproxIndex.bulk_add: the graph built in batches on several threads, then
refined. The same bytes for every thread count and run; add_batch's checks
and errors; progress reported from the calling thread; a stop (progress
raising, a signal; a real SIGINT to a child process in test_stopping.py)
leaves a prefix of the input, or every vector while refining, that a second
call completes to the same graph."""
import re
import signal
import threading
import time

import numpy as np
import pytest

from lumora import ApproxIndex

DIM = 16
ROWS = np.random.default_rng(3).normal(size=(6_000, DIM)).astype(np.float32)
IDS = np.arange(len(ROWS), dtype=np.uint64) * 3 + 1
HELD = 400  # added one by one before the call under test, a quarter removed
# Enough rows for a call that lasts a few tenths of a second at least.
MANY = np.random.default_rng(4).normal(size=(40_000, DIM)).astype(np.float32)
MANY_IDS = np.arange(len(MANY), dtype=np.uint64) + np.uint64(10**6)
NOTE = re.compile(r"ApproxIndex\.bulk_add\(\) stopped after adding the first (\d+) of "
                  r"(\d+) vectors \(ids\[:\1\]\); the rest were not added")


class Stop(Exception):
    pass


def make_index(held):
    index = ApproxIndex(DIM, capacity=len(ROWS), m=8, ef_construction=64, seed=9)
    if held:
        index.add_batch(IDS[:held], ROWS[:held])
        for i in IDS[:held:4]:
            index.remove(int(i))
    return index


@pytest.mark.parametrize("held", [0, HELD])
def test_same_file_for_every_thread_count_and_run(held):
    files = set()
    for threads in (1, 2, 3, None, 2):
        index = make_index(held)
        index.bulk_add(IDS[held:], ROWS[held:], threads=threads)
        assert len(index) == len(ROWS) - len(IDS[:held:4])
        files.add(index.to_bytes())
    assert len(files) == 1


@pytest.mark.parametrize("form", [
    lambda rows: rows,  # float32, C-contiguous: read in place
    lambda rows: rows.astype(np.float64),
    lambda rows: np.repeat(rows, 2, axis=1)[:, ::2],  # strided
    lambda rows: rows[::-1][::-1],  # negative strides undone: a view, still contiguous
], ids=["float32", "float64", "strided", "view"])
def test_every_input_form_builds_the_file_that_lists_build(form):
    rows = ROWS[HELD:HELD + 1500]
    reference = make_index(HELD)
    reference.bulk_add(IDS[HELD:HELD + 1500], rows.tolist(), threads=1)
    index = make_index(HELD)
    index.bulk_add(IDS[HELD:HELD + 1500], form(rows), threads=2)
    assert index.to_bytes() == reference.to_bytes()


def test_ids_and_levels_are_add_batchs_and_the_index_works_as_any(tmp_path):
    bulk, batch = make_index(HELD), make_index(HELD)
    bulk.bulk_add(IDS[HELD:], ROWS[HELD:], threads=2)
    batch.add_batch(IDS[HELD:], ROWS[HELD:])
    assert bulk.ids().tolist() == batch.ids().tolist()
    assert bulk.tombstones == batch.tombstones
    assert [bulk.search(r, 1)[0][0] for r in ROWS[HELD:HELD + 50]] == IDS[HELD:HELD + 50].tolist()
    bulk.save(tmp_path / "bulk")
    loaded = ApproxIndex.load(tmp_path / "bulk")
    for index in (bulk, loaded):
        index.upsert(int(IDS[-1]), ROWS[0])
        index.remove(int(IDS[-2]))
        index.relink(threads=2)
        index.compact()
        assert index.tombstones == 0
        assert index.search(ROWS[0], 1)[0][0] in (IDS[0], IDS[-1])
    assert bulk.to_bytes() == loaded.to_bytes()


@pytest.mark.parametrize("ids, vectors, error, message", [
    (IDS[HELD:HELD + 3], ROWS[:2], ValueError,
     "ids length 3 does not match number of vectors 2"),
    (IDS[HELD:HELD + 2], ROWS[:2, :3], ValueError, None),
    (np.array([IDS[HELD], IDS[1]]), ROWS[:2], ValueError, f"duplicate id: {IDS[1]}"),
    (np.array([IDS[HELD], IDS[HELD]]), ROWS[:2], ValueError, f"duplicate id: {IDS[HELD]}"),
    ([-1], ROWS[:1], ValueError, "id out of range for an unsigned integer"),
])
def test_refused_input_fails_like_add_batch_and_changes_nothing(ids, vectors, error, message):
    index = make_index(HELD)
    before = index.to_bytes()
    with pytest.raises(error) as bulk:
        index.bulk_add(ids, vectors, threads=2, progress=lambda done, total: pytest.fail())
    with pytest.raises(error) as batch:
        index.add_batch(ids, vectors)
    assert str(bulk.value) == str(batch.value)
    if message is not None:
        assert str(bulk.value) == message
    assert index.to_bytes() == before


@pytest.mark.parametrize("progress, message", [
    (1, "progress must be callable or None, not 'int'"),
    ("tqdm", "progress must be callable or None, not 'str'"),
])
def test_progress_must_be_callable(progress, message):
    index = make_index(0)
    with pytest.raises(TypeError, match=re.escape(message)):
        index.bulk_add(IDS, ROWS, progress=progress)
    assert len(index) == 0


def test_progress_is_reported_from_the_calling_thread_at_most_ten_times_a_second():
    calls = []

    def progress(done, total):
        calls.append((time.monotonic(), threading.get_ident(), done, total))

    index = make_index(0)
    started = time.monotonic()
    index.bulk_add(MANY_IDS, MANY, threads=2, progress=progress)
    took = time.monotonic() - started
    assert calls, "no progress during the whole call"
    assert {thread for _, thread, _, _ in calls} == {threading.get_ident()}
    # Each vector counts once as it goes in and twice as its links are refined.
    assert {total for *_, total in calls} == {3 * len(MANY)}
    done = [d for _, _, d, _ in calls]
    assert done == sorted(done) and 0 < done[0] and done[-1] <= 3 * len(MANY)
    assert len(calls) <= took * 10 + 1
    times = [t for t, *_ in calls]
    assert all(later - earlier >= 0.09 for earlier, later in zip(times, times[1:]))


def test_progress_raising_stops_and_leaves_a_prefix_that_resumes_to_the_same_graph():
    seen = []

    def progress(done, total):
        seen.append(done)
        raise Stop()

    index = make_index(HELD)
    live_head = index.ids().tolist()
    with pytest.raises(Stop) as raised:
        index.bulk_add(MANY_IDS, MANY, threads=2, progress=progress)
    [note] = raised.value.__notes__
    match = NOTE.fullmatch(note)
    assert match, note
    done = int(match[1])
    assert int(match[2]) == len(MANY) and seen == [done] and done < len(MANY)
    assert index.ids().tolist() == live_head + MANY_IDS[:done].tolist()

    index.bulk_add(MANY_IDS[done:], MANY[done:], threads=3)
    whole = make_index(HELD)
    whole.bulk_add(MANY_IDS, MANY, threads=1)
    assert index.to_bytes() == whole.to_bytes()


REFINING = re.compile(r"ApproxIndex\.bulk_add\(\) stopped after adding all (\d+) vectors, while "
                      r"refining their links; the next bulk_add\(\) call, with more vectors or "
                      r"none, finishes the refinement")


def test_a_stop_while_refining_keeps_every_vector_and_resumes_to_the_same_graph():
    # On one thread the refinement lasts several reports.
    def progress(done, total):
        if done >= len(MANY):
            raise Stop()

    index = make_index(HELD)
    with pytest.raises(Stop) as raised:
        index.bulk_add(MANY_IDS, MANY, threads=1, progress=progress)
    [note] = raised.value.__notes__
    match = REFINING.fullmatch(note)
    assert match and int(match[1]) == len(MANY), note
    assert index.ids().tolist()[-len(MANY):] == MANY_IDS.tolist()

    index.bulk_add(MANY_IDS[:0], MANY[:0], threads=3)
    whole = make_index(HELD)
    whole.bulk_add(MANY_IDS, MANY, threads=2)
    assert index.to_bytes() == whole.to_bytes()


def test_a_signal_stops_the_call_within_half_a_second():
    index = make_index(0)
    raised_at = []

    def on_alarm(signum, frame):
        raised_at.append(time.monotonic())
        raise Stop()

    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    started = time.monotonic()
    try:
        with pytest.raises(Stop) as raised:
            index.bulk_add(MANY_IDS, MANY, threads=1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert raised_at and raised_at[0] - started < 0.2 + 0.5
    # A fast machine may be refining by then: every vector is in.
    [note] = raised.value.__notes__
    match = NOTE.fullmatch(note)
    added = int(match[1]) if match else len(MANY)
    assert (match and 0 < added < len(MANY)) or REFINING.fullmatch(note), note
    assert index.ids().tolist() == MANY_IDS[:added].tolist()
