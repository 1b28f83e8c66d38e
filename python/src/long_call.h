// Long engine calls that Ctrl-C and a progress callable can stop.
//
// A LongCall runs one engine call with the interpreter lock released and
// hands the engine a ProgressHook. The engine calls the hook on this thread
// between steps; when at least kReportInterval has passed since the call
// started or since the last report, the hook takes the interpreter lock
// back, runs the pending signal handlers (PyErr_CheckSignals: Ctrl-C's
// KeyboardInterrupt) and then the progress callable, if any, as
// progress(done, total), and releases the lock again. Otherwise it only
// reads the clock. When either raises, the hook answers false, the engine
// stops right there (it asks only at valid states) and returns, and the
// exception propagates from the method with a note saying what the call
// left.
//
// The engine holds its index lock while the hook runs Python code. That
// code may use any other object, but calling into the index the long call
// works on from this thread would wait for that lock forever: every member
// of such an index that takes the lock is wrapped in refusing_reentry, which
// raises RuntimeError instead. No thread waits for an engine lock while
// holding the interpreter lock (the bindings release it first), so taking
// the interpreter lock back with the index lock held cannot deadlock;
// only Python code there that waits for another thread which itself waits
// for the index (joining it, or a lock that thread holds) never returns.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "guards.h"
#include "progress_hook.h"

namespace lumora::py {

class LongCall {
 public:
  // The time between two reports; at most about ten a second.
  static constexpr std::chrono::milliseconds kReportInterval{100};

  // `owner`: the object whose engine does the work. `progress`: a callable,
  // or null (or None) for none; borrowed for the LongCall's life.
  LongCall(PyObject* owner, PyObject* progress);
  LongCall(const LongCall&) = delete;
  LongCall& operator=(const LongCall&) = delete;

  // Runs `call(hook)` with the interpreter lock released and returns what
  // it returns. When Python code the hook ran raised, that exception is set
  // again and the engine's outcome says it stopped.
  template <typename Call>
  auto run(Call&& call) {
    Active active(*this);
    const ProgressHook hook = [this](uint64_t done, uint64_t total) {
      return report(done, total);
    };
    return call(hook);
  }

  // After run() returned an engine outcome that says it stopped: the
  // exception that stopped it, with the note `text` saying what the call
  // left, stays set; returns null.
  PyObject* raise_stopped(const std::string& text) const;

 private:
  // Registers the call as this thread's innermost one and releases the
  // interpreter lock for its life.
  class Active {
   public:
    explicit Active(LongCall& call);
    ~Active();
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;

   private:
    LongCall& call_;
  };

  bool report(uint64_t done, uint64_t total);
  friend bool refuse_reentry(PyObject* self);

  PyObject* owner_;
  PyObject* progress_;
  LongCall* outer_ = nullptr;  // the long call this one runs inside, if any
  PyThreadState* thread_state_ = nullptr;  // set while the lock is released
  std::chrono::steady_clock::time_point next_report_;
  bool stopped_ = false;
};

// True, with RuntimeError set, when `self` is the owner of a long call
// running on this thread: the caller is Python code that call's hook runs.
bool refuse_reentry(PyObject* self);

// A type slot or method of `self` (its first parameter) that returns
// failure_value when refuse_reentry(self) refuses, and otherwise runs
// Method.
template <auto Method>
struct RefusingReentry;

template <typename Return, typename... Args, Return (*Method)(PyObject*, Args...)>
struct RefusingReentry<Method> {
  static Return call(PyObject* self, Args... args) {
    if (refuse_reentry(self)) return failure_value<Return>();
    return Method(self, args...);
  }
};

template <auto Method>
inline constexpr auto refusing_reentry = &RefusingReentry<Method>::call;

}  // namespace lumora::py
