/*
 * Sorts the arguments of a Python call into an array with one slot per declared parameter. Both
 * entry points first clear the slots and copy the positional arguments, then match each keyword by
 * name, and finally look for required slots still null. The first failure raises TypeError and
 * ends the binding, which can leave the slots partly filled. No reference counts change, so the
 * slots are valid only while the caller's arguments are.
 */
#include "arg_binder.h"

#include <string>
#include <vector>

namespace lumora::py {

namespace {

size_t positional_count(const Signature& signature) {
  size_t count = 0;
  for (const Parameter& parameter : signature.parameters) {
    if (!parameter.keyword_only) ++count;
  }
  return count;
}

size_t required_positional_count(const Signature& signature) {
  size_t count = 0;
  for (const Parameter& parameter : signature.parameters) {
    if (!parameter.keyword_only && parameter.required) ++count;
  }
  return count;
}

// A range appears only when some positional parameter is optional: three arguments for a required
// `dim` and an optional `metric` give "takes from 1 to 2 positional arguments but 3 were given".
void raise_too_many_positional(const Signature& signature, size_t given) {
  const size_t maximum = positional_count(signature);
  const size_t minimum = required_positional_count(signature);
  const char* verb = given == 1 ? "was" : "were";
  if (minimum == maximum) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given",
                 signature.function, maximum, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given",
                 signature.function, minimum, maximum, given, verb);
  }
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string join_names(const std::vector<const char*>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) text += ",";
      text += i + 1 == names.size() ? " and " : " ";
    }
    text += "'";
    text += names[i];
    text += "'";
  }
  return text;
}

// Raises for the first group of missing required parameters (positional
// before keyword-only); returns false when nothing is missing.
bool raise_if_missing(const Signature& signature, PyObject* const* out, bool keyword_only) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < signature.parameters.size(); ++i) {
    const Parameter& parameter = signature.parameters[i];
    if (parameter.keyword_only == keyword_only && parameter.required && out[i] == nullptr) {
      missing.push_back(parameter.name);
    }
  }
  if (missing.empty()) return false;
  PyErr_Format(PyExc_TypeError, "%s missing %zu required %s %s: %s", signature.function,
               missing.size(), keyword_only ? "keyword" : "positional",
               missing.size() == 1 ? "argument" : "arguments", join_names(missing).c_str());
  return true;
}

// Places one keyword argument; raises for unknown names and duplicates.
bool bind_keyword(const Signature& signature, PyObject* name, PyObject* value, size_t nargs,
                  PyObject** out) {
  for (size_t i = 0; i < signature.parameters.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, signature.parameters[i].name) != 0) continue;
    // A slot already filled by position or by an earlier keyword makes this one a duplicate, as
    // when `id` is passed both ways.
    if (out[i] != nullptr || (!signature.parameters[i].keyword_only && i < nargs)) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                   signature.function, signature.parameters[i].name);
      return false;
    }
    out[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", signature.function,
               name);
  return false;
}

bool bind_positional(const Signature& signature, PyObject* const* args, size_t nargs,
                     PyObject** out) {
  // Callers pass uninitialized arrays, and null is what later marks a parameter as omitted.
  for (size_t i = 0; i < signature.parameters.size(); ++i) out[i] = nullptr;
  // This must precede the copy, which would otherwise run into keyword-only slots or past the end
  // of `out`. With two positional and two keyword-only parameters, a third positional argument is
  // rejected here.
  if (nargs > positional_count(signature)) {
    raise_too_many_positional(signature, nargs);
    return false;
  }
  // Argument i belongs to parameter i only because keyword-only parameters come last in the
  // signature.
  for (size_t i = 0; i < nargs; ++i) out[i] = args[i];
  return true;
}

bool check_complete(const Signature& signature, PyObject* const* out) {
  // The short circuit keeps a second exception from replacing the first.
  return !raise_if_missing(signature, out, false) && !raise_if_missing(signature, out, true);
}

}  // namespace

bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** out) {
  // The raw count may carry the vectorcall offset flag in its top bit, which has to be masked off
  // before the count is used as an index.
  const size_t positional = static_cast<size_t>(PyVectorcall_NARGS(nargs));
  if (!bind_positional(signature, args, positional, out)) return false;
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    // Keyword values follow the positional ones in `args`: with one positional argument, the first
    // keyword's value is args[1].
    if (!bind_keyword(signature, PyTuple_GET_ITEM(kwnames, i), args[positional + i], positional,
                      out)) {
      return false;
    }
  }
  return check_complete(signature, out);
}

bool bind_tuple_dict(const Signature& signature, PyObject* args, PyObject* kwargs,
                     PyObject** out) {
  const size_t positional = static_cast<size_t>(PyTuple_GET_SIZE(args));
  // A tuple keeps its items in one contiguous array, so the address of its first slot serves as an
  // argument vector.
  if (!bind_positional(signature, &PyTuple_GET_ITEM(args, 0), positional, out)) return false;
  if (kwargs != nullptr) {
    PyObject *name, *value;
    Py_ssize_t position = 0;
    // PyDict_Next requires that the dict not change size during the walk; binding only compares
    // names and stores pointers.
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      if (!bind_keyword(signature, name, value, positional, out)) return false;
    }
  }
  return check_complete(signature, out);
}

}  // namespace lumora::py
