// Pure C++ passes of the JSON operations: column densification and JSON text
// escaping.  No interpreter headers; values are opaque handles.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace library::kern {

// One column gathered sparsely: the rows that hold a value, in increasing
// order, and the value handle of each.
struct SparseColumn {
  std::vector<uint32_t> rows;
  std::vector<uintptr_t> values;
};

// Spreads each sparse column over `n_rows` slots; slots without a value get
// `missing`.  dense[c] has n_rows entries.
void densify(const std::vector<SparseColumn>& columns, size_t n_rows, uintptr_t missing,
             std::vector<std::vector<uintptr_t>>& dense);

// Appends `len` code points of width `kind` (1, 2 or 4 bytes) as a quoted JSON
// string, escaped the way the standard JSON writer does with ensure_ascii:
// \" \\ \n \r \t \b \f, other characters below 0x20 and all from 0x7f as
// \uXXXX (lower-case hex), astral characters as surrogate pairs.
void append_json_string(int kind, const void* data, size_t len, std::string& out);

}  // namespace library::kern
