/*
 * Builds pydantic models and typing annotations at run time from C++ descriptions. The annotation
 * helpers subscript typing's generics and can be nested, and their results serve as field
 * annotations for make_model, which hands create_model one (annotation, info) pair per field.
 * indented_lines stands apart and only joins text.
 */
#include "tv/models.hpp"

#include "tv/imports.hpp"

namespace tv {

py::object make_model(py::module_& m, const char* name, const std::vector<ModelField>& fields) {
  py::module_ pydantic = py::module_::import("pydantic");
  py::object Field = pydantic.attr("Field");
  py::dict definitions;
  for (const auto& f : fields) {
    py::dict kw;
    if (f.kind == ModelField::Default::value) kw["default"] = f.value;
    if (f.kind == ModelField::Default::factory) kw["default_factory"] = f.value;
    if (f.description) kw["description"] = py::str(*f.description);
    py::object info;
    // Ellipsis is pydantic's mark for a required field. A required field with a description gets
    // Field(description=...) instead, which stays required because no default is passed.
    if (f.description || f.kind != ModelField::Default::required) {
      info = Field(**kw);
    } else {
      info = py::reinterpret_borrow<py::object>(Py_Ellipsis);
    }
    definitions[py::str(f.name)] = py::make_tuple(f.annotation, info);
  }
  return pydantic.attr("create_model")(name, py::arg("__module__") = m.attr("__name__"), **definitions);
}

namespace {
py::object typing_attr(const char* name) { return py::module_::import("typing").attr(name); }
}  // namespace

py::object literal_of(std::initializer_list<const char*> values) {
  py::tuple items(values.size());
  size_t k = 0;
  for (const char* v : values) items[k++] = py::str(v);
  // A tuple subscript is spread out: items ("a", "b") give Literal["a", "b"], not a literal
  // holding a tuple.
  return typing_attr("Literal")[items];
}

py::object optional_of(py::handle type) { return typing_attr("Optional")[type]; }

py::object list_of(py::handle type) { return typing_attr("List")[type]; }

py::object dict_of(py::handle key, py::handle value) { return typing_attr("Dict")[py::make_tuple(key, value)]; }

py::object builtin_type(const char* name) { return builtins.attr(name); }

std::string indented_lines(std::initializer_list<Line> lines) {
  std::string out;
  bool first = true;
  for (const Line& line : lines) {
    // The newline goes between lines, never at the end: "a" at indent 0 and "b" at indent 2 give
    // "a\n  b". An indent must not be negative, as the cast would make it huge.
    if (!first) out += '\n';
    first = false;
    out.append(static_cast<size_t>(line.indent), ' ');
    out += line.text;
  }
  return out;
}

}  // namespace tv
