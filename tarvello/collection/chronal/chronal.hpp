// tarvello.collection.chronal: shared declarations of the binding sources.
#pragma once
#include <tv/tv.hpp>

#include <pybind11/numpy.h>

namespace chronal {
namespace py = pybind11;

// Contiguous numpy arrays of the kernels' element types (converted when needed).
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// Table operations' common frame.
bool missing_or_empty(py::handle df);
py::object empty_frame();
// Full copy of the table, then the source-column check.
py::object copy_with_column(py::handle df, py::handle column);
// frame[name] = value.  Called through the bound method, so pandas sees the
// frame referenced as it would be from a local variable and does not take
// the assignment for a chained one.
void set_column(py::handle frame, py::handle name, py::handle value);
bool has_column(py::handle frame, py::handle label);
[[noreturn]] void column_not_found(py::handle column);
// The interpreter's int().
py::int_ to_int(py::handle value);
// output_column when it is given and not empty, else the default name.
py::object result_name(py::handle output_column, const std::string& fallback);
// ASCII upper-case letters lowered.
std::string lower_ascii(std::string s);
// "['A', 'B']": the interpreter's text form of a list of names.
std::string choices(std::initializer_list<const char*> names);

void bind_calendar(py::module_& m);  // extract_date_part
void bind_windows(py::module_& m);   // rolling_statistics, lag_lead
void bind_offsets(py::module_& m);   // offset_datetime
void bind_forecast(py::module_& m);  // forecast_time_series, _predict_forest

}  // namespace chronal
