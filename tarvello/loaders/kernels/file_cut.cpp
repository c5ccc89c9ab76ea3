/*
 * Reads the head of a regular file within line and byte bounds, and copies a file without its
 * first lines. read_head works alone, while a LineCutter is driven in order: open, skip,
 * optionally peek_line, then copy_rest and commit. Its steps share one descriptor and a buffer
 * whose unread part starts at pos_; fill appends to that buffer, and copy_rest empties it before
 * reading on directly. Failures come back as an OsError that tests true.
 */
#include "kernels/file_cut.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace loaders::kern {

namespace {

constexpr size_t kReadSize = 65536;

// Reads errno, so it must run before any other call, such as close, can change it.
OsError fail(const std::string& path) { return OsError{errno, path}; }

ssize_t read_some(int fd, char* to, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, to, n);
    // A read interrupted by a signal is repeated; a short read is returned as it is.
    if (got >= 0 || errno != EINTR) return got;
  }
}

// A regular file opened without waiting (a FIFO or a device is refused,
// tvk::open_regular), with its permission bits and size.
int open_regular(const std::string& path, mode_t* mode, uint64_t* size) {
  int fd = -1;
  if (OsError e = tvk::open_regular(path, fd)) {
    // Puts the code back into errno, where the callers' fail() looks for it.
    errno = e.code;
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved because close may overwrite errno.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (mode) *mode = st.st_mode & 07777;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// Counts line ends in bytes[from, n); a "\r" at the very end is left
// undecided unless the input is complete.  Returns the offset after the
// `want`-th line end, or npos; `seen` is updated, `from` advanced.
size_t count_line_ends(const std::string& b, size_t& from, bool complete, size_t& seen, size_t want) {
  const size_t n = b.size();
  while (from < n && seen < want) {
    char c = b[from];
    if (c == '\n') {
      ++from;
      ++seen;
    } else if (c == '\r') {
      // `from` stays on the "\r" so the next call decides with more bytes: "a\r" followed by "\nb"
      // is one line end, with offset 3 after it.
      if (from + 1 >= n && !complete) return std::string::npos;
      from += (from + 1 < n && b[from + 1] == '\n') ? 2 : 1;
      ++seen;
    } else {
      ++from;
      continue;
    }
    if (seen == want) return from;
  }
  return seen == want ? from : std::string::npos;
}

}  // namespace

OsError read_head(const std::string& path, size_t max_lines, size_t min_bytes, size_t max_bytes, Head& out) {
  int fd = open_regular(path, nullptr, &out.size);
  if (fd < 0) return fail(path);
  out.bytes.clear();
  size_t scanned = 0, seen = 0;
  size_t lines_end = max_lines == 0 ? 0 : std::string::npos;
  bool eof = false;
  while (!eof && out.bytes.size() < max_bytes && (lines_end == std::string::npos || out.bytes.size() < min_bytes)) {
    size_t old = out.bytes.size();
    const size_t want = std::min(kReadSize, max_bytes - old);
    out.bytes.resize(old + want);
    ssize_t got = read_some(fd, out.bytes.data() + old, want);
    if (got < 0) {
      OsError e = fail(path);
      ::close(fd);
      return e;
    }
    out.bytes.resize(old + static_cast<size_t>(got));
    // `want` is above zero inside this loop, so a read of no bytes means the end of the file.
    eof = got == 0;
    if (lines_end == std::string::npos) {
      // The pass at the end of the file still runs with nothing new, to settle a "\r" left
      // undecided.
      lines_end = count_line_ends(out.bytes, scanned, eof, seen, max_lines);
    }
  }
  ::close(fd);
  // With fewer lines than asked for, or the byte bound reached first, all bytes read count as the
  // head.
  out.lines_end = lines_end == std::string::npos ? out.bytes.size() : lines_end;
  return {};
}

LineCutter::~LineCutter() {
  if (fd_ >= 0) ::close(fd_);
}

OsError LineCutter::open(const std::string& source) {
  path_ = source;
  fd_ = open_regular(source, &mode_, nullptr);
  if (fd_ < 0) return fail(source);
  return {};
}

OsError LineCutter::fill(size_t want) {
  // Dropped only when fully consumed; unread bytes, such as a pending "\r", keep their place.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + want);
  ssize_t got = read_some(fd_, buf_.data() + old, want);
  if (got < 0) {
    buf_.resize(old);
    return fail(path_);
  }
  buf_.resize(old + static_cast<size_t>(got));
  eof_ = got == 0;
  return {};
}

OsError LineCutter::skip(uint64_t n, bool& enough) {
  uint64_t done = 0;
  bool in_line = false;
  while (done < n) {
    if (pos_ >= buf_.size()) {
      if (eof_) {
        // For "a\nb" and n = 2, the unterminated b is the second line, so `enough` becomes true.
        if (in_line) ++done;  // a last line without a line end
        break;
      }
      if (OsError e = fill(kReadSize)) return e;
      continue;
    }
    const char c = buf_[pos_];
    if (c == '\n') {
      ++pos_;
      ++done;
      in_line = false;
    } else if (c == '\r') {
      // The next byte decides between "\r\n" and a lone "\r", so more is read before pos_ moves.
      if (pos_ + 1 >= buf_.size() && !eof_) {
        if (OsError e = fill(kReadSize)) return e;
        continue;
      }
      ++pos_;
      if (pos_ < buf_.size() && buf_[pos_] == '\n') ++pos_;
      ++done;
      in_line = false;
    } else {
      size_t q = buf_.find_first_of("\r\n", pos_);
      pos_ = q == std::string::npos ? buf_.size() : q;
      in_line = true;
    }
  }
  enough = done == n;
  return {};
}

OsError LineCutter::peek_line(size_t limit, std::string& line, bool& whole) {
  // Enough bytes to see the line end (and the "\n" after a "\r") or the end.
  while (!eof_ && buf_.size() - pos_ < limit + 2 && buf_.find_first_of("\r\n", pos_) == std::string::npos) {
    if (OsError e = fill(kReadSize)) return e;
  }
  size_t q = buf_.find_first_of("\r\n", pos_);
  if (q != std::string::npos && buf_[q] == '\r' && q + 1 >= buf_.size() && !eof_) {
    // `q` stays valid: the byte there is unread, so fill only appends.
    if (OsError e = fill(kReadSize)) return e;
  }
  size_t end = q == std::string::npos ? buf_.size() : q + 1;
  if (q != std::string::npos && buf_[q] == '\r' && end < buf_.size() && buf_[end] == '\n') ++end;
  // The terminator counts too: with a limit of 5, "abcde\n" is not whole and `line` gets abcde.
  whole = end - pos_ <= limit && (q != std::string::npos || eof_);
  // pos_ does not move, so copy_rest still copies the line seen here.
  line.assign(buf_, pos_, std::min(end - pos_, limit));
  return {};
}

OsError LineCutter::copy_rest(const std::string& target, size_t chunk) {
  tvk::AtomicOptions options;
  options.mode = static_cast<int>(mode_);
  if (OsError e = out_.open(target, options)) return e;
  // What is already buffered goes first, then the file in chunks.
  if (pos_ < buf_.size()) {
    if (OsError e = out_.write(std::string_view(buf_).substr(pos_))) return e;
  }
  buf_.clear();
  pos_ = 0;
  // `chunk` must be above zero: a read of zero bytes returns 0, which the loop takes for the end
  // of the file.
  std::vector<char> block(chunk);
  for (;;) {
    ssize_t got = read_some(fd_, block.data(), chunk);
    if (got < 0) return fail(path_);
    if (got == 0) break;
    if (OsError e = out_.write(std::string_view(block.data(), static_cast<size_t>(got)))) return e;
  }
  return out_.flush();
}

OsError LineCutter::commit() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
  }
  return out_.commit();
}

}  // namespace loaders::kern
