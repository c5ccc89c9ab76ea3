// Module start-up names and the declarative step records.
#include "tidyrun.hpp"

namespace tidyrun {

void bind_startup(py::module_& m) {
  m.attr("logging") = py::module_::import("logging");
  m.attr("traceback") = py::module_::import("traceback");
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"List", "Optional", "Dict", "Any", "Literal", "Union"})
    m.attr(name) = typing.attr(name);
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = pd.get();
  py::module_ utils = py::module_::import("openpyxl.utils");
  m.attr("range_boundaries") = utils.attr("range_boundaries");
  m.attr("get_column_letter") = utils.attr("get_column_letter");
  m.attr("column_index_from_string") =
      py::module_::import("openpyxl.utils.cell").attr("column_index_from_string");
  py::module_ pydantic = py::module_::import("pydantic");
  m.attr("BaseModel") = pydantic.attr("BaseModel");
  m.attr("Field") = pydantic.attr("Field");
  m.attr("TableStructure") = tv::sibling("tarvello.collection.excel.plotvane").attr("TableStructure");
  m.attr("RegionMapping") = tv::sibling("tarvello.collection.excel.mapper").attr("RegionMapping");
  m.attr("logger") = logger.get();
}

namespace {
PyObject* g_step = nullptr;      // strong references for the interpreter's life
PyObject* g_pipeline = nullptr;
}  // namespace

py::object step_class() { return py::reinterpret_borrow<py::object>(g_step); }
py::object pipeline_class() { return py::reinterpret_borrow<py::object>(g_pipeline); }

void bind_steps(py::module_& m) {
  py::module_ pydantic = py::module_::import("pydantic");
  py::object Field = pydantic.attr("Field");
  py::object typing = py::module_::import("typing");
  py::object Ellipsis = py::reinterpret_borrow<py::object>(Py_Ellipsis);
  auto field = [&](py::object type, const char* description) {
    return py::make_tuple(type, Field(Ellipsis, py::arg("description") = description));
  };
  py::object any_map =
      typing.attr("Dict")[py::make_tuple(builtins.attr("str"), typing.attr("Any"))];

  py::dict step_fields;
  step_fields["function_name"] =
      field(builtins.attr("str"), "Name of the TidyEngine method (e.g., 'unpivot_data')");
  step_fields["arguments"] = field(any_map, "Arguments to pass to the method");
  py::object step = pydantic.attr("create_model")("TransformationStep",
                                                  py::arg("__module__") = MODULE, **step_fields);
  g_step = step.inc_ref().ptr();
  m.attr("TransformationStep") = step;

  py::dict pipeline_fields;
  pipeline_fields["steps"] =
      field(typing.attr("List")[step], "Ordered list of transformation steps");
  py::object pipeline = pydantic.attr("create_model")(
      "TransformationPipeline", py::arg("__module__") = MODULE, **pipeline_fields);
  g_pipeline = pipeline.inc_ref().ptr();
  m.attr("TransformationPipeline") = pipeline;
}

}  // namespace tidyrun
