// Text columns that stay text.  The first pass decides a column's type from
// its cells alone, so a column whose cells are the very objects it held when
// an earlier call left it as text is left as text again.  Each frame keeps,
// per such column, a snapshot that holds those cells: an object array copy
// (which keeps its str cells alive, so their addresses cannot be reused) or
// the Arrow array itself.  The snapshots go when the frame goes.
#include <cstring>
#include <unordered_map>

#include "castwise.hpp"

namespace castwise {

namespace {

struct FrameMemo {
  py::object ref;      // weak reference to the frame, whose callback forgets it
  py::dict snapshots;  // column label -> (dtype, cells)
};

// Never destroyed: its Python references must not be released after the
// interpreter has finished.
std::unordered_map<PyObject*, FrameMemo>& memos() {
  static auto* all = new std::unordered_map<PyObject*, FrameMemo>();
  return *all;
}

bool is_arrow_backed(py::handle dtype) {
  return py::isinstance(dtype, tv::pandas.attr("StringDtype")) && dtype.attr("storage").cast<std::string>() != "python";
}

// The cells of a string-like series as a snapshot compares them: the Arrow
// array, or the object array of its values.
py::object cells_of(py::handle series) {
  py::object dtype = series.attr("dtype");
  if (is_arrow_backed(dtype)) return series.attr("array").attr("__arrow_array__")();
  return series.attr("to_numpy")(py::arg("dtype") = builtin("object"));
}

bool same_cells(py::handle dtype, py::handle recorded, py::handle now) {
  if (is_arrow_backed(dtype)) return recorded.ptr() == now.ptr();
  py::array a = py::array::ensure(recorded), b = py::array::ensure(now);
  if (!a || !b || a.ndim() != 1 || b.ndim() != 1 || a.size() != b.size()) return false;
  if (!b.attr("flags").attr("c_contiguous").cast<bool>()) b = py::array::ensure(b.attr("copy")());
  const auto bytes = static_cast<size_t>(a.size()) * sizeof(PyObject*);
  return std::memcmp(a.data(), b.data(), bytes) == 0;
}

}  // namespace

bool settled(py::handle df, py::handle col, py::handle series) {
  auto& all = memos();
  auto it = all.find(df.ptr());
  if (it == all.end()) return false;
  py::dict& snapshots = it->second.snapshots;
  if (!snapshots.contains(col)) return false;
  py::tuple snap = snapshots[col];
  py::object dtype = series.attr("dtype");
  if (tv::compare(snap[0], dtype, Py_EQ) && same_cells(dtype, snap[1], cells_of(series))) return true;
  PyDict_DelItem(snapshots.ptr(), col.ptr());
  return false;
}

void settle(py::handle df, py::handle col, py::handle series) {
  auto& all = memos();
  auto it = all.find(df.ptr());
  if (it == all.end()) {
    PyObject* key = df.ptr();
    py::cpp_function forget([key](py::handle) { memos().erase(key); });
    PyObject* ref = PyWeakref_NewRef(df.ptr(), forget.ptr());
    if (ref == nullptr) {  // a frame type without weak references: nothing is kept
      PyErr_Clear();
      return;
    }
    it = all.emplace(key, FrameMemo{py::reinterpret_steal<py::object>(ref), py::dict()}).first;
  }
  py::object dtype = series.attr("dtype");
  py::object cells = cells_of(series);
  if (!is_arrow_backed(dtype)) cells = cells.attr("copy")();
  it->second.snapshots[col] = py::make_tuple(dtype, cells);
}

}  // namespace castwise
