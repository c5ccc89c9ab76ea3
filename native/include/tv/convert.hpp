#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tv {
namespace py = pybind11;

// Python text <-> UTF-8 std::string.
std::string utf8(py::handle text);
py::str text(std::string_view s);

// Is obj a str / a pathlib path?
bool is_text(py::handle obj);
bool is_path(py::handle obj);

// str(obj) as Python text (the interpreter's own str()).
py::str to_str(py::handle obj);

// pathlib.Path(p).
py::object path_object(py::handle pathlike);
// base / part / ... with the "/" operator itself (so None fails with the
// interpreter's TypeError).
py::object join(py::handle base, std::initializer_list<const char*> parts);
// os.path.exists(p): False also for names that cannot be file names.
bool path_exists(py::handle p);

// The interpreter's truth test.
bool truthy(py::handle obj);

// getattr(obj, name, None).
py::object attr_or_none(py::handle obj, const char* name);

// Text <-> UTF-8 that also carries lone surrogates (the "surrogatepass"
// error handler), for text that did not come from a file.
std::string utf8_lossless(py::handle text);
py::str text_lossless(std::string_view s);

// The interpreter's operations, raising its error when they fail:
// a <op> b (op: Py_EQ, Py_LT, ...), `item in container`, isinstance(),
// int(value), float(value).
bool compare(py::handle a, py::handle b, int op);
bool contains(py::handle container, py::handle item);
bool is_instance(py::handle obj, py::handle type);
py::object int_of(py::handle value);
py::object float_of(py::handle value);

}  // namespace tv
