/*
 * Tests whether a string parses as a complex number, and uses that test to judge whether a table's
 * first record is a header when comparing column types settles nothing. The number test strips the
 * text and walks it with one index, which the scanners advance only on success; the text passes
 * when the index ends exactly at its size. The header test compares the rows below first and stops
 * if a column survives, and only then looks at the first record's own cells.
 */
#include "kernels/header_row.hpp"

#include <cstddef>
#include <optional>
#include <unordered_set>

namespace loaders::kern {

namespace {

using View = std::u32string_view;

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

View stripped(View v) {
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  return v;
}

// Digits with single underscores between them.
bool digits(View s, size_t& i) {
  if (i >= s.size() || !is_digit(s[i])) return false;
  ++i;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      ++i;
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      // An underscore is taken together with the digit after it: "1_000" is read whole, while
      // "1__0" stops after the "1" and fails the caller's end check.
      i += 2;
    } else {
      break;
    }
  }
  return true;
}

bool word_at(View s, size_t i, std::u32string_view word) {
  // The subtraction is unsigned, so `i` must not exceed the size.
  if (s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lower(s[i + k]) != word[k]) return false;
  }
  return true;
}

// A float as the conversion reads it, with its optional sign; `i` moves
// past it only on success.
bool real_number(View s, size_t& i) {
  size_t p = i;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
  // "infinity" has to be tried before "inf", or its tail "inity" would be left unread and the text
  // refused.
  for (std::u32string_view w : {U"infinity", U"inf", U"nan"}) {
    if (word_at(s, p, w)) {
      i = p + w.size();
      return true;
    }
  }
  bool whole = digits(s, p);
  bool fraction = false;
  if (p < s.size() && s[p] == '.') {
    ++p;
    fraction = digits(s, p);
  }
  // One side of the point is enough: "1." and ".5" pass, "." alone does not.
  if (!whole && !fraction) return false;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    size_t q = p + 1;
    if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
    if (digits(s, q)) p = q;
  }
  i = p;
  return true;
}

bool is_j(View s, size_t i) { return i < s.size() && (s[i] == 'j' || s[i] == 'J'); }

}  // namespace

bool reads_as_complex(View text) {
  View s = stripped(text);
  if (!s.empty() && s.front() == '(') {
    if (s.size() < 2 || s.back() != ')') return false;
    s = stripped(s.substr(1, s.size() - 2));
  }
  if (s.empty()) return false;
  size_t i = 0;
  if (real_number(s, i)) {
    if (is_j(s, i)) {
      ++i;  // an imaginary part alone
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      // For "1+2j", `i` is 1 here, the second number moves `q` to 3, and the "j" brings `i` to 4,
      // the full size.
      size_t q = i;
      if (real_number(s, q)) {
        if (!is_j(s, q)) return false;
        i = q + 1;
      } else if (is_j(s, i + 1)) {
        i += 2;  // "1+j"
      } else {
        return false;
      }
    }
  } else {
    // "j", "+j", "-j"
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!is_j(s, i)) return false;
    ++i;
  }
  return i == s.size();
}

bool names_without_vote(const std::vector<Record>& records) {
  if (records.size() < 2) return false;
  const Record& header = records[0];
  const size_t columns = header.size();
  if (columns == 0) return false;

  // The sniffer's pass: a column keeps one type over the rows of the
  // header's width (a number, or the length of its text) or leaves the vote.
  struct Type {
    bool set = false, numeric = false, gone = false;
    size_t length = 0;
  };
  std::vector<Type> types(columns);
  size_t checked = 0;
  for (size_t r = 1; r < records.size(); ++r) {
    if (checked > 20) break;
    // Counted before the width test, so rows of another width use up part of the 21 as well.
    ++checked;
    const Record& row = records[r];
    if (row.size() != columns) continue;
    for (size_t c = 0; c < columns; ++c) {
      Type& t = types[c];
      if (t.gone) continue;
      const bool numeric = reads_as_complex(row[c]);
      const size_t length = row[c].size();
      if (!t.set) {
        t.set = true;
        t.numeric = numeric;
        t.length = length;
      } else if (t.numeric != numeric || (!numeric && t.length != length)) {
        t.gone = true;
      }
    }
  }
  for (const Type& t : types) {
    // A column that no row of the header's width reached is not gone either, so a header above
    // only ragged rows gives false.
    if (!t.gone) return false;  // the vote had a column to judge
  }

  std::unordered_set<std::u32string> seen;
  for (const std::u32string& cell : header) {
    View name = stripped(cell);
    if (name.empty() || reads_as_complex(name)) return false;
    if (!seen.emplace(name).second) return false;
  }
  for (size_t r = 1; r < records.size(); ++r) {
    const Record& row = records[r];
    for (size_t c = 0; c < columns && c < row.size(); ++c) {
      if (stripped(row[c]) == stripped(header[c])) return false;
    }
  }
  return true;
}

}  // namespace loaders::kern
