// TidyEngine: a working copy of one table, the table operations that steps
// name, and the log of every completed operation.
#include "tidyrun.hpp"

namespace tidyrun {

namespace {

// One table entry feeds both the Python method and the list of names a step may call, so a new
// operation needs just one entry in operations().
struct Operation {
  const char* name;
  tv::Signature sig;  // parameters after the engine
  tv::Impl impl;
  const char* doc;
};

// The table operations, in class order; a step may call these and no other
// attribute of the engine.
std::vector<Operation> operations() {
  using tv::arg;
  // Each call builds a fresh vector. This lets bind_engine() move the signatures and functions out
  // of its own copy without emptying what operation_names() reads.
  return {
      {"select_columns",
       {{arg("names").ann("List[str]")}},
       select_columns,
       "Keep the named columns that exist, in the order given."},
      {"drop_empty_rows",
       {{arg("threshold").ann("float").def(0.9)}},
       drop_empty_rows,
       "Remove the rows with fewer non-missing cells than (1 - threshold) of the columns."},
      {"clip_rows", {{arg("max_rows").ann("int")}}, clip_rows, "Keep at most the first max_rows rows."},
      {"clean_text",
       {{arg("columns").ann("List[str]"), arg("ops").ann("List[str]")}},
       clean_text,
       "Strip, lower-case or squeeze the white space of the text of listed columns."},
      {"replace_values",
       {{arg("column").ann("str"), arg("old").ann("Any"), arg("new").ann("Any")}},
       replace_values,
       "Replace whole cell values of one column."},
      {"promote_header",
       {{arg("row_index").ann("int").def(0)}},
       promote_header,
       "Take one row as the header and keep the rows below it."},
      {"flatten_header",
       {{arg("start_row").ann("int"), arg("end_row").ann("int"), arg("separator").ann("str").def(" ")}},
       flatten_header,
       "Name the columns from several header rows and keep the rows below them."},
      {"unpivot_data",
       {{arg("id_vars").ann("List[str]"), arg("value_vars").ann("List[str]"), arg("var_name").ann("str"),
         arg("value_name").ann("str")}},
       unpivot_data,
       "Turn value columns into label and value rows."},
      {"transpose_table", {}, transpose_table, "Swap rows and columns; renumber the rows."},
      {"transpose_grid",
       {{arg("observation_column_name").ann("str").def("observation")}},
       transpose_grid,
       "Turn a grid with one observation per column into one per row."},
      {"fill_forward",
       {{arg("columns").ann("List[str]")}},
       fill_forward,
       "Fill missing cells of listed columns from the nearest value above."},
      {"rename_columns", {{arg("mapping").ann("Dict[str, str]")}}, rename_columns, "Rename column labels."},
      {"cast_types",
       {{arg("mapping").ann("Dict[str, str]")}},
       cast_types,
       "Convert columns to numbers, dates or text."},
      {"add_constant",
       {{arg("column").ann("str"), arg("value").ann("Any")}},
       add_constant,
       "Set one column to one value in every row."},
      {"filter_by_keyword",
       {{arg("column").ann("str"), arg("keywords").ann("List[str]"), arg("exclude").ann("bool").def(true)}},
       filter_by_keyword,
       "Drop (or keep only) the rows whose cell contains a keyword."},
      {"drop_trailing_summary_rows",
       {{arg("identity_columns").ann("List[str]")}},
       drop_trailing_summary_rows,
       "Remove the bottom rows whose identity cells are all empty."},
  };
}

py::object method(const char* name, tv::Signature sig, tv::Impl impl, const char* doc,
                  const char* returns = "TidyEngine") {
  // With self in front, an implementation finds the engine in a[0] and its first declared
  // parameter in a[1]. The table entries leave self out for that reason.
  sig.params.insert(sig.params.begin(), tv::arg("self"));
  // The table operations declare no return type and get the default, while methods such as
  // get_result state their own and keep it.
  if (sig.returns.empty()) sig.returns = returns;
  return tv::method("TidyEngine", name, std::move(sig), std::move(impl), doc);
}

PyObject* g_engine_class = nullptr;  // strong reference for the interpreter's life

}  // namespace

// The pointer is null until bind_engine() has run, so this must not be called before then. The
// caller gets a reference of its own, and the global one stays in place.
py::object engine_class() { return py::reinterpret_borrow<py::object>(g_engine_class); }

const std::vector<std::string>& operation_names() {
  // The list is built on the first call and then kept. It lives on the heap and is never freed, so
  // no destructor runs at exit and the returned reference stays valid.
  static const std::vector<std::string>* names = [] {
    auto* v = new std::vector<std::string>();
    for (const auto& op : operations()) v->emplace_back(op.name);
    return v;
  }();
  return *names;
}

// Call this after the new table is in place: the log entry takes its columns and shape from the
// engine's current table, not from the arguments. Returning the engine lets Python callers chain
// operations.
py::object logged(py::handle self, const char* name, py::dict args) {
  self.attr("_log_step")(name, args);
  return py::reinterpret_borrow<py::object>(self);
}

void bind_engine(py::module_& m) {
  using tv::arg;
  // Built at load, under the import lock: no worker thread meets them half made.
  operation_names();
  lower_table();
  py::dict ns;
  ns["__init__"] = method(
      "__init__", tv::Signature({arg("df").ann("pd.DataFrame")}, "None"),
      [](tv::Args& a) -> py::object {
        // The operations may write into the table in place, and the copy keeps those writes away
        // from the caller's frame.
        py::setattr(a[0], "df", a[1].attr("copy")());
        py::setattr(a[0], "execution_log", py::list());
        return py::none();
      },
      "Work on a deep copy of df, with an empty step log.");
  ns["_log_step"] = method(
      "_log_step", tv::Signature({arg("func_name").ann("str"), arg("args").ann("dict")}, "None"),
      [](tv::Args& a) -> py::object {
        py::list log = a[0].attr("execution_log");
        py::object df = frame(a[0]);
        py::dict entry;
        // The length is taken before the entry is appended, so numbering starts at 1: with two
        // entries in the log, the next one is step 3.
        entry["step"] = py::int_(py::len(log) + 1);
        entry["function"] = a[1];
        entry["args"] = a[2];
        // A separate list is stored, so relabelling the table later doesn't alter what this entry
        // says about it.
        entry["columns_after"] = column_list(df);
        entry["shape_after"] = shape_of(df);
        log.append(entry);
        return py::none();
      },
      "Append one entry describing the table after an operation.");
  // The loop runs over a temporary vector that is dropped afterwards, so moving parts out of each
  // operation is fine. The methods must be in ns before make_class is called below.
  for (auto& op : operations()) ns[op.name] = method(op.name, std::move(op.sig), std::move(op.impl), op.doc);
  // No copy is made, so changes to the returned table show in the engine, and later in-place
  // operations show in the returned table.
  ns["get_result"] = method(
      "get_result", tv::Signature({}, "pd.DataFrame"), [](tv::Args& a) -> py::object { return frame(a[0]); },
      "The working table itself.");
  // The caller gets the live list, which grows as further operations are logged.
  ns["get_execution_log"] = method(
      "get_execution_log", tv::Signature({}, "List[Dict[str, Any]]"),
      [](tv::Args& a) -> py::object { return a[0].attr("execution_log"); }, "The step log itself.");
  py::object cls =
      tv::make_class(MODULE, "TidyEngine", ns, "Applies tidy steps to its own copy of a table and logs each one.");
  // The extra reference belongs to the global pointer. It keeps the class alive when cls goes out
  // of scope, even if the module attribute is later replaced or deleted.
  g_engine_class = cls.inc_ref().ptr();
  m.attr("TidyEngine") = cls;
}

}  // namespace tidyrun
