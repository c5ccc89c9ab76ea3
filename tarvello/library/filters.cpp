// Extremes of a column or a list, and the five comparison filters.
#include "tables.hpp"

namespace library::tables {

namespace {

// df takes precedence, and input_list is looked at only when df is None. reduction names the
// pandas method, which skips missing values by default; builtin names the Python function applied
// to the list.
py::object extreme(tv::Args& a, const char* reduction, const char* builtin) {
  py::object df = a[0], column = a[1], input_list = a[2];
  if (!df.is_none()) {
    if (!has_column(df, column)) tv::value_error(tv::format("Column '{}' not found.", tv::str(column)));
    return df[column].attr(reduction)();
  }
  if (!input_list.is_none()) {
    // Python's min and max raise ValueError on an empty list, so None is returned before they are
    // called.
    if (!tv::truthy(input_list)) return py::none();
    return tv::builtins.attr(builtin)(input_list);
  }
  tv::value_error("Either 'df' or 'input_list' must be provided.");
}

tv::Signature extreme_signature() {
  return tv::Signature({tv::arg("df").ann("pd.DataFrame").none(), tv::arg("column").ann("str").none(),
                        tv::arg("input_list").ann("list").none()},
                       "float");
}

// Called by the comparison filters before they index df, so a wrong name gives this message and
// not a KeyError.
void require_column(py::handle df, py::handle column) {
  if (!has_column(df, column)) tv::value_error(tv::format("Column '{}' not found in DataFrame.", tv::str(column)));
}

// Follows Python's float(): "3.5" becomes 3.5, "abc" raises ValueError and None raises TypeError.
// equality_value relies on exactly those two error types.
py::object as_float(py::handle value) {
  PyObject* f = PyNumber_Float(value.ptr());
  if (f == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(f);
}

// The value of an ordering filter in the column's terms: a timestamp read as
// nanoseconds since the epoch for date-time columns (in the column's zone when
// it has one), a float otherwise.
py::object coerce_filter_value(py::handle df, py::handle column, py::handle value) {
  py::object col = df[column];
  py::object types = tv::pandas.attr("api").attr("types");
  if (tv::truthy(types.attr("is_datetime64_any_dtype")(col))) {
    // Going through float first lets numbers and numeric text take the same path; PyNumber_Long
    // then cuts the fraction to whole nanoseconds. A value of 1e9 becomes 1970-01-01 00:00:01.
    py::object f = as_float(value);
    PyObject* ns = PyNumber_Long(f.ptr());
    if (ns == nullptr) throw py::error_already_set();
    py::object stamp = tv::pandas.attr("to_datetime")(py::reinterpret_steal<py::object>(ns), py::arg("unit") = "ns");
    py::object tz = tv::attr_or_none(col.attr("dtype"), "tz");
    // tz_localize keeps the clock time and attaches the zone, with no shift, so 0 means midnight
    // local time in the column's zone. Without it pandas would refuse to order a zoned column
    // against a stamp that has no zone.
    if (!tz.is_none()) stamp = stamp.attr("tz_localize")(tz);
    return stamp;
  }
  return as_float(value);
}

// filter_equal / filter_not_equal: numeric columns compare with the value as
// a float when it converts, anything else compares with the value as given.
py::object equality_value(py::handle df, py::handle column, py::handle value) {
  // A failed conversion is not an error here: the TypeError or ValueError is swallowed and the raw
  // value is returned. So "5" matches the number 5 in an integer column, while "abc" equals none
  // of its rows. Other exceptions are passed on.
  try {
    py::object col = df[column];
    if (tv::truthy(tv::pandas.attr("api").attr("types").attr("is_numeric_dtype")(col))) return as_float(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
  }
  return py::reinterpret_borrow<py::object>(value);
}

// Returns the comparison's own result object, which for a column is a mask with one entry per row,
// rather than a single truth value.
py::object compare(py::handle left, py::handle right, int op) {
  PyObject* r = PyObject_RichCompare(left.ptr(), right.ptr(), op);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Comparisons on nullable columns give <NA> for missing values; those rows
// take the outcome a missing value has everywhere else (false, or true for
// "not equal"), so the mask stays a plain boolean column.
py::object plain_mask(py::object mask, bool missing_passes) {
  // "boolean" is the dtype name of the pandas nullable kind; a mask of another dtype is returned
  // untouched. The gaps must be filled before astype, since plain bool cannot hold <NA>. For [1,
  // <NA>] less than 2 the result is [True, False].
  if (tv::str(mask.attr("dtype")) != "boolean") return mask;
  return mask.attr("fillna")(missing_passes).attr("astype")("bool");
}

// The mask selects by row label, so the chosen rows keep their index from df. They are copied
// before being handed on.
py::object select(py::handle df, py::handle mask, py::handle return_mask) {
  py::object rows = df.attr("loc")[mask];
  return masked(copy_of(rows), mask, return_mask);
}

// ordering picks the conversion: strict for less and greater, where a value that is not a number
// raises, and lenient for equal and not equal.
py::object compare_filter(tv::Args& a, int op, bool ordering) {
  py::object df = a[0], column = a[1];
  require_column(df, column);
  py::object col = df[column];
  py::object value = ordering ? coerce_filter_value(df, column, a[2]) : equality_value(df, column, a[2]);
  // Rows with <NA> pass just for "not equal"; the second argument of plain_mask is true for that
  // operator alone.
  return select(df, plain_mask(compare(col, value, op), op == Py_NE), a[3]);
}

// compare_filter reads value as a[2] and return_mask as a[3], so this order is part of its
// contract.
tv::Signature filter_signature(const char* value_ann) {
  return tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("column").ann("str"),
                        tv::arg("value").ann(value_ann), tv::arg("return_mask").ann("bool").def(false)},
                       "Union[pd.DataFrame, Dict[str, Any]]");
}

}  // namespace

void bind_filters(py::module_& m) {
  tv::def(
      m, "calculate_min", extreme_signature(), [](tv::Args& a) { return extreme(a, "min", "min"); },
      "Smallest value of a column of df, or of input_list when no table is given.");
  tv::def(
      m, "calculate_max", extreme_signature(), [](tv::Args& a) { return extreme(a, "max", "max"); },
      "Largest value of a column of df, or of input_list when no table is given.");
  tv::def(
      m, "_coerce_filter_value",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("column").ann("str"), tv::arg("value").ann("float")},
                    "Union[pd.Timestamp, float]"),
      [](tv::Args& a) { return coerce_filter_value(a[0], a[1], a[2]); },
      "The value of an ordering filter as a timestamp (date-time columns) or a float.");
  tv::def(
      m, "filter_less_than", filter_signature("float"), [](tv::Args& a) { return compare_filter(a, Py_LT, true); },
      "Rows whose value in column is less than value.");
  tv::def(
      m, "filter_greater_than", filter_signature("float"), [](tv::Args& a) { return compare_filter(a, Py_GT, true); },
      "Rows whose value in column is greater than value.");
  tv::def(
      m, "filter_in_range",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("column").ann("str"), tv::arg("min_value").ann("float"),
                     tv::arg("max_value").ann("float"), tv::arg("return_mask").ann("bool").def(false)},
                    "Union[pd.DataFrame, Dict[str, Any]]"),
      [](tv::Args& a) -> py::object {
        py::object df = a[0], column = a[1];
        require_column(df, column);
        py::object col = df[column];
        py::object lo = coerce_filter_value(df, column, a[2]);
        py::object hi = coerce_filter_value(df, column, a[3]);
        // Each side is made a plain mask before the two are joined, so <NA> never reaches the
        // "and". Bounds 2 and 4 over [1, 2, 4, 5] keep 2 and 4; a min_value above max_value keeps
        // no rows.
        py::object mask =
            plain_mask(compare(col, lo, Py_GE), false).attr("__and__")(plain_mask(compare(col, hi, Py_LE), false));
        return select(df, mask, a[4]);
      },
      "Rows whose value in column lies between min_value and max_value, both included.");
  tv::def(
      m, "filter_equal", filter_signature("str"), [](tv::Args& a) { return compare_filter(a, Py_EQ, false); },
      "Rows whose value in column equals value (as a number on numeric columns).");
  tv::def(
      m, "filter_not_equal", filter_signature("str"), [](tv::Args& a) { return compare_filter(a, Py_NE, false); },
      "Rows whose value in column differs from value (as a number on numeric columns).");
}

}  // namespace library::tables
