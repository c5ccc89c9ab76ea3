// Names a module's annotation texts use that are not attributes of the module.
//
// Annotations are texts, resolved in the defining module's namespace: the
// `__globals__` of a native function, which typing.get_type_hints and Kedro
// read.  A module whose namespace is fixed without some of those names (a
// typing name it does not bind, a package it imports only inside its
// operations) lists them here.  `__globals__` is then a fresh dictionary: the
// module's namespace over these names, so a module attribute wins.
//
//   tv::annotation_names(m, {{"Optional", typing.attr("Optional")},
//                            {"Image", tv::lazy_module("PIL.Image")}});
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace tv {
namespace py = pybind11;

// The module attribute holding the names (private, left out of the stubs).
inline constexpr const char* kAnnotationNames = "_annotation_names";

inline void annotation_names(py::module_& m, std::initializer_list<std::pair<const char*, py::object>> names) {
  py::dict out;
  for (const auto& [name, value] : names) out[py::str(name)] = value;
  m.attr(kAnnotationNames) = out;
}

// A stand-in for the module `dotted` that imports it at its first attribute
// look-up and answers from it (so naming it imports nothing).
inline py::object lazy_module(const char* dotted) {
  py::object proxy =
      py::module_::import("types").attr("ModuleType")(dotted, "Imported at the first attribute look-up.");
  py::str target(dotted);
  py::object importer = py::module_::import("importlib").attr("import_module");
  // A module-level __getattr__ answers the look-ups the stand-in itself lacks.
  proxy.attr("__getattr__") = py::cpp_function(
      [importer, target](py::str name) -> py::object { return importer(target).attr(name); }, py::arg("name"));
  return proxy;
}

}  // namespace tv
