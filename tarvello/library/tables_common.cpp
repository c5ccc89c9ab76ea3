// Helpers shared by the table operations.
#include "tables.hpp"

namespace library::tables {

// Stateless helpers that reach a table through its Python attributes, so a failing Python call
// surfaces as py::error_already_set. Name arguments are first turned into a list by names_one or
// names_csv, and missing_columns can then check that list against the table.
bool has_column(py::handle df, py::handle label) { return tv::contains(df.attr("columns"), label); }

py::list column_labels(py::handle df) { return df.attr("columns").attr("tolist")(); }

py::list names_one(py::handle value) {
  py::list out;
  // A str is itself iterable: without this branch "ab" would become the two names "a" and "b".
  if (PyUnicode_Check(value.ptr())) {
    out.append(value);
    return out;
  }
  for (py::handle v : value) out.append(v);
  return out;
}

py::list names_csv(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return names_one(value);
  py::list out;
  // Empty pieces are kept: "a, b," gives "a", "b" and "".
  for (py::handle piece : value.attr("split")(",")) out.append(piece.attr("strip")());
  return out;
}

py::list missing_columns(py::handle df, const py::list& names) {
  py::object columns = df.attr("columns");
  py::list missing;
  for (py::handle name : names)
    if (!tv::contains(columns, name)) missing.append(name);
  return missing;
}

py::object copy_of(py::handle df) { return df.attr("copy")(); }

void assign(py::handle frame, py::handle key, py::handle value) {
  py::object hold1 = py::reinterpret_borrow<py::object>(frame), hold2 = hold1;
  if (PyObject_SetItem(frame.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object empty_frame() { return tv::pandas.attr("DataFrame")(); }

py::object masked(py::object result, py::handle mask_series, py::handle return_mask) {
  if (!tv::truthy(return_mask)) return result;
  py::dict out;
  out["result"] = result;
  out["mask"] = mask_series.attr("to_frame")();
  return out;
}

// None is tested first because it has no "empty" attribute.
bool none_or_empty(py::handle df) { return df.is_none() || tv::truthy(df.attr("empty")); }

}  // namespace library::tables
