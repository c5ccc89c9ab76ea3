// The texts of a column's cells, gathered once for the per-cell kernels.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <deque>
#include <string>
#include <vector>

#include "tvk/utf8.hpp"

namespace tv {
namespace py = pybind11;

// The text of every cell of a series, as the data-frame library writes it: a str cell
// as it stands, any other non-missing cell as its astype(str) text.  The
// views point into the cells' own storage (kept alive here), into Arrow
// buffers, or into copies made for non-ASCII text.
struct CellTexts {
  std::vector<tvk::Cell> cells;
  std::vector<uint8_t> present;  // 0 for a missing value
  bool all_text = true;          // every non-missing cell is a str
  bool has_bytes = false;        // some non-missing cell is a bytes object
  std::vector<uint8_t> is_text;  // per cell: a str (only filled when !all_text)
  std::deque<std::string> owned;
  std::vector<py::object> keep;
  size_t size() const { return cells.size(); }
};

// Number of non-missing cells.
size_t count_present(const CellTexts& t);

// Texts of a pandas series (object dtype, pandas string dtype of either
// storage, or anything else through its object values).  With
// `missing_text` the missing cells get their astype(str) text as well
// ("nan", "None", "<NA>"), while `present` still marks them missing.
CellTexts gather_texts(py::handle series, bool missing_text = false);
// Positions (ascending) of the cells whose flag is set.
std::vector<int64_t> flagged(const std::vector<uint8_t>& flags);
py::array_t<int64_t> to_index_array(const std::vector<int64_t>& v);
py::array_t<bool> to_bool_array(const std::vector<uint8_t>& v);

}  // namespace tv
