// tarvello.datasets.edf: the read-only Kedro dataset of EDF signal files.
// pyEDFlib is imported only when a file is loaded, so catalogs naming the
// type build without it.
#include "edf.hpp"

namespace py = pybind11;

PYBIND11_MODULE(edf, m) {
  tv::init_shared(m);
  m.doc() = "Read-only Kedro dataset of EDF signal recordings.";
  // Bound at load, as the dataset class and its annotations name them.
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("Any") = py::module_::import("typing").attr("Any");
  m.attr("AbstractDataset") = py::module_::import("kedro.io").attr("AbstractDataset");
  m.attr("DatasetError") = py::module_::import("kedro.io.core").attr("DatasetError");

  edf::bind_dataset(m);  // EDFDataset
}
