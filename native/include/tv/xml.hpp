#pragma once
#include <pybind11/pybind11.h>

namespace tv {
namespace py = pybind11;

// An lxml XMLParser that never touches the network, loads no DTD and
// resolves no entity.  `extra` adds or overrides parser options
// (e.g. encoding="utf-8", remove_comments=False).
py::object safe_xml_parser(py::dict extra = py::dict());

}  // namespace tv
