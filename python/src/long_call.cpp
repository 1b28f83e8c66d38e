#include "long_call.h"

#include "error_mapping.h"
#include "py_ref.h"

namespace lumora::py {

namespace {

// The innermost long call running on this thread; each links to the one it
// runs inside (a progress callable may start a long call on another index).
thread_local LongCall* innermost = nullptr;

}  // namespace

LongCall::LongCall(PyObject* owner, PyObject* progress)
    : owner_(owner), progress_(progress == Py_None ? nullptr : progress) {}

LongCall::Active::Active(LongCall& call) : call_(call) {
  call_.outer_ = innermost;
  innermost = &call_;
  call_.next_report_ = std::chrono::steady_clock::now() + kReportInterval;
  call_.thread_state_ = PyEval_SaveThread();
}

LongCall::Active::~Active() {
  PyEval_RestoreThread(call_.thread_state_);
  innermost = call_.outer_;
}

bool LongCall::report(uint64_t done, uint64_t total) {
  if (stopped_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_report_) return true;
  PyEval_RestoreThread(thread_state_);
  bool go_on = PyErr_CheckSignals() == 0;
  if (go_on && progress_ != nullptr) {
    const PyRef answer(PyObject_CallFunction(progress_, "KK", static_cast<unsigned long long>(done),
                                             static_cast<unsigned long long>(total)));
    go_on = static_cast<bool>(answer);
  }
  thread_state_ = PyEval_SaveThread();
  // Counted from the end of this report, so a slow callable still leaves
  // the engine most of the time.
  next_report_ = std::chrono::steady_clock::now() + kReportInterval;
  stopped_ = !go_on;
  return go_on;
}

PyObject* LongCall::raise_stopped(const std::string& text) const {
  if (!stopped_ || !PyErr_Occurred()) {
    raise_internal_fault("an engine call stopped without being asked to");
    return nullptr;
  }
  note_raised([&] { return PyUnicode_FromString(text.c_str()); });
  return nullptr;
}

bool refuse_reentry(PyObject* self) {
  for (const LongCall* call = innermost; call != nullptr; call = call->outer_) {
    if (call->owner_ != self) continue;
    PyErr_SetString(PyExc_RuntimeError,
                    "this index is busy with a long call on the same thread: its progress "
                    "callable or a signal handler cannot use it");
    return true;
  }
  return false;
}

}  // namespace lumora::py
