// Column type inference: shared declarations of the module's areas.
#pragma once
#include <pybind11/numpy.h>
#include <tv/cells.hpp>
#include <tv/tv.hpp>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kernels/text_scan.hpp"

namespace castwise {
namespace py = pybind11;

// Fixed numbers of the recognisers.
inline constexpr int kMinValues = 3;
inline constexpr int kSampleSize = 50;
inline constexpr double kThreshold = 0.8;
inline constexpr long long kUnixSMin = 1000000000LL;
inline constexpr long long kUnixSMax = 10000000000LL;
inline constexpr long long kUnixMsMin = 1000000000000LL;
inline constexpr long long kUnixMsMax = 100000000000000LL;
// A builtin of the interpreter (object, str, int, warning classes).
inline py::object builtin(const char* name) { return tv::builtins.attr(name); }
// df[col] = value.
void assign(py::handle df, py::handle col, py::handle value);
// The compiled label pattern of _DATE_TIME_NAME_RE.
py::handle date_time_name_re();

using tv::CellTexts;
using tv::count_present;
using tv::flagged;
using tv::gather_texts;
using tv::to_bool_array;
using tv::to_index_array;

// The texts of the cells at the given positions, sharing the storage of `from`
// (which must outlive the result).
CellTexts subset(const CellTexts& from, const std::vector<int64_t>& positions);

// Turns any Python Exception (not BaseException) raised in body into false.
template <class F>
bool guarded(F&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception)) return false;
    throw;
  }
}

// A column in hand: the frame, its label, and the texts of its values after
// null normalisation (null words flagged as missing).
struct Column {
  py::object df;
  py::object label;
  CellTexts texts;
  py::object series() const { return df[label]; }
};

// Recognisers (recognize.cpp).
bool is_string_like(py::handle dtype);
// Blanks the null words of the column; updates `texts` to match when given.
void normalize_null_strings(py::handle df, py::handle col, CellTexts* texts);
bool looks_numeric(const CellTexts& sample);
bool try_numeric(Column& column, py::handle sample, const CellTexts& sample_texts);

// The steps of normalize_null_strings and try_numeric, for a driver that runs
// the per-cell kernels of several columns at once.  mark_nulls and
// convert_cells touch no Python object (GIL released).
size_t mark_nulls(const CellTexts& t, std::vector<uint8_t>& nulls);
void blank_nulls(py::handle df, py::handle col, CellTexts& t, const std::vector<uint8_t>& nulls, size_t marked);
// What the sample says: no numbers, numbers through the library, or numbers
// through the kernel (every cell a str).  Raises where try_numeric refuses.
enum class NumericPlan { refuse, library, kernel };
NumericPlan plan_numeric(Column& column, py::handle sample, const CellTexts& sample_texts);
bool numeric_by_library(Column& column);
struct NumericCells {
  explicit NumericCells(size_t rows);
  py::array_t<uint8_t> mask;
  py::array_t<int64_t> ints;
  py::array_t<double> floats;
  uint8_t* mask_data;
  int64_t* int_data;
  double* float_data;
  kern::NumericResult kind = kern::NumericResult::fallback;
};
void convert_cells(const CellTexts& t, NumericCells& out);
// The converted column into the frame (the library's conversion on fallback).
bool numeric_by_kernel(Column& column, NumericCells& out);
// `words` holds the values that must all be boolean words; missing ones
// refuse when `missing_fails` (they read as "nan" or "<NA>").
bool try_boolean(Column& column, const CellTexts& words, bool missing_fails);

// Dates (dates.cpp).
bool detect_dayfirst(const CellTexts& values);
bool is_yyyymmdd_candidate(const CellTexts& values);
bool try_datetime(Column& column, py::handle sample, const CellTexts& sample_texts);
bool try_unix_timestamp(py::handle df, py::handle col);
// Runs body with UserWarning and FutureWarning ignored, restoring the
// interpreter's warning filters afterwards (also on an exception).
py::object without_parse_warnings(const std::function<py::object()>& body);

// Text columns left as text (settled.cpp): whether df[col] (the series
// `series`) still holds the cells recorded by settle(), and recording them.
bool settled(py::handle df, py::handle col, py::handle series);
void settle(py::handle df, py::handle col, py::handle series);

// Bindings, one per area, in the module's public order.
void bind_constants(py::module_& m);
void bind_recognizers(py::module_& m);
void bind_dates(py::module_& m);
void bind_driver(py::module_& m);

}  // namespace castwise
