#include "edf.hpp"

#include <tv/datasets.hpp>

namespace edf {
namespace {
using tv::arg;

constexpr const char* MODULE = "tarvello.datasets.edf";

struct Bound {
  py::object Path, DatasetError;
};
Bound& bound() {
  static Bound* b = new Bound();  // lives as long as the interpreter
  return *b;
}

py::object init(tv::Args& a) {
  py::handle self = a["self"];
  py::setattr(self, "_filepath", bound().Path(a["filepath"]));
  py::setattr(self, "_metadata", a["metadata"]);
  return py::none();
}

// A new open reader on every load; whoever loads it owns and closes it.
py::object load(tv::Args& a) {
  py::object reader = py::module_::import("pyedflib").attr("EdfReader");
  return reader(tv::to_str(a["self"].attr("_filepath")));
}

py::object save(tv::Args&) { tv::raise(bound().DatasetError, "EDFDataset is read-only"); }

}  // namespace

void bind_dataset(py::module_& m) {
  auto& b = bound();
  b.Path = m.attr("Path");
  b.DatasetError = m.attr("DatasetError");

  py::dict ns;
  ns["__init__"] = tv::dataset_method(
      "EDFDataset", "__init__",
      tv::Signature({arg("self"), arg("filepath").ann("str"), arg("metadata").ann("dict[str, Any] | None").none()}),
      init, "Remember the file path and the catalog entry's metadata; nothing is opened.",
      {{"filepath", "str"}, {"metadata", "dict[str, Any] | None"}});
  ns["_load"] = tv::dataset_method("EDFDataset", "_load", tv::Signature({arg("self")}, "Any"), load,
                                   "Open a new pyEDFlib reader on the file.", {{"return", "Any"}});
  ns["_save"] = tv::dataset_method("EDFDataset", "_save", tv::Signature({arg("self"), arg("data").ann("Any")}, "None"),
                                   save, "Refuse: the dataset is read-only.", {{"data", "Any"}, {"return", "None"}});
  ns["_describe"] = tv::dataset_method("EDFDataset", "_describe", tv::Signature({arg("self")}, "dict[str, Any]"),
                                       tv::describe_filepath, "The file path as text.", {{"return", "dict[str, Any]"}});
  py::object cls = tv::make_class(MODULE, "EDFDataset", ns,
                                  "Read-only dataset of an EDF recording; loading gives an open pyEDFlib reader.",
                                  py::make_tuple(m.attr("AbstractDataset")));
  m.attr("EDFDataset") = cls;
}

}  // namespace edf
