// Small helpers shared by the engine's areas.
#include "tidyrun.hpp"

namespace tidyrun {

tv::LazyModule pd("pandas");
tv::LazyModule np("numpy");
tv::LazyModule builtins("builtins");
const tv::Logger logger(MODULE);

bool contains(py::handle container, py::handle item) {
  const int found = PySequence_Contains(container.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

size_t label_count(py::handle df, py::handle label) {
  size_t n = 0;
  for (auto col : df.attr("columns")) {
    const int eq = PyObject_RichCompareBool(col.ptr(), label.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    n += static_cast<size_t>(eq);
  }
  return n;
}

py::list column_list(py::handle df) {
  PyObject* list = PySequence_List(df.attr("columns").ptr());
  if (list == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

py::tuple shape_of(py::handle df) { return df.attr("shape"); }

py::object renumbered(py::handle df) { return df.attr("reset_index")(py::arg("drop") = true); }

bool is_missing(py::handle value) { return tv::truthy(pd.attr("isna")(value)); }

void assign(py::handle frame, py::handle key, py::handle value) {
  if (PyObject_SetItem(frame.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::array_t<int64_t> index_array(const std::vector<int64_t>& v) {
  py::array_t<int64_t> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

}  // namespace tidyrun
