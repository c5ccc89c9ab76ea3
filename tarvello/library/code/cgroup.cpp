// A memory cgroup per call, where the host may make one: the cgroup v2
// group of this process when it hands the memory controller to children,
// else its v1 memory group.  All the call's processes join it (the jail's
// supervisor writes itself into the "cgroup.procs" the host opened), so
// their memory together, memfds and tmpfs pages included, stays within
// CODE_MEMORY_LIMIT.
#include "code/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace library::sandbox {

namespace {

struct CgroupBase {
  std::mutex lock;
  bool looked = false;
  std::string dir;  // empty: none here
  bool v2 = false;
  uint64_t made = 0;
  std::vector<std::string> pending;  // groups still busy when their call ended
};
CgroupBase* cgroup_base = new CgroupBase;

bool has_word(const std::string& text, const std::string& word, char sep) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(sep, at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, end - at, word) == 0) return true;
    at = end + 1;
  }
  return false;
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool write_value(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The value of `key` in a file of "<key> <count>" lines, 0 when absent.
uint64_t counter(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  uint64_t count = 0;
  while (in >> name >> count) {
    if (name == key) return count;
  }
  return 0;
}

uint64_t number(const std::string& path) {
  std::ifstream in(path);
  uint64_t n = 0;
  return in >> n ? n : 0;
}

// Groups "tarvello-code-<pid>-<n>" of hosts that are gone, and this
// process's own that were still busy.
void remove_idle_groups(CgroupBase& b) {
  std::vector<std::string> busy;
  for (const auto& g : b.pending) {
    if (::rmdir(g.c_str()) != 0 && errno == EBUSY) busy.push_back(g);
  }
  b.pending.swap(busy);
}

void find_cgroup_base(CgroupBase& b) {
  b.looked = true;
  std::string v2_mount, v1_mount, v2_path, v1_path;
  {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
      const size_t dash = line.find(" - ");
      if (dash == std::string::npos) continue;
      std::vector<std::string> head, tail;
      for (auto* part : {&head, &tail}) {
        const std::string text = part == &head ? line.substr(0, dash) : line.substr(dash + 3);
        size_t at = 0;
        while (at < text.size()) {
          size_t end = text.find(' ', at);
          if (end == std::string::npos) end = text.size();
          part->push_back(text.substr(at, end - at));
          at = end + 1;
        }
      }
      if (head.size() < 5 || tail.size() < 3 || head[3] != "/") continue;
      if (tail[0] == "cgroup2" && v2_mount.empty()) v2_mount = head[4];
      if (tail[0] == "cgroup" && has_word(tail[2], "memory", ',') && v1_mount.empty()) v1_mount = head[4];
    }
  }
  {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
      const size_t a = line.find(':'), c = line.find(':', a + 1);
      if (a == std::string::npos || c == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, c - a - 1);
      if (line.compare(0, a, "0") == 0 && controllers.empty()) v2_path = line.substr(c + 1);
      if (has_word(controllers, "memory", ',')) v1_path = line.substr(c + 1);
    }
  }
  if (!v2_mount.empty() && !v2_path.empty()) {
    const std::string dir = v2_mount + (v2_path == "/" ? "" : v2_path);
    if (!has_word(first_line(dir + "/cgroup.subtree_control"), "memory", ' ') &&
        has_word(first_line(dir + "/cgroup.controllers"), "memory", ' '))
      write_value(dir + "/cgroup.subtree_control", "+memory");
    if (has_word(first_line(dir + "/cgroup.subtree_control"), "memory", ' ') && ::access(dir.c_str(), W_OK) == 0) {
      b.dir = dir;
      b.v2 = true;
    }
  }
  if (b.dir.empty() && !v1_mount.empty() && !v1_path.empty()) {
    const std::string dir = v1_mount + (v1_path == "/" ? "" : v1_path);
    if (::access((dir + "/memory.limit_in_bytes").c_str(), R_OK) == 0 && ::access(dir.c_str(), W_OK) == 0) b.dir = dir;
  }
  if (b.dir.empty()) return;
  // Groups of hosts that died.
  if (DIR* d = ::opendir(b.dir.c_str())) {
    const size_t plen = std::strlen(kExchangePrefix);
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.compare(0, plen, kExchangePrefix) != 0) continue;
      const size_t dash = name.find('-', plen);
      const std::string digits = name.substr(plen, dash == std::string::npos ? 0 : dash - plen);
      if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t owner = static_cast<pid_t>(std::stol(digits));
      if (owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) b.pending.push_back(b.dir + "/" + name);
    }
    ::closedir(d);
  }
}

}  // namespace

CallGroup::CallGroup(uint64_t bytes) {
  std::lock_guard<std::mutex> held(cgroup_base->lock);
  CgroupBase& b = *cgroup_base;
  if (!b.looked) find_cgroup_base(b);
  remove_idle_groups(b);
  if (b.dir.empty()) return;
  const std::string dir = b.dir + "/" + kExchangePrefix + std::to_string(::getpid()) + "-" + std::to_string(b.made++);
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno != EEXIST) b.dir.clear();  // refused here: the bound stays per process
    return;
  }
  const std::string limit = std::to_string(bytes);
  const bool limited =
      b.v2 ? write_value(dir + "/memory.max", limit) : write_value(dir + "/memory.limit_in_bytes", limit);
  if (limited) {
    if (b.v2)
      write_value(dir + "/memory.swap.max", "0");
    else
      write_value(dir + "/memory.memsw.limit_in_bytes", limit);
    procs_ = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (procs_ < 0) {
    ::rmdir(dir.c_str());
    b.dir.clear();
    return;
  }
  dir_ = dir;
  v2_ = b.v2;
}
// A process the OOM killer ended while the group stood at its own limit (a
// kill of the whole machine's OOM killer is no hit of the group's limit).
bool CallGroup::limit_killed() const {
  if (dir_.empty()) return false;
  if (v2_) {
    const std::string events = dir_ + "/memory.events";
    return counter(events, "oom_kill") > 0 && counter(events, "oom") > 0;
  }
  return counter(dir_ + "/memory.oom_control", "oom_kill") > 0 &&
         (number(dir_ + "/memory.failcnt") > 0 || number(dir_ + "/memory.memsw.failcnt") > 0);
}
CallGroup::~CallGroup() {
  if (procs_ >= 0) ::close(procs_);
  if (dir_.empty()) return;
  std::lock_guard<std::mutex> held(cgroup_base->lock);
  if (::rmdir(dir_.c_str()) != 0 && errno == EBUSY) cgroup_base->pending.push_back(dir_);
}
void remove_pending_groups() {
  std::unique_lock<std::mutex> held(cgroup_base->lock, std::try_to_lock);
  if (!held) return;
  for (int k = 0; k < 20 && !cgroup_base->pending.empty(); ++k) {
    remove_idle_groups(*cgroup_base);
    if (!cgroup_base->pending.empty()) ::usleep(5000);
  }
}

}  // namespace library::sandbox
