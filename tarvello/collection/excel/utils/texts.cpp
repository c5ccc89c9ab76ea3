// Text renderings of a detected table (the mapper's prompt) and of the
// layout answer (the driver's log).
#include "utils.hpp"

namespace excel_utils {

namespace {

// An absent box prints as the word "None" and a present one as its `range` attribute alone, so
// both renderings below show a missing header range in the same way.
std::string range_of(py::handle box) {
  if (box.is_none()) return "None";
  return tv::str(box.attr("range"));
}

// None and an empty list both give "None", so a field is never left blank after its name. Two
// items a and b with ", " give "a, b".
std::string joined(py::handle items, const char* separator) {
  if (items.is_none() || py::len(items) == 0) return "None";
  std::string out;
  // A flag instead of out.empty(), since a first item with empty text still needs its separator:
  // "" and "x" joined by ", " give ", x".
  bool first = true;
  for (auto item : items) {
    if (!first) out += separator;
    first = false;
    out += tv::str(item);
  }
  return out;
}

std::string table_text(py::handle t) {
  std::string out;
  // Appends to `out` by reference and puts the newline before every entry but the first, so the
  // text ends without a line break.
  auto line = [&](const char* name, const std::string& value) {
    if (!out.empty()) out += '\n';
    out += name;
    out += ": ";
    out += value;
  };
  line("Table ID", tv::str(t.attr("table_id")));
  line("Label", tv::str(t.attr("label")));
  line("Sheet", tv::str(t.attr("sheet_name")));
  line("Full range", range_of(t.attr("full_range")));
  line("Header range", range_of(t.attr("header_range")));
  line("Data range", range_of(t.attr("data_range")));
  line("Has headers", tv::str(t.attr("has_headers")));
  line("Header complexity", tv::str(t.attr("header_complexity")));
  line("Multi-level headers", tv::str(t.attr("has_multi_level_headers")));
  line("Merged cells", tv::str(t.attr("has_merged_cells")));
  line("Type", tv::str(t.attr("type")));
  line("Orientation", tv::str(t.attr("orientation")));
  line("Pattern type", tv::str(t.attr("pattern_type")));
  line("Identity columns", joined(t.attr("identity_columns"), ", "));
  line("Contextual notes", joined(t.attr("contextual_notes"), " | "));
  return out;
}

std::string map_text(py::handle smap) {
  // Counted here and walked again below, so it has to be a sized collection; a one-shot iterator
  // would not do.
  py::object tables = smap.attr("detected_tables");
  std::string out = tv::format("SpreadsheetMap: {} table(s)", py::len(tables));
  out += "\nGlobal context: " + joined(smap.attr("sheet_global_context"), " | ");
  out += "\nShared vocabulary: " + joined(smap.attr("shared_column_vocabulary"), ", ");
  for (auto t : tables) {
    // Each entry brings its own leading newline, so a map with no tables simply ends after the
    // vocabulary line.
    out += tv::format("\n- {} '{}' on sheet '{}': {} (header {}, {}, {})", tv::str(t.attr("table_id")),
                      tv::str(t.attr("label")), tv::str(t.attr("sheet_name")), range_of(t.attr("full_range")),
                      range_of(t.attr("header_range")), tv::str(t.attr("header_complexity")),
                      tv::str(t.attr("pattern_type")));
  }
  return out;
}

}  // namespace

void bind_texts(py::module_& m) {
  tv::def(
      m, "print_table_structure", tv::Signature({tv::arg("table").ann("TableStructure")}, "str"),
      [](tv::Args& a) -> py::object { return tv::text(table_text(a[0])); },
      "The fields of a detected table, one 'Name: value' line each.");
  tv::def(
      m, "print_spreadsheet_map", tv::Signature({tv::arg("spreadsheet_map").ann("SpreadsheetMap")}, "str"),
      [](tv::Args& a) -> py::object { return tv::text(map_text(a[0])); },
      "A summary of a layout answer: its context, its vocabulary and one line per table.");
}

}  // namespace excel_utils
