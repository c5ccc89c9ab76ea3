#pragma once
#include <pybind11/pybind11.h>

namespace tv {
namespace py = pybind11;

// Kedro node-name text: letters and digits of any script and "-", "_", "."
// are kept; every other character becomes "_" one for one (nothing is
// collapsed or stripped).  `value` is turned into text with str() first.
py::str node_name_text(py::handle value);

}  // namespace tv
