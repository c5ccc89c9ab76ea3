// JSON analysis and flattening, graph extraction and the code operation.
#pragma once
#include <tv/tv.hpp>

#include <utility>
#include <vector>

namespace library {
namespace py = pybind11;

// Binds the JSON, graph and code operations on the module.
void bind_json_ops(py::module_& m);

// Registry entries of those operations: (operation key, output type), in the
// registry's order; every output type is "DataFrame" (the pandas DataFrame class).
const std::vector<std::pair<const char*, const char*>>& json_registry_entries();

}  // namespace library
