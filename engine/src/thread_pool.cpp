#include "thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace lumora {

namespace {

// A condition variable straight on glibc, for a std::mutex. libstdc++ 12
// versions std::condition_variable::wait as GLIBCXX_3.4.30, newer than the
// manylinux_2_34 wheels may require; pthread_cond_wait is as old as glibc.
class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  ~Condition() { pthread_cond_destroy(&cond_); }

  // Waits, the lock released meanwhile, until `ready()` holds.
  template <typename Ready>
  void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) pthread_cond_wait(&cond_, lock.mutex()->native_handle());
  }
  void notify_all() { pthread_cond_broadcast(&cond_); }

 private:
  pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
};

// One run_tasks call. Lives on the caller's stack; pooled threads touch it
// only while they are counted in `helpers_running`.
struct Job {
  const std::function<void(uint64_t)>* task;
  uint64_t count;
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  // Guarded by the pool's mutex.
  size_t helpers_wanted;
  size_t helpers_joined = 0;
  size_t helpers_running = 0;
  std::exception_ptr error;

  // Claims and runs tasks until none are left or one has failed.
  void work(std::mutex& mutex) {
    while (!failed.load(std::memory_order_relaxed)) {
      const uint64_t claimed = next.fetch_add(1, std::memory_order_relaxed);
      if (claimed >= count) return;
      try {
        (*task)(claimed);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!error) error = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }
};

class Pool {
 public:
  void run(Job& job) {
    {
      std::lock_guard lock(mutex_);
      start_threads(job.helpers_wanted);
      jobs_.push_back(&job);
    }
    work_available_.notify_all();
    job.work(mutex_);
    std::unique_lock lock(mutex_);
    // No helper may join once the caller is done claiming.
    std::erase(jobs_, &job);
    helpers_done_.wait(lock, [&] { return job.helpers_running == 0; });
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  // Called with mutex_ held. A thread that cannot be started only means
  // fewer helpers: the caller does the work that is left.
  void start_threads(size_t wanted) {
    try {
      for (; threads_ < wanted; ++threads_) std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
    }
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_available_.wait(lock, [&] { return !jobs_.empty(); });
      Job& job = *jobs_.front();
      if (++job.helpers_joined >= job.helpers_wanted) jobs_.pop_front();
      ++job.helpers_running;
      lock.unlock();
      job.work(mutex_);
      lock.lock();
      if (--job.helpers_running == 0) helpers_done_.notify_all();
    }
  }

  std::mutex mutex_;
  Condition work_available_;
  Condition helpers_done_;
  std::deque<Job*> jobs_;  // jobs that still take helpers
  size_t threads_ = 0;
};

std::atomic<Pool*> current_pool{nullptr};

// The parent's pool may be locked by a thread that does not exist in the
// child, and its threads are gone; the child leaves it behind, unreleased.
void forget_pool_in_child() { current_pool.store(nullptr, std::memory_order_relaxed); }

Pool& pool() {
  static const bool registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
  (void)registered;
  Pool* existing = current_pool.load(std::memory_order_acquire);
  if (existing != nullptr) return *existing;
  Pool* created = new Pool;
  if (current_pool.compare_exchange_strong(existing, created, std::memory_order_acq_rel)) {
    return *created;
  }
  delete created;
  return *existing;
}

}  // namespace

size_t usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void run_tasks(uint64_t count, size_t threads, const std::function<void(uint64_t)>& task) {
  const uint64_t participants = std::min<uint64_t>({threads, kMaxThreads, count});
  if (participants <= 1) {
    for (uint64_t i = 0; i < count; ++i) task(i);
    return;
  }
  Job job;
  job.task = &task;
  job.count = count;
  job.helpers_wanted = static_cast<size_t>(participants - 1);
  pool().run(job);
}

}  // namespace lumora
