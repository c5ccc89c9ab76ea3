// Label binarization passes over a column of UTF-8 texts: separator
// detection, splitting into tokens, per-row label sets, label ranking and the
// indicator values of the long table.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nlp::kern {

// A column of n texts in one buffer: cell i is data[offsets[i], offsets[i+1]);
// missing[i] != 0 marks a missing cell (its text is ignored).
struct TextColumn {
  const int64_t* offsets = nullptr;
  const char* data = nullptr;
  const uint8_t* missing = nullptr;
  int64_t n = 0;
  std::string_view cell(int64_t i) const {
    return {data + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
  }
  bool present(int64_t i) const { return missing[i] == 0; }
};

// Rows of the first `limit` non-missing cells, in row order.
std::vector<int64_t> first_present(const TextColumn& col, int64_t limit);

// The separator among ',', ';' and '|' occurring most often in `pieces` read
// in order as one text; among equal counts the one seen first.  0: none.
char most_common_separator(const std::vector<std::string_view>& pieces);

// `text` without the leading and trailing characters the interpreter calls
// white space.
std::string_view strip(std::string_view text);

// Distinct tokens of the column and, per row, the tokens of the cells that
// carry labels (not missing, not "nan" in any letter case, not blank).
struct Tokens {
  std::vector<std::string_view> distinct;  // first-seen order; views into the column
  std::vector<int64_t> row_start;          // n + 1 offsets into row_tokens
  std::vector<int32_t> row_tokens;
};
// Splits every non-missing cell at `sep` (0: the whole cell is one piece),
// strips the pieces and keeps the non-empty ones.
Tokens tokenize(const TextColumn& col, char sep);

// Distinct labels in ascending (code point) order and the label id of each
// token, from the label text of every token.
struct LabelIndex {
  std::vector<std::string> sorted;
  std::vector<int32_t> of_token;
};
LabelIndex index_labels(const std::vector<std::string>& token_labels);

// Per row the distinct label ids it carries, and per label the number of rows
// carrying it.
struct RowLabels {
  std::vector<int64_t> start;  // n + 1
  std::vector<int32_t> ids;
  std::vector<int64_t> totals;
};
RowLabels row_labels(const Tokens& tokens, const std::vector<int32_t>& label_of_token, size_t n_labels);

// Number of labels carried by at least one row.
size_t carried_labels(const std::vector<int64_t>& totals);

// The labels kept among those carried by some row: with limit < 0 all of them
// in ascending order; otherwise the `limit` labels with the largest totals,
// largest first, equal totals in ascending label order.
std::vector<int32_t> keep_labels(const std::vector<int64_t>& totals, int64_t limit);

// Indicator values of the long table, label block by label block:
// out[j * n + i] = 1 when row i carries kept[j], else 0.
void long_values(const RowLabels& rows, const std::vector<int32_t>& kept, int64_t n, int64_t* out);

}  // namespace nlp::kern
