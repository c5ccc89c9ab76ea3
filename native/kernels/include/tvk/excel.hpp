// Spreadsheet column names: no Python headers.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tvk {

// The column letters of a 1-based column number in bijective base 26, as
// openpyxl's get_column_letter gives them: 1 -> A, 26 -> Z, 27 -> AA,
// 703 -> AAA.  The empty text for a number below 1.
std::string column_letters(int64_t column);

// The column number after one more letter (upper or lower case) on the
// right of the letters read so far (`n`, 0 before the first), saturating at
// `cap`; -1 for a character that is not a letter.
int64_t push_column_letter(int64_t n, char letter, int64_t cap);

// The 1-based column number of upper- or lower-case letters ("A" -> 1,
// "aa" -> 27), saturating at `cap`; 0 for the empty text or a character
// that is not a letter.
int64_t column_number(std::string_view letters, int64_t cap = int64_t{1} << 40);

}  // namespace tvk
