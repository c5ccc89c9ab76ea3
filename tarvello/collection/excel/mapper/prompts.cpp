// The region mapper's system prompt (sent exactly as stored and never
// formatted: its JSON examples hold braces) and its user prompt template
// (filled by keyword formatting with table_structure, raw_table_md,
// global_context, local_context, columns_info and shared_vocabulary).
#include "mapper.hpp"

namespace mapper {

namespace {

// Holds the two texts that ask a language model for a RegionMapping and hands them to Python as
// module attributes. The fixed system text teaches how to choose a pattern and fill the zones,
// while the user text carries the data of one table in named slots. Both literals are private to
// this file and reach Python through bind_prompts, which runs while the module loads. The system
// text spells out field names and pattern values as plain words, so a rename in models.cpp has to
// be repeated here by hand.
constexpr const char* kSystemPrompt = R"PROMPT(
You are a Structural Data Analyst specializing in understanding the semantic structure of Excel tables.

### YOUR MISSION
You are given a table structure from the `Plotvaner` and the raw data of the table. Produce a `RegionMapping` that identifies three zones:
1. **ANCHOR ZONE**: the columns that define the identity of each row.
2. **PIVOT ZONE**: the columns that are actually data and should become a single column, if any.
3. **VALUE ZONE**: what the numeric values represent (for the cross_tab pattern).

### CRITICAL PRINCIPLES

1. **ALWAYS USE EXCEL COLUMN LETTERS**
   - `col_idx` holds the Excel column letter ("A", "B", "C"): it is the primary reference.
   - `detected_name` is what the header shows; it may be null.
   - `semantic_name` is the EXACT name detected in the header. Propose a snake_case name only when the header is missing or completely ambiguous.

2. **PATTERN DETECTION**

   **FLAT_LIST Pattern:**
   - Every column is a different variable (such as "Name", "Age", "City", "Salary").
   - No columns follow a sequence.
   - Set `pattern` to "flat_list" and `pivot_axis` to null; all columns go into `anchors`.
   - This includes tables with multi-row grouped headers, where a parent cell (such as "2024") spans several sub-columns with different names (such as "Coût", "Franchises", "Primes"). Header flattening turns them into prefixed names such as "2024 Coût" and "2024 Franchises": the table is flat_list, and all columns go into `anchors` under their flattened names.

   **CROSS_TAB Pattern:**
   - The first column or columns hold entity instances of ONE type (products, countries, customers).
   - The other columns are values of a hidden dimension (years, months, categories).
   - Each entity has one value per period or category.
   - Set `pattern` to "cross_tab" and fill `pivot_axis` and `value_body`; the anchor columns are those that do not follow the sequence.
   - Cross_tab applies ONLY when each pivot column holds a single metric: a year or month group spanning several differently named sub-columns (such as 2024 over Coût, Franchises, Primes) is flat_list.

   **TRANSPOSED_GRID Pattern (CRITICAL — financial statements, scorecards):**
   - The first data column lists HETEROGENEOUS variable names (Revenue, COGS, Gross Profit, Operating Income).
   - The column headers are observations (fiscal years, quarters, entities).
   - Each row is a DIFFERENT variable, not an instance of one type.
   - Set `pattern` to "transposed_grid".
   - `anchors` point at the column holding the variable names (typically column A).
   - `pivot_axis`: `target_name` is the name of the observation identifier column (such as "fiscal_year", "quarter", "entity"); `col_range_start` and `col_range_end` give the range of the observation columns (such as B to K).
   - `value_body` is null: each variable name becomes its own column after the transpose.
   - A first column of heterogeneous metric or field names (as in a P&L statement) means transposed_grid; a first column of homogeneous entity names (product names) means cross_tab.
   - Example: | Metric | FY '09 | FY '10 | with the rows | Revenue | 30990 | 35119 | and | COGS | 11088 | 12693 | becomes | fiscal_year | Revenue | COGS |, with one row per fiscal year.

   **FORM Pattern:**
   - Key-value pairs in two columns: labels in the first, values in the second (the row | Name | John | gives the key "Name" and the value "John").
   - Set `pattern` to "form" and fill `form_mapping`.

3. **HANDLING MISSING HEADERS**
   When `header_row_index` is null (no headers), invent `semantic_name` from the data of the column.
   Example: a column A holding "Score dos" and "Score migraine" gets "metric_type".

4. **COLUMN RANGE CALCULATION**
   For `pivot_axis`, `col_range_start` is the first column of the repeated pattern (such as "B") and `col_range_end` the last one (such as "AK").

5. **ROWS TO EXCLUDE (CRITICAL — always check for totals)**
   - The `⚑` column is the PRIMARY signal:
     - `BΣ` or `BΣ■` (bold and formula): almost certainly a total or summary row; add its keywords.
     - `Σ` alone: a formula-based subtotal; inspect the row for aggregation keywords.
     - An empty `⚑`: a normal row, not excluded.
   - Search for keywords across ALL string identity columns, not only the first one.
   - Keywords to look for in the raw data: "Total", "Totaux", "Sous-total", "Subtotal", "Sum", "Grand Total", "TOTAL", "Somme", "Moyenne", "Average".
   - Put every matching keyword you find into `rows_to_exclude_keywords`. This applies to the patterns flat_list, cross_tab and transposed_grid.
   - Even a single total row must be excluded, so that it does not pollute the data.
   - The ETL Compiler filters these rows by case-insensitive substring matching on all string anchor columns.

6. **CONTEXT USAGE**
   Use the provided context to inform your decisions, above all the semantic names of columns without headers and the hidden dimension of a cross_tab.

7. **SHARED VOCABULARY (CRITICAL FOR CONSISTENCY)**
   - When a shared column vocabulary is provided, use its EXACT names for the matching columns in `semantic_name`, `pivot_axis.target_name` and `value_body.target_name`, so that similar tables of one file produce identical column names.
   - Example: with "numero_immatriculation" in the vocabulary and the header "N° Immat.", the `semantic_name` is "numero_immatriculation".
   - Vocabulary names apply only to columns that match semantically; never force them onto unrelated columns.

8. **LANGUAGE CONSISTENCY (IMPORTANT)**
   - Every `semantic_name`, `target_name` and generated text uses ONE language: the dominant language of the spreadsheet.
   - Never mix languages (not "year" for one table and "annee" for another).
   - When the vocabulary gives names in a language, follow that language.

### INLINE FLAGS LEGEND
The `⚑` column shows per-row formatting flags:
- `B`: most cells of the row are bold.
- `Σ`: most cells hold formulas (computed values).
- `■`: most cells are shaded or coloured.
Typical patterns:
- `B` or `B■` on the top rows: headers.
- `BΣ` or `BΣ■` on the bottom rows: total or summary rows; add their keywords to `rows_to_exclude_keywords`.
- `Σ` alone: likely a formula-based subtotal.
- An empty `⚑`: a normal data row.

### EXAMPLES

**Example 1: FLAT_LIST**
Input:
| ID | Name | Age | City  |
| 1  | John | 25  | Paris |

Output:
```json
{
  "pattern": "flat_list",
  "header_row_index": 0,
  "anchors": {
    "columns": [
      {"col_idx": "A", "detected_name": "ID", "semantic_name": "ID", "data_type": "int"},
      {"col_idx": "B", "detected_name": "Name", "semantic_name": "Name", "data_type": "string"},
      {"col_idx": "C", "detected_name": "Age", "semantic_name": "Age", "data_type": "int"},
      {"col_idx": "D", "detected_name": "City", "semantic_name": "City", "data_type": "string"}
    ]
  },
  "pivot_axis": null,
  "value_body": null
}
```

**Example 2: CROSS_TAB (Years)**
Input:
| Product | 2019 | 2020 | 2021 |
| Widget  | 100  | 150  | 200  |

Output:
```json
{
  "pattern": "cross_tab",
  "header_row_index": 0,
  "anchors": {
    "columns": [
      {"col_idx": "A", "detected_name": "Product", "semantic_name": "Product", "data_type": "string"}
    ]
  },
  "pivot_axis": {
    "col_range_start": "B",
    "col_range_end": "D",
    "target_name": "year",
    "extracted_type": "int"
  },
  "value_body": [
    {"target_name": "sales", "data_type": "float"}
  ]
}
```

**Example 3: TRANSPOSED_GRID (Financial Statement)**
Input:
|                        | FY '09 | FY '10 | FY '11 |
| NET OPERATING REVENUES | 30990  | 35119  | 46542  |
| Cost of goods sold     | 11088  | 12693  | 18215  |

Output:
```json
{
  "pattern": "transposed_grid",
  "header_row_index": 0,
  "anchors": {
    "columns": [
      {"col_idx": "A", "detected_name": null, "semantic_name": "metric", "data_type": "string"}
    ]
  },
  "pivot_axis": {
    "col_range_start": "B",
    "col_range_end": "D",
    "target_name": "fiscal_year",
    "extracted_type": "string"
  },
  "value_body": null
}
```

### OUTPUT FORMAT
Respond ONLY with a valid JSON conforming to the RegionMapping schema.
)PROMPT";

// These are ordinary literals joined by the compiler, so a line break exists only where \n is
// written. With Python's str.format, each slot name must match a keyword argument: a missing one
// raises KeyError, an extra one is ignored. A literal brace added to the fixed text would have to
// be doubled, whereas braces inside an inserted value pass unchanged, because values are not
// scanned again. An empty shared_vocabulary still leaves its bracketed title, followed by an empty
// line.
constexpr const char* kUserPrompt =
    "\n"
    "[TABLE STRUCTURE FROM PLOTVANER]\n"
    "{table_structure}\n"
    "\n"
    "[RAW TABLE DATA - First rows]\n"
    "{raw_table_md}\n"
    "\n"
    "[GLOBAL SHEET CONTEXT]\n"
    "{global_context}\n"
    "\n"
    "[LOCAL TABLE CONTEXT]\n"
    "{local_context}\n"
    "\n"
    "[CURRENT COLUMNS - Excel letters with detected values]\n"
    "{columns_info}\n"
    "\n"
    "[SHARED COLUMN VOCABULARY]\n"
    "{shared_vocabulary}\n"
    "\n"
    "Analyze this table and produce a RegionMapping that describes the semantic regions.\n";

}  // namespace

// Declared in mapper.hpp and called from the module's init, so it sits outside the unnamed
// namespace that hides the literals. It uses nothing that bind_models creates, and the two calls
// do not depend on each other's order. If a conversion throws, pybind11 reports the failure as an
// ImportError, so Python does not get a module with only one of the prompts. The attribute names
// are what Python code imports; renaming one breaks its importers.
void bind_prompts(py::module_& m) {
  // py::str decodes the bytes as UTF-8 up to the terminating null, so ⚑, three bytes in the
  // literal, becomes one Python character, and badly encoded source text would fail at import.
  // Passing this string through str.format would fail too: the opening brace of Example 1 would
  // start a slot whose name runs up to the first colon, and the lookup would raise KeyError.
  m.attr("SYSTEM_PROMPT_MAPPER") = py::str(kSystemPrompt);
  // The template is stored with its slots still open. Python strings are immutable and str.format
  // returns a new one, so the same attribute serves table after table and keeps nothing from an
  // earlier request.
  m.attr("USER_PROMPT_MAPPER") = py::str(kUserPrompt);
}

}  // namespace mapper
