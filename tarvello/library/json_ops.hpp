// JSON analysis and flattening, graph extraction and the code operation.
#pragma once
#include <tv/tv.hpp>

namespace library {
namespace py = pybind11;

// Binds the JSON, graph and code operations on the module.
void bind_json_ops(py::module_& m);

}  // namespace library
