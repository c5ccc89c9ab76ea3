// Whole-table operations: selection, row removal, clipping, replacement,
// unpivot, the two transposes, forward fill, renaming and constants.
#include "kernels/cell_text.hpp"
#include "tidyrun.hpp"

namespace tidyrun {

namespace {

// The entries of `names` that are column labels of df, in the given order.
py::list present_labels(py::handle df, py::handle names) {
  py::object columns = df.attr("columns");
  py::list out;
  for (auto name : names)
    if (tv::contains(columns, name)) out.append(name);
  return out;
}

py::dict args1(const char* k, py::handle v) {
  py::dict d;
  d[k] = v;
  return d;
}

}  // namespace

py::object select_columns(tv::Args& a) {
  py::object df = frame(a[0]);
  py::list keep = present_labels(df, a[1]);
  if (py::len(keep) > 0) set_frame(a[0], df[keep]);
  return logged(a[0], "select_columns", args1("names", a[1]));
}

py::object drop_empty_rows(tv::Args& a) {
  py::object df = frame(a[0]);
  py::object threshold = a[1];
  // int((1 - threshold) * n) in the interpreter's arithmetic: exact for an
  // integer threshold, double precision (truncated as it comes out) otherwise.
  py::int_ columns(py::len(df.attr("columns")));
  py::object share = (py::int_(1) - threshold) * columns;
  py::int_ m(share);
  py::int_ k = m.cast<long long>() > 1 ? m : py::int_(1);
  set_frame(a[0], df.attr("dropna")(py::arg("axis") = 0, py::arg("thresh") = k));
  return logged(a[0], "drop_empty_rows", args1("threshold", threshold));
}

py::object clip_rows(tv::Args& a) {
  py::object df = frame(a[0]);
  py::object max_rows = a[1];
  py::int_ rows(py::len(df));
  if (rows > max_rows) {
    py::object head = df.attr("iloc")[py::slice(py::none(), max_rows, py::none())];
    set_frame(a[0], renumbered(head));
  }
  return logged(a[0], "clip_rows", args1("max_rows", max_rows));
}

py::object replace_values(tv::Args& a) {
  py::object df = frame(a[0]);
  if (tv::contains(df.attr("columns"), a[1])) assign(df, a[1], df[a[1]].attr("replace")(a[2], a[3]));
  py::dict args;
  args["column"] = a[1];
  args["old"] = a[2];
  args["new"] = a[3];
  return logged(a[0], "replace_values", args);
}

py::object unpivot_data(tv::Args& a) {
  py::object df = frame(a[0]);
  py::dict args;
  args["id_vars"] = a[1];
  args["value_vars"] = a[2];
  args["var_name"] = a[3];
  args["value_name"] = a[4];
  // An empty value_vars list gives an empty table with the melt's columns.
  py::object long_form = df.attr("melt")(**args);
  set_frame(a[0], long_form);
  return logged(a[0], "unpivot_data", args);
}

py::object transpose_table(tv::Args& a) {
  set_frame(a[0], renumbered(frame(a[0]).attr("T")));
  return logged(a[0], "transpose_table", py::dict());
}

py::object transpose_grid(tv::Args& a) {
  py::object df = frame(a[0]);
  py::object obs = a[1];
  py::object first = df.attr("columns")[py::int_(0)];
  py::object grid = df.attr("set_index")(first).attr("T");
  grid.attr("index").attr("name") = obs;
  grid = grid.attr("reset_index")(py::arg("allow_duplicates") = true);
  py::list names;
  for (auto label : grid.attr("columns")) names.append(tv::to_str(label));
  grid.attr("columns") = unique_names(names);
  set_frame(a[0], grid);
  return logged(a[0], "transpose_grid", args1("observation_column_name", obs));
}

py::object fill_forward(tv::Args& a) {
  py::object df = frame(a[0]);
  py::list present = present_labels(df, a[1]);
  if (py::len(present) > 0) {
    // Each missing cell takes the value at the nearest filled row above it;
    // the values keep their column's type (no silent downcasting).
    py::list labels = column_list(df);
    py::object iloc = df.attr("iloc");
    for (size_t pos = 0; pos < py::len(labels); ++pos) {
      if (!tv::contains(present, labels[pos])) continue;
      py::object column = iloc[py::make_tuple(py::slice(), py::int_(pos))];
      auto filled = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(
          column.attr("notna")().attr("to_numpy")());
      if (!filled) throw py::error_already_set();
      py::array_t<int64_t> source(static_cast<py::ssize_t>(filled.size()));
      {
        py::gil_scoped_release nogil;
        kern::fill_positions(filled.data(), static_cast<size_t>(filled.size()), source.mutable_data());
      }
      py::object values = column.attr("take")(source).attr("set_axis")(column.attr("index"));
      df.attr("isetitem")(pos, values);
    }
  }
  return logged(a[0], "fill_forward", args1("columns", present));
}

py::object rename_columns(tv::Args& a) {
  set_frame(a[0], frame(a[0]).attr("rename")(py::arg("columns") = a[1]));
  return logged(a[0], "rename_columns", args1("mapping", a[1]));
}

py::object add_constant(tv::Args& a) {
  assign(frame(a[0]), a[1], a[2]);
  py::dict args;
  args["column"] = a[1];
  args["value"] = a[2];
  return logged(a[0], "add_constant", args);
}

}  // namespace tidyrun
