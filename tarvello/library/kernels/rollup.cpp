#include "kernels/rollup.hpp"

#include <algorithm>
#include <cmath>

namespace rollk {

std::string escape_key(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace {

constexpr int64_t kNone = -1;

// Assigns every row its group at this level from its group above and its
// key code; returns the sorted distinct combined keys.
std::vector<uint64_t> assign_groups(const std::vector<int64_t>& above, size_t n_above, const int64_t* codes,
                                    size_t n_keys, std::vector<int64_t>& group_of_row) {
  const size_t n = above.size();
  const uint64_t width = std::max<size_t>(n_keys, 1);
  const uint64_t domain = static_cast<uint64_t>(n_above) * width;
  std::vector<uint64_t> combined(n);
  for (size_t r = 0; r < n; ++r) {
    const int64_t g = above[r], c = codes[r];
    combined[r] = (g < 0 || c < 0) ? UINT64_MAX : static_cast<uint64_t>(g) * width + static_cast<uint64_t>(c);
  }
  std::vector<uint64_t> keys;
  if (domain <= std::max<uint64_t>(4 * static_cast<uint64_t>(n), 1u << 16)) {
    // Direct addressing: mark, number in key order, look up.
    std::vector<int64_t> slot(domain, kNone);
    for (uint64_t k : combined)
      if (k != UINT64_MAX) slot[k] = 0;
    for (uint64_t k = 0; k < domain; ++k) {
      if (slot[k] == kNone) continue;
      slot[k] = static_cast<int64_t>(keys.size());
      keys.push_back(k);
    }
    for (size_t r = 0; r < n; ++r) group_of_row[r] = combined[r] == UINT64_MAX ? kNone : slot[combined[r]];
  } else {
    keys.reserve(n);
    for (uint64_t k : combined)
      if (k != UINT64_MAX) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (size_t r = 0; r < n; ++r) {
      if (combined[r] == UINT64_MAX) {
        group_of_row[r] = kNone;
      } else {
        group_of_row[r] = std::lower_bound(keys.begin(), keys.end(), combined[r]) - keys.begin();
      }
    }
  }
  return keys;
}

}  // namespace

std::vector<LevelGroups> rollup(const Input& in) {
  const size_t n = in.n_rows;
  std::vector<LevelGroups> out(in.levels.size());
  std::vector<int64_t> above(n, 0), group_of_row(n, kNone);
  size_t n_above = 1;
  const size_t n_int = in.int_columns.size(), n_float = in.float_columns.size();

  for (size_t d = 0; d < in.levels.size(); ++d) {
    const PathLevel& level = in.levels[d];
    const size_t n_keys = level.texts->size();
    const uint64_t width = std::max<size_t>(n_keys, 1);
    std::vector<uint64_t> keys = assign_groups(above, n_above, level.codes, n_keys, group_of_row);
    const size_t groups = keys.size();
    LevelGroups& g = out[d];
    g.parent.resize(groups);
    g.key.resize(groups);
    for (size_t i = 0; i < groups; ++i) {
      g.parent[i] = d == 0 ? kNone : static_cast<int64_t>(keys[i] / width);
      g.key[i] = static_cast<int64_t>(keys[i] % width);
    }
    g.count.assign(groups, 0);
    g.int_sums.assign(n_int * groups, 0);
    g.float_sums.assign(n_float * groups, 0.0);
    for (size_t r = 0; r < n; ++r) {
      const int64_t gi = group_of_row[r];
      if (gi >= 0) ++g.count[gi];
    }
    for (size_t c = 0; c < n_int; ++c) {
      const int64_t* v = in.int_columns[c];
      int64_t* sums = g.int_sums.data() + c * groups;
      for (size_t r = 0; r < n; ++r) {
        const int64_t gi = group_of_row[r];
        // Two's-complement wrap-around, as numpy's integer sums do.
        if (gi >= 0) sums[gi] = static_cast<int64_t>(static_cast<uint64_t>(sums[gi]) + static_cast<uint64_t>(v[r]));
      }
    }
    for (size_t c = 0; c < n_float; ++c) {
      const double* v = in.float_columns[c];
      double* sums = g.float_sums.data() + c * groups;
      for (size_t r = 0; r < n; ++r) {
        const int64_t gi = group_of_row[r];
        if (gi >= 0 && !std::isnan(v[r])) sums[gi] += v[r];
      }
    }

    std::vector<std::string> escaped(n_keys);
    std::vector<char> needed(n_keys, 0);
    for (size_t i = 0; i < groups; ++i) needed[g.key[i]] = 1;
    for (size_t k = 0; k < n_keys; ++k)
      if (needed[k]) escaped[k] = escape_key((*level.texts)[k]);
    g.ids.resize(groups);
    for (size_t i = 0; i < groups; ++i) {
      const std::string& part = escaped[g.key[i]];
      if (d == 0) {
        g.ids[i] = part;
      } else {
        const std::string& parent = out[d - 1].ids[g.parent[i]];
        std::string id;
        id.reserve(parent.size() + 1 + part.size());
        id.append(parent).push_back('/');
        id.append(part);
        g.ids[i] = std::move(id);
      }
    }
    above.swap(group_of_row);
    n_above = groups;
  }

  // The identifier equal to the root label, at most one since identifiers
  // are unique, is told apart from the root.  Deeper identifiers were built
  // from the unmarked text, so they stay unique as well.
  if (in.root_label != nullptr) {
    for (auto& level : out)
      for (auto& id : level.ids)
        if (id == *in.root_label) id.push_back('\\');
  }
  return out;
}

}  // namespace rollk
