/*
 * Writes integers, doubles and date-times as text by appending to a caller's string, with
 * std::to_chars supplying the digits. The column functions append value by value and record the
 * buffer size after each, so a text starts where the one before it ended. Several columns can
 * therefore share one Texts, provided the reader walks them in the order of the calls.
 */
#include "kernels/texts.hpp"

#include <charconv>
#include <cstdlib>

namespace sheetkit::kern {

namespace {

// The width is a minimum: 7 at width 2 gives "07", while a longer value keeps all its digits.
void append_padded(int64_t value, int width, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  const auto len = static_cast<int>(end - buf);
  for (int k = len; k < width; ++k) out += '0';
  out.append(buf, end);
}

}  // namespace

void append_integer(int64_t value, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

// Takes the shortest digits from scientific form, then places the point itself. decpt counts the
// digits before the point: 1234.5 arrives as 1.2345e+03, so digits is "12345" and decpt is 4.
void append_real(double value, std::string& out) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  // Infinity has no exponent to split at, so it must leave before the parsing below.
  if (sci == "inf" || sci == "-inf") {
    out += sci;
    return;
  }
  size_t at = 0;
  if (sci[0] == '-') {
    out += '-';
    at = 1;
  }
  // d[.ddd]e±XX: the digits, and the exponent of the first one.
  std::string digits;
  const size_t e = sci.find('e');
  for (size_t k = at; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int decpt = exponent + 1;
  const auto n = static_cast<int>(digits.size());
  // 0.0001 has decpt -3 and stays fixed, 0.00001 has -4 and does not; 1e15 has 16 and stays fixed,
  // 1e16 has 17.
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    append_padded(std::abs(exponent), 2, out);
  } else if (decpt <= 0) {
    // 0.00123 has decpt -2: two zeros, then "123".
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= n) {
    // 1200 has digits "12" and decpt 4, giving "1200.0"; zero has one digit and decpt 1, giving
    // "0.0".
    out += digits;
    out.append(static_cast<size_t>(decpt - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<size_t>(decpt), std::string::npos);
  }
}

void append_stamp(const Stamp& s, std::string& out) {
  append_padded(s.year, 4, out);
  out += '-';
  append_padded(s.month, 2, out);
  out += '-';
  append_padded(s.day, 2, out);
  out += ' ';
  append_padded(s.hour, 2, out);
  out += ':';
  append_padded(s.minute, 2, out);
  out += ':';
  append_padded(s.second, 2, out);
  if (s.nanosecond != 0) {
    out += '.';
    append_padded(s.microsecond, 6, out);
    append_padded(s.nanosecond, 3, out);
  } else if (s.microsecond != 0) {
    out += '.';
    append_padded(s.microsecond, 6, out);
  }
}

void integer_texts(const std::vector<int64_t>& values, Texts& out) {
  out.text.reserve(out.text.size() + values.size() * 8);
  for (int64_t v : values) {
    append_integer(v, out.text);
    out.ends.push_back(out.text.size());
  }
}

void real_texts(const std::vector<double>& values, Texts& out) {
  out.text.reserve(out.text.size() + values.size() * 20);
  for (double v : values) {
    append_real(v, out.text);
    out.ends.push_back(out.text.size());
  }
}

void stamp_texts(const std::vector<Stamp>& values, Texts& out) {
  out.text.reserve(out.text.size() + values.size() * 19);
  for (const Stamp& v : values) {
    append_stamp(v, out.text);
    out.ends.push_back(out.text.size());
  }
}

}  // namespace sheetkit::kern
