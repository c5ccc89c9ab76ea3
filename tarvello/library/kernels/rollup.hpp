// Native pass of the hierarchical rollup: the groups of every level of a
// path of factorized key columns, their row counts and column sums, and the
// node identifiers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace library::kern {

struct PathLevel {
  const int64_t* codes;                   // per row: index into texts, -1 for a missing key
  const std::vector<std::string>* texts;  // text form of each distinct key, in key order
};

struct Input {
  size_t n_rows = 0;
  std::vector<PathLevel> levels;
  std::vector<const int64_t*> int_columns;   // summed as integers
  std::vector<const double*> float_columns;  // summed skipping NaN
  const std::string* root_label = nullptr;   // when the root label is text
  unsigned threads = 1;                      // the counts and each column's sums side by side
};

struct LevelGroups {
  std::vector<int64_t> parent;     // group of the level above (-1 on the first level)
  std::vector<int64_t> key;        // key code of this level
  std::vector<int64_t> count;      // rows in the group
  std::vector<int64_t> int_sums;   // [column * groups + group]
  std::vector<double> float_sums;  // [column * groups + group]
  std::vector<std::string> ids;    // node identifiers
  size_t size() const { return key.size(); }
};

// Groups of each level, ordered by key (the level above first, then this
// level's key), rows with a missing key at or above the level left out.
//
// Identifiers: each key text with "\" and "/" escaped by a backslash, joined
// with "/" from the first level down, so distinct key paths never share an
// identifier.  The one identifier that equals the root label (if any) gets a
// trailing lone backslash, which no escaped path can end with, so no node is
// mistaken for the root.
std::vector<LevelGroups> rollup(const Input& in);

// Dense codes of 64-bit values (object identities, for instance) in order of
// first appearance: codes[r] receives the code of values[r]; the result holds
// the position of each distinct value's first occurrence.
std::vector<int64_t> first_seen_codes(const uint64_t* values, size_t n, int64_t* codes);

// Dense codes of texts, numbered in the sorted order of the distinct texts
// (byte order of their UTF-8, which is the order of their code points):
// codes[r] receives the number of cells[r], or -1 where present[r] is 0.
// Texts are told apart by content.  The result holds, by number, the
// position of each distinct text's first occurrence.
std::vector<int64_t> sorted_text_codes(const std::string_view* cells, const uint8_t* present, size_t n, int64_t* codes);

// codes[r] = table[codes[r]] for every row.
void remap_codes(int64_t* codes, size_t n, const int64_t* table);

// The escaped form of one key text.
std::string escape_key(const std::string& text);

}  // namespace library::kern
