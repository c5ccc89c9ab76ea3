// Per-cell passes of the tidy engine.  See cell_text.hpp.
#include "cell_text.hpp"

#include <algorithm>
#include <thread>

namespace tidyrun::kern {

namespace {

// Cells per worker below which one thread does the whole column.
constexpr size_t kChunk = 65536;

// Splits [0, n) into at most eight contiguous ranges and returns once all are done. Each range has
// its own p below 8, and the workers share one body, so it may write only to its own cells or to
// storage picked by p.
template <class Body>
void parallel_chunks(size_t n, Body body) {
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  // With two or more hardware threads, 65536 cells give one part and run on the calling thread;
  // 65537 give two, of 32769 and 32768 cells. An empty column gives none and calls body(0, 0, 0).
  const size_t parts = std::min<size_t>(std::min<size_t>(hw, 8), (n + kChunk - 1) / kChunk);
  if (parts <= 1) {
    body(0, n, 0);
    return;
  }
  std::vector<std::thread> workers;
  const size_t per = (n + parts - 1) / parts;
  for (size_t p = 0; p < parts; ++p) {
    const size_t b = p * per, e = std::min(n, b + per);
    if (b >= e) break;
    workers.emplace_back([=, &body] { body(b, e, p); });
  }
  for (auto& w : workers) w.join();
}

}  // namespace

Outcome clean(Cell text, unsigned ops, const uint32_t* lower, std::string& out) {
  const size_t mark = out.size();
  const Cell s = (ops & kStrip) ? tvk::strip(text) : text;
  // Stripping only shortens a text, so comparing sizes is enough to detect it.
  bool changed = s.size() != text.size();
  bool in_space = false;
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    const auto b = static_cast<unsigned char>(s[i]);
    const uint32_t cp = b < 0x80 ? (++i, b) : tvk::decode(s, i);
    if ((ops & kSqueeze) && tvk::is_space(cp)) {
      // A single plain blank is already in its final form; a tab or a second blank is what makes
      // the text differ.
      if (in_space || cp != ' ') changed = true;
      if (!in_space) out.push_back(' ');
      in_space = true;
      continue;
    }
    in_space = false;
    if (ops & kLower) {
      if (cp < 0x80) {
        if (cp >= 'A' && cp <= 'Z') {
          out.push_back(static_cast<char>(cp + 32));
          changed = true;
          continue;
        }
      } else {
        const uint32_t low = cp < kLowerTableSize ? lower[cp] : kNoLower;
        if (low == kNoLower) {
          // Drops the part of this cell already written while keeping the texts of earlier cells
          // in the same buffer.
          out.resize(mark);
          return Outcome::fallback;
        }
        if (low != cp) {
          tvk::append_utf8(low, out);
          changed = true;
          continue;
        }
      }
    }
    out.append(s.data() + at, i - at);
  }
  if (!changed) {
    out.resize(mark);
    return Outcome::same;
  }
  return Outcome::changed;
}

void clean_cells(const Cell* cells, const uint8_t* active, size_t n, unsigned ops, const uint32_t* lower,
                 Cleaned& out) {
  out.outcome.assign(n, Outcome::same);
  out.start.assign(n + 1, 0);
  std::vector<std::string> parts(8);
  std::vector<size_t> part_of(n + 1, 0);
  parallel_chunks(n, [&](size_t b, size_t e, size_t p) {
    std::string& bytes = parts[p];
    for (size_t i = b; i < e; ++i) {
      // Recorded for skipped and unchanged cells too, which gives them empty ranges and keeps
      // start[i + 1] valid as the end of cell i.
      out.start[i] = bytes.size();
      part_of[i] = p;
      if (active[i]) out.outcome[i] = clean(cells[i], ops, lower, bytes);
    }
  });
  // Join the workers' buffers and shift each cell's start to match.
  std::vector<size_t> base(parts.size(), 0);
  size_t total = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    base[p] = total;
    total += parts[p].size();
  }
  out.bytes.clear();
  out.bytes.reserve(total);
  for (auto& part : parts) out.bytes += part;
  // If two parts hold 10 and 4 bytes, the first cell of the second moves from 0 to 10, which is
  // also where the last cell of the first part ends; start[n] becomes 14.
  for (size_t i = 0; i < n; ++i) out.start[i] += base[part_of[i]];
  out.start[n] = total;
}

void keyword_hits(const Cell* cells, size_t n, const uint32_t* lower, const Cell* keywords, size_t k, uint8_t* hit,
                  uint8_t* fallback) {
  parallel_chunks(n, [&](size_t b, size_t e, size_t) {
    std::string low;
    for (size_t i = b; i < e; ++i) {
      hit[i] = 0;
      fallback[i] = 0;
      Cell text = cells[i];
      if (lower != nullptr) {
        low.clear();
        const Outcome o = clean(text, kLower, lower, low);
        if (o == Outcome::fallback) {
          fallback[i] = 1;
          continue;
        }
        // The view points into low, so it holds only until the next cell clears that buffer.
        if (o == Outcome::changed) text = low;
      }
      for (size_t j = 0; j < k; ++j) {
        if (text.find(keywords[j]) != Cell::npos) {
          hit[i] = 1;
          break;
        }
      }
    }
  });
}

// Runs in one pass on one thread because each row depends on the last present row before it: flags
// 0, 1, 0, 0, 1 give 0, 1, 1, 1, 4.
void fill_positions(const uint8_t* present, size_t n, int64_t* out) {
  int64_t last = -1;
  for (size_t i = 0; i < n; ++i) {
    if (present[i]) last = static_cast<int64_t>(i);
    out[i] = last >= 0 ? last : static_cast<int64_t>(i);
  }
}

}  // namespace tidyrun::kern
