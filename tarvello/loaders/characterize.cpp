// characterize_csv: field separator, header, record separator and preamble
// of a delimited text file, with the file's preamble cut.
#include "kernels/file_cut.hpp"
#include "loaders.hpp"

namespace loaders {

namespace {

tv::LazyModule re_mod("re");

constexpr size_t kSampleLines = 50;
constexpr size_t kNewlineWindow = 10240;
// Bytes enough to decode kNewlineWindow characters of UTF-8 text.
constexpr size_t kWindowBytes = 4 * kNewlineWindow + 4;
constexpr size_t kUsefulLines = 10;
// The head read for the sample stops here even inside a line.
constexpr size_t kSampleBytes = size_t{1} << 20;

py::dict characterization(py::object header, py::object sep, py::object record, int skip) {
  py::dict d;
  d["header"] = header;
  d["fieldSeparator"] = sep;
  d["recordSeparator"] = record;
  d["skipLines"] = skip;
  d["modified"] = false;
  return d;
}

py::list usual_delimiters() {
  py::list l;
  for (const char* d : {";", ",", "\t", "|"}) l.append(d);
  return l;
}

// The bytes as text: UTF-8, or the file's detected encoding, with
// undecodable bytes as replacement characters.
std::vector<uint32_t> decoded(const std::string& bytes, size_t n, const py::object& encoding) {
  py::str text = py::bytes(bytes.data(), n).attr("decode")(encoding.is_none() ? py::str("utf-8") : encoding, "replace");
  std::vector<uint32_t> cps;
  append_codepoints(text, cps);
  return cps;
}

struct Sample {
  py::list lines;
  unsigned kinds = 0;
  py::object encoding = py::none();  // None: UTF-8
};

// Up to 50 lines from the start of the file, each ending in a single line
// feed whatever its line end, and the kinds of line end met near the start.
Sample read_sample(py::handle filepath) {
  const std::string path = tv::fs_bytes(safe_path(filepath));
  kern::Head head;
  kern::OsError err;
  {
    py::gil_scoped_release nogil;
    err = kern::read_head(path, kSampleLines, kWindowBytes, kSampleBytes, head);
  }
  if (err) tv::raise_file_error(err);
  Sample s;
  s.encoding = file_encoding(path);
  std::vector<uint32_t> text = decoded(head.bytes, head.lines_end, s.encoding);
  kern::Lines lines;
  {
    py::gil_scoped_release nogil;
    kern::split_lines(text.data(), text.size(), true, kSampleLines, lines);
  }
  for (size_t k = 0; k < lines.size(); ++k) {
    s.lines.append(from_codepoints(lines.cps.data() + lines.starts[k], lines.starts[k + 1] - lines.starts[k]));
  }
  std::vector<uint32_t> start = decoded(head.bytes, std::min(head.bytes.size(), kWindowBytes), s.encoding);
  const size_t window = std::min<size_t>({static_cast<size_t>(head.size), kNewlineWindow, start.size()});
  s.kinds = kern::newline_kinds(start.data(), window, start.size());
  return s;
}

// The single kind of line end, or None when none or several were met.
py::object single_kind(unsigned kinds) {
  switch (kinds) {
    case kern::kLF:
      return py::str("\n");
    case kern::kCRLF:
      return py::str("\r\n");
    case kern::kCR:
      return py::str("\r");
    default:
      return py::none();
  }
}

// Cuts the preamble of `count` lines when the sample shows a line after it.
bool cut_preamble(py::handle filepath, py::handle count, const py::list& sample_lines, py::handle encoding) {
  if (py::int_(py::len(sample_lines)).attr("__le__")(count).cast<bool>()) {
    log_text(kError, "Error removing skip lines: no sampled line of " + tv::str(filepath) + " follows the first " +
                         tv::str(count) + " lines");
    return false;
  }
  py::object expected = sample_lines[count];
  return remove_lines(filepath, count, py::int_(8192), &expected, encoding);
}

// The separator of the sample as a whole: the sniffer's choice among the
// usual ones, else the usual separator that splits the most lines into one
// field count (the sniffer gives up on a sample with a preamble).
// None when neither finds one.
py::object sample_separator(const py::list& sample_lines, const py::list& usual_del, bool from_excel) {
  if (from_excel) return py::str(",");
  try {
    py::str text = py::str("").attr("join")(sample_lines);
    py::object sep =
        csv_module().attr("Sniffer")().attr("sniff")(text, py::arg("delimiters") = usual_del).attr("delimiter");
    if (usual_del.contains(sep)) return sep;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  return steadiest_separator(sample_lines, usual_del);
}

// The candidates for the table start: the sample's own separator first,
// then the usual ones in their order.
py::list start_candidates(const py::object& own, const py::list& usual_del) {
  if (own.is_none()) return usual_del;
  py::list order;
  order.append(own);
  for (auto d : usual_del) {
    if (!d.equal(own)) order.append(d);
  }
  return order;
}

// A file that is not UTF-8 is read in its detected encoding, recorded
// under "encoding" after the other keys; a UTF-8 file has no such key.
py::object with_encoding(py::object result, const py::object& encoding) {
  if (!encoding.is_none() && PyDict_Check(result.ptr())) result[py::str("encoding")] = encoding;
  return result;
}

py::object characterize(py::handle filepath, bool cut) {
  py::object result = characterization(py::bool_(false), py::none(), py::none(), 0);
  py::dict fallback = characterization(py::bool_(true), py::str(","), py::str("\n"), 0);
  py::object excel_match =
      re_mod.attr("search")(R"(sheet\d+_table\d+\.csv)", tv::to_str(filepath), re_mod.attr("IGNORECASE"));
  const bool from_excel = !excel_match.is_none();
  py::list usual_del = usual_delimiters();

  log(kDebug, "characterize_csv: reading sample from %s", filepath);
  Sample sample;
  try {
    sample = read_sample(filepath);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    log_text(kWarning, "characterize_csv: could not read " + tv::str(filepath) + ": " + tv::str(e.value()));
    return fallback;
  }
  py::list& sample_lines = sample.lines;

  log(kDebug, "characterize_csv: detecting skip lines");
  py::list candidates = start_candidates(sample_separator(sample_lines, usual_del, from_excel), usual_del);
  const size_t skip = detect_table_start(sample_lines, candidates, py::int_(1), py::int_(2));
  result["skipLines"] = skip;
  const size_t n = py::len(sample_lines);
  py::list useful;
  for (size_t k = skip; k < std::min(skip + kUsefulLines, n); ++k) useful.append(sample_lines[k]);

  bool sniffed = true;
  try {
    py::str text = py::str("").attr("join")(useful);
    py::object Sniffer = csv_module().attr("Sniffer");
    py::object dialect;
    if (from_excel) {
      log(kDebug, "characterize_csv: Excel-origin file \u2014 forcing comma delimiter");
      result["fieldSeparator"] = ",";
      dialect = Sniffer().attr("sniff")(text, py::arg("delimiters") = ",");
    } else {
      log(kDebug, "characterize_csv: sniffing with usual delimiters");
      dialect = Sniffer().attr("sniff")(text, py::arg("delimiters") = usual_del);
      result["fieldSeparator"] = dialect.attr("delimiter");
    }
    py::object vote = Sniffer().attr("has_header")(text);
    kern::Lines rows;
    const bool texts = lines_from(useful, rows);
    py::object row_sep = from_excel ? py::object(py::str(",")) : py::object(dialect.attr("delimiter"));
    result["header"] = tv::truthy(vote) || !texts ? vote : py::object(py::bool_(judge_header(rows, row_sep, false)));
    py::object kind = single_kind(sample.kinds);
    result["recordSeparator"] = kind.is_none() ? dialect.attr("lineterminator") : kind;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    sniffed = false;
  }

  if (!sniffed) {
    log(kDebug, "characterize_csv: Sniffer failed \u2014 attempting LLM fallback");
    py::object answer = llm_characterize(sample_lines);
    if (answer.is_none()) return with_encoding(fallback, sample.encoding);
    log(kInfo, "characterize_csv: using LLM characterization result");
    result = answer;
  } else {
    py::object sep = result["fieldSeparator"];
    const bool usual = usual_del.contains(sep);
    if (tv::truthy(sep) && !usual) {
      log(kDebug, "characterize_csv: unusual separator %r detected \u2014 attempting LLM fallback", sep);
      py::object answer = llm_characterize(sample_lines);
      if (PyDict_Check(answer.ptr())) {
        log(kInfo, "characterize_csv: using LLM characterization for unusual separator");
        result = answer;
      }
    } else if (usual && !check_consistency(useful, sep, py::int_(1), py::int_(3))) {
      log(kInfo,
          "characterize_csv: inconsistent column counts with separator %r \u2014 trying alternative "
          "separators",
          sep);
      py::object alt = find_best_separator(useful, usual_del, sep);
      if (!alt.is_none()) {
        log(kInfo, "characterize_csv: alternative separator %r gives consistent columns", alt);
        result["fieldSeparator"] = alt;
      } else {
        log(kInfo, "characterize_csv: no alternative separator found \u2014 attempting LLM fallback");
        py::object answer = llm_characterize(sample_lines);
        if (PyDict_Check(answer.ptr())) {
          log(kInfo, "characterize_csv: using LLM characterization after consistency check failure");
          result = answer;
        }
      }
    }
  }

  py::object count = result["skipLines"];
  const bool positive = tv::compare(count, py::int_(0), Py_GT);
  if (cut && positive == 1 && cut_preamble(filepath, count, sample_lines, sample.encoding)) {
    result["modified"] = true;
    result["skipLines"] = 0;
  }
  return with_encoding(result, sample.encoding);
}

}  // namespace

void bind_characterize(py::module_& m) {
  tv::def(
      m, "characterize_csv", tv::Signature({tv::arg("filepath").ann("Union[str, Path]")}, "Dict[str, Any]"),
      [](tv::Args& a) -> py::object { return characterize(a[0], true); },
      "Field separator, header, record separator and preamble of a delimited text "
      "file; a preamble is cut from the file.");
  tv::def(
      m, "_characterize_csv_uncut", tv::Signature({tv::arg("filepath").ann("Union[str, Path]")}, "Dict[str, Any]"),
      [](tv::Args& a) -> py::object { return characterize(a[0], false); },
      "The characterization of a delimited text file without touching the file: "
      "\"skipLines\" counts the preamble lines still in it.");
}

}  // namespace loaders
