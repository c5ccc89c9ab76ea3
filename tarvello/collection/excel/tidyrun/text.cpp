// Text cleaning, keyword filtering and the removal of trailing summary rows.
#include "tidyrun.hpp"

namespace tidyrun {

namespace {

enum CleanOp : unsigned { kStrip = 1, kLower = 2, kSqueeze = 4 };

// The cleanings of `ops` that apply, always in the order strip, lower,
// squeeze.  Asking an `ops` that cannot be searched fails as the
// interpreter's `in` does.
unsigned clean_ops(py::handle ops) {
  unsigned out = 0;
  if (contains(ops, tv::text("strip"))) out |= kStrip;
  if (contains(ops, tv::text("lower"))) out |= kLower;
  if (contains(ops, tv::text("remove_extra_spaces"))) out |= kSqueeze;
  return out;
}

// The cleaned text of every cell of a column; missing cells keep their value.
py::object cleaned_column(py::handle series, unsigned ops) {
  py::object missing = series.attr("isna")();
  py::object text = series.attr("astype")(builtins.attr("str"));
  if (ops & kStrip) text = text.attr("str").attr("strip")();
  if (ops & kLower) text = text.attr("str").attr("lower")();
  if (ops & kSqueeze)
    text = text.attr("str").attr("replace")(R"(\s+)", " ", py::arg("regex") = true);
  return text.attr("where")(~missing, series);
}

// The lower-cased text of every cell (a missing one reads as its text form).
py::object lowered_texts(py::handle series) {
  return series.attr("astype")(builtins.attr("str")).attr("str").attr("lower")().attr("fillna")(
      "");
}

// Rows whose lower-cased text contains a keyword (lower-cased), keywords
// tried in list order.  Blank keywords are left out.  A keyword that cannot
// be lower-cased fails as soon as a row reaches it, as the row test would.
py::object keyword_matches(py::handle texts, py::handle keywords) {
  py::object matched = py::none();
  auto no_match = [&]() -> py::object {
    return pd.attr("Series")(false, py::arg("index") = texts.attr("index"));
  };
  for (auto keyword : keywords) {
    if (tv::is_text(keyword) && py::len(keyword.attr("strip")()) == 0) continue;
    py::object lowered;
    try {
      lowered = keyword.attr("lower")();
    } catch (py::error_already_set&) {
      const bool all_matched = !matched.is_none() && tv::truthy(matched.attr("all")());
      if (!all_matched) throw;
      return matched;
    }
    py::object hit = texts.attr("str").attr("contains")(lowered, py::arg("regex") = false);
    matched = matched.is_none() ? hit : (matched | hit);
  }
  return matched.is_none() ? no_match() : matched;
}

}  // namespace

py::object clean_text(tv::Args& a) {
  py::object df = frame(a[0]);
  py::object columns = df.attr("columns");
  py::list present;
  for (auto name : a[1])
    if (contains(columns, name)) present.append(name);
  for (auto name : present) {
    if (label_count(df, name) > 1) {
      logger.warning("clean_text: skipping duplicate column '{}'", tv::str(name));
      continue;
    }
    const unsigned ops = clean_ops(a[2]);
    if (ops != 0) assign(df, name, cleaned_column(df[name], ops));
  }
  py::dict args;
  args["columns"] = present;
  args["ops"] = a[2];
  return logged(a[0], "clean_text", args);
}

py::object filter_by_keyword(tv::Args& a) {
  py::object df = frame(a[0]);
  py::object column = a[1];
  if (py::len(df) > 0 && label_count(df, column) == 1) {
    py::object matched = keyword_matches(lowered_texts(df[column]), a[2]);
    py::object keep = tv::truthy(a[3]) ? py::object(~matched) : matched;
    set_frame(a[0], df[keep]);
  }
  py::dict args;
  args["column"] = column;
  args["keywords"] = a[2];
  args["exclude"] = a[3];
  return logged(a[0], "filter_by_keyword", args);
}

namespace {

// An identity cell reads as empty: missing, blank text, or "nan" in any case.
bool empty_identity(py::handle cell) {
  if (is_missing(cell)) return true;
  py::str text = tv::to_str(cell);
  return py::len(text.attr("strip")()) == 0 || tv::utf8(text.attr("lower")()) == "nan";
}

}  // namespace

py::object drop_trailing_summary_rows(tv::Args& a) {
  py::object self = a[0];
  py::object identity = a[1];
  if (!tv::truthy(identity)) return self;
  py::object df = frame(self);
  py::list labels = column_list(df);
  std::vector<size_t> positions;
  for (auto name : identity) {
    for (size_t i = 0; i < py::len(labels); ++i) {
      if (py::object(labels[i]).equal(py::reinterpret_borrow<py::object>(name))) {
        positions.push_back(i);
        break;
      }
    }
  }
  if (positions.empty()) return self;
  py::object iloc = df.attr("iloc");
  std::vector<py::object> columns;
  for (auto p : positions) columns.push_back(iloc[py::make_tuple(py::slice(), py::int_(p))]);
  const size_t rows = py::len(df);
  size_t drop_from = rows;
  while (drop_from > 0) {
    const size_t r = drop_from - 1;
    bool empty = true;
    for (auto& col : columns) {
      if (!empty_identity(col.attr("iloc")[py::int_(r)])) {
        empty = false;
        break;
      }
    }
    if (!empty) break;
    drop_from = r;
  }
  if (drop_from < rows) {
    set_frame(self, renumbered(iloc[py::slice(0, static_cast<py::ssize_t>(drop_from), 1)]));
    logger.info("drop_trailing_summary_rows: removed {} trailing row(s)", rows - drop_from);
  }
  py::dict args;
  args["identity_columns"] = identity;
  return logged(self, "drop_trailing_summary_rows", args);
}

}  // namespace tidyrun
