// The header-row judgement behind characterization and the quick sniff:
// the interpreter's sniffer votes column by column, and a table whose
// columns all hold text of varying length leaves it no column to vote with.
// No Python headers.
#pragma once
#include <string_view>
#include <vector>

#include "kernels/csv_rows.hpp"

namespace loaders::kern {

// Whether the text converts with the interpreter's complex() (white space
// around it, parentheses, underscores between digits, "inf" and "nan").
bool reads_as_complex(std::u32string_view text);

// The sniffer's vote over `records` (the first one taken as the header,
// the next 21 judged against it) leaves no column to judge, and the first
// record reads as column names: its cells are non-empty, non-numeric and
// distinct, and none of them recurs further down its column.
bool names_without_vote(const std::vector<Record>& records);

}  // namespace loaders::kern
