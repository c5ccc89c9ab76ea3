/*
 * Carries a text column to 0/1 indicator values without touching Python. tokenize gives each
 * distinct token a number and lists the numbers row by row; the caller then supplies one label per
 * distinct token. index_labels numbers the labels, row_labels lists and counts them per row,
 * keep_labels selects among them and long_values fills the output. Rows are stored as offsets into
 * one flat array, row i running from start[i] up to start[i + 1].
 */
#include "kernels/labels.hpp"

#include <algorithm>
#include <unordered_map>

#include <tvk/utf8.hpp>

namespace nlp::kern {

namespace {

// Matches "nan" in either case but does not trim, so " nan" is not a match.
bool is_nan_text(std::string_view s) {
  if (s.size() != 3) return false;
  auto low = [](char c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); };
  return low(s[0]) == 'n' && low(s[1]) == 'a' && low(s[2]) == 'n';
}

}  // namespace

// The limit counts the present cells found, not the rows scanned, so missing cells do not use it
// up.
std::vector<int64_t> first_present(const TextColumn& col, int64_t limit) {
  std::vector<int64_t> rows;
  for (int64_t i = 0; i < col.n && static_cast<int64_t>(rows.size()) < limit; ++i) {
    if (col.present(i)) rows.push_back(i);
  }
  return rows;
}

// Ties go to the separator met first, with positions running on across the pieces: "a;b,c" has one
// of each and gives ';'. Without a candidate the result is 0, which tokenize takes as "do not
// split".
char most_common_separator(const std::vector<std::string_view>& pieces) {
  const char candidates[3] = {',', ';', '|'};
  int64_t counts[3] = {0, 0, 0};
  int64_t first_seen[3] = {-1, -1, -1};
  int64_t position = 0;
  for (std::string_view piece : pieces) {
    for (char c : piece) {
      for (int k = 0; k < 3; ++k) {
        if (c == candidates[k]) {
          if (counts[k]++ == 0) first_seen[k] = position;
        }
      }
      ++position;
    }
  }
  int best = -1;
  for (int k = 0; k < 3; ++k) {
    if (counts[k] == 0) continue;
    if (best < 0 || counts[k] > counts[best] || (counts[k] == counts[best] && first_seen[k] < first_seen[best])) {
      best = k;
    }
  }
  return best < 0 ? 0 : candidates[best];
}

std::string_view strip(std::string_view text) { return tvk::strip(text); }

Tokens tokenize(const TextColumn& col, char sep) {
  Tokens out;
  out.row_start.assign(static_cast<size_t>(col.n) + 1, 0);
  // Keys are views into the column's text; ids follow first appearance and equal the token's
  // position in `distinct`.
  std::unordered_map<std::string_view, int32_t> ids;
  auto intern = [&](std::string_view token) {
    auto [it, fresh] = ids.try_emplace(token, static_cast<int32_t>(out.distinct.size()));
    if (fresh) out.distinct.push_back(token);
    return it->second;
  };
  for (int64_t i = 0; i < col.n; ++i) {
    // Set before missing cells are skipped, so such a row gets an empty range and the offsets stay
    // in step.
    out.row_start[i] = static_cast<int64_t>(out.row_tokens.size());
    if (!col.present(i)) continue;
    const std::string_view text = col.cell(i);
    // A cell reading "nan" still registers its token but adds nothing to its row. `distinct` can
    // therefore hold tokens that no row carries.
    const bool carries = !is_nan_text(text) && !strip(text).empty();
    auto take = [&](std::string_view piece) {
      piece = strip(piece);
      if (piece.empty()) return;
      int32_t id = intern(piece);
      if (carries) out.row_tokens.push_back(id);
    };
    if (sep == 0) {
      take(text);
    } else {
      size_t from = 0;
      while (true) {
        size_t at = text.find(sep, from);
        // Empty pieces are dropped in `take`, so "a,,b," gives just a and b.
        take(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        from = at + 1;
      }
    }
  }
  out.row_start[col.n] = static_cast<int64_t>(out.row_tokens.size());
  return out;
}

LabelIndex index_labels(const std::vector<std::string>& token_labels) {
  LabelIndex out;
  out.sorted = token_labels;
  std::sort(out.sorted.begin(), out.sorted.end());
  out.sorted.erase(std::unique(out.sorted.begin(), out.sorted.end()), out.sorted.end());
  std::unordered_map<std::string_view, int32_t> ids;
  // The keys view the strings in `out.sorted`, so this must follow the sort and erase. Token
  // labels cat, ant, cat give sorted ant, cat and of_token 1, 0, 1.
  for (size_t k = 0; k < out.sorted.size(); ++k) ids.emplace(out.sorted[k], static_cast<int32_t>(k));
  out.of_token.reserve(token_labels.size());
  for (const auto& label : token_labels) out.of_token.push_back(ids.at(label));
  return out;
}

RowLabels row_labels(const Tokens& tokens, const std::vector<int32_t>& label_of_token, size_t n_labels) {
  RowLabels out;
  // Needs at least the one closing offset that tokenize always writes; an empty vector would make
  // the subtraction wrap.
  const size_t n = tokens.row_start.size() - 1;
  out.start.assign(n + 1, 0);
  out.totals.assign(n_labels, 0);
  out.ids.reserve(tokens.row_tokens.size());
  // Remembers the last row that counted each label, so repeats are spotted without clearing a set
  // per row. Totals are thus numbers of rows: a row a,a,b adds one to a and one to b.
  std::vector<int64_t> last_row(n_labels, -1);
  for (size_t i = 0; i < n; ++i) {
    out.start[i] = static_cast<int64_t>(out.ids.size());
    for (int64_t k = tokens.row_start[i]; k < tokens.row_start[i + 1]; ++k) {
      const int32_t label = label_of_token[tokens.row_tokens[k]];
      if (last_row[label] == static_cast<int64_t>(i)) continue;  // once per row
      last_row[label] = static_cast<int64_t>(i);
      out.ids.push_back(label);
      ++out.totals[label];
    }
  }
  out.start[n] = static_cast<int64_t>(out.ids.size());
  return out;
}

size_t carried_labels(const std::vector<int64_t>& totals) {
  return static_cast<size_t>(std::count_if(totals.begin(), totals.end(), [](int64_t t) { return t > 0; }));
}

// A negative limit returns the carried labels in id order, which is alphabetical by bytes;
// otherwise the most frequent come first and the stable sort keeps ties in id order. Totals
// 2,0,5,2 give 0,2,3 without a limit and 2,0 with a limit of 2.
std::vector<int32_t> keep_labels(const std::vector<int64_t>& totals, int64_t limit) {
  std::vector<int32_t> order;
  for (size_t k = 0; k < totals.size(); ++k) {
    if (totals[k] > 0) order.push_back(static_cast<int32_t>(k));
  }
  if (limit < 0) return order;
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return totals[a] > totals[b]; });
  if (static_cast<size_t>(limit) < order.size()) order.resize(static_cast<size_t>(limit));
  return order;
}

void long_values(const RowLabels& rows, const std::vector<int32_t>& kept, int64_t n, int64_t* out) {
  std::fill(out, out + n * static_cast<int64_t>(kept.size()), int64_t{0});
  // Maps a label id to its output block, -1 marking labels that were not kept.
  std::vector<int64_t> block(rows.totals.size(), -1);
  for (size_t j = 0; j < kept.size(); ++j) block[kept[j]] = static_cast<int64_t>(j);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t k = rows.start[i]; k < rows.start[i + 1]; ++k) {
      const int64_t j = block[rows.ids[k]];
      // With n = 3, the second kept label in row 2 lands at 1 * 3 + 2 = 5.
      if (j >= 0) out[j * n + i] = 1;
    }
  }
}

}  // namespace nlp::kern
