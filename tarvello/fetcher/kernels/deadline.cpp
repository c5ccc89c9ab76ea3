/*
 * Starts a watchdog thread that waits on a condition variable; the destructor sets the cancel flag
 * under the mutex, wakes the thread and joins it.
 */
#include "kernels/deadline.hpp"

#include <sys/socket.h>

#include <chrono>

namespace fetcher::kern {

SocketDeadline::SocketDeadline(int fd, double seconds) {
  const auto wait = std::chrono::duration<double>(seconds > 0 ? seconds : 0);
  watchdog_ = std::thread([this, fd, wait] {
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, wait, [this] { return cancelled_; })) return;
    // Set before the shutdown, so a reader woken by it already sees fired() as true.
    fired_.store(true);
    ::shutdown(fd, SHUT_RDWR);
  });
}

SocketDeadline::~SocketDeadline() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
  watchdog_.join();
}

}  // namespace fetcher::kern
