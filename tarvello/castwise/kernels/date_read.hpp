// The data-frame library's format-driven date reader (its strptime over a
// column, errors coerced), for the forms that reader meets in day-first and
// month-first columns: no Python headers.
//
// The library turns a format into a regular expression (each directive an
// ordered alternation, white space as \s+, letters matched ignoring case),
// takes the first match the expression finds, refuses text left after it,
// and builds the date from the matched fields.  The reader here walks the
// same alternatives in the same order, so it picks the same fields.  It
// reads ASCII text only; other cells are left to the library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "tvk/utf8.hpp"

namespace castwise::kern {

using tvk::Cell;

// The missing date (NaT) as int64 nanoseconds.
inline constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();

// A compiled format: literal characters, white-space runs and fields.
struct DateFormat {
  enum class Kind : uint8_t { literal, spaces, field };
  struct Token {
    Kind kind;
    char c;  // the literal character, or the directive letter of a field
  };
  std::vector<Token> tokens;
};

// Compiles a format whose directives are among %d %m %Y %H %M %S %f and %%,
// each at most once, whose other characters are ASCII.  False for any
// other format (the library reads those itself).
bool compile_date_format(std::string_view format, DateFormat& out);

// The cell the library guesses a column's format from: the first present one
// that is not empty, not a not-a-time word ("NaT", "nan", ...) and not "now"
// or "today".  n when there is none.
size_t first_guessed_cell(const Cell* cells, const uint8_t* present, size_t n);

// Reads n cells with the format: out[i] is nanoseconds since the epoch or
// kNaT (missing cells, empty text, not-a-time words, text the format does not
// match, impossible dates, dates outside the nanosecond range).  Cells only
// the library can read (non-ASCII text, "now", "today") get 1 in deferred
// and kNaT in out; returns how many they are.
size_t read_dates(const DateFormat& format, const Cell* cells, const uint8_t* present, size_t n, int64_t* out,
                  uint8_t* deferred);

// The cells a column's conversion left without a date although they hold a
// digit: present, kNaT in stamps, and a decimal digit of any script in the
// text (words such as "now" are never read again).
std::vector<int64_t> missed_dates(const int64_t* stamps, const Cell* cells, const uint8_t* present, size_t n);

// Of the k dates read again for the cells at `positions`, those that are
// dates with a year from 1900 to 2100 go into stamps; returns how many.
size_t keep_plausible_dates(int64_t* stamps, const int64_t* positions, const int64_t* again, size_t k);

}  // namespace castwise::kern
