// Internal interface of tarvello.collection.geo.
#pragma once
#include <tv/tv.hpp>

namespace geo {
namespace py = pybind11;

// "Column '{column}' not found in DataFrame." unless `column` is a column label.
void check_column(py::handle df, py::handle column);

void bind_geocode(py::module_& m);   // geocode_location
void bind_contours(py::module_& m);  // get_country_contours

}  // namespace geo
