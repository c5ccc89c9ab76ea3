#pragma once
#include <pybind11/pybind11.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tv {
namespace py = pybind11;

// Python text <-> UTF-8 std::string.
std::string utf8(py::handle text);
py::str text(std::string_view s);

// Is obj exactly a str / bytes / a pathlib path?
bool is_text(py::handle obj);
bool is_bytes(py::handle obj);
bool is_path(py::handle obj);

// str(obj) as Python text (the interpreter's own str()).
py::str to_str(py::handle obj);

// os.fspath() of a str or path-like, as a filesystem path.
std::filesystem::path fs_path(py::handle pathlike);
// pathlib.Path(p).
py::object path_object(const std::filesystem::path& p);
py::object path_object(py::handle pathlike);

// The interpreter's truth test.
bool truthy(py::handle obj);

// getattr(obj, name, None).
py::object attr_or_none(py::handle obj, const char* name);

// Text <-> UTF-8 that also carries lone surrogates (the "surrogatepass"
// error handler), for text that did not come from a file.
std::string utf8_lossless(py::handle text);
py::str text_lossless(std::string_view s);

}  // namespace tv
