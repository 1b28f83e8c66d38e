// The ApproxIndex class: the Python face of one HnswIndex.
//
// Every entry point binds its arguments, converts them in a fixed order, so
// the same bad call always raises the same error (attaching the argument
// note where the argument is named), releases the interpreter lock around
// the engine call where the class says so, then converts the result or
// raises the engine error. The engine orders concurrent calls with its
// graph_lock; the binding adds no lock, and ef_search is one atomic word
// written without any.
#include <Python.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "approx/hnsw_index.h"
#include "approx/persistence.h"
#include "byte_images.h"
#include "class_support.h"
#include "member_docs.h"
#include "conveniences.h"
#include "file_errors.h"
#include "long_call.h"
#include "py_ref.h"
#include "module_types.h"
#include "thread_count.h"

namespace lumora::py {

namespace {

// Owned for the object's whole life. No method borrows the object
// exclusively, so calls from several threads run side by side.
using Owned = std::unique_ptr<HnswIndex>;

// Dereferences the unique_ptr stored in the object. The reference owns nothing: it is good while
// `self` is alive, which the interpreter ensures for the length of a method call. Methods that
// only read bind it to a const reference, so the compiler rejects a mutating call there.
HnswIndex& engine_of(PyObject* self) { return *owned_by<Owned>(self); }

// Does the whole construction in tp_new; the slots table gives no tp_init. The engine is created
// first and the Python object after it, so a failed conversion or a refused parameter leaves no
// half-built object behind.
PyObject* approx_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_guarded([&]() -> PyObject* {
    // The position of a name here is its index in `bound`: dim is bound[0], capacity bound[2],
    // seed bound[5]. The flag marks a required argument. Inserting a parameter in the middle
    // shifts the indexes used below, and the size of `bound` has to follow the table.
    static constexpr Parameter kParameters[] = {
        {"dim", true}, {"metric", false}, {"capacity", false},
        {"m", false},  {"ef_construction", false}, {"seed", false}};
    static constexpr Signature kSignature{"ApproxIndex.__new__()", kParameters};
    PyObject* bound[6];
    if (!bind_tuple_dict(kSignature, args, kwargs, bound)) return nullptr;
    // Omitted arguments keep their defaults; present ones are converted in
    // parameter order.
    uint64_t dim, capacity = 100000, m = 16, ef_construction = 200, seed = 42;
    // Neither `dim` nor `metric` has a default here, although the metric may be omitted. Both are
    // read after to_dim_and_metric succeeds, so that function has to write both even when bound[1]
    // is null.
    uint8_t metric;
    if (!to_dim_and_metric(bound, &dim, &metric)) return nullptr;
    // A null entry means the argument was omitted, and the default set above stands. An explicit
    // None is not null: it goes to to_unsigned like other objects, unlike `ef_search` in
    // approx_search, where None counts as omitted.
    if (bound[2] && !noted(to_unsigned(bound[2], "size", &capacity), "capacity")) return nullptr;
    if (bound[3] && !noted(to_unsigned(bound[3], "size", &m), "m")) return nullptr;
    if (bound[4] && !noted(to_unsigned(bound[4], "size", &ef_construction), "ef_construction")) {
      return nullptr;
    }
    if (bound[5] && !noted(to_unsigned(bound[5], "seed", &seed), "seed")) return nullptr;
    // The engine is built with the interpreter lock held.
    Result<std::unique_ptr<HnswIndex>> created = HnswIndex::create(
        dim, static_cast<Metric>(metric), capacity, m, ef_construction, seed);
    // Has to come before the move below, since a Result that holds an error has no engine to take
    // out.
    if (!created) return raise_engine_error(created.error());
    // Ownership of the engine moves into the new object, whose dealloc slot,
    // dealloc_owning<Owned>, is instantiated for the same owner type.
    return new_owning<Owned>(type, std::move(*created));
  });
}

// Shares with_id_and_vector with approx_upsert; the two differ in the name passed for messages and
// in the engine method called. The lambda sees plain C++ values and touches no Python object,
// which is a condition for running it without the interpreter lock. Keep it that way when changing
// it.
PyObject* approx_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return with_id_and_vector(
      "ApproxIndex.add()", engine_of(self), args, nargs, kwnames,
      [](HnswIndex& engine, uint64_t id, const std::vector<float>& vector) {
        return engine.add(id, vector);
      });
}

// One engine call, not a remove followed by an add: between two calls another thread could take
// the graph lock and find the id gone.
PyObject* approx_upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return with_id_and_vector(
      "ApproxIndex.upsert()", engine_of(self), args, nargs, kwnames,
      [](HnswIndex& engine, uint64_t id, const std::vector<float>& vector) {
        return engine.upsert(id, vector);
      });
}

// None for an insertion that finished; for one that stopped, the exception
// that stopped it, noted with the prefix of the input it added.
PyObject* prefix_added(const char* function, const LongCall& call, const Completion& outcome,
                       uint64_t total) {
  // The decision rests on `stopped`, not on comparing `done` with `total`, so a finished call on
  // empty input also gives None.
  if (!outcome.stopped) Py_RETURN_NONE;
  const std::string done = std::to_string(outcome.done);
  // With done = 300 and total = 1000 the note reads "stopped after adding the first 300 of 1000
  // vectors (ids[:300]); the rest were not added". The slice is meant to be used as it stands: the
  // caller goes on with ids[300:]. This wording holds for stops that leave vectors out, so
  // bulk_add handles its other kind of stop before calling here.
  return call.raise_stopped(std::string(function) + " stopped after adding the first " + done +
                            " of " + std::to_string(total) + " vectors (ids[:" + done +
                            "]); the rest were not added");
}

// Stoppable (long_call.h): a stop leaves the first `done` vectors added. A
// float32 C-contiguous `vectors` is read in place, not copied: the engine
// checks the copies it stores, so a caller thread writing into the array
// meanwhile cannot put a non-finite vector into the index.
PyObject* approx_add_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  // Taken before the arguments are converted, because the index's dimension is one of the inputs
  // to the conversion. The spans the lambda receives own nothing, so nothing in it may keep them
  // after it returns.
  HnswIndex& engine = engine_of(self);
  return add_batch_then<BatchRows>(
      "ApproxIndex.add_batch()", engine.params().dim, args, nargs, kwnames,
      [&](std::span<const uint64_t> ids, std::span<const float> values) -> PyObject* {
        // The second argument is the progress callable. add_batch has no such parameter, so it is
        // null, but the call still hands the engine a hook and can be stopped through it.
        LongCall call(self, nullptr);
        // Two layers of outcome: the Result tells an engine error from a run, and the Completion
        // inside tells a finished run from a stopped one. The error has to be ruled out first,
        // since the Completion exists only on success.
        const Result<Completion> outcome =
            call.run([&](const ProgressHook& hook) { return engine.add_batch(ids, values, hook); });
        if (!outcome) {
          return raise_batch_error(engine, outcome.error(), ids, values, engine.params().dim);
        }
        return prefix_added("ApproxIndex.add_batch()", call, *outcome, ids.size());
      });
}

// Converted like add_batch's (ids, vectors), then threads, then progress.
// Stoppable (long_call.h): a stop leaves the vectors of the whole batches
// done, a prefix of the input. Like add_batch's, a float32 C-contiguous
// `vectors` is read in place: the engine checks the copies it stores.
PyObject* approx_bulk_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  // Same conversions and outcomes as approx_add_batch, written out here because of the two extra
  // arguments and the second kind of stop. Everything is converted and checked before the LongCall
  // is made, so a bad argument leaves the index untouched.
  return run_guarded([&]() -> PyObject* {
    // The third field marks keyword-only parameters, matching the `*` in the docstring's
    // signature: bulk_add(ids, vectors, 4) is refused, threads=4 is accepted.
    static constexpr Parameter kParameters[] = {
        {"ids", true}, {"vectors", true}, {"threads", false, true}, {"progress", false, true}};
    static constexpr Signature kSignature{"ApproxIndex.bulk_add()", kParameters};
    PyObject* bound[4];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    HnswIndex& engine = engine_of(self);
    std::vector<uint64_t> ids;
    // Has to outlive the engine call. `values` below is a view into what this object holds or
    // refers to, possibly the caller's own array, so moving `rows` into a narrower scope would
    // leave the span dangling while the engine reads it.
    BatchRows rows;
    if (!to_ids_and_rows(bound[0], bound[1], engine.params().dim, &ids, &rows)) return nullptr;
    const std::span<const float> values = rows.values();
    size_t threads;
    if (!to_thread_count(bound[2], &threads)) return nullptr;
    // Folds the two ways of giving no callback, omitted (null) and None, into the null that
    // LongCall is given elsewhere for no progress.
    PyObject* progress = bound[3] == Py_None ? nullptr : bound[3];
    // Checked here so that a wrong type fails at once, before a vector is added, and not at the
    // first progress report in the middle of the insertion. It comes after the thread count, so a
    // call with both wrong reports `threads`.
    if (progress != nullptr && !PyCallable_Check(progress)) {
      PyErr_Format(PyExc_TypeError, "progress must be callable or None, not '%s'",
                   Py_TYPE(progress)->tp_name);
      return nullptr;
    }
    // Declared outside the lambda because it is needed after the run as well: raise_stopped turns
    // the stop it recorded into the Python exception.
    LongCall call(self, progress);
    const Result<Completion> outcome = call.run(
        [&](const ProgressHook& hook) { return engine.bulk_add(ids, values, threads, hook); });
    // An engine error is not a stop: it goes through raise_batch_error with the converted input,
    // as in add_batch, and gets no note about a prefix.
    if (!outcome) return raise_batch_error(engine, outcome.error(), ids, values, engine.params().dim);
    // A stop after the last vector went in happened during refinement. With 1000 ids, done = 400
    // falls through to prefix_added ("first 400 of 1000"), while done = 1000 is reported here,
    // since "the rest were not added" would be untrue. A call with no vectors that is stopped
    // while finishing earlier refinement also lands here, as 0 == 0.
    if (outcome->stopped && outcome->done == ids.size()) {
      return call.raise_stopped("ApproxIndex.bulk_add() stopped after adding all " +
                                std::to_string(ids.size()) +
                                " vectors, while refining their links; the next bulk_add() call, "
                                "with more vectors or none, finishes the refinement");
    }
    return prefix_added("ApproxIndex.bulk_add()", call, *outcome, ids.size());
  });
}

PyObject* approx_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  // The conversions yield C++ values (k, query, ef), the engine runs on those without the
  // interpreter lock, and the hits become a Python list once the lock is held again.
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {
        {"query", true}, {"k", true}, {"ef_search", false, true}};
    static constexpr Signature kSignature{"ApproxIndex.search()", kParameters};
    PyObject* bound[3];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    uint64_t k;
    std::vector<float> query;
    // Takes the array itself and reads the query and k from its first two places, so those two
    // must stay first in the table. It is not given the index's dimension, so a query of the wrong
    // length can only be noticed by the engine call.
    if (!to_k_and_query(bound, &k, &query)) return nullptr;
    std::optional<uint64_t> ef;
    // Omitted and None both leave `ef` empty, which makes the engine use the shared `ef_search`
    // property. Zero is not treated as empty: it is passed on as a given value.
    if (bound[2] != nullptr && bound[2] != Py_None) {
      uint64_t value;
      if (!to_unsigned(bound[2], "size", &value)) return nullptr;
      ef = value;
    }
    const HnswIndex& engine = engine_of(self);
    // The lambda may use only C++ data, as other Python threads run meanwhile. `query` is a vector
    // of our own, so a caller changing its array during the search does not affect it.
    // found_to_list creates Python objects and therefore stays outside without_gil.
    return found_to_list(without_gil([&] { return engine.search(query, k, ef); }));
  });
}

// Converted in search's order (k, the queries, ef_search), then threads,
// then allowed.
PyObject* approx_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"queries", true},
                                                {"k", true},
                                                {"ef_search", false, true},
                                                {"threads", false, true},
                                                {"allowed", false, true}};
    static constexpr Signature kSignature{"ApproxIndex.search_batch()", kParameters};
    PyObject* bound[5];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    // Fetched earlier than in approx_search, because to_query_batch needs the dimension.
    const HnswIndex& engine = engine_of(self);
    uint64_t k;
    QueryBatch batch;
    // k is converted before the queries although it comes second in the signature. The
    // short-circuit `||` keeps that order: with both wrong, the error is about k and the queries
    // are not looked at.
    if (!noted(to_unsigned(bound[1], "size", &k), "k") ||
        !to_query_batch(bound[0], engine.params().dim, &batch)) {
      return nullptr;
    }
    std::optional<uint64_t> ef;
    if (bound[2] != nullptr && bound[2] != Py_None) {
      uint64_t value;
      if (!to_unsigned(bound[2], "size", &value)) return nullptr;
      ef = value;
    }
    size_t threads;
    // The optional keeps "no restriction" apart from "nothing allowed". An empty optional takes
    // the plain search below; a list that is present but empty still goes to search_batch_among,
    // where no id can become a hit.
    std::optional<std::vector<uint64_t>> allowed;
    if (!to_thread_count(bound[3], &threads) || !to_allowed(bound[4], &allowed)) return nullptr;
    // `batch`, `ef` and `allowed` are captured by reference and stay in this frame until the
    // search returns. The name comes from the signature, so messages about binding and about
    // searching agree.
    return run_batch_search(kSignature.function, [&] {
      if (!allowed) return engine.search_batch(batch.queries, k, ef, threads);
      return engine.search_batch_among(batch.queries, k, ef, threads, *allowed);
    });
  });
}

// get_vector and get are one operation under two names. Both go to get_row and differ in the name
// passed, so that an error names the method the caller wrote; a change to one belongs in the other
// too.
PyObject* approx_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return get_row("ApproxIndex.get_vector()", engine_of(self), args, nargs, kwnames);
}

PyObject* approx_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return get_row("ApproxIndex.get()", engine_of(self), args, nargs, kwnames);
}

// with_id takes the engine call and, separately, the function that turns its result into a Python
// object. Here the result is a bool, which PyBool_FromLong makes True or False.
PyObject* approx_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return with_id(
      "ApproxIndex.contains()", engine_of(self), args, nargs, kwnames,
      [](const HnswIndex& engine, uint64_t id) { return engine.contains(id); }, PyBool_FromLong);
}

// The same helper as approx_contains, with a Status in place of a bool, hence the other converter.
PyObject* approx_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return with_id(
      "ApproxIndex.remove()", engine_of(self), args, nargs, kwnames,
      [](HnswIndex& engine, uint64_t id) { return engine.remove(id); }, status_to_none);
}

// Stoppable (long_call.h): a stop leaves the index as it was.
PyObject* approx_compact(PyObject* self, PyObject*) {
  // Takes no arguments, so there is nothing to bind. run_guarded is still needed: building the
  // call and its message can throw, and a C++ exception must not reach the interpreter's C code.
  return run_guarded([&]() -> PyObject* {
    HnswIndex& engine = engine_of(self);
    LongCall call(self, nullptr);
    // compact returns a bare Completion, not a Result: it either finishes or is stopped, and so
    // there is no error branch here.
    const Completion outcome =
        call.run([&](const ProgressHook& hook) { return engine.compact(hook); });
    if (outcome.stopped) {
      // Gives no count of work done, unlike the insertions: a stopped rebuild keeps no partial
      // result for the caller to build on.
      return call.raise_stopped("ApproxIndex.compact() stopped; the index is as it was");
    }
    Py_RETURN_NONE;
  });
}

PyObject* approx_relink(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return run_guarded([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"threads", false, true}};
    static constexpr Signature kSignature{"ApproxIndex.relink()", kParameters};
    PyObject* bound[1];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    // Converted before the engine is touched, so a bad `threads` is reported without starting the
    // long call.
    size_t threads;
    if (!to_thread_count(bound[0], &threads)) return nullptr;
    HnswIndex& engine = engine_of(self);
    LongCall call(self, nullptr);
    // A bare Completion as in compact. `threads` travels in the lambda because `run` itself passes
    // nothing but the hook.
    const Completion outcome =
        call.run([&](const ProgressHook& hook) { return engine.relink(threads, hook); });
    if (outcome.stopped) {
      return call.raise_stopped("ApproxIndex.relink() stopped; the graph is as it was");
    }
    Py_RETURN_NONE;
  });
}

// Reading the size can wait for graph_lock, so the interpreter lock is given up first. bulk_add
// holds the write lock while inserting and needs the interpreter lock to call `progress`; a reader
// waiting for one while keeping the other could block both threads.
PyObject* approx_size(PyObject* self, PyObject*) { return size_without_gil(engine_of(self)); }

// The same read for len(), whose slot returns a Py_ssize_t and not an object. By the slot's
// convention a negative result means that an exception is set.
Py_ssize_t approx_length(PyObject* self) { return length_without_gil(engine_of(self)); }

PyObject* approx_get_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  HnswIndex& engine = engine_of(self);
  // The engine fills `rows` in the order of `ids`, `dim` floats for each: three ids at dimension 4
  // take 12 floats. If one of the ids is not live it fails without writing. The lambda's `engine`
  // is its own parameter and hides the outer one.
  return rows_by_ids(
      "ApproxIndex.get_batch()", engine, engine.params().dim, args, nargs, kwnames,
      [](const HnswIndex& engine, std::span<const uint64_t> ids, std::span<float> rows) {
        return engine.get_batch(ids, rows);
      },
      status_to_none);
}

PyObject* approx_ids(PyObject* self, PyObject*) {
  // Two steps: the first copies the live ids out of the engine, the second builds the numpy array
  // from that copy. The array is therefore a snapshot that later additions and removals do not
  // change.
  return list_ids(
      engine_of(self), [](const HnswIndex& engine) { return engine.ids(); },
      [](const std::vector<uint64_t>& ids) { return ids_to_array("ApproxIndex.ids()", ids); });
}

// Backs `id in index`. The slot's convention is 1 for found, 0 for not found and -1 with an
// exception set, so the bool is widened to an int and not made into a Python object as in
// approx_contains.
int approx_contains_key(PyObject* self, PyObject* key) {
  return contains_key(
      engine_of(self), key,
      [](const HnswIndex& engine, uint64_t id) { return engine.contains(id); },
      [](bool found) { return int{found}; });
}

PyObject* approx_repr(PyObject* self) {
  return run_guarded([&]() -> PyObject* {
    const HnswIndex& engine = engine_of(self);
    const HnswParams& params = engine.params();
    // The size changes under concurrent writers, so it is read like in approx_size, with the
    // interpreter lock released. The parameters around it are fixed and are read directly.
    const uint64_t size = without_gil([&] { return engine.size(); });
    // The part specific to this class. An index built with the defaults gives " m=16
    // ef_construction=200"; the leading space lets it follow other text directly.
    const std::string graph = " m=" + std::to_string(params.m) +
                              " ef_construction=" + std::to_string(params.ef_construction);
    return index_repr("ApproxIndex", params.dim, params.metric, size, graph);
  });
}

// Keeps the interpreter lock: the value is one atomic word, so there is no graph lock to wait for.
PyObject* approx_get_ef_search(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* { return size_to_int(engine_of(self).ef_search()); });
}

int approx_set_ef_search(PyObject* self, PyObject* value, void*) {
  return run_guarded([&]() -> int {
    // `del index.ef_search` arrives here as a null value. It has to be caught before the
    // conversion, which expects an object.
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "property has no deleter");
      return -1;
    }
    uint64_t ef;
    // Converted into a local first, so a rejected value leaves the current setting in place. A
    // setter reports failure with -1 and success with 0.
    if (!noted(to_unsigned(value, "size", &ef), "ef")) return -1;
    // Changes the shared default for later searches from all threads; a search given its own
    // `ef_search` does not use it.
    engine_of(self).set_ef_search(ef);
    return 0;
  });
}

PyObject* approx_get_tombstones(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* {
    const HnswIndex& engine = engine_of(self);
    // Removals, upserts and compaction change this count, so the read may wait for a writer and
    // gives up the interpreter lock meanwhile. That is also why this getter is wrapped in
    // refusing_reentry in the table below.
    return size_to_int(without_gil([&] { return engine.tombstones(); }));
  });
}

PyObject* approx_get_metric(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* {
    // The cast reverses the one in approx_new, from the engine's enum to the byte the Python side
    // works with. A getter must return a reference the caller owns, so Py_NewRef adds one to the
    // member that metric_member keeps.
    return Py_NewRef(metric_member(static_cast<uint8_t>(engine_of(self).params().metric)));
  });
}

PyObject* approx_get_dimension(PyObject* self, void*) {
  // Read directly, as are `m`, `ef_construction` and `seed`. This relies on the parameters staying
  // fixed after construction; one that could change would need the treatment of `tombstones`.
  return run_guarded([&]() -> PyObject* { return size_to_int(engine_of(self).params().dim); });
}

// An immutable field, yet read with the interpreter lock released as the
// other engine reads are.
PyObject* approx_get_capacity(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* {
    const HnswIndex& engine = engine_of(self);
    return size_to_int(without_gil([&] { return engine.params().max_elements; }));
  });
}

PyObject* approx_get_m(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* { return size_to_int(engine_of(self).params().m); });
}

PyObject* approx_get_ef_construction(PyObject* self, void*) {
  return run_guarded(
      [&]() -> PyObject* { return size_to_int(engine_of(self).params().ef_construction); });
}

PyObject* approx_get_seed(PyObject* self, void*) {
  return run_guarded([&]() -> PyObject* { return size_to_int(engine_of(self).params().seed); });
}

// The engine holds graph_lock shared for the whole save.
PyObject* approx_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  const HnswIndex& engine = engine_of(self);
  // The helper turns the path argument into a string, so the lambda deals with the engine and a
  // plain std::string alone.
  return save_to_path("ApproxIndex.save()", args, nargs, kwnames,
                      [&](const std::string& path) { return lumora::save_graph(engine, path); });
}

// Static: `self` is null, also when called through an instance, which stays
// untouched; the loaded engine goes into a new object.
PyObject* approx_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Passes approx_index_type itself, not the pointer `type`, which starts out null and is declared
  // further down. The loader returns the same kind of owner that the new object stores.
  return read_from_path<Owned>(
      "ApproxIndex.load()", args, nargs, kwnames,
      [](const std::string& path) { return lumora::load_graph(path); }, approx_index_type,
      Reads::kGraph, "loading");
}

PyObject* approx_to_bytes(PyObject* self, PyObject*) {
  return run_guarded([&]() -> PyObject* {
    const HnswIndex& engine = engine_of(self);
    // encode_graph writes to a sink and knows nothing of Python; encoded_bytes supplies the sink
    // and makes the bytes object from what was written.
    return encoded_bytes([&](ByteSink& sink) { return lumora::encode_graph(engine, sink); });
  });
}

PyObject* approx_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  // Registered with METH_CLASS, so the first argument is the class, which is unused: the result's
  // type comes from approx_index_type. The cast inside the lambda only changes the element type
  // from std::byte to uint8_t; the span still refers to the caller's buffer and copies nothing.
  return decoded_from_buffer(
      "ApproxIndex.from_bytes()", args, nargs, kwnames,
      [](std::span<const std::byte> bytes) {
        return lumora::graph_from_bytes(
            {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
      },
      new_from_decoded<Owned, Owned>(approx_index_type, Reads::kGraph));
}

// The graph file carries ef_search, so the copy keeps it.
PyObject* approx_reduce(PyObject* self, PyObject*) {
  // Calls the plain approx_to_bytes, because the table entry for __reduce__ already has the
  // refusing_reentry wrapper. If encoding fails, the null result goes straight into
  // reduce_to_from_bytes, which therefore has to pass the pending exception on.
  return reduce_to_from_bytes(self, approx_to_bytes(self, nullptr));
}

// Methods that work on an existing engine are wrapped in refusing_reentry. `progress` runs on the
// thread that called bulk_add, so a method called on the same index from there could wait for a
// lock its own thread holds. load and from_bytes act on no existing index and go without. Python
// parses the docstring text up to "--" as the signature, so its form has to be kept. The null
// entry ends the table.
PyMethodDef methods[] = {
    {"add", fastcall<refusing_reentry<approx_add>>(), kFastcall,
     "add($self, id, vector)\n--\n\n"
     "Add one vector. Accepts a 1-D float32 buffer (numpy) or any float sequence."},
    {"add_batch", fastcall<refusing_reentry<approx_add_batch>>(), kFastcall,
     "add_batch($self, ids, vectors)\n--\n\n"
     "Bulk insert. `ids`: 1-D uint64/int64 buffer or int sequence; `vectors`:\n"
     "2-D float32 buffer of shape (n, dim) or sequence of float sequences.\n"
     "All-or-nothing; the GIL is released while the graph is built."},
    {"search", fastcall<refusing_reentry<approx_search>>(), kFastcall,
     "search($self, query, k, *, ef_search=None)\n--\n\n"
     "k-NN search. Accepts a 1-D float32 buffer (numpy) or any float sequence.\n\n"
     "`ef_search` overrides the beam width for this query alone. Without it,\n"
     "raising recall for one query means assigning to the shared `ef_search`\n"
     "property -- and because every search releases the GIL, a concurrent\n"
     "thread can observe that mutation. The C ABI takes the same parameter\n"
     "per call for the same reason."},
    {"get_vector", fastcall<refusing_reentry<approx_get_vector>>(), kFastcall,
     "get_vector($self, id)\n--\n\n"},
    {"get", fastcall<refusing_reentry<approx_get>>(), kFastcall,
     "get($self, id)\n--\n\n"
     "The same operation as `get_vector`, under the spelling `FlatIndex` and\n"
     "`DiskIndex` use. Both exist so a program that outgrows an exact index\n"
     "does not have to rename every call site (#85)."},
    {"contains", fastcall<refusing_reentry<approx_contains>>(), kFastcall,
     "contains($self, id)\n--\n\n"},
    {"save", fastcall<refusing_reentry<approx_save>>(), kFastcall,
     "save($self, path)\n--\n\n"
     "Writes the graph to `path`, which may be a `str` or any `os.PathLike`\n"
     "— `pathlib.Path` included."},
    {"load", fastcall<approx_load>(), METH_STATIC | kFastcall,
     "load(path)\n--\n\n"
     "Reads a graph written by `save`. Accepts the same path types."},
    {"to_bytes", refusing_reentry<approx_to_bytes>, METH_NOARGS,
     "to_bytes($self)\n--\n\n"
     "The bytes `save` writes, as a `bytes` object."},
    {"from_bytes", fastcall<approx_from_bytes>(), METH_CLASS | kFastcall,
     "from_bytes($type, data)\n--\n\n"
     "A new index from the bytes of a graph file, in any buffer, checked as\n"
     "`load` checks a file, with the same messages."},
    {"__reduce__", refusing_reentry<approx_reduce>, METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Pickles through `to_bytes` and `from_bytes`, at every protocol; the copy\n"
     "keeps `ef_search`."},
    {"upsert", fastcall<refusing_reentry<approx_upsert>>(), kFastcall,
     "upsert($self, id, vector)\n--\n\n"
     "Inserts `vector` under `id`, replacing any existing entry.\n\n"
     "Both halves happen under one write lock, so a concurrent reader never\n"
     "observes the id missing. The old slot is tombstoned, so a long upsert\n"
     "loop still needs `compact()`."},
    {"compact", refusing_reentry<approx_compact>, METH_NOARGS,
     "compact($self)\n--\n\n"
     "Rebuilds the graph without tombstoned slots, reclaiming their space.\n\n"
     "A full rebuild, holding the write lock throughout, so concurrent\n"
     "searches block. Ids and vectors are preserved."},
    {"remove", fastcall<refusing_reentry<approx_remove>>(), kFastcall,
     "remove($self, id)\n--\n\n"
     "Removes the vector stored under `id`.\n\n"
     "Tombstoned: the node keeps its graph links, which may be the only\n"
     "route between live neighbourhoods, and simply stops appearing in\n"
     "results. The id becomes free for reuse. Space is not reclaimed."},
    {"size", refusing_reentry<approx_size>, METH_NOARGS,
     "size($self)\n--\n\n"
     "Number of vectors in the graph. See `FlatIndex.size`."},
    {"get_batch", fastcall<refusing_reentry<approx_get_batch>>(), kFastcall,
     LUMORA_GET_BATCH_DOC("One lock hold; the GIL is\n"
                          "released while copying. ")},
    {"ids", refusing_reentry<approx_ids>, METH_NOARGS,
     "ids($self)\n--\n\n"
     "The live ids as a uint64 numpy array, in slot order: insertion order,\n"
     "tombstones skipped (an upserted id moves to the end). `compact()` keeps\n"
     "that order. Needs numpy."},
    {"search_batch", fastcall<refusing_reentry<approx_search_batch>>(), kFastcall,
     "search_batch($self, queries, k, *, ef_search=None, threads=None, allowed=None)\n--\n\n"
     LUMORA_SEARCH_BATCH_BODY " `ef_search` is as in\n"
     "`search`, one value for the whole batch. Needs numpy.\n\n"
     "A query can find fewer than min(k, len(self)) live hits (tombstones,\n"
     "unreachable parts of the graph); the rest of its row is padding: id\n"
     "2**64-1 together with a NaN distance whose float32 bits are 0x7fffffff.\n"
     "Neither half alone marks padding (a real hit may have that id, or a NaN\n"
     "distance from DOT overflow, but never that NaN), so test both, e.g.\n"
     "`(ids == 2**64-1) & (distances.view(numpy.uint32) == 0x7fffffff)`.\n\n"
     "`allowed` limits the hits to the ids it lists: a 1-D uint64/int64 buffer\n"
     "or int sequence, converted like the ids of `add_batch`; ids not stored\n"
     "are ignored and repeats count once. The shape stays (n, min(k,\n"
     "len(self))), short rows padded as above. With m allowed live ids and\n"
     "ef = max(ef_search, k): when m*m < 40 * ef * len(self) (few allowed,\n"
     "where a walk would cross most of the graph) the allowed vectors are\n"
     "scanned and the rows are exact, as a FlatIndex of just those vectors\n"
     "would return them; otherwise every query walks the graph through all\n"
     "nodes, but only allowed ones become hits."},
    {"relink", fastcall<refusing_reentry<approx_relink>>(), kFastcall,
     "relink($self, /, *, threads=None)\n--\n\n"
     "Chooses every neighbour list of the graph anew, for better recall.\n\n"
     "Insertion keeps the closest links of an over-full list, which can cut\n"
     "tight groups of vectors off from the rest. relink() gathers candidates\n"
     "for every node and layer with a search half as wide as\n"
     "`ef_construction` (at least 4 * `m`, at most `ef_construction`), its\n"
     "current links and the links into it, keeps the links that point in\n"
     "different directions first, links each chosen neighbour back, and\n"
     "reconnects any node a search could not reach. Ids, vectors, levels,\n"
     "tombstones and the entry point stay; the topology the seed gave does\n"
     "not. The result is the same for every `threads`.\n\n"
     "Costs as many searches as building the graph did, each at most as wide,\n"
     "plus the choosing of links: expect under one build's time on one\n"
     "thread where `ef_construction` is at least 8 * `m` (their searches\n"
     "are then half as wide), and up to two builds' time below that. The\n"
     "searches are spread over `threads` threads (None: every\n"
     "core the process may use; at most 1024). The write lock is held\n"
     "throughout, so concurrent calls wait; the GIL is released.\n\n"
     "Later adds link the default way and `compact()` rebuilds the default\n"
     "way, so relink again after them if recall matters."},
    {"bulk_add", fastcall<refusing_reentry<approx_bulk_add>>(), kFastcall,
     "bulk_add($self, ids, vectors, *, threads=None, progress=None)\n--\n\n"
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
     "one uninterrupted call builds."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes the property read-only; `ef_search` is the one that can be assigned. Only
// `tombstones` needs the refusing_reentry wrapper, since the others read fixed parameters or an
// atomic word and take no graph lock. The null entry ends the table.
PyGetSetDef getset[] = {
    {"ef_search", approx_get_ef_search, approx_set_ef_search, nullptr, nullptr},
    {"tombstones", refusing_reentry<approx_get_tombstones>, nullptr,
     "Number of tombstoned slots: removed vectors whose space is not yet\n"
     "reclaimed. Re-adding a removed id allocates a fresh slot, so an upsert\n"
     "loop grows this even at constant length.",
     nullptr},
    {"metric", approx_get_metric, nullptr,
     "The metric this index was built with.\n\n"
     "Worth having on a loaded index: `ApproxIndex.load` reads the metric out\n"
     "of the file, and without this the caller cannot check that their query\n"
     "convention matches.",
     nullptr},
    {"dimension", approx_get_dimension, nullptr, nullptr, nullptr},
    {"capacity", approx_get_capacity, nullptr, nullptr, nullptr},
    {"m", approx_get_m, nullptr,
     "The graph's `M`.\n\n"
     "Worth having for the same reason as `metric`: `ApproxIndex.load` reads\n"
     "this from the file, and a caller who did not build the graph has no\n"
     "other way to know what they are searching.",
     nullptr},
    {"ef_construction", approx_get_ef_construction, nullptr,
     "The `ef_construction` the graph was built with.", nullptr},
    {"seed", approx_get_seed, nullptr,
     "The seed the graph was built with. Two indexes built from the same\n"
     "vectors with the same seed have the same topology.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The length function fills both the sequence and the mapping slot, so len() and either C-level
// size call agree. Without Py_sq_contains, `in` would fall back to iterating, which this type does
// not offer. The method and property tables are referred to by pointer, so they must have static
// storage.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("ApproxIndex(dim, metric=..., capacity=100000, m=16, "
                                  "ef_construction=200, seed=42)\n--\n\n"
                                  "HNSW approximate nearest-neighbor index.")},
    {Py_tp_new, reinterpret_cast<void*>(approx_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owning<Owned>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_sq_length, reinterpret_cast<void*>(refusing_reentry<approx_length>)},
    {Py_mp_length, reinterpret_cast<void*>(refusing_reentry<approx_length>)},
    {Py_sq_contains, reinterpret_cast<void*>(refusing_reentry<approx_contains_key>)},
    {Py_tp_repr, reinterpret_cast<void*>(refusing_reentry<approx_repr>)},
    {0, nullptr},
};

// The size has to be that of the struct new_owning fills and dealloc_owning destroys, so the three
// share the parameter Owned. Py_TPFLAGS_BASETYPE is not set, so Python code cannot subclass the
// type, and the immutable flag stops it from replacing attributes on the class.
PyType_Spec type_spec = {
    "lumora.ApproxIndex",
    sizeof(OwningObject<Owned>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

// Null until the type is first asked for; approx_index_type hands it to cached_type together with
// the spec.
PyTypeObject* type = nullptr;

}  // namespace

// The one way other code gets at the type, including load and from_bytes above. Sharing one type
// object matters: a second one made from the same spec would fail isinstance checks against the
// first.
PyTypeObject* approx_index_type() { return cached_type(type, type_spec); }

}  // namespace lumora::py
