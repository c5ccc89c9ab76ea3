#include "json_ops.hpp"

#include "json_common.hpp"

namespace library {

void bind_json_ops(py::module_& m) {
  bind_json_types(m);    // _json_type, _fields_from_sample_df, _find_data_array
  bind_json_analyse(m);  // analyse_json
  bind_json_flatten(m);  // flatten_json, _flatten_list, _flatten_dict_of_paired_arrays, _apply_column_names
  bind_is_primitive(m);  // _is_primitive
  bind_graph_ops(m);     // _find_cytoscape_elements, extract_json_nodes, extract_json_edges
}

}  // namespace library
