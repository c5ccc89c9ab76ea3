// Internal interface of tarvello.security.
#pragma once
#include <tv/tv.hpp>

namespace security {
namespace py = pybind11;

// safe_path and sanitize_filename.
void bind_paths(py::module_& m);

}  // namespace security
