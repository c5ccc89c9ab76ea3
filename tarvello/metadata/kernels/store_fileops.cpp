#include "kernels/store_fileops.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace metadata::kern {

namespace {

bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

OsError lock_exclusive(const std::string& lock_path, int& fd) {
  fd = -1;
  int f;
  do {
    f = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return {errno, lock_path};
  int rc;
  do {
    rc = ::flock(f, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(f);
    return {err, lock_path};
  }
  fd = f;
  return {};
}

void unlock(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

OsError move_aside(const std::string& path, std::string& moved_to) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
  const std::string base = path + ".corrupt-" + stamp;
  std::string candidate = base;
  for (int n = 2; exists_no_follow(candidate); ++n) candidate = base + "." + std::to_string(n);
  if (::rename(path.c_str(), candidate.c_str()) != 0) return {errno, path};
  tvk::sync_directory(tvk::parent_directory(path));
  moved_to = candidate;
  return {};
}

}  // namespace metadata::kern
