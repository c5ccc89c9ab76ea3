// tarvello.portlist: the function catalogue read from "TransformGraph.xsd",
// its queries and its Markdown rendering.
#include "portlist.hpp"

namespace py = pybind11;

PYBIND11_MODULE(portlist, m) {
  tv::init_shared(m);
  m.doc() = "Function catalogue of the transformation operations, read from TransformGraph.xsd.";
  portlist::bind_catalogue(m);  // XS_NS, cache globals, loader and its extraction steps
  portlist::bind_queries(m);    // get_function_spec ... clear_cache
}
