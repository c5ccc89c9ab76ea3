// The viewer stylesheet a server hands out, and the placeholder graph
// document of a list of files.
#include "viz.hpp"

namespace viz {

namespace {

// Narrows the left toolbar to 50 px, turns the two navigation buttons into
// tall buttons with vertical captions, hides menu entries, hints, the
// minimap, the upgrade notice and five rows of the node details, and makes
// the panels translucent over a background picture.
constexpr const char* kDefaultCss = R"CSS(
.pipeline-menu-button--settings {
    display: none;
}
.pipeline-menu-button--deploy {
    display: none;
}
.pipeline-menu-button--theme {
    display: none;
}
.pipeline-menu-button--logo {
    display: none;
    height: 0px;
    margin: 0;
    padding: 0;
}
.kedro .pipeline-warning {
    display: none;
}
.pipeline-minimap-container {
    display: none;
}
#minimap-toggle-icon {
    display: none;
}
.update-reminder-version-tag {
    display: none;
}
.feature-hints {
    display: none;
}
.feature-hints__highlightDot {
    display: none;
}
.shareable-url-timestamp {
    display: none;
}
dd.pipeline-metadata__row[data-label="Run Command:"],
dt.pipeline-metadata__label:has(+ dd.pipeline-metadata__row[data-label="Run Command:"]) {
    display: none;
}
dd.pipeline-metadata__row[data-label="Type:"],
dt.pipeline-metadata__label:has(+ dd.pipeline-metadata__row[data-label="Type:"]) {
    display: none;
}
dd.pipeline-metadata__row[data-label="Dataset Type:"],
dt.pipeline-metadata__label:has(+ dd.pipeline-metadata__row[data-label="Dataset Type:"]) {
    display: none;
}
dd.pipeline-metadata__row[data-label="File Path:"],
dt.pipeline-metadata__label:has(+ dd.pipeline-metadata__row[data-label="File Path:"]) {
    display: none;
}
dd.pipeline-metadata__row[data-label="Error Log:"],
dt.pipeline-metadata__label:has(+ dd.pipeline-metadata__row[data-label="Error Log:"]) {
    display: none;
}
.pipeline-sidebar {
    background: #1e1f2100;
    left: 50px;
}
.pipeline-toolbar {
    background: #1c1c1c17;
    backdrop-filter: blur(10px);
}
.pipeline-global-toolbar {
    width: 50px;
    background: #0f0f11a8;
}
.pipeline-menu-button--large {
    width: 50px;
    height: 50px;
    display: flex;
    flex-direction: column;
    align-items: center;
    place-content: center;
}
button[aria-label="View your pipeline"],
button[aria-label="View your workflow"] {
    height: 170px;
}
.pipeline-global-routes-toolbar,
.pipeline-global-control-toolbar {
    padding: 0em 0 !important;
}
.pipeline-global-routes-toolbar a {
    text-decoration: none;
}
button[aria-label="View your pipeline"]::before {
    content: "FlowChart";
    color: white;
    writing-mode: vertical-lr;
    font-size: large;
    margin-bottom: 20px;
    display: block;
    place-self: center;
}
button[aria-label="View your workflow"]::before {
    content: "Workflow";
    color: white;
    writing-mode: vertical-lr;
    font-size: large;
    margin-bottom: 20px;
    display: block;
    place-self: center;
}
.kui-theme--light button[aria-label="View your pipeline"]::before,
.kui-theme--light button[aria-label="View your workflow"]::before {
    color: black;
}
.run-status-notification {
    left: 50% !important;
}
.pipeline-metadata {
    max-width: 40% !important;
    background: linear-gradient(360deg, #1f84ba21, transparent);
    backdrop-filter: blur(14px);
}
.pipeline-metadata__preview .scrollable-container {
    overflow: hidden !important;
}
.pipeline-metadata-modal__preview {
    scrollbar-width: thin;
    scrollbar-color: rgba(255, 255, 255, 0.12) transparent;
}
.pipeline-metadata-modal__preview::-webkit-scrollbar {
    width: 4px;
}
.pipeline-metadata-modal__preview::-webkit-scrollbar-track {
    background: transparent;
}
.pipeline-metadata-modal__preview::-webkit-scrollbar-thumb {
    background: rgba(255, 255, 255, 0.12);
    border-radius: 2px;
}
.pipeline-metadata-modal__preview::-webkit-scrollbar-thumb:hover {
    background: rgba(255, 255, 255, 0.25);
}
.pipeline-flowchart .pipeline-node--task .pipeline-node__bg {
    fill: #34343421;
    stroke-width: 0px;
}
.pipeline-metadata-modal {
    left: 30px !important;
}
.run-status-dot {
    top: 155px !important;
}
#root {
    background: url(/gradient_bg_light.webp) !important;
    background-size: cover;
}
.kedro-pipeline {
    background: #09090940 !important;
    backdrop-filter: blur(40px);
}
.pipeline-layer {
    fill: #0103078c !important;
}
)CSS";

// Builds a new Python list of str on each call, so every node gets its own list and a change to
// one node's pipelines doesn't show up in another's.
py::list list_of(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* item : items) out.append(item);
  return out;
}

// Derives a node from the path's text alone: the last component is cleaned and becomes the display
// name, and the identifier is made from that name. If cleaning leaves it unchanged,
// "raw/sales-2024.csv" gives the name "sales-2024.csv" and the id "data_sales_2024_csv". The
// directory plays no part, so "a/x.csv" and "b/x.csv" get the same id.
py::dict dataset_node(py::handle path) {
  // Both helpers are looked up at each call, so a replacement bound in the module takes effect at
  // once. Only the final component is passed on, which keeps directory names out of the document.
  py::object name = tv::own_attr("sanitize_filename")(tv::own_attr("Path")(path).attr("name"));
  std::string ident = tv::utf8(name);
  // Works on a copy, so the display name keeps its dots and dashes. Going byte by byte is sound
  // for UTF-8, since neither ASCII character can occur inside a multi-byte sequence. Other
  // characters, spaces included, stay as they are.
  for (char& c : ident) {
    if (c == '.' || c == '-') c = '_';
  }
  py::dict stats;
  // The counts are fixed zeros; nothing is measured here.
  stats["rows"] = 0;
  stats["columns"] = 0;
  stats["file_size"] = 0;
  py::dict extras;
  extras["stats"] = stats;
  extras["styles"] = py::none();
  py::dict node;
  node["id"] = "data_" + ident;
  node["name"] = name;
  node["tags"] = py::list();
  // These must match the ids in the pipelines list of dummy_graph, whose selected pipeline is one
  // of the two.
  node["pipelines"] = list_of({"tarvello", "__default__"});
  node["type"] = "data";
  node["modular_pipelines"] = py::none();
  node["node_extras"] = extras;
  node["layer"] = py::none();
  // The same type is given to every file, whatever its extension.
  node["dataset_type"] = "pandas.csv_dataset.CSVDataset";
  return node;
}

// Uses one text as both identifier and display name, the shape that the pipelines and the root
// modular pipeline share.
py::dict named(const char* id) {
  py::dict d;
  d["id"] = id;
  d["name"] = id;
  return d;
}

// Iterates over the argument once and keeps its order and its duplicates. An empty input gives an
// empty node list with the rest of the document unchanged; a value that can't be iterated raises
// the interpreter's TypeError.
py::dict dummy_graph(py::handle file_paths) {
  py::list nodes;
  for (auto path : py::iter(file_paths)) nodes.append(dataset_node(path));
  py::dict root = named("__root__");
  root["inputs"] = py::list();
  root["outputs"] = py::list();
  root["children"] = py::list();
  py::dict modular;
  // The key repeats the entry's own id, so the two have to be changed together.
  modular["__root__"] = root;
  py::list pipelines;
  pipelines.append(named("__default__"));
  pipelines.append(named("tarvello"));
  py::dict graph;
  graph["nodes"] = nodes;
  graph["edges"] = py::list();
  graph["layers"] = py::list();
  graph["tags"] = py::list();
  graph["pipelines"] = pipelines;
  graph["modular_pipelines"] = modular;
  // Has to name an entry of the pipelines list above.
  graph["selected_pipeline"] = "__default__";
  // The graph sits under a single "data" key, so callers reach the nodes as out["data"]["nodes"].
  py::dict out;
  out["data"] = graph;
  return out;
}

}  // namespace

// Skips the newline that follows the opening of the raw literal, so the text starts at
// ".pipeline-menu-button--settings". If the literal ever began directly with a rule, this would
// cut off that rule's first character.
py::str default_css() { return tv::text(std::string_view(kDefaultCss).substr(1)); }

// Reads the attribute at each call, so the result is whatever set_custom_css stored last; there is
// no fallback to the default here.
py::object m_get_custom_css() {
  return tv::function(
      MOD, "KedroVizServer.get_custom_css", tv::Signature({tv::arg("self")}, "str"),
      [](tv::Args& a) { return py::object(a["self"]).attr("_custom_css"); },
      "The viewer stylesheet of this server (it is handed out, never applied).");
}

py::object m_set_custom_css() {
  return tv::function(
      MOD, "KedroVizServer.set_custom_css", tv::Signature({tv::arg("self"), tv::arg("css").ann("str")}, "None"),
      [](tv::Args& a) {
        // Stored on this one server, so other servers and the module's DEFAULT_KEDRO_CUSTOM_CSS
        // keep their own text.
        py::setattr(a["self"], "_custom_css", a["css"]);
        return py::object(py::none());
      },
      "Replaces the viewer stylesheet as given (an empty text stays empty).");
}

// Binds a plain module function, so a graph can be made without a server. The names it uses are
// resolved when it is called, not while it is being bound.
void bind_dummy_graph(py::module_& m) {
  tv::def(
      m, "generate_dummy_graph", tv::Signature({tv::arg("file_paths").ann("list")}, "dict"),
      [](tv::Args& a) { return py::object(dummy_graph(a["file_paths"])); },
      "A placeholder Kedro-Viz graph document: one dataset node per file (its cleaned file\n"
      "name, identifier \"data_\" + that name with \".\" and \"-\" as \"_\"), no edges.");
}

}  // namespace viz
