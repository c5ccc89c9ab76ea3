#include "tv/imports.hpp"

#include <string_view>

#include "tv/errors.hpp"
#include "tv/module_info.hpp"

namespace tv {

py::module_ LazyModule::get() const {
  // The GIL serialises first use; a concurrent import of the same module is
  // resolved by the interpreter's import lock and yields the same object.
  if (module_ == nullptr) {
    py::module_ mod = py::module_::import(name_);
    module_ = mod.release().ptr();
  }
  return py::reinterpret_borrow<py::module_>(module_);
}

py::module_ import(const char* name) { return py::module_::import(name); }

static bool declared(std::string_view allowed, std::string_view name) {
  while (!allowed.empty()) {
    auto cut = allowed.find(';');
    auto item = allowed.substr(0, cut);
    if (item == name) return true;
    if (cut == std::string_view::npos) break;
    allowed.remove_prefix(cut + 1);
  }
  return false;
}

py::module_ sibling(const char* dotted) {
  const auto& info = module_info();
  if (!declared(info.allowed_siblings, dotted)) {
    import_error(format("{} may not import {}: not a declared sibling", info.name, dotted));
  }
  return py::module_::import(dotted);
}

py::object own_attr(const char* name) {
  const std::string dotted(module_info().name);
  return py::module_::import(dotted.c_str()).attr(name);
}

}  // namespace tv
