// Frame assignment of the recognisers.
#include "castwise.hpp"

namespace castwise {

void assign(py::handle df, py::handle col, py::handle value) {
  if (PyObject_SetItem(df.ptr(), col.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

}  // namespace castwise
