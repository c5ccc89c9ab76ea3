// tarvello.collection.excel.mapper: what the region mapper is asked about one
// detected table and the structured answer it must give.
#pragma once
#include <tv/tv.hpp>

namespace mapper {
namespace py = pybind11;

// CellReference, AnchorZone, PivotZone, ValueZone, FormKeyValue, RegionMapping
void bind_models(py::module_& m);
void bind_prompts(py::module_& m);  // SYSTEM_PROMPT_MAPPER, USER_PROMPT_MAPPER

}  // namespace mapper
