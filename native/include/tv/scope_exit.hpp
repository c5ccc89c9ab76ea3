// tv::ScopeExit: a clean-up that runs when its scope ends, whether the scope
// finishes or an error leaves it, in place of a hand-written
// `catch (...) { clean up; throw; }` followed by the same clean-up.
//
//   auto close = tv::on_exit([&] { f.attr("close")(); });
//   ... read f ...
//
// When the scope finishes, an error of the clean-up itself propagates, as a
// statement after the block would.  While an error leaves the scope, the
// clean-up runs and that error goes on (one the clean-up raises then is
// dropped: it would otherwise end the process).  release() keeps it from
// running, for a clean-up that only undoes a step that failed.
#pragma once
#include <exception>
#include <utility>

namespace tv {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)), errors_(std::uncaught_exceptions()) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() noexcept(false) {
    if (!armed_) return;
    if (std::uncaught_exceptions() == errors_) {
      f_();
      return;
    }
    try {
      f_();
    } catch (...) {
    }
  }
  // What the clean-up would undo is kept: it no longer runs.
  void release() noexcept { armed_ = false; }

 private:
  F f_;
  int errors_;
  bool armed_ = true;
};

template <class F>
[[nodiscard]] ScopeExit<F> on_exit(F f) {
  return ScopeExit<F>(std::move(f));
}

}  // namespace tv
