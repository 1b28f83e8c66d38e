// The caller's say in a long operation.
//
// A long operation (a graph build, a relink, a compaction, a large batch
// add) calls its ProgressHook on the thread that called it, only at points
// where the work done so far forms a valid state, never with work half
// done. The hook learns how far the operation has come and answers whether
// it should go on. An operation told to stop returns promptly and reports
// that it stopped; its own documentation states the state it leaves (for an
// insertion, exactly the items of the steps it completed: a prefix of its
// input).
#pragma once

#include <cstdint>
#include <functional>

namespace lumora {

// `done` of `total`, in the operation's own units (vectors inserted, slots
// relinked). Returns false to ask the operation to stop there. An empty
// hook means: never stop, report nothing.
using ProgressHook = std::function<bool(uint64_t done, uint64_t total)>;

// What a stoppable operation did: how many units it completed, and whether
// it stopped because its hook asked it to.
struct Completion {
  uint64_t done = 0;
  bool stopped = false;
};

// For an operation that asks its hook every `every` units: whether the hook,
// asked now that `done` of `total` are done, wants it to stop. Not asked
// before the first unit, nor between the others.
inline bool stop_requested(const ProgressHook& hook, uint64_t done, uint64_t total,
                           uint64_t every) {
  return hook && done != 0 && done % every == 0 && !hook(done, total);
}

}  // namespace lumora
