// Internal interface of tarvello.datasets.edf.
#pragma once
#include <tv/tv.hpp>

namespace edf {
namespace py = pybind11;

// EDFDataset, a subclass of Kedro's AbstractDataset.
void bind_dataset(py::module_& m);

}  // namespace edf
