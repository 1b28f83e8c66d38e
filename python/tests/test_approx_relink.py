"""ApproxIndex.relink: reachability of groups insertion cut off, the same
graph for every thread count, tombstones, persistence and argument errors."""
import numpy as np
import pytest

from lumora import ApproxIndex


def tight_clusters(clusters=12, per_cluster=60, dim=4, seed=3):
    """Tight groups far apart, interleaved: the default insertion drops the
    links between them as their lists fill up."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-100, 100, (clusters, dim)).astype(np.float32)
    labels = np.arange(clusters * per_cluster) % clusters
    noise = rng.uniform(-0.01, 0.01, (len(labels), dim)).astype(np.float32)
    return np.ascontiguousarray(centres[labels] + noise)


def build(data, m=3, seed=7):
    index = ApproxIndex(data.shape[1], m=m, ef_construction=40, seed=seed)
    index.add_batch(np.arange(len(data), dtype=np.uint64), data)
    return index


def missed_own_vector(index, data, ef=32):
    """Live ids that a search for their own vector does not return first."""
    return [i for i in range(len(data)) if index.contains(i)
            and index.search(data[i], 1, ef_search=ef)[0][0] != i]


def test_relink_reaches_groups_insertion_cut_off(tmp_path):
    data = tight_clusters()
    index = build(data)
    assert missed_own_vector(index, data), "the fixture no longer shows cut-off groups"
    removed = list(range(0, len(data), 5))
    for i in removed:
        index.remove(i)
    index.relink(threads=2)
    assert (len(index), index.tombstones) == (len(data) - len(removed), len(removed))
    assert missed_own_vector(index, data) == []
    hits = {i for q in data[::7] for i, _ in index.search(q, 20, ef_search=64)}
    assert hits.isdisjoint(removed)

    path = tmp_path / "relinked.lmra"
    index.save(path)
    loaded = ApproxIndex.load(path)
    assert [loaded.search(q, 5) for q in data] == [index.search(q, 5) for q in data]


def test_relink_gives_one_graph_for_every_thread_count(tmp_path):
    data = np.random.default_rng(11).standard_normal((1200, 8), dtype=np.float32)
    files = []
    for threads in (1, 2, 3, None):
        index = build(data, m=4)
        for i in range(0, 1200, 9):
            index.remove(i)
        index.relink(threads=threads)
        files.append(tmp_path / f"threads_{threads}.lmra")
        index.save(files[-1])
    plain = build(data, m=4)
    for i in range(0, 1200, 9):
        plain.remove(i)
    plain.save(tmp_path / "plain.lmra")
    contents = {path.read_bytes() for path in files}
    assert len(contents) == 1
    assert (tmp_path / "plain.lmra").read_bytes() not in contents


def test_relink_then_grow_and_compact_as_before():
    data = tight_clusters(per_cluster=20)
    relinked, plain = build(data), build(data)
    relinked.relink()
    extra = np.random.default_rng(2).standard_normal((30, 4), dtype=np.float32)
    for index in (relinked, plain):
        index.add_batch(np.arange(1000, 1030), extra)
        index.upsert(3, extra[0])
        index.compact()
    # compact() rebuilds the default way, whatever the lists were before.
    assert [relinked.search(q, 10, ef_search=16) for q in data] == \
        [plain.search(q, 10, ef_search=16) for q in data]


def test_relink_of_tiny_graphs():
    empty = ApproxIndex(3)
    empty.relink()
    assert empty.search([0, 0, 0], 1) == []
    one = ApproxIndex(3)
    one.add(5, [1, 2, 3])
    one.relink(threads=8)
    assert one.search([1, 2, 3], 3) == [(5, 0.0)]


@pytest.mark.parametrize("call, error, message", [
    (lambda ix: ix.relink(2), TypeError,
     "ApproxIndex.relink() takes 0 positional arguments but 1 was given"),
    (lambda ix: ix.relink(thread=2), TypeError,
     "ApproxIndex.relink() got an unexpected keyword argument 'thread'"),
])
def test_relink_argument_errors(call, error, message):
    data = tight_clusters(per_cluster=10)
    index = build(data)
    before = [index.search(q, 3) for q in data]
    with pytest.raises(error) as raised:
        call(index)
    assert str(raised.value) == message
    assert [index.search(q, 3) for q in data] == before


def test_relink_signature():
    assert ApproxIndex.relink.__text_signature__ == "($self, /, *, threads=None)"
    index = ApproxIndex(2)
    index.relink(threads=np.int64(2))  # any __index__ object
