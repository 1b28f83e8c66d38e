// Errors of the calls that read or write a file (save, load, open,
// from_bytes): the engine error raised as ever, with the same type and
// message, plus PEP 678 notes that say where. An OSError or a corrupt-file
// error names the path; a corrupt file that announces the other kind of
// file (a store given to the graph loader, a graph to the store reader)
// names the call that reads it.
#pragma once

#include <Python.h>

#include <string>

#include "class_support.h"
#include "engine_error.h"
#include "file_format.h"

namespace lumora::py {

// What a call reads: a store (DiskIndex.open, FlatIndex.load) or a graph
// (ApproxIndex.load); a save reads nothing.
enum class Reads { kNothing, kStore, kGraph };

// Raises `error` of a call that was `doing` ("saving", "loading",
// "opening") the file at `path` (native path bytes). For a corrupt file the
// format its first bytes announce is looked up, with the interpreter lock
// released. Returns null.
PyObject* raise_file_error(const EngineError& error, const char* doing, const std::string& path,
                           Reads reads);

// Raises `error` of from_bytes, whose bytes announced `found`. Returns null.
PyObject* raise_bytes_error(const EngineError& error, FileFormat found, Reads reads);

// save(path) of every class: binds and converts `path`, runs `save(path)`
// with the interpreter lock released (it takes the index's lock itself) and
// raises its failure with the path note.
template <typename Save>
PyObject* save_to_path(const char* function, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, Save save) {
  return run_guarded([&]() -> PyObject* {
    std::string path;
    if (!bind_path(function, args, nargs, kwnames, &path)) return nullptr;
    const Status saved = without_gil([&] { return save(path); });
    if (!saved) return raise_file_error(saved.error(), "saving", path, Reads::kNothing);
    Py_RETURN_NONE;
  });
}

// The static load(path) / open(path): `read(path)`, run with the interpreter
// lock released, gives what a new instance of `type()` owns (an `Owned`),
// or the error raised with its notes; `doing` words the path note.
template <typename Owned, typename Read>
PyObject* read_from_path(const char* function, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, Read read, PyTypeObject* (*type)(), Reads reads,
                         const char* doing) {
  return run_guarded([&]() -> PyObject* {
    std::string path;
    if (!bind_path(function, args, nargs, kwnames, &path)) return nullptr;
    auto opened = without_gil([&] { return read(path); });
    if (!opened) return raise_file_error(opened.error(), doing, path, reads);
    PyTypeObject* made = type();
    if (made == nullptr) return nullptr;
    return new_owning<Owned>(made, std::move(*opened));  // on failure `opened` is dropped
  });
}

}  // namespace lumora::py
