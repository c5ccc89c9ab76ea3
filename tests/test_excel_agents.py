"""Answer models and prompts of the two Excel agents (layout and region mapper)."""
import json
import re
import string

import pydantic
import pytest
from pydantic import BaseModel, ValidationError

from tarvello.collection.excel import mapper, plotvane

PLOTVANE_MODELS = ("BoundingBox", "TableStructure", "SpreadsheetMap")
MAPPER_MODELS = ("CellReference", "AnchorZone", "PivotZone", "ValueZone", "FormKeyValue", "RegionMapping")
ALL_MODELS = [(plotvane, n) for n in PLOTVANE_MODELS] + [(mapper, n) for n in MAPPER_MODELS]

BOX = {"range": "A1:C4", "start_cell": "A1", "end_cell": "C4"}
TABLE = {"table_id": "table_0", "label": "Sales", "sheet_name": "Sheet1", "full_range": BOX,
         "data_range": {"range": "A2:C4", "start_cell": "A2", "end_cell": "C4"},
         "has_headers": True, "type": "data_grid"}
ANCHORS = {"columns": [{"col_idx": "A", "semantic_name": "product"}]}
MAPPING = {"table_id": "table_0", "pattern": "flat_list", "anchors": ANCHORS}

HEADER_COMPLEXITY = (
    '\n'
    '        Header complexity level:\n'
    "        - 'simple': Single row of headers (most common)\n"
    "        - 'multi_row': Multiple rows of headers (hierarchical, needs special handling)\n"
    "        - 'none': No headers present, data starts immediately\n"
    '        '
)
PATTERN_TYPE = (
    '\n'
    '        Data pattern type - THIS IS CRITICAL for determining the transformation:\n'
    '\n'
    "        - 'flat_list': Standard database-like table. Each row is an observation,\n"
    '                       each column is a variable. No unpivot needed.\n'
    '                       Example: | Name | Age | City |\n'
    '                               | John | 25  | Paris |\n'
    '\n'
    "        - 'cross_tab': Pivot table / crosstab. One dimension is spread across columns.\n"
    '                       REQUIRES UNPIVOT. Columns like years, months, categories.\n'
    '                       The FIRST COLUMN contains ENTITY INSTANCES (same type: products, countries).\n'
    '                       Example: | Product | Jan | Feb | Mar |  <- Months are DATA, not variables\n'
    '                               | Widget  | 100 | 120 | 110 |\n'
    '\n'
    "        - 'transposed_grid': The table is rotated 90°. Variable NAMES are listed vertically\n"
    '                       in the first column, and observations run horizontally across columns.\n'
    '                       REQUIRES TRANSPOSE.\n'
    '                       Common in: financial statements, scorecards, specification sheets.\n'
    "                       Example: | Metric     | FY '09 | FY '10 | FY '11 |\n"
    '                               | Revenue    | 30990  | 35119  | 46542  |\n'
    '                               | COGS       | 11088  | 12693  | 18215  |\n'
    '\n'
    "        - 'form': Key-value pairs scattered in the grid.\n"
    '                  Example: | Label: | Value |\n'
    '                          | Name   | John  |\n'
    '                          | Age    | 25    |\n'
    '                  Used for metadata extraction.\n'
    '        '
)
CONTEXTUAL_NOTES = (
    '\n'
    '        Crucial text found OUTSIDE the table boundaries that provides context for THIS table.\n'
    '        Include:\n'
    '        - Specific Titles/Headers that are not directly in the header rows but clearly refer to this table.\n'
    "        - Legends or Units (e.g., 'Values in k€') usually found nearby\n"
    '        - Footnotes explicitly referencing symbols in this table\n'
    '        Do NOT include metadata clearly belonging to OTHER tables.\n'
    '        '
)
PATTERN = (
    '\n'
    '        Pattern identifié pour cette table:\n'
    '        - flat_list: Tableau standard, pas de transformation structurelle\n'
    '        - cross_tab: Dimension étalée horizontalement → unpivot nécessaire\n'
    '        - form: Paires clé-valeur → extraction et transposition\n'
    '        - transposed_grid: Les variables sont en LIGNES (colonne A), les observations en COLONNES.'
    ' Nécessite une TRANSPOSE simple.\n'
    '        '
)

# model -> [(field, description or None for a bare annotation)], in declaration order
FIELDS = {
    "BoundingBox": [
        ("range", "Excel coordinates (ex: 'A1:G50')"),
        ("start_cell", "Top-left cell (ex: 'A1')"),
        ("end_cell", "Bottom-right cell (ex: 'G50')"),
    ],
    "TableStructure": [
        ("table_id", "Unique ID, ex: 'table_0'"),
        ("label", "Descriptive name, ex: 'Sales Data Q1'"),
        ("sheet_name", "Name of the sheet containing this table"),
        ("full_range", None),
        ("header_range", "Cells containing headers. Set to null if NO headers."),
        ("data_range", "Cells containing data entries"),
        ("has_headers", "True if the table has explicit headers"),
        ("type", None),
        ("orientation", "horizontal: headers at top, vertical: headers on left"),
        ("has_multi_level_headers", "True if multiple header rows present"),
        ("has_merged_cells", "True if merged cells in headers/data"),
        ("identity_columns", "Excel column letters that uniquely identify rows (ex: ['A', 'B'])"),
        ("header_complexity", HEADER_COMPLEXITY),
        ("pattern_type", PATTERN_TYPE),
        ("contextual_notes", CONTEXTUAL_NOTES),
    ],
    "SpreadsheetMap": [
        ("sheet_global_context",
         "Metadata that applies to the ENTIRE file (e.g., Author, Report Date, Company Name)"),
        ("detected_tables", None),
        ("shared_column_vocabulary",
         "Canonical column names (snake_case) shared across similar tables in this file. When multiple "
         "tables share similar structure (same columns across years/sheets), list the preferred canonical "
         "names here so that all tables use consistent naming."),
    ],
    "CellReference": [
        ("col_idx", "Excel column letter (A, B, C...). This is the ground truth."),
        ("detected_name", "Header value seen in the cell, if any"),
        ("semantic_name", "Exact name detected in the header. Only propose a snake_case name if the header "
                          "is missing or completely ambiguous."),
        ("data_type", "Expected data type for this column"),
    ],
    "AnchorZone": [
        ("columns", "List of columns that define row identity (will become id_vars in melt)"),
    ],
    "PivotZone": [
        ("col_range_start", "First column letter of the pivot range (e.g., 'B')"),
        ("col_range_end", "Last column letter of the pivot range (e.g., 'M')"),
        ("target_name", "Name for the NEW column created after unpivot (e.g., 'month', 'year', 'day')"),
        ("extracted_type", "Data type of the values extracted from headers"),
    ],
    "ValueZone": [
        ("target_name", "Name for the value column after unpivot (e.g., 'sales', 'revenue', 'score')"),
        ("data_type", "Data type of the values in the body"),
    ],
    "FormKeyValue": [
        ("key_column", "Excel column letter containing the keys/labels"),
        ("value_column", "Excel column letter containing the values"),
        ("extracted_pairs", "Optional: specific key-value pairs to extract"),
    ],
    "RegionMapping": [
        ("table_id", "ID de la table (doit correspondre à TableStructure.table_id)"),
        ("pattern", PATTERN),
        ("header_row_index", "0-indexed row containing the headers (within the extracted sub-table). "
                             "None if no headers."),
        ("anchors", "Columns that define row identity (always required, even if just one column)"),
        ("pivot_axis", "For cross_tab: the headers that are actually data values to unpivot. For "
                       "transposed_grid: specifies the observation column name (target_name) and the range "
                       "of observation columns."),
        ("value_body", "ONLY for cross_tab pattern: describes the value cells. Use a single ValueZone for "
                       "simple cross-tabs, or multiple for tables with several measure columns (e.g., Sales "
                       "and Units)."),
        ("form_mapping", "ONLY for form pattern: key-value pair configuration"),
        ("rows_to_exclude_keywords", "Keywords to filter out from ALL string anchor columns using "
                                     "case-insensitive substring matching (e.g., ['Total', 'Subtotal', 'Sum'])"),
    ],
}
REQUIRED = {
    "BoundingBox": ["range", "start_cell", "end_cell"],
    "TableStructure": ["table_id", "label", "sheet_name", "full_range", "data_range", "has_headers", "type"],
    "SpreadsheetMap": ["detected_tables"],
    "CellReference": ["col_idx", "semantic_name"],
    "AnchorZone": ["columns"],
    "PivotZone": ["col_range_start", "col_range_end", "target_name"],
    "ValueZone": ["target_name"],
    "FormKeyValue": ["key_column", "value_column"],
    "RegionMapping": ["table_id", "pattern", "anchors"],
}
# (model, field) -> enumeration in declared order
LITERALS = {
    ("TableStructure", "type"): ["data_grid", "summary_table", "metadata_list", "transposed_table"],
    ("TableStructure", "orientation"): ["horizontal", "vertical"],
    ("TableStructure", "header_complexity"): ["simple", "multi_row", "none"],
    ("TableStructure", "pattern_type"): ["flat_list", "cross_tab", "transposed_grid", "form"],
    ("CellReference", "data_type"): ["string", "int", "float", "date", "boolean"],
    ("PivotZone", "extracted_type"): ["string", "int", "float", "date"],
    ("ValueZone", "data_type"): ["int", "float", "string", "boolean"],
    ("RegionMapping", "pattern"): ["flat_list", "cross_tab", "form", "transposed_grid"],
}


def module_of(name):
    return plotvane if name in PLOTVANE_MODELS else mapper


def schema_of(name):
    """The model's own schema: the top level, or its entry under $defs of an enclosing model."""
    for outer in ("SpreadsheetMap", "RegionMapping"):
        full = getattr(module_of(outer), outer).model_json_schema()
        if name == outer:
            return full
        if name in full.get("$defs", {}):
            return full["$defs"][name]
    return getattr(module_of(name), name).model_json_schema()


def test_contracts(contract):
    contract(plotvane, {n: None for n in PLOTVANE_MODELS + ("SYSTEM_PROMPT_PLOTVANE", "USER_PROMPT_PLOTVANE")})
    contract(mapper, {n: None for n in MAPPER_MODELS + ("SYSTEM_PROMPT_MAPPER", "USER_PROMPT_MAPPER")})


@pytest.mark.parametrize("module,name", ALL_MODELS)
def test_models_are_plain_base_models(module, name):
    cls = getattr(module, name)
    assert cls.__bases__ == (BaseModel,)
    assert cls.__module__ == module.__name__ and cls.__qualname__ == name == cls.__name__
    assert cls.__doc__ is None and cls.model_config == {}
    decorators = cls.__pydantic_decorators__
    assert not (decorators.validators or decorators.field_validators or decorators.model_validators)
    schema = cls.model_json_schema()
    assert "description" not in schema and schema["title"] == name
    # Attributes can be reassigned without validation.
    assert not cls.model_config.get("validate_assignment", False)


@pytest.mark.parametrize("name", FIELDS)
def test_schema_fields_descriptions_and_required(name):
    schema = schema_of(name)
    assert list(schema["properties"]) == [f for f, _ in FIELDS[name]]
    assert schema.get("required", []) == REQUIRED[name]
    for field, description in FIELDS[name]:
        prop = schema["properties"][field]
        if description is None:
            assert "description" not in prop, field
        else:
            assert prop.get("description") == description, field


@pytest.mark.parametrize("key", LITERALS, ids="-".join)
def test_schema_enumerations_keep_declared_order(key):
    name, field = key
    prop = schema_of(name)["properties"][field]
    assert prop["enum"] == LITERALS[key]


# --- layout answers ---------------------------------------------------------

def test_map_with_only_tables_gets_fresh_lists():
    a = plotvane.SpreadsheetMap.model_validate({"detected_tables": [TABLE]})
    b = plotvane.SpreadsheetMap.model_validate({"detected_tables": []})
    assert a.sheet_global_context == [] and a.shared_column_vocabulary == [] and b.detected_tables == []
    a.sheet_global_context.append("Author: X")
    a.detected_tables[0].contextual_notes.append("note")
    assert b.sheet_global_context == [] and b.shared_column_vocabulary == []
    assert plotvane.TableStructure.model_validate(TABLE).contextual_notes == []
    assert a.sheet_global_context is not a.shared_column_vocabulary
    with pytest.raises(ValidationError):
        plotvane.SpreadsheetMap.model_validate({"sheet_global_context": []})


@pytest.mark.parametrize("missing", REQUIRED["TableStructure"])
def test_table_lacking_a_required_field_is_refused(missing):
    table = {k: v for k, v in TABLE.items() if k != missing}
    with pytest.raises(ValidationError) as err:
        plotvane.SpreadsheetMap.model_validate({"detected_tables": [table]})
    assert err.value.errors()[0]["loc"] == ("detected_tables", 0, missing)


def test_table_defaults_and_ignored_keys():
    table = plotvane.TableStructure.model_validate({**TABLE, "confidence": 0.9, "notes": "x"})
    assert (table.header_range, table.orientation, table.has_multi_level_headers, table.has_merged_cells,
            table.identity_columns, table.header_complexity, table.pattern_type, table.contextual_notes) == (
        None, "horizontal", False, False, None, "simple", "flat_list", [])
    assert not hasattr(table, "confidence") and "notes" not in table.model_dump()
    assert isinstance(table.full_range, plotvane.BoundingBox) and table.full_range.range == "A1:C4"
    table.label = 42  # a plain record: no validation on assignment
    assert table.label == 42


@pytest.mark.parametrize("field,value", [
    ("type", "table"), ("type", "Data_grid"), ("orientation", "Horizontal"), ("orientation", "diagonal"),
    ("header_complexity", "multi-row"), ("header_complexity", None), ("pattern_type", "crosstab"),
    ("pattern_type", "FORM"), ("has_headers", "maybe"),
])
def test_table_values_outside_their_set_are_refused(field, value):
    with pytest.raises(ValidationError):
        plotvane.TableStructure.model_validate({**TABLE, field: value})


@pytest.mark.parametrize("field,value", [
    ("type", "transposed_table"), ("orientation", "vertical"), ("header_complexity", "none"),
    ("pattern_type", "transposed_grid"), ("identity_columns", ["A", "B"]), ("header_range", None),
])
def test_table_values_inside_their_set_are_kept(field, value):
    assert getattr(plotvane.TableStructure.model_validate({**TABLE, field: value}), field) == value


# --- region mappings --------------------------------------------------------

def test_mapping_with_only_the_required_fields():
    m = mapper.RegionMapping.model_validate({**MAPPING, "extra": 1})
    assert (m.header_row_index, m.pivot_axis, m.value_body, m.form_mapping, m.rows_to_exclude_keywords) == (
        None,) * 5
    col = m.anchors.columns[0]
    assert isinstance(col, mapper.CellReference)
    assert (col.col_idx, col.detected_name, col.semantic_name, col.data_type) == ("A", None, "product", "string")
    assert mapper.RegionMapping.model_validate({**MAPPING, "anchors": {"columns": []}}).anchors.columns == []
    m.header_row_index = None  # the compiler clears it on the mapping it compiles
    assert "extra" not in m.model_dump()


@pytest.mark.parametrize("payload", [
    {k: v for k, v in MAPPING.items() if k != "anchors"},
    {**MAPPING, "anchors": {}},
    {k: v for k, v in MAPPING.items() if k != "table_id"},
    {k: v for k, v in MAPPING.items() if k != "pattern"},
    {**MAPPING, "pattern": "Flat_List"},
    {**MAPPING, "pattern": "pivot"},
    {**MAPPING, "header_row_index": 1.5},
    {**MAPPING, "header_row_index": "first"},
    {**MAPPING, "anchors": {"columns": [{"col_idx": "A"}]}},
    {**MAPPING, "pivot_axis": {"col_range_start": "B", "col_range_end": "D", "target_name": "year",
                               "extracted_type": "boolean"}},
    {**MAPPING, "value_body": [{"target_name": "sales", "data_type": "date"}]},
    {**MAPPING, "value_body": {"target_name": "sales"}},
    {**MAPPING, "form_mapping": {"key_column": "A"}},
    {**MAPPING, "form_mapping": {"key_column": "A", "value_column": "B", "extracted_pairs": [{"k": 1}]}},
], ids=["no-anchors", "anchors-without-columns", "no-table-id", "no-pattern", "pattern-case", "pattern-unknown",
        "fractional-header-row", "text-header-row", "column-without-name", "boolean-pivot", "date-value",
        "value-body-not-a-list", "form-without-value-column", "pair-value-not-text"])
def test_mapping_refusals(payload):
    with pytest.raises(ValidationError):
        mapper.RegionMapping.model_validate(payload)


def test_mapping_zone_defaults_and_accepted_types():
    m = mapper.RegionMapping.model_validate({
        **MAPPING, "pattern": "cross_tab", "header_row_index": 2,
        "anchors": {"columns": [{"col_idx": "A", "semantic_name": "d", "data_type": t}
                                for t in ("date", "boolean")]},
        "pivot_axis": {"col_range_start": "B", "col_range_end": "AK", "target_name": "year"},
        "value_body": [{"target_name": "sales"}, {"target_name": "units", "data_type": "int"}],
        "form_mapping": {"key_column": "A", "value_column": "B", "extracted_pairs": [{"Name": "John"}]},
        "rows_to_exclude_keywords": ["Total"],
    })
    assert m.header_row_index == 2 and [c.data_type for c in m.anchors.columns] == ["date", "boolean"]
    assert m.pivot_axis.extracted_type == "string"
    assert [(v.target_name, v.data_type) for v in m.value_body] == [("sales", "float"), ("units", "int")]
    assert m.form_mapping.extracted_pairs == [{"Name": "John"}]
    assert mapper.FormKeyValue(key_column="A", value_column="B").extracted_pairs is None


# --- prompts ----------------------------------------------------------------

USER_PLOTVANE = (
    "\nHere is a text encoding of an Excel spreadsheet. Analyze it according to the instructions provided and "
    "generate a structured map of the sheet.\n\nFILE NAME: {filename}\n{file_context}\n{encoding}\n"
)
USER_MAPPER = (
    "\n[TABLE STRUCTURE FROM PLOTVANER]\n{table_structure}\n\n[RAW TABLE DATA - First rows]\n{raw_table_md}\n\n"
    "[GLOBAL SHEET CONTEXT]\n{global_context}\n\n[LOCAL TABLE CONTEXT]\n{local_context}\n\n"
    "[CURRENT COLUMNS - Excel letters with detected values]\n{columns_info}\n\n"
    "[SHARED COLUMN VOCABULARY]\n{shared_vocabulary}\n\n"
    "Analyze this table and produce a RegionMapping that describes the semantic regions.\n"
)


def placeholders(template):
    return [name for _, name, _, _ in string.Formatter().parse(template) if name is not None]


@pytest.mark.parametrize("template,expected,names", [
    (plotvane.USER_PROMPT_PLOTVANE, USER_PLOTVANE, ["filename", "file_context", "encoding"]),
    (mapper.USER_PROMPT_MAPPER, USER_MAPPER, ["table_structure", "raw_table_md", "global_context",
                                              "local_context", "columns_info", "shared_vocabulary"]),
])
def test_user_templates_are_exact(template, expected, names):
    assert template == expected
    assert placeholders(template) == names
    assert template.count("{") == template.count("}") == len(names)


def test_user_templates_filled_with_empty_contexts():
    layout = plotvane.USER_PROMPT_PLOTVANE.format(filename="Book1", file_context="", encoding="")
    assert layout.split("\n") == ["", USER_PLOTVANE.split("\n")[1], "", "FILE NAME: Book1", "", "", ""]
    mapping = mapper.USER_PROMPT_MAPPER.format(
        table_structure="", raw_table_md="", global_context="", local_context="None", columns_info="",
        shared_vocabulary="No shared vocabulary provided.")
    for filled in (layout, mapping):
        assert filled.startswith("\n") and filled.endswith("\n")
    assert mapping.split("\n") == [
        "", "[TABLE STRUCTURE FROM PLOTVANER]", "", "", "[RAW TABLE DATA - First rows]", "", "",
        "[GLOBAL SHEET CONTEXT]", "", "", "[LOCAL TABLE CONTEXT]", "None", "",
        "[CURRENT COLUMNS - Excel letters with detected values]", "", "", "[SHARED COLUMN VOCABULARY]",
        "No shared vocabulary provided.", "",
        "Analyze this table and produce a RegionMapping that describes the semantic regions.", ""]


def assert_in_order(text, pieces):
    at = 0
    for piece in pieces:
        found = text.find(piece, at)
        assert found >= 0, f"{piece!r} missing or out of order"
        at = found + len(piece)


LAYOUT_OUTLINE = [
    "Forensic Data Analysis", "### YOUR MISSION", "`SpreadsheetMap`", "### GOLDEN RULES OF DETECTION",
    "1. **Header Detection (CRITICAL):**", "`has_headers`", "`header_range`",
    "2. **Header Complexity (NEW FIELD - CRITICAL):**", '"simple"', '"multi_row"', '"none"',
    "3. **Pattern Type Detection (CRITICAL — read carefully):**", '"flat_list"', '"cross_tab"',
    '"transposed_grid"', "90°", "↔", "FY '09", "30990", "11088", '"form"',
    "⚠ CRITICAL DISTINCTION — cross_tab vs transposed_grid:",
    "⚠ CRITICAL DISTINCTION — multi-metric grouped headers vs cross_tab:", "Coût", "Franchises", "Primes",
    "4. **Data Range (CRITICAL — controls DataFrame clipping):**", "`⚑`", "`BΣ`", "`BΣ■`", "`Σ`", "`B■`",
    '"Total", "Totaux", "Sous-total", "Subtotal", "Sum", "Grand Total", "Somme", "Moyenne"',
    "[COLUMN METADATA]", "Formula columns",
    "5. **Orientation Detection:**", "6. **Noise Handling:**", "`contextual_notes`",
    "7. **Merged Cells:**", "`(M)`", "`〃`", "8. **Adjacent tables:**", "9. **Sheet Name:**", "`sheet_name`",
    "10. **Shared Column Vocabulary (IMPORTANT):**", "`shared_column_vocabulary`", "numero_immatriculation",
    "11. **Language Consistency (IMPORTANT):**", "12. **Smart Table Labeling (CRITICAL):**",
    '"untitled", "Book1", "data", "export", "download", "temp", "new", "copy", "Classeur1"',
    '"Sheet1", "Sheet2", "Feuil1", "Feuille1", "Tabelle1", "Hoja1", "Foglio1"',
    '"Q3 2024 Revenue.xlsx"', '"Berlin Weather"',
    "### INLINE FLAGS LEGEND", "`B`", "`Σ`", "`■`",
    "### CONTEXT ASSIGNMENT RULES", "**Global vs Local:**", "`sheet_global_context`", "**Spatial Logic:**",
    "**Relevance:**", "### OUTPUT FORMAT", "`SpreadsheetMap`",
]
MAPPER_OUTLINE = [
    "Structural Data Analyst", "### YOUR MISSION", "`Plotvaner`", "`RegionMapping`", "**ANCHOR ZONE**",
    "**PIVOT ZONE**", "**VALUE ZONE**", "### CRITICAL PRINCIPLES",
    "1. **ALWAYS USE EXCEL COLUMN LETTERS**", "`col_idx`", "`detected_name`", "`semantic_name`",
    "2. **PATTERN DETECTION**", "**FLAT_LIST Pattern:**", "**CROSS_TAB Pattern:**",
    "**TRANSPOSED_GRID Pattern (CRITICAL — financial statements, scorecards):**", "**FORM Pattern:**",
    "`form_mapping`", "3. **HANDLING MISSING HEADERS**", '"metric_type"', "4. **COLUMN RANGE CALCULATION**",
    '"AK"', "5. **ROWS TO EXCLUDE (CRITICAL — always check for totals)**", "`⚑`", "`BΣ`", "`BΣ■`", "`Σ`",
    '"Total", "Totaux", "Sous-total", "Subtotal", "Sum", "Grand Total", "TOTAL", "Somme", "Moyenne", "Average"',
    "`rows_to_exclude_keywords`", "6. **CONTEXT USAGE**", "7. **SHARED VOCABULARY (CRITICAL FOR CONSISTENCY)**",
    '"N° Immat."', "8. **LANGUAGE CONSISTENCY (IMPORTANT)**", "### INLINE FLAGS LEGEND", "`B`", "`■`",
    "### EXAMPLES", "**Example 1: FLAT_LIST**", "**Example 2: CROSS_TAB (Years)**",
    "**Example 3: TRANSPOSED_GRID (Financial Statement)**", "### OUTPUT FORMAT",
    "Respond ONLY with a valid JSON conforming to the RegionMapping schema.",
]


@pytest.mark.parametrize("prompt,outline", [
    (plotvane.SYSTEM_PROMPT_PLOTVANE, LAYOUT_OUTLINE), (mapper.SYSTEM_PROMPT_MAPPER, MAPPER_OUTLINE),
], ids=["layout", "mapper"])
def test_system_prompts_follow_their_outline(prompt, outline):
    assert prompt.startswith("\n") and prompt.endswith("\n") and not prompt.startswith("\n\n")
    assert_in_order(prompt, outline)
    headings = re.findall(r"^### .*$", prompt, re.M)
    assert headings == [h for h in outline if h.startswith("### ")]


def test_layout_prompt_leaves_some_fields_to_the_schema():
    for name in ("identity_columns", "has_multi_level_headers", "has_merged_cells", "`type`"):
        assert name not in plotvane.SYSTEM_PROMPT_PLOTVANE
    assert "{" not in plotvane.SYSTEM_PROMPT_PLOTVANE


def test_mapper_prompt_examples_are_valid_answers():
    blocks = re.findall(r"```json\n(.*?)\n```", mapper.SYSTEM_PROMPT_MAPPER, re.S)
    answers = [json.loads(b) for b in blocks]
    assert len(answers) == 3
    for answer in answers:
        assert list(answer) == ["pattern", "header_row_index", "anchors", "pivot_axis", "value_body"]
        for col in answer["anchors"]["columns"]:
            assert list(col) == ["col_idx", "detected_name", "semantic_name", "data_type"]
        mapper.RegionMapping.model_validate({"table_id": "table_0", **answer})
    flat, cross, grid = answers
    assert [(c["col_idx"], c["semantic_name"], c["data_type"]) for c in flat["anchors"]["columns"]] == [
        ("A", "ID", "int"), ("B", "Name", "string"), ("C", "Age", "int"), ("D", "City", "string")]
    assert (flat["pattern"], flat["pivot_axis"], flat["value_body"]) == ("flat_list", None, None)
    assert cross["pivot_axis"] == {"col_range_start": "B", "col_range_end": "D", "target_name": "year",
                                   "extracted_type": "int"}
    assert cross["value_body"] == [{"target_name": "sales", "data_type": "float"}]
    assert grid["anchors"]["columns"] == [{"col_idx": "A", "detected_name": None, "semantic_name": "metric",
                                           "data_type": "string"}]
    assert (grid["pattern"], grid["pivot_axis"]["target_name"], grid["pivot_axis"]["extracted_type"],
            grid["value_body"]) == ("transposed_grid", "fiscal_year", "string", None)
    # Never passed through formatting: the braces must survive as written.
    assert mapper.SYSTEM_PROMPT_MAPPER.count("{") == mapper.SYSTEM_PROMPT_MAPPER.count("}") > 0
