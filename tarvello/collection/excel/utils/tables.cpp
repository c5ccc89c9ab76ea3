// Sub-tables cut out of a sheet table by Excel range, and the listing of a
// sub-table's columns with the values found in them.
#include "utils.hpp"

namespace excel_utils {

namespace {

tv::LazyModule openpyxl_cell("openpyxl.utils.cell");

constexpr int kSampleValues = 5;
constexpr size_t kSampleWidth = 40;

py::object bound(py::handle value, long shift) {
  if (value.is_none()) return py::none();
  return py::int_(value.cast<long>() + shift);
}

// openpyxl accepts row 0, reversed corners and the empty text; none of them
// names cells of a sheet.
void check_bounds(py::handle excel_range, py::tuple b) {
  bool open_all = true;
  for (size_t k = 0; k < 4; ++k) {
    if (b[k].is_none()) continue;
    open_all = false;
    if (b[k].cast<long>() < 1) tv::value_error("Invalid Excel range: " + tv::repr(excel_range));
  }
  for (size_t lo = 0; lo < 2; ++lo) {
    if (!b[lo].is_none() && !b[lo + 2].is_none() && b[lo].cast<long>() > b[lo + 2].cast<long>()) {
      tv::value_error("Invalid Excel range: " + tv::repr(excel_range));
    }
  }
  if (open_all) tv::value_error("Invalid Excel range: " + tv::repr(excel_range));
}

// The cells of `excel_range` ("B3:D9", "B3", "A:C", "$B$3:$D$9") of a sheet
// table whose row 0 is sheet row 1 and whose column 0 is column A: the
// range's first row becomes row 0, the column labels stay.
py::object sub_table(py::handle df, py::handle excel_range) {
  py::tuple b = openpyxl_cell.attr("range_boundaries")(excel_range);
  check_bounds(excel_range, b);
  // (min_col, min_row, max_col, max_row), 1-based and inclusive; None for an
  // open side (a whole-column or whole-row range).
  py::slice rows(bound(b[1], -1), bound(b[3], 0), py::none());
  py::slice cols(bound(b[0], -1), bound(b[2], 0), py::none());
  py::object cut = df.attr("iloc")[py::make_tuple(rows, cols)];
  return cut.attr("reset_index")(py::arg("drop") = true);
}

std::string sample_text(py::handle value) {
  std::string text = tv::str(value);
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  py::str as_text = tv::text(text);
  if (py::len(as_text) <= kSampleWidth) return text;
  return tv::utf8(as_text[py::slice(0, kSampleWidth, 1)]) + "\u2026";
}

std::string columns_listing(py::handle df) {
  py::object columns = df.attr("columns");
  const size_t n = py::len(columns);
  if (n == 0) return "(no columns)";
  py::object iloc = df.attr("iloc");
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
    py::list values = column.attr("dropna")().attr("head")(kSampleValues).attr("tolist")();
    if (i) out += '\n';
    out += "- " + tv::str(columns[py::int_(i)]) + ": ";
    if (values.empty()) {
      out += "(empty)";
      continue;
    }
    for (size_t k = 0; k < values.size(); ++k) {
      if (k) out += " | ";
      out += sample_text(values[k]);
    }
  }
  return out;
}

}  // namespace

void bind_tables(py::module_& m) {
  tv::def(
      m, "extract_sub_table",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("excel_range").ann("str")}, "pd.DataFrame"),
      [](tv::Args& a) -> py::object { return sub_table(a[0], a[1]); },
      "The cells of an Excel range (A1 notation) of a sheet table whose row 0 is sheet row 1: "
      "the column labels (Excel letters) are kept and the range's first row becomes row 0.");
  tv::def(
      m, "get_llm_friendly_columns", tv::Signature({tv::arg("df").ann("pd.DataFrame")}, "str"),
      [](tv::Args& a) -> py::object { return tv::text(columns_listing(a[0])); },
      "One line per column: its label (the Excel letter) and its first non-empty values.");
}

}  // namespace excel_utils
