// The pipe-delimited table text of a frame: no Python headers.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sheetkit::kern {

// One line per row, header first: "| " + the cells joined by " | " + " |"
// and a line break, every "|" of a cell written as "\|".  `cells` holds the
// body row by row (rows x cols); a cell whose `present` flag is 0 is written
// as the empty text.
std::string markdown_table(const std::vector<std::string_view>& header, const std::vector<std::string_view>& cells,
                           const std::vector<uint8_t>& present, size_t rows, size_t cols);

}  // namespace sheetkit::kern
