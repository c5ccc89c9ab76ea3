// The orchestrator object: construction, workspace paths, listeners and
// events, closing and the context protocol.
#include <tv/layout.hpp>

#include <cerrno>
#include <string>

#include "orchestrator.hpp"

namespace orch {

// The getter becomes a one-argument method first and is then handed to Python's built-in property
// as fget alone. With no setter, assigning to the attribute raises AttributeError.
py::object property(const char* name, tv::Impl getter, const char* doc) {
  py::object fget = tv::method("Tarvello", name, tv::Signature({tv::arg("self")}), std::move(getter), doc);
  return tv::builtins.attr("property")(fget);
}

// The constructor stores either None or a path object here, so truthiness separates the two cases.
bool has_workspace(py::handle self) { return tv::truthy(self.attr("workspace_path")); }

void emit(py::handle self, const char* event_type, py::handle payload) { self.attr("_emit")(event_type, payload); }

// An input without the attribute falls back to "". Upper-casing lets "parquet" and "PARQUET"
// compare equal.
std::string input_format(py::handle input) {
  py::object fmt = py::getattr(input, "format", py::str(""));
  return tv::utf8(tv::to_str(fmt).attr("upper")());
}

// Emptying the map is what triggers its rebuild: id_map treats an empty dict as stale. Both go
// together, so neither outlives a change to the specification.
void drop_catalog_and_ids(py::handle self) {
  self.attr("_catalog_instance") = py::none();
  self.attr("_id_name_map").attr("clear")();
}

// The attribute is read again after the rebuild, so a rebuild that assigns a new dict works as
// well as one that fills the old. A map that is still empty is returned as it is and rebuilt on
// the next call.
py::dict id_map(py::handle self) {
  py::dict ids = self.attr("_id_name_map");
  if (py::len(ids) > 0) return ids;
  self.attr("_rebuild_id_map")();
  return self.attr("_id_name_map");
}

// A missing key and a key holding None look the same to the caller. Dict subclasses are accepted;
// other mappings count as no options.
py::object option(py::handle input, const char* key) {
  py::object options = py::getattr(input, "options", py::none());
  if (options.is_none() || !PyDict_Check(options.ptr())) return py::none();
  return options.attr("get")(key);
}

py::object sha256_hex(py::handle text) {
  return bound().hashlib.attr("sha256")(text.attr("encode")("utf-8")).attr("hexdigest")();
}

void refuse_missing_spec_file(py::handle xml_spec) {
  // Text holding "<" is a document, whatever else it holds.
  const bool file_name =
      tv::is_path(xml_spec) || (tv::is_text(xml_spec) && tv::truthy(xml_spec) && !tv::contains(xml_spec, py::str("<")));
  // ENOENT is the error number that Python maps to FileNotFoundError. None and "" are not file
  // names here and pass through: a missing "flow.xml" raises, while "<a/>" goes on to the parser.
  if (file_name && !tv::path_exists(xml_spec)) tv::raise_os_error(ENOENT, xml_spec);
}

namespace {

// The specification to read: the one given, else the workspace's saved
// "tarvello.xml" when there is one.
py::object spec_source(py::handle self, py::object xml_spec) {
  // An explicit argument wins even when it is empty: "" is not None, so it yields a blank
  // specification and not the saved one.
  if (!xml_spec.is_none() || !has_workspace(self)) return xml_spec;
  py::object saved = tv::join(self.attr("workspace_path"), {"tarvello.xml"});
  if (tv::truthy(saved.attr("exists")())) {
    log().info("Auto-detected existing spec at {}", tv::str(saved));
    return saved;
  }
  return xml_spec;
}

// The order matters: workspace_path is set before spec_source reads it, and the caches and
// listeners exist before any other method is called on the instance.
py::object init(tv::Args& a) {
  Bound& b = bound();
  py::object self = a[0];
  // An empty text is stored as None, which means no workspace.
  self.attr("workspace_path") = tv::truthy(a["workspace_path"]) ? b.Path(a["workspace_path"]) : py::none();
  self.attr("external_inputs") = tv::truthy(a["external_inputs"]) ? a["external_inputs"] : py::dict();
  self.attr("kedro_viz") = a["kedro_viz"];
  self.attr("_listeners") = py::list();
  self.attr("_data_cache") = py::dict();
  self.attr("_spec_hash") = py::none();
  self.attr("_last_run_hash") = py::none();
  self.attr("_id_name_map") = py::dict();
  self.attr("_catalog_instance") = py::none();

  py::object xml_spec = spec_source(self, a["xml_spec"]);
  // Runs after the source is chosen and before parsing, so a mistyped file name is reported as a
  // missing file and never parsed as XML text.
  refuse_missing_spec_file(xml_spec);
  self.attr("spec") = tv::truthy(xml_spec) ? b.TarvelloSpecParser.attr("parse")(xml_spec) : b.TarvelloSpec();
  // A shallow copy: a new dict sharing the registry's entries.
  self.attr("transform_registry") = b.TRANSFORM_REGISTRY.attr("copy")();
  // Generation comes last, when the specification and registry are in place. An existing project
  // directory is left alone here.
  if (has_workspace(self) &&
      !tv::truthy(tv::ProjectLayout::project_dir_of(self.attr("workspace_path")).attr("exists")())) {
    self.attr("_ensure_wrapper")();
  }
  return py::none();
}

}  // namespace

py::object m_init() {
  return tv::method("Tarvello", "__init__",
                    tv::Signature({tv::arg("self"), tv::arg("xml_spec").ann("Union[str, Path]").none(),
                                   tv::arg("external_inputs").ann("Dict[str, Any]").none(),
                                   tv::arg("workspace_path").ann("Union[str, Path]").none(),
                                   tv::arg("kedro_viz").ann("bool").def(true)}),
                    init, "Create an orchestrator for a specification (XML text or file) and a workspace.");
}

py::object p_datasets_metadata() {
  return property(
      "_datasets_metadata",
      [](tv::Args& a) -> py::object {
        // A new store is built at each access; nothing is cached on the instance.
        if (!has_workspace(a[0])) return py::none();
        return bound().Metadata(a[0].attr("workspace_path"));
      },
      "A statistics store over the workspace's statistics file, or None without a workspace.");
}

// Neither directory getter checks for a workspace, so callers test has_workspace first, as the
// promotion methods do.
py::object p_data_dir() {
  return property(
      "_data_dir",
      [](tv::Args& a) -> py::object { return tv::ProjectLayout::data_dir_of(a[0].attr("workspace_path")); },
      "The data directory of the generated project.");
}

py::object p_inputs_dir() {
  return property(
      "_inputs_dir",
      [](tv::Args& a) -> py::object { return tv::ProjectLayout::inputs_dir_of(a[0].attr("workspace_path")); },
      "The directory of staged and promoted inputs.");
}

py::object c_catalog_suffixes() {
  py::list suffixes;
  for (std::string_view suffix : tv::catalog_suffixes) suffixes.append(tv::text(suffix));
  return py::tuple(suffixes);
}

// The set sits on the class, so instances share it. Its entries are matched against upper-cased
// input formats.
py::object c_non_processable_formats() {
  py::set formats;
  for (std::string_view f : tv::workbook_formats) formats.add(tv::text(f));
  return formats;
}

py::object m_subscribe() {
  return tv::method(
      "Tarvello", "subscribe",
      tv::Signature({tv::arg("self"), tv::arg("callback").ann("Callable[[str, Any], None]")}, "None"),
      [](tv::Args& a) -> py::object {
        py::list listeners = a[0].attr("_listeners");
        // Membership is tested by equality, so a bound method passed twice, as two separate
        // objects, is still subscribed once.
        if (!listeners.contains(a[1])) listeners.append(a[1]);
        return py::none();
      },
      "Add a listener called with (event type, payload) for every event.");
}

py::object m_unsubscribe() {
  return tv::method(
      "Tarvello", "unsubscribe",
      tv::Signature({tv::arg("self"), tv::arg("callback").ann("Callable[[str, Any], None]")}, "None"),
      [](tv::Args& a) -> py::object {
        py::list listeners = a[0].attr("_listeners");
        // The test comes first because list.remove raises ValueError for an absent item.
        if (listeners.contains(a[1])) listeners.attr("remove")(a[1]);
        return py::none();
      },
      "Remove a listener; one that is not subscribed is ignored.");
}

py::object m_emit() {
  return tv::method(
      "Tarvello", "_emit",
      tv::Signature({tv::arg("self"), tv::arg("event_type").ann("str"), tv::arg("payload").ann("Any")}, "None"),
      [](tv::Args& a) -> py::object {
        py::list listeners = a[0].attr("_listeners");
        // The live list: listeners added or removed during delivery count.
        for (size_t i = 0; i < py::len(listeners); ++i) {
          // The owned reference keeps the listener alive even if it unsubscribes itself during the
          // call. If the sole listener subscribes another at index 0, the length becomes 2 and the
          // new one receives this same event.
          py::object listener = listeners[i];
          try {
            listener(a[1], a[2]);
          } catch (py::error_already_set&) {
            // A listener's failure is its own business.
          }
        }
        return py::none();
      },
      "Deliver an event to every listener, in subscription order.");
}

py::object m_close() {
  return tv::method(
      "Tarvello", "close", tv::Signature({tv::arg("self")}, "None"),
      [](tv::Args& a) -> py::object {
        // The cache is emptied in place. The specification, listeners and identifier map are kept.
        a[0].attr("_data_cache").attr("clear")();
        a[0].attr("_catalog_instance") = py::none();
        a[0].attr("_purge_wrapper_modules")();
        return py::none();
      },
      "Drop the data cache and catalog and unload the generated project's modules.");
}

py::object m_enter() {
  return tv::method(
      "Tarvello", "__enter__", tv::Signature({tv::arg("self")}, "Tarvello"),
      [](tv::Args& a) -> py::object { return a[0]; }, "Return the orchestrator itself.");
}

py::object m_exit() {
  return tv::method(
      "Tarvello", "__exit__",
      tv::Signature({tv::arg("self"), tv::arg("exc_type"), tv::arg("exc_val"), tv::arg("exc_tb")}, "Literal[False]"),
      [](tv::Args& a) -> py::object {
        // Called through the instance, so an overriding close is honoured, whether or not the
        // block raised.
        a[0].attr("close")();
        // A false result tells Python to re-raise the block's exception.
        return py::bool_(false);
      },
      "Close the orchestrator; an exception of the block goes on.");
}

}  // namespace orch
