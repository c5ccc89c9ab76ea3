// Type casting: numbers, dates read day or month first, and text.
#include "tidyrun.hpp"

namespace tidyrun {

namespace {

// The text form of every cell; missing cells keep their value.
py::object text_column(py::handle series) {
  py::object missing = series.attr("isna")();
  return series.attr("astype")(builtins.attr("str")).attr("where")(~missing, series);
}

py::object cast_column(py::handle series, const std::string& type) {
  if (type == "float" || type == "int")
    return pd.attr("to_numeric")(series, py::arg("errors") = "coerce");
  if (type == "datetime" || type == "date") {
    py::object detect = tv::sibling("tarvello.castwise").attr("_detect_dayfirst");
    py::object dayfirst = detect(series.attr("dropna")());
    return pd.attr("to_datetime")(series, py::arg("dayfirst") = dayfirst,
                                  py::arg("errors") = "coerce");
  }
  return text_column(series);
}

}  // namespace

py::object cast_types(tv::Args& a) {
  py::object df = frame(a[0]);
  py::object columns = df.attr("columns");
  for (auto pair : a[1].attr("items")()) {
    py::object column = pair[py::int_(0)], type = pair[py::int_(1)];
    if (!contains(columns, column) || label_count(df, column) != 1) continue;
    try {
      assign(df, column, cast_column(df[column], tv::is_text(type) ? tv::utf8(type) : ""));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      logger.warning("Could not cast {} to {}: {}", tv::str(column), tv::str(type),
                     tv::str(e.value()));
    }
  }
  py::dict args;
  args["mapping"] = a[1];
  return logged(a[0], "cast_types", args);
}

}  // namespace tidyrun
