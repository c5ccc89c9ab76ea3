// tarvello.collection.sheetkit: Excel range arithmetic on data frames,
// flood-fill table detection and the single-request tidying route; shared
// declarations of the module's areas.
#pragma once
#include <tv/tv.hpp>

#include <cstdint>
#include <string>

namespace sheetkit {
namespace py = pybind11;

inline constexpr const char* MODULE = "tarvello.collection.sheetkit";

// ---- console (console.cpp) --------------------------------------------------

// Writes `line` and a line break to the current sys.stdout in one write, so
// lines of concurrent workers never split.
void say(const std::string& line);
// say() of a level prefix (the module constant named `level`, read at each
// call), a blank and `message`.
void say_level(const char* level, const std::string& message);
// The interpreter's str() as UTF-8.
std::string text_of(py::handle obj);
// The shape pair of a frame, and its counts.
int64_t row_count(py::handle df);
int64_t column_count(py::handle df);
// A frame without cells (no rows or no columns).
bool is_empty_frame(py::handle df);

// ---- coordinates and ranges (ranges.cpp) ------------------------------------

// The four inclusive positions of a range.
struct Box {
  int64_t start_row = 0, start_col = 0, end_row = 0, end_col = 0;
  bool single_column() const { return start_col == end_col; }
  bool single_row() const { return start_row == end_row; }
};

// A range converted against a grid of `rows` x `cols` cells: its positions,
// and which of them came from the last-row or last-column mark.
struct ParsedRange {
  Box box;
  bool start_row_mark = false, start_col_mark = false, end_row_mark = false, end_col_mark = false;
};
ParsedRange parse_range(py::handle range_text, int64_t rows, int64_t cols);
// The Excel column name of a position ("" for a negative one).
std::string column_letters(int64_t col_idx);
// "<letters><row + 1>:<letters><row + 1>".
std::string range_text(const Box& box);
// A range's block of a frame: iloc rows from max(start, 0) to end + 1 and
// the same for columns (positions, not labels).
py::object block_at(py::handle df, const Box& box);

// The grid that a range addresses.  The plain grid is the frame's rows; the
// labelled grid puts the frame's column labels in front of them as row 0.
struct Grid {
  py::object df;
  bool labelled = false;
  int64_t rows() const;
  int64_t cols() const;
  // The cell at (row, col) by position; IndexError outside the grid.
  py::object cell(int64_t row, int64_t col) const;
  // Converts a range against this grid.
  Box convert(py::handle range_text) const;
  // The block a converted range selects.
  py::object block(const Box& box) const;
};

// ---- answers (request.cpp, completion.cpp) ----------------------------------

// DIM_SAMPLE as read now: (rows, columns).
std::pair<int64_t, int64_t> sample_size();
// The answer's completion against a grid.  `header_offset` turns the header
// index of the answer into the grid row whose cells name the added columns:
// 2 on the frame itself, 1 on the labelled grid.
py::object complete_response(py::handle structure, const Grid& grid, int64_t header_offset);

// ---- the areas' bindings ----------------------------------------------------

void bind_console(py::module_& m);     // WARNING, ERROR, DEBUG, INFO
void bind_ranges(py::module_& m);      // coordinate and range arithmetic
void bind_request(py::module_& m);     // DIM_SAMPLE, the answer models, df_to_markdown, get_table_structure
void bind_completion(py::module_& m);  // complete_llm_response and the expansions
void bind_tidy(py::module_& m);        // create_tidy_df, melt_df
void bind_detect(py::module_& m);      // _find_tables_flood_fill, analyze_excel_structure
void bind_parquet(py::module_& m);     // _clean_dataframe_for_parquet
void bind_driver(py::module_& m);      // _clean_excel_df_with_tidying, tidy_excel_data

}  // namespace sheetkit
