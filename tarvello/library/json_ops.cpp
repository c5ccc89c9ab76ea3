#include "json_ops.hpp"

namespace library {

void bind_json_ops(py::module_&) {}

const std::vector<std::pair<const char*, const char*>>& json_registry_entries() {
  static const std::vector<std::pair<const char*, const char*>> entries;
  return entries;
}

}  // namespace library
