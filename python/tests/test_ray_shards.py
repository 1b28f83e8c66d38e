"""lumora_ray on a local two-CPU Ray cluster: sharded answers against one
index over the same rows, stable partitioning, the merge order, an actor
killed during a batch, and shards that cannot be loaded."""
import json
import os
import threading
import time

import numpy as np
import pytest

ray = pytest.importorskip("ray")

import lumora  # noqa: E402
import lumora_ray  # noqa: E402
from lumora_ray.merge import merge_rows  # noqa: E402
from lumora_ray.partition import mix64  # noqa: E402

PAD_ID = 2**64 - 1
PAD_BITS = 0x7FFFFFFF


@pytest.fixture(scope="session")
def cluster():
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield
    ray.shutdown()


def make_rows(n, dim, seed):
    """n unique ids spread over the whole uint64 range (0 and 2**64 - 1
    among them, so a real hit can carry the padding id) and gaussian rows."""
    rng = np.random.default_rng(seed)
    ids = np.unique(rng.integers(1, 2**64 - 2, size=n - 2, dtype=np.uint64, endpoint=True))
    ids = np.concatenate([ids, np.array([0, PAD_ID], dtype=np.uint64)])
    rng.shuffle(ids)
    return ids, rng.standard_normal((len(ids), dim), dtype=np.float32)


def overflowing_rows(ids, vectors):
    """Rows whose DOT distances overflow to +inf, -inf and NaN, several of
    each so that ties between shards are broken by id."""
    dim = vectors.shape[1]
    special = np.array([[1e38] * dim, [-1e38] * dim, [1e38, -1e38] * (dim // 2)], np.float32)
    vectors = vectors.copy()
    vectors[:12] = np.tile(special, (4, 1))
    return ids, vectors


def one_flat_index(ids, vectors, metric):
    flat = lumora.FlatIndex(vectors.shape[1], metric)
    flat.add_batch(ids, vectors)
    return flat


def assert_same_hits(got, expected):
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1].view(np.uint32), expected[1].view(np.uint32))


@pytest.mark.parametrize("metric, shards, replicas", [
    (lumora.Metric.L2, 3, 1),
    (lumora.Metric.COSINE, 4, 2),
    (lumora.Metric.DOT, 3, 1),
], ids=["L2", "COSINE-replicas", "DOT-overflow"])
def test_exact_shards_answer_as_one_flat_index(cluster, tmp_path, metric, shards, replicas):
    ids, vectors = make_rows(3000, 16, seed=int(metric))
    if metric == lumora.Metric.DOT:
        ids, vectors = overflowing_rows(ids, vectors)
    rng = np.random.default_rng(99)
    queries = rng.standard_normal((64, 16), dtype=np.float32)
    queries[:32] = np.abs(queries[:32]) * 10  # all-positive: the overflowing rows hit +-inf
    manifest = lumora_ray.build_shards({"id": ids, "vector": vectors}, kind="disk", dim=16,
                                       metric=metric, shards=shards, out_dir=tmp_path)
    flat = one_flat_index(ids, vectors, metric)
    with lumora_ray.ShardedIndex.open(manifest, replicas=replicas) as index:
        assert (len(index), index.size(), index.dimension, index.metric, index.kind) == \
            (len(ids), len(ids), 16, metric, "disk")
        for k in (10, len(ids) + 5):  # twice, so both replicas answer
            for _ in range(replicas):
                assert_same_hits(index.search_batch(queries, k, threads=1),
                                 flat.search_batch(queries, k))
        if metric == lumora.Metric.DOT:
            everything = index.search_batch(queries, len(ids))[1]
            assert np.isposinf(everything).any() and np.isneginf(everything).any()
            assert np.isnan(everything).any()
        # lumora's own errors reach the caller unwrapped
        with pytest.raises(ValueError, match="k must be > 0"):
            index.search_batch(queries, 0)
        with pytest.raises(ValueError):
            index.search_batch(queries[:, :8], 3)
    with pytest.raises(ValueError, match="ShardedIndex is closed"):
        index.search_batch(queries, 3)


def test_every_input_form_puts_each_id_in_the_same_shard(cluster, tmp_path):
    import ray.data

    ids, vectors = make_rows(300, 8, seed=5)
    rows_with_lists = [{"key": int(i), "emb": v.tolist()} for i, v in zip(ids, vectors)]
    rows_with_arrays = [{"key": int(i), "emb": v} for i, v in zip(ids, vectors)]
    forms = {
        "columns": {"key": ids, "emb": vectors},
        "rows": rows_with_lists,
        "tensor dataset": ray.data.from_items(rows_with_arrays, override_num_blocks=3),
        "list dataset": ray.data.from_items(rows_with_lists, override_num_blocks=2),
    }
    # The partition is splitmix64, pinned by its reference outputs for
    # seed 0: a change would move ids of existing shard sets.
    assert mix64(np.array([0, 0x9E3779B97F4A7C15], np.uint64)).tolist() == \
        [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4]
    owner = lumora_ray.shard_of(ids, 5)
    for name, dataset in forms.items():
        manifest = lumora_ray.build_shards(dataset, kind="disk", dim=8, metric=lumora.Metric.L2,
                                           shards=5, out_dir=tmp_path / name.replace(" ", "_"),
                                           id_column="key", vector_column="emb")
        folder = os.path.dirname(manifest)
        for number, shard in enumerate(_shard_files(manifest)):
            with lumora.DiskIndex.open(os.path.join(folder, shard)) as disk:
                assert sorted(disk.ids().tolist()) == sorted(ids[owner == number].tolist()), name
                np.testing.assert_array_equal(disk.get_batch(ids[owner == number]),
                                              vectors[owner == number])


def _shard_files(manifest):
    with open(manifest) as source:
        return [shard["file"] for shard in json.load(source)["shards"]]


def test_rebuild_replaces_the_shard_set(cluster, tmp_path):
    """More shards than rows leaves shards empty; a rebuild swaps the whole
    set through the manifest and removes the files of the old one."""
    ids, vectors = make_rows(6, 4, seed=3)
    first = lumora_ray.build_shards({"id": ids, "vector": vectors}, kind="approx", dim=4,
                                    metric=lumora.Metric.L2, shards=8, out_dir=tmp_path, seed=7)
    old_files = set(_shard_files(first))
    second = lumora_ray.build_shards({"id": ids[:4], "vector": vectors[:4]}, kind="approx",
                                     dim=4, metric=lumora.Metric.L2, shards=8,
                                     out_dir=tmp_path, seed=7)
    assert second == first
    assert set(os.listdir(tmp_path)) == set(_shard_files(second)) | {"manifest.json"}
    assert not old_files & set(os.listdir(tmp_path))
    flat = one_flat_index(ids[:4], vectors[:4], lumora.Metric.L2)
    with lumora_ray.ShardedIndex.open(second) as index:
        assert len(index) == 4
        assert_same_hits(index.search_batch(vectors, 10), flat.search_batch(vectors, 10))


def test_duplicate_id_fails_the_build_and_leaves_no_files(cluster, tmp_path):
    ids, vectors = make_rows(50, 4, seed=4)
    ids[7] = ids[30]
    with pytest.raises(ValueError, match=f"duplicate id: {ids[7]}"):
        lumora_ray.build_shards({"id": ids, "vector": vectors}, kind="approx", dim=4,
                                metric=lumora.Metric.L2, shards=3, out_dir=tmp_path)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("kind", ["approx", "disk"])
@pytest.mark.parametrize("spoil", ["duplicate id", "NaN"])
def test_a_bad_row_raises_the_engines_own_error_naming_shard_and_id(cluster, tmp_path, kind,
                                                                     spoil):
    ids, vectors = make_rows(50, 4, seed=5)
    if spoil == "duplicate id":
        ids[30] = ids[7]  # both land in one shard, where row 30's is the repeat
    else:
        vectors[30, 2] = np.nan
    with pytest.raises(Exception) as local:  # what the engine itself raises
        lumora.FlatIndex(4).add_batch(ids, vectors)
    with pytest.raises(Exception) as caught:
        lumora_ray.build_shards({"id": ids, "vector": vectors}, kind=kind, dim=4,
                                metric=lumora.Metric.L2, shards=3, out_dir=tmp_path)
    assert type(caught.value) is type(local.value)
    assert str(caught.value) == str(local.value) and "\x1b[" not in str(caught.value)
    assert caught.value.__notes__[-1].startswith("in shard ")
    assert caught.value.__notes__[-1].endswith(f"(id {ids[30]})")
    assert os.listdir(tmp_path) == []


def test_approx_shards_recall_at_10(cluster, tmp_path):
    ids, vectors = make_rows(20_000, 32, seed=11)
    queries = np.random.default_rng(12).standard_normal((300, 32), dtype=np.float32)
    manifest = lumora_ray.build_shards({"id": ids, "vector": vectors}, kind="approx", dim=32,
                                       metric=lumora.Metric.L2, shards=4, out_dir=tmp_path,
                                       m=16, ef_construction=100, seed=1)
    truth = one_flat_index(ids, vectors, lumora.Metric.L2).search_batch(queries, 10)[0]
    with lumora_ray.ShardedIndex.open(manifest) as index:
        found, distances = index.search_batch(queries, 10, ef_search=64)
    assert found.shape == distances.shape == (300, 10)
    assert (np.diff(distances, axis=1) >= 0).all()
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(found.tolist(), truth.tolist())])
    assert recall >= 0.95


def f32(bits):
    return np.array([bits], np.uint32).view(np.float32)[0]


NEG_NAN, POS_NAN, PAD_NAN = f32(0xFFC00000), f32(0x7FC00000), f32(PAD_BITS)


@pytest.mark.parametrize("shard_rows, width, expected", [
    # -0 ties with +0 (smaller id first); +inf ranks before -inf
    ([[(5, 0.0), (9, np.inf)], [(3, -0.0), (4, -np.inf)]], 4,
     [(3, -0.0), (5, 0.0), (9, np.inf), (4, -np.inf)]),
    # NaNs last, by their totalOrder key: the negative NaN first
    ([[(1, POS_NAN)], [(2, NEG_NAN)], [(3, -np.inf)]], 3,
     [(3, -np.inf), (2, NEG_NAN), (1, POS_NAN)]),
    # padding (both halves) goes last and re-pads the short row; the padding
    # id with another distance, or that NaN with another id, is a real hit
    ([[(7, 1.0), (PAD_ID, PAD_NAN)], [(PAD_ID, 0.5), (8, PAD_NAN)]], 4,
     [(PAD_ID, 0.5), (7, 1.0), (8, PAD_NAN), (PAD_ID, PAD_NAN)]),
    # the width cuts the merged row
    ([[(1, 3.0), (2, 4.0)], [(3, 1.0), (4, 5.0)]], 2, [(3, 1.0), (1, 3.0)]),
])
def test_merge_follows_the_engine_hit_order(shard_rows, width, expected):
    parts = [(np.array([[i for i, _ in row]], np.uint64), np.array([[d for _, d in row]], np.float32))
             for row in shard_rows]
    ids, distances = merge_rows(parts, width)
    assert ids[0].tolist() == [i for i, _ in expected]
    assert distances[0].view(np.uint32).tolist() == \
        np.array([d for _, d in expected], np.float32).view(np.uint32).tolist()


def test_killed_actor_mid_batch_still_answers_in_full(cluster, tmp_path):
    ids, vectors = make_rows(40_000, 32, seed=21)
    manifest = lumora_ray.build_shards({"id": ids, "vector": vectors}, kind="disk", dim=32,
                                       metric=lumora.Metric.L2, shards=2, out_dir=tmp_path)
    queries = np.random.default_rng(22).standard_normal((20_000, 32), dtype=np.float32)
    expected = one_flat_index(ids, vectors, lumora.Metric.L2).search_batch(queries, 10)
    with lumora_ray.ShardedIndex.open(manifest) as index:
        answer = {}
        search = threading.Thread(
            target=lambda: answer.update(hits=index.search_batch(queries, 10, threads=1)))
        search.start()
        time.sleep(0.3)  # a shard takes about a second for this batch
        assert search.is_alive()
        ray.kill(index.actors[1][0], no_restart=False)
        search.join()
        assert_same_hits(answer["hits"], expected)
        # the restarted actor serves later batches too
        assert_same_hits(index.search_batch(queries[:10], 10),
                         (expected[0][:10], expected[1][:10]))


def damage(path, how):
    """Replaces the file (a new inode: an open mapping keeps the old one)."""
    if how == "remove":
        os.unlink(path)
        return
    with open(path, "rb") as source:
        data = source.read()
    with open(path + ".tmp", "wb") as out:
        out.write(data[: len(data) // 2])
    os.replace(path + ".tmp", path)


@pytest.mark.parametrize("kind, how", [("disk", "truncate"), ("approx", "truncate"),
                                       ("disk", "remove")])
def test_shard_that_cannot_be_loaded_is_named(cluster, tmp_path, kind, how):
    ids, vectors = make_rows(500, 8, seed=31)
    manifest = lumora_ray.build_shards({"id": ids, "vector": vectors}, kind=kind, dim=8,
                                       metric=lumora.Metric.L2, shards=2, out_dir=tmp_path)
    broken = str(tmp_path / _shard_files(manifest)[1])
    with lumora_ray.ShardedIndex.open(manifest) as index:
        # the same damage found by an actor restarted after a crash
        damage(broken, how)
        ray.kill(index.actors[1][0], no_restart=False)
        # The kill lands asynchronously: until it does, the old actor answers
        # from what it loaded before the damage.
        deadline = time.monotonic() + 60
        with pytest.raises(lumora_ray.ShardError, match=f"cannot load shard {broken}: "):
            while time.monotonic() < deadline:
                index.search_batch(vectors[:5], 3)
    with pytest.raises(lumora_ray.ShardError, match=f"cannot load shard {broken}: "):
        lumora_ray.ShardedIndex.open(manifest)


def edit_manifest(path, edit):
    with open(path) as source:
        data = json.load(source)
    edit(data)
    with open(path, "w") as out:
        json.dump(data, out)


def wrong_counts(data):
    data["shards"][0]["count"] += 1
    data["count"] += 1


@pytest.mark.parametrize("edit, message", [
    (wrong_counts, r"shard .*shard-0000-\w+\.lmra holds \d+ vectors of dimension 8 under L2; "
                   r"the manifest .* says \d+ of dimension 8 under L2"),
    (lambda data: data.update(dimension=9), "the manifest .* says .* of dimension 9"),
    (lambda data: data.update(count=1), "the shard counts do not add up to 1"),
    (lambda data: data.update(partition="python-hash"), "unknown partition 'python-hash'"),
    (lambda data: data.pop("shards"), "cannot read shard manifest .*: 'shards'"),
], ids=["count", "dimension", "total", "partition", "no shards"])
def test_manifest_that_does_not_match_is_refused(cluster, tmp_path, edit, message):
    ids, vectors = make_rows(200, 8, seed=41)
    manifest = lumora_ray.build_shards({"id": ids, "vector": vectors}, kind="disk", dim=8,
                                       metric=lumora.Metric.L2, shards=2, out_dir=tmp_path)
    edit_manifest(manifest, edit)
    with pytest.raises(lumora_ray.ShardError, match=message):
        lumora_ray.ShardedIndex.open(manifest)


@pytest.mark.parametrize("change, error, message", [
    (dict(kind="flat"), ValueError, "kind must be one of"),
    (dict(kind="disk", m=16), TypeError, "kind 'disk' takes no parameter m"),
    (dict(shards=0), ValueError, "shards must be at least 1"),
    (dict(id_column="key"), KeyError, "the dataset has no column 'key'"),
    (dict(dim=5), ValueError, r"column 'vector' must be of shape \(3, 5\), not \(3, 4\)"),
    (dict(dataset={"id": [-1, 0, 1], "vector": np.zeros((3, 4))}), ValueError, "outside 0 to 2"),
    (dict(dataset=[{"id": 2**64, "vector": [0.0] * 4}]), ValueError, "outside 0 to 2"),
    (dict(dataset={"id": [0.5, 1, 2], "vector": np.zeros((3, 4))}), TypeError, "integer ids"),
    (dict(dataset=[{"id": 1}]), TypeError, "every row must be a mapping with the keys"),
    (dict(dataset=np.zeros((3, 4))), TypeError, "dataset must be a ray.data.Dataset"),
    (dict(metric=0), TypeError, "metric must be a lumora.Metric"),
])
def test_build_arguments_are_checked_before_any_work(cluster, tmp_path, change, error, message):
    arguments = dict(dataset={"id": np.arange(3), "vector": np.zeros((3, 4), np.float32)},
                     kind="approx", dim=4, metric=lumora.Metric.L2, shards=2, out_dir=tmp_path)
    arguments.update(change)
    with pytest.raises(error, match=message):
        lumora_ray.build_shards(arguments.pop("dataset"), **arguments)
    assert os.listdir(tmp_path) == []
