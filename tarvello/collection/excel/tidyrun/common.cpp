// Small helpers shared by the engine's areas.
#include "tidyrun.hpp"

namespace tidyrun {

const tv::Logger logger(MODULE);

// Callers test for exactly 1 before they use df[label] as a single series: 0 means the label is
// absent, and 2 or more means pandas would return a table.
size_t label_count(py::handle df, py::handle label) {
  size_t n = 0;
  for (auto col : df.attr("columns")) n += tv::compare(col, label, Py_EQ) ? 1 : 0;
  return n;
}

py::list column_list(py::handle df) {
  // PySequence_List gives a new reference or null, so the null test must come before the list
  // takes ownership.
  PyObject* list = PySequence_List(df.attr("columns").ptr());
  if (list == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

py::tuple shape_of(py::handle df) { return df.attr("shape"); }

// With drop=true the old index is thrown away; otherwise it would come back as an extra column.
py::object renumbered(py::handle df) { return df.attr("reset_index")(py::arg("drop") = true); }

bool is_missing(py::handle value) { return tv::truthy(tv::pandas.attr("isna")(value)); }

void assign(py::handle frame, py::handle key, py::handle value) {
  if (PyObject_SetItem(frame.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// The values are copied into the array, so the vector may be changed or freed afterwards.
py::array_t<int64_t> index_array(const std::vector<int64_t>& v) {
  py::array_t<int64_t> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

}  // namespace tidyrun
