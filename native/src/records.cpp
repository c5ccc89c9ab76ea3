/*
 * Creates Python classes at run time, either as dataclasses from field descriptions or by calling
 * type directly. Both routes write into the ns dictionary they are given, which the caller shares,
 * so each class needs its own. Both also set the module and qualified name explicitly.
 */
#include "tv/records.hpp"

#include "tv/imports.hpp"

namespace tv {

py::object make_record(py::module_& m, const char* name, const std::vector<Field>& fields, py::dict ns,
                       RecordOptions opts, py::tuple bases) {
  auto dataclasses = py::module_::import("dataclasses");
  auto field = dataclasses.attr("field");
  py::list spec;
  // Order matters: unless kw_only is set, dataclasses rejects a field without a default after one
  // that has one.
  for (const auto& f : fields) {
    py::dict kw;
    kw["repr"] = f.repr;
    kw["compare"] = f.compare;
    if (f.kind == Field::Default::value) kw["default"] = f.value;
    if (f.kind == Field::Default::factory) kw["default_factory"] = f.value;
    spec.append(py::make_tuple(f.name, f.annotation, field(**kw)));
  }
  py::object module_name = m.attr("__name__");
  ns["__module__"] = module_name;
  py::dict kw;
  kw["namespace"] = ns;
  kw["eq"] = opts.eq;
  kw["frozen"] = opts.frozen;
  kw["kw_only"] = opts.kw_only;
  kw["bases"] = bases;
  auto version = py::module_::import("sys").attr("version_info");
  // make_dataclass takes "module" only from Python 3.12 on. Index 1 is the minor version, so 3.11
  // skips it and relies on the assignment below.
  if (version.attr("__getitem__")(1).cast<int>() >= 12) kw["module"] = module_name;
  py::object cls = dataclasses.attr("make_dataclass")(name, spec, **kw);
  cls.attr("__module__") = module_name;
  cls.attr("__qualname__") = name;
  return cls;
}

py::object make_class(py::object module, const char* name, py::dict ns, const char* doc, py::tuple bases) {
  ns["__module__"] = module;
  ns["__qualname__"] = name;
  ns["__doc__"] = doc;
  return builtins.attr("type")(name, bases, ns);
}

}  // namespace tv
