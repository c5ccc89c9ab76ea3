// UTF-8 cell texts as the interpreter's text methods see them: no Python
// headers.  A cell is a view of well-formed UTF-8 (lone surrogates written
// as three bytes, as the gatherers produce them).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tvk {

using Cell = std::string_view;

// Code points for which the interpreter's str.isspace() holds (the set its
// pattern module's \s matches in text patterns).
bool is_space(uint32_t cp);

// The value of a decimal digit of any script (category Nd, as the
// interpreter's int() reads digits), or -1.
int decimal_value(uint32_t cp);

// Decodes the code point at s[i] and advances i.
uint32_t decode(Cell s, size_t& i);

// Start of the code point that ends just before position end (end > 0).
size_t back_one(Cell s, size_t end);

// Appends the UTF-8 of one code point.
void append_utf8(uint32_t cp, std::string& out);

// Python's str.strip() without arguments.
Cell strip(Cell text);

// UTF-8 of a code-point sequence of the interpreter's kind 1, 2 or 4 (lone
// surrogates are written as three bytes).
void encode_utf8(const void* data, int kind, size_t length, std::string& out);

// Cell views over one Arrow string chunk (32- or 64-bit offsets).
void arrow_cells(const uint8_t* validity, const void* offsets, bool large_offsets, const uint8_t* data, int64_t offset,
                 int64_t length, Cell* out, uint8_t* present);

}  // namespace tvk
