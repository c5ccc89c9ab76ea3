// `with manager as value: ...` from C++.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

namespace tv {
namespace py = pybind11;

// Enters a context manager as the with statement does (__enter__ and
// __exit__ looked up on its type, both before entering) and leaves it
// exactly once:
//
//   tv::ContextScope scope(warnings.attr("catch_warnings")());
//   scope.run([&] { ... scope.value() ... });
//
// run() leaves with the body's outcome: __exit__(None, None, None) after
// the body completed, __exit__(type, value, traceback) after it raised (the
// error is handled meanwhile, so an error of __exit__ itself chains to it).
// It returns true when the body completed, false when __exit__ suppressed
// its error; otherwise the error propagates (a C++ exception of the body is
// shown to __exit__ as the interpreter would translate it, and rethrown as
// it was).  A scope not left by run() or leave() is left as after a
// completed block when it goes away.
class ContextScope {
 public:
  explicit ContextScope(py::handle manager);
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
  ~ContextScope();

  // What __enter__ returned (the `as` target).
  const py::object& value() const { return value_; }

  bool run(const std::function<void()>& body);
  // Leaves after a completed block.
  void leave();
  // Leaves with `error`; true when __exit__ suppressed it.
  bool leave(py::error_already_set& error);

 private:
  py::object manager_;
  py::object exit_;
  py::object value_;
  bool open_ = false;
};

}  // namespace tv
