// The region mapper's answer for one table: the identity (anchor) columns,
// the pivot range, the value zones or the key-value columns, the pattern,
// the header row and the keywords of rows to drop.
#include "mapper.hpp"

namespace mapper {

namespace {

using tv::ModelField;

// Builds the Python model classes that fix the shape of a region mapping and publishes them on the
// module. bind_models works from the smallest model outwards: cells go into the anchor columns,
// and these join the pivot, value and form parts in the final mapping. pattern_text, private to
// this file, supplies the description of the mapping's pattern field. The four pattern names stand
// both in that text and in the field's allowed values, so they have to change together.
std::string pattern_text() {
  return tv::indented_lines({
      {0, ""},
      {8, "Pattern identifi\u00e9 pour cette table:"},
      {8, "- flat_list: Tableau standard, pas de transformation structurelle"},
      {8, "- cross_tab: Dimension \u00e9tal\u00e9e horizontalement \u2192 unpivot n\u00e9cessaire"},
      {8, "- form: Paires cl\u00e9-valeur \u2192 extraction et transposition"},
      {8,
       "- transposed_grid: Les variables sont en LIGNES (colonne A), les observations en "
       "COLONNES. N\u00e9cessite une TRANSPOSE simple."},
      {8, ""},
  });
}

}  // namespace

// Each class is built before the model that uses it as a field type, because make_model is handed
// the finished Python object and not a name; RegionMapping therefore comes last. The module
// attributes keep their own references, so the classes outlive the locals of this call.
void bind_models(py::module_& m) {
  // These are Python type objects, used as field types. The local str is distinct from py::str,
  // which further down makes a string value for a default.
  py::object str = tv::builtin_type("str");
  py::object integer = tv::builtin_type("int");
  py::object none = py::none();

  // A default has to be one of the values its literal_of list allows, as "string" is here.
  // detected_name may stay None while semantic_name must be given: a blank header cell over metric
  // names gives None and "metric".
  py::object cell = tv::make_model(
      m, "CellReference",
      {ModelField::required("col_idx", str, "Excel column letter (A, B, C...). This is the ground truth."),
       ModelField::with_default("detected_name", tv::optional_of(str), none, "Header value seen in the cell, if any"),
       ModelField::required("semantic_name", str,
                            "Exact name detected in the header. Only propose a snake_case name if "
                            "the header is missing or completely ambiguous."),
       ModelField::with_default("data_type", tv::literal_of({"string", "int", "float", "date", "boolean"}),
                                py::str("string"), "Expected data type for this column")});
  m.attr("CellReference") = cell;

  py::object anchors =
      tv::make_model(m, "AnchorZone",
                     {ModelField::required("columns", tv::list_of(cell),
                                           "List of columns that define row identity (will become id_vars in melt)")});
  m.attr("AnchorZone") = anchors;

  // Both ends belong to the range. With B to D over the headers 2019, 2020 and 2021 and
  // target_name "year", the row Widget, 100, 150, 200 unpivots to three rows, the first being
  // Widget, 2019, 100. extracted_type describes the headers, not the cells below them.
  py::object pivot = tv::make_model(
      m, "PivotZone",
      {ModelField::required("col_range_start", str, "First column letter of the pivot range (e.g., 'B')"),
       ModelField::required("col_range_end", str, "Last column letter of the pivot range (e.g., 'M')"),
       ModelField::required("target_name", str,
                            "Name for the NEW column created after unpivot (e.g., 'month', 'year', "
                            "'day')"),
       ModelField::with_default("extracted_type", tv::literal_of({"string", "int", "float", "date"}), py::str("string"),
                                "Data type of the values extracted from headers")});
  m.attr("PivotZone") = pivot;

  // This type concerns the cells under the pivot headers: 100 and 150, not 2019. Unlike
  // CellReference, it does not allow "date".
  py::object value =
      tv::make_model(m, "ValueZone",
                     {ModelField::required("target_name", str,
                                           "Name for the value column after unpivot (e.g., 'sales', 'revenue', "
                                           "'score')"),
                      ModelField::with_default("data_type", tv::literal_of({"int", "float", "string", "boolean"}),
                                               py::str("float"), "Data type of the values in the body")});
  m.attr("ValueZone") = value;

  // The two letters are enough to read a form: with A and B, the row Name, John gives the key Name
  // and the value John. extracted_pairs may stay None, and its dicts hold text on both sides.
  py::object form =
      tv::make_model(m, "FormKeyValue",
                     {ModelField::required("key_column", str, "Excel column letter containing the keys/labels"),
                      ModelField::required("value_column", str, "Excel column letter containing the values"),
                      ModelField::with_default("extracted_pairs", tv::optional_of(tv::list_of(tv::dict_of(str, str))),
                                               none, "Optional: specific key-value pairs to extract")});
  m.attr("FormKeyValue") = form;

  // One model serves all four patterns, so the parts that only some of them need default to None.
  // A flat_list answer leaves pivot_axis, value_body and form_mapping at None; a cross_tab answer
  // fills the first two. Code that reads header_row_index has to compare it with None, since 0 is
  // a valid index and means the first row.
  m.attr("RegionMapping") = tv::make_model(
      m, "RegionMapping",
      {ModelField::required("table_id", str, "ID de la table (doit correspondre \u00e0 TableStructure.table_id)"),
       ModelField::required("pattern", tv::literal_of({"flat_list", "cross_tab", "form", "transposed_grid"}),
                            pattern_text()),
       ModelField::with_default("header_row_index", tv::optional_of(integer), none,
                                "0-indexed row containing the headers (within the extracted "
                                "sub-table). None if no headers."),
       ModelField::required("anchors", anchors,
                            "Columns that define row identity (always required, even if just one "
                            "column)"),
       ModelField::with_default("pivot_axis", tv::optional_of(pivot), none,
                                "For cross_tab: the headers that are actually data values to "
                                "unpivot. For transposed_grid: specifies the observation column "
                                "name (target_name) and the range of observation columns."),
       ModelField::with_default("value_body", tv::optional_of(tv::list_of(value)), none,
                                "ONLY for cross_tab pattern: describes the value cells. Use a "
                                "single ValueZone for simple cross-tabs, or multiple for tables "
                                "with several measure columns (e.g., Sales and Units)."),
       ModelField::with_default("form_mapping", tv::optional_of(form), none,
                                "ONLY for form pattern: key-value pair configuration"),
       ModelField::with_default("rows_to_exclude_keywords", tv::optional_of(tv::list_of(str)), none,
                                "Keywords to filter out from ALL string anchor columns using "
                                "case-insensitive substring matching (e.g., ['Total', 'Subtotal', "
                                "'Sum'])")});
}

}  // namespace mapper
