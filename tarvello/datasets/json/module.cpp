// tarvello.datasets.json: the Kedro dataset of the JSON files a run writes
// for its node results (JSON and list results, and single values on ports
// that would store a table).
#include "json_dataset.hpp"

namespace py = pybind11;

PYBIND11_MODULE(json, m) {
  tv::init_shared(m);
  m.doc() = "Kedro dataset of the JSON files that node results are stored in.";
  // Bound at load, as the dataset class and its annotations name them.
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("Any") = py::module_::import("typing").attr("Any");
  m.attr("AbstractDataset") = py::module_::import("kedro.io").attr("AbstractDataset");

  json_dataset::bind_dataset(m);  // JSONDataset
}
