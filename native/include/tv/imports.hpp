#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace tv {
namespace py = pybind11;

// A Python module imported on first use and kept for the life of the
// interpreter.  Safe to declare at namespace scope: nothing is imported
// until get() runs with the GIL held.
class LazyModule {
 public:
  explicit LazyModule(const char* name) : name_(name) {}
  py::module_ get() const;
  py::object attr(const char* name) const { return get().attr(name); }
  const char* name() const { return name_; }

 private:
  const char* name_;
  mutable PyObject* module_ = nullptr;  // strong reference, never released
};

// Import a third-party or standard module (not one of ours).
py::module_ import(const char* name);

// Import a sibling module of the package.  The name must be declared in the
// module's tarvello_add_module(SIBLINGS/LAZY ...); anything else is refused
// with ImportError so undeclared coupling cannot creep in.
py::module_ sibling(const char* dotted);

// An attribute of the calling extension module itself, looked up at each
// call, so a rebound module constant or helper applies to later calls.
py::object own_attr(const char* name);

}  // namespace tv
