"""The stored doc strings and text signatures of every class member, in one
table; class-level docs are checked with the module's classes."""
import pytest

import lumora

PROPERTY = "property"  # a data descriptor: it has a doc but no text signature

# (class, member, text signature or PROPERTY, doc)
MEMBERS = [
    ("FlatIndex", "add", "($self, id, vector)",
     "Add one vector. Accepts a 1-D float32 buffer (numpy) or any float sequence."),
    ("FlatIndex", "add_batch", "($self, ids, vectors)",
     "Bulk insert. `ids`: 1-D uint64/int64 buffer or int sequence; `vectors`:\n"
     "2-D float32 buffer of shape (n, dim) or sequence of float sequences.\n"
     "All-or-nothing; the GIL is released while inserting."),
    ("FlatIndex", "search", "($self, query, k)",
     "k-NN search. Accepts a 1-D float32 buffer (numpy) or any float sequence."),
    ("FlatIndex", "get", "($self, id)", None),
    ("FlatIndex", "get_vector", "($self, id)",
     "The same operation as `get`, under the spelling `ApproxIndex` uses.\n"
     "Both exist so a program is not tied to one index type (#85)."),
    ("FlatIndex", "remove", "($self, id)", None),
    ("FlatIndex", "contains", "($self, id)", None),
    ("FlatIndex", "size", "($self)",
     "Number of vectors stored.\n\n"
     "`len(store)` is the Pythonic spelling; `size()` is what lumora_cpp and\n"
     "the wasm bindings expose. Both work here so neither spelling ties a\n"
     "program to one engine (#85)."),
    ("FlatIndex", "metric", PROPERTY,
     "The metric this index was built with.\n\n"
     "Use this to confirm the distance convention expected by queries."),
    ("FlatIndex", "dimension", PROPERTY, None),
    ("FlatIndex", "save", "($self, path)",
     "Writes the index to `path` as a disk store file: the bytes a\n"
     "`DiskIndexBuilder` given the same ids and vectors in row order writes,\n"
     "so `DiskIndex.open` maps it as well. Atomic, like every save."),
    ("FlatIndex", "load", "(path)",
     "Reads a disk store file (from `save` or `DiskIndexBuilder.save`) into\n"
     "memory, with every check `DiskIndex.open` makes; rows keep file order."),
    ("FlatIndex", "to_bytes", "($self)", "The bytes `save` writes, as a `bytes` object."),
    ("FlatIndex", "from_bytes", "($type, data)",
     "A new index from the bytes of a store file, in any buffer, checked as\n"
     "`load` checks a file, with the same messages."),
    ("FlatIndex", "__reduce__", "($self)",
     "Pickles through `to_bytes` and `from_bytes`, at every protocol."),
    ("ApproxIndex", "add", "($self, id, vector)",
     "Add one vector. Accepts a 1-D float32 buffer (numpy) or any float sequence."),
    ("ApproxIndex", "add_batch", "($self, ids, vectors)",
     "Bulk insert. `ids`: 1-D uint64/int64 buffer or int sequence; `vectors`:\n"
     "2-D float32 buffer of shape (n, dim) or sequence of float sequences.\n"
     "All-or-nothing; the GIL is released while the graph is built."),
    ("ApproxIndex", "bulk_add", "($self, ids, vectors, *, threads=None, progress=None)",
     "Bulk insert on several threads. Takes `ids` and `vectors` as `add_batch`\n"
     "does and refuses what it refuses (ids already stored, repeats within the\n"
     "call), all checked before anything changes.\n\n"
     "The vectors go in by batches: every vector of a batch searches the graph\n"
     "as it stood before the batch with half of `ef_construction`, chooses\n"
     "its links by the diversity rule of `relink()`, and the lists it links to\n"
     "take it back by the same rule. Batches double in size as the graph\n"
     "grows, up to a bound that keeps each one short. Then the bottom-layer\n"
     "links of the vectors added are refined as `relink()` chooses them, each\n"
     "from a search of the whole graph as wide as a full list. A bottom-layer\n"
     "list the rule leaves short is filled first with links in directions the\n"
     "kept ones only roughly cover, then with the closest others. The graph needs\n"
     "no `relink()` afterwards, and it is the same, byte for byte once saved,\n"
     "for every `threads` and every run: ids, vectors and levels are those\n"
     "`add_batch` would give, the links differ.\n\n"
     "`threads`: None for every core the process may use, else a positive\n"
     "int (as for `search_batch`). The GIL is released and the write lock held\n"
     "while inserting.\n\n"
     "`progress`, if given, is called as `progress(done, total)` from the\n"
     "calling thread, holding the GIL, between batches and refinement rounds,\n"
     "at most about ten times a second; `total` counts each vector once as it\n"
     "goes in and twice as its links are refined.\n\n"
     "Ctrl-C, or an exception raised by `progress`, stops the call within\n"
     "about half a second and raises that exception. The index is then valid\n"
     "and holds exactly the vectors of the batches already inserted: a prefix\n"
     "of the input, whose length a note on the exception gives, so the rest\n"
     "can be added by a second call. Stopped while refining, it holds every\n"
     "vector and the note says so; the next `bulk_add()`, with more vectors or\n"
     "none, finishes the refinement. Either way the two calls build the graph\n"
     "one uninterrupted call builds."),
    ("ApproxIndex", "search", "($self, query, k, *, ef_search=None)",
     "k-NN search. Accepts a 1-D float32 buffer (numpy) or any float sequence.\n\n"
     "`ef_search` overrides the beam width for this query alone. Without it,\n"
     "raising recall for one query means assigning to the shared `ef_search`\n"
     "property -- and because every search releases the GIL, a concurrent\n"
     "thread can observe that mutation. The C ABI takes the same parameter\n"
     "per call for the same reason."),
    ("ApproxIndex", "get_vector", "($self, id)", None),
    ("ApproxIndex", "get", "($self, id)",
     "The same operation as `get_vector`, under the spelling `FlatIndex` and\n"
     "`DiskIndex` use. Both exist so a program that outgrows an exact index\n"
     "does not have to rename every call site (#85)."),
    ("ApproxIndex", "contains", "($self, id)", None),
    ("ApproxIndex", "upsert", "($self, id, vector)",
     "Inserts `vector` under `id`, replacing any existing entry.\n\n"
     "Both halves happen under one write lock, so a concurrent reader never\n"
     "observes the id missing. The old slot is tombstoned, so a long upsert\n"
     "loop still needs `compact()`."),
    ("ApproxIndex", "compact", "($self)",
     "Rebuilds the graph without tombstoned slots, reclaiming their space.\n\n"
     "A full rebuild, holding the write lock throughout, so concurrent\n"
     "searches block. Ids and vectors are preserved."),
    ("ApproxIndex", "remove", "($self, id)",
     "Removes the vector stored under `id`.\n\n"
     "Tombstoned: the node keeps its graph links, which may be the only\n"
     "route between live neighbourhoods, and simply stops appearing in\n"
     "results. The id becomes free for reuse. Space is not reclaimed."),
    ("ApproxIndex", "size", "($self)", "Number of vectors in the graph. See `FlatIndex.size`."),
    ("ApproxIndex", "ef_search", PROPERTY, None),
    ("ApproxIndex", "tombstones", PROPERTY,
     "Number of tombstoned slots: removed vectors whose space is not yet\n"
     "reclaimed. Re-adding a removed id allocates a fresh slot, so an upsert\n"
     "loop grows this even at constant length."),
    ("ApproxIndex", "metric", PROPERTY,
     "The metric this index was built with.\n\n"
     "Worth having on a loaded index: `ApproxIndex.load` reads the metric out\n"
     "of the file, and without this the caller cannot check that their query\n"
     "convention matches."),
    ("ApproxIndex", "dimension", PROPERTY, None),
    ("ApproxIndex", "capacity", PROPERTY, None),
    ("ApproxIndex", "m", PROPERTY,
     "The graph's `M`.\n\n"
     "Worth having for the same reason as `metric`: `ApproxIndex.load` reads\n"
     "this from the file, and a caller who did not build the graph has no\n"
     "other way to know what they are searching."),
    ("ApproxIndex", "ef_construction", PROPERTY, "The `ef_construction` the graph was built with."),
    ("ApproxIndex", "seed", PROPERTY,
     "The seed the graph was built with. Two indexes built from the same\n"
     "vectors with the same seed have the same topology."),
    ("ApproxIndex", "save", "($self, path)",
     "Writes the graph to `path`, which may be a `str` or any `os.PathLike`\n"
     "\u2014 `pathlib.Path` included."),
    ("ApproxIndex", "load", "(path)",
     "Reads a graph written by `save`. Accepts the same path types."),
    ("ApproxIndex", "to_bytes", "($self)", "The bytes `save` writes, as a `bytes` object."),
    ("ApproxIndex", "from_bytes", "($type, data)",
     "A new index from the bytes of a graph file, in any buffer, checked as\n"
     "`load` checks a file, with the same messages."),
    ("ApproxIndex", "__reduce__", "($self)",
     "Pickles through `to_bytes` and `from_bytes`, at every protocol; the copy\n"
     "keeps `ef_search`."),
    ("DiskIndex", "open", "(path)",
     "Maps the store at `path`.\n\n"
     "Validates the header and every stored value, so this is linear in the\n"
     "corpus rather than a constant-cost mapping.\n\n"
     "`path` may be a `str` or any `os.PathLike` \u2014 `pathlib.Path` included.\n\n"
     "The caller must keep the underlying file's contents and length unchanged,\n"
     "in every process, from before this call until the index is released.\n"
     "In-place writes or truncation can cause undefined behavior or crash the\n"
     "process. `DiskIndexBuilder.save` safely replaces the file atomically,\n"
     "leaving existing mappings intact."),
    ("DiskIndex", "search", "($self, query, k)", None),
    ("DiskIndex", "get", "($self, id)", None),
    ("DiskIndex", "get_vector", "($self, id)",
     "The same operation as `get`, under the spelling `ApproxIndex` uses.\n"
     "Both exist so a program is not tied to one index type (#85)."),
    ("DiskIndex", "contains", "($self, id)", None),
    ("DiskIndex", "size", "($self)", None),
    ("DiskIndex", "metric", PROPERTY,
     "The metric this index was built with.\n\n"
     "Worth having on a loaded index: `open` reads the metric out of the\n"
     "file, and without this the caller cannot check that their query\n"
     "convention matches."),
    ("DiskIndex", "dimension", PROPERTY, None),
    ("DiskIndex", "__reduce__", "($self)",
     "Refuses: a mapping does not travel. Pickle the path and `open` it\n"
     "again, or use `FlatIndex.load(path)`."),
    ("DiskIndexBuilder", "add", "($self, id, vector)", None),
    ("DiskIndexBuilder", "save", "($self, path)",
     "Writes the store to `path`, atomically: built beside the destination\n"
     "and renamed in after an fsync. `path` may be a `str` or any\n"
     "`os.PathLike` \u2014 `pathlib.Path` included."),
    ("DiskIndexBuilder", "size", "($self)", None),
    ("DiskIndexBuilder", "dimension", PROPERTY, None),
    ("DiskIndexBuilder", "add_batch", "($self, ids, vectors)",
     "Bulk add, in row order. `ids`: 1-D uint64/int64 buffer or int sequence;\n"
     "`vectors`: 2-D float32 buffer of shape (n, dim) or sequence of float\n"
     "sequences. Checked as `FlatIndex.add_batch` checks; all-or-nothing."),
    ("DiskIndexBuilder", "to_bytes", "($self)", "The bytes `save` writes, as a `bytes` object."),
    ("DiskIndexBuilder", "from_bytes", "($type, data)",
     "A builder holding the rows of a store file's bytes, in any buffer,\n"
     "checked as `DiskIndex.open` checks a file, with the same messages."),
]


@pytest.mark.parametrize("cls, name, signature, doc", MEMBERS,
                         ids=[f"{row[0]}.{row[1]}" for row in MEMBERS])
def test_member_doc(cls, name, signature, doc):
    member = getattr(getattr(lumora, cls), name)
    if signature is PROPERTY:
        assert not callable(member)
    else:
        assert member.__text_signature__ == signature
    assert member.__doc__ == doc
