// tarvello.collection.chronal: time-series table operations (calendar parts,
// centred rolling statistics, lags and leads, date offsets) and the
// random-forest forecaster.
#include "chronal.hpp"

#include <tv/annotations.hpp>

namespace py = pybind11;

PYBIND11_MODULE(chronal, m) {
  tv::init_shared(m);
  m.doc() = "Time-series operations: date parts, rolling statistics, lags, offsets and forecasts.";
  m.attr("pd") = tv::pandas.get();
  m.attr("np") = tv::numpy.get();
  // The typing names the annotations use, which the module does not bind.
  py::module_ typing = py::module_::import("typing");
  tv::annotation_names(m, {{"Optional", typing.attr("Optional")}, {"Union", typing.attr("Union")}});

  py::module_ mod = m;
  // extract_date_part, rolling_statistics, lag_lead, offset_datetime,
  // forecast_time_series, in that order.
  chronal::bind_calendar(mod);
  chronal::bind_windows(mod);
  chronal::bind_offsets(mod);
  chronal::bind_forecast(mod);
}
