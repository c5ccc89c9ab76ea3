// JSON analysis and flattening, and graph extraction.
#pragma once
#include <tv/tv.hpp>

namespace library {
namespace py = pybind11;

// Binds the JSON and graph operations on the module.
void bind_json_ops(py::module_& m);

}  // namespace library
