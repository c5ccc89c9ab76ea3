// Internal interface of tarvello.builder.
#pragma once
#include <tv/tv.hpp>

namespace builder {
namespace py = pybind11;

// The module's namespace: the imported names (TRANSFORM_REGISTRY, node,
// Pipeline, partial, _sanitize_name, load_function_catalogue_from_xsd, ...)
// are looked up here when a function runs, as a module global would be.
py::dict& globals();
py::object global(const char* name);

extern tv::Logger logger;

void bind_imports(py::module_& m);
void bind_typing(py::module_& m);
void bind_build(py::module_& m);

}  // namespace builder
