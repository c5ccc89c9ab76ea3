// Catalog names of node outputs: the dataset name plus a storage suffix that
// selects the catalog's "{name}#parquet" or "{name}#json" factory, and the
// way back from a catalog name to its dataset name.  The one definition of
// the rule; the project generator, the orchestrator's data access and the
// run hooks all go through it.
#pragma once
#include <pybind11/pybind11.h>

#include <array>
#include <string_view>

namespace tv {
namespace py = pybind11;

inline constexpr std::string_view parquet_suffix = "#parquet";
inline constexpr std::string_view json_suffix = "#json";

// The suffixes a stored node output may carry, in lookup order.
inline constexpr std::array<std::string_view, 2> catalog_suffixes{parquet_suffix, json_suffix};

// Storage suffix of a node output port of type `port_type` (any object):
// none for the in-memory scalar types FLOAT, INTEGER, BOOLEAN and STRING and
// for DICT (a partitioned entry under the bare name), "#json" for JSON and
// LIST, "#parquet" for every other value, None and other letter cases included.
std::string_view catalog_suffix(py::handle port_type);

// Catalog name of an output port's dataset.  The outputs of a partitioned
// node (the Excel tidying operation) are stored under their bare names.
py::str catalog_name(py::handle dataset, py::handle port_type, bool partitioned = false);

// The dataset name of a catalog name: the text before its first "#".
py::object dataset_name(py::handle catalog_name);

}  // namespace tv
