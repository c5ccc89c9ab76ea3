/*
 * Finds the processes behind a port in two steps: lines of a kernel socket table yield inode
 * numbers, and the descriptor links under /proc show who holds them. Both table queries load the
 * whole text first, then share one line splitter and one suffix test. Inodes stay text from start
 * to end and are matched by spelling, not by value.
 */
#include "kernels/proc_sockets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace viz::kern {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Calls `line_fields(fields)` with the first ten whitespace-separated
// fields of each line of `text` that has at least ten.
template <class F>
void for_each_socket_line(std::string_view text, F&& line_fields) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    std::string_view fields[10];
    size_t n = 0, i = 0;
    while (i < line.size() && n < 10) {
      while (i < line.size() && is_space(line[i])) ++i;
      if (i == line.size()) break;
      size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      fields[n++] = line.substr(start, i - start);
    }
    // Fields after the tenth are ignored, and the views point into `text`, so a callback must copy
    // what it keeps.
    if (n == 10) line_fields(fields);
  }
}

// The colon in the suffix anchors the whole port: ":1F90" (8080) matches "0100007F:1F90".
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

OsError read_table(const std::string& table, std::string& text) {
  int fd = ::open(table.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, table};
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      OsError error{errno, table};
      ::close(fd);
      return error;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return {};
}

}  // namespace

void collect_inodes(std::string_view text, std::string_view suffix, std::unordered_set<std::string>& inodes) {
  for_each_socket_line(text, [&](const std::string_view* fields) {
    // Field 1 is the local address and field 9 the inode. The title line drops out because its
    // second word does not end in a port.
    if (ends_with(fields[1], suffix)) inodes.emplace(fields[9]);
  });
}

SocketInodes socket_inodes(const std::string& table, std::string_view suffix) {
  SocketInodes out;
  std::string text;
  out.error = read_table(table, text);
  if (!out.error) collect_inodes(text, suffix, out.inodes);
  return out;
}

// When the table cannot be read, `found` is false as well, so the error must be looked at first.
Listening listening_socket(const std::string& table, std::string_view suffix) {
  Listening out;
  std::string text;
  out.error = read_table(table, text);
  if (out.error) return out;
  for_each_socket_line(text, [&](const std::string_view* fields) {
    if (fields[3] == "0A" && ends_with(fields[1], suffix)) out.found = true;
  });
  return out;
}

std::vector<long> socket_holders(const std::string& proc_root, const std::unordered_set<std::string>& inodes) {
  std::vector<long> pids;
  if (inodes.empty()) return pids;
  Dir procs(opendir(proc_root.c_str()));
  // A root that cannot be opened gives the same empty list as a port without holders.
  if (!procs) return pids;
  std::string fd_dir, link;
  char target[256];
  while (dirent* entry = readdir(procs.get())) {
    if (!all_digits(entry->d_name)) continue;
    fd_dir = proc_root + "/" + entry->d_name + "/fd";
    Dir fds(opendir(fd_dir.c_str()));
    if (!fds) {
      if (errno == EACCES || errno == EPERM || errno == ENOENT || errno == ESRCH) continue;
      return pids;
    }
    const long pid = std::strtol(entry->d_name, nullptr, 10);
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      dirent* fd = readdir(fds.get());
      if (fd == nullptr) {
        // A process that ends while its descriptors are listed.
        if (errno != 0 && errno != ENOENT && errno != ESRCH && errno != EACCES) return pids;
        break;
      }
      if (fd->d_name[0] == '.') continue;
      link = fd_dir + "/" + fd->d_name;
      // readlink adds no terminating NUL, so the text is bounded by the returned length.
      ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
      if (len < 0) continue;
      std::string_view text(target, static_cast<size_t>(len));
      // The length test also keeps the subtraction below from wrapping: "socket:[12345]" has 14
      // characters, and 14 - 9 leaves the 5 digits from position 8.
      if (text.size() < 9 || text.substr(0, 8) != "socket:[" || text.back() != ']') continue;
      if (inodes.count(std::string(text.substr(8, text.size() - 9))) != 0) pids.push_back(pid);
    }
  }
  return pids;
}

}  // namespace viz::kern
