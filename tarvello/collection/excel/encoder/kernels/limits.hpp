// Size scan of workbook parts before any full load: an incremental XML
// scanner fed with the inflated bytes of one zip member at a time.  It keeps
// no element tree (a few counters and one tag's state), so any part size
// costs the same small memory, and it stops as soon as a limit is crossed.
// No Python headers.
//
// What it measures follows the readers that load the workbook afterwards:
// - spreadsheetml (openpyxl): the position of every cell of <sheetData>
//   (its "r", or the row and column counters where "r" is absent), the
//   extent of every <mergeCell> and <hyperlink> range, and the <si> entries of the shared strings
//   with the bytes of their text;
// - spreadsheetml, every part: the elements besides the cells of <sheetData>
//   (rows, cells and what a cell holds) and the shared strings' <si> entries
//   (and what they hold), which keep their own bounds; and the <sheet>
//   entries of the workbook's sheet list;
// - OpenDocument (pandas' odf reader): every element, the tables (each one
//   a sheet, nested ones too), and the grid of each <table:table> as the
//   reader writes it out: every row of the table's subtree (those of nested
//   tables too) in document order, the direct cells of each row, repeat
//   counts read as Python's int() reads the attribute's decoded value, and
//   as content a cell with a value type or whose text is "#N/A".
// Element names are matched by their local name (any namespace prefix);
// "<dimension>" and other declared sizes are never read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace encoder::kern {

// Saturating arithmetic on counts that a hostile file makes as large as it
// likes.
inline constexpr int64_t kHuge = int64_t{1} << 62;
int64_t saturating_area(int64_t rows, int64_t cols);

enum class PartFormat : uint8_t { spreadsheetml, opendocument };

struct PartLimits {
  int64_t max_cells = kHuge;       // per sheet: stored cells, grid area, a merged area's extent
  int64_t max_text_bytes = kHuge;  // the shared strings' text
  int64_t max_elements = kHuge;    // the counted elements of a part
  int64_t max_sheets = kHuge;
};

struct PartCounts {
  int64_t cells = 0;     // cell elements (spreadsheetml)
  int64_t elements = 0;  // the elements counted against max_elements
  int64_t sheets = 0;    // <sheet> entries (spreadsheetml), tables (OpenDocument)
  // The grid a sheet of this part spans: its last row and column.  For
  // spreadsheetml the cells holding a value, a formula or inline text, and
  // the merged areas; for OpenDocument the largest table.
  int64_t last_row = 0, last_col = 0;
  int64_t grid_area = 0;   // largest sheet grid of the part
  int64_t grid_total = 0;  // sum over the part's sheets
  // Merged areas: their summed extent and the largest one (1-based,
  // inclusive bounds).
  int64_t merged_total = 0;
  int64_t merge_area = 0;
  int64_t merge_top = 0, merge_left = 0, merge_bottom = 0, merge_right = 0;
  // Hyperlinked ranges: the reader makes a cell for each of their cells.
  int64_t linked_total = 0;
  int64_t strings = 0;       // <si> entries
  int64_t string_bytes = 0;  // their character data, as stored
};

// Which limit the counts of one part cross, if any.
enum class Crossed : uint8_t {
  none,
  stored_cells,
  grid,
  merged_area,
  merged_total,
  linked_total,
  strings,
  string_bytes,
  elements,
  sheets
};
Crossed crossed(const PartCounts& c, PartFormat format, const PartLimits& limits);

class PartScanner {
 public:
  PartScanner(PartFormat format, PartLimits limits);
  // Scans the next bytes of the part.  Returns false once a limit is
  // crossed (the rest of the part need not be read).
  bool feed(const char* data, size_t n);
  const PartCounts& counts() const { return counts_; }

 private:
  enum class State : uint8_t {
    text,
    open,       // after "<"
    name,       // element name of a start or end tag
    attrs,      // inside a start tag, between attributes
    attr_name,  //
    attr_eq,    // after an attribute name, before its quote
    value,      // inside a quoted attribute value
    bang,       // after "<!"
    comment,
    cdata,
    declaration,  // <!DOCTYPE ...> and the like
    pi,           // <? ... ?>
  };
  enum class Name : uint8_t {
    other,
    sheet_data,
    row,
    c,
    v,
    f,
    is,
    merge_cell,
    hyperlink,
    si,
    sheets,
    sheet,
    table,
    table_row,
    table_cell,
    covered_cell,
  };
  enum class Attr : uint8_t { other, r, ref, rows_repeated, columns_repeated, value_type };

  // A streaming reader of an attribute value as Python's int() reads the
  // text the XML parser hands over: UTF-8, entities decoded, whitespace
  // (any the interpreter knows) around an optional sign, digits of any
  // script with single underscores between them.
  struct IntReader {
    enum class Step : uint8_t { lead, sign, digit, underscore, trail, bad };
    Step step = Step::lead;
    bool negative = false;
    int64_t value = 0;
    uint32_t cp = 0;
    int need = 0;  // UTF-8 continuation bytes still to come
    bool in_entity = false;
    std::string entity;
    void reset() { *this = IntReader(); }
    void put(char ch);
    void code_point(uint32_t c);
    // The value, or `fallback` when int() would refuse the text.
    int64_t result(int64_t fallback) const;
  };

  // The decoded text of OpenDocument parts, as far as the "#N/A" test
  // needs it: how many characters were read, and the last four.
  struct TextTracker {
    int64_t count = 0;
    uint32_t last4 = 0;
    int64_t cdata = 0;  // CDATA sections seen (their text is taken as unknown)
    bool in_entity = false;
    std::string entity;
    void put(unsigned char ch);
    void chars(const char* p, size_t n);
    void text(const char* p, size_t n);
  };

  // A streaming reader of "[$]letters[$]digits[:[$]letters[$]digits]" and
  // of plain numbers (digits up to the first other character).
  struct RefReader {
    int64_t col[2] = {0, 0}, row[2] = {0, 0};
    int part = 0;
    bool digits_done[2] = {false, false};
    bool any = false;
    void reset() { *this = RefReader(); }
    void put(char ch);
  };

  void begin_start_tag();
  void start_tag_end(bool self_closing);
  void end_tag();
  void name_chars(const char* p, const char* q);
  void attr_chars(const char* p, const char* q);
  Name classify_name() const;
  Attr classify_attr() const;
  void attr_done();
  void text_bytes(size_t n);
  // One character of a comment or CDATA section, which ends at two `mark`
  // characters followed by '>'.
  void closing_run(char ch, char mark);
  void extend_grid(int64_t row, int64_t col);
  void merged(const RefReader& ref);
  void linked(const RefReader& ref);
  void odf_start(bool self_closing);
  void odf_end();
  void odf_cell_end();
  void odf_row_end();
  void odf_table_end();
  bool over();

  PartFormat format_;
  PartLimits limits_;
  PartCounts counts_;
  bool over_ = false;
  State state_ = State::text;
  bool closing_ = false;  // the tag being read is an end tag
  bool self_close_ = false;
  char quote_ = 0;
  std::string name_;  // local name of the current tag (capped)
  std::string attr_;  // local name of the current attribute (capped)
  bool name_overflow_ = false, attr_overflow_ = false, attr_prefixed_ = false;
  Name tag_ = Name::other;
  Attr attr_kind_ = Attr::other;
  RefReader ref_;
  IntReader int_;
  // Terminator matching of comments, CDATA, declarations and PIs.
  int match_ = 0;
  int bracket_depth_ = 0;
  std::string bang_;

  // Attributes of the start tag being read.
  bool has_r_ = false, has_value_type_ = false;
  RefReader tag_ref_;
  int64_t repeated_ = 1;
  bool has_repeat_ = false;

  // spreadsheetml
  bool in_sheet_data_ = false;
  int64_t row_counter_ = 0, col_counter_ = 0;
  bool in_cell_ = false, cell_content_ = false;
  int64_t cell_row_ = 0, cell_col_ = 0;
  int si_depth_ = 0;
  bool in_sheets_ = false;

  // OpenDocument: the open elements, innermost last, and the frames of
  // the open tables, rows and cells.  A row's position in a table's list
  // is the running count of rows read inside tables (`rows_read_`) less
  // that count at the table's start.
  enum class Open : uint8_t { other, table, row, cell };
  struct TableFrame {
    int64_t rows_at_start = 0;
    int64_t last_content_end = -1;  // running row count after its last content row
    int64_t width = 0;              // longest row written out
  };
  struct RowFrame {
    int64_t end = 0;  // running row count after this row
    int64_t cols = 0, width = 0;
    bool in_table = false;
  };
  struct CellFrame {
    int64_t repeat = 1, text_at = 0, cdata_at = 0;
    bool valued = false, covered = false;
  };
  std::vector<Open> open_;
  std::vector<TableFrame> tables_;
  std::vector<RowFrame> rows_;
  std::vector<CellFrame> cells_;
  int64_t rows_read_ = 0;
  TextTracker text_;
};

// The spreadsheet reference of a cell ("XFD1048576") and of an area.
std::string cell_name(int64_t row, int64_t col);
std::string area_name(int64_t top, int64_t left, int64_t bottom, int64_t right);

}  // namespace encoder::kern
