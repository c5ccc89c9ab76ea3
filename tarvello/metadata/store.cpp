#include "store.hpp"

namespace metadata {

void bind_store(py::module_&) {}
void bind_file_stats(py::module_&) {}

}  // namespace metadata
