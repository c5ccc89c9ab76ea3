// The partition map of a workbook's tidied tables: one data frame per
// successful table, under a key that is a plain file name.
#include <unordered_set>

#include "utils.hpp"

namespace excel_utils {

namespace {

tv::Logger log("tarvello.collection.excel.utils");

std::string failure_detail(py::handle result) {
  py::object errors = result.attr("get")("errors");
  if (tv::truthy(errors)) return tv::str(errors.attr("__getitem__")(-1));
  py::object message = result.attr("get")("message");
  if (!message.is_none()) return tv::str(message);
  return "no detail";
}

// A partition file is the key followed by ".parquet", and a file name holds
// at most 255 bytes: the cleaned label is cut so that the key, its
// uniqueness suffix ("_" and up to seven digits) and ".parquet" fit.
constexpr size_t kMaxFileName = 255;
constexpr size_t kSuffixRoom = 8;
constexpr size_t kMaxBase = kMaxFileName - (sizeof(".parquet") - 1) - kSuffixRoom;

// Keys become partition file names: _sanitize_name keeps only ASCII letters,
// digits and "_", so no label can reach outside the partition directory; a
// long key is cut to kMaxBase bytes, an empty key takes the table's position
// and repeated keys (cut ones included) get _2, _3, ...
py::dict format_results(py::handle results) {
  py::object sanitize = tv::sibling("tarvello.parser").attr("_sanitize_name");
  py::dict out;
  std::unordered_set<std::string> taken;
  size_t position = 0;
  for (auto result : results) {
    ++position;
    py::object status = result.attr("get")("status");
    if (!tv::is_text(status) || tv::utf8(status) != "success") {
      log.warning("Table {} left out of the results ({}): {}", tv::str(result.attr("get")("table_id")), tv::str(status),
                  failure_detail(result));
      continue;
    }
    py::object label = result.attr("get")("label");
    std::string base = tv::utf8(sanitize(tv::is_text(label) ? label : tv::to_str(label)));
    if (base.size() > kMaxBase) {
      base.resize(kMaxBase);
      while (!base.empty() && base.back() == '_') base.pop_back();  // as the cleaning trims
    }
    if (base.empty()) base = "table_" + std::to_string(position);
    std::string key = base;
    for (int n = 2; taken.count(key); ++n) key = base + "_" + std::to_string(n);
    taken.insert(key);
    out[tv::text(key)] = result.attr("__getitem__")("df");
  }
  return out;
}

}  // namespace

void bind_results(py::module_& m) {
  tv::def(
      m, "format_results_for_tarvello",
      tv::Signature({tv::arg("results").ann("List[Dict[str, Any]]")}, "Dict[str, pd.DataFrame]"),
      [](tv::Args& a) -> py::object { return format_results(a[0]); },
      "The tidy tables of the successful results, keyed by their cleaned label (cut to "
      "239 bytes so that the partition file name fits, table_<n> when it cleans to nothing, "
      "_2, _3, ... on a repeat); failed tables are logged and left out.");
  tv::def(
      m, "_align_column_names",
      tv::Signature({tv::arg("tables").ann("Dict[str, pd.DataFrame]")}, "Dict[str, pd.DataFrame]"),
      [](tv::Args& a) -> py::object { return py::reinterpret_borrow<py::object>(a[0]); },
      "The tables unchanged: their columns already carry the names the mapper chose.");
}

}  // namespace excel_utils
