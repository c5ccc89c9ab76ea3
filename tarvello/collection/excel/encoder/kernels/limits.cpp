/*
 * Scans the XML of a workbook part as it streams in and keeps running counts, stopping as soon as
 * one passes its limit. feed is a state machine over bytes that can pause anywhere, so names,
 * attribute values and entities are gathered in members between calls. A finished tag goes to
 * start_tag_end or end_tag, which update counts_ directly for spreadsheet parts, or through stacks
 * of open tables, rows and cells for OpenDocument. After each such update over() compares the
 * counts with the limits, and feed then ignores further input. Sums and products saturate, so huge
 * declared sizes cannot wrap round to small ones.
 */
#include "kernels/limits.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <tvk/excel.hpp>
#include <tvk/utf8.hpp>

namespace encoder::kern {

namespace {

// Rows, columns and repeat counts stop here, so adding 1 or one more digit cannot overflow. A
// product of two can still exceed 64 bits, which is why areas go through saturating_area.
constexpr int64_t kCoordCap = int64_t{1} << 40;
// Longer names are classed as `other`. The longest name compared, "number-columns-repeated", has
// 23 characters, so a new name must also stay within this cap.
constexpr size_t kNameCap = 32;

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// For b from 0 to kHuge. The test subtracts because a + b itself could overflow.
int64_t saturating_add(int64_t a, int64_t b) { return a > kHuge - b ? kHuge : a + b; }

}  // namespace

// Dividing first avoids the overflow the product could cause. Zero or negative sides give an empty
// area.
int64_t saturating_area(int64_t rows, int64_t cols) {
  if (rows <= 0 || cols <= 0) return 0;
  if (rows > kHuge / cols) return kHuge;
  return rows * cols;
}

// The order decides which limit is named when several are passed at once: a huge merge also
// enlarges the grid but is reported as a merge. A count equal to its limit is still accepted.
Crossed crossed(const PartCounts& c, PartFormat /*format*/, const PartLimits& limits) {
  if (c.merge_area > limits.max_cells) return Crossed::merged_area;
  if (c.merged_total > limits.max_cells) return Crossed::merged_total;
  if (c.linked_total > limits.max_cells) return Crossed::linked_total;
  if (c.grid_area > limits.max_cells) return Crossed::grid;
  if (c.cells > limits.max_cells) return Crossed::stored_cells;
  if (c.strings > limits.max_cells) return Crossed::strings;
  if (c.string_bytes > limits.max_text_bytes) return Crossed::string_bytes;
  if (c.elements > limits.max_elements) return Crossed::elements;
  if (c.sheets > limits.max_sheets) return Crossed::sheets;
  return Crossed::none;
}

// Takes one byte at a time, so a reference may be split between chunks. "$B$5:D9" leaves 5 in
// row[0] and 9 in row[1], with the letters in col[0] and col[1]; without a colon `part` stays 0
// and the second corner is not set.
void PartScanner::RefReader::put(char ch) {
  any = true;
  if (ch == ':') {
    part = 1;
  } else if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) {
    col[part] = tvk::push_column_letter(col[part], ch, kCoordCap);
  } else if (ch >= '0' && ch <= '9') {
    if (digits_done[part]) return;
    const int64_t d = ch - '0';
    // Compares before multiplying, so a long run of digits sticks at the cap.
    row[part] = row[part] > (kCoordCap - d) / 10 ? kCoordCap : row[part] * 10 + d;
  } else if (ch != '$') {
    digits_done[part] = true;  // "5.0": the integer part
  }
}

namespace {

// The character an entity reference stands for ("amp", "#38", "#x26"), or
// -1 for one the XML parser refuses.
int64_t entity_value(const std::string& e) {
  if (e == "lt") return '<';
  if (e == "gt") return '>';
  if (e == "amp") return '&';
  if (e == "quot") return '"';
  if (e == "apos") return '\'';
  if (e.size() < 2 || e[0] != '#') return -1;
  const bool hex = e[1] == 'x';
  int64_t v = 0;
  for (size_t i = hex ? 2 : 1; i < e.size(); ++i) {
    const char ch = e[i];
    int d = -1;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    if (hex && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    if (hex && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    if (d < 0) return -1;
    v = v * (hex ? 16 : 10) + d;
    // Checked after each digit, so `v` stays small however many digits follow.
    if (v > 0x10FFFF) return -1;
  }
  // "#" or "#x" with no digits after it is refused. "#38" and "#x26" both give 38.
  return e.size() > (hex ? 2u : 1u) ? v : -1;
}

// Bounds the memory an unterminated reference can take.
constexpr size_t kEntityCap = 16;
// The four characters packed first to last, in the same byte order in which TextTracker shifts
// them into last4.
constexpr uint32_t kNotAvailable = (uint32_t{'#'} << 24) | (uint32_t{'N'} << 16) | (uint32_t{'/'} << 8) | 'A';

}  // namespace

// Turns the raw bytes of an attribute value into code points, resolving entities and UTF-8
// sequences, and passes them to code_point. "&#49;0" arrives as '1' and '0' and so reads as 10.
// Unfinished entities and sequences are kept in members until the next byte.
void PartScanner::IntReader::put(char ch) {
  if (in_entity) {
    if (ch == ';') {
      in_entity = false;
      const int64_t v = entity_value(entity);
      if (v < 0) {
        step = Step::bad;
      } else {
        code_point(static_cast<uint32_t>(v));
      }
    } else if (entity.size() < kEntityCap) {
      entity.push_back(ch);
    } else {
      step = Step::bad;
    }
    return;
  }
  const auto b = static_cast<unsigned char>(ch);
  // Inside a multi-byte sequence: `need` counts the continuation bytes still due, each adding six
  // bits.
  if (need > 0) {
    if ((b & 0xC0u) != 0x80u) {
      step = Step::bad;
      need = 0;
      return;
    }
    cp = (cp << 6) | (b & 0x3Fu);
    if (--need == 0) code_point(cp);
    return;
  }
  if (ch == '&') {
    in_entity = true;
    entity.clear();
  } else if (b < 0x80) {
    code_point(b);  // tab, line feed and carriage return read as spaces: all blanks to int()
  } else if ((b & 0xE0u) == 0xC0u) {
    cp = b & 0x1Fu;
    need = 1;
  } else if ((b & 0xF0u) == 0xE0u) {
    cp = b & 0x0Fu;
    need = 2;
  } else if ((b & 0xF8u) == 0xF0u) {
    cp = b & 0x07u;
    need = 3;
  } else {
    step = Step::bad;
  }
}

// Follows the grammar of Python's int(): blanks, an optional sign, digits with single underscores
// between them, blanks. "1_000" reads as 1000, while "1__0" goes to `bad`, which no later
// character leaves.
void PartScanner::IntReader::code_point(uint32_t c) {
  const bool space = tvk::is_space(c);
  const int d = tvk::decimal_value(c);
  auto digit = [&] {
    value = value > (kCoordCap - d) / 10 ? kCoordCap : value * 10 + d;
    step = Step::digit;
  };
  switch (step) {
    case Step::lead:
      if (space) return;
      if (c == '+' || c == '-') {
        negative = c == '-';
        step = Step::sign;
      } else if (d >= 0) {
        digit();
      } else {
        step = Step::bad;
      }
      return;
    case Step::sign:
    case Step::underscore:
      if (d >= 0) {
        digit();
      } else {
        step = Step::bad;
      }
      return;
    case Step::digit:
      if (d >= 0) {
        digit();
      } else if (c == '_') {
        step = Step::underscore;
      } else if (space) {
        step = Step::trail;
      } else {
        step = Step::bad;
      }
      return;
    case Step::trail:
      if (!space) step = Step::bad;
      return;
    case Step::bad:
      return;
  }
}

// A value that breaks off in an entity, a UTF-8 sequence, a sign or an underscore gives the
// fallback, as does an empty one.
int64_t PartScanner::IntReader::result(int64_t fallback) const {
  if (need > 0 || in_entity || (step != Step::digit && step != Step::trail)) return fallback;
  return negative ? -value : value;
}

// last4 is a sliding window: each byte pushes the older ones up, so its low 32 bits hold the
// latest four.
void PartScanner::TextTracker::put(unsigned char ch) {
  count = saturating_add(count, 1);
  last4 = (last4 << 8) | ch;
}

void PartScanner::TextTracker::chars(const char* p, size_t n) {
  count = saturating_add(count, static_cast<int64_t>(std::min<size_t>(n, kHuge)));
  // Earlier bytes would be shifted out of the window anyway, so long text costs no more than four
  // steps.
  for (size_t i = n > 4 ? n - 4 : 0; i < n; ++i) last4 = (last4 << 8) | static_cast<unsigned char>(p[i]);
}

// Handles text between tags in whole runs up to the next '&'. An entity counts as one character,
// so "#N&#47;A" gives the same count and window as "#N/A"; one cut by the end of a chunk is
// continued in the next call.
void PartScanner::TextTracker::text(const char* p, size_t n) {
  const char* const end = p + n;
  while (p < end) {
    if (in_entity) {
      const char ch = *p++;
      if (ch != ';') {
        // One character beyond the cap is kept, so that an overlong entity can be told from one
        // that just fits.
        if (entity.size() <= kEntityCap) entity.push_back(ch);
        continue;
      }
      in_entity = false;
      const int64_t v = entity.size() > kEntityCap ? -1 : entity_value(entity);
      put(v >= 0 && v < 0x80 ? static_cast<unsigned char>(v) : 0x80);  // no other character is part of "#N/A"
      continue;
    }
    const void* amp = std::memchr(p, '&', static_cast<size_t>(end - p));
    const char* stop = amp != nullptr ? static_cast<const char*>(amp) : end;
    chars(p, static_cast<size_t>(stop - p));
    p = stop;
    if (amp != nullptr) {
      in_entity = true;
      entity.clear();
      ++p;
    }
  }
}

PartScanner::PartScanner(PartFormat format, PartLimits limits) : format_(format), limits_(limits) {
  name_.reserve(kNameCap);
  attr_.reserve(kNameCap);
}

// Run after each counted tag or piece of text. It sets over_, which ends the loop in feed.
bool PartScanner::over() {
  over_ = crossed(counts_, format_, limits_) != Crossed::none;
  return over_;
}

namespace {

// Appends [p, q) to a qualified name as its local name: a prefix (up to a
// ":") is dropped; a name longer than kNameCap marks `overflow`.
void local_name_chars(const char* p, const char* q, std::string& name, bool& overflow, bool& prefixed) {
  // Searching back from the end finds the last colon. Clearing `name` also drops a prefix from
  // earlier chunks: "ta" followed by "ble:table-row" leaves "table-row". An overlong prefix is
  // forgiven in the same way.
  for (const char* colon = q; colon > p; --colon) {
    if (colon[-1] == ':') {
      name.clear();
      overflow = false;
      prefixed = true;
      p = colon;
      break;
    }
  }
  const size_t n = static_cast<size_t>(q - p);
  if (name.size() + n > kNameCap) {
    overflow = true;
    return;
  }
  name.append(p, n);
}

}  // namespace

// For elements the prefix plays no part, so the flag is dropped here; for attributes it is kept,
// because classify_attr tests it.
void PartScanner::name_chars(const char* p, const char* q) {
  bool prefixed = false;
  local_name_chars(p, q, name_, name_overflow_, prefixed);
}

void PartScanner::attr_chars(const char* p, const char* q) {
  local_name_chars(p, q, attr_, attr_overflow_, attr_prefixed_);
}

// Needs the complete local name, so feed calls it only once it has seen the character that ends
// the name.
PartScanner::Name PartScanner::classify_name() const {
  if (name_overflow_) return Name::other;
  const std::string_view n = name_;
  if (format_ == PartFormat::spreadsheetml) {
    if (n == "c") return Name::c;
    if (n == "row") return Name::row;
    if (n == "v") return Name::v;
    if (n == "f") return Name::f;
    if (n == "is") return Name::is;
    if (n == "si") return Name::si;
    if (n == "sheetData") return Name::sheet_data;
    if (n == "mergeCell") return Name::merge_cell;
    if (n == "hyperlink") return Name::hyperlink;
    if (n == "sheets") return Name::sheets;
    if (n == "sheet") return Name::sheet;
    return Name::other;
  }
  if (n == "table-cell") return Name::table_cell;
  if (n == "covered-table-cell") return Name::covered_cell;
  if (n == "table-row") return Name::table_row;
  if (n == "table") return Name::table;
  return Name::other;
}

// The answer depends on the element, so tag_ must already be set. An "r" on anything but a cell or
// row is ignored, and its value is then skipped quickly.
PartScanner::Attr PartScanner::classify_attr() const {
  if (attr_overflow_) return Attr::other;
  const std::string_view n = attr_;
  if (format_ == PartFormat::spreadsheetml) {
    // openpyxl reads the unprefixed attributes only.
    if (attr_prefixed_) return Attr::other;
    if (n == "r" && (tag_ == Name::c || tag_ == Name::row)) return Attr::r;
    if (n == "ref" && (tag_ == Name::merge_cell || tag_ == Name::hyperlink)) return Attr::ref;
    return Attr::other;
  }
  if (n == "number-rows-repeated" && tag_ == Name::table_row) return Attr::rows_repeated;
  if (n == "number-columns-repeated" && (tag_ == Name::table_cell || tag_ == Name::covered_cell)) {
    return Attr::columns_repeated;
  }
  if (n == "value-type" && tag_ == Name::table_cell) return Attr::value_type;
  return Attr::other;
}

void PartScanner::attr_done() {
  switch (attr_kind_) {
    case Attr::r:
    case Attr::ref:
      // An empty attribute counts as absent, so the position falls back to the running counters.
      has_r_ = ref_.any;
      tag_ref_ = ref_;
      break;
    case Attr::rows_repeated:
    case Attr::columns_repeated: {
      // A value int() refuses fails the reader, which then writes nothing
      // out; a negative count writes no cell.  Of two such attributes (in
      // different namespaces) the larger counts.
      const int64_t v = std::max<int64_t>(0, int_.result(1));
      repeated_ = has_repeat_ ? std::max(repeated_, v) : v;
      has_repeat_ = true;
      break;
    }
    case Attr::value_type:
      // Its presence is enough; the value is not looked at.
      has_value_type_ = true;
      break;
    case Attr::other:
      break;
  }
}

// The grid is the rectangle from (1, 1) to the largest row and column seen: cells in row 3, column
// 3 and in row 10, column 1 give 10 x 3 = 30, however few cells are stored.
void PartScanner::extend_grid(int64_t row, int64_t col) {
  counts_.last_row = std::max(counts_.last_row, row);
  counts_.last_col = std::max(counts_.last_col, col);
  counts_.grid_area = saturating_area(counts_.last_row, counts_.last_col);
  counts_.grid_total = counts_.grid_area;
}

namespace {

struct Area {
  int64_t top, left, bottom, right, cells;
};

// Accepts corners in either order. Rows 9 to 5 and columns 4 to 2 become 5-9 and 2-4; both ends
// are included, so the area is 5 x 3 = 15.
Area area_of(int64_t top, int64_t left, int64_t bottom, int64_t right) {
  if (top > bottom) std::swap(top, bottom);
  if (left > right) std::swap(left, right);
  return {top, left, bottom, right, saturating_area(bottom - top + 1, right - left + 1)};
}

}  // namespace

// A reference without a colon uses its one corner twice and counts as one cell.
void PartScanner::linked(const RefReader& ref) {
  const Area a =
      area_of(ref.row[0], ref.col[0], ref.part ? ref.row[1] : ref.row[0], ref.part ? ref.col[1] : ref.col[0]);
  counts_.linked_total = saturating_add(counts_.linked_total, a.cells);
}

// Adds to the total of all merges and keeps the corners of the largest one, so it can be named
// later.
void PartScanner::merged(const RefReader& ref) {
  const Area a =
      area_of(ref.row[0], ref.col[0], ref.part ? ref.row[1] : ref.row[0], ref.part ? ref.col[1] : ref.col[0]);
  const int64_t top = a.top, left = a.left, bottom = a.bottom, right = a.right, area = a.cells;
  counts_.merged_total = saturating_add(counts_.merged_total, area);
  if (area > counts_.merge_area) {
    counts_.merge_area = area;
    counts_.merge_top = top;
    counts_.merge_left = left;
    counts_.merge_bottom = bottom;
    counts_.merge_right = right;
  }
  // The fill writes every cell of the area.
  extend_grid(bottom, right);
}

namespace {

// Rows up to the last one with content, times the widest row. Empty rows between filled ones
// count, trailing ones do not; -1 marks a table without content.
template <class Frame>
int64_t table_area(const Frame& t) {
  return t.last_content_end < 0 ? 0 : saturating_area(t.last_content_end - t.rows_at_start, t.width);
}

}  // namespace

// Pushes one entry on open_ for each element, with `other` for those that do not matter, so that
// each end tag pops its own start. Tables, rows and cells also push a frame on their own stack,
// which the matching end method pops; the two must stay in step.
void PartScanner::odf_start(bool self_closing) {
  Open kind = Open::other;
  switch (tag_) {
    case Name::table:
      ++counts_.sheets;
      tables_.push_back(TableFrame{rows_read_, -1, 0});
      kind = Open::table;
      break;
    case Name::table_row: {
      RowFrame row;
      row.in_table = !tables_.empty();
      // The row counter runs on across tables and advances by the repeat count at the start of the
      // row. `end` is therefore the last row this element stands for, and frames can be compared
      // directly.
      if (row.in_table) rows_read_ = saturating_add(rows_read_, repeated_);
      row.end = rows_read_;
      rows_.push_back(row);
      kind = Open::row;
      break;
    }
    case Name::table_cell:
    case Name::covered_cell:
      // The reader takes the cells that are children of a row.
      if (open_.empty() || open_.back() != Open::row) break;
      // Remembers where the text counters stood, so that odf_cell_end can tell how much text came
      // inside this cell.
      cells_.push_back(CellFrame{repeated_, text_.count, text_.cdata, tag_ == Name::table_cell && has_value_type_,
                                 tag_ == Name::covered_cell});
      kind = Open::cell;
      break;
    default:
      break;
  }
  open_.push_back(kind);
  // A self-closing element gets no end tag, so its entry has to be popped here.
  if (self_closing) odf_end();
}

// Goes by nesting, not by the name in the end tag. A surplus end tag is ignored.
void PartScanner::odf_end() {
  if (open_.empty()) return;
  const Open kind = open_.back();
  open_.pop_back();
  switch (kind) {
    case Open::table:
      odf_table_end();
      break;
    case Open::row:
      odf_row_end();
      break;
    case Open::cell:
      odf_cell_end();
      break;
    case Open::other:
      break;
  }
}

void PartScanner::odf_cell_end() {
  const CellFrame cell = cells_.back();
  cells_.pop_back();
  // A covered cell is always empty; a table cell holds a value when it has
  // a value type, or when its text is "#N/A" (the reader's missing value).
  const bool not_available =
      text_.cdata != cell.cdata_at || (text_.count - cell.text_at == 4 && (text_.last4 & 0xFFFFFFFFu) == kNotAvailable);
  const bool content = !cell.covered && (cell.valued || not_available);
  RowFrame& row = rows_.back();
  row.cols = saturating_add(row.cols, cell.repeat);
  // Three empty cells, then a valued one repeated twice, give width 5; a thousand empty cells
  // after that leave it at 5.
  if (content) row.width = row.cols;  // the empty cells before it are written out with it
}

void PartScanner::odf_row_end() {
  const RowFrame row = rows_.back();
  rows_.pop_back();
  if (!row.in_table || tables_.empty()) return;
  TableFrame& table = tables_.back();
  table.width = std::max(table.width, row.width);
  // Moves only for a row with content: a filled row, 100 empty ones and another filled row put the
  // end at 102, while empty rows after that add nothing.
  if (row.width > 0) table.last_content_end = std::max(table.last_content_end, row.end);
  const int64_t area = table_area(table);
  if (area > counts_.grid_area) {
    counts_.grid_area = area;
    counts_.last_row = table.last_content_end - table.rows_at_start;
    counts_.last_col = table.width;
  }
}

// Each table adds its final area to grid_total, while grid_area keeps the largest single one, with
// its extent in last_row and last_col.
void PartScanner::odf_table_end() {
  const TableFrame table = tables_.back();
  tables_.pop_back();
  counts_.grid_total = saturating_add(counts_.grid_total, table_area(table));
  if (tables_.empty()) return;
  // The rows of a nested table are rows of the tables around it as well.
  TableFrame& outer = tables_.back();
  // Row numbers share one running counter, so the inner table's end can be taken over without
  // conversion.
  outer.width = std::max(outer.width, table.width);
  outer.last_content_end = std::max(outer.last_content_end, table.last_content_end);
  const int64_t area = table_area(outer);
  if (area > counts_.grid_area) {
    counts_.grid_area = area;
    counts_.last_row = outer.last_content_end - outer.rows_at_start;
    counts_.last_col = outer.width;
  }
}

// Runs at the '>' of a start tag, when the attributes are complete. For spreadsheet parts it
// updates the position flags and counters, for OpenDocument it passes the tag to odf_start.
void PartScanner::start_tag_end(bool self_closing) {
  if (format_ == PartFormat::spreadsheetml) {
    // The cells of a sheet (rows, cells and their content) and the shared
    // strings' entries keep bounds of their own.
    const bool cell_data = in_sheet_data_ && (tag_ == Name::row || tag_ == Name::c || in_cell_);
    if (!cell_data && tag_ != Name::si && si_depth_ == 0) ++counts_.elements;
    if (in_cell_ && (tag_ == Name::v || tag_ == Name::f || tag_ == Name::is)) cell_content_ = true;
    switch (tag_) {
      case Name::sheet_data:
        in_sheet_data_ = !self_closing;
        row_counter_ = col_counter_ = 0;
        break;
      case Name::row:
        if (!in_sheet_data_) break;
        // A row without a number follows the one before it. Its cells start again at column 1.
        row_counter_ = has_r_ ? tag_ref_.row[0] : std::min(row_counter_ + 1, kCoordCap);
        col_counter_ = 0;
        break;
      case Name::c: {
        if (!in_sheet_data_) break;
        ++counts_.cells;
        int64_t row = row_counter_, col = 0;
        if (has_r_) {
          row = tag_ref_.row[0];
          col = tag_ref_.col[0];
        } else {
          col = std::min(col_counter_ + 1, kCoordCap);
        }
        // The next cell without a reference continues from here: after one in column 3 it takes
        // column 4.
        col_counter_ = col;
        // A self-closing cell counts as stored, but being empty it does not extend the grid; that
        // happens in end_tag, once content has been seen.
        in_cell_ = !self_closing;
        cell_content_ = false;
        cell_row_ = row;
        cell_col_ = col;
        break;
      }
      case Name::merge_cell:
        if (has_r_) merged(tag_ref_);
        break;
      case Name::hyperlink:
        if (has_r_) linked(tag_ref_);
        break;
      case Name::si:
        ++counts_.strings;
        // While the depth is above zero, text counts towards string_bytes and nested tags are not
        // counted as elements.
        if (!self_closing) ++si_depth_;
        break;
      case Name::sheets:
        in_sheets_ = !self_closing;
        break;
      case Name::sheet:
        if (in_sheets_) ++counts_.sheets;
        break;
      default:
        break;
    }
  } else {
    ++counts_.elements;
    odf_start(self_closing);
  }
  over();
}

void PartScanner::end_tag() {
  if (format_ == PartFormat::spreadsheetml) {
    switch (tag_) {
      case Name::sheet_data:
        in_sheet_data_ = false;
        break;
      case Name::c:
        // Left until the end of the cell because only then is it known whether it held a value,
        // formula or inline string.
        if (in_cell_ && cell_content_) extend_grid(cell_row_, cell_col_);
        in_cell_ = false;
        break;
      case Name::si:
        if (si_depth_ > 0) --si_depth_;
        break;
      case Name::sheets:
        in_sheets_ = false;
        break;
      default:
        break;
    }
  } else {
    odf_end();
  }
  over();
}

// Ends a comment at "-->" and a CDATA section at "]]>". The count stays at 2 for longer runs, so
// "]]]>" ends the section too.
void PartScanner::closing_run(char ch, char mark) {
  if (ch == mark) {
    match_ = std::min(match_ + 1, 2);
  } else if (ch == '>' && match_ >= 2) {
    state_ = State::text;
  } else {
    match_ = 0;
  }
}

// Counts shared-string text as bytes in the file, before entities are resolved: "&amp;" counts as
// 5.
void PartScanner::text_bytes(size_t n) {
  if (si_depth_ <= 0 || n == 0) return;
  counts_.string_bytes = saturating_add(counts_.string_bytes, static_cast<int64_t>(std::min<size_t>(n, kHuge)));
  over();
}

// Clears what belongs to a single tag, so that no attribute carries over to the next. The repeat
// count starts at 1, the meaning of a missing attribute. Closing tags go through here as well.
void PartScanner::begin_start_tag() {
  closing_ = false;
  self_close_ = false;
  has_r_ = has_value_type_ = has_repeat_ = false;
  tag_ref_.reset();
  repeated_ = 1;
  name_.clear();
  name_overflow_ = false;
}

// Returns false once a limit is passed; the rest of the chunk is then left unread, and so are
// later chunks. Each state either uses up input or changes state, so the loop moves forward even
// with chunks of one byte.
bool PartScanner::feed(const char* p, size_t n) {
  const char* const end = p + n;
  while (p < end && !over_) {
    switch (state_) {
      case State::text: {
        const void* lt = std::memchr(p, '<', static_cast<size_t>(end - p));
        const char* stop = lt != nullptr ? static_cast<const char*>(lt) : end;
        text_bytes(static_cast<size_t>(stop - p));
        if (format_ == PartFormat::opendocument) text_.text(p, static_cast<size_t>(stop - p));
        p = stop;
        if (lt != nullptr) {
          state_ = State::open;
          ++p;
        }
        break;
      }
      case State::open: {
        const char ch = *p++;
        if (ch == '/') {
          begin_start_tag();
          closing_ = true;
          state_ = State::name;
        } else if (ch == '!') {
          bang_.clear();
          state_ = State::bang;
        } else if (ch == '?') {
          match_ = 0;
          state_ = State::pi;
        } else {
          begin_start_tag();
          // The character belongs to the name, so it is put back for the next state to read.
          --p;
          state_ = State::name;
        }
        break;
      }
      case State::name: {
        const char* q = p;
        while (q < end && !is_space(*q) && *q != '/' && *q != '>') ++q;
        name_chars(p, q);
        p = q;
        // Reaching the end of the chunk does not end the name; the state stays and the next call
        // appends to it.
        if (q < end) {
          tag_ = classify_name();
          state_ = State::attrs;  // the character is read there
        }
        break;
      }
      case State::attrs: {
        while (p < end && is_space(*p)) ++p;
        if (p == end) break;
        const char ch = *p++;
        if (ch == '>') {
          state_ = State::text;
          if (closing_) {
            end_tag();
          } else {
            start_tag_end(self_close_);
          }
        } else if (ch == '/') {
          self_close_ = true;
        } else if (!closing_) {
          // A slash closes the element only if no further attribute follows it.
          self_close_ = false;
          attr_.clear();
          attr_overflow_ = false;
          attr_prefixed_ = false;
          --p;
          state_ = State::attr_name;
        }
        break;
      }
      case State::attr_name: {
        const char* q = p;
        while (q < end && *q != '=' && !is_space(*q) && *q != '>' && *q != '/') ++q;
        attr_chars(p, q);
        p = q;
        if (q < end) {
          attr_kind_ = classify_attr();
          state_ = (*q == '>' || *q == '/') ? State::attrs : State::attr_eq;
        }
        break;
      }
      case State::attr_eq: {
        const char ch = *p++;
        if (ch == '"' || ch == '\'') {
          quote_ = ch;
          ref_.reset();
          int_.reset();
          state_ = State::value;
        } else if (ch == '>') {
          --p;
          state_ = State::attrs;
        }
        break;
      }
      case State::value: {
        // Values that do not matter are skipped in one search for the closing quote. Either way a
        // '>' inside quotes does not end the tag.
        if (attr_kind_ == Attr::other) {
          const void* q = std::memchr(p, quote_, static_cast<size_t>(end - p));
          if (q == nullptr) {
            p = end;
            break;
          }
          p = static_cast<const char*>(q) + 1;
          state_ = State::attrs;
          break;
        }
        const char ch = *p++;
        if (ch == quote_) {
          // The readers are reset at the next opening quote, so their result has to be taken over
          // now.
          attr_done();
          state_ = State::attrs;
        } else if (attr_kind_ == Attr::rows_repeated || attr_kind_ == Attr::columns_repeated) {
          int_.put(ch);
        } else {
          ref_.put(ch);
        }
        break;
      }
      case State::bang: {
        bang_.push_back(*p++);
        constexpr std::string_view cdata = "[CDATA[";
        if (bang_ == "--") {
          match_ = 0;
          state_ = State::comment;
        } else if (bang_ == cdata) {
          match_ = 0;
          ++text_.cdata;
          state_ = State::cdata;
        } else if (!(bang_.size() < 2 && bang_[0] == '-') && cdata.substr(0, bang_.size()) != bang_) {
          bracket_depth_ = 0;
          // The characters gathered so far are not read again, so their brackets are counted here.
          // Until the brackets balance, a '>' belongs to the inner part of a DOCTYPE and does not
          // end it.
          for (char ch : bang_) bracket_depth_ += ch == '[' ? 1 : (ch == ']' ? -1 : 0);
          state_ = bang_.back() == '>' && bracket_depth_ <= 0 ? State::text : State::declaration;
        }
        break;
      }
      case State::comment:
        closing_run(*p++, '-');
        break;
      case State::cdata:
        text_bytes(1);
        closing_run(*p++, ']');
        break;
      case State::declaration: {
        const char ch = *p++;
        if (ch == '[') {
          ++bracket_depth_;
        } else if (ch == ']') {
          --bracket_depth_;
        } else if (ch == '>' && bracket_depth_ <= 0) {
          state_ = State::text;
        }
        break;
      }
      case State::pi: {
        const char ch = *p++;
        // match_ is 1 only directly after a '?', so a lone '>' inside the instruction does not end
        // it.
        if (ch == '>' && match_ == 1) {
          state_ = State::text;
        } else {
          match_ = ch == '?' ? 1 : 0;
        }
        break;
      }
    }
  }
  return !over_;
}

std::string cell_name(int64_t row, int64_t col) { return tvk::column_letters(col) + std::to_string(row); }

// Writes both corners even for a single cell, top left first, joined by a colon.
std::string area_name(int64_t top, int64_t left, int64_t bottom, int64_t right) {
  return cell_name(top, left) + ":" + cell_name(bottom, right);
}

}  // namespace encoder::kern
