// Per-cell passes of the tidy engine over UTF-8 cell texts: no Python headers.
//
// The cleanings and the keyword test mirror the interpreter's str.strip(),
// str.lower() and re.sub(r"\s+", " ", ...), so that these passes give the
// same texts as the library chains they stand in for.  Lower-casing reads a
// table of the one-code-point lower case of every code point below 0x10000,
// taken from the interpreter itself; a cell holding a code point outside it
// (one whose lower case is longer or depends on its neighbours, or one above
// the table) is left to the interpreter ("fallback").
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tvk/utf8.hpp"

namespace tidyrun::kern {

using tvk::Cell;

enum CleanOp : unsigned { kStrip = 1, kLower = 2, kSqueeze = 4 };

inline constexpr uint32_t kNoLower = 0xFFFFFFFFu;
inline constexpr size_t kLowerTableSize = 0x10000;

enum class Outcome : uint8_t { same = 0, changed = 1, fallback = 2 };

// Cleans one text with the cleanings of `ops` (strip, then lower, then every
// run of white space to one blank).  A changed text is appended to out;
// otherwise out is left as it was.
Outcome clean(Cell text, unsigned ops, const uint32_t* lower, std::string& out);

// The cleaned texts of n cells; cells whose `active` flag is 0 are skipped
// (outcome same).  Changed texts lie back to back in `bytes`, cell i at
// [start[i], start[i + 1]).
struct Cleaned {
  std::vector<Outcome> outcome;
  std::vector<size_t> start;
  std::string bytes;
};
void clean_cells(const Cell* cells, const uint8_t* active, size_t n, unsigned ops, const uint32_t* lower, Cleaned& out);

// hit[i] = 1 when the lower-cased text of cell i contains one of the
// keywords (already lower-cased, none empty).  With `lower` null the texts
// are taken as already lower-cased.  Cells that need the interpreter to
// lower-case them get fallback[i] = 1 and no verdict.
void keyword_hits(const Cell* cells, size_t n, const uint32_t* lower, const Cell* keywords, size_t k, uint8_t* hit,
                  uint8_t* fallback);

// For each row, the position of the nearest present cell at or above it
// (present[i] != 0), or the row itself when there is none.
void fill_positions(const uint8_t* present, size_t n, int64_t* out);

}  // namespace tidyrun::kern
