// Field splitting of one line, the column-consistency check and the search
// for a better separator.
#include "kernels/header_row.hpp"
#include "loaders.hpp"

namespace loaders {

namespace {

// Judges delimiters by the column counts they produce. Lines are loaded into a kern::Lines buffer,
// read_rows parses that buffer with a delimiter, and functions in kern turn the counts into a
// score or an outlier test. Input that cannot be read gives a neutral answer, true or None, while
// errors that is_ordinary rejects go on to the caller. Judging a header follows a separate path,
// which works on records instead of counts.
tv::LazyModule io_mod("io");

// The lines as the reader sees them; nullopt when it could not read them.
std::optional<std::vector<int64_t>> column_counts(py::handle lines, py::handle delimiter) {
  kern::Lines buf;
  try {
    if (!lines_from(lines, buf)) return std::nullopt;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return std::nullopt;
  }
  auto rows = read_rows(buf, delimiter);
  if (!rows) return std::nullopt;
  return kern::nonempty_counts(*rows);
}

double as_number(py::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is both a valid result and the error signal of PyFloat_AsDouble; only PyErr_Occurred
  // tells them apart.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

}  // namespace

bool check_consistency(py::handle lines, py::handle delimiter, py::handle tolerance, py::handle min_rows) {
  auto counts = column_counts(lines, delimiter);
  // No counts means no evidence against the delimiter, so the caller keeps it and does not look
  // for another.
  if (!counts || counts->empty()) return true;
  // With min_rows at 3, two counts give true whatever their values.
  if (static_cast<double>(counts->size()) < as_number(min_rows)) return true;
  py::list shown;
  for (int64_t c : *counts) shown.append(c);
  log(kDebug, "_check_column_consistency: column counts = %s, reference = %d", shown, (*counts)[0]);
  // Reached with a single count when min_rows is 1 or less; there is nothing to compare it with.
  if (counts->size() < 2) return true;
  return !kern::has_outlier(*counts, as_number(tolerance));
}

py::object steadiest_separator(py::handle lines, py::handle candidates) {
  kern::Lines buf;
  try {
    if (!lines_from(lines, buf)) return py::none();
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::none();
  }
  py::object best_sep = py::none();
  kern::Score best{0, 0};
  for (auto sep : candidates) {
    auto rows = read_rows(buf, sep);
    if (!rows) continue;
    auto score = kern::modal_score(kern::nonempty_counts(*rows));
    // The comparison is strict, so on a tie the earlier candidate stays and the order of
    // candidates acts as a preference.
    if (score && *score > best) {
      best = *score;
      // The loop variable is a borrowed handle; best_sep takes its own reference to outlive the
      // iteration.
      best_sep = py::reinterpret_borrow<py::object>(sep);
    }
  }
  return best_sep;
}

py::object find_best_separator(py::handle lines, py::handle candidates, py::handle exclude) {
  kern::Lines buf;
  bool readable = true;
  try {
    readable = lines_from(lines, buf);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    readable = false;
  }
  py::object best_sep = py::none();
  kern::Score best{0, 0};
  for (auto sep : candidates) {
    // The excluded separator is the one the caller found wanting, and it must not win again.
    if (sep.equal(exclude)) continue;
    if (!readable) continue;
    auto rows = read_rows(buf, sep);
    if (!rows) continue;
    auto score = kern::separator_score(kern::nonempty_counts(*rows));
    if (score && *score > best) {
      best = *score;
      best_sep = py::reinterpret_borrow<py::object>(sep);
    }
  }
  if (best_sep.is_none()) return best_sep;
  size_t nonblank;
  {
    py::gil_scoped_release nogil;
    nonblank = kern::count_nonblank(buf);
  }
  // The winner must cover every non-blank line: with 10 such lines and 9 consistent ones the
  // answer is None. Only the top scorer is tested, and no runner-up is tried in its place.
  if (static_cast<size_t>(best.consistent) == nonblank) return best_sep;
  return py::none();
}

bool judge_header(const kern::Lines& lines, py::handle delimiter, bool vote) {
  if (vote) return true;
  // The type check comes first because the character read below is valid only on a str object.
  if (!PyUnicode_Check(delimiter.ptr()) || !reader_accepts(delimiter)) return false;
  const uint32_t d = PyUnicode_READ_CHAR(delimiter.ptr(), 0);
  // The delimiter's character and the field limit are fetched before the GIL is released; the
  // block below then works on C++ data alone.
  const int64_t limit = field_limit();
  bool names = false;
  {
    py::gil_scoped_release nogil;
    std::vector<kern::Record> records;
    // The short circuit keeps names_without_vote from judging records of a failed read.
    names = kern::read_records(lines, d, '"', limit, records) && kern::names_without_vote(records);
  }
  return names;
}

void bind_columns(py::module_& m) {
  tv::def(
      m, "split_csv_line", tv::Signature({tv::arg("line").ann("str"), tv::arg("delimiter").ann("str")}, "List[str]"),
      [](tv::Args& a) -> py::object {
        py::object stream = io_mod.attr("StringIO")(a[0]);
        py::object reader =
            csv_module().attr("reader")(stream, py::arg("delimiter") = a[1], py::arg("quotechar") = "\"");
        // A quoted field may contain the delimiter: a,"b,c" split at commas gives a and b,c. An
        // empty line has no record, so StopIteration is raised.
        return reader.attr("__next__")();
      },
      "The fields of the first record of a line.");
  tv::def(
      m, "_check_column_consistency",
      tv::Signature({tv::arg("lines").ann("List[str]"), tv::arg("delimiter").ann("str"),
                     tv::arg("tolerance").ann("int").def(1), tv::arg("min_rows").ann("int").def(3)},
                    "bool"),
      [](tv::Args& a) -> py::object { return py::bool_(check_consistency(a[0], a[1], a[2], a[3])); },
      "Whether the delimiter splits the lines into stable column counts.");
  tv::def(
      m, "_find_best_separator",
      tv::Signature(
          {tv::arg("lines").ann("List[str]"), tv::arg("candidates").ann("List[str]"), tv::arg("exclude").ann("str")},
          "Optional[str]"),
      [](tv::Args& a) -> py::object { return find_best_separator(a[0], a[1], a[2]); },
      "The candidate separator that splits every non-blank line into one column count.");
}

}  // namespace loaders
