// Shared helpers of the JSON, graph and code operations.
#pragma once
#include <string>

#include "tables.hpp"

namespace library {
namespace py = pybind11;

// Text, integers, floats, booleans and None (subclasses included).
inline bool is_primitive(PyObject* v) {
  return v == Py_None || PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v);
}
// Layouts of the values of a map (false when there are none): every value a
// non-empty list whose first item is a list (paired arrays); every value a
// non-empty list of primitives, all of one length (simple arrays).
bool paired_arrays(PyObject* const* values, size_t n);
bool simple_arrays(PyObject* const* values, size_t n);

inline bool is_map(PyObject* v) { return PyDict_Check(v); }
inline bool is_list(PyObject* v) { return PyList_Check(v); }

// format(v) (f"{v}"): text as it is, anything else through __format__.
py::str format_text(py::handle v);

// The JSON type name of one value ("BOOLEAN" ... "OBJECT").
const char* json_type_name(PyObject* v);

// json is imported once on first use.
extern tv::LazyModule json_module;

// Guards one level of native recursion over a document: raises
// RecursionError (through the interpreter's own depth check) instead of
// exhausting the C stack.
class DepthGuard {
 public:
  explicit DepthGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
  }
  ~DepthGuard() { Py_LeaveRecursiveCall(); }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// A table from equally long columns, typed the way pandas types a table made
// from a list of records: object columns go through the same soft
// conversion, labels through the same index construction.
py::object frame_from_object_columns(const py::list& labels, const py::list& object_columns, size_t n_rows);

// A new 1-D numpy object array of n slots, each holding a new reference
// taken from `items` (ownership of each reference passes to the array).
py::array object_array_steal(PyObject* const* items, size_t n);

// JSON text of a value as json.dumps writes it with its defaults.  Common
// JSON shapes are written natively; anything else is handed to json.dumps.
py::str json_dumps(py::handle value);

// _fields_from_sample_df and _find_data_array (with the default path).
py::list fields_from_sample_df(py::handle df);
py::tuple find_data_array_pair(py::handle data);

// Binders, in the module's order of definition.
void bind_json_types(py::module_& m);    // _json_type, _fields_from_sample_df, _find_data_array
void bind_json_analyse(py::module_& m);  // analyse_json
void bind_json_flatten(py::module_& m);  // flatten_json and its helpers
void bind_is_primitive(py::module_& m);  // _is_primitive
void bind_graph_ops(py::module_& m);     // _find_cytoscape_elements, extract_json_nodes/edges

}  // namespace library
