// Tidy frame construction: one tidy column per entry of the answer, its
// values cut out of the table, then the proposed melt.
#include "sheetkit.hpp"

namespace sheetkit {

namespace {

// Builds a new frame from a table and the structure answer given for it. tidy_frame first extends
// the answer when the table is larger than the sample, then cuts one block per entry, flattens it
// with entry_values and joins the results under the entries' names. The proposed melt comes last,
// because it refers to the names of the tidy columns. A melt that fails costs a logged error, and
// the frame is returned unmelted.
constexpr const char* kCompletionWarning =
    "WARNING: The sample provided to the LLM was smaller than the original dataframe, so we need "
    "to automatically complete the structure inferred by the LLM to cover the entire dataframe";

void melt_error(py::handle params, const py::error_already_set& e) {
  say_level("ERROR",
            "Error while melting the dataframe with parameters " + text_of(params) + ": " + text_of(e.value()));
}

// An empty dictionary stands for "no melt" and returns the same frame object, not a copy; a failed
// melt does the same.
py::object melted(py::handle df, py::handle params) {
  if (py::reinterpret_borrow<py::object>(params).equal(py::dict())) return py::reinterpret_borrow<py::object>(df);
  try {
    return tv::pandas.attr("melt")(
        df, py::arg("id_vars") = params.attr("id_vars"), py::arg("value_vars") = params.attr("value_vars"),
        py::arg("var_name") = params.attr("var_name"), py::arg("value_name") = params.attr("value_name"));
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit don't derive from Exception, so they pass through and still
    // stop the program.
    if (!e.matches(PyExc_Exception)) throw;
    melt_error(params, e);
    return py::reinterpret_borrow<py::object>(df);
  }
}

// The values of one entry: the block row by row, left to right.
py::object entry_values(py::handle block) {
  // A block of several columns is flattened by rows: [[1, 2], [3, 4]] gives 1, 2, 3, 4. What is
  // neither a frame nor a series, such as a single cell, goes on unchanged.
  if (py::isinstance(block, tv::pandas.attr("DataFrame"))) return block.attr("to_numpy")().attr("ravel")();
  if (py::isinstance(block, tv::pandas.attr("Series"))) return block.attr("to_numpy")();
  return py::reinterpret_borrow<py::object>(block);
}

py::object tidy_frame(py::handle df, py::handle structure) {
  py::object answer = py::reinterpret_borrow<py::object>(structure);
  const auto [sample_rows, sample_cols] = sample_size();
  // The service saw the label line as Excel row 1 and the first data row as
  // row 2: ranges are read on that grid, the labels in front of the rows.
  const Grid grid{py::reinterpret_borrow<py::object>(df), true};
  const bool listed = py::len(answer.attr("table_structures")) > 0;
  // One extra row or column is enough: with a sample of 25 rows, a frame of 26 is completed. The
  // offset 1 turns header index 1 into grid row 0, the label line.
  if ((row_count(df) > sample_rows || column_count(df) > sample_cols) && listed) {
    say_level("WARNING", kCompletionWarning);
    answer = complete_response(answer, grid, 1);
  }
  py::object entries = answer.attr("table_structures");
  if (py::len(entries) == 0) return py::reinterpret_borrow<py::object>(df);
  py::dict tidy_data;
  // Names are dictionary keys, so a repeated column name replaces the earlier values and keeps the
  // earlier position.
  for (auto entry : entries) {
    py::object name = entry.attr("column_name");
    const Box b = grid.convert(entry.attr("data_range"));
    tidy_data[name] = entry_values(grid.block(b));
  }
  // pandas wants arrays of equal length here and raises ValueError otherwise; this stands outside
  // the try below, so the error reaches the caller.
  py::object tidy = tv::pandas.attr("DataFrame")(tidy_data);
  py::object params = answer.attr("melt_parameters");
  try {
    // The test against the empty dictionary must come first, since a dictionary has no id_vars
    // attribute to read. Both lists have to be non-empty for a melt to be tried.
    if (params.not_equal(py::dict()) && py::object(params.attr("id_vars")).not_equal(py::list()) &&
        py::object(params.attr("value_vars")).not_equal(py::list())) {
      say_level("INFO", "The LLM suggested to melt the dataframe with parameters: " + text_of(params));
      tidy = melted(tidy, params);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    melt_error(params, e);
  }
  return tidy;
}

}  // namespace

void bind_tidy(py::module_& m) {
  tv::def(
      m, "create_tidy_df",
      tv::Signature({tv::arg("df"), tv::arg("structure").ann("LLMTableStructure")}, "pd.DataFrame"),
      [](tv::Args& a) -> py::object { return tidy_frame(a[0], a[1]); },
      "The tidy frame of a table from its structure answer: one column per entry, its values "
      "cut out by the entry's range (the label line is Excel row 1), then the proposed melt; "
      "the table itself when the answer lists no column.");
  tv::def(
      m, "melt_df",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("melt_params").ann("MeltParameters")}, "pd.DataFrame"),
      [](tv::Args& a) -> py::object { return melted(a[0], a[1]); },
      "pandas' melt of df with the proposed parameters; df itself when there is nothing to "
      "melt or the melt fails (with an error line).");
}

}  // namespace sheetkit
