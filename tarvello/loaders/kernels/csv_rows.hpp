// Field counting and line splitting over code points, exactly as the
// interpreter's csv reader splits records with its default dialect (double
// quote as quote character, doubled quotes, lenient parsing, no escape
// character).  No Python headers: callers copy the text into these buffers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loaders::kern {

// A list of text lines held as one code-point buffer: line k is
// cps[starts[k] .. starts[k + 1]).
struct Lines {
  std::vector<uint32_t> cps;
  std::vector<size_t> starts{0};
  size_t size() const { return starts.size() - 1; }
  void close_line() { starts.push_back(cps.size()); }
};

// One record of the reader: its field count (0 for an empty row) and the
// line on which it starts (a quoted field may carry it over several lines).
struct Row {
  int64_t fields;
  size_t first_line;
};

// Reads every line as the csv reader does.  False when the reader would
// raise (a line break inside an unquoted field, a field over `field_limit`).
bool read_rows(const Lines& lines, uint32_t delimiter, uint32_t quotechar, int64_t field_limit, std::vector<Row>& rows);

// The same reading, keeping the fields of every row (an empty row has none).
using Record = std::vector<std::u32string>;
bool read_records(const Lines& lines, uint32_t delimiter, uint32_t quotechar, int64_t field_limit,
                  std::vector<Record>& records);

// Field counts of the rows that have at least one field, in order.
std::vector<int64_t> nonempty_counts(const std::vector<Row>& rows);

// Whether any count after the first differs from the first by more than
// `tolerance`.
bool has_outlier(const std::vector<int64_t>& counts, double tolerance);

// The pair (rows matching the first count, first count); nullopt when there
// is no row or the first row is not split at all.
struct Score {
  int64_t consistent;
  int64_t reference;
  bool operator>(const Score& o) const {
    return consistent != o.consistent ? consistent > o.consistent : reference > o.reference;
  }
};
std::optional<Score> separator_score(const std::vector<int64_t>& counts);

// The most frequent field count of at least two over the counts, as the
// pair (rows with that count, the count); a preamble or a few ragged rows
// do not change it.  nullopt when no row has two fields or more.
std::optional<Score> modal_score(const std::vector<int64_t>& counts);

// How steadily a separator splits records, each counted without its
// trailing empty fields (a table whose short rows leave their last cells
// out): the most frequent count of at least two and the records having
// it, when they are at least nine in ten of the records with a field.
std::optional<Score> steady_score(const std::vector<Record>& records);

// The interpreter's whitespace test (str.isspace / str.strip).
bool is_space(uint32_t cp);
// Lines holding anything besides whitespace.
size_t count_nonblank(const Lines& lines);

// Splits a text at line ends: "\n", "\r\n" and a lone "\r", each line
// keeping its terminator.  `translate` turns every terminator into "\n"
// (the text-mode reading of a file); `max_lines` bounds the lines taken.
void split_lines(const uint32_t* text, size_t n, bool translate, size_t max_lines, Lines& out);

// The first row of `rows` with at least two fields that at least `min_ok`
// of its next five rows agree with (field counts within `tolerance`).
// Returns the line on which that row starts, or the line of the record just
// above it when that record has at least as many fields (a header wider than
// its rows).  A missing tolerance or
// minimum (a value that is not a number) fails the scan at its first
// comparison.
enum class Scan { found, none, failed };
Scan scan_table_start(const std::vector<Row>& rows, std::optional<double> tolerance, std::optional<double> min_ok,
                      size_t& line);

// Kinds of line end met in text[0, window): bit 1 "\n", bit 2 "\r\n",
// bit 4 a lone "\r".  A "\r" that closes the window looks at text[window]
// (when n > window) to tell the pair from the lone mark.
enum : unsigned { kLF = 1, kCRLF = 2, kCR = 4 };
unsigned newline_kinds(const uint32_t* text, size_t window, size_t n);

}  // namespace loaders::kern
