// Recognition passes over the text of a column's cells: no Python headers.
//
// A column arrives as one string_view per cell (UTF-8) and a presence flag
// per cell (0 for a missing value).  The rules mirror the interpreter's text
// methods (str.strip, str.lower, `\d` of its pattern module) and the number
// grammar of the data-frame library's to_numeric, so that these passes give
// the same answers as the library calls they stand in for.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tvk/utf8.hpp"

namespace castwise::kern {

using tvk::arrow_cells;
using tvk::Cell;
using tvk::encode_utf8;
using tvk::strip;

// The null words, lower-case.
inline constexpr std::string_view kNullWords[] = {"none", "nan",     "null",    "n/a",       "na",  "#n/a",
                                                  "#na",  "#value!", "missing", "undefined", "<na>"};

// Trimmed, lower-cased text is one of the null words, or empty.
bool is_null_word(Cell text);

// Trimmed, lower-cased text as a boolean word: 1 (true, yes, 1),
// 0 (false, no, 0), -1 for anything else.
int bool_word(Cell text);

// Marks in out_null (one byte per cell) the present cells that are null words
// or blank.  Returns how many were marked.
size_t mark_null_words(const Cell* cells, const uint8_t* present, size_t n, uint8_t* out_null);

// Boolean words of every present cell into values (1/0).  Returns false at the
// first present cell that is no boolean word; when `missing_fails` is set a
// missing cell refuses too.
bool bool_words(const Cell* cells, const uint8_t* present, size_t n, bool missing_fails, uint8_t* values);

// Day-first decision over the first `limit` present cells (texts are
// stripped here): the first cell that starts with "d{1,2}[/-.]d{1,2}[/-.]"
// and has a group above 12 decides (first group above 12: true).
bool day_first(const Cell* cells, const uint8_t* present, size_t n, size_t limit = 500);

// Exactly eight decimal digits (any script) once stripped.
bool is_eight_digits(Cell stripped);

// The eight-digit date test over n texts (all entries count for the first
// share): enough texts are eight digits, and enough of the ASCII ones form a
// plausible year 1900-2100, month 1-12 and day 1-31.
bool eight_digit_dates(const Cell* cells, const uint8_t* present, size_t n, double threshold);

// One text read as the data-frame library's to_numeric reads a str.
struct Number {
  bool ok = false;      // a number (not coerced to missing)
  bool is_int = false;  // read through the integer path (no point, no exponent)
  bool simple = false;  // at most 15 digits and finite: the fast column path applies
  double value = 0.0;   // the floating value the library computes
  int64_t ivalue = 0;   // the exact integer when is_int && simple
};
Number parse_number(Cell text);

// Count of present cells that read as numbers; with `strip_first` each text
// is stripped before it is read.
size_t count_numbers(const Cell* cells, const uint8_t* present, size_t n, bool strip_first);

// Stripped text written with comma-grouped thousands,
// [+-]?d{1,3}(,d{3})+(.d+)? in ASCII digits: out receives it without its
// commas.  (Digits of other scripts never read as numbers, with or without
// their commas.)
bool ungroup_thousands(Cell text, std::string& out);

// One text as the whole-column conversion reads it: as to_numeric reads it,
// or, when that fails, without the commas of its grouped thousands.
Number read_number(Cell text, std::string& scratch);

// The present cells flagged in `missing` that are written with grouped
// thousands: their positions and their texts without commas.
void ungroup_missing(const Cell* cells, const uint8_t* present, const uint8_t* missing, size_t n,
                     std::vector<int64_t>& positions, std::vector<std::string>& texts);

// Stripped text that is an integer numeral ([+-]?[0-9]+) naming a code rather
// than a quantity: a zero before another digit ("007"), or a value outside
// the int64 range.
bool is_code_numeral(Cell text);

// Any present cell is a code numeral.
bool has_code_numerals(const Cell* cells, const uint8_t* present, size_t n);

// Holds a decimal digit of any script (what `\d` of the pattern module finds).
bool has_digit(Cell text);

// Whole-column number conversion, each cell read by read_number.  Fills mask
// (1 = missing), ints and floats for every cell and tells which result the
// library would produce; `fallback` when a cell lies outside the exactly
// reproducible range, `codes` when a cell is a code numeral (the column is
// not converted).
enum class NumericResult { integers, floats, fallback, codes };
NumericResult convert_numbers(const Cell* cells, const uint8_t* present, size_t n, uint8_t* mask, int64_t* ints,
                              double* floats);

}  // namespace castwise::kern
