/*
 * Builds catalog names by appending to a dataset's name a suffix chosen by its port type, and
 * recovers the dataset part by cutting at the first "#". Partitioned datasets keep their plain
 * name.
 */
#include "tv/catalog_names.hpp"

#include <string>

#include "tv/convert.hpp"

namespace tv {

namespace {

bool text_is(py::handle v, std::string_view s) {
  if (!PyUnicode_Check(v.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string_view(data, static_cast<size_t>(size)) == s;
}

}  // namespace

// Five types get no suffix and two the JSON one; anything else, even an object that is no str,
// gets the Parquet suffix.
std::string_view catalog_suffix(py::handle port_type) {
  for (std::string_view bare : {"FLOAT", "INTEGER", "BOOLEAN", "STRING", "DICT"}) {
    if (text_is(port_type, bare)) return {};
  }
  if (text_is(port_type, "JSON") || text_is(port_type, "LIST")) return json_suffix;
  return parquet_suffix;
}

py::str catalog_name(py::handle dataset, py::handle port_type, bool partitioned) {
  if (partitioned) return to_str(dataset);
  std::string name = utf8(to_str(dataset));
  name += catalog_suffix(port_type);
  return text(name);
}

py::object dataset_name(py::handle catalog_name) { return catalog_name.attr("partition")("#")[py::int_(0)]; }

}  // namespace tv
