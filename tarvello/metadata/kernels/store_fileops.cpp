#include "kernels/store_fileops.hpp"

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
