// Running numbered tasks on several threads: the batch searches' driver.
//
// The calling thread always works on its own tasks, so a call finishes even
// when every pooled thread is busy elsewhere; pooled threads only help. The
// pool's threads are started on first need, live for the rest of the process
// and never take an index lock: a caller that needs one holds it for the
// whole call and the tasks run under it.
//
// After fork() the child starts with an empty pool (a pthread_atfork child
// handler drops the parent's, whose threads do not exist in the child).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace lumora {

// The most threads one call uses, the calling thread included. A cpu_set_t
// holds 1024 processors, so usable_processors() never exceeds this and
// "every usable processor" is never cut short.
inline constexpr size_t kMaxThreads = 1024;

// The number of processors this process may run on (sched_getaffinity), at
// least 1.
size_t usable_processors();

// Runs task(0) .. task(count - 1), each exactly once, on up to `threads`
// threads (the calling thread included; 1 or less means the calling thread
// alone), and returns when every task has finished. After a task throws, no
// further tasks start; the first exception is rethrown here once the
// running ones are done.
void run_tasks(uint64_t count, size_t threads, const std::function<void(uint64_t)>& task);

}  // namespace lumora
