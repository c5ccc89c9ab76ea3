// Dates: the day-first decision, eight-digit dates, the general date parser
// of pandas (read natively for the forms the native reader covers), and Unix
// times in columns named for a date or time.
#include <algorithm>
#include <limits>
#include <optional>

#include "castwise.hpp"
#include "kernels/date_read.hpp"

namespace castwise {

namespace {

int64_t count_notna(py::handle obj) { return obj.attr("notna")().attr("sum")().cast<int64_t>(); }

bool at_least(py::handle value, long long bound) { return tv::compare(value, py::int_(bound), Py_GE); }

bool below(py::handle value, long long bound) { return tv::compare(value, py::int_(bound), Py_LT); }

// The texts of values.astype(str), as the pattern tests read them.
CellTexts texts_of_str(py::handle values) {
  py::object as_text = values.attr("astype")(builtin("str"));
  return gather_texts(as_text);
}

// pd.to_datetime(values, dayfirst=..., utc=True, errors="coerce"), made naive.
py::object library_dates(py::handle values, bool dayfirst) {
  py::object utc = without_parse_warnings([&] {
    return tv::pandas.attr("to_datetime")(values, py::arg("dayfirst") = dayfirst, py::arg("utc") = true,
                                          py::arg("errors") = "coerce");
  });
  return utc.attr("dt").attr("tz_localize")(py::none());
}

// The format the library guesses for the values (from their first dated
// cell, which must be a str), with its compiled form, when the native reader
// covers it: not the library's ISO forms, which it reads natively itself.
struct GuessedFormat {
  std::string text;
  kern::DateFormat compiled;
};
std::optional<GuessedFormat> native_format(py::handle values, const CellTexts& texts, bool dayfirst) {
  static tv::LazyModule tseries("pandas.tseries.api");
  if (!texts.all_text) return std::nullopt;
  const size_t first = kern::first_guessed_cell(texts.cells.data(), texts.present.data(), texts.size());
  if (first == texts.size()) return std::nullopt;
  py::object cell = values.attr("iloc")[py::int_(first)];
  if (!PyUnicode_CheckExact(cell.ptr())) return std::nullopt;
  py::object guessed = without_parse_warnings(
      [&] { return tseries.attr("guess_datetime_format")(cell, py::arg("dayfirst") = dayfirst); });
  if (guessed.is_none()) return std::nullopt;
  GuessedFormat format{tv::utf8(guessed), {}};
  if (format.text.starts_with("%Y")) return std::nullopt;
  if (!kern::compile_date_format(format.text, format.compiled)) return std::nullopt;
  return format;
}

// The naive dates of library_dates(values, dayfirst), read natively where the
// values' form allows; `texts` are the values' cell texts.
py::object read_dates(py::handle values, const CellTexts& texts, bool dayfirst) {
  std::optional<GuessedFormat> format = native_format(values, texts, dayfirst);
  if (!format) return library_dates(values, dayfirst);
  const size_t n = texts.size();
  py::array_t<int64_t> stamps(static_cast<py::ssize_t>(n));
  std::vector<uint8_t> deferred(n);
  size_t count = 0;
  {
    int64_t* out = stamps.mutable_data();
    py::gil_scoped_release nogil;
    count = kern::read_dates(format->compiled, texts.cells.data(), texts.present.data(), n, out, deferred.data());
  }
  if (count > 0) {
    // The cells the native reader leaves alone, read by the library with the
    // same format.
    const std::vector<int64_t> positions = flagged(deferred);
    py::object iloc = values.attr("iloc");
    py::object part = iloc[to_index_array(positions)];
    py::object parsed = without_parse_warnings([&] {
      return tv::pandas.attr("to_datetime")(part, py::arg("format") = format->text, py::arg("utc") = true,
                                            py::arg("errors") = "coerce");
    });
    py::object naive = parsed.attr("dt").attr("tz_localize")(py::none());
    auto ns = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(
        naive.attr("to_numpy")().attr("view")(tv::numpy.attr("int64")));
    if (!ns) throw py::error_already_set();
    int64_t* out = stamps.mutable_data();
    for (size_t k = 0; k < positions.size(); ++k) out[static_cast<size_t>(positions[k])] = ns.data()[k];
  }
  return tv::pandas.attr("Series")(stamps.attr("view")("M8[ns]"), py::arg("index") = values.attr("index"),
                                   py::arg("name") = values.attr("name"), py::arg("copy") = false);
}

// Naive dates as int64 nanoseconds (NaT as the smallest int64).
py::array_t<int64_t> nanoseconds(py::handle dates) {
  auto ns = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(
      dates.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]").attr("view")(tv::numpy.attr("int64")));
  if (!ns) throw py::error_already_set();
  return ns;
}

// The column's cells that came out NaT although they hold a digit, read again
// one by one (format "mixed", same dayfirst, UTC), keeping the dates with a
// plausible year; `dates` is the column's conversion, naive.
py::object with_missed_dates(py::object dates, const Column& c, bool dayfirst) {
  const CellTexts& t = c.texts;
  auto stamps = nanoseconds(dates);
  if (static_cast<size_t>(stamps.size()) != t.size()) tv::value_error("Column length changed during conversion");
  std::vector<int64_t> missed;
  {
    py::gil_scoped_release nogil;
    missed = kern::missed_dates(stamps.data(), t.cells.data(), t.present.data(), t.size());
  }
  if (missed.empty()) return dates;
  py::object cells = c.series().attr("iloc")[to_index_array(missed)];
  py::object again = without_parse_warnings([&] {
    return tv::pandas.attr("to_datetime")(cells, py::arg("format") = "mixed", py::arg("dayfirst") = dayfirst,
                                          py::arg("utc") = true, py::arg("errors") = "coerce");
  });
  auto read = nanoseconds(again.attr("dt").attr("tz_localize")(py::none()));
  if (static_cast<size_t>(read.size()) != missed.size()) tv::value_error("Column length changed during conversion");
  py::array_t<int64_t> out(stamps.size());
  std::copy(stamps.data(), stamps.data() + stamps.size(), out.mutable_data());
  size_t kept = 0;
  {
    py::gil_scoped_release nogil;
    kept = kern::keep_plausible_dates(out.mutable_data(), missed.data(), read.data(), missed.size());
  }
  if (kept == 0) return dates;
  return tv::pandas
      .attr("Series")(out.attr("view")("M8[ns]"), py::arg("index") = dates.attr("index"),
                      py::arg("name") = dates.attr("name"), py::arg("copy") = false)
      .attr("astype")(dates.attr("dtype"));
}

}  // namespace

bool detect_dayfirst(const CellTexts& values) {
  py::gil_scoped_release nogil;
  return kern::day_first(values.cells.data(), values.present.data(), values.size(), 500);
}

bool is_yyyymmdd_candidate(const CellTexts& values) {
  py::gil_scoped_release nogil;
  return kern::eight_digit_dates(values.cells.data(), values.present.data(), values.size(), kThreshold);
}

bool try_datetime(Column& c, py::handle sample, const CellTexts& sample_texts) {
  if (looks_numeric(sample_texts)) {
    if (!is_yyyymmdd_candidate(sample_texts)) return false;
    return guarded([&] {
      py::object column = c.series();
      py::object converted =
          tv::pandas.attr("to_datetime")(column, py::arg("format") = "%Y%m%d", py::arg("errors") = "coerce");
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
    py::object coerced = read_dates(sample, sample_texts, dayfirst);
    py::object ok = coerced.attr("dropna")();
    if (py::len(ok) > 0) {
      py::object years = ok.attr("dt").attr("year");
      py::object realistic = years.attr("between")(1900, 2100);
      if (realistic.attr("mean")().cast<double>() < kThreshold) return false;
    }
    const size_t n = py::len(sample);
    if (n == 0) tv::raise(PyExc_ZeroDivisionError, "division by zero");
    if (static_cast<double>(count_notna(coerced)) / static_cast<double>(n) < kThreshold) return false;
    assign(c.df, c.label, with_missed_dates(read_dates(c.series(), c.texts, dayfirst), c, dayfirst));
    return true;
  });
}

bool try_unix_timestamp(py::handle df, py::handle col) {
  if (date_time_name_re().attr("search")(tv::to_str(col)).is_none()) return false;
  py::object column = df[col];
  if (!tv::truthy(tv::pandas.attr("api").attr("types").attr("is_numeric_dtype")(column.attr("dtype")))) return false;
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
        tv::pandas.attr("to_datetime")(non_null, py::arg("unit") = unit, py::arg("errors") = "coerce");
    if (tv::truthy(df.attr("index").attr("is_unique"))) {
      assign(df, col, converted);  // aligned by label: missing rows get NaT
      return true;
    }
    // Repeated labels cannot be aligned; the converted values go back to
    // the rows they came from, and the missing rows get NaT.
    py::object present = column.attr("notna")().attr("to_numpy")();
    py::object out = tv::numpy
                         .attr("full")(py::len(column), std::numeric_limits<int64_t>::min(),
                                       py::arg("dtype") = tv::numpy.attr("int64"))
                         .attr("view")(converted.attr("dtype"));
    py::object setitem = out.attr("__setitem__");
    setitem(present, converted.attr("to_numpy")());
    assign(df, col, out);
    return true;
  });
}

void bind_dates(py::module_& m) {
  tv::def(
      m, "_detect_dayfirst", tv::Signature({tv::arg("values").ann("pd.Series")}, "bool"),
      [](tv::Args& a) -> py::object {
        py::object values = a[0];
        (void)values.attr("astype");  // a value without astype fails here, as documented
        CellTexts t = texts_of_str(values.attr("head")(500));
        return py::bool_(detect_dayfirst(t));
      },
      "Whether the dates among the first 500 values put the day first.");
  tv::def(
      m, "_is_yyyymmdd_candidate", tv::Signature({tv::arg("values").ann("pd.Series")}, "bool"),
      [](tv::Args& a) -> py::object {
        CellTexts t = texts_of_str(a[0]);
        return py::bool_(is_yyyymmdd_candidate(t));
      },
      "Whether the values are dates written as eight digits (yyyymmdd).");
  tv::def(
      m, "_try_datetime",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("col").ann("str"), tv::arg("sample").ann("pd.Series")},
                    "bool"),
      [](tv::Args& a) -> py::object {
        CellTexts st = gather_texts(a[2]);
        Column c{a[0], a[1], gather_texts(a[0][a[1]])};
        return py::bool_(try_datetime(c, a[2], st));
      },
      "Retype a column as dates when its sample reads as dates.");
  tv::def(
      m, "_try_unix_timestamp", tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("col").ann("str")}, "bool"),
      [](tv::Args& a) -> py::object { return py::bool_(try_unix_timestamp(a[0], a[1])); },
      "Retype a numeric column named for a date or time as Unix-time dates.");
}

}  // namespace castwise
