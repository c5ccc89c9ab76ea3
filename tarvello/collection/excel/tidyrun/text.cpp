// Text cleaning, keyword filtering and the removal of trailing summary rows.
#include <tv/cells.hpp>

#include <algorithm>
#include <optional>

#include "kernels/cell_text.hpp"
#include "tidyrun.hpp"

namespace tidyrun {

namespace {

using kern::kLower;
using kern::kSqueeze;
using kern::kStrip;

// The cleanings of `ops` that apply, always in the order strip, lower,
// squeeze.  Asking an `ops` that cannot be searched fails as the
// interpreter's `in` does.
unsigned clean_ops(py::handle ops) {
  unsigned out = 0;
  if (tv::contains(ops, tv::text("strip"))) out |= kStrip;
  if (tv::contains(ops, tv::text("lower"))) out |= kLower;
  if (tv::contains(ops, tv::text("remove_extra_spaces"))) out |= kSqueeze;
  return out;
}

py::object new_text(const char* data, size_t size) {
  PyObject* s = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "surrogatepass");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

py::array object_values(py::handle series) {
  py::array values = py::array::ensure(series.attr("to_numpy")(py::arg("dtype") = tv::builtins.attr("object")));
  if (!values || values.ndim() != 1) tv::type_error("Column values must form one-dimensional data");
  return values.attr("flags").attr("c_contiguous").cast<bool>() ? values : py::array::ensure(values.attr("copy")());
}

// The library's chain for the cells the native pass leaves to the interpreter.
py::object library_clean(py::handle series, unsigned ops) {
  py::object text = series.attr("astype")(tv::builtins.attr("str"));
  if (ops & kStrip) text = text.attr("str").attr("strip")();
  if (ops & kLower) text = text.attr("str").attr("lower")();
  if (ops & kSqueeze) text = text.attr("str").attr("replace")(R"(\s+)", " ", py::arg("regex") = true);
  return text;
}

// The cleaned text of every cell of a column as a new object array; missing
// cells keep their value, and a text that the cleanings leave as it is stays
// the same object.
py::object cleaned_column(py::handle series, unsigned ops) {
  py::array values = object_values(series);
  tv::CellTexts texts = tv::gather_texts(series);
  const size_t n = texts.size();
  kern::Cleaned cleaned;
  const uint32_t* lower = lower_table();
  {
    py::gil_scoped_release nogil;
    kern::clean_cells(texts.cells.data(), texts.present.data(), n, ops, lower, cleaned);
  }
  py::array out = tv::numpy.attr("empty")(n, py::arg("dtype") = tv::builtins.attr("object"));
  auto* dst = static_cast<PyObject**>(out.mutable_data());
  auto* src = static_cast<PyObject* const*>(values.data());
  std::vector<int64_t> left;
  for (size_t i = 0; i < n; ++i) {
    py::object v;
    if (!texts.present[i]) {
      v = py::reinterpret_borrow<py::object>(src[i]);
    } else if (cleaned.outcome[i] == kern::Outcome::changed) {
      v = new_text(cleaned.bytes.data() + cleaned.start[i], cleaned.start[i + 1] - cleaned.start[i]);
    } else if (cleaned.outcome[i] == kern::Outcome::same) {
      v = PyUnicode_CheckExact(src[i]) ? py::reinterpret_borrow<py::object>(src[i])
                                       : new_text(texts.cells[i].data(), texts.cells[i].size());
    } else {
      left.push_back(static_cast<int64_t>(i));
      continue;
    }
    Py_XDECREF(dst[i]);
    dst[i] = v.release().ptr();
  }
  if (!left.empty()) {
    py::array idx = index_array(left);
    py::object done = library_clean(series.attr("iloc")[idx], ops);
    out[idx] = done.attr("to_numpy")(py::arg("dtype") = tv::builtins.attr("object"));
  }
  return out;
}

// Which rows' lower-cased text contains a keyword (lower-cased); keywords are
// tried in list order and blank ones are left out.  A keyword that cannot be
// lower-cased fails as soon as a row reaches it, as the row test would.
py::array_t<bool> keyword_rows(py::handle series, py::handle keywords) {
  std::vector<std::string> words;
  std::optional<py::error_already_set> unusable;
  for (auto keyword : keywords) {
    if (tv::is_text(keyword) && py::len(keyword.attr("strip")()) == 0) continue;
    try {
      words.push_back(tv::utf8(keyword.attr("lower")()));
    } catch (py::error_already_set& e) {
      unusable = e;
      break;
    }
  }
  std::vector<tvk::Cell> views(words.begin(), words.end());
  tv::CellTexts texts = tv::gather_texts(series, /*missing_text=*/true);
  const size_t n = texts.size();
  std::vector<uint8_t> hit(n), left(n);
  const uint32_t* lower = lower_table();
  {
    py::gil_scoped_release nogil;
    kern::keyword_hits(texts.cells.data(), n, lower, views.data(), views.size(), hit.data(), left.data());
  }
  std::vector<int64_t> rest = tv::flagged(left);
  if (!rest.empty()) {
    py::object lowered =
        series.attr("iloc")[index_array(rest)].attr("astype")(tv::builtins.attr("str")).attr("str").attr("lower")();
    tv::CellTexts more = tv::gather_texts(lowered);
    std::vector<uint8_t> more_hit(rest.size()), unused(rest.size());
    kern::keyword_hits(more.cells.data(), rest.size(), nullptr, views.data(), views.size(), more_hit.data(),
                       unused.data());
    for (size_t k = 0; k < rest.size(); ++k) hit[static_cast<size_t>(rest[k])] = more_hit[k];
  }
  if (unusable && std::find(hit.begin(), hit.end(), 0) != hit.end()) throw *unusable;
  return tv::to_bool_array(hit);
}

}  // namespace

// The one-code-point lower case of every code point below 0x10000, from the
// interpreter's own str.lower(); kNoLower where it is longer or, for the
// capital sigma, depends on the neighbouring letters.
const uint32_t* lower_table() {
  static const std::vector<uint32_t>* table = [] {
    std::u32string all;
    all.reserve(2 * kern::kLowerTableSize);
    for (uint32_t cp = 1; cp < kern::kLowerTableSize; ++cp) {
      all.push_back(cp);
      all.push_back(0);
    }
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, all.data(), static_cast<Py_ssize_t>(all.size())));
    if (!text) throw py::error_already_set();
    py::list parts = text.attr("lower")().attr("split")(tv::text(std::string_view("\0", 1)));
    auto* t = new std::vector<uint32_t>(kern::kLowerTableSize, kern::kNoLower);
    (*t)[0] = 0;
    for (uint32_t cp = 1; cp < kern::kLowerTableSize; ++cp) {
      PyObject* part = PyList_GET_ITEM(parts.ptr(), cp - 1);
      if (PyUnicode_GET_LENGTH(part) == 1) (*t)[cp] = PyUnicode_READ_CHAR(part, 0);
    }
    (*t)[0x3a3] = kern::kNoLower;
    return t;
  }();
  return table->data();
}

py::object clean_text(tv::Args& a) {
  py::object df = frame(a[0]);
  py::object columns = df.attr("columns");
  py::list present;
  for (auto name : a[1])
    if (tv::contains(columns, name)) present.append(name);
  for (auto name : present) {
    if (label_count(df, name) > 1) {
      logger.warning("clean_text: skipping duplicate column '{}'", tv::str(name));
      continue;
    }
    const unsigned ops = clean_ops(a[2]);
    if (ops != 0) assign(df, name, cleaned_column(df[name], ops));
  }
  py::dict args;
  args["columns"] = present;
  args["ops"] = a[2];
  return logged(a[0], "clean_text", args);
}

py::object filter_by_keyword(tv::Args& a) {
  py::object df = frame(a[0]);
  py::object column = a[1];
  if (py::len(df) > 0 && label_count(df, column) == 1) {
    py::object matched = keyword_rows(df[column], a[2]);
    py::object keep = tv::truthy(a[3]) ? py::object(tv::numpy.attr("logical_not")(matched)) : matched;
    set_frame(a[0], df[keep]);
  }
  py::dict args;
  args["column"] = column;
  args["keywords"] = a[2];
  args["exclude"] = a[3];
  return logged(a[0], "filter_by_keyword", args);
}

namespace {

// An identity cell reads as empty: missing, blank text, or "nan" in any case.
bool empty_identity(py::handle cell) {
  if (is_missing(cell)) return true;
  py::str text = tv::to_str(cell);
  return py::len(text.attr("strip")()) == 0 || tv::utf8(text.attr("lower")()) == "nan";
}

}  // namespace

py::object drop_trailing_summary_rows(tv::Args& a) {
  py::object self = a[0];
  py::object identity = a[1];
  if (!tv::truthy(identity)) return self;
  py::object df = frame(self);
  py::list labels = column_list(df);
  std::vector<size_t> positions;
  for (auto name : identity) {
    for (size_t i = 0; i < py::len(labels); ++i) {
      if (py::object(labels[i]).equal(py::reinterpret_borrow<py::object>(name))) {
        positions.push_back(i);
        break;
      }
    }
  }
  if (positions.empty()) return self;
  py::object iloc = df.attr("iloc");
  std::vector<py::object> columns;
  for (auto p : positions) columns.push_back(iloc[py::make_tuple(py::slice(), py::int_(p))]);
  const size_t rows = py::len(df);
  size_t drop_from = rows;
  while (drop_from > 0) {
    const size_t r = drop_from - 1;
    bool empty = true;
    for (auto& col : columns) {
      if (!empty_identity(col.attr("iloc")[py::int_(r)])) {
        empty = false;
        break;
      }
    }
    if (!empty) break;
    drop_from = r;
  }
  if (drop_from < rows) {
    set_frame(self, renumbered(iloc[py::slice(0, static_cast<py::ssize_t>(drop_from), 1)]));
    logger.info("drop_trailing_summary_rows: removed {} trailing row(s)", rows - drop_from);
  }
  py::dict args;
  args["identity_columns"] = identity;
  return logged(self, "drop_trailing_summary_rows", args);
}

}  // namespace tidyrun
