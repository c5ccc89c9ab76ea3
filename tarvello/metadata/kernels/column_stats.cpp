#include "column_stats.hpp"

#include <tvk/table_memory.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace metadata::kern {

namespace {

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Open-addressing set of 64-bit keys; 0 is tracked beside the table.  Kept
// at most a quarter full, so that most probes end at the first slot.
class KeySet {
 public:
  KeySet() : slots_(1024, 0), mask_(1023) {}
  void insert(uint64_t key) {
    if (key == 0) {
      has_zero_ = true;
      return;
    }
    size_t i = mix64(key) & mask_;
    while (true) {
      uint64_t s = slots_[i];
      if (s == key) return;
      if (s == 0) {
        slots_[i] = key;
        if (++size_ * 4 > slots_.size()) grow();
        return;
      }
      i = (i + 1) & mask_;
    }
  }
  int64_t size() const { return static_cast<int64_t>(size_) + (has_zero_ ? 1 : 0); }

 private:
  void grow() {
    std::vector<uint64_t> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, 0);
    mask_ = slots_.size() - 1;
    for (uint64_t k : old) {
      if (k == 0) continue;
      size_t i = mix64(k) & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = k;
    }
  }
  std::vector<uint64_t> slots_;
  size_t mask_;
  size_t size_ = 0;
  bool has_zero_ = false;
};

// Number of distinct 64-bit keys, for many of them: one table sized for
// all keys at once (never grown).  The slots of the keys some way ahead are
// fetched while the current key is entered, so the cache misses overlap.
int64_t distinct_of_many(const std::vector<uint64_t>& keys) {
  const size_t n = keys.size();
  size_t capacity = 1024;
  while (capacity < 2 * n) capacity <<= 1;
  tvk::ZeroedArray<uint64_t> table(capacity);
  const size_t mask = capacity - 1;
  int64_t distinct = 0;
  bool zero = false;
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < std::min(n, kAhead); ++i) __builtin_prefetch(&table[mix64(keys[i]) & mask]);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&table[mix64(keys[i + kAhead]) & mask]);
    const uint64_t key = keys[i];
    if (key == 0) {
      zero = true;
      continue;
    }
    size_t j = mix64(key) & mask;
    while (true) {
      const uint64_t slot = table[j];
      if (slot == key) break;
      if (slot == 0) {
        table[j] = key;
        ++distinct;
        break;
      }
      j = (j + 1) & mask;
    }
  }
  return distinct + (zero ? 1 : 0);
}

// Above this many values the cache-sized hash set is tried first.
constexpr int64_t kManyValues = 1 << 16;
// Distinct values the cache-sized hash set holds before the table for many takes over.
constexpr int64_t kFewDistinct = 1 << 14;

template <class T>
bool is_missing(T v, Elem elem) {
  if constexpr (std::is_floating_point_v<T>) {
    (void)elem;
    return std::isnan(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return elem == Elem::datetime && v == std::numeric_limits<int64_t>::min();
  } else {
    (void)v;
    (void)elem;
    return false;
  }
}

template <class T>
uint64_t key_of(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    double d = static_cast<double>(v);
    if (d == 0.0) d = 0.0;  // -0.0 and 0.0 are one value
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

template <class T>
NumericStats run(const T* v, const uint8_t* mask, int64_t n, Elem elem, bool count_distinct, bool want_bounds) {
  NumericStats out;
  T lo{}, hi{};
  int64_t valid = 0;
  for (int64_t i = 0; i < n; ++i) {
    if ((mask && mask[i]) || is_missing(v[i], elem)) {
      ++out.missing;
      continue;
    }
    T x = v[i];
    if (valid == 0) {
      lo = hi = x;
      out.argmin = out.argmax = i;
    } else if (want_bounds) {
      if (x < lo) {
        lo = x;
        out.argmin = i;
      }
      if (hi < x) {
        hi = x;
        out.argmax = i;
      }
    }
    ++valid;
  }
  if (!want_bounds) out.argmin = out.argmax = -1;
  if (!count_distinct) return out;
  if (valid == 0) {
    out.distinct = 0;
    return out;
  }
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
    // One flag for every value the type can hold.
    std::vector<uint8_t> seen(size_t{1} << (8 * sizeof(T)), 0);
    int64_t count = 0;
    for (int64_t i = 0; i < n; ++i) {
      if (mask && mask[i]) continue;
      uint8_t& flag = seen[static_cast<std::make_unsigned_t<T>>(v[i])];
      count += flag ^ 1;
      flag = 1;
    }
    out.distinct = count;
    return out;
  } else if constexpr (std::is_integral_v<T>) {
    if (want_bounds) {
      // Dense ranges are counted with a bitmap instead of a hash set.
      uint64_t span = static_cast<uint64_t>(key_of(hi) - key_of(lo));
      if (span < static_cast<uint64_t>(valid) * 8 + 4096) {
        std::vector<uint64_t> bits(span / 64 + 1, 0);
        int64_t count = 0;
        uint64_t base = key_of(lo);
        for (int64_t i = 0; i < n; ++i) {
          if ((mask && mask[i]) || is_missing(v[i], elem)) continue;
          uint64_t k = key_of(v[i]) - base;
          uint64_t& word = bits[k >> 6];
          uint64_t bit = 1ULL << (k & 63);
          if (!(word & bit)) {
            word |= bit;
            ++count;
          }
        }
        out.distinct = count;
        return out;
      }
    }
  }
  if (valid >= kManyValues) {
    // Few distinct values fit a small hash set that stays in the cache; the
    // table for many is for the columns that outgrow it.
    KeySet few;
    bool fits = true;
    for (int64_t i = 0; i < n && fits; ++i) {
      if ((mask && mask[i]) || is_missing(v[i], elem)) continue;
      few.insert(key_of(v[i]));
      fits = few.size() <= kFewDistinct;
    }
    if (fits) {
      out.distinct = few.size();
      return out;
    }
    std::vector<uint64_t> keys;
    keys.reserve(static_cast<size_t>(valid));
    for (int64_t i = 0; i < n; ++i) {
      if ((mask && mask[i]) || is_missing(v[i], elem)) continue;
      keys.push_back(key_of(v[i]));
    }
    out.distinct = distinct_of_many(keys);
    return out;
  }
  KeySet set;
  for (int64_t i = 0; i < n; ++i) {
    if ((mask && mask[i]) || is_missing(v[i], elem)) continue;
    set.insert(key_of(v[i]));
  }
  out.distinct = set.size();
  return out;
}

inline uint64_t read64(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// A text as the distinct count sees it: its bytes and a tag (the character
// width) that equal texts share.
struct Text {
  const uint8_t* data = nullptr;
  uint64_t bytes = 0;
  uint64_t tag = 0;
  bool present = false;
};

// The first min(len, 8) bytes of p as a little-endian number, the rest
// zero; it reads no byte past p + len.
inline uint64_t head_bytes(const uint8_t* p, size_t len) {
  if (len >= 8) return read64(p);
  if (len >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + len - 4, 4);
    return static_cast<uint64_t>(lo) | (static_cast<uint64_t>(hi) << ((len - 4) * 8));
  }
  if (len == 0) return 0;
  return static_cast<uint64_t>(p[0]) | (static_cast<uint64_t>(p[len / 2]) << (len / 2 * 8)) |
         (static_cast<uint64_t>(p[len - 1]) << ((len - 1) * 8));
}

// Hash of a text whose first bytes `head` (head_bytes) are already read.
uint64_t hash_bytes(const uint8_t* p, size_t len, uint64_t head) {
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ (len * 0xff51afd7ed558ccdULL);
  if (len <= 8) return mix64(h ^ head);
  h = mix64(h ^ head);
  size_t at = 8;
  for (; at + 8 <= len; at += 8) h = mix64(h ^ read64(p + at));
  // The last bytes, read as the word ending at the text's end.
  if (at < len) h = mix64(h ^ read64(p + len - 8));
  return mix64(h);
}

bool same_bytes(const uint8_t* a, const uint8_t* b, size_t len) {
  while (len >= 8) {
    if (read64(a) != read64(b)) return false;
    a += 8;
    b += 8;
    len -= 8;
  }
  for (size_t k = 0; k < len; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

// Rows of a text column read and hashed at a time.
constexpr int64_t kTextBlock = 32;

// Distinct texts by content.  `source.cell(r)` gives row r and
// `source.block(start, count, texts)` a block of rows, false when one of
// them is neither a text nor missing; equal texts have equal tags.  A slot
// holds the row of the text it stands for, a part of the text's hash, its
// length and its first 8 bytes, so that a probe reads the slot only, and
// the text's other bytes when everything else matches.  The hashes of the
// next block of rows are taken and their slots fetched while the current
// block is entered, in row order.
template <class Row, class Source>
TextStats run_text(int64_t n, const Source& source) {
  TextStats out;
  struct Slot {
    Row row = 0;         // row + 1; 0: empty
    uint16_t check = 0;  // the hash's top 16 bits
    uint8_t len = 0;     // bytes, or 255 for 255 and more
    uint8_t tag = 0;
    uint64_t head = 0;  // the first 8 bytes: short texts compare without reading their bytes
  };
  static const uint8_t empty = 0;
  auto text_at = [&](int64_t r) {
    Text t = source.cell(r);
    if (t.data == nullptr) t.data = &empty;
    return t;
  };
  auto hash_of = [](const Text& t, uint64_t head) {
    return hash_bytes(t.data, static_cast<size_t>(t.bytes), head) ^ t.tag;
  };
  // While few texts are seen the table is a small one; past a cache-sized
  // table the next one holds every row (it never fills past half), so it is
  // filled once rather than rebuilt at every doubling.
  std::vector<Slot> small(1024);
  tvk::ZeroedArray<Slot> big;
  Slot* slots = small.data();
  size_t capacity = small.size(), mask = capacity - 1;
  size_t used = 0;
  auto grow = [&]() {
    std::vector<Slot> old(slots, slots + capacity);
    capacity *= 2;
    if (capacity > static_cast<size_t>(kFewDistinct) * 2) {
      while (capacity < 2 * static_cast<size_t>(n)) capacity <<= 1;
      big = tvk::ZeroedArray<Slot>(capacity);
      slots = big.data();
      // Many distinct texts: their first rows are kept without regrowing.
      out.first_rows.reserve(static_cast<size_t>(n));
    } else {
      small.assign(capacity, Slot{});
      slots = small.data();
    }
    mask = capacity - 1;
    for (const Slot& s : old) {
      if (s.row == 0) continue;
      const Text t = text_at(static_cast<int64_t>(s.row - 1));
      size_t i = hash_of(t, s.head) & mask;
      while (slots[i].row != 0) i = (i + 1) & mask;
      slots[i] = s;
    }
  };
  // Rows go in blocks; the hashes of the next block are taken and their
  // slots fetched while the current block is entered.
  constexpr int64_t kBlock = kTextBlock;
  struct Block {
    Text texts[kBlock];
    uint64_t hashes[kBlock], heads[kBlock];
  };
  Block blocks[2];
  auto take = [&](Block& block, int64_t start) {
    const int64_t count = std::min(kBlock, n - start);
    if (!source.block(start, count, block.texts)) return false;
    for (int64_t k = 0; k < count; ++k) {
      Text& t = block.texts[k];
      if (!t.present) continue;
      if (t.data == nullptr) t.data = &empty;
      block.heads[k] = head_bytes(t.data, static_cast<size_t>(t.bytes));
      block.hashes[k] = hash_of(t, block.heads[k]);
      __builtin_prefetch(&slots[block.hashes[k] & mask]);
    }
    return true;
  };
  auto unreadable = [&]() {
    TextStats none;
    none.unreadable = true;
    return none;
  };
  if (n > 0 && !take(blocks[0], 0)) return unreadable();
  for (int64_t start = 0, b = 0; start < n; start += kBlock, b ^= 1) {
    const int64_t count = std::min(kBlock, n - start);
    if (start + kBlock < n && !take(blocks[b ^ 1], start + kBlock)) return unreadable();
    for (int64_t k = 0; k < count; ++k) {
      const int64_t r = start + k;
      const Text& t = blocks[b].texts[k];
      const uint64_t head = blocks[b].heads[k];
      if (!t.present) {
        out.missing_rows.push_back(r);
        continue;
      }
      const uint64_t h = blocks[b].hashes[k];
      const auto check = static_cast<uint16_t>(h >> 48);
      const auto len = static_cast<uint8_t>(std::min<uint64_t>(t.bytes, 255));
      const auto tag = static_cast<uint8_t>(t.tag);
      size_t i = h & mask;
      while (true) {
        Slot& s = slots[i];
        if (s.row == 0) {
          s = Slot{static_cast<Row>(r + 1), check, len, tag, head};
          out.first_rows.push_back(r);
          if (++used * 2 > capacity) grow();
          break;
        }
        if (s.check == check && s.len == len && s.tag == tag && s.head == head) {
          if (t.bytes <= 8) break;
          const Text o = text_at(static_cast<int64_t>(s.row - 1));
          if (o.bytes == t.bytes &&
              (o.data == t.data || same_bytes(o.data + 8, t.data + 8, static_cast<size_t>(t.bytes - 8))))
            break;
        }
        i = (i + 1) & mask;
      }
    }
  }
  out.distinct = static_cast<int64_t>(out.first_rows.size());
  return out;
}

// Rows fit the narrow slot below 2^32 - 1.
template <class Source>
TextStats run_text(int64_t n, const Source& source) {
  if (n < static_cast<int64_t>(UINT32_MAX)) return run_text<uint32_t>(n, source);
  return run_text<uint64_t>(n, source);
}

template <class O>
struct ArrowSource {
  const uint8_t* data;
  const O* offsets;
  const uint8_t* validity;
  int64_t validity_offset;

  Text cell(int64_t r) const {
    if (validity) {
      const int64_t b = validity_offset + r;
      if (!((validity[b >> 3] >> (b & 7)) & 1)) return Text{};
    }
    return Text{data + offsets[r], static_cast<uint64_t>(offsets[r + 1] - offsets[r]), 0, true};
  }
  bool block(int64_t start, int64_t count, Text* out) const {
    for (int64_t k = 0; k < count; ++k) out[k] = cell(start + k);
    return true;
  }
};

// Cells handed out by the caller's reader, a block at a time.
struct ReadSource {
  ReadCells read;
  const void* context;

  static Text text_of(const TextCell& c) { return Text{c.data, c.bytes(), c.width(), c.width() != 0}; }
  Text cell(int64_t r) const {
    TextCell c;
    read(context, r, 1, &c);
    return text_of(c);
  }
  bool block(int64_t start, int64_t count, Text* out) const {
    TextCell cells[kTextBlock];
    if (!read(context, start, count, cells)) return false;
    for (int64_t k = 0; k < count; ++k) out[k] = text_of(cells[k]);
    return true;
  }
};

template <class O>
TextStats run_arrow(const uint8_t* data, const O* offsets, const uint8_t* validity, int64_t validity_offset,
                    int64_t n) {
  return run_text(n, ArrowSource<O>{data, offsets, validity, validity_offset});
}

}  // namespace

NumericStats numeric_stats(Elem elem, const void* values, const uint8_t* mask, int64_t n, bool count_distinct,
                           bool want_bounds) {
  switch (elem) {
    case Elem::i8:
      return run(static_cast<const int8_t*>(values), mask, n, elem, count_distinct, want_bounds);
    case Elem::i16:
      return run(static_cast<const int16_t*>(values), mask, n, elem, count_distinct, want_bounds);
    case Elem::i32:
      return run(static_cast<const int32_t*>(values), mask, n, elem, count_distinct, want_bounds);
    case Elem::i64:
    case Elem::datetime:
      return run(static_cast<const int64_t*>(values), mask, n, elem, count_distinct, want_bounds);
    case Elem::u8:
    case Elem::boolean:
      return run(static_cast<const uint8_t*>(values), mask, n, elem, count_distinct, want_bounds);
    case Elem::u16:
      return run(static_cast<const uint16_t*>(values), mask, n, elem, count_distinct, want_bounds);
    case Elem::u32:
      return run(static_cast<const uint32_t*>(values), mask, n, elem, count_distinct, want_bounds);
    case Elem::u64:
      return run(static_cast<const uint64_t*>(values), mask, n, elem, count_distinct, want_bounds);
    case Elem::f32:
      return run(static_cast<const float*>(values), mask, n, elem, count_distinct, want_bounds);
    case Elem::f64:
      return run(static_cast<const double*>(values), mask, n, elem, count_distinct, want_bounds);
  }
  return {};
}

TextStats text_stats32(const uint8_t* data, const int32_t* offsets, const uint8_t* validity, int64_t validity_offset,
                       int64_t n) {
  return run_arrow(data, offsets, validity, validity_offset, n);
}

TextStats text_stats64(const uint8_t* data, const int64_t* offsets, const uint8_t* validity, int64_t validity_offset,
                       int64_t n) {
  return run_arrow(data, offsets, validity, validity_offset, n);
}

TextStats text_stats_cells(ReadCells read, const void* context, int64_t n) {
  return run_text(n, ReadSource{read, context});
}

}  // namespace metadata::kern
