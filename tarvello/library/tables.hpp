// Table operations of the transform library: shared helpers and binders.
#pragma once
#include <pybind11/numpy.h>
#include <tv/tv.hpp>

#include <string>

namespace library::tables {
namespace py = pybind11;

// `label in df.columns`.
bool has_column(py::handle df, py::handle label);

// The labels of df.columns as a list (the "Available: [...]" part of messages).
py::list column_labels(py::handle df);

// One name or several: a text is one name (first rule) ...
py::list names_one(py::handle value);
// ... or a comma-separated list of names, each stripped (second rule).
py::list names_csv(py::handle value);

// The names of `names` that are not columns of df, in the order given.
py::list missing_columns(py::handle df, const py::list& names);

// df.copy() (a deep copy).
py::object copy_of(py::handle df);

// frame[key] = value on a table this call owns.  pandas guesses at chained
// assignment from the table's reference count, which is low when the
// assignment comes from native code; the extra references keep that guess
// from firing (and warning) on our own copies.
void assign(py::handle frame, py::handle key, py::handle value);

// A new empty table.
py::object empty_frame();

// {"result": result, "mask": mask.to_frame()} when return_mask is true,
// otherwise the result alone.
py::object masked(py::object result, py::handle mask_series, py::handle return_mask);

// True for None and for a table with no rows or no columns.
bool none_or_empty(py::handle df);

// Binders, in the module's order of definition.
void bind_filters(py::module_& m);     // calculate_min ... filter_not_equal
void bind_ranking(py::module_& m);     // get_top_n ... get_bottom_percentage
void bind_aggregates(py::module_& m);  // aggregate_mean ... aggregate_median
void bind_rollup(py::module_& m);      // hierarchical_rollup
void bind_columns(py::module_& m);     // add_label ... sample_rows
void bind_derived(py::module_& m);     // calc_distance, calc_ratio
void bind_combine(py::module_& m);     // join, union, melt
void bind_arithmetic(py::module_& m);  // arithmetic_op, normalize_column, discretize
void bind_partitions(py::module_& m);  // concat_partitions

// Start-up: the Excel driver (or its stand-in) and the operations taken over
// from the collection modules; and the registry, built last.
void bind_excel(py::module_& m);
void bind_collections(py::module_& m);
void bind_registry(py::module_& m);

}  // namespace library::tables
