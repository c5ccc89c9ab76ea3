/*
 * Hands out Python modules and classes that are looked up once and then kept, and guards imports
 * between modules. own_module() and own_attr() work only after init_shared has stored the module,
 * and sibling() imports just what module_info declares.
 */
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

namespace {
// Fills the slot on first use and keeps that reference, so a class replaced in the module later is
// not noticed.
PyObject* class_of(const LazyModule& mod, PyObject*& slot, const char* name) {
  if (slot == nullptr) slot = mod.attr(name).release().ptr();
  return slot;
}
}  // namespace

py::object PandasModule::DataFrame() const {
  return py::reinterpret_borrow<py::object>(class_of(*this, frame_, "DataFrame"));
}

py::object PandasModule::Series() const {
  return py::reinterpret_borrow<py::object>(class_of(*this, series_, "Series"));
}

bool is_frame(py::handle obj) {
  // The first call imports pandas, whatever obj is; a failing instance check gives -1 and raises.
  int r = PyObject_IsInstance(obj.ptr(), pandas.DataFrame().ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

namespace {
PyObject* own_module_ptr = nullptr;  // strong reference, kept for the interpreter's life
}  // namespace

void detail::remember_own_module(py::handle m) {
  if (own_module_ptr == nullptr) own_module_ptr = py::reinterpret_borrow<py::object>(m).release().ptr();
}

py::module_ own_module() {
  if (own_module_ptr == nullptr) {
    runtime_error(format("{}: the module is not initialised", module_info().name));
  }
  return py::reinterpret_borrow<py::module_>(own_module_ptr);
}

py::object own_attr(const char* name) { return own_module().attr(name); }

py::module_ import(const char* name) { return py::module_::import(name); }

// Compares whole items of a list separated by ";": in "a.b;a.c" the name "a.c" is found on the
// second pass, while "a" matches nothing. An empty list declares nothing.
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

}  // namespace tv
