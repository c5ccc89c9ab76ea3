// Cell texts of a series: views over Arrow string buffers, or over the str
// objects of an object array (copied to UTF-8 where they are not ASCII).
#include "tv/cells.hpp"

#include "tv/convert.hpp"
#include "tv/errors.hpp"
#include "tv/imports.hpp"

namespace tv {

namespace {

LazyModule pa("pyarrow");

// Sets cell `i` to the UTF-8 text of `s`. An ASCII str is already UTF-8 in memory, so the cell
// views it directly and the caller must keep the str alive.
void add_text(CellTexts& t, size_t i, PyObject* s) {
  const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
  if (PyUnicode_IS_ASCII(s)) {
    t.cells[i] = tvk::Cell(static_cast<const char*>(PyUnicode_DATA(s)), static_cast<size_t>(len));
    return;
  }
  t.owned.emplace_back();
  tvk::encode_utf8(PyUnicode_DATA(s), PyUnicode_KIND(s), static_cast<size_t>(len), t.owned.back());
  // The cell views the string inside `owned`, so those strings must not move when more are added.
  t.cells[i] = t.owned.back();
}

// Fills `t` with views into the Arrow buffers. All chunk types are checked before `t` is touched,
// so after false the caller can start over with another method.
bool gather_arrow(CellTexts& t, py::handle series, size_t n) {
  py::object chunked = series.attr("array").attr("__arrow_array__")();
  auto types = pa.attr("types");
  py::list chunks = chunked.attr("chunks");
  for (auto chunk : chunks) {
    py::object type = chunk.attr("type");
    if (!truthy(types.attr("is_string")(type)) && !truthy(types.attr("is_large_string")(type))) return false;
  }
  t.cells.assign(n, tvk::Cell());
  t.present.assign(n, 0);
  size_t at = 0;
  for (auto chunk : chunks) {
    const bool large = truthy(types.attr("is_large_string")(chunk.attr("type")));
    py::list bufs = chunk.attr("buffers")();
    // Arrow leaves out a buffer it does not need, such as the validity of a chunk without nulls;
    // that becomes a null pointer.
    auto address = [&](size_t k) -> uintptr_t {
      py::object b = bufs[k];
      return b.is_none() ? 0 : b.attr("address").cast<uintptr_t>();
    };
    const auto* validity = reinterpret_cast<const uint8_t*>(address(0));
    const auto* offsets = reinterpret_cast<const void*>(address(1));
    const auto* data = reinterpret_cast<const uint8_t*>(address(2));
    // A sliced chunk shares its parent's buffers and starts at this offset within them.
    const int64_t offset = chunk.attr("offset").cast<int64_t>();
    const int64_t length = py::len(chunk);
    if (at + static_cast<size_t>(length) > n) runtime_error("Arrow column longer than its series");
    {
      // The loop works on raw memory only, so other Python threads may run; `chunked` holds the
      // buffers meanwhile.
      py::gil_scoped_release nogil;
      tvk::arrow_cells(validity, offsets, large, data, offset, length, t.cells.data() + at, t.present.data() + at);
    }
    at += static_cast<size_t>(length);
  }
  // The cells point into these buffers, so they must live as long as `t`.
  t.keep.push_back(chunked);
  return true;
}

// The library's own astype(str) text of the cells at `positions`.
void add_astype_texts(CellTexts& t, py::handle series, const std::vector<int64_t>& positions) {
  // iloc selects by position, so duplicate or unordered index labels do not matter.
  py::object sub = series.attr("iloc")[to_index_array(positions)].attr("astype")(builtins.attr("str"));
  auto sub_arr = py::array::ensure(sub.attr("to_numpy")(py::arg("dtype") = builtins.attr("object")).attr("copy")());
  auto* sub_cells = static_cast<PyObject**>(sub_arr.mutable_data());
  for (size_t k = 0; k < positions.size(); ++k) {
    PyObject* s = sub_cells[k];
    if (!PyUnicode_Check(s)) type_error("Cell text is not a str");
    add_text(t, static_cast<size_t>(positions[k]), s);
  }
  // ASCII cells view the str objects in this array, which keeps them alive.
  t.keep.push_back(sub_arr);
}

// Missing cells read as their astype(str) text too ("nan", "None", "<NA>").
void add_missing_texts(CellTexts& t, py::handle series) {
  // `present` stays 0 for these cells, so a missing cell can still be told from a real "nan" text.
  std::vector<int64_t> missing;
  for (size_t i = 0; i < t.present.size(); ++i)
    if (!t.present[i]) missing.push_back(static_cast<int64_t>(i));
  if (!missing.empty()) add_astype_texts(t, series, missing);
}

}  // namespace

// Arrow-backed strings are viewed in place; everything else goes through an object array. There,
// str cells are taken directly, and other present cells get their astype(str) text and are flagged
// in `is_text`. With `missing_text` the missing cells get a text as well.
CellTexts gather_texts(py::handle series, bool missing_text) {
  CellTexts t;
  const size_t n = py::len(series);
  py::object dtype = series.attr("dtype");
  if (py::isinstance(dtype, pandas.attr("StringDtype")) && dtype.attr("storage").cast<std::string>() == "pyarrow" &&
      gather_arrow(t, series, n)) {
    if (missing_text) add_missing_texts(t, series);
    return t;
  }

  py::object values = series.attr("to_numpy")(py::arg("dtype") = builtins.attr("object"));
  auto arr = py::array::ensure(values);
  if (!arr || arr.ndim() != 1 || static_cast<size_t>(arr.size()) != n)
    type_error("Column values must form one-dimensional data");
  // Held, not copied: later writes to the frame only replace cells that are
  // then missing, and a replaced array stays alive through this reference.
  py::array objects = arr.attr("flags").attr("c_contiguous").cast<bool>() ? arr : py::array::ensure(arr.attr("copy")());
  auto* cells = static_cast<PyObject* const*>(objects.data());
  t.cells.assign(n, tvk::Cell());
  t.present.assign(n, 0);
  // At first every cell that is no str; after the notna test only those that are present.
  std::vector<int64_t> others;
  for (size_t i = 0; i < n; ++i) {
    PyObject* o = cells[i];
    if (PyUnicode_Check(o)) {
      t.present[i] = 1;
      add_text(t, i, o);
    } else {
      others.push_back(static_cast<int64_t>(i));
    }
  }
  if (!others.empty()) {
    // Missing or not is the library's own test, asked of the non-text cells only.
    py::array odd = py::array::ensure(objects.attr("take")(to_index_array(others)));
    auto notna = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(pandas.attr("notna")(odd));
    if (!notna) throw py::error_already_set();
    std::vector<int64_t> kept;
    for (size_t k = 0; k < others.size(); ++k) {
      if (!notna.data()[k]) continue;
      const auto i = static_cast<size_t>(others[k]);
      t.present[i] = 1;
      // Noted here because the astype(str) text no longer shows that the cell held bytes.
      if (PyBytes_Check(cells[i])) t.has_bytes = true;
      kept.push_back(others[k]);
    }
    others.swap(kept);
  }
  t.keep.push_back(objects);
  if (!others.empty()) {
    t.all_text = false;
    // Filled only when some present cell is no str. Missing cells keep 1, so `is_text` has to be
    // read together with `present`.
    t.is_text.assign(n, 1);
    for (auto i : others) t.is_text[static_cast<size_t>(i)] = 0;
    add_astype_texts(t, series, others);
  }
  // This comes last because it relies on the final `present` flags.
  if (missing_text) add_missing_texts(t, series);
  return t;
}

// The positions come out in ascending order.
std::vector<int64_t> flagged(const std::vector<uint8_t>& flags) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < flags.size(); ++i)
    if (flags[i]) out.push_back(static_cast<int64_t>(i));
  return out;
}

py::array_t<int64_t> to_index_array(const std::vector<int64_t>& v) {
  py::array_t<int64_t> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

py::array_t<bool> to_bool_array(const std::vector<uint8_t>& v) {
  py::array_t<bool> a(static_cast<py::ssize_t>(v.size()));
  auto* d = a.mutable_data();
  for (size_t i = 0; i < v.size(); ++i) d[i] = v[i] != 0;
  return a;
}

// Summing works because `present` holds only 0 and 1.
size_t count_present(const CellTexts& t) {
  size_t k = 0;
  for (auto p : t.present) k += p;
  return k;
}

}  // namespace tv
