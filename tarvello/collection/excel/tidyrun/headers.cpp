// Header operations and the naming rules that the compiler's prediction of
// column names shares with them.
#include <tvk/names.hpp>

#include "tidyrun.hpp"

namespace tidyrun {

namespace {

py::str stripped(py::handle text) { return text.attr("strip")(); }

bool lower_is(py::handle text, const char* word) { return tv::utf8(text.attr("lower")()) == word; }

}  // namespace

// Both header operations and the compiler's prediction use this, so duplicate names are settled in
// the same way on both sides.
py::list unique_names(const py::list& names) {
  std::vector<std::string> texts;
  texts.reserve(py::len(names));
  for (auto name : names) texts.push_back(tv::utf8_lossless(name));
  py::list out;
  for (const std::string& name : tvk::unique_names(texts)) out.append(tv::text_lossless(name));
  return out;
}

py::str header_cell_name(py::handle value, size_t idx) {
  py::str text = tv::to_str(value);
  py::str name = stripped(text);
  // A blank cell gets a name from its position, counted from 0: an empty header in the fourth
  // column becomes "__col_3__". The executor looks for this prefix when it warns about unnamed
  // columns, so the two must change together.
  if (is_missing(value) || py::len(name) == 0 || lower_is(text, "nan"))
    return tv::text("__col_" + std::to_string(idx) + "__");
  return name;
}

// Builds one name per column by reading the header rows downwards. The cells "2023", NaN, "Q1" are
// filled to "2023", "2023", "Q1"; the repeat is dropped, and with a space as separator the name is
// "2023 Q1".
py::list flattened_names(py::handle header_rows, py::handle separator) {
  py::object empty = tv::text("");
  const size_t rows = py::len(header_rows);
  const size_t cols = py::len(header_rows.attr("columns"));
  py::object iloc = header_rows.attr("iloc");
  py::list names;
  for (size_t c = 0; c < cols; ++c) {
    py::list column =
        iloc[py::make_tuple(py::slice(0, static_cast<py::ssize_t>(rows), 1), py::int_(c))].attr("tolist")();
    // Null cells and the texts "nan"/"NaN" are missing; each takes the value
    // above it, and what is still missing reads as the empty text.
    py::object last = py::none();
    bool have_last = false;
    py::list parts;
    for (auto cell : column) {
      bool missing = is_missing(cell);
      if (!missing && tv::is_text(cell)) {
        const std::string t = tv::utf8(cell);
        missing = t == "nan" || t == "NaN";
      }
      py::object value;
      if (missing) {
        // A gap at the top of a column has nothing above it. It becomes the empty text, which the
        // test below skips.
        value = have_last ? last : empty;
      } else {
        value = py::reinterpret_borrow<py::object>(cell);
        last = value;
        have_last = true;
      }
      py::str part = stripped(tv::to_str(value));
      const std::string low = tv::utf8(part.attr("lower")());
      if (low == "nan" || low == "none" || low.empty()) continue;
      if (tv::truthy(part.attr("startswith")("Unnamed:"))) continue;
      // Runs of equal neighbours count once.
      if (py::len(parts) > 0 && py::object(parts[py::len(parts) - 1]).equal(part)) continue;
      // Equal parts that aren't neighbours both stay, so "A", "B", "A" gives "A B A".
      parts.append(part);
    }
    py::str joined = stripped(separator.attr("join")(parts));
    // A column without usable parts is named by its position from 0, such as "col_2" for the
    // third. This form differs from the placeholder of header_cell_name().
    names.append(py::len(joined) > 0 ? py::object(joined) : py::object(tv::text("col_" + std::to_string(c))));
  }
  return names;
}

py::object promote_header(tv::Args& a) {
  py::object df = frame(a[0]);
  py::object row_index = a[1];
  py::list raw_header = df.attr("iloc")[row_index].attr("tolist")();
  py::list names;
  size_t idx = 0;
  for (auto value : raw_header) names.append(header_cell_name(value, idx++));
  py::list cleaned = unique_names(names);
  // Rows above the header go as well as the header itself: with row_index 2, rows 0 to 2 are
  // dropped and the old row 3 becomes row 0.
  py::object below = df.attr("iloc")[py::slice(py::int_(row_index) + py::int_(1), py::none(), py::none())];
  below = renumbered(below);
  below.attr("columns") = cleaned;
  // The table must be stored before logged() is called, or the entry would describe the columns
  // and shape from before the step.
  set_frame(a[0], below);
  py::dict args;
  args["row_index"] = row_index;
  args["cleaned_columns"] = cleaned;
  return logged(a[0], "promote_header", args);
}

py::object flatten_header(tv::Args& a) {
  py::object df = frame(a[0]);
  py::object start = a[1], end = a[2];
  // end_row belongs to the header, but slices stop before their end. For rows 0 to 1, after is 2:
  // the header is slice 0:2 and the kept rows start at 2.
  py::object after = py::int_(end) + py::int_(1);
  py::object header_rows = df.attr("iloc")[py::slice(start, after, py::none())];
  py::list names = unique_names(flattened_names(header_rows, a[3]));
  py::object below = renumbered(df.attr("iloc")[py::slice(after, py::none(), py::none())]);
  below.attr("columns") = names;
  set_frame(a[0], below);
  py::dict args;
  args["start_row"] = start;
  args["end_row"] = end;
  // The log entry's arguments hold just the first three names; the full list is in its
  // columns_after field.
  args["new_columns"] = names[py::slice(0, 3, 1)];
  return logged(a[0], "flatten_header", args);
}

}  // namespace tidyrun
