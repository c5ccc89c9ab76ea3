// tarvello.builder: typing of static port values and the in-memory Kedro
// pipeline built from a parsed specification.
#include "builder.hpp"

namespace py = pybind11;

PYBIND11_MODULE(builder, m) {
  tv::init_shared(m);
  m.doc() = "Port value typing and the in-memory Kedro pipeline of a specification.";
  builder::bind_imports(m);  // partial, typing names, Kedro, registry, parser, catalogue, logger
  builder::bind_typing(m);   // _resolve_port_type, _parse_list_value, parse_port_value, parse_ports_to_kwargs
  builder::bind_plan(m);     // _NodePlan, _plan_nodes
  builder::bind_build(m);    // build_pipeline_from_spec
}
