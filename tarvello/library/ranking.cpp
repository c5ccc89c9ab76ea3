// Top and bottom selection by count or by share of the rows.
//
// Rows are chosen by position: the column is ranked over a positional index,
// so a table whose index repeats labels gives exactly the chosen rows and
// the mask marks exactly their positions.
#include "tables.hpp"

namespace library::tables {

namespace {

py::object to_int(py::handle v) {
  PyObject* r = PyNumber_Long(v.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// k of the percentage forms: fraction of all rows, at least one row for a
// positive share, truncated toward zero.
py::object share_count(py::handle df, py::handle fraction) {
  PyObject* f = PyNumber_Float(fraction.ptr());
  if (f == nullptr) throw py::error_already_set();
  const double share = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  const double product = share * static_cast<double>(py::len(df));
  double n = 0.0;
  if (share > 0) n = product > 1 ? product : 1.0;
  return to_int(py::float_(n));
}

py::object select_ranked(py::handle df, py::handle column, py::object k, const char* method, py::handle return_mask) {
  py::object values = df[column].attr("reset_index")(py::arg("drop") = true);
  py::object positions = values.attr(method)(k).attr("index").attr("to_numpy")();
  py::object result = copy_of(df.attr("iloc")[positions]);
  if (!tv::truthy(return_mask)) return result;
  py::object flags = tv::numpy.attr("zeros")(py::len(df), py::arg("dtype") = "bool");
  flags[positions] = py::bool_(true);
  py::object mask = tv::pandas.attr("Series")(flags, py::arg("index") = df.attr("index"));
  return masked(result, mask, return_mask);
}

py::object ranked(tv::Args& a, const char* method, bool share) {
  py::object df = a[0], column = a[1];
  if (!has_column(df, column)) tv::value_error(tv::format("Column '{}' not found in DataFrame.", tv::str(column)));
  py::object k = share ? share_count(df, a[2]) : to_int(a[2]);
  return select_ranked(df, column, k, method, a[3]);
}

tv::Signature ranking_signature(const char* amount, const char* amount_ann) {
  return tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("column").ann("str"),
                        tv::arg(amount).ann(amount_ann), tv::arg("return_mask").ann("bool").def(false)},
                       "Union[pd.DataFrame, Dict[str, Any]]");
}

}  // namespace

void bind_ranking(py::module_& m) {
  tv::def(
      m, "get_top_n", ranking_signature("n", "int"), [](tv::Args& a) { return ranked(a, "nlargest", false); },
      "The n rows with the largest values of column, largest first.");
  tv::def(
      m, "get_top_percentage", ranking_signature("fraction", "float"),
      [](tv::Args& a) { return ranked(a, "nlargest", true); },
      "The given share of rows with the largest values of column, largest first.");
  tv::def(
      m, "get_bottom_n", ranking_signature("n", "int"), [](tv::Args& a) { return ranked(a, "nsmallest", false); },
      "The n rows with the smallest values of column, smallest first.");
  tv::def(
      m, "get_bottom_percentage", ranking_signature("fraction", "float"),
      [](tv::Args& a) { return ranked(a, "nsmallest", true); },
      "The given share of rows with the smallest values of column, smallest first.");
}

}  // namespace library::tables
