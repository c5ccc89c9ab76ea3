#include "tv/threads.hpp"

#include <cstdlib>

#include "tv/errors.hpp"

namespace tv {

unsigned kernel_threads() {
  // The interpreter changes the environment only with the GIL held, as here.
  const char* setting = std::getenv("TARVELLO_THREADS");
  const unsigned threads = tvk::threads_for_setting(setting, tvk::available_cores());
  if (threads == 0) {
    raise(PyExc_ValueError, "TARVELLO_THREADS must be a positive whole number, not '{}'", setting);
  }
  return threads;
}

}  // namespace tv
