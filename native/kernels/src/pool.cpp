#include "tvk/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace tvk {

namespace {

// One parallel_for call.  It lives on the caller's stack: the caller leaves
// only once no helper is inside it any more.
struct Job {
  size_t n = 0;
  detail::TaskCall call = nullptr;
  void* context = nullptr;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  unsigned wanted = 0;           // helpers still welcome (pool mutex)
  unsigned active = 0;           // helpers inside (pool mutex)
  std::condition_variable left;  // a helper left (pool mutex)
  std::mutex error_mutex;
  size_t error_task = SIZE_MAX;
  std::exception_ptr error;

  void work() {
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      try {
        call(context, i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (i < error_task) {
          error_task = i;
          error = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }
};

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job*> queue;  // jobs that still welcome helpers
  unsigned workers = 0;
  unsigned idle = 0;
  unsigned max_workers = available_cores() - 1;
};

// The pool of this process.  Pools are never destroyed: their workers wait
// for work until the process ends (a forked child leaves its parent's pool
// behind, whose threads it does not have).
std::atomic<Pool*> current{nullptr};

void before_fork() { current.load()->mutex.lock(); }
void after_fork_parent() { current.load()->mutex.unlock(); }
void after_fork_child() { current.store(new Pool); }

Pool& pool() {
  static Pool* const first = [] {
    auto* p = new Pool;
    current.store(p);
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return p;
  }();
  (void)first;
  return *current.load();
}

void worker_main(Pool* p) {
  std::unique_lock<std::mutex> lock(p->mutex);
  --p->idle;  // counted as idle by the thread that started it
  while (true) {
    while (p->queue.empty()) {
      ++p->idle;
      p->wake.wait(lock);
      --p->idle;
    }
    Job* job = p->queue.front();
    if (--job->wanted == 0) p->queue.pop_front();
    ++job->active;
    lock.unlock();
    job->work();
    lock.lock();
    if (--job->active == 0) job->left.notify_all();
  }
}

}  // namespace

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

unsigned threads_for_setting(const char* value, unsigned cores) {
  if (cores == 0) cores = 1;
  if (value == nullptr) return cores;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const char* p = value;
  while (blank(*p)) ++p;
  if (*p == '\0') return cores;
  uint64_t n = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    digits = true;
    if (n < cores) n = n * 10 + static_cast<uint64_t>(*p - '0');  // past the cap it stays past
  }
  while (blank(*p)) ++p;
  if (!digits || *p != '\0' || n == 0) return 0;
  return n < cores ? static_cast<unsigned>(n) : cores;
}

namespace detail {

void run_tasks(size_t n_tasks, unsigned threads, TaskCall call, void* context) {
  Job job;
  job.n = n_tasks;
  job.call = call;
  job.context = context;
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    const size_t helpers = std::min<size_t>({threads - 1u, n_tasks - 1, p.max_workers});
    job.wanted = static_cast<unsigned>(helpers);
    if (job.wanted > 0) {
      p.queue.push_back(&job);
      while (p.idle < job.wanted && p.workers < p.max_workers) {
        std::thread(worker_main, &p).detach();
        ++p.workers;
        ++p.idle;  // until the new thread runs: it looks at the queue before it sleeps
      }
      if (job.wanted == 1) {
        p.wake.notify_one();
      } else {
        p.wake.notify_all();
      }
    }
  }
  job.work();
  {
    std::unique_lock<std::mutex> lock(p.mutex);
    if (job.wanted > 0) {
      for (auto it = p.queue.begin(); it != p.queue.end(); ++it) {
        if (*it == &job) {
          p.queue.erase(it);
          break;
        }
      }
      job.wanted = 0;
    }
    job.left.wait(lock, [&] { return job.active == 0; });
  }
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace detail

}  // namespace tvk
