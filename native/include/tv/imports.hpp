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
  constexpr explicit LazyModule(const char* name) : name_(name) {}
  py::module_ get() const;
  py::object attr(const char* name) const { return get().attr(name); }
  const char* name() const { return name_; }

 private:
  const char* name_;
  mutable PyObject* module_ = nullptr;  // strong reference, never released
};

// pandas, with its two classes kept after their first use.
class PandasModule : public LazyModule {
 public:
  constexpr PandasModule() : LazyModule("pandas") {}
  py::object DataFrame() const;
  py::object Series() const;

 private:
  mutable PyObject* frame_ = nullptr;  // strong references, never released
  mutable PyObject* series_ = nullptr;
};

// The modules nearly every area needs, shared by all of a module's sources
// instead of one declaration per file.
inline const PandasModule pandas;
inline const LazyModule numpy("numpy");
inline const LazyModule builtins("builtins");

// isinstance(obj, pandas.DataFrame).
bool is_frame(py::handle obj);

// The extension module itself (recorded by init_shared) and one of its
// names, looked up at call time so that a replaced attribute is seen.
py::module_ own_module();
py::object own_attr(const char* name);
namespace detail {
void remember_own_module(py::handle m);
}  // namespace detail

// Import a third-party or standard module (not one of ours).
py::module_ import(const char* name);

// Import a sibling module of the package.  The name must be declared in the
// module's tarvello_add_module(SIBLINGS/LAZY ...); anything else is refused
// with ImportError so undeclared coupling cannot creep in.
py::module_ sibling(const char* dotted);

}  // namespace tv
