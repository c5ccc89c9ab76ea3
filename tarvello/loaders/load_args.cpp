// Reader arguments of catalogued inputs, with a quick sniff of CSV files
// whose options name no separator.
#include "loaders.hpp"

namespace loaders {

namespace {

tv::LazyModule pathlib("pathlib");
tv::LazyModule io_mod("io");

constexpr int kSniffChars = 2048;

py::dict sniff_options(py::handle filepath) {
  py::dict result;
  py::object path = pathlib.attr("Path")(filepath);
  if (!path.attr("exists")().cast<bool>()) return result;
  try {
    py::object f =
        io_mod.attr("open")(safe_path(path), "r", py::arg("encoding") = "utf-8", py::arg("errors") = "replace");
    try {
      py::object sample = f.attr("read")(kSniffChars);
      py::object sniffer = csv_module().attr("Sniffer")();
      try {
        result["sep"] = sniffer.attr("sniff")(sample).attr("delimiter");
        result["header"] =
            tv::truthy(sniffer.attr("has_header")(sample)) ? py::object(py::int_(0)) : py::object(py::none());
      } catch (py::error_already_set& e) {
        if (!e.matches(csv_module().attr("Error"))) throw;
      }
    } catch (...) {
      f.attr("close")();
      throw;
    }
    f.attr("close")();
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    log_text(kWarning, "Error sniffing CSV " + tv::str(filepath) + ": " + tv::str(e.value()));
  }
  return result;
}

py::object load_args(py::handle fmt, py::handle location, py::handle options) {
  py::object args = tv::truthy(options) ? options.attr("copy")() : py::dict();
  for (const char* key : {"temporalFiles", "collectionTimeMode", "collectionTimeDelta"}) {
    args.attr("pop")(key, py::none());
  }
  const bool csv = fmt.attr("upper")().equal(py::str("CSV"));
  if (csv && !args.contains("sep")) {
    py::dict sniffed = sniff_options(location);
    if (sniffed.contains("sep")) args["sep"] = sniffed["sep"];
    if (sniffed.contains("header")) args["header"] = sniffed["header"];
  }
  return args;
}

}  // namespace

void bind_load_args(py::module_& m) {
  tv::def(
      m, "sniff_csv_options", tv::Signature({tv::arg("filepath").ann("str")}, "Dict[str, Any]"),
      [](tv::Args& a) -> py::object { return sniff_options(a[0]); },
      "Separator and header row of a CSV file, from a sniff of its first characters.");
  tv::def(
      m, "prepare_load_args",
      tv::Signature({tv::arg("fmt").ann("str"), tv::arg("location").ann("str"),
                     tv::arg("options").ann("Optional[Dict[str, Any]]").none()},
                    "Dict[str, Any]"),
      [](tv::Args& a) -> py::object { return load_args(a[0], a[1], a[2]); },
      "The reader arguments of an input: its options without the time-grouping keys, "
      "with a sniffed separator and header for CSV inputs that name no separator.");
}

}  // namespace loaders
