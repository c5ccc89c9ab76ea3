#include "kernels/text_encoding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace loaders::kern {

namespace {

constexpr size_t kChunk = size_t{1} << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Only a regular file, opened without waiting: a FIFO or a device could
// block the open or never end.
OsError open_file(const std::string& path, Fd& f) { return tvk::open_regular(path, f.fd); }

ssize_t read_some(int fd, char* to, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, to, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Length of the UTF-8 sequence starting at lead byte `c` with its second
// byte's allowed range (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF); 0 for a byte that cannot start one.
int sequence_length(unsigned char c, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) {
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return 4;
  }
  return 0;
}

}  // namespace

OsError check_utf8(const std::string& path, bool& valid, uint64_t& bad_at) {
  valid = true;
  bad_at = 0;
  Fd f;
  if (OsError e = open_file(path, f)) return e;
  std::vector<unsigned char> buf(kChunk + 4);
  size_t carried = 0;  // bytes of a sequence cut by the previous chunk
  uint64_t base = 0;   // file offset of buf[0]
  for (;;) {
    ssize_t got = read_some(f.fd, reinterpret_cast<char*>(buf.data()) + carried, kChunk);
    if (got < 0) return OsError{errno, path};
    const size_t n = carried + static_cast<size_t>(got);
    const bool last = got == 0;
    size_t i = 0;
    while (i < n) {
      // Eight ASCII bytes at a time.
      if (i + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, buf.data() + i, 8);
        if ((word & 0x8080808080808080ull) == 0) {
          i += 8;
          continue;
        }
      }
      const unsigned char c = buf[i];
      if (c < 0x80) {
        ++i;
        continue;
      }
      unsigned char lo, hi;
      const int len = sequence_length(c, lo, hi);
      if (len == 0) {
        valid = false;
        bad_at = base + i;
        return {};
      }
      if (i + static_cast<size_t>(len) > n) {
        if (last) {
          valid = false;
          bad_at = base + i;
          return {};
        }
        break;  // completed by the next chunk
      }
      if (buf[i + 1] < lo || buf[i + 1] > hi) {
        valid = false;
        bad_at = base + i;
        return {};
      }
      for (int k = 2; k < len; ++k) {
        if (buf[i + static_cast<size_t>(k)] < 0x80 || buf[i + static_cast<size_t>(k)] > 0xBF) {
          valid = false;
          bad_at = base + i;
          return {};
        }
      }
      i += static_cast<size_t>(len);
    }
    if (last) return {};
    carried = n - i;
    std::memmove(buf.data(), buf.data() + i, carried);
    base += i;
  }
}

OsError read_range(const std::string& path, uint64_t offset, size_t n, std::string& out) {
  out.clear();
  Fd f;
  if (OsError e = open_file(path, f)) return e;
  out.resize(n);
  size_t have = 0;
  while (have < n) {
    ssize_t got = ::pread(f.fd, out.data() + have, n - have, static_cast<off_t>(offset + have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return OsError{errno, path};
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  out.resize(have);
  return {};
}

}  // namespace loaders::kern
