// Kernels on several cores from binding code: the thread count the
// TARVELLO_THREADS setting allows, and parallel_for with the GIL released.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>

#include "tvk/pool.hpp"

namespace tv {
namespace py = pybind11;

// Threads a kernel call may use now (GIL held): the cores this process may
// run on, capped by the environment variable TARVELLO_THREADS when it is set
// (read at every call, so os.environ changes apply to the next call).
// ValueError when it is set to anything but a positive whole number.
unsigned kernel_threads();

// Runs task(0) .. task(n_tasks - 1) on up to kernel_threads() threads with
// the GIL released (tvk::parallel_for); the tasks must not touch Python
// objects.  Called with the GIL held; an exception of a task is rethrown
// here with the GIL held again.
template <class F>
void parallel_for(size_t n_tasks, F&& task) {
  const unsigned threads = kernel_threads();
  py::gil_scoped_release nogil;
  tvk::parallel_for(n_tasks, threads, std::forward<F>(task));
}

}  // namespace tv
