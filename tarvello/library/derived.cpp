// Columns computed from other columns: plane distance from a reference
// point, ratios, arithmetic, normalization and binning.
#include "tables.hpp"

namespace library::tables {

namespace {

// The C-API number functions signal failure with a null result and a Python exception already set,
// so null is turned into a C++ throw here. A good result is a new reference, which the steal takes
// over without another increment. On pandas columns the call runs element by element, just as the
// Python operator would.
py::object binary(py::handle left, py::handle right, binaryfunc op) {
  PyObject* r = op(left.ptr(), right.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The third argument of PyNumber_Power is a modulus; Py_None asks for plain v ** 2.
py::object squared(py::handle v) {
  py::int_ two(2);
  PyObject* r = PyNumber_Power(v.ptr(), two.ptr(), Py_None);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Fails just for None and the zero-length string. A label that is not a string passes, even the
// integer 0, so arithmetic_op still treats it as a column.
bool non_empty_name(py::handle v) {
  return !v.is_none() && !(PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0);
}

// output_column when given (neither None nor empty), else "{column}{tail}".
py::object result_name(py::handle output_column, py::handle column, const char* tail) {
  if (tv::truthy(output_column)) return py::reinterpret_borrow<py::object>(output_column);
  // With column "price" and tail "_norm" this gives "price_norm".
  return tv::text(tv::str(column) + tail);
}

// Has to run before the column is read, so that the caller gets this message and not a KeyError
// from pandas.
void require_column_np(py::handle df, py::handle column) {
  if (!has_column(df, column)) tv::value_error(tv::format("Column '{}' not found in DataFrame", tv::str(column)));
}

// With errors="coerce" an entry that cannot be read as a number becomes NaN instead of raising:
// ["1", "x"] turns into [1.0, NaN], and the NaN then carries through the arithmetic.
py::object to_numeric(py::handle values) { return tv::pandas.attr("to_numeric")(values, py::arg("errors") = "coerce"); }

py::object arithmetic_op(tv::Args& a) {
  py::object df = a[0], left_column = a[1], right_column = a[2], constant = a[3], op = a[4];
  // An absent or empty table returns before the column names and the operator are looked at, so
  // wrong names raise nothing in that case.
  if (none_or_empty(df)) return empty_frame();
  py::object out = copy_of(df);
  if (!has_column(out, left_column)) tv::value_error(tv::format("Column '{}' not found", tv::str(left_column)));
  py::object left = to_numeric(out[left_column]);
  py::object right;
  // The column wins when both right_column and constant are given. Only the column goes through
  // to_numeric; the constant is used as passed.
  if (non_empty_name(right_column)) {
    if (!has_column(out, right_column)) tv::value_error(tv::format("Column '{}' not found", tv::str(right_column)));
    right = to_numeric(out[right_column]);
  } else if (!constant.is_none()) {
    right = constant;
  } else {
    tv::value_error("Either right_column or constant must be provided");
  }
  // Maps the public operator names to the pandas Series methods that do the work. The match is
  // exact, so "add" in lower case is refused.
  static const std::pair<const char*, const char*> kOperators[] = {
      {"ADD", "add"}, {"SUB", "sub"}, {"PROD", "mul"}, {"DIV", "div"}};
  const char* method = nullptr;
  // An operator that is not a string leaves method null and ends in the same error as an unknown
  // name.
  if (PyUnicode_Check(op.ptr())) {
    const std::string name = tv::utf8(op);
    for (const auto& [key, m] : kOperators)
      if (name == key) method = m;
  }
  if (method == nullptr)
    tv::value_error(tv::format("Unsupported operator: {}. Use ADD, SUB, PROD, or DIV.", tv::str(op)));
  // On numeric columns DIV by zero does not raise: pandas gives inf, or NaN for 0/0.
  assign(out, a[5], left.attr(method)(right));
  return out;
}

py::object normalize_column(tv::Args& a) {
  py::object df = a[0], column = a[1], method = a[2];
  if (none_or_empty(df)) return empty_frame();
  py::object out = copy_of(df);
  py::object name = result_name(a[3], column, "_norm");
  require_column_np(out, column);
  py::object values = out[column];
  // A method that is not a string is replaced by a text equal to neither known name, so it falls
  // through to the final error, which prints the value as given.
  const std::string how = PyUnicode_Check(method.ptr()) ? tv::utf8(method) : std::string("\x01");
  py::object zero = py::int_(0);
  if (how == "minmax") {
    py::object lo = values.attr("min")(), hi = values.attr("max")();
    py::object span = binary(hi, lo, PyNumber_Subtract);
    // A column with one repeated value has hi equal to lo, and dividing by that span would give
    // 0/0, so 0.0 is stored instead. Otherwise [2, 4, 6] has lo 2 and span 4 and becomes [0, 0.5,
    // 1].
    if (tv::compare(span, zero, Py_EQ)) {
      assign(out, name, py::float_(0.0));
    } else {
      assign(out, name, binary(binary(values, lo, PyNumber_Subtract), span, PyNumber_TrueDivide));
    }
  } else if (how == "zscore") {
    py::object mean = values.attr("mean")(), std = values.attr("std")();
    // pandas computes the sample deviation (n - 1 in the divisor), which is NaN for a single
    // value, hence the isna test beside the zero test. For [1, 2, 3] the mean is 2 and the
    // deviation 1, giving [-1, 0, 1].
    if (tv::compare(std, zero, Py_EQ) || tv::truthy(tv::pandas.attr("isna")(std))) {
      assign(out, name, py::float_(0.0));
    } else {
      assign(out, name, binary(binary(values, mean, PyNumber_Subtract), std, PyNumber_TrueDivide));
    }
  } else {
    tv::value_error(tv::format("Unsupported normalization method: {}", tv::str(method)));
  }
  return out;
}

py::object discretize(tv::Args& a) {
  py::object df = a[0], column = a[1], bins = a[2], strategy = a[3], labels = a[5];
  if (none_or_empty(df)) return empty_frame();
  py::object out = copy_of(df);
  py::object name = result_name(a[4], column, "_bin");
  require_column_np(out, column);
  // labels=False makes pandas return integer bin codes, counted from 0, instead of interval
  // objects.
  py::object chosen = py::bool_(false);
  if (!labels.is_none()) {
    py::int_ count(py::len(labels));
    // Compared with the requested number of bins before pandas is called, so a mismatch is
    // reported with both numbers.
    if (!tv::compare(count, bins, Py_EQ))
      tv::value_error(tv::format("labels length ({}) must equal bins ({})", py::len(labels), tv::str(bins)));
    chosen = labels;
  }
  const std::string how = PyUnicode_Check(strategy.ptr()) ? tv::utf8(strategy) : std::string("\x01");
  py::object values = out[column];
  if (how == "uniform") {
    // cut splits the value range evenly: [1, 2, 3, 100] in 2 bins is cut near 50.5 and gives codes
    // 0, 0, 0, 1.
    assign(out, name, tv::pandas.attr("cut")(values, py::arg("bins") = bins, py::arg("labels") = chosen));
  } else if (how == "quantile") {
    // qcut splits by rank: the same [1, 2, 3, 100] is cut at the median 2.5 and gives 0, 0, 1, 1.
    // Many equal values can make quantile edges coincide; "drop" merges those edges, which leaves
    // fewer bins than requested, where the default would raise.
    assign(out, name,
           tv::pandas.attr("qcut")(values, py::arg("q") = bins, py::arg("labels") = chosen,
                                   py::arg("duplicates") = "drop"));
  } else {
    tv::value_error(tv::format("Unsupported discretization strategy: {}", tv::str(strategy)));
  }
  return out;
}

}  // namespace

// The lambdas and functions read their arguments by position, so the order of the tv::arg entries
// has to stay in step with the a[...] indices.
void bind_derived(py::module_& m) {
  tv::def(
      m, "calc_distance",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("x_col").ann("str"), tv::arg("y_col").ann("str"),
                     tv::arg("ref_x").ann("float"), tv::arg("ref_y").ann("float"),
                     tv::arg("target_col").ann("str").def("distance")},
                    "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        py::object df = a[0], x = a[1], y = a[2];
        // There is no shortcut for a table without rows here: it must still hold both columns.
        if (!has_column(df, x) || !has_column(df, y))
          tv::value_error(tv::format("Columns '{}' and/or '{}' not found in DataFrame.", tv::str(x), tv::str(y)));
        py::object out = copy_of(df);
        // Works on whole columns at once. A row at (3, 4) with reference point (0, 0) gives 9 + 16
        // = 25 and a distance of 5.
        py::object dx = binary(out[x], a[3], PyNumber_Subtract);
        py::object dy = binary(out[y], a[4], PyNumber_Subtract);
        py::object squares = binary(squared(dx), squared(dy), PyNumber_Add);
        assign(out, a[5], tv::numpy.attr("sqrt")(squares));
        return out;
      },
      "Copy of df with the plane distance of (x_col, y_col) from (ref_x, ref_y) in target_col.");
  tv::def(
      m, "calc_ratio",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("numerator_col").ann("str"),
                     tv::arg("denominator_col").ann("str")},
                    "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        py::object df = a[0], num = a[1], den = a[2];
        if (!has_column(df, num))
          tv::value_error(tv::format("Numerator column '{}' not found in DataFrame.", tv::str(num)));
        if (!has_column(df, den))
          tv::value_error(tv::format("Denominator column '{}' not found in DataFrame.", tv::str(den)));
        py::object out = copy_of(df);
        // True division, so integer columns give fractions (1 and 2 give 0.5). On numeric columns
        // a zero denominator yields inf or NaN, not an error.
        assign(out, py::str("ratio"), binary(out[num], out[den], PyNumber_TrueDivide));
        return out;
      },
      "Copy of df with numerator_col divided by denominator_col in the column ratio.");
}

void bind_arithmetic(py::module_& m) {
  tv::def(m, "arithmetic_op",
          tv::Signature(
              {tv::arg("df").ann("pd.DataFrame"), tv::arg("left_column").ann("str"),
               tv::arg("right_column").ann("Optional[str]").none(), tv::arg("constant").ann("Optional[float]").none(),
               tv::arg("operator").ann("str").def("ADD"), tv::arg("output_column").ann("str").def("result")},
              "pd.DataFrame"),
          arithmetic_op,
          "Copy of df with left_column combined with right_column or constant (ADD, SUB, PROD, DIV) "
          "in output_column; operands are read as numbers.");
  tv::def(
      m, "normalize_column",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("column").ann("str"),
                     tv::arg("method").ann("str").def("minmax"), tv::arg("output_column").ann("Optional[str]").none()},
                    "pd.DataFrame"),
      normalize_column, "Copy of df with column rescaled by minmax or zscore.");
  tv::def(m, "discretize",
          tv::Signature(
              {tv::arg("df").ann("pd.DataFrame"), tv::arg("column").ann("str"), tv::arg("bins").ann("int").def(5),
               tv::arg("strategy").ann("str").def("uniform"), tv::arg("output_column").ann("Optional[str]").none(),
               tv::arg("labels").ann("Optional[list]").none()},
              "pd.DataFrame"),
          discretize, "Copy of df with column sorted into equal-width (uniform) or equal-frequency (quantile) bins.");
}

}  // namespace library::tables
