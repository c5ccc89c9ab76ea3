// Answer models of the LLM calls: real pydantic models made with
// pydantic.create_model, whose JSON schema is what a structured-output call
// sends to the service, so field order, defaults and descriptions are part
// of the contract.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {
namespace py = pybind11;

struct ModelField {
  enum class Default { required, value, factory };
  std::string name;
  py::object annotation;
  Default kind = Default::required;
  py::object value;                        // default value, or factory callable
  std::optional<std::string> description;  // none: a bare annotation

  // Required, without a Field() call: the schema shows no description.
  static ModelField bare(std::string n, py::object ann) {
    ModelField f;
    f.name = std::move(n);
    f.annotation = std::move(ann);
    return f;
  }
  static ModelField required(std::string n, py::object ann, std::string desc) {
    ModelField f = bare(std::move(n), std::move(ann));
    f.description = std::move(desc);
    return f;
  }
  static ModelField with_default(std::string n, py::object ann, py::object v, std::string desc) {
    ModelField f = required(std::move(n), std::move(ann), std::move(desc));
    f.kind = Default::value;
    f.value = std::move(v);
    return f;
  }
  // A new value per instance (list, dict, ...).
  static ModelField with_factory(std::string n, py::object ann, py::object factory, std::string desc) {
    ModelField f = required(std::move(n), std::move(ann), std::move(desc));
    f.kind = Default::factory;
    f.value = std::move(factory);
    return f;
  }
};

// pydantic.create_model(name, __module__=<m's name>, **fields): a direct
// BaseModel subclass without docstring, configuration or validators.
py::object make_model(py::module_& m, const char* name, const std::vector<ModelField>& fields);

// typing constructs for annotations.
py::object literal_of(std::initializer_list<const char*> values);  // Literal[(...)]
py::object optional_of(py::handle type);                           // Optional[type]
py::object list_of(py::handle type);                               // List[type]
py::object dict_of(py::handle key, py::handle value);              // Dict[key, value]
py::object builtin_type(const char* name);                         // str, int, bool, ...

// A multi-line text written out piece by piece: every line is its indent in
// blanks followed by its text, lines joined by "\n" (no trailing line break
// unless the last line is empty).  Keeps indentation and trailing blanks
// exact where an editor might strip or re-indent a literal.
struct Line {
  int indent;
  std::string_view text;
};
std::string indented_lines(std::initializer_list<Line> lines);

}  // namespace tv
