// The table-structure request: the sample size, the answer models, the
// table text and the one structured call to the Gemini service.
#include <kernels/markdown.hpp>
#include <tv/cells.hpp>

#include "sheetkit.hpp"

namespace sheetkit {

namespace {

// Sends a sample of a data frame to a Gemini chat model as Markdown text and hands back the
// model's structured answer. markdown_of turns the cut sample into the pipe-delimited text that
// goes between the two halves of the user message, with system_prompt in front as the system
// message. The answer models and the sample size live as attributes of the Python module, so
// bind_request has to run before a request, and changes made to them from Python count from the
// next call. The addressing rules in the prompt are a contract with the code that later reads the
// ranges.
constexpr const char* kModel = "gemini-2.5-flash";

// The table text goes between head and tail. The tail asks for the header position as one letter
// or number, which arrives in column_names_index as text; a table without a header is reported as
// the word "None", a string and not Python's None.
constexpr const char* kUserHead = "\n    Here is my table:\n    ";
constexpr const char* kUserTail =
    "\n\n    For each column created, you will indicate if it results only from a direct "
    "transpose, without any other operation (including renaming column, deleting hierarchical "
    "headers, etc.) or not.\n    Also, please identify where the column names are located in "
    "the original table, by providing **only** the row (or column if the table is transposed) "
    "excel representation (**single letter/number**, not couple or anything else). If the "
    "table does not contain any header, please return \"None\".\n    ";

// Built once, on the first call, and returned by reference to a static, so the reference stays
// valid. The rule that the label line is Excel row 1 and the first data line row 2 must agree with
// the labelled grid on which tidy_frame reads the ranges: with that numbering `A2:A4` means the
// first three data rows. Changing the numbering here without changing that grid would shift the
// values of each column.
const std::string& system_prompt() {
  static const std::string text =
      "\n" + tv::indented_lines({
                 {0,
                  "Your role is to analyze a Markdown table (derived from Excel/Pandas) and determine "
                  "the necessary structure to achieve a **wide-tidy data format**, i.e., where a column "
                  "represents a variable, a row represents an observation, and a cell represents a "
                  "value."},
                 {4, "---"},
                 {4, "## TIDY DATA RULES"},
                 {4, "---"},
                 {4,
                  "1. Unless the table is already in a long-tidy format, the output must be a **wide "
                  "format**: every distinct metric or category becomes its own column. Never melt "
                  "distinct metrics or categories into a single 'Metric' column."},
                 {4,
                  "2. If the provided table is already tidy, return an **empty list** for the "
                  "`table_structures`."},
                 {4,
                  "3. Give a name to every column of the final tidy table. If the source table has "
                  "no explicit headers, do not invent column names."},
                 {4, "---"},
                 {4, "## OUTPUT & ADDRESSING RULES"},
                 {4, "---"},
                 {4,
                  "- Return only the list of the final column structures. Each structure holds the "
                  "column name and the data range of the column's values, in Excel coordinates "
                  "(e.g., `A2:A10`)."},
                 {4,
                  "- The header line of the Markdown table is Excel row 1, its first data line is "
                  "row 2; its first column is column A."},
                 {4,
                  "- Warning: a tidy table may have no headers. In that case, do not invent column "
                  "names."},
                 {4, "- Use the **\\$** symbol for the last row (e.g., `A2:A$`)."},
                 {4, "- Use the **\\*** symbol for the last column (e.g., `B1:*1`)."},
                 {4, ""},
                 {4, "Here are the detailed rules you must follow:"},
                 {4, "---"},
                 {4, "## 1. COLUMN METADATA & HEADER LOCATION"},
                 {4, "---"},
                 {4,
                  "- **Direct transpose**: for each final column, set the boolean `transpose` flag. It "
                  "is `true` when the column is a direct copy of a row or a column of the source "
                  "table, without any renaming, deletion or change of the header hierarchy; it is "
                  "`false` otherwise."},
                 {4,
                  "- **Header location**: give the single Excel row number (or the column letter if "
                  "the table is transposed) of the source table that holds the column names. Return "
                  "only the **single letter/number** (e.g., `1`, `A`). If the source table has no "
                  "explicit header, return \"None\"."},
                 {4, "---"},
                 {4, "## 2. CONDITIONAL MELT PROPOSAL (Pandas)"},
                 {4, "---"},
                 {4, "Propose the arguments of a pandas melt **only** when all of these hold:"},
                 {4, "- the resulting table is in a wide format;"},
                 {4, "- its columns have explicit names;"},
                 {4,
                  "- the wide columns clearly are repeated measures of one single variable (e.g., "
                  "years, months, product categories)."},
                 {4,
                  "Never propose a melt when the wide columns are distinct variables, when they have "
                  "no labels, or when the melt would put two variables of different units or "
                  "categories into one column."},
                 {4,
                  "Output: Populate the `MeltParameters` field with a dictionary containing the "
                  "`id_vars`, `value_vars`, `var_name`, and `value_name` parameters for the "
                  "`pandas.melt` function call. If the melt is not relevant, return an **empty "
                  "dictionary**."},
                 {4,
                  "Reminder of the function: pandas.melt(frame, id_vars=None, value_vars=None, "
                  "var_name=None, value_name='value', col_level=None, ignore_index=True)"},
                 {4, "- id_vars: column(s) to use as identifier variables."},
                 {4,
                  "- value_vars: column(s) to unpivot. If not specified, uses all columns that are not "
                  "set as id_vars."},
                 {4,
                  "- var_name: name to use for the 'variable' column. If None it uses "
                  "frame.columns.name or 'variable'."},
                 {4,
                  "- value_name: name to use for the 'value' column, can't be an existing column "
                  "label."},
                 {4, "---"},
                 {4,
                  "Your final output must integrate all required information from the previous "
                  "analysis steps into the specified structure."},
                 {4, ""},
             });
  return text;
}

// Starts from a field without a default and then sets both the kind and the value, since the kind
// marks the value as the one to use when the answer leaves the field out.
tv::ModelField bare_with_default(const char* name, py::object annotation, py::object value) {
  tv::ModelField f = tv::ModelField::bare(name, std::move(annotation));
  f.kind = tv::ModelField::Default::value;
  f.value = std::move(value);
  return f;
}

// The order matters: the column and melt models serve as annotations inside LLMTableStructure, so
// they must exist before it is made. Each model is also set on the module under its own name,
// which is where get_table_structure looks up the outer one.
void bind_models(py::module_& m) {
  py::object str = tv::builtin_type("str");
  py::object text_list = tv::list_of(str);
  // A column entry that doesn't mention transpose counts as False, that is, as not a plain copy of
  // a source row or column.
  py::object column = tv::make_model(m, "NewTableStructure",
                                     {tv::ModelField::bare("column_name", str), tv::ModelField::bare("data_range", str),
                                      bare_with_default("transpose", tv::builtin_type("bool"), py::bool_(false))});
  m.attr("NewTableStructure") = column;
  py::object melt =
      tv::make_model(m, "MeltParameters",
                     {tv::ModelField::bare("id_vars", text_list), tv::ModelField::bare("value_vars", text_list),
                      tv::ModelField::bare("var_name", str), tv::ModelField::bare("value_name", str)});
  m.attr("MeltParameters") = melt;
  // The melt default is an empty dictionary, not a MeltParameters value:
  // consumers test it for truth before reading its fields.
  m.attr("LLMTableStructure") = tv::make_model(
      m, "LLMTableStructure",
      {tv::ModelField::bare("table_structures", tv::list_of(column)), tv::ModelField::bare("column_names_index", str),
       bare_with_default("melt_parameters", melt, py::dict())});
}

// The texts of a frame's labels and cells, read row by row as the frame's
// row iteration yields them (one common type per row), then the table text.
std::string markdown_of(py::handle df) {
  // Asking for object dtype at both steps keeps the labels as Python objects, so the labels of a
  // datetime index reach gather_texts as Timestamps and not as raw datetime64 values.
  py::object object = tv::builtins.attr("object");
  py::object labels = tv::pandas.attr("Series")(df.attr("columns").attr("to_numpy")(py::arg("dtype") = object),
                                                py::arg("dtype") = object);
  // Without a dtype argument pandas picks one common type for the whole block. An integer column
  // beside a float column is therefore read as floats, and 1 becomes 1.0; beside a text column the
  // block is of object type and 1 stays 1.
  py::object values = df.attr("to_numpy")();
  // ravel flattens row by row, so the cell at (row, col) lands at row * cols + col: in a 2 x 3
  // frame, cell (1, 0) is item 3.
  py::object cells = tv::pandas.attr("Series")(values.attr("ravel")()).attr("astype")(object);
  const tv::CellTexts head = tv::gather_texts(labels, true);
  const tv::CellTexts body = tv::gather_texts(cells);
  const auto rows = static_cast<size_t>(row_count(df));
  const auto cols = static_cast<size_t>(column_count(df));
  // These views borrow from head and body, which must therefore stay alive until the kernel call
  // has returned.
  std::vector<std::string_view> header(head.cells.begin(), head.cells.end());
  std::vector<std::string_view> texts(body.cells.begin(), body.cells.end());
  // The kernel gets a flat list plus separate row and column counts, so the two have to agree: a 2
  // x 3 frame needs exactly 6 texts. The test comes before the GIL is released because it raises a
  // Python error.
  if (texts.size() != rows * cols) tv::runtime_error("Frame values do not match its shape");
  // Past this point no Python object may be touched; the kernel works on plain text views and
  // flags. The guard is declared last and so destroyed first, which means the GIL is held again
  // when the py::object locals above drop their references.
  py::gil_scoped_release nogil;
  return kern::markdown_table(header, texts, body.present, rows, cols);
}

}  // namespace

// Read from the module at each call, so the request and the later completion test follow a changed
// DIM_SAMPLE. Item 0 is the row count and item 1 the column count; a list that is too short or
// holds something other than integers raises.
std::pair<int64_t, int64_t> sample_size() {
  py::object dims = tv::own_attr("DIM_SAMPLE");
  return {py::reinterpret_borrow<py::object>(dims[py::int_(0)]).cast<int64_t>(),
          py::reinterpret_borrow<py::object>(dims[py::int_(1)]).cast<int64_t>()};
}

void bind_request(py::module_& m) {
  // Rows first, then columns: 25 data rows and 50 columns by default. Being a list, it can be
  // changed in place from Python.
  py::list dims;
  dims.append(25);
  dims.append(50);
  m.attr("DIM_SAMPLE") = dims;
  bind_models(m);

  // Converts the whole frame it is given; get_table_structure cuts its sample before it calls
  // markdown_of.
  tv::def(
      m, "df_to_markdown", tv::Signature({tv::arg("df").ann("pd.DataFrame")}, "str"),
      [](tv::Args& a) -> py::object { return tv::text_lossless(markdown_of(a[0])); },
      "The frame as pipe-delimited lines, header first, without row labels: missing cells "
      "are empty and every '|' is written '\\|'.");

  tv::def(
      m, "get_table_structure", tv::Signature({tv::arg("df").ann("pd.DataFrame")}, "LLMTableStructure"),
      [](tv::Args& a) -> py::object {
        // Imported inside the call, so this function needs the LangChain packages when it runs and
        // not when the module is bound.
        py::object chat = tv::import("langchain_google_genai").attr("ChatGoogleGenerativeAI");
        py::object usage = tv::import("langchain_core.callbacks").attr("UsageMetadataCallbackHandler");
        py::module_ messages = tv::import("langchain_core.messages");
        // environ.get gives None when the variable is not set, and that None is passed on to the
        // client as it is.
        py::object key = tv::import("os").attr("environ").attr("get")("GOOGLE_API_KEY");
        py::object llm = chat(py::arg("model") = kModel, py::arg("google_api_key") = key);
        // The wrapped model answers with the fields of LLMTableStructure instead of a chat
        // message, and tidy_frame reads those fields as attributes.
        py::object structured = llm.attr("with_structured_output")(tv::own_attr("LLMTableStructure"));
        py::object handler = usage();
        const auto [rows, cols] = sample_size();
        // Slices past the end are cut short by iloc. A 10 x 3 frame is sent whole, while of a 100
        // x 3 frame rows 0 to 24 are sent, which the service sees as Excel rows 2 to 26.
        py::object sample = a[0].attr("iloc")[py::make_tuple(py::slice(py::none(), py::int_(rows), py::none()),
                                                             py::slice(py::none(), py::int_(cols), py::none()))];
        const std::string user = kUserHead + markdown_of(sample) + kUserTail;
        py::list exchange = tv::chat_messages(messages.attr("SystemMessage"), messages.attr("HumanMessage"),
                                              tv::text(system_prompt()), tv::text_lossless(user));
        // The handler is new for each call and attached through this call's config, so its token
        // counts cover this one request. They are filled in while invoke runs and must be read
        // after it.
        py::list callbacks;
        callbacks.append(handler);
        py::dict config;
        config["callbacks"] = callbacks;
        // A failure is not caught here: it reaches the Python caller, and the usage line is then
        // not printed.
        py::object answer = structured.attr("invoke")(exchange, py::arg("config") = config);
        say_level("INFO", "Usage metadata: " + text_of(handler.attr("usage_metadata")));
        return answer;
      },
      "Asks the Gemini service once, with the table's first DIM_SAMPLE rows and columns, "
      "for the tidy columns as Excel ranges, the header location and an optional melt.");
}

}  // namespace sheetkit
