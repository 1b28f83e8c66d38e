// The Metric class: three immutable singleton members, L2, COSINE and DOT,
// that print, hash, compare and pickle like enum members.
#include <Python.h>

#include <cstdint>

#include "conversions.h"
#include "guards.h"
#include "module_types.h"
#include "py_ref.h"

namespace lumora::py {

namespace {

// The code is a member's whole state. It indexes kMemberNames unchecked, so it must stay within 0
// to 2.
struct MetricObject {
  PyObject_HEAD
  uint8_t code;
};

// The position is the code, so reordering the names would change what each number means to the
// engine.
constexpr const char* kMemberNames[] = {"L2", "COSINE", "DOT"};
PyObject* members[3] = {};

// Casts without checking: the caller must already know that the object is a Metric.
uint8_t code_of(PyObject* self) { return reinterpret_cast<MetricObject*>(self)->code; }

PyObject* metric_repr(PyObject* self) {
  return PyUnicode_FromFormat("Metric.%s", kMemberNames[code_of(self)]);
}

// Members equal integers of the same value, so they must hash alike: Metric.COSINE and 1 both hash
// to 1 and find the same dict entry.
Py_hash_t metric_hash(PyObject* self) { return code_of(self); }

PyObject* metric_int(PyObject* self) { return PyLong_FromLong(code_of(self)); }

// Equal to a member of the same code, or to any integer (int, bool,
// __index__ objects) of that value. Ordering is not defined.
PyObject* metric_richcompare(PyObject* self, PyObject* other, int op) {
  // NotImplemented lets Python try the other operand; for `<` between two members it ends in
  // TypeError.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long long other_code;
  if (Py_TYPE(other) == metric_type()) {
    other_code = code_of(other);
  } else {
    other_code = PyLong_AsLongLong(other);
    // -1 is both a real value and the error mark, so the pending exception decides. A string or
    // 2**70 fails to convert and yields NotImplemented, after which `==` normally comes out False.
    if (other_code == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  const bool equal = other_code == code_of(self);
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject* metric_reduce(PyObject* self, PyObject*) {
  return run_guarded([&]() -> PyObject* {
    PyRef builtins(PyImport_ImportModule("builtins"));
    if (!builtins) return nullptr;
    PyRef getattr_function(PyObject_GetAttrString(builtins.get(), "getattr"));
    if (!getattr_function) return nullptr;
    // Unpickling calls getattr(Metric, "COSINE"), for example, and so gets the existing singleton.
    // The "O" format takes its own references, so the PyRefs can let go of theirs.
    return Py_BuildValue("(O(Os))", getattr_function.get(), metric_type(),
                         kMemberNames[code_of(self)]);
  });
}

PyMethodDef metric_methods[] = {
    {"__reduce__", metric_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Pickle by name, the way `enum.Enum` does.\n\n"
     "Without this method the binding layer's default reduction would make\n"
     "pickle protocols 2 and up refuse the object, while protocols 0 and 1\n"
     "would appear to succeed yet write data that records no member and only\n"
     "fails when it is loaded -- after the bytes may already have been stored.\n\n"
     "The members are singletons, so naming one restores the identical object,\n"
     "for every protocol and for copy and deepcopy alike. The names used are\n"
     "the Python-visible member names: L2, COSINE and DOT."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot metric_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Distance metric enum.\n\n"
                    "The `Py` prefix disambiguates these wrappers from the core types they hold,\n"
                    "which are imported in this file. It is an implementation detail: the names\n"
                    "exported to Python match `lumora_cpp` exactly, so swapping engines is an\n"
                    "import-line change.")},
    {Py_tp_repr, reinterpret_cast<void*>(metric_repr)},
    {Py_tp_str, reinterpret_cast<void*>(metric_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(metric_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(metric_richcompare)},
    {Py_nb_int, reinterpret_cast<void*>(metric_int)},
    {Py_tp_methods, metric_methods},
    {0, nullptr},
};

// Instantiation is disallowed, so Metric() raises TypeError and add_members is the one place where
// members are made.
PyType_Spec metric_spec = {
    "lumora.Metric",
    sizeof(MetricObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    metric_slots,
};

// Creates the three members and stores them as class attributes.
bool add_members(PyTypeObject* type) {
  // The type is immutable, so setting attributes the normal way would be refused; the members go
  // straight into its dict. PyType_GetDict returns a new reference, which dict_ref releases.
  PyObject* dict = PyType_GetDict(type);
  PyRef dict_ref(dict);
  for (uint8_t code = 0; code < 3; ++code) {
    PyObject* member = type->tp_alloc(type, 0);
    if (member == nullptr) return false;
    reinterpret_cast<MetricObject*>(member)->code = code;
    members[code] = member;  // lives for the rest of the process
    if (PyDict_SetItemString(dict, kMemberNames[code], member) < 0) return false;
  }
  // Direct dict writes bypass the type's attribute cache, so it has to be invalidated by hand.
  PyType_Modified(type);
  return true;
}

}  // namespace

PyTypeObject* cached_type(PyTypeObject*& cache, PyType_Spec& type_spec) {
  if (cache == nullptr) cache = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
  return cache;
}

PyTypeObject* metric_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  PyTypeObject* created = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&metric_spec));
  if (created == nullptr) return nullptr;
  // The type is cached only once all members are in place, so no caller sees it half filled. This
  // extra step is why cached_type is not used here.
  if (!add_members(created)) {
    Py_DECREF(created);
    return nullptr;
  }
  type = created;
  return type;
}

// Any code above 2 maps to DOT, so the index stays inside the array.
PyObject* metric_member(uint8_t code) { return members[code < 3 ? code : 2]; }

bool to_metric_code(PyObject* object, uint8_t* out) {
  // Null stands for an omitted argument and selects code 0, L2. An explicit None is refused below.
  if (object == nullptr) {
    *out = 0;
    return true;
  }
  if (Py_TYPE(object) == metric_type()) {
    *out = code_of(object);
    return true;
  }
  if (object == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'Metric'");
    return false;
  }
  raise_not_an_instance(object, "Metric");
  return false;
}

}  // namespace lumora::py
