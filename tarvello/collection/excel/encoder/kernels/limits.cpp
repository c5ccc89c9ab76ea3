#include "kernels/limits.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <tvk/excel.hpp>

namespace encoder::kern {

namespace {

constexpr int64_t kCoordCap = int64_t{1} << 40;
constexpr size_t kNameCap = 32;

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

int64_t saturating_add(int64_t a, int64_t b) { return a > kHuge - b ? kHuge : a + b; }

}  // namespace

int64_t saturating_area(int64_t rows, int64_t cols) {
  if (rows <= 0 || cols <= 0) return 0;
  if (rows > kHuge / cols) return kHuge;
  return rows * cols;
}

Crossed crossed(const PartCounts& c, PartFormat format, const PartLimits& limits) {
  if (c.merge_area > limits.max_cells) return Crossed::merged_area;
  if (c.merged_total > limits.max_cells) return Crossed::merged_total;
  if (c.linked_total > limits.max_cells) return Crossed::linked_total;
  if (c.grid_area > limits.max_cells) return Crossed::grid;
  if (c.cells > limits.max_cells) return Crossed::stored_cells;
  if (c.strings > limits.max_cells) return Crossed::strings;
  if (c.string_bytes > limits.max_text_bytes) return Crossed::string_bytes;
  if (format == PartFormat::opendocument && c.elements > limits.max_cells) return Crossed::elements;
  return Crossed::none;
}

void PartScanner::RefReader::put(char ch) {
  any = true;
  if (ch == ':') {
    part = 1;
  } else if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) {
    col[part] = tvk::push_column_letter(col[part], ch, kCoordCap);
  } else if (ch >= '0' && ch <= '9') {
    if (digits_done[part]) return;
    const int64_t d = ch - '0';
    row[part] = row[part] > (kCoordCap - d) / 10 ? kCoordCap : row[part] * 10 + d;
  } else if (ch != '$') {
    digits_done[part] = true;  // "5.0": the integer part
  }
}

PartScanner::PartScanner(PartFormat format, PartLimits limits) : format_(format), limits_(limits) {
  name_.reserve(kNameCap);
  attr_.reserve(kNameCap);
}

bool PartScanner::over() {
  over_ = crossed(counts_, format_, limits_) != Crossed::none;
  return over_;
}

namespace {

// Appends [p, q) to a qualified name as its local name: a prefix (up to a
// ":") is dropped; a name longer than kNameCap marks `overflow`.
void local_name_chars(const char* p, const char* q, std::string& name, bool& overflow, bool& prefixed) {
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

void PartScanner::name_chars(const char* p, const char* q) {
  bool prefixed = false;
  local_name_chars(p, q, name_, name_overflow_, prefixed);
}

void PartScanner::attr_chars(const char* p, const char* q) {
  local_name_chars(p, q, attr_, attr_overflow_, attr_prefixed_);
}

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
    return Name::other;
  }
  if (n == "table-cell" || n == "covered-table-cell") return Name::table_cell;
  if (n == "table-row") return Name::table_row;
  if (n == "table") return Name::table;
  return Name::other;
}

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
  if (n == "number-columns-repeated" && tag_ == Name::table_cell) return Attr::columns_repeated;
  if (n == "value-type" && tag_ == Name::table_cell) return Attr::value_type;
  return Attr::other;
}

void PartScanner::attr_done() {
  switch (attr_kind_) {
    case Attr::r:
    case Attr::ref:
      has_r_ = ref_.any;
      tag_ref_ = ref_;
      break;
    case Attr::rows_repeated:
    case Attr::columns_repeated:
      repeated_ = std::max<int64_t>(1, ref_.row[0]);
      break;
    case Attr::value_type:
      has_value_type_ = true;
      break;
    case Attr::other:
      break;
  }
}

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

Area area_of(int64_t top, int64_t left, int64_t bottom, int64_t right) {
  if (top > bottom) std::swap(top, bottom);
  if (left > right) std::swap(left, right);
  return {top, left, bottom, right, saturating_area(bottom - top + 1, right - left + 1)};
}

}  // namespace

void PartScanner::linked(const RefReader& ref) {
  const Area a =
      area_of(ref.row[0], ref.col[0], ref.part ? ref.row[1] : ref.row[0], ref.part ? ref.col[1] : ref.col[0]);
  counts_.linked_total = saturating_add(counts_.linked_total, a.cells);
}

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

void PartScanner::odf_cell_done() {
  if (odf_cell_content_) {
    table_last_col_ = std::max(table_last_col_, saturating_add(row_cols_, cell_repeat_));
    row_content_ = true;
  }
  row_cols_ = saturating_add(row_cols_, cell_repeat_);
  in_odf_cell_ = false;
}

void PartScanner::odf_grid() {
  const int64_t area = saturating_area(table_last_row_, table_last_col_);
  if (area > counts_.grid_area) {
    counts_.grid_area = area;
    counts_.last_row = table_last_row_;
    counts_.last_col = table_last_col_;
  }
}

void PartScanner::start_tag_end(bool self_closing) {
  ++counts_.elements;
  if (format_ == PartFormat::spreadsheetml) {
    if (in_cell_ && (tag_ == Name::v || tag_ == Name::f || tag_ == Name::is)) cell_content_ = true;
    switch (tag_) {
      case Name::sheet_data:
        in_sheet_data_ = !self_closing;
        row_counter_ = col_counter_ = 0;
        break;
      case Name::row:
        if (!in_sheet_data_) break;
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
        col_counter_ = col;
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
        if (!self_closing) ++si_depth_;
        break;
      default:
        break;
    }
  } else {
    if (in_odf_cell_) odf_cell_content_ = true;  // text or any other content
    switch (tag_) {
      case Name::table:
        if (self_closing) break;
        in_table_ = true;
        table_rows_ = table_last_row_ = table_last_col_ = 0;
        break;
      case Name::table_row:
        if (!in_table_) break;
        row_repeat_ = repeated_;
        row_cols_ = 0;
        row_content_ = false;
        in_odf_cell_ = false;
        if (self_closing) table_rows_ = saturating_add(table_rows_, row_repeat_);
        break;
      case Name::table_cell:
        if (!in_table_) break;
        cell_repeat_ = repeated_;
        odf_cell_content_ = has_value_type_;
        in_odf_cell_ = true;
        if (self_closing) odf_cell_done();
        break;
      default:
        break;
    }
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
        if (in_cell_ && cell_content_) extend_grid(cell_row_, cell_col_);
        in_cell_ = false;
        break;
      case Name::si:
        if (si_depth_ > 0) --si_depth_;
        break;
      default:
        break;
    }
  } else {
    switch (tag_) {
      case Name::table_cell:
        if (in_odf_cell_) odf_cell_done();
        break;
      case Name::table_row:
        if (!in_table_) break;
        if (in_odf_cell_) odf_cell_done();
        if (row_content_) table_last_row_ = std::max(table_last_row_, saturating_add(table_rows_, row_repeat_));
        table_rows_ = saturating_add(table_rows_, row_repeat_);
        odf_grid();
        break;
      case Name::table:
        if (!in_table_) break;
        odf_grid();
        counts_.grid_total = saturating_add(counts_.grid_total, saturating_area(table_last_row_, table_last_col_));
        in_table_ = false;
        break;
      default:
        break;
    }
  }
  over();
}

void PartScanner::closing_run(char ch, char mark) {
  if (ch == mark) {
    match_ = std::min(match_ + 1, 2);
  } else if (ch == '>' && match_ >= 2) {
    state_ = State::text;
  } else {
    match_ = 0;
  }
}

void PartScanner::text_bytes(size_t n) {
  if (si_depth_ <= 0 || n == 0) return;
  counts_.string_bytes = saturating_add(counts_.string_bytes, static_cast<int64_t>(std::min<size_t>(n, kHuge)));
  over();
}

void PartScanner::begin_start_tag() {
  closing_ = false;
  self_close_ = false;
  has_r_ = has_value_type_ = false;
  tag_ref_.reset();
  repeated_ = 1;
  name_.clear();
  name_overflow_ = false;
}

bool PartScanner::feed(const char* p, size_t n) {
  const char* const end = p + n;
  while (p < end && !over_) {
    switch (state_) {
      case State::text: {
        const void* lt = std::memchr(p, '<', static_cast<size_t>(end - p));
        const char* stop = lt != nullptr ? static_cast<const char*>(lt) : end;
        text_bytes(static_cast<size_t>(stop - p));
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
          state_ = State::value;
        } else if (ch == '>') {
          --p;
          state_ = State::attrs;
        }
        break;
      }
      case State::value: {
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
          attr_done();
          state_ = State::attrs;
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
          state_ = State::cdata;
        } else if (!(bang_.size() < 2 && bang_[0] == '-') && cdata.substr(0, bang_.size()) != bang_) {
          bracket_depth_ = 0;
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

std::string area_name(int64_t top, int64_t left, int64_t bottom, int64_t right) {
  return cell_name(top, left) + ":" + cell_name(bottom, right);
}

}  // namespace encoder::kern
