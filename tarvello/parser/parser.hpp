// Internal interface of tarvello.parser.
#pragma once
#include <tv/tv.hpp>

namespace parser {
namespace py = pybind11;

// The record classes, created once at module load.
struct Records {
  py::object InputSpec, InputPortSpec, OutputPortSpec, NodeSpec, OutputSpec, TarvelloSpec;
};
Records& records();

// _sanitize_name on Python text (TypeError from normalisation otherwise).
std::string sanitize_name(py::handle text);

// Bind the module's public names, in the module's declared order.
void bind_sanitize(py::module_& m);
void bind_records(py::module_& m, py::dict spec_methods);
void bind_reader(py::module_& m);

// Methods placed in TarvelloSpec's class namespace.
void add_naming_methods(py::dict& ns);
void add_query_methods(py::dict& ns);

}  // namespace parser
