#include "kernels/store_fileops.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace metadata::kern {

namespace {

std::atomic<unsigned long> temp_counter{0};

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

IoError lock_exclusive(const std::string& lock_path, int& fd) {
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

IoError replace_atomically(const std::string& target, std::string_view data) {
  struct stat st;
  bool have_target = ::stat(target.c_str(), &st) == 0;
  if (have_target) {
    if (S_ISDIR(st.st_mode)) return {EISDIR, target};
    if (::access(target.c_str(), W_OK) != 0) return {errno, target};
  }
  const std::string dir = parent_of(target);
  const std::string base = name_of(target);

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + "/." + base + "." + std::to_string(::getpid()) + "." +
           std::to_string(temp_counter.fetch_add(1)) + ".tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return {errno, target};
  }
  if (fd < 0) return {EEXIST, temp};
  if (have_target && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);

  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return IoError{err, target};
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  sync_directory(dir);
  return {};
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

IoError move_aside(const std::string& path, std::string& moved_to) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
  const std::string base = path + ".corrupt-" + stamp;
  std::string candidate = base;
  for (int n = 2; exists_no_follow(candidate); ++n) candidate = base + "." + std::to_string(n);
  if (::rename(path.c_str(), candidate.c_str()) != 0) return {errno, path};
  sync_directory(parent_of(path));
  moved_to = candidate;
  return {};
}

}  // namespace metadata::kern
