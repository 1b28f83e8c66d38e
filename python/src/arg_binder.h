// Binding of call arguments to parameters, with the TypeError texts users
// of the sibling engine already know ("X.add() missing 1 required positional
// argument: 'vector'", ...).
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

namespace lumora::py {

struct Parameter {
  const char* name;
  bool required;
  bool keyword_only = false;
};

// A function's parameter list and the name used in messages, e.g.
// "FlatIndex.add()" or "FlatIndex.__new__()". Keyword-only parameters come
// after the positional ones.
struct Signature {
  const char* function;
  std::span<const Parameter> parameters;
};

// Binds a vectorcall-style call. On success out[i] is a borrowed reference to
// the argument of parameter i, or null when it was omitted. On failure raises
// TypeError and returns false.
bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** out);

// The same for a tuple-and-dict call (type constructors).
bool bind_tuple_dict(const Signature& signature, PyObject* args, PyObject* kwargs,
                     PyObject** out);

}  // namespace lumora::py
