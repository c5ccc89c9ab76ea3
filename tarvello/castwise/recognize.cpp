// Null words, numbers and booleans.
#include "castwise.hpp"

namespace castwise {

namespace {

// Position of a (unique) column label.
py::object column_position(py::handle df, py::handle col) { return df.attr("columns").attr("get_loc")(col); }

// A pandas string dtype whose cells live in Arrow arrays.
bool arrow_backed(py::handle dtype) {
  // The type test comes first because a plain numpy dtype has no storage attribute to read. The
  // prefix match accepts any storage name that begins with pyarrow.
  if (!py::isinstance(dtype, tv::pandas.attr("StringDtype"))) return false;
  return tv::utf8(dtype.attr("storage")).starts_with("pyarrow");
}

}  // namespace

bool is_string_like(py::handle dtype) {
  if (tv::compare(dtype, builtin("object"), Py_EQ)) return true;
  return py::isinstance(dtype, tv::pandas.attr("StringDtype"));
}

// Gathers the texts if the caller has none, marks the null words without the interpreter lock,
// then blanks them with the lock held. A caller that passes its own texts gets their presence
// flags updated too, so its later passes see the blanked cells as missing.
void normalize_null_strings(py::handle df, py::handle col, CellTexts* texts) {
  CellTexts local;
  if (texts == nullptr) {
    local = gather_texts(df[col]);
    texts = &local;
  }
  CellTexts& t = *texts;
  std::vector<uint8_t> nulls;
  size_t marked = 0;
  {
    py::gil_scoped_release nogil;
    marked = mark_nulls(t, nulls);
  }
  blank_nulls(df, col, t, nulls, marked);
}

// Makes no Python calls, so it may run without the interpreter lock. The vector is resized and
// zeroed first, so its old contents do not matter, and a column with no present cell returns 0
// with all marks clear.
size_t mark_nulls(const CellTexts& t, std::vector<uint8_t>& nulls) {
  nulls.assign(t.size(), 0);
  bool any = false;
  for (auto p : t.present) any = any || p;
  if (!any) return 0;
  return kern::mark_null_words(t.cells.data(), t.present.data(), t.size(), nulls.data());
}

// Expects one mark per row of the column and the count that mark_nulls returned; a count of 0
// leaves the frame untouched.
void blank_nulls(py::handle df, py::handle col, CellTexts& t, const std::vector<uint8_t>& nulls, size_t marked) {
  if (marked == 0) return;
  // Positional, so that repeated index labels set exactly the marked rows.
  py::object position = column_position(df, col);
  py::object marked_rows = to_bool_array(nulls);
  // get_loc gives an integer only for a unique label, and a slice or mask for a repeated one. The
  // integer test must stay first: df[col] under a repeated label is a frame, which has no dtype.
  if (PyLong_Check(position.ptr()) && arrow_backed(df[col].attr("dtype"))) {
    // Arrow storage is never written in place: setting cells through the
    // frame rebuilds the column at a cost that grows with the frame's
    // width, so the new column is made on its own and put in its place.
    py::object column = df.attr("iloc")[py::make_tuple(py::slice(), position)].attr("copy")();
    py::object column_iloc = column.attr("iloc");
    if (PyObject_SetItem(column_iloc.ptr(), marked_rows.ptr(), tv::pandas.attr("NA").ptr()) != 0)
      throw py::error_already_set();
    df.attr("isetitem")(position, column);
  } else {
    py::object iloc = df.attr("iloc");
    py::tuple key = py::make_tuple(marked_rows, position);
    if (PyObject_SetItem(iloc.ptr(), key.ptr(), tv::pandas.attr("NA").ptr()) != 0) throw py::error_already_set();
  }
  // Keeps the texts in step with the frame. The cell views still hold the old words, so readers
  // must check the presence flag before the text.
  for (size_t i = 0; i < nulls.size(); ++i)
    if (nulls[i]) t.present[i] = 0;
}

// The share is taken over present cells, each stripped before reading, and must lie strictly above
// kThreshold. With " 12 ", "x" and a missing cell, n is 2, hits is 1 and the share is 0.5.
bool looks_numeric(const CellTexts& values) {
  const size_t n = count_present(values);
  if (n == 0) return false;
  size_t hits = 0;
  {
    py::gil_scoped_release nogil;
    hits = kern::count_numbers(values.cells.data(), values.present.data(), values.size(), true);
  }
  return static_cast<double>(hits) / static_cast<double>(n) > kThreshold;
}

namespace {

// A column of code numerals ("007", ids past the int64 range) is no number
// column: converting it would merge or round its codes.
bool holds_codes(const CellTexts& t) {
  py::gil_scoped_release nogil;
  return kern::has_code_numerals(t.cells.data(), t.present.data(), t.size());
}

// The cells to_numeric left missing that are written with grouped thousands,
// rewritten without their commas: the rewritten column, or None when no cell
// is written so.
py::object ungrouped(const Column& c, py::handle full) {
  // Forced to a contiguous bool array, so that the kernel below can read it as one byte per cell.
  auto missing =
      py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(full.attr("isna")().attr("to_numpy")());
  if (!missing) throw py::error_already_set();
  const CellTexts& t = c.texts;
  // The kernel reads the missing flags up to t.size(), so a shorter array would be read past its
  // end.
  if (static_cast<size_t>(missing.size()) != t.size()) tv::value_error("Column length changed during conversion");
  std::vector<int64_t> positions;
  std::vector<std::string> texts;
  {
    py::gil_scoped_release nogil;
    kern::ungroup_missing(t.cells.data(), t.present.data(), reinterpret_cast<const uint8_t*>(missing.data()), t.size(),
                          positions, texts);
  }
  // None tells numeric_by_library to keep its first result and skip a second to_numeric.
  if (positions.empty()) return py::none();
  py::list values;
  for (const std::string& text : texts) values.append(tv::text(text));
  // Work on a copy: the frame's column must stay as it was until the finished result is assigned.
  py::object fixed = c.series().attr("copy")();
  fixed.attr("iloc")[to_index_array(positions)] = tv::numpy.attr("array")(values, py::arg("dtype") = builtin("object"));
  return fixed;
}

}  // namespace

// The column through the library: to_numeric (grouped thousands read without
// their commas), then Int64 when every value is whole.
bool numeric_by_library(Column& c) {
  // Tested before to_numeric, which would read "007" as 7 and lose the zeros. Returning here
  // leaves the column unchanged.
  if (holds_codes(c.texts)) return false;
  py::object full = tv::pandas.attr("to_numeric")(c.series(), py::arg("errors") = "coerce");
  py::object fixed = ungrouped(c, full);
  if (!fixed.is_none()) full = tv::pandas.attr("to_numeric")(fixed, py::arg("errors") = "coerce");
  py::object non_null = full.attr("dropna")();
  bool whole = false;
  // With no value left, whole stays false and the result keeps the dtype to_numeric gave it.
  if (py::len(non_null) > 0) {
    // The cast drops fractions, so the comparison finds them: 3.0 becomes 3 and matches, 2.5
    // becomes 2 and does not. One such value keeps the whole column floating.
    py::object as_int = non_null.attr("astype")(builtin("int"));
    whole = tv::truthy(non_null.attr("__eq__")(as_int).attr("all")());
  }
  // The nullable Int64 is needed because numpy's int64 has no way to hold a missing cell beside
  // whole numbers.
  assign(c.df, c.label, whole ? full.attr("astype")("Int64") : full);
  return true;
}

// Only the sample decides whether to convert; the whole column decides how. Unlike looks_numeric,
// missing cells count in the share, texts are not stripped first, and a share equal to kThreshold
// passes: three numbers and one missing cell give 0.75.
NumericPlan plan_numeric(Column& c, py::handle sample, const CellTexts& sample_texts) {
  const size_t n = sample_texts.size();
  // Floating 0/0 would be NaN, which is not less than kThreshold, so without this check an empty
  // sample would be accepted.
  if (n == 0) tv::raise(PyExc_ZeroDivisionError, "division by zero");
  size_t hits = 0;
  if (sample_texts.all_text) {
    py::gil_scoped_release nogil;
    hits = kern::count_numbers(sample_texts.cells.data(), sample_texts.present.data(), n, false);
  } else {
    py::object coerced = tv::pandas.attr("to_numeric")(sample, py::arg("errors") = "coerce");
    hits = coerced.attr("notna")().attr("sum")().cast<size_t>();
  }
  if (static_cast<double>(hits) / static_cast<double>(n) < kThreshold) return NumericPlan::refuse;
  // A sample of pure text can come from a column that also holds other objects, so the kernel is
  // chosen on the column's own flag.
  return c.texts.all_text ? NumericPlan::kernel : NumericPlan::library;
}

// Allocates Python arrays, so it needs the interpreter lock. Members are initialised in
// declaration order, so the class must declare the arrays before the pointers taken from them.
NumericCells::NumericCells(size_t rows)
    : mask(static_cast<py::ssize_t>(rows)),
      ints(static_cast<py::ssize_t>(rows)),
      floats(static_cast<py::ssize_t>(rows)),
      mask_data(mask.mutable_data()),
      int_data(ints.mutable_data()),
      float_data(floats.mutable_data()) {}

// Writes only through the raw pointers, which lets callers release the interpreter lock. The
// arrays must have at least t.size() rows.
void convert_cells(const CellTexts& t, NumericCells& out) {
  out.kind =
      kern::convert_numbers(t.cells.data(), t.present.data(), t.size(), out.mask_data, out.int_data, out.float_data);
}

// Second half of the kernel path, run with the lock held once convert_cells has set out.kind. A
// fallback ignores the filled arrays and converts the column again through pandas.
bool numeric_by_kernel(Column& c, NumericCells& out) {
  if (out.kind == kern::NumericResult::codes) return false;
  if (out.kind == kern::NumericResult::fallback) return numeric_by_library(c);
  // A view reinterprets the mask bytes as bool without copying; the masked array constructors
  // require a bool mask.
  py::object bool_mask = out.mask.attr("view")(tv::numpy.attr("bool_"));
  py::object arrays = tv::pandas.attr("arrays");
  if (out.kind == kern::NumericResult::integers) {
    assign(c.df, c.label, arrays.attr("IntegerArray")(out.ints, bool_mask));
    return true;
  }
  // Floating result: masked for string columns whose missing value is NA,
  // plain float64 otherwise, as to_numeric gives them.
  py::object dtype = c.series().attr("dtype");
  // NA is compared by identity because == with NA yields NA, not a truth value. The type test
  // guards na_value, which numpy dtypes lack.
  const bool masked = py::isinstance(dtype, tv::pandas.attr("StringDtype")) &&
                      dtype.attr("na_value").ptr() == tv::pandas.attr("NA").ptr();
  if (masked) {
    assign(c.df, c.label, arrays.attr("FloatingArray")(out.floats, bool_mask));
  } else {
    assign(c.df, c.label, out.floats);
  }
  return true;
}

bool try_numeric(Column& c, py::handle sample, const CellTexts& sample_texts) {
  return guarded([&] {
    switch (plan_numeric(c, sample, sample_texts)) {
      case NumericPlan::refuse:
        return false;
      case NumericPlan::library:
        return numeric_by_library(c);
      case NumericPlan::kernel:
        break;
    }
    // The arrays are allocated before the lock is released and assigned after it is taken back;
    // only the conversion between runs without it.
    NumericCells out(c.texts.size());
    {
      py::gil_scoped_release nogil;
      convert_cells(c.texts, out);
    }
    return numeric_by_kernel(c, out);
  });
}

// Works in two stages: words alone decides whether to go on, then every cell of the column is
// mapped. The column may hold cells that words did not, hence the unmapped list.
bool try_boolean(Column& c, const CellTexts& words, bool missing_fails) {
  const size_t n = words.size();
  // The kernel needs somewhere to write its values, but only its verdict is used here.
  std::vector<uint8_t> scratch(n);
  bool all_words = false;
  {
    py::gil_scoped_release nogil;
    all_words = kern::bool_words(words.cells.data(), words.present.data(), n, missing_fails, scratch.data());
  }
  if (!all_words) return false;

  // Map the column: missing cells stay missing, the others by their text.
  const CellTexts& t = c.texts;
  const size_t rows = t.size();
  py::array_t<bool> values(static_cast<py::ssize_t>(rows));
  py::array_t<bool> mask(static_cast<py::ssize_t>(rows));
  std::vector<int64_t> unmapped;
  {
    auto* v = values.mutable_data();
    auto* m = mask.mutable_data();
    for (size_t i = 0; i < rows; ++i) {
      // The new array is uninitialised, so masked and unmapped slots get a defined value too.
      v[i] = false;
      m[i] = !t.present[i];
      if (!t.present[i]) continue;
      // bytes cells read differently through str() than through astype(str)
      const bool bytes_cell = t.has_bytes && !t.is_text.empty() && !t.is_text[i];
      const int w = bytes_cell ? -1 : kern::bool_word(t.cells[i]);
      if (w < 0) {
        unmapped.push_back(static_cast<int64_t>(i));
        continue;
      }
      v[i] = w == 1;
    }
  }
  // Every present cell was a boolean word: "yes", "No" and a missing cell become True, False and
  // NA.
  if (unmapped.empty()) {
    assign(c.df, c.label, tv::pandas.attr("arrays").attr("BooleanArray")(values, mask));
    return true;
  }
  // Some cells keep their value: the column goes through the library's own
  // conversion, which decides whether they are boolean at all.
  py::object series = c.series();
  // to_numpy may hand out the column's own buffer, so the slots are overwritten in a copy.
  py::array objects = py::array::ensure(series.attr("to_numpy")(py::arg("dtype") = builtin("object")).attr("copy")());
  auto* cells = static_cast<PyObject**>(objects.mutable_data());
  const bool* v = values.data();
  size_t next = 0;
  for (size_t i = 0; i < rows; ++i) {
    if (!t.present[i]) continue;
    // Positions were collected in rising order and only for present cells, so one cursor moving
    // forward finds them all.
    if (next < unmapped.size() && unmapped[next] == static_cast<int64_t>(i)) {
      ++next;
      continue;
    }
    PyObject* b = v[i] ? Py_True : Py_False;
    // Each slot of an object array owns a reference. The new one is taken first, and Py_SETREF
    // releases the old object only after the slot is replaced.
    Py_INCREF(b);
    Py_SETREF(cells[i], b);
  }
  py::object mapped =
      tv::pandas.attr("Series")(objects, py::arg("index") = series.attr("index"), py::arg("dtype") = builtin("object"));
  assign(c.df, c.label, mapped);
  assign(c.df, c.label, c.series().attr("astype")("boolean"));
  return true;
}

void bind_recognizers(py::module_& m) {
  tv::def(
      m, "_is_string_like", tv::Signature({tv::arg("dtype")}, "bool"),
      [](tv::Args& a) -> py::object { return py::bool_(is_string_like(a[0])); },
      "Whether a column dtype holds text: object or a pandas string dtype.");
  tv::def(
      m, "_normalize_null_strings",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("col").ann("str")}, "None"),
      [](tv::Args& a) -> py::object {
        normalize_null_strings(a[0], a[1], nullptr);
        return py::none();
      },
      "Replace the null-like words and blank texts of a column by pandas NA, in place.");
  tv::def(
      m, "_looks_numeric", tv::Signature({tv::arg("values").ann("pd.Series")}, "bool"),
      [](tv::Args& a) -> py::object {
        CellTexts t = gather_texts(a[0]);
        return py::bool_(looks_numeric(t));
      },
      "Whether more than the threshold share of the values read as numbers.");
  tv::def(
      m, "_try_numeric",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("col").ann("str"), tv::arg("sample").ann("pd.Series")},
                    "bool"),
      [](tv::Args& a) -> py::object {
        return py::bool_(guarded([&] {
          Column c{a[0], a[1], gather_texts(a[0][a[1]])};
          CellTexts st = gather_texts(a[2]);
          return try_numeric(c, a[2], st);
        }));
      },
      "Retype a column as numbers when its sample reads as numbers.");
  tv::def(
      m, "_try_boolean",
      tv::Signature(
          {tv::arg("df").ann("pd.DataFrame"), tv::arg("col").ann("str"), tv::arg("non_null").ann("pd.Series")}, "bool"),
      [](tv::Args& a) -> py::object {
        CellTexts words = gather_texts(a[2]);
        Column c{a[0], a[1], gather_texts(a[0][a[1]])};
        return py::bool_(try_boolean(c, words, true));
      },
      "Retype a column as booleans when every value is a boolean word.");
}

// Positions may repeat or come in any order, but must be in range, as nothing checks them. Cells
// are views and no owner of their text is copied, so the source must outlive the result.
CellTexts subset(const CellTexts& from, const std::vector<int64_t>& positions) {
  CellTexts out;
  out.cells.reserve(positions.size());
  out.present.reserve(positions.size());
  bool all_text = true;
  for (auto p : positions) {
    const auto i = static_cast<size_t>(p);
    out.cells.push_back(from.cells[i]);
    out.present.push_back(from.present[i]);
    // An empty is_text means that every cell is text; the subset always spells the flags out.
    const bool text = from.is_text.empty() || from.is_text[i];
    out.is_text.push_back(text);
    // A missing cell does not spoil all_text, whatever object stood for it.
    if (!text && from.present[i]) all_text = false;
  }
  out.all_text = all_text;
  out.has_bytes = from.has_bytes;
  return out;
}

py::object without_parse_warnings(const std::function<py::object()>& body) {
  auto warnings = tv::import("warnings");
  tv::ContextScope scope(warnings.attr("catch_warnings")());
  py::object result;
  scope.run([&] {
    // Set inside the scope, so that leaving catch_warnings restores the caller's filters. The
    // tuple works as a category because filters are matched with issubclass.
    warnings.attr("simplefilter")("ignore", py::make_tuple(builtin("UserWarning"), builtin("FutureWarning")));
    result = body();
  });
  return result;
}

}  // namespace castwise
