// Recognition passes over UTF-8 cell texts.  See text_scan.hpp.
#include "text_scan.hpp"

#include <cmath>
#include <cstring>

namespace castwise::kern {

using tvk::decode;
using tvk::is_space;

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Lower-cases an ASCII text of at most cap bytes into buf; false for longer or
// non-ASCII text (no non-ASCII letter lower-cases into any of the words).
bool lower_ascii(Cell s, char* buf, size_t cap) {
  if (s.size() > cap) return false;
  for (size_t k = 0; k < s.size(); ++k) {
    if (static_cast<unsigned char>(s[k]) >= 0x80) return false;
    buf[k] = ascii_lower(s[k]);
  }
  return true;
}

// ---- numbers, following the reader of the data-frame library -------------

// Exact powers of ten, each literal correctly rounded (repeated
// multiplication would not be).
static const double kPow10[] = {
    1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,
    1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,  1e30,  1e31,
    1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,  1e42,  1e43,  1e44,  1e45,  1e46,  1e47,
    1e48,  1e49,  1e50,  1e51,  1e52,  1e53,  1e54,  1e55,  1e56,  1e57,  1e58,  1e59,  1e60,  1e61,  1e62,  1e63,
    1e64,  1e65,  1e66,  1e67,  1e68,  1e69,  1e70,  1e71,  1e72,  1e73,  1e74,  1e75,  1e76,  1e77,  1e78,  1e79,
    1e80,  1e81,  1e82,  1e83,  1e84,  1e85,  1e86,  1e87,  1e88,  1e89,  1e90,  1e91,  1e92,  1e93,  1e94,  1e95,
    1e96,  1e97,  1e98,  1e99,  1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111,
    1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119, 1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127,
    1e128, 1e129, 1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143,
    1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175,
    1e176, 1e177, 1e178, 1e179, 1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191,
    1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
    1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222, 1e223,
    1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254, 1e255,
    1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271,
    1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287,
    1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299, 1e300, 1e301, 1e302, 1e303,
    1e304, 1e305, 1e306, 1e307, 1e308};

// The unsigned subtraction wraps for characters below tab, so one comparison covers tab to
// carriage return.
bool space_ascii(char c) { return c == ' ' || (static_cast<unsigned>(c) - '\t') < 5u; }
bool digit_ascii(char c) { return c >= '0' && c <= '9'; }
char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// What precise_scan found. The scan stops at the first character it cannot use without calling
// that an error, so a text is a number only when error is false and end equals its length.
// maybe_int turns false at a decimal point or an exponent mark.
struct Scan {
  double value = 0.0;
  bool error = false;
  bool maybe_int = true;
  int mantissa_digits = 0;  // every digit of the mantissa, also past the 17th
  size_t end = 0;           // position after the scan
};

// The library's "precise" decimal reader with '.' as decimal point, 'E' as
// exponent mark, no thousands separator and trailing blanks skipped.  The
// arithmetic is kept step for step, so results agree to the last bit.
Scan precise_scan(Cell s) {
  Scan r;
  const size_t n = s.size();
  // Reading past the end gives NUL, which none of the tests below accepts, so the loops need no
  // bounds checks of their own.
  auto at = [&](size_t k) -> char { return k < n ? s[k] : '\0'; };
  const int max_digits = 17;
  size_t p = 0;
  while (space_ascii(at(p))) ++p;
  bool negative = false;
  if (at(p) == '-') {
    negative = true;
    ++p;
  } else if (at(p) == '+') {
    ++p;
  }
  double number = 0.;
  int exponent = 0;
  int num_digits = 0;
  int num_decimals = 0;
  while (digit_ascii(at(p))) {
    // Only the first 17 digits, leading zeros included, enter the value. Each further integer
    // digit is dropped but raises the exponent, so an 18-digit integer is its first 17 digits
    // times 10.
    if (num_digits < max_digits) {
      number = number * 10. + (at(p) - '0');
      ++num_digits;
    } else {
      ++exponent;
    }
    ++r.mantissa_digits;
    ++p;
  }
  if (at(p) == '.') {
    r.maybe_int = false;
    ++p;
    while (num_digits < max_digits && digit_ascii(at(p))) {
      number = number * 10. + (at(p) - '0');
      ++p;
      ++num_digits;
      ++num_decimals;
      ++r.mantissa_digits;
    }
    // Decimals past the limit change neither the value nor the exponent. They are stepped over so
    // that end can still reach the end of the text.
    if (num_digits >= max_digits) {
      while (digit_ascii(at(p))) {
        ++p;
        ++r.mantissa_digits;
      }
    }
    // 12.34 has been read as 1234 with two decimals; the exponent of -2 makes it 1234 / 100 below.
    exponent -= num_decimals;
  }
  if (num_digits == 0) {
    r.error = true;
    r.end = p;
    return r;
  }
  if (negative) number = -number;
  if (upper_ascii(at(p)) == 'E') {
    r.maybe_int = false;
    bool neg_exp = false;
    ++p;
    if (at(p) == '-') {
      neg_exp = true;
      ++p;
    } else if (at(p) == '+') {
      ++p;
    }
    int exp_digits = 0;
    int e = 0;
    // Eight digits at most keep e within int. A ninth stays unread, and parse_number then refuses
    // the text.
    while (exp_digits < 8 && digit_ascii(at(p))) {
      e = e * 10 + (at(p) - '0');
      ++exp_digits;
      ++p;
    }
    exponent += neg_exp ? -e : e;
    // With no exponent digits one character is handed back, so end falls short of the text's
    // length and "1e" is not taken for a number.
    if (exp_digits == 0) --p;
  }
  if (exponent > 308) {
    r.error = true;
    r.value = HUGE_VAL;
    r.end = p;
    return r;
  } else if (exponent > 0) {
    number *= kPow10[exponent];
  } else if (exponent < -308) {
    // The table stops at 1e308, so smaller scales take two divisions: an exponent of -310 divides
    // by 1e2 and then by 1e308. Below -616 the first index would leave the table, and the result
    // is zero.
    if (exponent < -616) {
      number = 0.;
    } else {
      number /= kPow10[-308 - exponent];
      number /= kPow10[308];
    }
  } else {
    number /= kPow10[-exponent];
  }
  // Scaling can overflow although the exponent is within the table: 99e307 becomes infinite.
  if (number == HUGE_VAL || number == -HUGE_VAL) r.error = true;
  while (space_ascii(at(p))) ++p;
  r.value = number;
  r.end = p;
  return r;
}

// Only s is lower-cased, so word must be given in lower case.
bool equals_nocase(Cell s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t k = 0; k < s.size(); ++k)
    if (ascii_lower(s[k]) != word[k]) return false;
  return true;
}

// Exact value of an integer text of at most 15 digits (blanks and sign allowed).
int64_t exact_integer(Cell s) {
  // Neither overflow nor leftover characters are checked; the caller must already know that the
  // text is an integer and short enough.
  size_t p = 0;
  while (p < s.size() && space_ascii(s[p])) ++p;
  bool negative = false;
  if (p < s.size() && (s[p] == '-' || s[p] == '+')) negative = s[p++] == '-';
  int64_t v = 0;
  while (p < s.size() && digit_ascii(s[p])) v = v * 10 + (s[p++] - '0');
  return negative ? -v : v;
}

}  // namespace

// Blank text counts as a null word. Text that does not fit the buffer is refused before any
// comparison.
bool is_null_word(Cell text) {
  Cell s = strip(text);
  if (s.empty()) return true;
  char buf[16];
  if (!lower_ascii(s, buf, sizeof buf)) return false;
  std::string_view low(buf, s.size());
  for (auto w : kNullWords)
    if (low == w) return true;
  return false;
}

// Gives 1 for a true word, 0 for a false word and -1 for anything else, blank text included.
int bool_word(Cell text) {
  Cell s = strip(text);
  char buf[8];
  if (!lower_ascii(s, buf, sizeof buf)) return -1;
  std::string_view low(buf, s.size());
  if (low == "true" || low == "yes" || low == "1") return 1;
  if (low == "false" || low == "no" || low == "0") return 0;
  return -1;
}

// Missing cells get 0 and are not counted, so the result is the number of present cells holding a
// null word.
size_t mark_null_words(const Cell* cells, const uint8_t* present, size_t n, uint8_t* out_null) {
  size_t marked = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool hit = present[i] && is_null_word(cells[i]);
    out_null[i] = hit ? 1 : 0;
    marked += hit;
  }
  return marked;
}

// Stops at the first cell that is no boolean word and leaves values partly written, so they are
// usable only when the result is true. With missing_fails off, a missing cell gets 0, the same as
// a false word; only present tells the two apart.
bool bool_words(const Cell* cells, const uint8_t* present, size_t n, bool missing_fails, uint8_t* values) {
  for (size_t i = 0; i < n; ++i) {
    if (!present[i]) {
      if (missing_fails) return false;
      values[i] = 0;
      continue;
    }
    const int w = bool_word(cells[i]);
    if (w < 0) return false;
    values[i] = static_cast<uint8_t>(w);
  }
  return true;
}

namespace {

// "d{1,2}" followed by one of "/-." at s[i]; the group value goes to out.
bool date_group(Cell s, size_t& i, int& out) {
  // i moves past the digits even if the group then fails, so the same i cannot be used for a
  // second try. On success it stands after the separator, at the start of the next group.
  int digits = 0;
  int value = 0;
  while (i < s.size() && digits < 2) {
    size_t k = i;
    const int d = tvk::decimal_value(decode(s, k));
    if (d < 0) break;
    value = value * 10 + d;
    ++digits;
    i = k;
  }
  // A third digit is no separator and fails here, so year-first text such as 2024-01-05 gives no
  // group.
  if (digits == 0 || i >= s.size()) return false;
  const char c = s[i];
  if (c != '/' && c != '-' && c != '.') return false;
  ++i;
  out = value;
  return true;
}

}  // namespace

// The first cell with a part above 12 decides: 25/12/2024 gives true and 12/25/2024 gives false.
// 05/06/2024 settles nothing and the search goes on; if no cell decides, the answer is false.
bool day_first(const Cell* cells, const uint8_t* present, size_t n, size_t limit) {
  size_t seen = 0;
  for (size_t i = 0; i < n && seen < limit; ++i) {
    if (!present[i]) continue;
    // Counted before the text is read, so cells that hold no date use up the limit too.
    ++seen;
    Cell s = strip(cells[i]);
    size_t pos = 0;
    int first = 0;
    int second = 0;
    // Both groups need a separator after them, so 25/12 without a year is passed over.
    if (!date_group(s, pos, first) || !date_group(s, pos, second)) continue;
    if (first > 12) return true;
    if (second > 12) return false;
  }
  return false;
}

// Counts decoded digits of any script, not bytes, and gives up at the ninth.
bool is_eight_digits(Cell s) {
  size_t i = 0;
  int digits = 0;
  while (i < s.size()) {
    if (tvk::decimal_value(decode(s, i)) < 0) return false;
    if (++digits > 8) return false;
  }
  return digits == 8;
}

// Two shares must reach the threshold: eight-digit cells among all n cells, missing ones included,
// and plausible dates among those written in ASCII digits. With 10 cells and a threshold of 0.8, 8
// cells must have eight digits; if all 8 are ASCII, 7 of them must be plausible, as 6 / 8 is only
// 0.75.
bool eight_digit_dates(const Cell* cells, const uint8_t* present, size_t n, double threshold) {
  size_t matches = 0;
  size_t numbers = 0;
  size_t valid = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!present[i]) continue;
    Cell s = strip(cells[i]);
    if (!is_eight_digits(s)) continue;
    ++matches;
    if (s.size() != 8) continue;  // digits of another script do not read as numbers
    const int64_t v = exact_integer(s);
    ++numbers;
    // 20240131 splits into 2024, 1 and 31. The test below checks ranges and not the calendar, with
    // the same limit of 31 for each month.
    const int64_t year = v / 10000;
    const int64_t month = (v % 10000) / 100;
    const int64_t day = v % 100;
    valid += (year >= 1900 && year <= 2100 && month >= 1 && month <= 12 && day >= 1 && day <= 31);
  }
  if (static_cast<double>(matches) < static_cast<double>(n) * threshold) return false;
  // Also keeps the division below from dividing by zero.
  if (numbers == 0) return false;
  return static_cast<double>(valid) / static_cast<double>(numbers) >= threshold;
}

Number parse_number(Cell text) {
  Number out;
  if (text.empty()) return out;  // empty text: missing
  // The reader sees the text as a C string: it ends at the first NUL.
  const size_t nul = text.find('\0');
  const Cell c = nul == Cell::npos ? text : text.substr(0, nul);
  Scan r = precise_scan(c);
  const bool status = !r.error && r.end == c.size();
  // The scan needs a digit, so the infinity words end up here. They must match whole, with no
  // blanks around them.
  if (!status) {
    double inf = 0.0;
    if (equals_nocase(c, "inf") || equals_nocase(c, "+inf") || equals_nocase(c, "infinity") ||
        equals_nocase(c, "+infinity")) {
      inf = HUGE_VAL;
    } else if (equals_nocase(c, "-inf") || equals_nocase(c, "-infinity")) {
      inf = -HUGE_VAL;
    } else {
      return out;
    }
    out.ok = true;
    out.value = inf;
    return out;
  }
  // A text of 5, NUL and x is refused here, while 5.0 with the same tail passes as 5.0, because
  // its decimal point has cleared maybe_int.
  if (r.maybe_int) {
    // Read again by the interpreter's int(), which refuses an embedded NUL.
    if (nul != Cell::npos) return out;
    out.is_int = true;
  }
  out.ok = true;
  out.value = r.value;
  // An integer of up to 15 digits is below 2**53, so the double holds it exactly and exact_integer
  // cannot overflow. ivalue is set only for such integers, so callers must check simple before
  // using it.
  out.simple = r.mantissa_digits <= 15 && std::isfinite(r.value);
  if (out.is_int && out.simple) out.ivalue = exact_integer(c);
  return out;
}

// Grouped text such as 1,234 does not count, because only parse_number is asked.
size_t count_numbers(const Cell* cells, const uint8_t* present, size_t n, bool strip_first) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!present[i]) continue;
    count += parse_number(strip_first ? strip(cells[i]) : cells[i]).ok;
  }
  return count;
}

// Turns 1,234,567.50 into 1234567.50. text must not be a view of out, which is cleared before the
// text is read, and out is meaningful only when the result is true.
bool ungroup_thousands(Cell text, std::string& out) {
  const Cell s = strip(text);
  out.clear();
  size_t p = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) out.push_back(s[p++]);
  size_t lead = 0;
  // A fourth digit is read only to detect a lead that is too long, so 1234,567 is refused.
  while (p < s.size() && digit_ascii(s[p]) && lead < 4) {
    out.push_back(s[p++]);
    ++lead;
  }
  if (lead == 0 || lead > 3) return false;
  size_t groups = 0;
  while (p < s.size() && s[p] == ',') {
    ++p;
    for (int k = 0; k < 3; ++k, ++p) {
      if (p >= s.size() || !digit_ascii(s[p])) return false;
      out.push_back(s[p]);
    }
    ++groups;
  }
  // Without a comma there is nothing to ungroup, and read_number then keeps its direct result.
  if (groups == 0) return false;
  if (p < s.size() && s[p] == '.') {
    out.push_back(s[p++]);
    const size_t first = p;
    while (p < s.size() && digit_ascii(s[p])) out.push_back(s[p++]);
    if (p == first) return false;
  }
  return p == s.size();
}

// The plain reading goes first, and ungrouping is tried only for text it refuses. The caller owns
// scratch so that its storage serves one cell after another.
Number read_number(Cell text, std::string& scratch) {
  const Number direct = parse_number(text);
  if (direct.ok || !ungroup_thousands(text, scratch)) return direct;
  return parse_number(scratch);
}

// The two vectors grow in step: texts[j] is the ungrouped text of cell positions[j]. They are
// appended to and not cleared.
void ungroup_missing(const Cell* cells, const uint8_t* present, const uint8_t* missing, size_t n,
                     std::vector<int64_t>& positions, std::vector<std::string>& texts) {
  std::string scratch;
  for (size_t i = 0; i < n; ++i) {
    if (!present[i] || !missing[i] || !ungroup_thousands(cells[i], scratch)) continue;
    positions.push_back(static_cast<int64_t>(i));
    texts.push_back(scratch);
  }
}

// True for digits that would not survive as an int64: a leading zero, as in 007, or a value
// outside the range. A lone 0 is not a code, and neither is text with a point or a letter.
bool is_code_numeral(Cell text) {
  const Cell s = strip(text);
  size_t p = 0;
  bool negative = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
  const Cell digits = s.substr(p);
  if (digits.empty()) return false;
  for (char c : digits)
    if (!digit_ascii(c)) return false;
  if (digits.size() > 1 && digits[0] == '0') return true;
  // No leading zero here: a longer numeral is a larger value.
  constexpr std::string_view kMax = "9223372036854775807";
  constexpr std::string_view kMinMagnitude = "9223372036854775808";
  const std::string_view bound = negative ? kMinMagnitude : kMax;
  // Numerals of equal length compare as text in numeric order. 9223372036854775808 is a code, but
  // with a minus sign it equals its bound and is not.
  if (digits.size() != bound.size()) return digits.size() > bound.size();
  return digits > bound;
}

bool has_code_numerals(const Cell* cells, const uint8_t* present, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (present[i] && is_code_numeral(cells[i])) return true;
  return false;
}

bool has_digit(Cell text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (digit_ascii(static_cast<char>(c))) return true;
      ++i;
      continue;
    }
    // decode moves i past the whole character, so the loop does not stop inside a multi-byte
    // sequence.
    if (tvk::decimal_value(decode(text, i)) >= 0) return true;
  }
  return false;
}

NumericResult convert_numbers(const Cell* cells, const uint8_t* present, size_t n, uint8_t* mask, int64_t* ints,
                              double* floats) {
  // The first loop reads the cells; the later ones decide whether a column with points or
  // exponents still holds only whole numbers. After codes or fallback the arrays may be partly
  // filled. After floats, mask and floats are complete, but ints is set only for cells written as
  // integers.
  bool any_float = false;
  bool outside = false;  // a value the exact path cannot reproduce
  size_t ok = 0;
  std::string scratch;
  for (size_t i = 0; i < n; ++i) {
    // These are the values of a cell without a number, and each continue below leaves them in
    // place.
    ints[i] = 0;
    floats[i] = NAN;
    mask[i] = 1;
    if (!present[i]) continue;
    // Tested even once outside is set, because a single code numeral outranks the fallback
    // wherever it stands in the column.
    if (is_code_numeral(cells[i])) return NumericResult::codes;
    if (outside) continue;
    const Number v = read_number(cells[i], scratch);
    if (!v.ok) continue;
    if (!v.simple) {
      outside = true;
      continue;
    }
    mask[i] = 0;
    ++ok;
    floats[i] = v.value;
    if (v.is_int) {
      ints[i] = v.ivalue;
    } else {
      any_float = true;
    }
  }
  // A column in which no cell reads as a number falls back too.
  if (outside || ok == 0) return NumericResult::fallback;
  if (!any_float) return NumericResult::integers;
  constexpr double kLimit = 4611686018427387904.0;  // 2**62
  // 1.0 and 2 both pass and the column becomes integers 1 and 2, while a 1.5 makes it floats at
  // once.
  for (size_t i = 0; i < n; ++i) {
    if (mask[i]) continue;
    const double v = floats[i];
    // A short text such as 1e30 counts as simple yet is too large for int64; this limit keeps the
    // cast below in range.
    if (std::fabs(v) >= kLimit) return NumericResult::fallback;
    if (v != std::trunc(v)) return NumericResult::floats;
  }
  for (size_t i = 0; i < n; ++i)
    if (!mask[i]) ints[i] = static_cast<int64_t>(floats[i]);
  return NumericResult::integers;
}

}  // namespace castwise::kern
