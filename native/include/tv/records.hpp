// Records built with the interpreter's own dataclass machinery, so their
// construction, equality, hashing and text form are exactly a dataclass's.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace tv {
namespace py = pybind11;

struct Field {
  enum class Default { required, value, factory };
  std::string name;
  std::string annotation;
  Default kind = Default::required;
  py::object value;  // default value, or factory callable (e.g. dict, list)
  bool repr = true;
  bool compare = true;

  static Field required(std::string n, std::string ann) {
    Field f;
    f.name = std::move(n);
    f.annotation = std::move(ann);
    return f;
  }
  static Field with_default(std::string n, std::string ann, py::object v) {
    Field f = required(std::move(n), std::move(ann));
    f.kind = Default::value;
    f.value = std::move(v);
    return f;
  }
  static Field with_factory(std::string n, std::string ann, py::object factory) {
    Field f = required(std::move(n), std::move(ann));
    f.kind = Default::factory;
    f.value = std::move(factory);
    return f;
  }
  Field& hidden() {
    repr = false;
    return *this;
  }
};

struct RecordOptions {
  bool eq = true;
  bool frozen = false;
  bool kw_only = false;
};

// dataclasses.make_dataclass(name, fields, namespace=...) with __module__
// and __qualname__ set for the calling module.  `ns` may hold methods
// (tv::function objects) and class attributes.
py::object make_record(py::module_& m, const char* name, const std::vector<Field>& fields, py::dict ns = py::dict(),
                       RecordOptions opts = {}, py::tuple bases = py::tuple());

// A plain class made with type(name, bases, ns): the namespace gets
// __module__, __qualname__ and __doc__ first.  Methods in `ns` are usually
// tv::function objects with qualname "<name>.<method>".
py::object make_class(py::object module, const char* name, py::dict ns, const char* doc, py::tuple bases = py::tuple());
inline py::object make_class(const std::string& module, const char* name, py::dict ns, const char* doc,
                             py::tuple bases = py::tuple()) {
  return make_class(py::object(py::str(module)), name, std::move(ns), doc, std::move(bases));
}

}  // namespace tv
