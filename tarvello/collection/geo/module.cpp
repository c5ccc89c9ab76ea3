// tarvello.collection.geo: geocoding of place names and country outlines.
#include "geo.hpp"

namespace py = pybind11;

PYBIND11_MODULE(geo, m) {
  tv::init_shared(m);
  m.doc() = "Geocoding of place names and country contours.";
  // Names the module binds at load; the gazetteer and geometry packages are
  // imported only by the operations.
  m.attr("json") = py::module_::import("json");
  m.attr("unicodedata") = py::module_::import("unicodedata");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("pd") = tv::pandas.get();

  geo::bind_geocode(m);   // geocode_location
  geo::bind_contours(m);  // get_country_contours
}
