// nlp_binarize_labels_auto and nlp_binarize_labels_hinted: a column of label
// lists becomes a long table of 0/1 indicators, one row per input row and
// kept label.
#include <pybind11/numpy.h>

#include <tv/optional_dep.hpp>

#include "nlp.hpp"

namespace nlp {
using namespace pybind11::literals;

namespace {

void check_column(py::handle df, py::handle column) {
  const bool found = tv::contains(df.attr("columns"), column);
  if (!found) tv::value_error(tv::format("Column '{}' not found in DataFrame", tv::str(column)));
}

// A table with no columns and the input's row index.
py::object index_only(py::handle df) { return tv::pandas.attr("DataFrame")("index"_a = df.attr("index")); }

// The texts of the given rows, joined with `glue`.
std::string joined(const kern::TextColumn& col, const std::vector<int64_t>& rows, std::string_view glue) {
  // `glue` goes between cells only, so a single row comes back unchanged and no rows give an empty
  // string.
  std::string out;
  for (size_t k = 0; k < rows.size(); ++k) {
    if (k > 0) out += glue;
    out += col.cell(rows[k]);
  }
  return out;
}

// The views point into the column's buffer and are good only as long as it lives.
std::vector<std::string_view> cells(const kern::TextColumn& col, const std::vector<int64_t>& rows) {
  std::vector<std::string_view> out;
  out.reserve(rows.size());
  for (int64_t r : rows) out.push_back(col.cell(r));
  return out;
}

// Runs without the GIL because it reads just the text buffer. The distinct tokens are views into
// that buffer, so it must stay alive until the labels have been made from them.
kern::Tokens split_tokens(const kern::TextColumn& col, char sep) {
  py::gil_scoped_release nogil;
  return kern::tokenize(col, sep);
}

// The number of labels kept: -1 for all of them when there are no more than
// `max_labels`, else `max_labels` itself (none when it is not positive).
int64_t label_limit(size_t n_labels, py::handle max_labels) {
  py::int_ count(n_labels);
  // The comparison is Python's own, so a float limit passes while the labels fit: 30.0 with 12
  // labels returns -1, but with 40 labels PyNumber_Index raises a TypeError.
  const bool over = tv::compare(count, max_labels, Py_GT);
  if (!over) return -1;
  py::object k = py::reinterpret_steal<py::object>(PyNumber_Index(max_labels.ptr()));
  if (!k) throw py::error_already_set();
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
  if (overflow > 0) return static_cast<int64_t>(n_labels);
  // A negative limit keeps no labels; it must not be passed on, since keep_labels reads a negative
  // value as no limit.
  if (overflow < 0 || value < 0) return 0;
  return value;
}

// The long table from the tokens and the label of each token.  Rows are taken
// by position; each result row keeps the index label of its input row.
py::object long_table(py::handle df, py::handle column, py::handle max_labels, const kern::Tokens& tokens,
                      const std::vector<std::string>& token_labels, int64_t n) {
  // `token_labels` runs parallel to `tokens.distinct`, and different tokens may share a label. A
  // column without rows returns early with no label or value columns.
  if (n == 0) return index_only(df);
  kern::LabelIndex labels = kern::index_labels(token_labels);
  kern::RowLabels rows = kern::row_labels(tokens, labels.of_token, labels.sorted.size());
  // Labels that no row carries are left out of the count, so they cannot push the table over the
  // limit.
  const int64_t limit = label_limit(kern::carried_labels(rows.totals), max_labels);
  std::vector<int32_t> kept = kern::keep_labels(rows.totals, limit);
  const int64_t k = static_cast<int64_t>(kept.size());

  // One run of n values per kept label. The label and position columns below must follow the same
  // layout: with n = 3 and labels a, b the labels are a,a,a,b,b,b and the positions 0,1,2,0,1,2.
  py::array_t<int64_t> values(n * k);
  int64_t* out = values.mutable_data();
  {
    py::gil_scoped_release nogil;
    kern::long_values(rows, kept, n, out);
  }
  py::list names;
  for (int32_t id : kept) names.append(tv::text(labels.sorted[id]));
  py::object label_column = tv::numpy.attr("repeat")(tv::numpy.attr("array")(names, "dtype"_a = "object"), n);

  py::list drop;
  drop.append(column);
  // The source column is removed first because its name is used again for the label column, which
  // goes in after the remaining columns.
  py::object others = df.attr("drop")("columns"_a = drop);
  py::object positions = tv::numpy.attr("tile")(tv::numpy.attr("arange")(n), k);
  // Taking by position works for an index with repeated or unsorted labels, where a look-up by
  // label could return other rows.
  py::object result = others.attr("take")(positions);
  result.attr("insert")(py::len(result.attr("columns")), column, label_column, "allow_duplicates"_a = true);
  // Allowing duplicates lets an input that already has a "value" column keep it beside the new
  // one.
  result.attr("insert")(py::len(result.attr("columns")), "value", values, "allow_duplicates"_a = true);
  return result;
}

tv::Signature auto_signature() {
  return tv::Signature(
      {tv::arg("df").ann("pd.DataFrame"), tv::arg("column").ann("str"), tv::arg("max_labels").ann("int").def(30)},
      "pd.DataFrame");
}

// Detects one language for the whole column from up to 50 present cells, picks the separator from
// up to 1000, then labels each distinct token and leaves counting and layout to long_table.
py::object binarize_auto(tv::Args& a) {
  tv::GuardedName unidecode("unidecode"), simplemma("simplemma"), detect("detect"), factory("DetectorFactory");
  tv::with_optional_dep([&] {
    unidecode.value = tv::from_import("unidecode", "unidecode");
    simplemma.value = py::module_::import("simplemma");
    detect.value = tv::from_import("langdetect", "detect");
    factory.value = tv::from_import("langdetect", "DetectorFactory");
  });
  // langdetect samples at random; a fixed seed, set before the detection, makes repeated runs on
  // the same text agree.
  factory.need().attr("seed") = 0;
  py::object df = a["df"], column = a["column"];
  check_column(df, column);

  TextBuffer buf = text_buffer(df[column]);
  const kern::TextColumn& col = buf.view;

  std::string sample = joined(col, kern::first_present(col, 50), " ");
  // English stands when the sample is blank or detection fails, as langdetect does on text without
  // letters.
  py::object lang = py::str("en");
  if (!kern::strip(sample).empty()) {
    try {
      lang = detect.need()(tv::text(sample));
    } catch (py::error_already_set& e) {
      // Errors outside Exception, such as KeyboardInterrupt, go on to the caller instead of being
      // taken for a failed detection.
      if (!e.matches(PyExc_Exception)) throw;
      lang = py::str("en");
    }
  }
  const char sep = kern::most_common_separator(cells(col, kern::first_present(col, 1000)));
  kern::Tokens tokens = split_tokens(col, sep);

  // Lemmatize and transliterate once per distinct token.
  py::object lemmatize = simplemma.need().attr("lemmatize");
  py::object transliterate = unidecode.need();
  std::vector<std::string> labels;
  labels.reserve(tokens.distinct.size());
  // The labels must be pushed in the order of `tokens.distinct`, one per token, because long_table
  // matches the two by position.
  for (std::string_view token : tokens.distinct) {
    py::object word = tv::text(token).attr("lower")().attr("strip")();
    py::object lemma;
    try {
      lemma = lemmatize(word, "lang"_a = lang);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      // A token that cannot be lemmatized keeps its lower-cased form, so one failure does not end
      // the run.
      lemma = word;
    }
    // Transliteration comes before the replacement, so commas it produces are turned into dots as
    // well.
    py::object label = transliterate(lemma).attr("replace")(",", ".");
    labels.push_back(tv::utf8(label));
  }
  return long_table(df, column, a["max_labels"], tokens, labels, col.n);
}

tv::Signature hinted_signature() {
  return tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("column").ann("str"),
                        tv::arg("hints").ann("List[str]"), tv::arg("max_labels").ann("int").def(30)},
                       "pd.DataFrame");
}

// Differs from binarize_auto in where labels come from: each distinct token is compared with the
// caller's hints, with no language detection. The table is built by the same long_table.
py::object binarize_hinted(tv::Args& a) {
  tv::GuardedName unidecode("unidecode"), process("process");
  tv::with_optional_dep([&] {
    unidecode.value = tv::from_import("unidecode", "unidecode");
    process.value = tv::from_import("rapidfuzz", "process");
  });
  py::object df = a["df"], column = a["column"], hints = a["hints"];
  check_column(df, column);
  // Checked after the column, so a wrong column name raises even when there are no hints.
  if (!tv::truthy(hints)) return index_only(df);

  TextBuffer buf = text_buffer(df[column]);
  const kern::TextColumn& col = buf.view;

  // Separator of the cleaned sample; transliteration works character by
  // character, so the joined cells are transliterated in one call.
  char sep = 0;
  std::vector<int64_t> sample_rows = kern::first_present(col, 1000);
  if (!sample_rows.empty()) {
    // The cells are joined without glue so that no added character can enter the separator count.
    py::object cleaned = unidecode.need()(tv::text(joined(col, sample_rows, "")));
    std::string text = tv::utf8(cleaned);
    sep = kern::most_common_separator({std::string_view(text)});
  }
  kern::Tokens tokens = split_tokens(col, sep);

  // Tokens and hints go through the same cleaning, so case, accents and outer blanks do not lower
  // the match score.
  auto clean = [&](py::handle text) { return unidecode.need()(text).attr("lower")().attr("strip")(); };
  // Two parallel lists: matching runs on the cleaned hints, and the position of the match finds
  // the hint as the caller wrote it.
  py::list written, cleaned_hints;
  for (auto hint : py::iter(hints)) {
    written.append(hint);
    cleaned_hints.append(clean(hint));
  }
  // One fuzzy match per distinct token.
  std::vector<std::string> labels;
  labels.reserve(tokens.distinct.size());
  py::object extract_one;
  for (std::string_view token : tokens.distinct) {
    py::object cleaned = clean(tv::text(token));
    // Looked up at the first token, so a column that yields no tokens never asks for the matcher.
    if (!extract_one) extract_one = process.need().attr("extractOne");
    py::object match = extract_one(cleaned, cleaned_hints, "score_cutoff"_a = 80);
    // extractOne gives None when no hint scores at least 80, else (choice, score, index). With
    // hints "Café" and "Bar", the token "cafe" matches index 0 and is labelled "Café".
    py::object label = match.is_none() ? cleaned : py::object(written[match[py::int_(2)]]);
    labels.push_back(tv::utf8(label));
  }
  return long_table(df, column, a["max_labels"], tokens, labels, col.n);
}

}  // namespace

void bind_binarize(py::module_& m) {
  tv::def(m, "nlp_binarize_labels_auto", auto_signature(), binarize_auto,
          "Long 0/1 table of the labels in a column of label lists, labels being the ASCII "
          "lemmas of the tokens in the column's detected language; the most frequent "
          "max_labels labels are kept.");
  tv::def(m, "nlp_binarize_labels_hinted", hinted_signature(), binarize_hinted,
          "Long 0/1 table of the labels in a column of label lists, each token taking the hint "
          "it matches closely (as written), else its cleaned form; the most frequent "
          "max_labels labels are kept.");
}

}  // namespace nlp
