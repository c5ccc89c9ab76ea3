// Response completion: an answer that covers only the sample is extended to
// the whole table, as an ordinary table (tidy columns are columns of the
// source) or a transposed one (tidy columns are its rows).
#include <optional>

#include "sheetkit.hpp"

namespace sheetkit {

namespace {

// Rewrites the entry list of an answer in place through two pairs of passes: one pass of a pair
// lengthens existing ranges, the other appends entries for columns or rows the answer does not
// reach. complete_response looks at the last entries to pick the pair and the order in which its
// passes run. Ranges are read from text into a Box through the Grid and written back as text, so
// the Python list itself carries the state from one pass to the next.
constexpr int64_t kLastItemsToCheckTransposition = 3;

// Holds a reference to the Python list, so append changes the answer even through a const Entries,
// and size() reads the current length. last_from() is clamped at 0: five entries give 2, two
// entries give 0.
struct Entries {
  py::object list;  // the answer's own list, changed in place
  int64_t size() const { return static_cast<int64_t>(py::len(list)); }
  py::object at(int64_t k) const { return list[py::int_(k)]; }
  int64_t last_from() const { return std::max<int64_t>(size() - kLastItemsToCheckTransposition, 0); }
  void append(py::handle name, const Box& box, bool transpose) const {
    list.attr("append")(tv::own_attr("NewTableStructure")(py::arg("column_name") = name,
                                                          py::arg("data_range") = tv::text(range_text(box)),
                                                          py::arg("transpose") = transpose));
  }
};

Entries entries_of(py::handle structure) { return {structure.attr("table_structures")}; }

Box converted(const Grid& grid, py::handle entry) { return grid.convert(entry.attr("data_range")); }

void set_range(py::handle entry, const Box& box) { py::setattr(entry, "data_range", tv::text(range_text(box))); }

// Only a range one column wide that ends exactly on row sample_rows is extended. With 20 sample
// rows and a grid of 100, an end row of 20 becomes 100, while an end row of 12 keeps its text.
py::object expand_rows(py::handle structure, const Grid& grid) {
  const Entries entries = entries_of(structure);
  const int64_t sample_rows = sample_size().first;
  for (int64_t k = 0; k < entries.size(); ++k) {
    py::object entry = entries.at(k);
    Box b = converted(grid, entry);
    if (b.single_column() && b.end_row == sample_rows) {
      // One past the last row: the selection cuts it back.
      b.end_row = grid.rows();
      set_range(entry, b);
    }
  }
  return py::reinterpret_borrow<py::object>(structure);
}

// The comparison takes one off the count, unlike the row test in expand_rows: with 10 sample
// columns, a single-row range ending on column 9 is extended.
py::object expand_rows_transposed(py::handle structure, const Grid& grid) {
  const Entries entries = entries_of(structure);
  const int64_t sample_cols = sample_size().second;
  for (int64_t k = 0; k < entries.size(); ++k) {
    py::object entry = entries.at(k);
    Box b = converted(grid, entry);
    if (b.single_row() && b.end_col == sample_cols - 1) {
      b.end_col = grid.cols();
      set_range(entry, b);
    }
  }
  return py::reinterpret_borrow<py::object>(structure);
}

// Subtracts header_offset and clamps at 0: with an offset of 2, "3" gives row 1 and "1" gives row
// 0. "None" in any letter case gives row 0 without a message.
int64_t header_row(py::handle structure, int64_t header_offset) {
  py::object index = structure.attr("column_names_index");
  if (tv::utf8_lossless(index.attr("lower")()) == "none") return 0;
  try {
    py::object number = tv::builtins.attr("int")(index);
    return std::max<int64_t>(number.cast<int64_t>() - header_offset, 0);
  } catch (py::error_already_set& e) {
    // int() raises ValueError for text that is not a number, which falls through to the message
    // and row 0; other errors reach the caller.
    if (!e.matches(PyExc_ValueError)) throw;
  }
  say_level("ERROR", "The column_names_index detected by the LLM (" + text_of(index) +
                         ") should be an integer or 'None' when the table is not transposed. We "
                         "will consider that the header row is 0.");
  return 0;
}

// Takes the entries already present as the leading grid columns, one each: five entries on an
// eight-column grid append columns 5, 6 and 7. Their rows run from the smallest start to the
// largest end of the single-column ranges among the last three entries.
py::object expand_columns(py::handle structure, const Grid& grid, int64_t header_offset) {
  const Entries entries = entries_of(structure);
  std::optional<std::pair<int64_t, int64_t>> span;  // rows of the added columns
  for (int64_t k = entries.last_from(); k < entries.size(); ++k) {
    const Box b = converted(grid, entries.at(k));
    if (!b.single_column()) continue;
    if (!span)
      span = {b.start_row, b.end_row};
    else
      span = {std::min(b.start_row, span->first), std::max(b.end_row, span->second)};
  }
  const int64_t header = header_row(structure, header_offset);
  const int64_t cols = grid.cols();
  // A missing span matters only once there is a column to add, so an answer with an entry for
  // every column passes without the error.
  for (int64_t index = entries.size(); index < cols; ++index) {
    py::object name = grid.cell(header, index);
    if (!span)
      tv::value_error(
          "The answer has no single-column range among its last entries to extend to the "
          "table's remaining columns");
    entries.append(name, {span->first, index, span->second, index}, false);
  }
  return py::reinterpret_borrow<py::object>(structure);
}

py::object expand_columns_transposed(py::handle structure, const Grid& grid) {
  py::object index = structure.attr("column_names_index");
  if (!tv::truthy(index.attr("lower")().attr("isalpha")())) {
    say_level("ERROR", "The column_names_index detected by the LLM (" + text_of(index) +
                           ") should be a column letter when the table is transposed. We will "
                           "consider that the header column is A.");
  }
  const Entries entries = entries_of(structure);
  // Without entries the loop below would leave last at its default value and span unset.
  if (entries.size() == 0) return py::reinterpret_borrow<py::object>(structure);
  std::optional<std::pair<int64_t, int64_t>> span;  // columns of the added rows
  Box last;
  for (int64_t k = entries.last_from(); k < entries.size(); ++k) {
    last = converted(grid, entries.at(k));
    if (!last.single_row()) continue;
    if (!span)
      span = {last.start_col, last.end_col};
    else
      span = {std::min(last.start_col, span->first), std::max(last.end_col, span->second)};
  }
  // After the loop, last is the box of the final entry. If it is a single row it has also set
  // span, so the dereferences below have a value.
  if (!last.single_row() || last.start_row != sample_size().first) return py::reinterpret_borrow<py::object>(structure);
  // Line L of the grid is its row L - 1: the entry it gets takes that row's
  // first cell as its name and the row's cells over the span as its values.
  const int64_t rows = grid.rows();
  for (int64_t line = entries.size() + 1; line <= rows; ++line) {
    py::object name = grid.cell(line - 1, 0);
    entries.append(name, {line - 1, span->first, line - 1, span->second}, true);
  }
  return py::reinterpret_borrow<py::object>(structure);
}

using Expansion = py::object (*)(py::handle, const Grid&);

// Expansion is a plain function pointer, so a lambda passed as expand must not capture anything.
void def_expansion(py::module_& m, const char* name, Expansion expand, const char* doc) {
  tv::def(
      m, name, tv::Signature({tv::arg("structure").ann("LLMTableStructure"), tv::arg("df")}, "LLMTableStructure"),
      [expand](tv::Args& a) -> py::object { return expand(a[0], Grid{a[1]}); }, doc);
}

}  // namespace

py::object complete_response(py::handle structure, const Grid& grid, int64_t header_offset) {
  const Entries entries = entries_of(structure);
  int64_t transposed = 0;
  for (int64_t k = entries.last_from(); k < entries.size(); ++k)
    if (tv::truthy(entries.at(k).attr("transpose"))) ++transposed;
  // Three transposed entries are required, so an answer with fewer entries is handled as ordinary
  // even when all of them are transposed.
  if (transposed == kLastItemsToCheckTransposition) {
    // The appended entries take their column span from the last entries; the second pass reads the
    // list again and widens them too if they end on the sample's last column.
    py::object answer = expand_columns_transposed(structure, grid);
    return expand_rows_transposed(answer, grid);
  }
  // Rows go first, so that the span expand_columns takes from the last entries already includes
  // their extension and the appended columns inherit it.
  py::object answer = expand_rows(structure, grid);
  return expand_columns(answer, grid, header_offset);
}

void bind_completion(py::module_& m) {
  def_expansion(
      m, "complete_llm_response", [](py::handle s, const Grid& g) { return complete_response(s, g, 2); },
      "Extends an answer that covers only the sample to the whole frame (in place): "
      "transposed when its last three entries are all transposes, else ordinary.");
  def_expansion(m, "expand_row_range", expand_rows,
                "Single-column ranges that end on the sample's last row are extended to the "
                "frame's last row (in place).");
  def_expansion(
      m, "expand_column_range", [](py::handle s, const Grid& g) { return expand_columns(s, g, 2); },
      "Appends an entry for every frame column beyond the answer's entries, named from "
      "the header row, over the rows of the last single-column ranges (in place).");
  def_expansion(m, "expand_row_range_transposed", expand_rows_transposed,
                "Single-row ranges that end on the sample's last column are extended to the "
                "frame's last column (in place).");
  def_expansion(m, "expand_column_range_transposed", expand_columns_transposed,
                "Appends an entry for every frame row beyond the answer's entries, named from the "
                "first column, over the columns of the last single-row ranges (in place).");
}

}  // namespace sheetkit
