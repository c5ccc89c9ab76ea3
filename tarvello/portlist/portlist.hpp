// Internal interface of tarvello.portlist.
#pragma once
#include <tv/tv.hpp>

namespace portlist {
namespace py = pybind11;

// The catalogue cache lives in the module's namespace as the globals
// _catalogue_cache, _xsd_mtime and _xsd_key.

// load_function_catalogue_from_xsd(xsd_path)
py::object load_catalogue(py::handle xsd_path);
// Reset the cache so the next load parses again.
void reset_cache();

void bind_catalogue(py::module_& m);
void bind_queries(py::module_& m);

}  // namespace portlist
