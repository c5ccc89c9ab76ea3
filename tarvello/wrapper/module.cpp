// tarvello.wrapper: the Kedro project of a workspace, written and kept
// current (skeleton, packaging and settings files, data catalog, pipeline
// registry and label map).
#include "wrapper.hpp"

namespace py = pybind11;

PYBIND11_MODULE(wrapper, m) {
  tv::init_shared(m);
  m.doc() = "Generator of the managed Kedro project of a workspace.";
  wrapper::bind_imports(m);  // TarvelloSpec, _sanitize_name, prepare_load_args, _resolve_port_type,
                             // parse_port_value, yaml, kedro, logger
  wrapper::bind_files(m);    // _SCALAR_TYPES, _write_if_changed, _catalog_suffix, _kedro_viz_metadata

  py::dict methods;
  wrapper::add_skeleton_methods(methods);   // __init__, build, _ensure_directories, _resolve_input_path
  wrapper::add_settings_methods(methods);   // _generate_pyproject, _generate_settings
  wrapper::add_catalog_methods(methods);    // _generate_catalog
  wrapper::add_registry_methods(methods);   // _generate_pipeline_registry
  wrapper::bind_builder_class(m, methods);  // ManagedProjectBuilder
}
