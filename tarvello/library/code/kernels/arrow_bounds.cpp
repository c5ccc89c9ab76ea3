#include "code/kernels/arrow_bounds.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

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
uint64_t times8(uint64_t a) { return a > UINT64_MAX / 8 ? UINT64_MAX : a * 8; }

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

// One batch header (a RecordBatch table at `rb`), its body `body` bytes long.
ArrowFootprint::State batch(const Flat& f, uint64_t rb, int64_t body, uint64_t& bytes) {
  uint64_t pos = 0, first = 0, count = 0;
  if (!f.field(rb, 3, pos)) return ArrowFootprint::malformed;
  if (pos) return ArrowFootprint::compressed;
  if (!f.field(rb, 1, pos)) return ArrowFootprint::malformed;
  if (pos) {
    if (!f.vector(pos, 16, first, count)) return ArrowFootprint::malformed;
    for (uint64_t k = 0; k < count; ++k) {
      int64_t length = 0;
      if (!f.i64(first + 16 * k, length) || length < 0) return ArrowFootprint::malformed;
      bytes = add(bytes, times8(static_cast<uint64_t>(length)));
    }
  }
  if (!f.field(rb, 2, pos)) return ArrowFootprint::malformed;
  if (pos) {
    if (!f.vector(pos, 16, first, count)) return ArrowFootprint::malformed;
    for (uint64_t k = 0; k < count; ++k) {
      int64_t offset = 0, length = 0;
      if (!f.i64(first + 16 * k, offset) || !f.i64(first + 16 * k + 8, length) || offset < 0 || length < 0 ||
          offset > body || length > body - offset)
        return ArrowFootprint::malformed;
      bytes = add(bytes, static_cast<uint64_t>(length));
    }
  }
  return ArrowFootprint::ok;
}

// The message a footer block points to.
ArrowFootprint::State message(int fd, uint64_t size, int64_t offset, int32_t meta_length, int64_t body_length,
                              int expected, uint64_t& bytes) {
  if (offset < 0 || meta_length < 8 || body_length < 0 || static_cast<uint64_t>(meta_length) > kMetadataLimit)
    return ArrowFootprint::malformed;
  const uint64_t start = static_cast<uint64_t>(offset);
  const uint64_t meta = static_cast<uint64_t>(meta_length);
  const uint64_t body = static_cast<uint64_t>(body_length);
  if (start > size || meta > size - start || body > size - start - meta) return ArrowFootprint::malformed;
  std::string buf;
  if (!read_at(fd, start, meta, buf)) return ArrowFootprint::malformed;
  uint32_t head = 0;
  std::memcpy(&head, buf.data(), 4);
  const size_t skip = head == 0xFFFFFFFFu ? 8 : 4;  // continuation marker and length, or a length alone
  const std::string flat = buf.substr(skip);
  Flat f(flat);
  uint64_t root = 0, pos = 0, header = 0;
  uint8_t type = 0;
  int64_t declared_body = 0;
  if (!f.deref(0, root) || !f.field(root, 1, pos) || !pos || !f.u8(pos, type)) return ArrowFootprint::malformed;
  if (type != expected) return ArrowFootprint::malformed;
  // A field at its default (0 here) is left out.
  if (!f.field(root, 3, pos) || (pos && !f.i64(pos, declared_body)) || declared_body != body_length)
    return ArrowFootprint::malformed;
  if (!f.field(root, 2, pos) || !pos || !f.deref(pos, header)) return ArrowFootprint::malformed;
  if (expected == kHeaderDictionaryBatch) {
    if (!f.field(header, 1, pos) || !pos || !f.deref(pos, header)) return ArrowFootprint::malformed;
  }
  return batch(f, header, body_length, bytes);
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
      const auto state = message(fd, size, offset, static_cast<int32_t>(meta), body,
                                 index == 2 ? kHeaderDictionaryBatch : kHeaderRecordBatch, out.bytes);
      if (state != ArrowFootprint::ok) {
        out.state = state;
        return out;
      }
    }
  }
  out.state = ArrowFootprint::ok;
  return out;
}

}  // namespace library::kern
