// tarvello.collection.excel.plotvane: the layout agent's answer models and
// prompts, built once at load.
#include "plotvane.hpp"

PYBIND11_MODULE(plotvane, m) {
  tv::init_shared(m);
  m.doc() = "Answer models and prompts of the spreadsheet layout agent.";
  plotvane::bind_models(m);   // BoundingBox, TableStructure, SpreadsheetMap
  plotvane::bind_prompts(m);  // SYSTEM_PROMPT_PLOTVANE, USER_PROMPT_PLOTVANE
}
