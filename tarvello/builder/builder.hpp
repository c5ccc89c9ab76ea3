// Internal interface of tarvello.builder.
#pragma once
#include <tv/tv.hpp>

namespace builder {
namespace py = pybind11;

extern tv::Logger logger;

// The function catalogue from `load`, or an empty one (with a warning) when
// it cannot be read.
py::object read_catalogue(py::handle load);

// The typed keyword arguments of the ports that carry a value, typed by the
// port's own type or the catalogue entry of `function_name`.
py::dict typed_kwargs(py::handle input_ports, py::handle function_name, py::handle catalogue);

// The plans (_NodePlan records) of the specification's registered nodes,
// the catalogue read once with `load_catalogue` (None: the module's loader).
py::list plan_nodes(py::handle spec, py::handle registry, py::handle load_catalogue, bool catalog_names);

void bind_imports(py::module_& m);
void bind_typing(py::module_& m);
void bind_plan(py::module_& m);
void bind_build(py::module_& m);

}  // namespace builder
