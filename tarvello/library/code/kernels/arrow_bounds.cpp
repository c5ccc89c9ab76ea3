#include "code/kernels/arrow_bounds.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace library::kern {

namespace {

constexpr uint64_t kMetadataLimit = uint64_t{64} << 20;  // bytes of a footer or of one batch header
constexpr char kMagic[] = "ARROW1";
constexpr int kHeaderDictionaryBatch = 2;
constexpr int kHeaderRecordBatch = 3;

bool read_at(int fd, uint64_t offset, uint64_t size, std::string& out) {
  out.resize(size);
  uint64_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}

uint64_t add(uint64_t a, uint64_t b) { return a > std::numeric_limits<uint64_t>::max() - b ? UINT64_MAX : a + b; }

// A flatbuffer, read with every offset checked against its bounds.
class Flat {
 public:
  explicit Flat(const std::string& b) : p_(reinterpret_cast<const unsigned char*>(b.data())), n_(b.size()) {}

  bool u8(uint64_t at, uint8_t& v) const {
    if (at + 1 > n_) return false;
    v = p_[at];
    return true;
  }
  bool u16(uint64_t at, uint16_t& v) const { return get(at, v); }
  bool u32(uint64_t at, uint32_t& v) const { return get(at, v); }
  bool i64(uint64_t at, int64_t& v) const { return get(at, v); }

  // The table an offset at `at` points to.
  bool deref(uint64_t at, uint64_t& table) const {
    uint32_t off = 0;
    if (!u32(at, off)) return false;
    table = at + off;
    return table < n_;
  }
  // The position of field `index` of the table at `table`; 0 when absent.
  bool field(uint64_t table, unsigned index, uint64_t& pos) const {
    uint32_t soff = 0;
    if (!u32(table, soff)) return false;
    const int64_t vtable = static_cast<int64_t>(table) - static_cast<int32_t>(soff);
    if (vtable < 0) return false;
    uint16_t vsize = 0, off = 0;
    if (!u16(static_cast<uint64_t>(vtable), vsize)) return false;
    pos = 0;
    if (4 + 2 * index + 2 > vsize) return true;
    if (!u16(static_cast<uint64_t>(vtable) + 4 + 2 * index, off)) return false;
    if (off) pos = table + off;
    return true;
  }
  // A vector of `width`-byte structs held at field position `pos`.
  bool vector(uint64_t pos, uint64_t width, uint64_t& first, uint64_t& count) const {
    uint64_t vec = 0;
    uint32_t len = 0;
    if (!deref(pos, vec) || !u32(vec, len)) return false;
    first = vec + 4;
    count = len;
    return first + count * width <= n_;
  }

 private:
  template <class T>
  bool get(uint64_t at, T& v) const {
    if (at + sizeof(T) > n_ || at + sizeof(T) < at) return false;
    std::memcpy(&v, p_ + at, sizeof(T));
    return true;
  }
  const unsigned char* p_;
  uint64_t n_;
};

// What converting a value to a frame builds, beside its buffers: the
// value's 8-byte slot in a NumPy array, and the Python object it becomes,
// with its allocator's rounding: a string's or a bytes' header (its text
// counts apart), or a small object (a number, a date, a time, a decimal,
// the NumPy view of a list row).
constexpr uint64_t kSlot = 8;
constexpr uint64_t kText = 80;
constexpr uint64_t kObject = 112;
// A struct row becomes a dict: its object and an entry per field.
constexpr uint64_t kDict = 192;
constexpr uint64_t kDictEntry = 32;
// A month-day-nano interval becomes a DateOffset, with a dict of its own.
constexpr uint64_t kOffset = 1024;
// A frame and each of its columns: index, blocks, names, the table's own
// Python objects while it converts.
constexpr uint64_t kFrame = 16 << 10;
constexpr uint64_t kColumn = 2 << 10;
constexpr unsigned kNesting = 64;  // levels of nested types, as the reader allows

// The Type union of the schema's Field.
enum Type : uint8_t {
  tNull = 1,
  tInt,
  tFloat,
  tBinary,
  tUtf8,
  tBool,
  tDecimal,
  tDate,
  tTime,
  tTimestamp,
  tInterval,
  tList,
  tStruct,
  tUnion,
  tFixedSizeBinary,
  tFixedSizeList,
  tMap,
  tDuration,
  tLargeBinary,
  tLargeUtf8,
  tLargeList,
  tRunEndEncoded,
  tBinaryView,
  tUtf8View,
  tListView,
  tLargeListView,
};
constexpr int16_t kIntervalMonthDayNano = 2;

uint64_t times(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// One field node of a batch, as the schema lays it out.
struct Slot {
  uint64_t per_value = 0;  // bytes converting one of its values builds
  unsigned buffers = 0;    // buffers it takes in a batch
  int text = -1;           // the one of them whose bytes become Python objects' contents
};

// The batches' layout: the record batches' field nodes in order, and each
// dictionary's.
struct Layout {
  std::vector<Slot> columns;
  std::map<int64_t, std::vector<Slot>> dictionaries;
  unsigned fields = 0;  // top-level fields
  // Field tables still to visit: a footer holds at most one per 4 bytes
  // (its offset in a vector), unless its vectors share tables over and over.
  uint64_t budget = 0;
};

// Where a value lands: a column of its own (or a list row's elements),
// which NumPy holds natively when it can, or a struct's (or a map
// entry's) member, which always becomes a Python object.
enum class Context { array, member };

using State = ArrowFootprint::State;

State flatten(const Flat& f, uint64_t field, Context at, unsigned depth, bool top, Layout& layout,
              std::vector<Slot>& out);

State children(const Flat& f, uint64_t field, Context at, unsigned depth, Layout& layout, std::vector<Slot>& out,
               uint64_t& count) {
  uint64_t pos = 0, first = 0;
  count = 0;
  if (!f.field(field, 5, pos)) return State::malformed;
  if (!pos) return State::ok;
  if (!f.vector(pos, 4, first, count)) return State::malformed;
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t child = 0;
    if (!f.deref(first + 4 * k, child)) return State::malformed;
    const State s = flatten(f, child, at, depth + 1, false, layout, out);
    if (s != State::ok) return s;
  }
  return State::ok;
}

// The slot of one value of a field of type `type`, with `kids` children,
// whose type table is at `table`.
State slot_of(const Flat& f, uint8_t type, uint64_t table, Context at, uint64_t kids, Slot& s) {
  const uint64_t object = kSlot + kObject;
  const uint64_t native = at == Context::member ? object : kSlot;
  switch (type) {
    case tUnion:
    case tRunEndEncoded:
    case tBinaryView:
    case tUtf8View:
    case tListView:
    case tLargeListView:
      return State::refused;
    case tList:
    case tLargeList:
    case tFixedSizeList:
    case tMap:
      if (kids != 1) return State::malformed;
      break;
    case tStruct:
      break;
    default:
      if (kids) return State::malformed;
  }
  s.buffers = 2;
  switch (type) {
    case tNull:
      s.per_value = kSlot;  // None
      s.buffers = 0;
      break;
    case tBool:
    case tInt:
    case tFloat:
    case tTimestamp:
    case tDuration:
      s.per_value = native;
      break;
    case tDecimal:
    case tDate:
    case tTime:
      s.per_value = object;
      break;
    case tInterval: {
      uint64_t pos = 0;
      int16_t unit = 0;
      if (table && !f.field(table, 0, pos)) return State::malformed;
      if (pos) {
        uint16_t u = 0;
        if (!f.u16(pos, u)) return State::malformed;
        unit = static_cast<int16_t>(u);
      }
      s.per_value = unit == kIntervalMonthDayNano ? kSlot + kOffset : object;
      break;
    }
    case tFixedSizeBinary:
      s.per_value = kSlot + kText;
      s.text = 1;
      break;
    case tBinary:
    case tUtf8:
    case tLargeBinary:
    case tLargeUtf8:
      s.per_value = kSlot + kText;
      s.buffers = 3;
      s.text = 2;
      break;
    case tList:
    case tLargeList:
    case tMap:
      s.per_value = object;  // an array (a list for a map) per row
      break;
    case tFixedSizeList:
      s.per_value = object;
      s.buffers = 1;
      break;
    case tStruct:
      s.per_value = add(kSlot + kDict, times(kDictEntry, kids));
      s.buffers = 1;
      break;
    default:
      return State::malformed;
  }
  return State::ok;
}

// Appends the slots of the Field table at `field` and of its children, in
// the order of a batch's field nodes.  `top`: a top-level field, the only
// place a dictionary is read.
State flatten(const Flat& f, uint64_t field, Context at, unsigned depth, bool top, Layout& layout,
              std::vector<Slot>& out) {
  if (depth > kNesting || layout.budget == 0) return State::malformed;
  --layout.budget;
  uint64_t pos = 0, table = 0, encoding = 0;
  uint8_t type = 0;
  if (!f.field(field, 2, pos) || !pos || !f.u8(pos, type)) return State::malformed;
  if (!f.field(field, 3, pos)) return State::malformed;
  if (pos && !f.deref(pos, table)) return State::malformed;
  if (!f.field(field, 4, pos)) return State::malformed;
  if (pos && !f.deref(pos, encoding)) return State::malformed;
  if (encoding) {
    if (!top) return State::refused;
    // Batches hold its indices (codes in the frame); its dictionary batches
    // hold the values (the categories, converted as a column).
    int64_t id = 0;
    if (!f.field(encoding, 0, pos) || (pos && !f.i64(pos, id))) return State::malformed;
    if (layout.dictionaries.count(id)) return State::malformed;
    std::vector<Slot> values(1);
    uint64_t kids = 0;
    State st = children(f, field, type == tStruct ? Context::member : Context::array, depth, layout, values, kids);
    if (st == State::ok) st = slot_of(f, type, table, Context::array, kids, values.front());
    if (st != State::ok) return st;
    layout.dictionaries.emplace(id, std::move(values));
    out.push_back(Slot{kSlot, 2, -1});
    return State::ok;
  }
  const size_t at_slot = out.size();
  out.emplace_back();
  uint64_t kids = 0;
  const State st = children(f, field, type == tStruct ? Context::member : Context::array, depth, layout, out, kids);
  if (st != State::ok) return st;
  return slot_of(f, type, table, at, kids, out[at_slot]);
}

// The schema of the footer at `root`.
State layout_of(const Flat& f, uint64_t root, Layout& layout) {
  uint64_t pos = 0, schema = 0, first = 0, count = 0;
  if (!f.field(root, 1, pos) || !pos || !f.deref(pos, schema)) return State::malformed;
  if (!f.field(schema, 1, pos)) return State::malformed;
  if (!pos) return State::ok;
  if (!f.vector(pos, 4, first, count)) return State::malformed;
  layout.fields = static_cast<unsigned>(std::min<uint64_t>(count, UINT32_MAX));
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t field = 0;
    if (!f.deref(first + 4 * k, field)) return State::malformed;
    const State s = flatten(f, field, Context::array, 0, true, layout, layout.columns);
    if (s != State::ok) return s;
  }
  return State::ok;
}

// One batch header (a RecordBatch table at `rb`), its body `body` bytes
// long, laid out as `slots`.
State batch(const Flat& f, uint64_t rb, int64_t body, const std::vector<Slot>& slots, uint64_t& bytes) {
  uint64_t pos = 0, first = 0, count = 0;
  if (!f.field(rb, 3, pos)) return State::malformed;
  if (pos) return State::compressed;
  if (!f.field(rb, 1, pos)) return State::malformed;
  count = 0;
  if (pos && !f.vector(pos, 16, first, count)) return State::malformed;
  if (count != slots.size()) return State::malformed;
  uint64_t buffers = 0;
  std::vector<int64_t> text_of;  // the text buffer's index in the batch, per slot with one
  for (uint64_t k = 0; k < count; ++k) {
    int64_t length = 0;
    if (!f.i64(first + 16 * k, length) || length < 0) return State::malformed;
    bytes = add(bytes, times(static_cast<uint64_t>(length), slots[k].per_value));
    if (slots[k].text >= 0) text_of.push_back(static_cast<int64_t>(buffers) + slots[k].text);
    buffers += slots[k].buffers;
  }
  if (!f.field(rb, 2, pos)) return State::malformed;
  count = 0;
  if (pos && !f.vector(pos, 16, first, count)) return State::malformed;
  if (count != buffers) return State::malformed;
  size_t next_text = 0;
  for (uint64_t k = 0; k < count; ++k) {
    int64_t offset = 0, length = 0;
    if (!f.i64(first + 16 * k, offset) || !f.i64(first + 16 * k + 8, length) || offset < 0 || length < 0 ||
        offset > body || length > body - offset)
      return State::malformed;
    bytes = add(bytes, static_cast<uint64_t>(length));
    // The text of strings (and bytes) is copied into their objects.
    if (next_text < text_of.size() && text_of[next_text] == static_cast<int64_t>(k)) {
      bytes = add(bytes, static_cast<uint64_t>(length));
      ++next_text;
    }
  }
  return State::ok;
}

// The message a footer block points to, laid out as `layout` says.
State message(int fd, uint64_t size, int64_t offset, int32_t meta_length, int64_t body_length, int expected,
              const Layout& layout, uint64_t& bytes) {
  if (offset < 0 || meta_length < 8 || body_length < 0 || static_cast<uint64_t>(meta_length) > kMetadataLimit)
    return State::malformed;
  const uint64_t start = static_cast<uint64_t>(offset);
  const uint64_t meta = static_cast<uint64_t>(meta_length);
  const uint64_t body = static_cast<uint64_t>(body_length);
  if (start > size || meta > size - start || body > size - start - meta) return State::malformed;
  std::string buf;
  if (!read_at(fd, start, meta, buf)) return State::malformed;
  uint32_t head = 0;
  std::memcpy(&head, buf.data(), 4);
  const size_t skip = head == 0xFFFFFFFFu ? 8 : 4;  // continuation marker and length, or a length alone
  const std::string flat = buf.substr(skip);
  Flat f(flat);
  uint64_t root = 0, pos = 0, header = 0;
  uint8_t type = 0;
  int64_t declared_body = 0;
  if (!f.deref(0, root) || !f.field(root, 1, pos) || !pos || !f.u8(pos, type)) return State::malformed;
  if (type != expected) return State::malformed;
  // A field at its default (0 here) is left out.
  if (!f.field(root, 3, pos) || (pos && !f.i64(pos, declared_body)) || declared_body != body_length)
    return State::malformed;
  if (!f.field(root, 2, pos) || !pos || !f.deref(pos, header)) return State::malformed;
  if (expected == kHeaderRecordBatch) return batch(f, header, body_length, layout.columns, bytes);
  int64_t id = 0;
  if (!f.field(header, 0, pos) || (pos && !f.i64(pos, id))) return State::malformed;
  if (!f.field(header, 1, pos) || !pos || !f.deref(pos, header)) return State::malformed;
  const auto known = layout.dictionaries.find(id);
  if (known == layout.dictionaries.end()) return State::malformed;
  return batch(f, header, body_length, known->second, bytes);
}

}  // namespace

ArrowFootprint arrow_footprint(int fd, uint64_t size) {
  ArrowFootprint out;
  const uint64_t magic = sizeof kMagic - 1;
  if (size < 2 * magic + 4) return out;
  std::string tail;
  if (!read_at(fd, size - magic - 4, magic + 4, tail) || tail.compare(4, magic, kMagic) != 0) return out;
  int32_t footer_length = 0;
  std::memcpy(&footer_length, tail.data(), 4);
  if (footer_length <= 0 || static_cast<uint64_t>(footer_length) > kMetadataLimit ||
      static_cast<uint64_t>(footer_length) > size - magic - 4 - magic)
    return out;
  std::string footer;
  if (!read_at(fd, size - magic - 4 - static_cast<uint64_t>(footer_length), static_cast<uint64_t>(footer_length),
               footer))
    return out;
  Flat f(footer);
  uint64_t root = 0;
  if (!f.deref(0, root)) return out;
  Layout layout;
  layout.budget = footer.size() / 4;
  if (const State s = layout_of(f, root, layout); s != State::ok) {
    out.state = s;
    return out;
  }
  out.bytes = add(kFrame, times(kColumn, layout.fields));
  // Footer: 2 dictionaries, 3 record batches, each a vector of Block
  // {offset: long, metaDataLength: int, (padding), bodyLength: long}.
  for (unsigned index : {2u, 3u}) {
    uint64_t pos = 0, first = 0, count = 0;
    if (!f.field(root, index, pos)) return out;
    if (!pos) continue;
    if (!f.vector(pos, 24, first, count)) return out;
    for (uint64_t k = 0; k < count; ++k) {
      int64_t offset = 0, body = 0;
      uint32_t meta = 0;
      if (!f.i64(first + 24 * k, offset) || !f.u32(first + 24 * k + 8, meta) || !f.i64(first + 24 * k + 16, body))
        return out;
      const State state = message(fd, size, offset, static_cast<int32_t>(meta), body,
                                  index == 2 ? kHeaderDictionaryBatch : kHeaderRecordBatch, layout, out.bytes);
      if (state != State::ok) {
        out.state = state;
        return out;
      }
    }
  }
  out.state = State::ok;
  return out;
}

}  // namespace library::kern
