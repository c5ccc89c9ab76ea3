// tarvello.collection.excel.mapper: the region mapper's answer models and
// prompts, built once at load.
#include "mapper.hpp"

PYBIND11_MODULE(mapper, m) {
  tv::init_shared(m);
  m.doc() = "Answer models and prompts of the table region mapper.";
  mapper::bind_models(m);   // CellReference, AnchorZone, PivotZone, ValueZone, FormKeyValue, RegionMapping
  mapper::bind_prompts(m);  // SYSTEM_PROMPT_MAPPER, USER_PROMPT_MAPPER
}
