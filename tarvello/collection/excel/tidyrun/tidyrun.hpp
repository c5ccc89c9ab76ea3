// The Excel tidy engine: shared declarations of the module's areas.
#pragma once
#include <pybind11/numpy.h>
#include <tv/tv.hpp>

#include <string>
#include <vector>

namespace tidyrun {
namespace py = pybind11;

inline constexpr const char* MODULE = "tarvello.collection.excel.tidyrun";

extern const tv::Logger logger;

// ---- small helpers (common.cpp) -------------------------------------------

// How many labels of df.columns equal `label`.
size_t label_count(py::handle df, py::handle label);
// list(df.columns).
py::list column_list(py::handle df);
// The shape pair of a frame.
py::tuple shape_of(py::handle df);
// A new frame with the row labels 0, 1, 2, ... (reset_index(drop=True)).
py::object renumbered(py::handle df);
// pandas.isna(value) for one cell, as a truth value.
bool is_missing(py::handle value);
// frame[key] = value.
void assign(py::handle frame, py::handle key, py::handle value);
// An int64 array of positions.
py::array_t<int64_t> index_array(const std::vector<int64_t>& v);

// ---- column names after a header step (headers.cpp) ------------------------

// Makes names unique from left to right: a name already met, or already
// given to an earlier column, takes "_" and a rising count until it is free.
py::list unique_names(const py::list& names);
// The name of one header cell of a single-row header at column position idx:
// "__col_<idx>__" for an empty cell, else its stripped text.
py::str header_cell_name(py::handle value, size_t idx);
// The names of a block of header rows, one per column: the down-filled cell
// texts joined with `separator`, consecutive repeats collapsed; "col_<idx>"
// when nothing is left.  Not yet made unique.
py::list flattened_names(py::handle header_rows, py::handle separator);

// ---- the engine (engine.cpp) ------------------------------------------------

// The working table of an engine, and its replacement.
inline py::object frame(py::handle self) { return self.attr("df"); }
inline void set_frame(py::handle self, py::handle df) { py::setattr(self, "df", df); }
// self._log_step(name, args); returns the engine.
py::object logged(py::handle self, const char* name, py::dict args);
// The step records (set when the module binds them).
py::object step_class();
py::object pipeline_class();
// The TidyEngine class (set when the module binds it).
py::object engine_class();
// The interpreter's one-code-point lower case of every code point below
// 0x10000 (text.cpp); built when the module loads, before any worker thread
// can ask for it.
const uint32_t* lower_table();
// Names of the table operations that a step may call, in class order.
const std::vector<std::string>& operation_names();

// Bodies of the table operations; a[0] is the engine, the other arguments
// follow the parameter tables of engine.cpp.
// reshape.cpp
py::object select_columns(tv::Args& a);
py::object drop_empty_rows(tv::Args& a);
py::object clip_rows(tv::Args& a);
py::object replace_values(tv::Args& a);
py::object unpivot_data(tv::Args& a);
py::object transpose_table(tv::Args& a);
py::object transpose_grid(tv::Args& a);
py::object fill_forward(tv::Args& a);
py::object rename_columns(tv::Args& a);
py::object add_constant(tv::Args& a);
// headers.cpp
py::object promote_header(tv::Args& a);
py::object flatten_header(tv::Args& a);
// text.cpp
py::object clean_text(tv::Args& a);
py::object filter_by_keyword(tv::Args& a);
py::object drop_trailing_summary_rows(tv::Args& a);
// casting.cpp
py::object cast_types(tv::Args& a);

// ---- bindings, in the module's order of definition ---------------------------
void bind_startup(py::module_& m);   // standard, table and schema names, logger
void bind_steps(py::module_& m);     // TransformationStep, TransformationPipeline
void bind_engine(py::module_& m);    // TidyEngine
void bind_compiler(py::module_& m);  // generate_column_range, compile_region_mapping_to_pipeline
void bind_executor(py::module_& m);  // execute_pipeline

}  // namespace tidyrun
