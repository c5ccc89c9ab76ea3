// The statistics store class `Metadata` and the bindings of the file
// describers and file statistics.
#include "store.hpp"

#include "metadata.hpp"
#include "store_common.hpp"

namespace metadata {

namespace store {

py::object metadata_class(py::module_& m) {
  if (py::hasattr(m, "Metadata")) return m.attr("Metadata");
  py::dict ns;
  add_store_methods(ns);
  add_maintenance_methods(ns);
  // The JSON and image describers are made beside the records.
  py::object staticmethod = tv::builtins.attr("staticmethod");
  ns["_describe_json_structure"] = staticmethod(describe_json_structure_method());
  ns["_describe_image"] = staticmethod(describe_image_method());
  py::object cls = tv::make_class(m.attr("__name__"), "Metadata", ns,
                                  "The statistics store of a workspace: the column statistics of its datasets in\n"
                                  "<workspace>/pipeline/cache/catalogue_stats.json.  The object holds only the file's\n"
                                  "path; every operation reads the file anew, and every change rewrites it whole.");
  m.attr("Metadata") = cls;
  return cls;
}

}  // namespace store

void bind_store(py::module_& m) { store::metadata_class(m); }

void bind_file_stats(py::module_& m) {
  py::object cls = store::metadata_class(m);
  py::object staticmethod = tv::builtins.attr("staticmethod");
  py::setattr(cls, "_describe_dicom", staticmethod(store::dicom_describer()));
  py::setattr(cls, "_describe_mhd", staticmethod(store::mhd_describer()));
  store::bind_edf(m);
  store::bind_files(m);
}

}  // namespace metadata
