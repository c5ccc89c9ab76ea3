#include "tvk/excel.hpp"

#include <algorithm>

namespace tvk {

std::string column_letters(int64_t column) {
  std::string out;
  while (column > 0) {
    out.push_back(static_cast<char>('A' + (column - 1) % 26));
    column = (column - 1) / 26;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

int64_t column_number(std::string_view letters, int64_t cap) {
  int64_t n = 0;
  for (char ch : letters) {
    int64_t digit = 0;
    if (ch >= 'A' && ch <= 'Z') {
      digit = ch - 'A' + 1;
    } else if (ch >= 'a' && ch <= 'z') {
      digit = ch - 'a' + 1;
    } else {
      return 0;
    }
    n = n > (cap - digit) / 26 ? cap : n * 26 + digit;
  }
  return n;
}

}  // namespace tvk
