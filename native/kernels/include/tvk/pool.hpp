// The process's worker threads for kernels that split their work: no Python
// headers.
//
// A caller cuts its work into independent tasks 0..n-1 and calls
// parallel_for(n, threads, task).  The calling thread runs tasks too; up to
// threads - 1 pool workers join it, each taking the next task not yet taken.
// Each task writes only its own results (slot i of an output the caller
// sized beforehand), and the caller combines them in task order afterwards,
// so a result never depends on the number of threads or on which thread ran
// which task.
//
// One pool per process, started on first use and grown on demand up to one
// worker less than the cores the process may run on.  A forked child starts
// with an empty pool of its own.  Calls may come from several threads at
// once and may nest (a task may call parallel_for itself).  Tasks must not
// touch the interpreter.
#pragma once
#include <cstddef>
#include <type_traits>
#include <utility>

namespace tvk {

// Cores this process may run on (its CPU affinity, else the hardware's
// count); at least 1.
unsigned available_cores();

// Threads a call may use under the TARVELLO_THREADS setting `value` (a
// positive whole number capping the count; null or blank: no cap), never
// more than `cores`.  0 when the value is no positive whole number.
unsigned threads_for_setting(const char* value, unsigned cores);

namespace detail {
using TaskCall = void (*)(void* context, size_t task);
void run_tasks(size_t n_tasks, unsigned threads, TaskCall call, void* context);
}  // namespace detail

// Runs task(i) once for every i in [0, n_tasks) on at most `threads`
// threads (the caller included), and returns when all have finished.  With
// threads <= 1 or a single task, everything runs in order on the caller.
// When tasks throw, the tasks not yet started are skipped and the exception
// of the lowest-numbered failed task is rethrown here.
template <class F>
void parallel_for(size_t n_tasks, unsigned threads, F&& task) {
  using Fn = std::remove_reference_t<F>;
  if (n_tasks == 0) return;
  if (threads <= 1 || n_tasks == 1) {
    for (size_t i = 0; i < n_tasks; ++i) task(i);
    return;
  }
  detail::run_tasks(
      n_tasks, threads, [](void* context, size_t i) { (*static_cast<Fn*>(context))(i); },
      const_cast<void*>(static_cast<const void*>(&task)));
}

}  // namespace tvk
