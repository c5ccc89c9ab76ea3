#include "kernels/rollup.hpp"

#include <tvk/pool.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>

namespace library::kern {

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

uint64_t mix(uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  return v;
}

}  // namespace

std::vector<int64_t> first_seen_codes(const uint64_t* values, size_t n, int64_t* codes) {
  std::vector<int64_t> first;
  // Open addressing on the value, grown at half load.
  size_t capacity = 1024;
  std::vector<uint64_t> keys(capacity);
  std::vector<int64_t> slots(capacity, kNone);
  uint64_t last_value = 0;
  int64_t last_code = kNone;
  for (size_t r = 0; r < n; ++r) {
    const uint64_t v = values[r];
    if (last_code != kNone && v == last_value) {
      codes[r] = last_code;
      continue;
    }
    size_t mask = capacity - 1, i = mix(v) & mask;
    while (slots[i] != kNone && keys[i] != v) i = (i + 1) & mask;
    if (slots[i] == kNone) {
      slots[i] = static_cast<int64_t>(first.size());
      keys[i] = v;
      first.push_back(static_cast<int64_t>(r));
      if (first.size() * 2 > capacity) {
        std::vector<uint64_t> old_keys(capacity * 2);
        std::vector<int64_t> old_slots(capacity * 2, kNone);
        old_keys.swap(keys);
        old_slots.swap(slots);
        capacity *= 2;
        mask = capacity - 1;
        for (size_t k = 0; k < old_slots.size(); ++k) {
          if (old_slots[k] == kNone) continue;
          size_t j = mix(old_keys[k]) & mask;
          while (slots[j] != kNone) j = (j + 1) & mask;
          slots[j] = old_slots[k];
          keys[j] = old_keys[k];
        }
        i = mix(v) & mask;
        while (keys[i] != v || slots[i] == kNone) i = (i + 1) & mask;
      }
    }
    last_value = v;
    last_code = slots[i];
    codes[r] = last_code;
  }
  return first;
}

namespace {

// One slot of the text table: the hash, the code, and short texts inline,
// so that most lookups touch one cache line.
struct TextSlot {
  uint64_t hash;
  int64_t code;  // -1: empty
  uint8_t size;  // inline size, or kLong
  char text[15];
};
static_assert(sizeof(TextSlot) == 32);
constexpr uint8_t kLong = 0xff;

bool same_text(const TextSlot& slot, uint64_t h, std::string_view text, const std::vector<std::string_view>& reps) {
  if (slot.hash != h) return false;
  if (slot.size != kLong) return slot.size == text.size() && std::memcmp(slot.text, text.data(), text.size()) == 0;
  return reps[static_cast<size_t>(slot.code)] == text;
}

}  // namespace

std::vector<int64_t> sorted_text_codes(const std::string_view* cells, const uint8_t* present, size_t n,
                                       int64_t* codes) {
  // The hashes first, in row order: the texts are read once, in sequence.
  const std::hash<std::string_view> hash_of;
  std::vector<uint64_t> hashes(n);
  constexpr size_t kAhead = 16;
  for (size_t r = 0; r < n; ++r) {
    if (r + kAhead < n) __builtin_prefetch(cells[r + kAhead].data());
    hashes[r] = present[r] ? mix(hash_of(cells[r])) : 0;
  }
  // Open addressing on the content, grown at half load; the slot of a row a
  // few rows ahead is fetched while this one is looked up.
  std::vector<int64_t> first;
  std::vector<std::string_view> reps;  // the first text of each code
  size_t capacity = 1024, mask = capacity - 1;
  std::vector<TextSlot> slots(capacity);
  auto clear = [](std::vector<TextSlot>& table) {
    for (auto& slot : table) slot.code = -1;
  };
  clear(slots);
  std::string_view last;
  int64_t last_code = kNone;
  for (size_t r = 0; r < n; ++r) {
    if (r + kAhead < n) __builtin_prefetch(&slots[hashes[r + kAhead] & mask]);
    if (!present[r]) {
      codes[r] = kNone;
      continue;
    }
    const std::string_view text = cells[r];
    // The same cell storage as the row before (one object shared by many
    // rows, for instance) needs no lookup.
    if (last_code != kNone && text.data() == last.data() && text.size() == last.size()) {
      codes[r] = last_code;
      continue;
    }
    const uint64_t h = hashes[r];
    size_t i = h & mask;
    while (slots[i].code >= 0 && !same_text(slots[i], h, text, reps)) i = (i + 1) & mask;
    int64_t code = slots[i].code;
    if (code < 0) {
      code = static_cast<int64_t>(first.size());
      TextSlot& slot = slots[i];
      slot.hash = h;
      slot.code = code;
      if (text.size() <= sizeof(slot.text)) {
        slot.size = static_cast<uint8_t>(text.size());
        std::memcpy(slot.text, text.data(), text.size());
      } else {
        slot.size = kLong;
      }
      first.push_back(static_cast<int64_t>(r));
      reps.push_back(text);
      if (first.size() * 2 > capacity) {
        std::vector<TextSlot> grown(capacity * 2);
        clear(grown);
        capacity *= 2;
        mask = capacity - 1;
        for (const TextSlot& old : slots) {
          if (old.code < 0) continue;
          size_t j = old.hash & mask;
          while (grown[j].code >= 0) j = (j + 1) & mask;
          grown[j] = old;
        }
        slots.swap(grown);
      }
    }
    last = text;
    last_code = code;
    codes[r] = code;
  }
  // The distinct texts side by side, so that sorting them stays in cache.
  const size_t m = first.size();
  size_t bytes = 0;
  for (const auto& t : reps) bytes += t.size();
  std::string packed;
  packed.reserve(bytes);
  for (auto& t : reps) {
    const size_t at = packed.size();
    packed.append(t);
    t = std::string_view(packed.data() + at, t.size());
  }
  std::vector<int64_t> order(m), rank(m), sorted_first(m);
  for (size_t i = 0; i < m; ++i) order[i] = static_cast<int64_t>(i);
  std::sort(order.begin(), order.end(), [&](int64_t x, int64_t y) { return reps[x] < reps[y]; });
  for (size_t j = 0; j < m; ++j) {
    rank[order[j]] = static_cast<int64_t>(j);
    sorted_first[j] = first[order[j]];
  }
  for (size_t r = 0; r < n; ++r)
    if (codes[r] != kNone) codes[r] = rank[codes[r]];
  return sorted_first;
}

void remap_codes(int64_t* codes, size_t n, const int64_t* table) {
  for (size_t r = 0; r < n; ++r) codes[r] = table[codes[r]];
}

namespace {

// Dense rank of `combined` (UINT64_MAX never occurs) into group_of_row;
// returns the sorted distinct values.
std::vector<uint64_t> rank_keys(const std::vector<uint64_t>& combined, uint64_t domain, int64_t* group_of_row) {
  const size_t n = combined.size();
  std::vector<uint64_t> keys;
  if (domain <= std::max<uint64_t>(4 * static_cast<uint64_t>(n), 1u << 16) && n < INT32_MAX) {
    // Direct addressing: mark, number in key order, look up.
    std::vector<int32_t> slot(domain, -1);
    for (size_t r = 0; r < n; ++r) slot[combined[r]] = 0;
    for (uint64_t k = 0; k < domain; ++k) {
      if (slot[k] < 0) continue;
      slot[k] = static_cast<int32_t>(keys.size());
      keys.push_back(k);
    }
    for (size_t r = 0; r < n; ++r) group_of_row[r] = slot[combined[r]];
  } else {
    // Hashing in order of appearance, then the distinct keys sorted.
    std::vector<int64_t> first = first_seen_codes(combined.data(), n, group_of_row);
    const size_t m = first.size();
    std::vector<int64_t> order(m), rank(m);
    for (size_t i = 0; i < m; ++i) order[i] = static_cast<int64_t>(i);
    std::sort(order.begin(), order.end(),
              [&](int64_t x, int64_t y) { return combined[first[x]] < combined[first[y]]; });
    keys.resize(m);
    for (size_t j = 0; j < m; ++j) {
      rank[order[j]] = static_cast<int64_t>(j);
      keys[j] = combined[first[order[j]]];
    }
    remap_codes(group_of_row, n, rank.data());
  }
  return keys;
}

// Groups of one level before missing keys are taken out: every row has a
// group on every level, a missing key counting as one more key that sorts
// after all others.
struct RawLevel {
  std::vector<int64_t> parent, key;
  std::vector<int64_t> count, int_sums;
  std::vector<double> float_sums;
};

}  // namespace

std::vector<LevelGroups> rollup(const Input& in) {
  const size_t n = in.n_rows, depth = in.levels.size();
  const size_t n_int = in.int_columns.size(), n_float = in.float_columns.size();
  std::vector<LevelGroups> out(depth);
  if (depth == 0) return out;
  std::vector<uint64_t> width(depth);
  for (size_t d = 0; d < depth; ++d) width[d] = in.levels[d].texts->size() + 1;  // last: missing
  auto code_at = [&](size_t d, size_t r) -> uint64_t {
    const int64_t c = in.levels[d].codes[r];
    return c < 0 ? width[d] - 1 : static_cast<uint64_t>(c);
  };

  std::vector<RawLevel> raw(depth);
  std::vector<int64_t> finest_of_row(n);
  size_t finest_groups = 0;

  // The whole key path in one mixed-radix number when that space is small:
  // two passes over the rows give every level.
  const uint64_t limit = std::max<uint64_t>(4 * static_cast<uint64_t>(n), 1u << 16);
  uint64_t space = 1;
  bool direct = true;
  for (size_t d = 0; d < depth && direct; ++d) {
    if (space > limit / width[d])
      direct = false;
    else
      space *= width[d];
  }
  if (direct) {
    std::vector<uint64_t> combined(n);
    for (size_t r = 0; r < n; ++r) {
      uint64_t k = 0;
      for (size_t d = 0; d < depth; ++d) k = k * width[d] + code_at(d, r);
      combined[r] = k;
    }
    std::vector<uint64_t> keys = rank_keys(combined, space, finest_of_row.data());
    finest_groups = keys.size();
    // Level groups are runs of equal prefixes in the sorted finest keys.
    std::vector<uint64_t> stride(depth, 1);
    for (size_t d = depth - 1; d > 0; --d) stride[d - 1] = stride[d] * width[d];
    std::vector<int64_t> group_above(finest_groups, kNone), group_here(finest_groups);
    for (size_t d = 0; d < depth; ++d) {
      RawLevel& lv = raw[d];
      uint64_t last = UINT64_MAX;
      for (size_t f = 0; f < finest_groups; ++f) {
        const uint64_t prefix = keys[f] / stride[d];
        if (prefix != last) {
          lv.parent.push_back(group_above[f]);
          lv.key.push_back(static_cast<int64_t>(prefix % width[d]));
          last = prefix;
        }
        group_here[f] = static_cast<int64_t>(lv.key.size()) - 1;
      }
      group_above.swap(group_here);
    }
  } else {
    // Level by level: each row's group above and its key, densely ranked.
    std::vector<uint64_t> combined(n);
    std::vector<int64_t> above(n, 0);
    size_t n_above = 1;
    for (size_t d = 0; d < depth; ++d) {
      for (size_t r = 0; r < n; ++r) combined[r] = static_cast<uint64_t>(above[r]) * width[d] + code_at(d, r);
      std::vector<uint64_t> keys = rank_keys(combined, static_cast<uint64_t>(n_above) * width[d], finest_of_row.data());
      RawLevel& lv = raw[d];
      lv.parent.resize(keys.size());
      lv.key.resize(keys.size());
      for (size_t i = 0; i < keys.size(); ++i) {
        lv.parent[i] = d == 0 ? kNone : static_cast<int64_t>(keys[i] / width[d]);
        lv.key[i] = static_cast<int64_t>(keys[i] % width[d]);
      }
      n_above = keys.size();
      if (d + 1 < depth) above = finest_of_row;
    }
    finest_groups = n_above;
  }

  // Counts and sums: one pass over the rows for the finest level, then up
  // the parent links.
  {
    RawLevel& lv = raw[depth - 1];
    lv.count.assign(finest_groups, 0);
    lv.int_sums.assign(n_int * finest_groups, 0);
    lv.float_sums.assign(n_float * finest_groups, 0.0);
    const int64_t* g = finest_of_row.data();
    // The counts and each column's sums are separate tasks, each in row order.
    tvk::parallel_for(1 + n_int + n_float, in.threads, [&](size_t task) {
      if (task == 0) {
        for (size_t r = 0; r < n; ++r) ++lv.count[g[r]];
      } else if (task <= n_int) {
        const size_t c = task - 1;
        const int64_t* v = in.int_columns[c];
        uint64_t* sums = reinterpret_cast<uint64_t*>(lv.int_sums.data() + c * finest_groups);
        // Two's-complement wrap-around, as numpy's integer sums do.
        for (size_t r = 0; r < n; ++r) sums[g[r]] += static_cast<uint64_t>(v[r]);
      } else {
        const size_t c = task - 1 - n_int;
        const double* v = in.float_columns[c];
        double* sums = lv.float_sums.data() + c * finest_groups;
        for (size_t r = 0; r < n; ++r)
          if (!std::isnan(v[r])) sums[g[r]] += v[r];
      }
    });
  }
  for (size_t d = depth - 1; d > 0; --d) {
    RawLevel &child = raw[d], &lv = raw[d - 1];
    const size_t groups = lv.key.size(), children = child.key.size();
    lv.count.assign(groups, 0);
    lv.int_sums.assign(n_int * groups, 0);
    lv.float_sums.assign(n_float * groups, 0.0);
    for (size_t i = 0; i < children; ++i) {
      const size_t p = static_cast<size_t>(child.parent[i]);
      lv.count[p] += child.count[i];
      for (size_t c = 0; c < n_int; ++c)
        lv.int_sums[c * groups + p] = static_cast<int64_t>(static_cast<uint64_t>(lv.int_sums[c * groups + p]) +
                                                           static_cast<uint64_t>(child.int_sums[c * children + i]));
      for (size_t c = 0; c < n_float; ++c) lv.float_sums[c * groups + p] += child.float_sums[c * children + i];
    }
  }

  // Groups with a missing key, and everything below them, are no nodes.
  std::vector<int64_t> kept_above;
  for (size_t d = 0; d < depth; ++d) {
    const RawLevel& lv = raw[d];
    const size_t groups = lv.key.size();
    const int64_t missing = static_cast<int64_t>(width[d] - 1);
    std::vector<int64_t> kept(groups, kNone);
    LevelGroups& g = out[d];
    for (size_t i = 0; i < groups; ++i) {
      if (lv.key[i] == missing) continue;
      int64_t parent = kNone;
      if (d > 0) {
        parent = kept_above[lv.parent[i]];
        if (parent == kNone) continue;
      }
      kept[i] = static_cast<int64_t>(g.key.size());
      g.parent.push_back(parent);
      g.key.push_back(lv.key[i]);
      g.count.push_back(lv.count[i]);
    }
    const size_t m = g.key.size();
    g.int_sums.resize(n_int * m);
    g.float_sums.resize(n_float * m);
    for (size_t i = 0; i < groups; ++i) {
      if (kept[i] == kNone) continue;
      for (size_t c = 0; c < n_int; ++c) g.int_sums[c * m + kept[i]] = lv.int_sums[c * groups + i];
      for (size_t c = 0; c < n_float; ++c) g.float_sums[c * m + kept[i]] = lv.float_sums[c * groups + i];
    }
    kept_above.swap(kept);

    // Identifiers, from the escaped key texts.
    const auto& texts = *in.levels[d].texts;
    g.ids.resize(m);
    for (size_t i = 0; i < m; ++i) {
      std::string part = escape_key(texts[g.key[i]]);
      if (d == 0) {
        g.ids[i] = std::move(part);
      } else {
        const std::string& parent = out[d - 1].ids[g.parent[i]];
        std::string id;
        id.reserve(parent.size() + 1 + part.size());
        id.append(parent).push_back('/');
        id.append(part);
        g.ids[i] = std::move(id);
      }
    }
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

}  // namespace library::kern
