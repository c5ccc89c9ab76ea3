// Type casting: numbers, dates read day or month first, and text.
#include "tidyrun.hpp"

#include <cmath>

namespace tidyrun {

namespace {

// The text form of every cell; missing cells keep their value.  In an object
// column, text cells and None stay the very objects they are, and only the
// other cells go through the library's astype(str).
py::object text_column(py::handle series) {
  py::object object = tv::builtins.attr("object");
  // A typed column has no text objects to keep, so the whole of it goes through astype(str). That
  // would turn missing cells into words such as "nan", so where() then puts the original missing
  // values back.
  if (!py::object(series.attr("dtype")).equal(tv::numpy.attr("dtype")(object))) {
    py::object missing = series.attr("isna")();
    return series.attr("astype")(tv::builtins.attr("str")).attr("where")(~missing, series);
  }
  // The copy matters because the loop and the assignment below work directly on this array;
  // without it, the converted cells could be written into the series' own storage.
  py::array out = py::array::ensure(series.attr("to_numpy")(py::arg("dtype") = object, py::arg("copy") = true));
  if (!out || out.ndim() != 1) tv::type_error("Column values must form one-dimensional data");
  auto* cells = static_cast<PyObject**>(out.mutable_data());
  std::vector<int64_t> others;
  const size_t n = static_cast<size_t>(out.size());
  for (size_t i = 0; i < n; ++i) {
    PyObject* o = cells[i];
    if (PyUnicode_Check(o) || o == Py_None) continue;
    // This shortcut catches plain float NaN. Other missing markers, such as NaT, land in others
    // and are put back by the where(notna) call below.
    if (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o))) continue;
    others.push_back(static_cast<int64_t>(i));
  }
  if (!others.empty()) {
    py::array idx = index_array(others);
    // Positions are used, not labels, so a repeated or unordered index does no harm. For the cells
    // "a", 3, None, 2.5 the positions are 1 and 3, and just those become "3" and "2.5".
    py::object sub = series.attr("iloc")[idx];
    py::object text = sub.attr("astype")(tv::builtins.attr("str")).attr("where")(sub.attr("notna")(), sub);
    out[idx] = text.attr("to_numpy")(py::arg("dtype") = object);
  }
  return out;
}

// With errors="coerce", a cell that can't be read becomes missing and doesn't stop the cast. "int"
// takes the same path as "float", so "2.5" stays 2.5 and a column with gaps isn't forced to whole
// numbers. A type name not tested here, the empty one included, means text.
py::object cast_column(py::handle series, const std::string& type) {
  if (type == "float" || type == "int") return tv::pandas.attr("to_numeric")(series, py::arg("errors") = "coerce");
  if (type == "datetime" || type == "date") {
    py::object detect = tv::sibling("tarvello.castwise").attr("_detect_dayfirst");
    // Day or month order is decided once for the whole column, from its non-missing values, so
    // that cells of one column are not judged one by one.
    py::object dayfirst = detect(series.attr("dropna")());
    return tv::pandas.attr("to_datetime")(series, py::arg("dayfirst") = dayfirst, py::arg("errors") = "coerce");
  }
  return text_column(series);
}

}  // namespace

py::object cast_types(tv::Args& a) {
  py::object df = frame(a[0]);
  py::object columns = df.attr("columns");
  for (auto pair : a[1].attr("items")()) {
    py::object column = pair[py::int_(0)], type = pair[py::int_(1)];
    // A repeated label is skipped as well as an absent one, because df[column] would then give a
    // table instead of a single series.
    if (!tv::contains(columns, column) || label_count(df, column) != 1) continue;
    // Assignment is the last action, so a column whose conversion raises keeps its old values, and
    // the loop goes on to the next one. Interrupts don't derive from Exception and are thrown on.
    try {
      assign(df, column, cast_column(df[column], tv::is_text(type) ? tv::utf8(type) : ""));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      logger.warning("Could not cast {} to {}: {}", tv::str(column), tv::str(type), tv::str(e.value()));
    }
  }
  py::dict args;
  args["mapping"] = a[1];
  return logged(a[0], "cast_types", args);
}

}  // namespace tidyrun
