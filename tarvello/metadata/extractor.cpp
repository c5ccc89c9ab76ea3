// MetadataExtractor: one FieldMetadata per column of a data frame.
//
// Columns whose values sit in plain buffers (numpy numbers, dates and
// booleans, pandas masked arrays, str cells, Arrow strings) are described by
// native passes, one column per task on the worker pool; anything else goes
// through pandas itself.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

#include "kernels/column_stats.hpp"
#include "metadata.hpp"

namespace metadata {

namespace {
tv::LazyModule pa("pyarrow");
tv::LazyModule ptypes("pandas.api.types");
tv::LazyModule masked("pandas.core.arrays.masked");

py::object map_dtype(py::handle dtype) {
  static const char* const order[][2] = {
      {"is_integer_dtype", "INTEGER"}, {"is_float_dtype", "FLOAT"},  {"is_datetime64_any_dtype", "DATETIME"},
      {"is_string_dtype", "STRING"},   {"is_bool_dtype", "BOOLEAN"},
  };
  for (const auto& entry : order) {
    if (tv::truthy(ptypes.attr(entry[0])(dtype))) return py::str(entry[1]);
  }
  say("[DEBUG] Unknown dtype encountered: " + tv::str(dtype) + ", defaulting to STRING");
  return py::str("STRING");
}

// What one column pass found.
struct ColumnFacts {
  py::object distinct;         // Python int (-1 when not counted)
  py::object lo, hi;           // None when not determined
  py::object uniques;          // text
  bool pandas_unique = false;  // pandas' own test (only asked on frames that are not large)
};

// A numeric buffer of the column: values, optional mask, element type.
struct Buffers {
  py::array values;
  py::object mask;  // uint8/bool array or None
  kern::Elem elem;
  py::object unit;  // datetimes: the unit text
  // What the kernel reads.
  const void* data = nullptr;
  const uint8_t* mask_data = nullptr;
  int64_t n = 0;
};

Buffers with_pointers(Buffers b) {
  b.data = b.values.data();
  b.mask_data = b.mask.is_none() ? nullptr : static_cast<const uint8_t*>(py::array(b.mask).data());
  b.n = static_cast<int64_t>(b.values.size());
  return b;
}

std::optional<kern::Elem> elem_of(const py::array& a) {
  char kind = a.dtype().kind();
  auto size = a.itemsize();
  if (kind == 'i') {
    if (size == 1) return kern::Elem::i8;
    if (size == 2) return kern::Elem::i16;
    if (size == 4) return kern::Elem::i32;
    if (size == 8) return kern::Elem::i64;
  } else if (kind == 'u') {
    if (size == 1) return kern::Elem::u8;
    if (size == 2) return kern::Elem::u16;
    if (size == 4) return kern::Elem::u32;
    if (size == 8) return kern::Elem::u64;
  } else if (kind == 'f') {
    if (size == 4) return kern::Elem::f32;
    if (size == 8) return kern::Elem::f64;
  } else if (kind == 'b' && size == 1) {
    return kern::Elem::boolean;
  }
  return std::nullopt;
}

py::array contiguous(py::handle a) { return py::reinterpret_borrow<py::array>(tv::numpy.attr("ascontiguousarray")(a)); }

// The column's numbers as buffers, when it has a layout the kernels read.
std::optional<Buffers> numeric_buffers(py::handle col) {
  py::object dtype = col.attr("dtype");
  py::object array = col.attr("array");
  if (tv::str(dtype.attr("kind")) == "M" && py::hasattr(array, "asi8")) {
    py::array raw = contiguous(array.attr("asi8"));
    return with_pointers(Buffers{raw, py::none(), kern::Elem::datetime, array.attr("unit")});
  }
  if (py::isinstance(dtype, tv::numpy.attr("dtype"))) {
    py::array values = contiguous(col.attr("to_numpy")());
    auto elem = elem_of(values);
    if (!elem) return std::nullopt;
    return with_pointers(Buffers{values, py::none(), *elem, py::none()});
  }
  if (py::isinstance(array, masked.attr("BaseMaskedArray"))) {
    py::array values = contiguous(array.attr("_data"));
    auto elem = elem_of(values);
    if (!elem) return std::nullopt;
    return with_pointers(Buffers{values, contiguous(array.attr("_mask")), *elem, py::none()});
  }
  return std::nullopt;
}

py::object bound_value(const Buffers& b, int64_t row) {
  if (row < 0) return py::none();
  py::object v = b.values.attr("__getitem__")(row);
  if (b.elem == kern::Elem::datetime) {
    return py::int_(v) * classes().ns_mult.attr("get")(b.unit, 1);
  }
  return v;
}

// Text columns as one Arrow string array, when every value is text or missing.
py::object arrow_strings(py::handle col) {
  py::object dtype = col.attr("dtype");
  bool object = py::isinstance(dtype, tv::numpy.attr("dtype")) && tv::str(dtype.attr("kind")) == "O";
  bool string = py::isinstance(dtype, tv::pandas.attr("StringDtype"));
  if (!object && !string) return py::none();
  py::object arr;
  try {
    py::dict kw;
    kw["from_pandas"] = true;
    arr = pa.attr("array")(col, **kw);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();  // mixed or non-text values: pandas describes them
  }
  if (py::isinstance(arr, pa.attr("ChunkedArray"))) arr = arr.attr("combine_chunks")();
  py::object type = arr.attr("type");
  if (tv::truthy(pa.attr("types").attr("is_string")(type)) ||
      tv::truthy(pa.attr("types").attr("is_large_string")(type))) {
    return arr;
  }
  return py::none();
}

py::array_t<int64_t> to_array(const std::vector<int64_t>& rows, size_t from, size_t to) {
  py::array_t<int64_t> out(static_cast<py::ssize_t>(to - from));
  std::copy(rows.begin() + from, rows.begin() + to, out.mutable_data());
  return out;
}

// str(L) of the distinct values, or its first (threshold - 3) and last 3
// elements around " ... ".
py::object render(py::handle col, const std::vector<int64_t>& rows, py::handle n_distinct, py::handle threshold) {
  auto take = [&](size_t from, size_t to) -> py::object {
    return tv::to_str(col.attr("take")(to_array(rows, from, to)).attr("tolist")());
  };
  size_t len = rows.size();
  if (tv::compare(n_distinct, threshold, Py_LT)) return take(0, len);
  // L[:threshold - 3] and L[-3:], with the interpreter's slice rules.
  py::object k_obj = threshold - py::int_(3);
  py::object head_end_obj =
      py::slice(py::none(), k_obj, py::none()).attr("indices")(py::int_(len)).attr("__getitem__")(1);
  size_t head_end = head_end_obj.cast<size_t>();
  size_t tail_start = len >= 3 ? len - 3 : 0;
  py::str head = take(0, head_end), tail = take(tail_start, len);
  py::object head_text = head[py::slice(py::none(), py::int_(-1), py::none())];
  py::object tail_text = tail[py::slice(py::int_(1), py::none(), py::none())];
  return head_text + py::str(" ... ") + tail_text;
}

py::object render_list(py::handle values, py::handle n_distinct, py::handle threshold) {
  if (tv::compare(n_distinct, threshold, Py_LT)) return tv::to_str(values);
  py::object k = threshold - py::int_(3);
  py::object head = values[py::slice(py::none(), k, py::none())];
  py::object tail = values[py::slice(py::int_(-3), py::none(), py::none())];
  py::str h = tv::to_str(head), t = tv::to_str(tail);
  py::object head_text = h[py::slice(py::none(), py::int_(-1), py::none())];
  py::object tail_text = t[py::slice(py::int_(1), py::none(), py::none())];
  return head_text + py::str(" ... ") + tail_text;
}

// Distinct text values in order of first appearance: the rows of the
// distinct texts merged with the first rows of each kind of missing value
// (None, NaN, NA are told apart as pandas tells them apart).
std::vector<int64_t> unique_rows(py::handle col, kern::TextStats& t) {
  if (t.missing_rows.empty()) return std::move(t.first_rows);
  py::object sub = col.attr("take")(to_array(t.missing_rows, 0, t.missing_rows.size()));
  py::dict kw;
  kw["drop"] = true;
  py::object firsts = sub.attr("reset_index")(**kw).attr("drop_duplicates")().attr("index");
  std::vector<int64_t> missing_firsts;
  for (auto pos : firsts) missing_firsts.push_back(t.missing_rows[pos.cast<size_t>()]);
  std::vector<int64_t> merged;
  merged.reserve(t.first_rows.size() + missing_firsts.size());
  std::merge(t.first_rows.begin(), t.first_rows.end(), missing_firsts.begin(), missing_firsts.end(),
             std::back_inserter(merged));
  return merged;
}

// The column described through pandas (dtypes without a native layout).
ColumnFacts describe_with_pandas(py::handle col, const std::string& word, bool large, py::handle threshold) {
  ColumnFacts f;
  f.distinct = py::int_(-1);
  f.lo = f.hi = py::none();
  f.uniques = py::str("");
  if (!large || word == "STRING") f.distinct = col.attr("nunique")();
  py::object notna = tv::pandas.attr("notna");
  if (word == "INTEGER" || word == "FLOAT" || word == "DATETIME") {
    py::object lo = col.attr("min")();
    py::object hi = col.attr("max")();
    bool dates = word == "DATETIME";
    if (tv::truthy(notna(lo))) f.lo = dates ? timestamp_to_ns(lo) : lo;
    if (tv::truthy(notna(hi))) f.hi = dates ? timestamp_to_ns(hi) : hi;
  } else if (word == "STRING") {
    py::object values = col.attr("unique")().attr("tolist")();
    f.uniques = render_list(values, f.distinct, threshold);
  }
  return f;
}

// The cells of an object column of texts and missing values, read in place
// by the text kernel on the worker threads.  The object array is held by the
// plan, so the cells stay alive while the kernel runs; the reader touches
// fields that never change once an object exists (type, text kind, length
// and characters, a float's value).  Missing values of the kinds pandas
// tells apart by identity or by being a float NaN (None, NA, float NaN) are
// missing; any other cell leaves the column to the Arrow conversion.
struct CellReader {
  PyObject* const* cells = nullptr;
  PyObject* na = nullptr;
  int64_t n = 0;

  static bool missing(PyObject* o, PyObject* na) {
    return o == Py_None || o == na || (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)));
  }
  static bool read(const void* context, int64_t start, int64_t count, kern::TextCell* out) {
    const auto& r = *static_cast<const CellReader*>(context);
    // The objects of the next block are fetched while this one is read.
    for (int64_t k = start + count, end = std::min(r.n, start + 2 * count); k < end; ++k) {
      __builtin_prefetch(r.cells[k]);
      __builtin_prefetch(reinterpret_cast<const char*>(r.cells[k]) + 56);
    }
    for (int64_t k = 0; k < count; ++k) {
      PyObject* o = r.cells[start + k];
      if (PyUnicode_Check(o)) {
        const auto width = static_cast<uint32_t>(PyUnicode_KIND(o));
        out[k] = kern::TextCell::text(static_cast<const uint8_t*>(PyUnicode_DATA(o)),
                                      static_cast<uint64_t>(PyUnicode_GET_LENGTH(o)) * width, width);
      } else if (missing(o, r.na)) {
        out[k] = kern::TextCell::missing();
      } else {
        return false;
      }
    }
    return true;
  }
};

// One column's description in three steps: what the kernels need is taken
// from the column on the calling thread, the kernels of all columns run on
// the worker pool, and the results become Python values on the calling
// thread again, column by column.
struct Plan {
  enum class Path { pandas, numeric, arrow, cells };
  py::object col, word_obj;
  py::str name;
  std::string word;
  Path path = Path::pandas;
  // numbers
  std::optional<Buffers> buffers;
  bool count = false, bounds = false;
  kern::NumericStats numbers;
  // text: an Arrow string array, or the cells of an object array
  py::object keep;  // the array the kernel reads
  const uint8_t* data = nullptr;
  const void* offsets = nullptr;
  const uint8_t* validity = nullptr;
  int64_t offset = 0, length = 0;
  bool large_offsets = false;
  CellReader reader;
  kern::TextStats texts;
};

// Arrow buffers of a string array, for the text kernel.
void take_arrow(Plan& p, py::object arr) {
  py::list bufs = arr.attr("buffers")();
  p.large_offsets = tv::truthy(pa.attr("types").attr("is_large_string")(arr.attr("type")));
  p.offset = arr.attr("offset").cast<int64_t>();
  p.length = static_cast<int64_t>(py::len(arr));
  auto address = [&](size_t k) -> const uint8_t* {
    py::object b = bufs[k];
    if (b.is_none()) return nullptr;
    return reinterpret_cast<const uint8_t*>(b.attr("address").cast<uintptr_t>());
  };
  static const uint8_t empty = 0;
  p.validity = address(0);
  p.offsets = address(1);
  p.data = address(2);
  if (p.data == nullptr) p.data = &empty;
  p.keep = arr;
  p.path = Plan::Path::arrow;
}

bool take_cells(Plan& p) {
  py::object values = p.col.attr("to_numpy")(py::arg("dtype") = tv::builtins.attr("object"));
  py::array objects = py::array::ensure(values);
  if (!objects || objects.ndim() != 1) return false;
  if (!objects.attr("flags").attr("c_contiguous").cast<bool>()) objects = py::array::ensure(objects.attr("copy")());
  p.reader = CellReader{static_cast<PyObject* const*>(objects.data()), tv::pandas.attr("NA").ptr(),
                        static_cast<int64_t>(objects.size())};
  p.length = static_cast<int64_t>(objects.size());
  p.keep = objects;
  p.path = Plan::Path::cells;
  return true;
}

// The first row of each kind of missing value of a column read by cells.
std::vector<int64_t> missing_kinds(const Plan& p) {
  int64_t first[3] = {-1, -1, -1};  // None, NA, float NaN
  int found = 0;
  for (int64_t r : p.texts.missing_rows) {
    PyObject* o = p.reader.cells[r];
    const int kind = o == Py_None ? 0 : o == p.reader.na ? 1 : 2;
    if (first[kind] < 0) {
      first[kind] = r;
      if (++found == 3) break;
    }
  }
  std::vector<int64_t> rows;
  for (int64_t r : first)
    if (r >= 0) rows.push_back(r);
  std::sort(rows.begin(), rows.end());
  return rows;
}

Plan prepare(py::object col, py::str name, py::object word_obj, bool large) {
  Plan p;
  p.col = col;
  p.name = name;
  p.word_obj = word_obj;
  p.word = tv::str(word_obj);
  const std::string& word = p.word;
  const bool numeric = word == "INTEGER" || word == "FLOAT" || word == "DATETIME";
  if (numeric || word == "BOOLEAN") {
    auto b = numeric_buffers(col);
    const bool fits = b && (word == "DATETIME") == (b->elem == kern::Elem::datetime) &&
                      (word == "BOOLEAN") == (b->elem == kern::Elem::boolean);
    if (fits) {
      p.buffers = std::move(b);
      p.count = !large;
      p.bounds = numeric;
      p.path = Plan::Path::numeric;
    }
  } else if (word == "STRING") {
    py::object dtype = col.attr("dtype");
    const bool object = py::isinstance(dtype, tv::numpy.attr("dtype")) && tv::str(dtype.attr("kind")) == "O";
    const bool python_strings =
        py::isinstance(dtype, tv::pandas.attr("StringDtype")) && tv::str(dtype.attr("storage")) == "python";
    if ((object || python_strings) && take_cells(p)) return p;
    py::object arr = arrow_strings(col);
    if (!arr.is_none()) take_arrow(p, arr);
  }
  return p;
}

ColumnFacts finish(Plan& p, bool large, py::handle threshold, int64_t rows) {
  ColumnFacts f;
  switch (p.path) {
    case Plan::Path::numeric: {
      const kern::NumericStats& s = p.numbers;
      f.distinct = py::int_(s.distinct);
      f.lo = p.bounds ? bound_value(*p.buffers, s.argmin) : py::none();
      f.hi = p.bounds ? bound_value(*p.buffers, s.argmax) : py::none();
      f.uniques = py::str("");
      if (p.count) f.pandas_unique = s.distinct + (s.missing > 0 ? 1 : 0) == rows;
      return f;
    }
    case Plan::Path::arrow:
    case Plan::Path::cells: {
      f.distinct = py::int_(p.texts.distinct);
      f.lo = f.hi = py::none();
      std::vector<int64_t> order;
      if (p.path == Plan::Path::arrow) {
        order = unique_rows(p.col, p.texts);
      } else {
        const std::vector<int64_t> missing_firsts = missing_kinds(p);
        order.reserve(p.texts.first_rows.size() + missing_firsts.size());
        std::merge(p.texts.first_rows.begin(), p.texts.first_rows.end(), missing_firsts.begin(), missing_firsts.end(),
                   std::back_inserter(order));
      }
      f.uniques = render(p.col, order, f.distinct, threshold);
      f.pandas_unique = static_cast<int64_t>(order.size()) == rows;
      return f;
    }
    case Plan::Path::pandas:
      break;
  }
  f = describe_with_pandas(p.col, p.word, large, threshold);
  if (!large && !tv::compare(f.distinct, py::int_(rows), Py_EQ)) {
    f.pandas_unique = tv::truthy(p.col.attr("is_unique"));
  }
  return f;
}

void run_kernel(Plan& p) {
  switch (p.path) {
    case Plan::Path::numeric: {
      const Buffers& b = *p.buffers;
      p.numbers = kern::numeric_stats(b.elem, b.data, b.mask_data, b.n, p.count, p.bounds);
      return;
    }
    case Plan::Path::arrow:
      if (p.large_offsets) {
        p.texts = kern::text_stats64(p.data, static_cast<const int64_t*>(p.offsets) + p.offset, p.validity, p.offset,
                                     p.length);
      } else {
        p.texts = kern::text_stats32(p.data, static_cast<const int32_t*>(p.offsets) + p.offset, p.validity, p.offset,
                                     p.length);
      }
      return;
    case Plan::Path::cells:
      p.texts = kern::text_stats_cells(&CellReader::read, &p.reader, p.length);
      return;
    case Plan::Path::pandas:
      return;
  }
}

py::object extract(tv::Args& a) {
  py::object cls = a[0];
  py::object df = a[1];
  tv::sibling("tarvello.castwise").attr("infer_dtypes")(df);

  int64_t rows = py::len(df);
  py::int_ rows_obj(rows);
  py::object limit = cls.attr("LARGE_DATASET_THRESHOLD");
  bool large = tv::compare(rows_obj, limit, Py_GT);
  if (large) {
    say("[DEBUG] Large dataset detected (>" + tv::str(limit) + " rows), optimizations enabled");
  }
  py::object threshold = cls.attr("HIGH_UNIQUE_COUNT_THRESHOLD");
  py::object map = cls.attr("_map_dtype");
  py::object record = classes().FieldMetadata;

  std::vector<Plan> plans;
  for (auto label : df.attr("columns")) {
    py::str name = tv::to_str(label);
    if (tv::truthy(name.attr("startswith")("Unnamed:"))) continue;
    py::object col = df.attr("__getitem__")(label);
    py::object word_obj = map(col.attr("dtype"));
    plans.push_back(prepare(col, name, word_obj, large));
  }
  std::vector<size_t> kernel_plans;
  for (size_t i = 0; i < plans.size(); ++i)
    if (plans[i].path != Plan::Path::pandas) kernel_plans.push_back(i);
  tv::parallel_for(kernel_plans.size(), [&](size_t k) { run_kernel(plans[kernel_plans[k]]); });
  // Object columns holding other cells than texts and missing values go
  // through the Arrow conversion, or else through pandas.
  std::vector<size_t> converted;
  for (size_t i : kernel_plans) {
    Plan& p = plans[i];
    if (p.path != Plan::Path::cells || !p.texts.unreadable) continue;
    p.path = Plan::Path::pandas;
    p.keep = py::none();
    py::object arr = arrow_strings(p.col);
    if (arr.is_none()) continue;
    take_arrow(p, arr);
    converted.push_back(i);
  }
  tv::parallel_for(converted.size(), [&](size_t k) { run_kernel(plans[converted[k]]); });

  py::list out;
  int64_t counter = 1;
  for (Plan& p : plans) {
    ColumnFacts facts = finish(p, large, threshold, rows);
    py::dict kw;
    kw["id"] = tv::text(std::to_string(counter));
    kw["name"] = p.name;
    kw["data_type"] = p.word_obj;
    kw["distinct_count"] = facts.distinct;
    py::object field = record(**kw);
    if (!facts.lo.is_none()) field.attr("min_value") = facts.lo;
    if (!facts.hi.is_none()) field.attr("max_value") = facts.hi;
    if (p.word == "STRING") field.attr("uniques") = facts.uniques;
    bool unique = tv::compare(facts.distinct, rows_obj, Py_EQ) || (!large && facts.pandas_unique);
    if (unique) field.attr("is_unique") = py::bool_(true);
    out.append(field);
    ++counter;
  }
  return out;
}

}  // namespace

void bind_extractor(py::module_& m) {
  const char* mod = "tarvello.metadata";
  py::dict ns;
  ns["LARGE_DATASET_THRESHOLD"] = 1000000;
  ns["HIGH_UNIQUE_COUNT_THRESHOLD"] = 15;
  ns["_map_dtype"] = tv::builtins.attr("staticmethod")(tv::function(
      mod, "MetadataExtractor._map_dtype", tv::Signature({tv::arg("dtype")}, "str"),
      [](tv::Args& a) -> py::object { return map_dtype(a[0]); }, "The type word of a pandas or numpy dtype."));
  ns["extract"] = tv::builtins.attr("classmethod")(
      tv::function(mod, "MetadataExtractor.extract",
                   tv::Signature({tv::arg("cls"), tv::arg("df").ann("pd.DataFrame")}, "List[FieldMetadata]"), extract,
                   "Retype the frame's text columns in place, then describe every column."));
  py::object cls = tv::make_class(m.attr("__name__"), "MetadataExtractor", ns,
                                  "Column statistics of a data frame, one FieldMetadata per column.");
  m.attr("MetadataExtractor") = cls;
}

}  // namespace metadata
