/*
 * Classifies Python values by JSON type and layout, builds pandas tables from object columns, and
 * writes JSON text natively where it can. The text path starts in json_dumps, which hands the
 * value to a fresh JsonWriter; its write method dispatches on exact type and recurses through
 * lists, tuples and dicts, appending to one shared buffer. A false result at any depth unwinds the
 * whole attempt, and the partial buffer is dropped in favour of json.dumps. Python errors travel
 * as C++ exceptions instead and do not trigger that fallback. The functions touch live Python
 * objects, so callers must hold the GIL.
 */
#include "json_common.hpp"

#include <cmath>
#include <unordered_set>

#include "kernels/json_kernels.hpp"

namespace library {

tv::LazyModule json_module("json");

namespace {
// Internal pandas modules rather than public API, so a pandas upgrade can move or change the
// functions called through them.
tv::LazyModule pd_construction("pandas.core.internals.construction");
tv::LazyModule pd_index_base("pandas.core.indexes.base");
}  // namespace

const char* json_type_name(PyObject* v) {
  // Bool is tested before int because Python's bool is a subclass of int; True would otherwise
  // come out as INTEGER.
  if (PyBool_Check(v)) return "BOOLEAN";
  if (PyLong_Check(v)) return "INTEGER";
  if (PyFloat_Check(v)) return "FLOAT";
  if (PyUnicode_Check(v)) return "STRING";
  if (PyList_Check(v)) return "ARRAY";
  if (PyDict_Check(v)) return "OBJECT";
  // None counts as STRING, while values outside the JSON types, such as a tuple, fall through to
  // OBJECT.
  if (v == Py_None) return "STRING";
  return "OBJECT";
}

py::str format_text(py::handle v) {
  if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);
  auto s = py::reinterpret_steal<py::str>(PyObject_Format(v.ptr(), nullptr));
  if (!s) throw py::error_already_set();
  return s;
}

bool paired_arrays(PyObject* const* values, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    PyObject* v = values[i];
    if (!PyList_Check(v) || PyList_GET_SIZE(v) == 0 || !PyList_Check(PyList_GET_ITEM(v, 0))) return false;
  }
  return true;
}

bool simple_arrays(PyObject* const* values, size_t n) {
  // The zero test must come first, since values[0] is read right after it. Lists [1, 2] and [3, 4]
  // pass; [1, 2] and [3] fail in the second loop.
  if (n == 0 || !PyList_Check(values[0])) return false;
  const Py_ssize_t length = PyList_GET_SIZE(values[0]);
  for (size_t i = 0; i < n; ++i) {
    PyObject* v = values[i];
    if (!PyList_Check(v) || PyList_GET_SIZE(v) == 0) return false;
    PyObject** items = PySequence_Fast_ITEMS(v);
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(v); ++k)
      if (!is_primitive(items[k])) return false;
  }
  for (size_t i = 0; i < n; ++i)
    if (PyList_GET_SIZE(values[i]) != length) return false;
  return true;
}

py::array object_array_steal(PyObject* const* items, size_t n) {
  py::array arr = tv::numpy.attr("empty")(n, py::arg("dtype") = "O");
  auto** slots = static_cast<PyObject**>(arr.mutable_data());
  for (size_t k = 0; k < n; ++k) {
    // The slot gets its new item before the old reference is released, so the array never holds a
    // dead pointer. No INCREF is done: the caller must own one reference per item and give it up.
    PyObject* old = slots[k];
    slots[k] = items[k];
    Py_XDECREF(old);
  }
  return arr;
}

py::object frame_from_object_columns(const py::list& labels, const py::list& object_columns, size_t n_rows) {
  // The same steps pandas takes for a list of records: soft conversion of
  // each object column, then the table from the arrays.
  py::object arrays = pd_construction.attr("convert_object_array")(object_columns, py::none());
  py::object columns = pd_index_base.attr("ensure_index")(labels);
  // The row count is passed explicitly, so records without any members, such as [{}, {}], still
  // give two rows although there are no columns to measure.
  py::object index = tv::pandas.attr("RangeIndex")(n_rows);
  return tv::pandas.attr("DataFrame").attr("_from_arrays")(arrays, columns, index);
}

// ---------------------------------------------------------------------------
// JSON text

namespace {

class JsonWriter {
 public:
  std::string out;
  // False when the value holds something only json.dumps itself can write
  // (or refuse) exactly: subclasses with their own methods, cycles, other
  // objects.
  bool write(PyObject* v) {
    if (v == Py_None) return out.append("null"), true;
    if (v == Py_True) return out.append("true"), true;
    if (v == Py_False) return out.append("false"), true;
    if (PyUnicode_CheckExact(v)) return write_str(v), true;
    if (PyLong_CheckExact(v)) return write_int(v);
    if (PyFloat_CheckExact(v)) return write_float(PyFloat_AS_DOUBLE(v));
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) return write_seq(v);
    if (PyDict_CheckExact(v)) return write_map(v);
    return false;
  }

 private:
  // Containers on the path from the root to the current value. Each is erased once closed, so a
  // list used twice side by side is written twice, and only one nested inside itself makes enter
  // fail.
  std::unordered_set<PyObject*> open_;

  void write_str(PyObject* s) {
    kern::append_json_string(PyUnicode_KIND(s), PyUnicode_DATA(s), static_cast<size_t>(PyUnicode_GET_LENGTH(s)), out);
  }
  bool write_int(PyObject* v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    // Beyond 64 bits, for example 2**63, the decimal text comes from Python's own repr.
    if (overflow != 0) {
      py::str text = py::reinterpret_steal<py::str>(PyObject_Repr(v));
      if (!text) throw py::error_already_set();
      out.append(tv::utf8(text));
      return true;
    }
    // -1 is both a valid value and the error result, so only a pending exception tells them apart.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    out.append(std::to_string(x));
    return true;
  }
  bool write_float(double x) {
    if (std::isnan(x)) return out.append("NaN"), true;
    if (std::isinf(x)) return out.append(x > 0 ? "Infinity" : "-Infinity"), true;
    // Format 'r' gives the shortest text that reads back as the same double, and the flag keeps a
    // whole number a float: 1.0 becomes "1.0", not "1". The buffer belongs to Python's allocator,
    // hence PyMem_Free.
    char* text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw py::error_already_set();
    out.append(text);
    PyMem_Free(text);
    return true;
  }
  bool enter(PyObject* c) { return open_.insert(c).second; }
  bool write_seq(PyObject* v) {
    if (!enter(v)) return false;  // a cycle: json.dumps reports it
    DepthGuard depth(" while encoding a JSON object");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
    PyObject** items = PySequence_Fast_ITEMS(v);
    out.push_back('[');
    for (Py_ssize_t k = 0; k < n; ++k) {
      if (k > 0) out.append(", ");
      if (!write(items[k])) return false;
    }
    out.push_back(']');
    open_.erase(v);
    return true;
  }
  bool write_key(PyObject* k) {
    if (PyUnicode_CheckExact(k)) return write_str(k), true;
    if (k == Py_True) return out.append("\"true\""), true;
    if (k == Py_False) return out.append("\"false\""), true;
    if (k == Py_None) return out.append("\"null\""), true;
    // Numeric keys reuse the value writers between quotes, so {1: 2} becomes {"1": 2}. Other key
    // types, such as tuples, return false.
    if (PyLong_CheckExact(k) || PyFloat_CheckExact(k)) {
      out.push_back('"');
      bool ok = PyLong_CheckExact(k) ? write_int(k) : write_float(PyFloat_AS_DOUBLE(k));
      out.push_back('"');
      return ok;
    }
    return false;
  }
  bool write_map(PyObject* v) {
    if (!enter(v)) return false;
    DepthGuard depth(" while encoding a JSON object");
    out.push_back('{');
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    bool first = true;
    while (PyDict_Next(v, &pos, &key, &value)) {
      if (!first) out.append(", ");
      first = false;
      if (!write_key(key)) return false;
      out.append(": ");
      if (!write(value)) return false;
    }
    out.push_back('}');
    open_.erase(v);
    return true;
  }
};

}  // namespace

py::str json_dumps(py::handle value) {
  JsonWriter w;
  if (w.write(value.ptr())) {
    // Decoding as ASCII relies on append_json_string escaping all other characters; a byte above
    // 127 would raise here.
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeASCII(w.out.data(), static_cast<Py_ssize_t>(w.out.size()), nullptr));
  }
  return json_module.attr("dumps")(value);
}

}  // namespace library
