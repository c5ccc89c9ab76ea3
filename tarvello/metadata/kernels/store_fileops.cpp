/*
 * Builds a time-stamped name and tries the rename again under numbered names while the target is
 * reported as taken (EEXIST); other errors end the attempt at once. An empty moved_to without an
 * error means there was no regular file to move.
 */
#include "kernels/store_fileops.hpp"

#include <cerrno>
#include <ctime>

namespace metadata::kern {

OsError move_aside(const tvk::Folder& folder, const std::string& name, std::string& moved_to) {
  moved_to.clear();
  if (!folder.is_regular(name)) return {};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
  const std::string base = name + ".corrupt-" + stamp;
  std::string candidate = base;
  for (int n = 2; n < 10000; ++n, candidate = base + "." + std::to_string(n)) {
    OsError e = folder.rename_free(name, candidate);
    if (!e) {
      moved_to = folder.shown(candidate);
      return {};
    }
    if (e.code != EEXIST) return e;
  }
  return {EEXIST, folder.shown(name)};
}

}  // namespace metadata::kern
