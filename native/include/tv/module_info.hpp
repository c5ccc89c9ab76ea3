#pragma once
#include <string_view>

namespace tv {

// Identity of the extension module being built: its dotted name and the
// sibling modules it declared in tarvello_add_module() (';'-separated).
// Each module defines module_info() in a generated source file.
struct ModuleInfo {
  std::string_view name;
  std::string_view allowed_siblings;
};

const ModuleInfo& module_info();

}  // namespace tv
