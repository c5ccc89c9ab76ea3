// A total deadline for one transfer over a socket: a watchdog thread shuts
// the socket down when the time is up, which ends a blocked read at once
// (closing it would not).  No Python headers.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace fetcher::kern {

class SocketDeadline {
 public:
  // Shuts `fd` down after `seconds` unless cancelled first.
  SocketDeadline(int fd, double seconds);
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;
  // Cancels the watchdog and waits for it, so the descriptor is never
  // touched after the caller moves on (and perhaps closes it).
  ~SocketDeadline();
  bool fired() const { return fired_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::atomic<bool> fired_{false};
  std::thread watchdog_;
};

}  // namespace fetcher::kern
