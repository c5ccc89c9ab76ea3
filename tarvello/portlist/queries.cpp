// Catalogue queries for the host, the Markdown rendering and the cache reset.
#include "portlist.hpp"

namespace portlist {

namespace {

// A missing section comes back as a new empty dict, so callers can iterate or look up without
// testing for it.
py::object get_or_empty(py::handle map, const char* key) { return map.attr("get")(key, py::dict()); }

// str() is applied first, so a value that is not text can still be rendered.
std::string plain(py::handle v) { return tv::utf8(tv::to_str(v)); }

std::string render(py::handle catalogue) {
  std::vector<std::string> lines;
  // Items are joined with one newline at the end, so an item that carries its own "\n" leaves a
  // blank line after it.
  lines.emplace_back("# Available Transformation Functions\n");
  py::object functions = get_or_empty(catalogue, "functions");
  for (auto item : functions.attr("items")()) {
    py::handle name = item[py::int_(0)];
    py::object entry = item[py::int_(1)];
    lines.push_back("## " + plain(name));
    lines.push_back(plain(entry.attr("get")("description", "")) + "\n");
    lines.emplace_back("  **Input Ports:**");
    for (auto port : get_or_empty(entry, "input_ports").attr("items")()) {
      py::object spec = port[py::int_(1)];
      // The defaults cover entries without these keys. A full line reads "  - `df` (DATAFRAME,
      // connected, required): Input data"; "type" has no default and must be present.
      py::object required = spec.attr("get")("required", true);
      lines.push_back("  - `" + plain(port[py::int_(0)]) + "` (" + plain(spec["type"]) + ", " +
                      plain(spec.attr("get")("connection", "static")) + ", " +
                      (tv::truthy(required) ? "required" : "optional") +
                      "): " + plain(spec.attr("get")("description", "")));
    }
    lines.emplace_back("\n  **Output Ports:**");
    for (auto port : get_or_empty(entry, "output_ports").attr("items")()) {
      py::object spec = port[py::int_(1)];
      lines.push_back("- `" + plain(port[py::int_(0)]) + "` (" + plain(spec["type"]) +
                      "): " + plain(spec.attr("get")("description", "")));
    }
    // The empty item puts a blank line between functions and makes the text end in a newline.
    lines.emplace_back("");
  }
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += '\n';
    out += lines[k];
  }
  return out;
}

}  // namespace

void bind_queries(py::module_& m) {
  // Builds a new argument for each signature, so all the queries take the same optional path and
  // pass None on to load_catalogue when it is omitted.
  auto path_arg = [] { return tv::arg("xsd_path").ann("Optional[Path]").none(); };

  tv::def(
      m, "get_function_spec",
      tv::Signature({tv::arg("function_name").ann("str"), path_arg()}, "Optional[Dict[str, Any]]"),
      [](tv::Args& a) -> py::object {
        // Each query goes through the loader, so a changed file is noticed on the next call.
        // Because the result is the cached map, a caller that edits it changes what later calls
        // see until the next parse.
        py::object catalogue = load_catalogue(a["xsd_path"]);
        return get_or_empty(catalogue, "functions").attr("get")(a["function_name"]);
      },
      "The catalogue entry of one function (the cached map itself), or None.");
  tv::def(
      m, "get_port_type_info", tv::Signature({tv::arg("port_type").ann("str"), path_arg()}, "Optional[Dict[str, str]]"),
      [](tv::Args& a) -> py::object {
        py::object catalogue = load_catalogue(a["xsd_path"]);
        return get_or_empty(catalogue, "types").attr("get")(a["port_type"]);
      },
      "The entry of one port type ({\"description\": ...}), or None.");
  tv::def(
      m, "list_functions", tv::Signature({path_arg()}, "List[str]"),
      [](tv::Args& a) -> py::object {
        py::object catalogue = load_catalogue(a["xsd_path"]);
        // Listing a dict yields its keys in a new list, so changing the result does not touch the
        // cache.
        return py::list(get_or_empty(catalogue, "functions"));
      },
      "The names of the catalogue's functions, in catalogue order.");
  tv::def(
      m, "generate_catalogue_text", tv::Signature({path_arg()}, "str"),
      [](tv::Args& a) -> py::object { return tv::text(render(load_catalogue(a["xsd_path"]))); },
      "The whole catalogue as Markdown text.");
  tv::def(
      m, "clear_cache", tv::Signature({}, "None"),
      [](tv::Args&) -> py::object {
        // Maps already handed out stay alive through their own references; they just stop being
        // the ones later queries return.
        reset_cache();
        return py::none();
      },
      "Forget the cached catalogue; the next load parses the XSD again.");
}

}  // namespace portlist
