// tarvello.collection.excel.plotvane: what the layout agent is asked and
// the structured answer it must give.
#pragma once
#include <tv/tv.hpp>

namespace plotvane {
namespace py = pybind11;

void bind_models(py::module_& m);   // BoundingBox, TableStructure, SpreadsheetMap
void bind_prompts(py::module_& m);  // SYSTEM_PROMPT_PLOTVANE, USER_PROMPT_PLOTVANE

}  // namespace plotvane
