// Reader arguments of catalogued inputs, with a quick sniff of CSV files
// whose options name no separator.
#include <tv/input_options.hpp>

#include <unistd.h>

#include <limits>

#include "loaders.hpp"

namespace loaders {

namespace {

tv::LazyModule pathlib("pathlib");

constexpr int kSniffChars = 2048;

constexpr const char* kSteadyCandidates[] = {",", ";", "\t", "|"};

// The sample's lines (a line cut off by the end of the sample left out).
kern::Lines sample_lines(py::handle sample) {
  std::vector<uint32_t> text;
  append_codepoints(sample, text);
  kern::Lines lines;
  kern::split_lines(text.data(), text.size(), false, std::numeric_limits<size_t>::max(), lines);
  const bool cut = text.size() >= static_cast<size_t>(kSniffChars) && text.back() != '\n' && text.back() != '\r';
  if (cut && lines.size() > 1) {
    lines.starts.pop_back();
    lines.cps.resize(lines.starts.back());
  }
  return lines;
}

// A letter, a digit or a blank (white space other than the tab), which the
// sniffer takes for a separator when every line holds it in the same
// places.
bool doubtful_separator(py::handle sep) {
  if (!PyUnicode_Check(sep.ptr()) || sep.equal(py::str("\t"))) return false;
  return tv::truthy(sep.attr("isalnum")()) || tv::truthy(sep.attr("isspace")());
}

// How steadily `sep` splits the lines; nullopt when not steadily.
std::optional<kern::Score> steadiness(const kern::Lines& lines, py::handle sep) {
  if (!reader_accepts(sep)) return std::nullopt;
  const uint32_t d = PyUnicode_READ_CHAR(sep.ptr(), 0);
  const int64_t limit = field_limit();
  py::gil_scoped_release nogil;
  std::vector<kern::Record> records;
  if (!kern::read_records(lines, d, '"', limit, records)) return std::nullopt;
  return kern::steady_score(records);
}

// The separator of a sample whose sniffed one is doubtful: the usual one
// that splits the lines most steadily, else the sniffed blank when it
// splits them steadily, else None.
py::object steady_separator(py::handle sniffed, const kern::Lines& lines) {
  py::object best_sep = py::none();
  kern::Score best{0, 0};
  for (const char* c : kSteadyCandidates) {
    py::str sep(c);
    auto score = steadiness(lines, sep);
    if (score && *score > best) {
      best = *score;
      best_sep = sep;
    }
  }
  if (!best_sep.is_none()) return best_sep;
  if (tv::truthy(sniffed.attr("isspace")()) && steadiness(lines, sniffed)) {
    return py::reinterpret_borrow<py::object>(sniffed);
  }
  return py::none();
}

// The file as text (undecodable bytes as replacement characters), opened
// without waiting on a FIFO or a device.
py::object open_text(py::handle resolved, py::handle encoding) {
  py::dict options;
  options["encoding"] = encoding.is_none() ? py::str("utf-8") : encoding;
  options["errors"] = "replace";
  return tv::open_regular_file(resolved, "r", options);
}

py::dict sniff_options(py::handle filepath, py::handle encoding) {
  py::dict result;
  py::object path = pathlib.attr("Path")(filepath);
  if (!path.attr("exists")().cast<bool>()) return result;
  try {
    py::object f = open_text(safe_path(path), encoding);
    {
      auto close = tv::on_exit([&] { f.attr("close")(); });
      py::object sample = f.attr("read")(kSniffChars);
      py::object sniffer = csv_module().attr("Sniffer")();
      try {
        py::object sep = sniffer.attr("sniff")(sample).attr("delimiter");
        kern::Lines lines = sample_lines(sample);
        if (doubtful_separator(sep)) sep = steady_separator(sep, lines);
        if (!sep.is_none()) {
          result["sep"] = sep;
          const bool header = judge_header(lines, sep, tv::truthy(sniffer.attr("has_header")(sample)));
          result["header"] = header ? py::object(py::int_(0)) : py::object(py::none());
        }
      } catch (py::error_already_set& e) {
        if (!e.matches(csv_module().attr("Error"))) throw;
      }
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    log_text(kWarning, "Error sniffing CSV " + tv::str(filepath) + ": " + tv::str(e.value()));
  }
  return result;
}

py::object load_args(py::handle fmt, py::handle location, py::handle options) {
  py::object args = tv::truthy(options) ? options.attr("copy")() : py::dict();
  // Options given in the specification's own words ("fieldSeparator",
  // "header" "false", ...) mean what they mean in a specification file.
  if (PyDict_Check(args.ptr())) {
    py::dict d = py::reinterpret_borrow<py::dict>(args);
    tv::translate_input_options(d);
  }
  for (const char* key : {"temporalFiles", "collectionTimeMode", "collectionTimeDelta"}) {
    args.attr("pop")(key, py::none());
  }
  const bool csv = fmt.attr("upper")().equal(py::str("CSV"));
  if (csv && !args.contains("sep")) {
    py::dict sniffed = sniff_options(location, args.attr("get")("encoding"));
    if (sniffed.contains("sep")) args["sep"] = sniffed["sep"];
    if (sniffed.contains("header")) args["header"] = sniffed["header"];
  }
  return args;
}

}  // namespace

void bind_load_args(py::module_& m) {
  tv::def(
      m, "sniff_csv_options", tv::Signature({tv::arg("filepath").ann("str")}, "Dict[str, Any]"),
      [](tv::Args& a) -> py::object { return sniff_options(a[0], py::none()); },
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
