/*
 * Wraps POSIX file calls and reports a failure as an errno value with a path; a default OsError
 * means success. A ScratchDir owns one directory from a successful create() until its destructor,
 * while the free functions share no state. copy_file opens both ends and passes them to
 * copy_contents, which tries a clone, then copying inside the kernel, then a buffered loop through
 * write_all.
 */
#include "kernels/scratch.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace specforge::kern {

namespace {

// Closes a descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // A write may take fewer bytes than asked, so the loop moves on by what was taken.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int copy_contents(int in, int out) {
  if (::ioctl(out, FICLONE, in) == 0) return 0;
  // copy_file_range first; a plain read/write loop where the kernel or the
  // file systems do not offer it.
  bool ranged = true;
  for (;;) {
    if (ranged) {
      // Null offsets make the call use and advance the descriptors' own positions, so the
      // read/write loop can go on exactly where ranged copying stopped.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      // These four errors mean the call does not work for this pair of files; others are real
      // failures and end the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return errno;
      ranged = false;  // nothing was copied by the failed call
    }
    char buffer[1 << 16];
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = write_all(out, buffer, static_cast<size_t>(n))) return err;
  }
}

}  // namespace

ScratchDir::~ScratchDir() {
  // Empty unless create() succeeded, so nothing is removed for an object that made no directory.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

OsError ScratchDir::create(const std::string& parent, const std::string& prefix) {
  std::string templ = parent + "/" + prefix + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp writes the final name over the X's, hence the writable, null-terminated buffer.
  if (::mkdtemp(buf.data()) == nullptr) return OsError{errno, parent};
  path_.assign(buf.data());
  return {};
}

OsError copy_file(const std::string& source, const std::string& target) {
  Fd in, out;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return OsError{errno, source};
  // O_EXCL makes an existing target fail with EEXIST instead of being overwritten.
  out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out.fd < 0) return OsError{errno, target};
  if (int err = copy_contents(in.fd, out.fd)) return OsError{err, source};
  // Taken out of the guard so the descriptor is closed once, here, where an error the system
  // reports only at close is still seen.
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return OsError{errno, target};
  return {};
}

OsError move_replacing(const std::string& source, const std::string& target) {
  // rename cannot cross file systems (EXDEV), so both paths must be on the same one.
  if (std::rename(source.c_str(), target.c_str()) != 0) return OsError{errno, target};
  return {};
}

OsError file_size(const std::string& path, uint64_t& size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return OsError{errno, path};
  size = static_cast<uint64_t>(st.st_size);
  return {};
}

OsError count_line_ends(const std::string& path, uint64_t prefix, uint64_t& lines) {
  lines = 0;
  Fd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return OsError{errno, path};
  char buffer[1 << 16];
  // Kept across buffers, so a "\r\n" split between two reads counts once. "a\r\nb\rc\n" gives 3:
  // the first "\r", the lone "\r" and the last "\n".
  bool after_cr = false;
  while (prefix > 0) {
    size_t want = prefix < sizeof buffer ? static_cast<size_t>(prefix) : sizeof buffer;
    ssize_t n = ::read(in.fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError{errno, path};
    }
    // A file shorter than `prefix` is no error; the count covers what is there.
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c == '\n') {
        if (!after_cr) ++lines;  // the "\n" of "\r\n" ends the line the "\r" counted
        after_cr = false;
      } else {
        if (c == '\r') ++lines;
        after_cr = c == '\r';
      }
    }
    prefix -= static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace specforge::kern
