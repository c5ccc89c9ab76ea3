// Internal interface of tarvello.datasets.json.
#pragma once
#include <tv/tv.hpp>

namespace json_dataset {
namespace py = pybind11;

// JSONDataset, a subclass of Kedro's AbstractDataset.
void bind_dataset(py::module_& m);

}  // namespace json_dataset
