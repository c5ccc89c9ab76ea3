// Column and row operations: constant labels, column selection, removal and
// renaming, row counts, positional slices, sorting and sampling.
#include "tables.hpp"

namespace library::tables {

namespace {

// Shared by select_columns and drop_columns. All missing names go into one message, so a caller
// with several typos sees them together, next to the columns that exist.
py::list checked_columns(py::handle df, py::handle columns) {
  py::list names = names_one(columns);
  py::list missing = missing_columns(df, names);
  if (!missing.empty())
    tv::value_error(tv::format("Columns not found: {}. Available: {}", tv::repr(missing), tv::repr(column_labels(df))));
  return names;
}

}  // namespace

// Each lambda reads its arguments by position, a[0] being the first tv::arg of its Signature, so
// reordering a Signature means renumbering the indices in its body.
void bind_columns(py::module_& m) {
  tv::def(
      m, "add_label",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("label").ann("str"), tv::arg("value").ann("Any")},
                    "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        py::object df = a[0], label = a[1];
        // Tested before the copy, so a label that is already taken costs no copying.
        if (has_column(df, label))
          tv::value_error(tv::format("Column '{}' already exists in DataFrame.", tv::str(label)));
        py::object out = copy_of(df);
        assign(out, label, a[2]);
        return out;
      },
      "Copy of df with a new last column label holding value.");
  tv::def(
      m, "select_columns",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("columns").ann("Union[list, str]")}, "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        py::list names = checked_columns(a[0], a[1]);
        // Indexing with a list gives a DataFrame even for a single name, where a bare string would
        // give a Series.
        return copy_of(a[0][names]);
      },
      "Copy of df holding only the named columns, in the order given.");
  tv::def(
      m, "drop_columns",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("columns").ann("Union[list, str]")}, "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        py::list names = checked_columns(a[0], a[1]);
        return copy_of(a[0].attr("drop")(py::arg("columns") = names));
      },
      "Copy of df without the named columns.");
  tv::def(
      m, "rename_column",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("old_name").ann("str"), tv::arg("new_name").ann("str")},
                    "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        py::object df = a[0], old_name = a[1];
        // pandas rename silently ignores mapping keys it does not find, so without this test a
        // mistyped old_name would return an unchanged table.
        if (!has_column(df, old_name))
          tv::value_error(
              tv::format("Column '{}' not found. Available: {}", tv::str(old_name), tv::repr(column_labels(df))));
        py::dict mapping;
        mapping[old_name] = a[2];
        return copy_of(df.attr("rename")(py::arg("columns") = mapping));
      },
      "Copy of df in which column old_name is called new_name.");
  tv::def(
      m, "count_rows", tv::Signature({tv::arg("df").ann("pd.DataFrame")}, "int"),
      [](tv::Args& a) -> py::object { return py::int_(py::len(a[0])); }, "Number of rows of df.");
  tv::def(
      m, "slice_rows",
      tv::Signature(
          {tv::arg("df").ann("pd.DataFrame"), tv::arg("start").ann("int").none(), tv::arg("stop").ann("int").none()},
          "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        // PySlice_New returns a new reference, hence steal. The null step means None, and a None
        // bound leaves that end open: start None with stop 3 takes rows 0, 1 and 2.
        py::object bounds = py::reinterpret_steal<py::object>(PySlice_New(a[1].ptr(), a[2].ptr(), nullptr));
        if (!bounds) throw py::error_already_set();
        // iloc counts positions whatever the index labels are, and clips bounds that run past the
        // end: on 5 rows, start 3 and stop 10 give rows 3 and 4.
        return copy_of(a[0].attr("iloc")[bounds]);
      },
      "Copy of the rows of df at positions start up to, not including, stop.");
  tv::def(
      m, "sort_values",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("columns").ann("Union[list, str]"),
                     tv::arg("ascending").ann("bool").def(true)},
                    "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        py::object df = a[0];
        py::list names = names_one(a[1]);
        py::list missing = missing_columns(df, names);
        if (!missing.empty()) tv::value_error(tv::format("Sort columns not found: {}", tv::repr(missing)));
        // Without a sort key the rows keep their order, and the caller still gets a copy.
        if (names.empty()) return copy_of(df);
        // The one ascending flag applies to all sort columns. Rows keep their index labels, and
        // missing values go last in either direction.
        return copy_of(df.attr("sort_values")(py::arg("by") = names, py::arg("ascending") = a[2]));
      },
      "Copy of df with its rows ordered by the named columns.");
  tv::def(
      m, "sample_rows",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("n").ann("int").none(),
                     tv::arg("fraction").ann("float").none(), tv::arg("seed").ann("int").none()},
                    "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        // pandas raises if both n and fraction are given, and draws one row if neither is. A
        // fraction of 0.25 on 8 rows gives 2 rows; n above the row count raises, as rows are not
        // replaced.
        return copy_of(
            a[0].attr("sample")(py::arg("n") = a[1], py::arg("frac") = a[2], py::arg("random_state") = a[3]));
      },
      "Copy of a random draw of rows of df, without replacement; seed makes it reproducible.");
}

}  // namespace library::tables
