/*
 * Reads a single folder level, keeps the entry names that pass the suffix test and sorts them,
 * because readdir promises no order. Entries are judged by name only, so a subfolder called
 * "x.dcm" is listed too.
 */
#include "kernels/describe_dicom_files.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace metadata::kern {

namespace {

bool has_dcm_suffix(const char* name) {
  const size_t len = std::strlen(name);
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return false;
  const size_t at = static_cast<size_t>(dot - name);
  if (at == 0 || at + 1 >= len) return false;
  // "a.DCM" has length 5 and its dot at 1, leaving 4, so it passes; ".dcm" was already turned away
  // with its dot at 0.
  if (len - at != 4) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(dot[1]) == 'd' && lower(dot[2]) == 'c' && lower(dot[3]) == 'm';
}

}  // namespace

bool dicom_names(const std::string& dir, std::vector<std::string>& names, int& err) {
  names.clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    err = errno;
    return false;
  }
  // readdir returns null both at the end and on failure, and only errno tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (has_dcm_suffix(e->d_name)) names.emplace_back(e->d_name);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  err = errno;
  ::closedir(d);
  if (err != 0) return false;
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace metadata::kern
