// Module start-up names and the declarative step records.
#include <tv/models.hpp>

#include "tidyrun.hpp"

namespace tidyrun {

// Sets the imported modules and classes as attributes of m, so that Python code can reach them
// through this module. An import that fails raises here and stops the module from loading.
void bind_startup(py::module_& m) {
  m.attr("logging") = py::module_::import("logging");
  m.attr("traceback") = py::module_::import("traceback");
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"List", "Optional", "Dict", "Any", "Literal", "Union"}) m.attr(name) = typing.attr(name);
  m.attr("np") = tv::numpy.get();
  m.attr("pd") = tv::pandas.get();
  py::module_ utils = py::module_::import("openpyxl.utils");
  m.attr("range_boundaries") = utils.attr("range_boundaries");
  m.attr("get_column_letter") = utils.attr("get_column_letter");
  m.attr("column_index_from_string") = py::module_::import("openpyxl.utils.cell").attr("column_index_from_string");
  py::module_ pydantic = py::module_::import("pydantic");
  m.attr("BaseModel") = pydantic.attr("BaseModel");
  m.attr("Field") = pydantic.attr("Field");
  m.attr("TableStructure") = tv::sibling("tarvello.collection.excel.plotvane").attr("TableStructure");
  m.attr("RegionMapping") = tv::sibling("tarvello.collection.excel.mapper").attr("RegionMapping");
  m.attr("logger") = logger.get();
}

namespace {
// Raw pointers rather than py::object, so that no static destructor releases a reference after the
// interpreter has shut down.
PyObject* g_step = nullptr;  // strong references for the interpreter's life
PyObject* g_pipeline = nullptr;
}  // namespace

// Borrowing takes a new reference for the caller, whose release leaves the global one intact.
// Until bind_steps has run the pointer is null and the returned object is empty.
py::object step_class() { return py::reinterpret_borrow<py::object>(g_step); }
py::object pipeline_class() { return py::reinterpret_borrow<py::object>(g_pipeline); }

// Builds the step class first, because the pipeline's "steps" field is typed as a list of that
// very class.
void bind_steps(py::module_& m) {
  using tv::ModelField;
  py::object str = tv::builtin_type("str");
  py::object any = py::module_::import("typing").attr("Any");
  py::object step = tv::make_model(
      m, "TransformationStep",
      {ModelField::required("function_name", str, "Name of the TidyEngine method (e.g., 'unpivot_data')"),
       ModelField::required("arguments", tv::dict_of(str, any), "Arguments to pass to the method")});
  // The extra reference belongs to the global; the local object gives up its own when the function
  // returns.
  g_step = step.inc_ref().ptr();
  m.attr("TransformationStep") = step;
  py::object pipeline =
      tv::make_model(m, "TransformationPipeline",
                     {ModelField::required("steps", tv::list_of(step), "Ordered list of transformation steps")});
  g_pipeline = pipeline.inc_ref().ptr();
  m.attr("TransformationPipeline") = pipeline;
}

}  // namespace tidyrun
