// run_tasks: every task exactly once at every thread count, calls from
// several threads at once, a throwing task, and a forked child that uses the
// pool its parent had already started.
#include "thread_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lumora {
namespace {

// Runs `count` tasks on `threads` threads; true when each ran exactly once.
bool each_task_once(uint64_t count, size_t threads) {
  std::vector<std::atomic<int>> runs(count);
  run_tasks(count, threads, [&](uint64_t task) { runs[task].fetch_add(1); });
  for (const auto& r : runs) {
    if (r.load() != 1) return false;
  }
  return true;
}

// True when two tasks ran at the same time: each waits (up to 10 s) for the
// other to start, which the calling thread alone could never satisfy.
bool two_tasks_overlap() {
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{true};
  run_tasks(2, 2, [&](uint64_t) {
    ++running;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running.load() < 2) {
      if (std::chrono::steady_clock::now() > deadline) {
        overlapped = false;
        ++running;  // let the other task through
        return;
      }
      std::this_thread::yield();
    }
  });
  return overlapped.load();
}

TEST(ThreadPool, RunsEveryTaskExactlyOnce) {
  for (const uint64_t count : {0, 1, 2, 7, 1000}) {
    for (const size_t threads : {0, 1, 2, 5, 300}) {
      EXPECT_TRUE(each_task_once(count, threads)) << count << " tasks, " << threads << " threads";
    }
  }
}

TEST(ThreadPool, OneThreadRunsOnTheCaller) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  run_tasks(50, 1, [&](uint64_t) { elsewhere += std::this_thread::get_id() != caller; });
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST(ThreadPool, CallsFromSeveralThreadsAllFinish) {
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) good += each_task_once(37, 3);
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(good.load(), 6 * 50);
}

TEST(ThreadPool, TheFirstExceptionReachesTheCallerAndStopsNewTasks) {
  // The other tasks take a millisecond each, so that the thread still
  // running them cannot finish them all while a busy machine holds up the
  // one that threw (with instant tasks it once did).
  std::atomic<int> started{0};
  EXPECT_THROW(run_tasks(1000, 2,
                         [&](uint64_t task) {
                           ++started;
                           if (task == 3) throw std::runtime_error("task 3");
                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         }),
               std::runtime_error);
  EXPECT_LT(started.load(), 1000);
  EXPECT_TRUE(each_task_once(100, 2));  // the pool still works
}

TEST(ThreadPool, AForkedChildRunsTasksOnSeveralThreads) {
  ASSERT_TRUE(two_tasks_overlap());  // the parent's pool threads exist now
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a hang ends the child with SIGALRM instead of the test run
    // The child's pool has threads of its own, not just the parent's dead ones.
    _exit(two_tasks_overlap() && each_task_once(64, 2) && each_task_once(64, 4) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The count follows the calling thread's affinity mask, not the machine's
// processors: a thread pinned to one processor, then to two, sees 1, then 2.
TEST(ThreadPool, UsableProcessorsFollowsTheAffinityMask) {
  std::thread([] {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(usable_processors(), static_cast<size_t>(CPU_COUNT(&allowed)));
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&pinned) < 2; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_SET(cpu, &pinned);
      ASSERT_EQ(sched_setaffinity(0, sizeof pinned, &pinned), 0);
      EXPECT_EQ(usable_processors(), static_cast<size_t>(CPU_COUNT(&pinned)));
    }
  }).join();
}

}  // namespace
}  // namespace lumora
