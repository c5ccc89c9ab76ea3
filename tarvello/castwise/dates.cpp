// Dates: the day-first decision, eight-digit dates, the general date parser
// of pandas, and Unix times in columns named for a date or time.
#include <limits>

#include "castwise.hpp"

namespace castwise {

namespace {

int64_t count_notna(py::handle obj) { return obj.attr("notna")().attr("sum")().cast<int64_t>(); }

bool at_least(py::handle value, long long bound) {
  const int r = PyObject_RichCompareBool(value.ptr(), py::int_(bound).ptr(), Py_GE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool below(py::handle value, long long bound) {
  const int r = PyObject_RichCompareBool(value.ptr(), py::int_(bound).ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The texts of values.astype(str), as the pattern tests read them.
CellTexts texts_of_str(py::handle values) {
  py::object as_text = values.attr("astype")(builtin("str"));
  return gather_texts(as_text);
}

}  // namespace

bool detect_dayfirst(const CellTexts& values) {
  py::gil_scoped_release nogil;
  return kern::day_first(values.cells.data(), values.present.data(), values.size(), 500);
}

bool is_yyyymmdd_candidate(const CellTexts& values) {
  py::gil_scoped_release nogil;
  return kern::eight_digit_dates(values.cells.data(), values.present.data(), values.size(),
                                 kThreshold);
}

bool try_datetime(Column& c, py::handle sample, const CellTexts& sample_texts) {
  if (looks_numeric(sample_texts)) {
    if (!is_yyyymmdd_candidate(sample_texts)) return false;
    return guarded([&] {
      py::object column = c.series();
      py::object converted = pd.attr("to_datetime")(column, py::arg("format") = "%Y%m%d",
                                                    py::arg("errors") = "coerce");
      const int64_t parsed = count_notna(converted);
      const int64_t present = count_notna(column);
      if (present == 0) return false;
      if (static_cast<double>(parsed) / static_cast<double>(present) < kThreshold) return false;
      assign(c.df, c.label, converted);
      return true;
    });
  }
  return guarded([&] {
    const bool dayfirst = detect_dayfirst(c.texts);
    auto parse = [&](py::handle values) {
      return without_parse_warnings([&] {
        return pd.attr("to_datetime")(values, py::arg("dayfirst") = dayfirst,
                                      py::arg("utc") = true, py::arg("errors") = "coerce");
      });
    };
    py::object coerced = parse(sample);
    py::object ok = coerced.attr("dropna")();
    if (py::len(ok) > 0) {
      py::object years = ok.attr("dt").attr("year");
      py::object realistic = years.attr("between")(1900, 2100);
      if (realistic.attr("mean")().cast<double>() < kThreshold) return false;
    }
    const size_t n = py::len(sample);
    if (n == 0) tv::raise(PyExc_ZeroDivisionError, "division by zero");
    if (static_cast<double>(count_notna(coerced)) / static_cast<double>(n) < kThreshold)
      return false;
    py::object converted = parse(c.series());
    assign(c.df, c.label, converted.attr("dt").attr("tz_localize")(py::none()));
    return true;
  });
}

bool try_unix_timestamp(py::handle df, py::handle col) {
  if (date_time_name_re().attr("search")(tv::to_str(col)).is_none()) return false;
  py::object column = df[col];
  if (!tv::truthy(pd.attr("api").attr("types").attr("is_numeric_dtype")(column.attr("dtype"))))
    return false;
  py::object non_null = column.attr("dropna")();
  if (py::len(non_null) < static_cast<size_t>(kMinValues)) return false;
  py::object lo = non_null.attr("min")();
  py::object hi = non_null.attr("max")();
  const char* unit = nullptr;
  if (at_least(lo, kUnixSMin) && below(hi, kUnixSMax)) {
    unit = "s";
  } else if (at_least(lo, kUnixMsMin) && below(hi, kUnixMsMax)) {
    unit = "ms";
  } else {
    return false;
  }
  return guarded([&] {
    py::object converted =
        pd.attr("to_datetime")(non_null, py::arg("unit") = unit, py::arg("errors") = "coerce");
    if (tv::truthy(df.attr("index").attr("is_unique"))) {
      assign(df, col, converted);  // aligned by label: missing rows get NaT
      return true;
    }
    // Repeated labels cannot be aligned; the converted values go back to
    // the rows they came from, and the missing rows get NaT.
    py::object present = column.attr("notna")().attr("to_numpy")();
    py::object out = np.attr("full")(py::len(column), std::numeric_limits<int64_t>::min(),
                                     py::arg("dtype") = np.attr("int64"))
                         .attr("view")(converted.attr("dtype"));
    py::object setitem = out.attr("__setitem__");
    setitem(present, converted.attr("to_numpy")());
    assign(df, col, out);
    return true;
  });
}

void bind_dates(py::module_& m) {
  tv::def(m, "_detect_dayfirst", tv::Signature({tv::arg("values").ann("pd.Series")}, "bool"),
          [](tv::Args& a) -> py::object {
            py::object values = a[0];
            (void)values.attr("astype");  // a value without astype fails here, as documented
            CellTexts t = texts_of_str(values.attr("head")(500));
            return py::bool_(detect_dayfirst(t));
          },
          "Whether the dates among the first 500 values put the day first.");
  tv::def(m, "_is_yyyymmdd_candidate",
          tv::Signature({tv::arg("values").ann("pd.Series")}, "bool"),
          [](tv::Args& a) -> py::object {
            CellTexts t = texts_of_str(a[0]);
            return py::bool_(is_yyyymmdd_candidate(t));
          },
          "Whether the values are dates written as eight digits (yyyymmdd).");
  tv::def(m, "_try_datetime",
          tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("col").ann("str"),
                         tv::arg("sample").ann("pd.Series")},
                        "bool"),
          [](tv::Args& a) -> py::object {
            CellTexts st = gather_texts(a[2]);
            Column c{a[0], a[1], gather_texts(a[0][a[1]])};
            return py::bool_(try_datetime(c, a[2], st));
          },
          "Retype a column as dates when its sample reads as dates.");
  tv::def(m, "_try_unix_timestamp",
          tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("col").ann("str")}, "bool"),
          [](tv::Args& a) -> py::object { return py::bool_(try_unix_timestamp(a[0], a[1])); },
          "Retype a numeric column named for a date or time as Unix-time dates.");
}

}  // namespace castwise
