// Doc-string pieces that several index classes share. Each class joins them
// by literal concatenation, so every doc string stays one constant and the
// shared wording is written once.
#pragma once

// get_batch; `locking` says what is held while the rows are copied.
#define LUMORA_GET_BATCH_DOC(locking)                                              \
  "get_batch($self, ids)\n--\n\n"                                                  \
  "The stored vectors of `ids` as a float32 numpy array of shape\n"                \
  "(len(ids), dim), rows in the order asked. `ids`: 1-D uint64/int64 buffer\n"     \
  "or int sequence. An id not stored raises the KeyError `get` raises for\n"       \
  "it (the first such id) and returns nothing. " locking "Needs numpy."

// What every search_batch answers, after its text signature.
#define LUMORA_SEARCH_BATCH_BODY                                                   \
  "Answers `search(queries[i], k)` for every row i at once, spread over\n"         \
  "`threads` threads (default: every processor this process may use; 1\n"          \
  "runs on the calling thread) with the GIL released. `queries`: 2-D\n"            \
  "float32 buffer of shape (n, dim) or sequence of float sequences.\n"             \
  "Returns `(ids, distances)`, numpy arrays of dtype uint64 and float32 and\n"     \
  "shape (n, min(k, len(self))); row i holds exactly the hits\n"                   \
  "`search(queries[i], k)` returns, in the same order, with the same\n"            \
  "distances. Every row is checked as `search` checks its query; an error\n"       \
  "names the first bad row (\"queries[i]: ...\")."

// The `allowed` paragraph of the exact indexes' search_batch.
#define LUMORA_EXACT_ALLOWED_DOC(class_name)                                       \
  "`allowed` limits the hits to the ids it lists: a 1-D uint64/int64 buffer\n"     \
  "or int sequence, converted like the ids of `add_batch`; ids not stored\n"       \
  "are ignored and repeats count once. Row i then holds exactly the hits a\n"      \
  class_name " of just the allowed stored vectors would return, in the same\n"     \
  "order, with the same distances; only those rows are read. The shape\n"          \
  "stays (n, min(k, len(self))): when fewer allowed ids are stored, the\n"         \
  "rest of every row is padding, id 2**64-1 together with the NaN whose\n"         \
  "float32 bits are 0x7fffffff (see `ApproxIndex.search_batch`)."
