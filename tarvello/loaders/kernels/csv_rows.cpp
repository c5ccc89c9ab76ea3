/*
 * Splits code-point lines into CSV records and judges from the field counts how well a separator
 * fits and where a table starts. read_rows and read_records share one loop, which feeds a state
 * machine character by character and adds an end mark after each line, so a quoted field can run
 * on into the next line. The scoring and scanning functions work on the resulting counts or
 * records and never go back to the text. No state outlives a call.
 */
#include "kernels/csv_rows.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace loaders::kern {

namespace {

// The reader's states, in the order the interpreter's reader knows them.
// The escape states are unreachable without an escape character.
enum class St { start_record, start_field, in_field, in_quoted, quote_in_quoted, eat_crnl };

// Kept apart from "\n" because a line may or may not carry its own terminator.
constexpr uint32_t kEOL = 0xFFFFFFFEu;  // end of one input line, never a code point

// Fields are always counted, but their text is gathered only when `record` is set. The caller
// feeds kEOL after every line and resets the counters between records.
struct Reader {
  uint32_t delim, quote;
  int64_t limit;
  St state = St::start_record;
  int64_t field_len = 0;
  int64_t fields = 0;
  bool failed = false;
  // The fields of the current record, when their text is wanted.
  std::vector<std::u32string>* record = nullptr;
  std::u32string field;

  void save_field() {
    ++fields;
    // The length is tracked apart from `field`, which stays empty when only counts are wanted.
    field_len = 0;
    if (record != nullptr) {
      record->push_back(std::move(field));
      // A moved-from string has unspecified content, so it is emptied before the next field.
      field.clear();
    }
  }
  bool add_char(uint32_t c) {
    // Only kept characters count: enclosing quotes are free and a doubled quote counts once. With
    // a limit of 3 the fourth character fails.
    if (field_len >= limit) return false;  // "field larger than field limit"
    ++field_len;
    if (record != nullptr) field.push_back(static_cast<char32_t>(c));
    return true;
  }

  // One character (or kEOL); false when the reader raises.
  bool feed(uint32_t c) {
    // With a comma as delimiter, the line a,"b"",c" gives two fields: the first comma saves a, the
    // doubled quote adds one quote and returns to in_quoted, the second comma is plain text there,
    // and kEOL after the closing quote saves b",c.
    switch (state) {
      case St::start_record:
        if (c == kEOL) return true;  // empty line: an empty row
        if (c == '\n' || c == '\r') {
          state = St::eat_crnl;
          return true;
        }
        // Falls through so that this same character is also handled as the first one of a field.
        state = St::start_field;
        [[fallthrough]];
      case St::start_field:
        // A line ending in a delimiter gets a last empty field here: "a," counts two fields.
        if (c == '\n' || c == '\r' || c == kEOL) {
          save_field();
          state = c == kEOL ? St::start_record : St::eat_crnl;
        } else if (c == quote) {
          state = St::in_quoted;
        } else if (c == delim) {
          save_field();
        } else {
          if (!add_char(c)) return false;
          state = St::in_field;
        }
        return true;
      // A quote has no branch of its own here: inside a field that began unquoted it is plain
      // text.
      case St::in_field:
        if (c == '\n' || c == '\r' || c == kEOL) {
          save_field();
          state = c == kEOL ? St::start_record : St::eat_crnl;
        } else if (c == delim) {
          save_field();
          state = St::start_field;
        } else if (!add_char(c)) {
          return false;
        }
        return true;
      case St::in_quoted:
        // The field stays open across lines; a terminator the line carried has already been added
        // as text.
        if (c == kEOL) return true;
        if (c == quote) {
          state = St::quote_in_quoted;
        } else if (!add_char(c)) {
          return false;
        }
        return true;
      case St::quote_in_quoted:
        if (c == quote) {
          if (!add_char(c)) return false;
          state = St::in_quoted;
        } else if (c == delim) {
          save_field();
          state = St::start_field;
        } else if (c == '\n' || c == '\r' || c == kEOL) {
          save_field();
          state = c == kEOL ? St::start_record : St::eat_crnl;
        } else {
          // Text after a closing quote joins the field, so "ab"c reads as abc.
          if (!add_char(c)) return false;
          state = St::in_field;
        }
        return true;
      case St::eat_crnl:
        if (c == '\n' || c == '\r') return true;
        if (c == kEOL) {
          state = St::start_record;
          return true;
        }
        return false;  // "new-line character seen in unquoted field"
    }
    return true;
  }
};

}  // namespace

namespace {

// Reads every line; with `records`, the fields of each row are kept too.
bool read_lines(const Lines& lines, uint32_t delimiter, uint32_t quotechar, int64_t field_limit, std::vector<Row>& rows,
                std::vector<Record>* records) {
  rows.clear();
  if (records != nullptr) records->clear();
  Reader r{delimiter, quotechar, field_limit, St::start_record, 0, 0, false, nullptr, {}};
  Record current;
  if (records != nullptr) r.record = &current;
  auto finish = [&](size_t first) {
    rows.push_back({r.fields, first});
    if (records != nullptr) {
      records->push_back(std::move(current));
      current.clear();
    }
  };
  const size_t n = lines.size();
  size_t k = 0;
  while (k < n) {
    // One record: lines are fed until the reader is back at a record start.
    r.state = St::start_record;
    r.field_len = 0;
    r.fields = 0;
    r.field.clear();
    current.clear();
    const size_t first = k;
    do {
      // After kEOL only an open quote keeps the reader from a record start, so a last line a,"b
      // still yields a row of two fields.
      if (k == n) {
        // Input ended inside a quoted field: the reader keeps what it has.
        if (r.field_len != 0 || r.state == St::in_quoted) {
          r.save_field();
          finish(first);
        }
        return true;
      }
      for (size_t p = lines.starts[k]; p < lines.starts[k + 1]; ++p) {
        // On failure the output keeps the records finished so far, so callers must go by the
        // result.
        if (!r.feed(lines.cps[p])) return false;
      }
      ++k;
      if (!r.feed(kEOL)) return false;
    } while (r.state != St::start_record);
    finish(first);
  }
  return true;
}

}  // namespace

bool read_rows(const Lines& lines, uint32_t delimiter, uint32_t quotechar, int64_t field_limit,
               std::vector<Row>& rows) {
  return read_lines(lines, delimiter, quotechar, field_limit, rows, nullptr);
}

bool read_records(const Lines& lines, uint32_t delimiter, uint32_t quotechar, int64_t field_limit,
                  std::vector<Record>& records) {
  std::vector<Row> rows;
  return read_lines(lines, delimiter, quotechar, field_limit, rows, &records);
}

std::vector<int64_t> nonempty_counts(const std::vector<Row>& rows) {
  std::vector<int64_t> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    if (row.fields > 0) out.push_back(row.fields);
  }
  return out;
}

bool has_outlier(const std::vector<int64_t>& counts, double tolerance) {
  for (size_t k = 1; k < counts.size(); ++k) {
    // A difference equal to the tolerance is no outlier; with fewer than two counts the loop never
    // runs and the answer is false.
    if (std::fabs(static_cast<double>(counts[k] - counts[0])) > tolerance) return true;
  }
  return false;
}

std::optional<Score> separator_score(const std::vector<int64_t>& counts) {
  // Counts 3, 3, 2, 3 score (3, 3): three rows match the first count of three.
  if (counts.empty() || counts[0] <= 1) return std::nullopt;
  Score s{0, counts[0]};
  for (int64_t c : counts) s.consistent += c == counts[0] ? 1 : 0;
  return s;
}

bool is_space(uint32_t c) {
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

size_t count_nonblank(const Lines& lines) {
  size_t n = 0;
  for (size_t k = 0; k < lines.size(); ++k) {
    for (size_t p = lines.starts[k]; p < lines.starts[k + 1]; ++p) {
      if (!is_space(lines.cps[p])) {
        ++n;
        break;
      }
    }
  }
  return n;
}

void split_lines(const uint32_t* text, size_t n, bool translate, size_t max_lines, Lines& out) {
  size_t p = 0;
  // Lines already in `out` count towards `max_lines`. Text ending in a line end gets no extra
  // empty line: "a\n" is one line.
  while (p < n && out.size() < max_lines) {
    size_t q = p;
    while (q < n && text[q] != '\n' && text[q] != '\r') ++q;
    out.cps.insert(out.cps.end(), text + p, text + q);
    if (q < n) {
      size_t end = q + 1;
      if (text[q] == '\r' && end < n && text[end] == '\n') ++end;
      if (translate) {
        out.cps.push_back('\n');
      } else {
        out.cps.insert(out.cps.end(), text + q, text + end);
      }
      q = end;
    }
    out.close_line();
    p = q;
  }
}

Scan scan_table_start(const std::vector<Row>& rows, std::optional<double> tolerance, std::optional<double> min_ok,
                      size_t& line) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const int64_t n = rows[i].fields;
    if (n < 2) continue;
    int64_t agree = 0;
    // The bound is exclusive, so at most five following rows are compared, and fewer near the end.
    const size_t last = std::min(rows.size(), i + 6);
    for (size_t j = i + 1; j < last; ++j) {
      // Reached only when a row follows; for the last row the missing minimum is what fails the
      // scan.
      if (!tolerance) return Scan::failed;
      if (std::fabs(static_cast<double>(rows[j].fields - n)) <= *tolerance) ++agree;
    }
    if (!min_ok) return Scan::failed;
    if (static_cast<double>(agree) >= *min_ok) {
      // A header wider than its rows (unnamed trailing columns) is not
      // preamble: the record just above the run starts the table.
      const bool wider_header = i > 0 && rows[i - 1].fields >= n;
      // With tolerance 0 and a minimum of 2, counts 4, 3, 3, 3 match at the second row, and the
      // wider first row becomes the start. Counts 1, 3, 3, 3 also match at the second row but
      // start there.
      line = rows[wider_header ? i - 1 : i].first_line;
      return Scan::found;
    }
  }
  return Scan::none;
}

std::optional<Score> modal_score(const std::vector<int64_t>& counts) {
  std::vector<int64_t> sorted;
  for (int64_t c : counts) {
    if (c >= 2) sorted.push_back(c);
  }
  if (sorted.empty()) return std::nullopt;
  // Sorting puts equal counts side by side, so the length of each run is its frequency.
  std::sort(sorted.begin(), sorted.end());
  Score best{0, 0};
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    Score here{static_cast<int64_t>(j - i), sorted[i]};
    // On equal frequency the larger count wins: counts 2 and 3 give (1, 3).
    if (here > best) best = here;
    i = j;
  }
  return best;
}

std::optional<Score> steady_score(const std::vector<Record>& records) {
  std::vector<int64_t> counts;
  int64_t with_field = 0;
  for (const Record& r : records) {
    size_t n = r.size();
    while (n > 0 && r[n - 1].empty()) --n;
    if (r.empty()) continue;
    // A record of empty fields alone is trimmed to 0 yet still counted here, so it weighs against
    // the separator.
    ++with_field;
    counts.push_back(static_cast<int64_t>(n));
  }
  auto best = modal_score(counts);
  // Whole-number form of the nine-in-ten test: 18 of 20 records pass (180 against 180), 17 fail.
  if (!best || best->consistent * 10 < with_field * 9) return std::nullopt;
  return best;
}

unsigned newline_kinds(const uint32_t* text, size_t window, size_t n) {
  unsigned kinds = 0;
  // `window` must not exceed `n`, as text[p] is read without a further check.
  for (size_t p = 0; p < window; ++p) {
    if (text[p] == '\n') {
      kinds |= kLF;
    } else if (text[p] == '\r') {
      if (p + 1 < n && text[p + 1] == '\n') {
        kinds |= kCRLF;
        // Steps over the "\n" of the pair so that it is not also reported as kLF.
        ++p;
      } else {
        kinds |= kCR;
      }
    }
  }
  return kinds;
}

}  // namespace loaders::kern
