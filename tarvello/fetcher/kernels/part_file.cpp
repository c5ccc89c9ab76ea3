/*
 * Writes a download under a random temporary name and then moves it to its target within the file
 * system. The calls run in order: open, write, finish, then one of the two place methods. An fd_
 * of -1 means that no descriptor is held, and placed_ keeps discard from unlinking a name that has
 * already moved.
 */
#include "kernels/part_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace fetcher::kern {

PartFile::~PartFile() { discard(); }

int PartFile::open(const std::string& dir) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".tarvello-download-";
    uint64_t r = rng();
    for (int k = 0; k < 12; ++k, r /= 36) name.push_back(digits[r % 36]);
    name += ".part";
    std::string candidate = dir + "/" + name;
    // 0666 before the umask, as an ordinary new file.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      path_ = std::move(candidate);
      placed_ = false;
      return 0;
    }
    // Only a taken name leads to another try, up to 100 in all; any other error is returned at
    // once.
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int PartFile::write(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same data is tried
      // again.
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int PartFile::finish() {
  // EINVAL says that this kind of file cannot be synced, which does not count as a failed
  // download.
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    int err = errno;
    return err;
  }
  int fd = fd_;
  // Cleared before the close, so discard does not close the same number again even when close
  // reports an error.
  fd_ = -1;
  if (::close(fd) != 0) return errno;
  return 0;
}

int PartFile::place_replacing(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
  placed_ = true;
  return 0;
}

int PartFile::place_new(const std::string& target) {
  long r = ::syscall(SYS_renameat2, AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(),
                     RENAME_NOREPLACE);
  if (r == 0) {
    placed_ = true;
    return 0;
  }
  // EEXIST leaves here, which tells the caller that the name is taken; only a missing or
  // unsupported call goes on to the link.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace rename: a hard link is created only
  // where nothing exists, then the temporary name is dropped.
  if (::link(path_.c_str(), target.c_str()) != 0) return errno;
  ::unlink(path_.c_str());
  placed_ = true;
  return 0;
}

void PartFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!placed_ && !path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace fetcher::kern
