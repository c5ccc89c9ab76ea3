// Checks of the shared worker pool (tvk/pool.hpp), run by the test suite
// with TARVELLO_THREADS=1 and 4: every task runs once, results do not depend
// on the thread count, workers really join, failures reach the caller, and
// nested calls, concurrent callers and forked children work.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tvk/pool.hpp"

namespace {

// Plain ints, not atomics: check() is called from the main thread alone, never from inside a task.
int failures = 0;
int passed = 0;

void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failures;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  }
}

// A wanted count of 0 stands for a refused setting, while blank text counts as unset. The number
// too long for 64 bits is capped at the 3 cores rather than refused, and 0 cores still yield one
// thread.
void settings() {
  struct Case {
    const char* value;
    unsigned cores;
    unsigned want;
  };
  const Case cases[] = {
      {nullptr, 8, 8}, {"", 8, 8},    {"  ", 8, 8},
      {"1", 8, 1},     {"4", 8, 4},   {" 4\n", 8, 4},
      {"64", 8, 8},    {"4", 2, 2},   {"99999999999999999999", 3, 3},
      {"0", 8, 0},     {"-2", 8, 0},  {"2.5", 8, 0},
      {"four", 8, 0},  {"4 4", 8, 0}, {"+4", 8, 0},
      {nullptr, 0, 1},
  };
  for (const Case& c : cases) {
    const unsigned got = tvk::threads_for_setting(c.value, c.cores);
    check(got == c.want, std::string("setting '") + (c.value ? c.value : "(unset)") + "' on " +
                             std::to_string(c.cores) + " cores gives " + std::to_string(got));
  }
  check(tvk::available_cores() >= 1, "at least one core");
}

void every_task_once(unsigned threads) {
  // With n = 0 the loop over `runs` is empty and the check passes, so that case only shows that
  // the call returns.
  for (size_t n : {0, 1, 2, 3, 17, 1000, 100000}) {
    std::vector<std::atomic<int>> runs(n);
    tvk::parallel_for(n, threads, [&](size_t i) { runs[i].fetch_add(1); });
    bool once = true;
    for (auto& r : runs) once = once && r.load() == 1;
    check(once, "each of " + std::to_string(n) + " tasks runs once");
  }
}

// Sums of uneven blocks of pseudo-random numbers, one per task.
std::vector<double> block_sums(unsigned threads) {
  std::vector<double> data(200000);
  // The fixed seed makes every call produce the same data, which same_results() relies on when it
  // compares two separate calls.
  uint64_t x = 88172645463325252ULL;
  for (double& d : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Values run from -60000 to about 82857, so both signs occur and rounding depends on the order
    // of addition.
    d = static_cast<double>(x % 1000003) / 7.0 - 60000.0;
  }
  // Each block is 37 elements longer than the one before: the bounds start 0, 38, 113, 225, and
  // the last is cut to the data size.
  std::vector<size_t> bounds{0};
  while (bounds.back() < data.size()) bounds.push_back(std::min(data.size(), bounds.back() + 1 + bounds.size() * 37));
  std::vector<double> sums(bounds.size() - 1);
  tvk::parallel_for(sums.size(), threads, [&](size_t t) {
    // Each task adds its own block in index order and writes only its own slot, so neither the
    // schedule nor the thread count can change a sum.
    double s = 0;
    for (size_t i = bounds[t]; i < bounds[t + 1]; ++i) s += data[i] * std::sqrt(std::fabs(data[i]));
    sums[t] = s;
  });
  return sums;
}

void same_results(unsigned threads) {
  const std::vector<double> one = block_sums(1), many = block_sums(threads);
  // The sizes are compared first, so memcmp never reads past the shorter vector.
  check(one.size() == many.size() && std::memcmp(one.data(), many.data(), one.size() * sizeof(double)) == 0,
        "block sums equal bit for bit on 1 and " + std::to_string(threads) + " threads");
}

// True when as many tasks as the threads may run (never more than the
// cores) were running at the same moment.
bool concurrent(unsigned threads) {
  const size_t needed = std::min(threads, tvk::available_cores());
  std::atomic<size_t> inside{0};
  std::atomic<bool> met{false};
  tvk::parallel_for(needed, threads, [&](size_t) {
    inside.fetch_add(1);
    // Bounds the spin of each task, so workers that never arrive end the wait instead of hanging
    // the program.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!met.load() && std::chrono::steady_clock::now() < until) {
      if (inside.load() >= needed) met.store(true);
      std::this_thread::yield();
    }
  });
  return met.load();
}

void workers_join(unsigned threads) {
  // With a single usable thread no two tasks can meet, so there is nothing to check.
  if (std::min(threads, tvk::available_cores()) < 2) return;
  check(concurrent(threads), std::to_string(threads) + " threads run tasks at once");
  check(concurrent(threads), "the workers are reused");
}

void failures_reach_the_caller(unsigned threads) {
  std::string message;
  try {
    tvk::parallel_for(64, threads, [](size_t i) {
      // Only this task throws, so the expected message is the same whatever order the tasks run
      // in.
      if (i == 5) throw std::runtime_error("task 5");
    });
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  check(message == "task 5", "a task's exception reaches the caller");
  std::atomic<size_t> after{0};
  tvk::parallel_for(64, threads, [&](size_t) { after.fetch_add(1); });
  check(after.load() == 64, "the pool works after a failure");
}

void nested_calls(unsigned threads) {
  std::vector<long> totals(8);
  tvk::parallel_for(totals.size(), threads, [&](size_t outer) {
    std::vector<long> inner(100);
    tvk::parallel_for(inner.size(), threads, [&](size_t i) { inner[i] = static_cast<long>(outer * 1000 + i); });
    long s = 0;
    for (long v : inner) s += v;
    totals[outer] = s;
  });
  bool ok = true;
  // The inner values are outer * 1000 + i for i from 0 to 99, and those i add up to 4950; outer
  // task 3 must therefore give 304950.
  for (size_t o = 0; o < totals.size(); ++o) ok = ok && totals[o] == static_cast<long>(o * 100000 + 4950);
  check(ok, "nested calls");
}

void concurrent_callers(unsigned threads) {
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        tvk::parallel_for(10, threads, [&](size_t i) { total.fetch_add(static_cast<long>(i)); });
      }
    });
  }
  for (auto& t : callers) t.join();
  // Each call adds 0 + 1 + ... + 9 = 45, so 4 callers of 200 rounds make 36000.
  check(total.load() == 4L * 200 * 45, "callers on several threads at once");
}

void forked_child(unsigned threads) {
  (void)concurrent(threads);  // the parent's workers exist
  std::fflush(nullptr);
  // fork() copies only the calling thread: the child inherits the pool's memory but none of the
  // parent's running workers.
  const pid_t pid = fork();
  if (pid == 0) {
    std::atomic<size_t> runs{0};
    tvk::parallel_for(1000, threads, [&](size_t) { runs.fetch_add(1); });
    const bool ok = runs.load() == 1000 && concurrent(threads);
    // The verdict travels as the exit status, since counters changed in the child would not reach
    // the parent. _exit skips the exit handlers and static destructors inherited from the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // pid > 0 is tested first because waitpid(-1) after a failed fork would wait for any child.
  check(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
        "a forked child runs tasks on workers of its own");
}

}  // namespace

int main() {
  // The setting as given (not capped by the cores, to run more threads than
  // cores too); unset, all cores.
  const char* setting = std::getenv("TARVELLO_THREADS");
  // A given setting is capped at 65536 instead of the cores, so 4 on a 2-core machine really asks
  // for 4 threads.
  const unsigned threads = tvk::threads_for_setting(setting, setting ? 1u << 16 : tvk::available_cores());
  if (threads == 0) {
    std::fprintf(stderr, "TARVELLO_THREADS must be a positive whole number\n");
    // Status 2 keeps a refused setting apart from failed checks, which give 1.
    return 2;
  }
  settings();
  every_task_once(threads);
  same_results(threads);
  workers_join(threads);
  failures_reach_the_caller(threads);
  nested_calls(threads);
  concurrent_callers(threads);
  forked_child(threads);
  std::printf("pool check on %u threads (%u cores): %d passed, %d failed\n", threads, tvk::available_cores(), passed,
              failures);
  return failures == 0 ? 0 : 1;
}
