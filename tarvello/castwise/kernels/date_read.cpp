// The format-driven date reader.  See date_read.hpp.
#include "date_read.hpp"

#include <array>
#include <span>

#include "text_scan.hpp"

namespace castwise::kern {

namespace {

// One alternative of a field's pattern: a fixed-length run of character
// ranges, two bytes (lowest, highest) per character.
using Alternative = std::string_view;

// The fields' patterns, alternatives in the order the library's expression
// tries them (a repeat {1,9} is greedy: longest first).
constexpr Alternative kDay[] = {"3301", "1209", "0019", "19", "  19"};
// The two-digit forms stand before the one-digit form, so "12" is taken as month 12 and not as 1
// with a 2 left over, unless the tokens after it force the shorter reading.
constexpr Alternative kMonth[] = {"1102", "0019", "19"};
constexpr Alternative kYear4[] = {"09090909"};
constexpr Alternative kHour[] = {"2203", "0109", "09"};
constexpr Alternative kMinute[] = {"0509", "09"};
constexpr Alternative kSecond[] = {"6601", "0509", "09"};
constexpr Alternative kFraction[] = {"090909090909090909",
                                     "0909090909090909",
                                     "09090909090909",
                                     "090909090909",
                                     "0909090909",
                                     "09090909",
                                     "090909",
                                     "0909",
                                     "09"};

// A letter's index here is also its slot in Spans and in the seen flags of compile_date_format.
constexpr std::string_view kDirectives = "dmYHMSf";
constexpr size_t kSlots = kDirectives.size();

std::span<const Alternative> alternatives(char directive) {
  switch (directive) {
    case 'd':
      return kDay;
    case 'm':
      return kMonth;
    case 'Y':
      return kYear4;
    case 'H':
      return kHour;
    case 'M':
      return kMinute;
    case 'S':
      return kSecond;
    // compile_date_format makes fields only for the letters of kDirectives, so 'f' is the one left
    // for this branch.
    default:
      return kFraction;
  }
}

// Gives npos for a letter outside kDirectives. compile_date_format tests for that; the other
// callers index with the result unchecked and must pass a supported letter.
size_t slot_of(char directive) { return kDirectives.find(directive); }

bool space_ascii(char c) { return tvk::is_space(static_cast<unsigned char>(c)); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// With "1209" on "25", '2' lies in 1..2 and '5' in 0..9, so two characters fit; "3301" fails on
// the same text because '2' is below '3'.
bool fits(Alternative alt, Cell s, size_t pos) {
  const size_t len = alt.size() / 2;
  if (pos + len > s.size()) return false;
  for (size_t k = 0; k < len; ++k) {
    const char c = s[pos + k];
    if (c < alt[2 * k] || c > alt[2 * k + 1]) return false;
  }
  return true;
}

// An empty span means that the format has no such field, because each alternative takes at least
// one character. read_one chooses its fallback by this.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};
using Spans = std::array<Span, kSlots>;

// The expression's first match of tokens [t, last) at pos, with backtracking
// in the expression's order; `end` receives where the match stops.
bool match(const DateFormat::Token* t, const DateFormat::Token* last, Cell s, size_t pos, Spans& spans, size_t& end) {
  // Running out of tokens is a match even when text remains; the caller compares `end` with the
  // text's length and refuses the rest.
  if (t == last) {
    end = pos;
    return true;
  }
  switch (t->kind) {
    case DateFormat::Kind::literal:
      return pos < s.size() && lower(s[pos]) == lower(t->c) && match(t + 1, last, s, pos + 1, spans, end);
    case DateFormat::Kind::spaces: {
      size_t k = pos;
      while (k < s.size() && space_ascii(s[k])) ++k;
      // The longest run is tried first and given back one blank at a time. Stopping above pos
      // keeps at least one blank required.
      for (; k > pos; --k)
        if (match(t + 1, last, s, k, spans, end)) return true;
      return false;
    }
    case DateFormat::Kind::field:
      for (Alternative alt : alternatives(t->c)) {
        if (!fits(alt, s, pos)) continue;
        const size_t stop = pos + alt.size() / 2;
        // Set before the rest is tried and not undone on failure, since the next alternative
        // overwrites it. With %m%d on "12", the month first takes 12, the day finds no text, and
        // the month falls back to 1, leaving 2 for the day.
        spans[slot_of(t->c)] = {pos, stop};
        if (match(t + 1, last, s, stop, spans, end)) return true;
      }
      return false;
  }
  return false;
}

// Value of a matched field (a leading blank of the day is skipped, as int() does).
int64_t value_of(Cell s, Span span) {
  // A field has at most nine digits, so v cannot overflow.
  int64_t v = 0;
  for (size_t k = span.begin; k < span.end; ++k)
    if (s[k] != ' ') v = v * 10 + (s[k] - '0');
  return v;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t days_in_month(int64_t y, int64_t m) {
  static constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end of its year; January and
  // February therefore belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down. That keeps
  // yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. For 1 January, m + 9 is 10 and (153 * 10 + 2) / 5 gives
  // 306; for 1 March the quotient is 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so the
  // latter date gives 0.
  return era * 146097 + doe - 719468;
}

constexpr int64_t kNanosPerSecond = 1000000000;

// One ASCII text read with the format.
int64_t read_one(const DateFormat& format, Cell s) {
  Spans spans{};
  size_t end = 0;
  const auto* first = format.tokens.data();
  if (!match(first, first + format.tokens.size(), s, 0, spans, end)) return kNaT;
  if (end != s.size()) return kNaT;  // text left after the match
  auto field = [&](char directive, int64_t fallback) {
    const Span span = spans[slot_of(directive)];
    return span.end > span.begin ? value_of(s, span) : fallback;
  };
  // Fields that the format lacks default to 1900-01-01 at midnight.
  const int64_t year = field('Y', 1900);
  const int64_t month = field('m', 1);
  const int64_t day = field('d', 1);
  // The patterns already hold the month to 1..12 and the day to 1 or more, which also keeps the
  // table index in days_in_month valid. What remains to refuse is year 0 and a day past the
  // month's end, such as 30 February.
  if (year < 1 || day > days_in_month(year, month)) return kNaT;  // no such date
  int64_t fraction = 0;
  const Span f = spans[slot_of('f')];
  if (f.end > f.begin) {
    fraction = value_of(s, f);
    // Scaled by the number of digits and not by the value, so leading zeros count: "25" becomes
    // 250000000 and "025" becomes 25000000.
    for (size_t k = f.end - f.begin; k < 9; ++k) fraction *= 10;
  }
  const int64_t seconds =
      days_from_civil(year, month, day) * 86400 + field('H', 0) * 3600 + field('M', 0) * 60 + field('S', 0);
  // seconds * 1e9 + fraction, without leaving int64 on the way: a negative
  // second is taken one up, less the rest of a second.
  int64_t whole = 0;
  int64_t ns = 0;
  if (seconds >= 0) {
    if (__builtin_mul_overflow(seconds, kNanosPerSecond, &whole)) return kNaT;
    if (__builtin_add_overflow(whole, fraction, &ns)) return kNaT;
  } else {
    // Half a second before the epoch has seconds -1 and fraction 500000000, which gives 0 -
    // (1000000000 - 500000000) = -500000000.
    if (__builtin_mul_overflow(seconds + 1, kNanosPerSecond, &whole)) return kNaT;
    if (__builtin_sub_overflow(whole, kNanosPerSecond - fraction, &ns)) return kNaT;
  }
  return ns;  // kNaT itself lies outside the range as well
}

// The library's not-a-time words.
bool nat_word(Cell s) { return s == "NaT" || s == "nat" || s == "NAT" || s == "nan" || s == "NaN" || s == "NAN"; }

bool ascii(Cell s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

// On false, out holds the tokens read so far and must not be used for reading.
bool compile_date_format(std::string_view format, DateFormat& out) {
  out.tokens.clear();
  std::array<bool, kSlots> seen{};
  for (size_t i = 0; i < format.size();) {
    const char c = format[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    // A whole run becomes one token, because the token itself matches a run of one or more blanks
    // of whatever length.
    if (space_ascii(c)) {
      while (i < format.size() && space_ascii(format[i])) ++i;
      out.tokens.push_back({DateFormat::Kind::spaces, ' '});
      continue;
    }
    if (c != '%') {
      out.tokens.push_back({DateFormat::Kind::literal, c});
      ++i;
      continue;
    }
    if (i + 1 >= format.size()) return false;
    const char d = format[i + 1];
    i += 2;
    if (d == '%') {
      out.tokens.push_back({DateFormat::Kind::literal, '%'});
      continue;
    }
    const size_t slot = slot_of(d);
    // Spans has one slot per directive, so a repeated directive is refused along with an unknown
    // letter.
    if (slot == std::string_view::npos || seen[slot]) return false;
    seen[slot] = true;
    out.tokens.push_back({DateFormat::Kind::field, d});
  }
  return true;
}

size_t first_guessed_cell(const Cell* cells, const uint8_t* present, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!present[i]) continue;
    const Cell s = cells[i];
    if (s.empty() || nat_word(s) || s == "now" || s == "today") continue;
    return i;
  }
  return n;
}

size_t read_dates(const DateFormat& format, const Cell* cells, const uint8_t* present, size_t n, int64_t* out,
                  uint8_t* deferred) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    // Both outputs are set before any branch can skip the cell, so no entry is left unwritten.
    out[i] = kNaT;
    deferred[i] = 0;
    if (!present[i]) continue;
    const Cell s = cells[i];
    if (s.empty() || nat_word(s)) continue;
    if (s == "now" || s == "today" || !ascii(s)) {
      deferred[i] = 1;
      ++count;
      continue;
    }
    out[i] = read_one(format, s);
  }
  return count;
}

std::vector<int64_t> missed_dates(const int64_t* stamps, const Cell* cells, const uint8_t* present, size_t n) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < n; ++i)
    if (present[i] && stamps[i] == kNaT && has_digit(cells[i])) out.push_back(static_cast<int64_t>(i));
  return out;
}

// again[j] belongs to cell positions[j], so the positions must lie inside stamps. A refused date
// leaves the stamp there as it was.
size_t keep_plausible_dates(int64_t* stamps, const int64_t* positions, const int64_t* again, size_t k) {
  constexpr int64_t kNanosPerDay = 86400 * kNanosPerSecond;
  const int64_t first = days_from_civil(1900, 1, 1) * kNanosPerDay;
  // The upper bound is exclusive, so the whole of 31 December 2100 is still accepted.
  const int64_t past_last = days_from_civil(2101, 1, 1) * kNanosPerDay;
  size_t kept = 0;
  for (size_t j = 0; j < k; ++j) {
    const int64_t v = again[j];
    if (v == kNaT || v < first || v >= past_last) continue;
    stamps[static_cast<size_t>(positions[j])] = v;
    ++kept;
  }
  return kept;
}

}  // namespace castwise::kern
