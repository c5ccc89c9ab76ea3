// Internal interface of tarvello.loaders.
#pragma once
#include <tv/open_file.hpp>
#include <tv/tv.hpp>

#include "kernels/csv_rows.hpp"

namespace loaders {
namespace py = pybind11;

inline constexpr int kDebug = 10, kInfo = 20, kWarning = 30, kError = 40;

// The module's logger "tarvello.loaders"; arguments are formatted by the
// logging call itself.
py::object logger();
template <class... A>
void log(int level, const char* fmt, A&&... args) {
  py::object lg = logger();
  if (lg.attr("isEnabledFor")(level).template cast<bool>()) {
    lg.attr("log")(level, fmt, std::forward<A>(args)...);
  }
}
// A message logged as it stands (no %-formatting).
void log_text(int level, const std::string& message);

// The path guard of tarvello.security, one-argument form.
py::object safe_path(py::handle path);

// True when the error is an ordinary one (Exception and its subclasses).
bool is_ordinary(const py::error_already_set& e);

// The interpreter's csv module and a check that it accepts `delimiter` (with
// the double quote as quote character); false when it would refuse it.
py::module_ csv_module();
bool reader_accepts(py::handle delimiter);
// The reader's current field size limit.
int64_t field_limit();

// Text -> code points.
void append_codepoints(py::handle text, std::vector<uint32_t>& out);
py::str from_codepoints(const uint32_t* cps, size_t n);
// Lines given one per element; false when an element is not text (the
// reader refuses it).
bool lines_from(py::handle seq, kern::Lines& out);
// Reads the lines with `delimiter` as the csv reader does; nullopt when
// the reader would refuse the delimiter or raise while reading.
std::optional<std::vector<kern::Row>> read_rows(const kern::Lines& lines, py::handle delimiter);

// Area bindings, in the module's public order.
void bind_columns(py::module_& m);
void bind_preamble(py::module_& m);
void bind_llm(py::module_& m);
void bind_characterize(py::module_& m);
void bind_load_args(py::module_& m);

// Shared between areas.
size_t detect_table_start(py::handle lines, py::handle delimiters, py::handle tolerance, py::handle min_ok);
bool check_consistency(py::handle lines, py::handle delimiter, py::handle tolerance, py::handle min_rows);
py::object find_best_separator(py::handle lines, py::handle candidates, py::handle exclude);
// The candidate whose most frequent field count (two or more) covers the
// most rows, the larger count breaking a tie; None when none splits a row.
py::object steadiest_separator(py::handle lines, py::handle candidates);
// Cuts the first `skip` lines of `filepath`.  With `expected`, the first
// kept line must read as that text (as text mode reads it) or nothing is
// changed.
// `encoding` (None for UTF-8) is the one the expected line was read with.
bool remove_lines(py::handle filepath, py::handle skip, py::handle buffer_size, const py::object* expected,
                  py::handle encoding = py::none());
// The encoding of a file that is not valid UTF-8, as the detector names it
// (a Python codec name); None for a UTF-8 file or when nothing is detected.
py::object file_encoding(const std::string& path);
// The header answer of a sample: the sniffer's own `vote`, or, where its
// vote had no column left to judge, whether the first row reads as column
// names (distinct, non-empty, non-numeric cells that do not recur below).
// The rows are read with `delimiter` as the csv reader does.
bool judge_header(const kern::Lines& lines, py::handle delimiter, bool vote);
py::object llm_characterize(py::handle sample_lines);

}  // namespace loaders
