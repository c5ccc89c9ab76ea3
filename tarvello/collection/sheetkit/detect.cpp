// Flood-fill table detection: the sheet's filled cells are read column by
// column into the kernel's column views, the kernel finds the groups of
// cells that touch through a side, and every group's rectangle becomes a
// table headed by its first row.
#include <kernels/flood.hpp>
#include <tv/cells.hpp>

#include <algorithm>
#include <cmath>
#include <deque>

#include "sheetkit.hpp"

namespace sheetkit {

namespace {

// Filled cells of object columns: missing values (None, NaN, NaT, the
// missing marker) and the empty text are not filled, every other value is.
// Cells of the common kinds are told apart here; the others go to the
// library's own missing-value test in one call per column.
struct ObjectColumn {
  py::array values;
  std::vector<uint8_t>* flags;
  const char* base;
  py::ssize_t stride;
  std::vector<int64_t> others;
  PyObject* at(size_t i) const {
    return *reinterpret_cast<PyObject* const*>(base + static_cast<py::ssize_t>(i) * stride);
  }
};

inline void classify(ObjectColumn& col, size_t i) {
  PyObject* o = col.at(i);
  uint8_t& flag = (*col.flags)[i];
  if (o == Py_None) {
    flag = 0;
  } else if (PyUnicode_Check(o)) {
    flag = PyUnicode_GET_LENGTH(o) > 0;
  } else if (PyFloat_Check(o)) {
    flag = !std::isnan(PyFloat_AS_DOUBLE(o));
  } else if (PyLong_Check(o)) {
    flag = 1;
  } else {
    flag = 0;
    col.others.push_back(static_cast<int64_t>(i));
  }
}

void object_flags(std::vector<ObjectColumn>& cols, size_t rows) {
  // The cells' objects are reached in the order in which the values lie in
  // memory (row by row for a sheet read as one block), their headers
  // fetched ahead of the test.
  constexpr size_t kAhead = 8;
  const bool by_rows = cols.size() > 1 && std::all_of(cols.begin(), cols.end(), [](const ObjectColumn& c) {
                         return c.stride != static_cast<py::ssize_t>(sizeof(PyObject*));
                       });
  if (by_rows) {
    for (size_t i = 0; i < rows; ++i) {
      if (i + 1 < rows)
        for (const ObjectColumn& c : cols) __builtin_prefetch(c.at(i + 1));
      for (ObjectColumn& c : cols) classify(c, i);
    }
  } else {
    for (ObjectColumn& c : cols) {
      for (size_t i = 0; i < rows; ++i) {
        if (i + kAhead < rows) __builtin_prefetch(c.at(i + kAhead));
        classify(c, i);
      }
    }
  }
  for (ObjectColumn& c : cols) {
    if (c.others.empty()) continue;
    py::object subset = c.values.attr("take")(tv::to_index_array(c.others));
    auto present =
        py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(tv::pandas.attr("notna")(subset));
    if (!present) throw py::error_already_set();
    for (size_t k = 0; k < c.others.size(); ++k)
      (*c.flags)[static_cast<size_t>(c.others[k])] = present.data()[k] ? 1 : 0;
  }
}

// The column views of a sheet and the buffers they point into.
struct Occupancy {
  std::vector<kern::Column> columns;
  std::vector<py::object> keep;            // the arrays read in place
  std::deque<std::vector<uint8_t>> flags;  // object columns, one byte per cell
};

Occupancy occupancy(py::handle df, int64_t rows, int64_t cols) {
  Occupancy occ;
  occ.columns.reserve(static_cast<size_t>(cols));
  py::object object = tv::builtins.attr("object");
  py::object iloc = df.attr("iloc");
  std::vector<ObjectColumn> objects;
  for (int64_t c = 0; c < cols; ++c) {
    py::object series = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(c))];
    py::array values = tv::numpy.attr("asarray")(series.attr("to_numpy")());
    if (values.ndim() != 1 || values.shape(0) != rows)
      tv::type_error("Sheet columns must form one-dimensional data of the sheet's length");
    const char kind = values.dtype().kind();
    const auto size = values.dtype().itemsize();
    kern::Column col;
    col.data = values.data();
    col.stride = values.strides(0);
    if (kind == 'i' || kind == 'u' || kind == 'b') {
      col.kind = kern::Column::Kind::all_filled;
    } else if (kind == 'f' && size == 8) {
      col.kind = kern::Column::Kind::f64;
    } else if (kind == 'f' && size == 4) {
      col.kind = kern::Column::Kind::f32;
    } else if ((kind == 'M' || kind == 'm') && size == 8) {
      col.kind = kern::Column::Kind::time64;
    } else {
      if (kind != 'O') values = tv::numpy.attr("asarray")(series.attr("to_numpy")(py::arg("dtype") = object));
      std::vector<uint8_t>& flags = occ.flags.emplace_back(static_cast<size_t>(rows), 0);
      objects.push_back({values, &flags, static_cast<const char*>(values.data()), values.strides(0), {}});
      col.kind = kern::Column::Kind::flags;
      col.data = flags.data();
      col.stride = 1;
    }
    occ.keep.push_back(values);
    occ.columns.push_back(col);
  }
  object_flags(objects, static_cast<size_t>(rows));
  return occ;
}

py::object int_slice(int64_t start, int64_t stop) { return py::slice(py::int_(start), py::int_(stop), py::none()); }

// The table of one rectangle: its first row as labels over its other rows,
// numbered from 0.  Every column of the rectangle holds a filled cell of its
// group (a group's columns are contiguous), so none is wholly missing.
py::object table_of(py::handle df, const kern::Box& b) {
  py::object iloc = df.attr("iloc");
  py::object cols = int_slice(b.left, b.right + 1);
  py::object labels = iloc[py::make_tuple(py::int_(b.top), cols)].attr("to_numpy")();
  py::object table =
      iloc[py::make_tuple(int_slice(b.top + 1, b.bottom + 1), cols)].attr("reset_index")(py::arg("drop") = true);
  table.attr("columns") = tv::pandas.attr("Index")(labels);
  return table;
}

py::list find_tables(py::handle df) {
  const int64_t rows = row_count(df), cols = column_count(df);
  Occupancy occ = occupancy(df, rows, cols);
  std::vector<kern::Box> boxes;
  {
    py::gil_scoped_release nogil;
    boxes = kern::group_boxes(occ.columns, rows);
  }
  py::list tables;
  for (const kern::Box& b : boxes) {
    // A single row would be all labels and no data.
    if (b.bottom == b.top) continue;
    tables.append(table_of(df, b));
  }
  return tables;
}

py::object workbook_keys(py::handle path) {
  py::object openpyxl = tv::import("openpyxl");
  try {
    // The size check of the encoder runs before anything is read: the
    // per-sheet reads below load whole sheets.
    tv::sibling("tarvello.collection.excel.encoder").attr("_check_workbook_limits")(path);
    py::object book = openpyxl.attr("load_workbook")(path, py::arg("read_only") = true, py::arg("data_only") = true);
    py::object names;
    {
      auto close = tv::on_exit([&] { book.attr("close")(); });
      names = tv::builtins.attr("list")(book.attr("sheetnames"));
    }
    py::list keys;
    for (auto name : names) {
      py::object sheet =
          tv::pandas.attr("read_excel")(path, py::arg("sheet_name") = name, py::arg("header") = py::none());
      py::list tables = tv::own_attr("_find_tables_flood_fill")(sheet);
      for (size_t n = 0; n < py::len(tables); ++n) {
        py::object table = tables[n];
        if (is_empty_frame(table) || row_count(table) < 1) continue;
        keys.append(tv::text(tv::utf8(tv::own_attr("_sanitize_name")(name)) + "_table" + std::to_string(n + 1)));
      }
    }
    if (py::len(keys) == 0) keys.append("table1");
    return keys;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    say("analyze_excel_structure failed: " + text_of(e.value()));
    py::list fallback;
    fallback.append("table1");
    return fallback;
  }
}

}  // namespace

void bind_detect(py::module_& m) {
  tv::def(
      m, "_find_tables_flood_fill", tv::Signature({tv::arg("df").ann("pd.DataFrame")}, "List[pd.DataFrame]"),
      [](tv::Args& a) -> py::object { return find_tables(a[0]); },
      "The tables of a sheet grid: every group of filled cells touching through a side, cut "
      "out as its bounding rectangle with its first row as labels, in the order of each "
      "group's first cell (row-major); single-row rectangles give none.");
  tv::def(
      m, "analyze_excel_structure", tv::Signature({tv::arg("file_path").ann("str")}, "List[str]"),
      [](tv::Args& a) -> py::object { return workbook_keys(a[0]); },
      "The table keys ('<sheet>_table<n>') that flood fill finds in a workbook's sheets; "
      "[\"table1\"] when there is none or the workbook cannot be read (or is past the "
      "encoder's EXCEL_MAX_CELLS or EXCEL_MAX_UNCOMPRESSED).");
}

}  // namespace sheetkit
