// The code operation: execute_code and its screen.
#pragma once
#include <tv/tv.hpp>

namespace library {
namespace py = pybind11;

// BLOCKED_MODULES/NAMES/ATTRS, the sandbox limits, _validate_code_safety,
// execute_code and the template interpreter's entry point.
void bind_code_ops(py::module_& m);

}  // namespace library
