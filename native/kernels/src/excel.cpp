/*
 * Converts between column numbers counted from 1 and spreadsheet letters, a base-26 notation
 * without a zero digit.
 */
#include "tvk/excel.hpp"

#include <algorithm>

namespace tvk {

std::string column_letters(int64_t column) {
  std::string out;
  while (column > 0) {
    // Taking 1 off first makes up for the missing zero: 28 gives 'B' (27 % 26 = 1), then 1 gives
    // 'A', reversed to "AB".
    out.push_back(static_cast<char>('A' + (column - 1) % 26));
    column = (column - 1) / 26;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

int64_t push_column_letter(int64_t n, char letter, int64_t cap) {
  int64_t digit = 0;
  if (letter >= 'A' && letter <= 'Z') {
    digit = letter - 'A' + 1;
  } else if (letter >= 'a' && letter <= 'z') {
    digit = letter - 'a' + 1;
  } else {
    return -1;
  }
  // Comparing by division avoids overflow in the product; larger numbers stay at cap.
  return n > (cap - digit) / 26 ? cap : n * 26 + digit;
}

int64_t column_number(std::string_view letters, int64_t cap) {
  int64_t n = 0;
  for (char ch : letters) {
    n = push_column_letter(n, ch, cap);
    // One character that is no letter voids the whole text; 0 is also the result for an empty one.
    if (n < 0) return 0;
  }
  return n;
}

}  // namespace tvk
