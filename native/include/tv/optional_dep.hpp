// Imports of optional packages inside the guard tarvello._extras.optional_dep.
//
// The operation modules load without their optional packages and import them
// on every call, as
//
//     with optional_dep():
//         import geopandas as gpd
//
// would.  with_optional_dep() runs that block: it imports the guard (the
// calling module declares tarvello._extras under LAZY), enters the context,
// runs the imports and leaves the context with the outcome of the block.  A
// guard that suppresses the failure leaves the names it did not bind empty;
// need() then raises the interpreter's error for a name used before
// assignment.  Header-only: nothing here is compiled into modules that do not
// include it.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "tv/context.hpp"
#include "tv/convert.hpp"
#include "tv/errors.hpp"
#include "tv/imports.hpp"

namespace tv {
namespace py = pybind11;

// `from package import name`: the attribute, else the submodule, else the
// interpreter's ImportError naming both.
inline py::object from_import(const char* package, const char* name) {
  py::module_ mod = py::module_::import(package);
  if (py::hasattr(mod, name)) return mod.attr(name);
  std::string dotted = std::string(package) + "." + name;
  try {
    return py::module_::import(dotted.c_str());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
  }
  py::dict kw;
  kw["name"] = package;
  kw["path"] = py::getattr(mod, "__file__", py::none());
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
      format("cannot import name '{}' from '{}'", name, package), **kw);
  PyErr_SetObject(PyExc_ImportError, exc.ptr());
  throw py::error_already_set();
}

// Runs `imports` inside optional_dep().  Returns when the block completed or
// when the guard suppressed its failure; otherwise the guard's error (or the
// block's own, when the guard lets it pass) propagates.
inline void with_optional_dep(const std::function<void()>& imports) {
  py::module_ extras = sibling("tarvello._extras");
  if (!py::hasattr(extras, "optional_dep")) {
    py::dict kw;
    kw["name"] = "tarvello._extras";
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        "cannot import name 'optional_dep' from 'tarvello._extras'", **kw);
    PyErr_SetObject(PyExc_ImportError, exc.ptr());
    throw py::error_already_set();
  }
  ContextScope guard(extras.attr("optional_dep")());
  guard.run(imports);
}

// The interpreter's error for an imported name the guard left unbound.
[[noreturn]] inline void unbound_local(const char* name) {
  raise(PyExc_UnboundLocalError,
        format("cannot access local variable '{}' where it is not associated with a value", name));
}

// A name bound by a guarded import; empty when the guard swallowed its failure.
struct GuardedName {
  const char* name;
  py::object value;
  explicit GuardedName(const char* n) : name(n) {}
  bool bound() const { return static_cast<bool>(value); }
  py::object& need() {
    if (!value) unbound_local(name);
    return value;
  }
};

}  // namespace tv
