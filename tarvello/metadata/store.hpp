// The workspace statistics store, its maintenance, and the file describers.
#pragma once
#include <tv/tv.hpp>

namespace metadata {
namespace py = pybind11;

// Binds the store class `Metadata` on the module.
void bind_store(py::module_& m);

// Binds the DICOM, MetaImage and EDF describers and the file statistics.
void bind_file_stats(py::module_& m);

}  // namespace metadata
