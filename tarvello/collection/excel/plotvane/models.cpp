// The layout agent's answer: every table region of a workbook with its
// ranges, header shape, structural pattern and surrounding context.
#include "plotvane.hpp"

namespace plotvane {

namespace {

using tv::ModelField;

// Defines, as Python classes, the answer that lists the tables found in a workbook. Cell ranges
// are the building block: TableStructure uses them for its extents, and SpreadsheetMap gathers the
// tables with the notes and column names they share. The three text functions, private to this
// file, produce the long field descriptions that bind_models attaches while it builds
// TableStructure. Allowed values are listed both in those descriptions and in the literal_of
// calls, so an added or renamed value has to be entered in both.
std::string header_complexity_text() {
  return tv::indented_lines({
      {0, ""},
      {8, "Header complexity level:"},
      {8, "- 'simple': Single row of headers (most common)"},
      {8, "- 'multi_row': Multiple rows of headers (hierarchical, needs special handling)"},
      {8, "- 'none': No headers present, data starts immediately"},
      {8, ""},
  });
}

// Each pair gives an indent and a text. Continuation lines are set under the start of the
// description: 8 plus the 15 characters of "- 'flat_list': " makes 23, and 8 plus the 10 of "-
// 'form': " makes 18. Renaming a pattern therefore shifts the indent of its lines as well. The
// same four names are used by the mapper's RegionMapping, which must be able to express whatever
// is chosen here.
std::string pattern_type_text() {
  return tv::indented_lines({
      {0, ""},
      {8, "Data pattern type - THIS IS CRITICAL for determining the transformation:"},
      {0, ""},
      {8, "- 'flat_list': Standard database-like table. Each row is an observation,"},
      {23, "each column is a variable. No unpivot needed."},
      {23, "Example: | Name | Age | City |"},
      {31, "| John | 25  | Paris |"},
      {0, ""},
      {8, "- 'cross_tab': Pivot table / crosstab. One dimension is spread across columns."},
      {23, "REQUIRES UNPIVOT. Columns like years, months, categories."},
      {23, "The FIRST COLUMN contains ENTITY INSTANCES (same type: products, countries)."},
      {23, "Example: | Product | Jan | Feb | Mar |  <- Months are DATA, not variables"},
      {31, "| Widget  | 100 | 120 | 110 |"},
      {0, ""},
      {8, "- 'transposed_grid': The table is rotated 90\u00b0. Variable NAMES are listed vertically"},
      {23, "in the first column, and observations run horizontally across columns."},
      {23, "REQUIRES TRANSPOSE."},
      {23, "Common in: financial statements, scorecards, specification sheets."},
      {23, "Example: | Metric     | FY '09 | FY '10 | FY '11 |"},
      {31, "| Revenue    | 30990  | 35119  | 46542  |"},
      {31, "| COGS       | 11088  | 12693  | 18215  |"},
      {0, ""},
      {8, "- 'form': Key-value pairs scattered in the grid."},
      {18, "Example: | Label: | Value |"},
      {26, "| Name   | John  |"},
      {26, "| Age    | 25    |"},
      {18, "Used for metadata extraction."},
      {8, ""},
  });
}

// Adjacent literals inside one pair form a single line, so the long bullet on titles is not broken
// in two. The space before the closing quote of its first half keeps "to" and "this" apart.
std::string contextual_notes_text() {
  return tv::indented_lines({
      {0, ""},
      {8, "Crucial text found OUTSIDE the table boundaries that provides context for THIS table."},
      {8, "Include:"},
      {8,
       "- Specific Titles/Headers that are not directly in the header rows but clearly refer to "
       "this table."},
      {8, "- Legends or Units (e.g., 'Values in k\u20ac') usually found nearby"},
      {8, "- Footnotes explicitly referencing symbols in this table"},
      {8, "Do NOT include metadata clearly belonging to OTHER tables."},
      {8, ""},
  });
}

}  // namespace

// The order follows the nesting: BoundingBox, then TableStructure, then SpreadsheetMap, each
// passed on as a finished class object.
void bind_models(py::module_& m) {
  py::object str = tv::builtin_type("str");
  py::object boolean = tv::builtin_type("bool");
  // This is the Python list type itself, used below as a factory: calling it gives a new empty
  // list, so two answers that omit a field do not share one list. The type of such a field is
  // texts, a list of strings.
  py::object list = tv::builtin_type("list");
  py::object texts = tv::list_of(str);

  // The range repeats its two corners: A1:G50 goes with A1 and G50. They are three separate
  // strings, so code that shifts one has to shift the others.
  py::object box = tv::make_model(m, "BoundingBox",
                                  {ModelField::required("range", str, "Excel coordinates (ex: 'A1:G50')"),
                                   ModelField::required("start_cell", str, "Top-left cell (ex: 'A1')"),
                                   ModelField::required("end_cell", str, "Bottom-right cell (ex: 'G50')")});
  m.attr("BoundingBox") = box;

  // For a table in A1:G50 with headers in row 1 and a total in row 50, header_range is A1:G1 and
  // data_range is A2:G49. Without headers, header_range is None, has_headers is false and
  // header_complexity is the string "none", not None. An answer that omits pattern_type counts as
  // flat_list, so no unpivot or transpose is asked for.
  py::object table = tv::make_model(
      m, "TableStructure",
      {ModelField::required("table_id", str, "Unique ID, ex: 'table_0'"),
       ModelField::required("label", str, "Descriptive name, ex: 'Sales Data Q1'"),
       ModelField::required("sheet_name", str, "Name of the sheet containing this table"),
       ModelField::bare("full_range", box),
       ModelField::with_default("header_range", tv::optional_of(box), py::none(),
                                "Cells containing headers. Set to null if NO headers."),
       ModelField::required("data_range", box, "Cells containing data entries"),
       ModelField::required("has_headers", boolean, "True if the table has explicit headers"),
       ModelField::bare("type", tv::literal_of({"data_grid", "summary_table", "metadata_list", "transposed_table"})),
       ModelField::with_default("orientation", tv::literal_of({"horizontal", "vertical"}), py::str("horizontal"),
                                "horizontal: headers at top, vertical: headers on left"),
       ModelField::with_default("has_multi_level_headers", boolean, py::bool_(false),
                                "True if multiple header rows present"),
       ModelField::with_default("has_merged_cells", boolean, py::bool_(false), "True if merged cells in headers/data"),
       ModelField::with_default("identity_columns", tv::optional_of(texts), py::none(),
                                "Excel column letters that uniquely identify rows (ex: ['A', 'B'])"),
       ModelField::with_default("header_complexity", tv::literal_of({"simple", "multi_row", "none"}), py::str("simple"),
                                header_complexity_text()),
       ModelField::with_default("pattern_type", tv::literal_of({"flat_list", "cross_tab", "transposed_grid", "form"}),
                                py::str("flat_list"), pattern_type_text()),
       ModelField::with_factory("contextual_notes", texts, list, contextual_notes_text())});
  m.attr("TableStructure") = table;

  // The vocabulary belongs to the whole file, not to one table, so that similar tables can be
  // given the same column names. Both text lists may be omitted and then start empty, but
  // detected_tables has no default.
  m.attr("SpreadsheetMap") = tv::make_model(
      m, "SpreadsheetMap",
      {ModelField::with_factory("sheet_global_context", texts, list,
                                "Metadata that applies to the ENTIRE file (e.g., Author, Report Date, Company Name)"),
       ModelField::bare("detected_tables", tv::list_of(table)),
       ModelField::with_factory("shared_column_vocabulary", texts, list,
                                "Canonical column names (snake_case) shared across similar tables in this file. When "
                                "multiple tables share similar structure (same columns across years/sheets), list the "
                                "preferred canonical names here so that all tables use consistent naming.")});
}

}  // namespace plotvane
