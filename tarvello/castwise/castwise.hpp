// Column type inference: shared declarations of the module's areas.
#pragma once
#include <pybind11/numpy.h>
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

extern tv::LazyModule pd;
extern tv::LazyModule np;
extern tv::LazyModule builtins;
// A builtin of the interpreter (object, str, int, warning classes).
inline py::object builtin(const char* name) { return builtins.attr(name); }
// df[col] = value.
void assign(py::handle df, py::handle col, py::handle value);
// The compiled label pattern of _DATE_TIME_NAME_RE.
py::handle date_time_name_re();

// The text of every cell of a series, as the recognisers read it: a str cell
// as it stands, any other non-missing cell as its astype(str) text.  The
// views point into the cells' own storage (kept alive here), into Arrow
// buffers, or into copies made for non-ASCII text.
struct CellTexts {
  std::vector<kern::Cell> cells;
  std::vector<uint8_t> present;  // 0 for a missing value
  bool all_text = true;          // every non-missing cell is a str
  bool has_bytes = false;        // some non-missing cell is a bytes object
  std::vector<uint8_t> is_text;  // per cell: a str (only filled when !all_text)
  std::deque<std::string> owned;
  std::vector<py::object> keep;
  size_t size() const { return cells.size(); }
};

// Number of non-missing cells.
size_t count_present(const CellTexts& t);

// Texts of a pandas series (object dtype, pandas string dtype of either
// storage, or anything else through its object values).
CellTexts gather_texts(py::handle series);
// The texts of the cells at the given positions, sharing the storage of `from`
// (which must outlive the result).
CellTexts subset(const CellTexts& from, const std::vector<int64_t>& positions);

// Positions (ascending) of the cells whose flag is set.
std::vector<int64_t> flagged(const std::vector<uint8_t>& flags);
py::array_t<int64_t> to_index_array(const std::vector<int64_t>& v);
py::array_t<bool> to_bool_array(const std::vector<uint8_t>& v);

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

// Bindings, one per area, in the module's public order.
void bind_constants(py::module_& m);
void bind_recognizers(py::module_& m);
void bind_dates(py::module_& m);
void bind_driver(py::module_& m);

}  // namespace castwise
