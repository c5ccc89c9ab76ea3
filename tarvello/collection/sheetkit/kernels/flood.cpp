// Group labelling over runs: every column is cut into runs of filled cells,
// runs of neighbouring columns that share a row are joined (union-find), and
// each group keeps its bounds and its first run in row-major order.  The
// work grows with the number of runs, not with the number of cells.
#include "kernels/flood.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace sheetkit::kern {

namespace {

struct Run {
  int64_t start, end;  // inclusive rows
};

inline bool filled(const Column& c, int64_t r) {
  const auto* p = static_cast<const unsigned char*>(c.data) + r * c.stride;
  switch (c.kind) {
    case Column::Kind::all_filled:
      return true;
    case Column::Kind::flags:
      return *p != 0;
    case Column::Kind::f64: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return !std::isnan(v);
    }
    case Column::Kind::f32: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return !std::isnan(v);
    }
    case Column::Kind::time64: {
      int64_t v;
      std::memcpy(&v, p, sizeof v);
      return v != std::numeric_limits<int64_t>::min();
    }
  }
  return false;
}

// Contiguous flag bytes: skips empty stretches eight cells at a time.
void flag_runs(const unsigned char* flags, int64_t rows, std::vector<Run>& out) {
  int64_t r = 0;
  while (r < rows) {
    while (r + 8 <= rows) {
      uint64_t word;
      std::memcpy(&word, flags + r, sizeof word);
      if (word != 0) break;
      r += 8;
    }
    while (r < rows && flags[r] == 0) ++r;
    if (r >= rows) break;
    const int64_t start = r;
    while (r + 8 <= rows) {
      uint64_t word;
      std::memcpy(&word, flags + r, sizeof word);
      // Every byte nonzero: no zero byte in the word.
      if (((word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL) != 0) break;
      r += 8;
    }
    while (r < rows && flags[r] != 0) ++r;
    out.push_back({start, r - 1});
  }
}

void column_runs(const Column& c, int64_t rows, std::vector<Run>& out) {
  if (rows <= 0) return;
  if (c.kind == Column::Kind::all_filled) {
    out.push_back({0, rows - 1});
    return;
  }
  if (c.kind == Column::Kind::flags && c.stride == 1) {
    flag_runs(static_cast<const unsigned char*>(c.data), rows, out);
    return;
  }
  int64_t r = 0;
  while (r < rows) {
    while (r < rows && !filled(c, r)) ++r;
    if (r >= rows) break;
    const int64_t start = r;
    while (r < rows && filled(c, r)) ++r;
    out.push_back({start, r - 1});
  }
}

int64_t find(std::vector<int64_t>& parent, int64_t x) {
  while (parent[static_cast<size_t>(x)] != x) {
    auto& p = parent[static_cast<size_t>(x)];
    p = parent[static_cast<size_t>(p)];
    x = p;
  }
  return x;
}

void join(std::vector<int64_t>& parent, int64_t a, int64_t b) {
  a = find(parent, a);
  b = find(parent, b);
  if (a == b) return;
  if (a < b) std::swap(a, b);
  parent[static_cast<size_t>(a)] = b;
}

struct Group {
  Box box;
  int64_t first_row, first_col;
};

}  // namespace

std::vector<Box> group_boxes(const std::vector<Column>& columns, int64_t rows) {
  std::vector<Run> runs;
  std::vector<size_t> begin(columns.size() + 1, 0);
  for (size_t c = 0; c < columns.size(); ++c) {
    begin[c] = runs.size();
    column_runs(columns[c], rows, runs);
  }
  begin[columns.size()] = runs.size();

  std::vector<int64_t> parent(runs.size());
  for (size_t k = 0; k < runs.size(); ++k) parent[k] = static_cast<int64_t>(k);
  // Runs of neighbouring columns touch through a side when their rows meet.
  for (size_t c = 1; c < columns.size(); ++c) {
    size_t a = begin[c - 1], b = begin[c];
    const size_t a_end = begin[c], b_end = begin[c + 1];
    while (a < a_end && b < b_end) {
      if (runs[a].start <= runs[b].end && runs[b].start <= runs[a].end)
        join(parent, static_cast<int64_t>(a), static_cast<int64_t>(b));
      if (runs[a].end < runs[b].end)
        ++a;
      else
        ++b;
    }
  }

  std::vector<int64_t> slot(runs.size(), -1);
  std::vector<Group> groups;
  for (size_t c = 0; c < columns.size(); ++c) {
    const auto col = static_cast<int64_t>(c);
    for (size_t k = begin[c]; k < begin[c + 1]; ++k) {
      const auto root = static_cast<size_t>(find(parent, static_cast<int64_t>(k)));
      const Run& run = runs[k];
      if (slot[root] < 0) {
        slot[root] = static_cast<int64_t>(groups.size());
        groups.push_back({{run.start, col, run.end, col}, run.start, col});
        continue;
      }
      Group& g = groups[static_cast<size_t>(slot[root])];
      g.box.top = std::min(g.box.top, run.start);
      g.box.bottom = std::max(g.box.bottom, run.end);
      g.box.right = std::max(g.box.right, col);
      // Columns are visited left to right: a run starting higher up is the
      // group's new first cell; one on the same row is further right.
      if (run.start < g.first_row) {
        g.first_row = run.start;
        g.first_col = col;
      }
    }
  }
  std::sort(groups.begin(), groups.end(), [](const Group& x, const Group& y) {
    return x.first_row != y.first_row ? x.first_row < y.first_row : x.first_col < y.first_col;
  });
  std::vector<Box> boxes;
  boxes.reserve(groups.size());
  for (const Group& g : groups) boxes.push_back(g.box);
  return boxes;
}

}  // namespace sheetkit::kern
