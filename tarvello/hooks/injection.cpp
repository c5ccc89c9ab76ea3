// DataInjectionHook and DtypeInferenceHook.
#include "hooks.hpp"

namespace hooks {
namespace {
using tv::arg;

py::object injection_init(tv::Args& a) {
  py::handle self = a["self"];
  // Kept on the instance until the run starts, when inject reads it back.
  py::setattr(self, "datasets", a["datasets"]);
  tv::bind_native_methods(self);
  return py::none();
}

// Saves each value through the catalog's own dataset of that name; a name
// the catalog cannot save (no entry, a read-only one) becomes an entry of
// its own by item assignment.
py::object inject(tv::Args& a) {
  py::object catalog = a["catalog"];
  py::object datasets = a["self"].attr("datasets");
  for (auto item : datasets.attr("items")()) {
    py::object name = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    try {
      catalog.attr("save")(name, value);
    } catch (py::error_already_set& e) {
      // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
      // instead of being taken for a failed save.
      if (!e.matches(PyExc_Exception)) throw;
      // PyObject_SetItem reports failure by its return value and leaves the Python error set; the
      // throw carries that error on. The names after this one are then not injected.
      if (PyObject_SetItem(catalog.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
  }
  return py::none();
}

py::object dtype_init(tv::Args& a) {
  tv::bind_native_methods(a["self"]);
  return py::none();
}

py::object retype_loaded(tv::Args& a) {
  py::object data = a["data"];
  // The result of infer_dtypes is dropped, so only changes made to the frame itself reach the run.
  // Anything that is not a frame is left as it was loaded.
  if (tv::is_frame(data)) tv::sibling("tarvello.castwise").attr("infer_dtypes")(data);
  return py::none();
}

}  // namespace

void bind_injection(py::module_& m) {
  py::dict ns;
  ns["__init__"] =
      tv::method("DataInjectionHook", "__init__",
                 tv::Signature({arg("self"), arg("datasets").ann("Dict[str, pd.DataFrame]")}), injection_init);
  // Kedro's plugin manager passes hook arguments by name, so the names in this signature must
  // match those of the hook specification; renaming one breaks the registration. The constructor
  // is made with tv::method instead, as it is no hook and must not carry the marker.
  ns["before_pipeline_run"] = hook_method(
      "DataInjectionHook.before_pipeline_run",
      tv::Signature(
          {arg("self"), arg("run_params").ann("Dict[str, Any]"), arg("pipeline").ann("Any"), arg("catalog").ann("Any")},
          "None"),
      inject, "Put every held value into the catalog under its name, before the first node runs.");
  make_class(m, "DataInjectionHook", ns, "Injects in-memory input tables into a run's data catalog.");

  py::dict dns;
  dns["__init__"] = tv::method("DtypeInferenceHook", "__init__", tv::Signature({arg("self")}), dtype_init);
  dns["after_dataset_loaded"] =
      hook_method("DtypeInferenceHook.after_dataset_loaded",
                  tv::Signature({arg("self"), arg("dataset_name").ann("str"), arg("data").ann("Any")}, "None"),
                  retype_loaded, "Retype the text columns of a loaded data frame in place.");
  make_class(m, "DtypeInferenceHook", dns, "Infers column types of every table a run loads.");
}

}  // namespace hooks
