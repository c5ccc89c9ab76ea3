#include "code/kernels/jail.hpp"
#include "code/kernels/jail_filter.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/mount.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace library::kern {

namespace {

enum Step : int {
  kStepNone = 0,
  kStepIds,
  kStepPrivate,
  kStepReadOnly,
  kStepTmp,
  kStepHide,
  kStepBind,
  kStepExchange,
  kStepProc,
  kStepFork,
  kStepRoot,
  kStepDevices,
};

// Where the new root is put together before the pivot: a directory every
// view has (the host's, and each jail's own).
const char* const kStaging = "/tmp";
const char* const kDevices[] = {"null", "zero", "full", "random", "urandom"};

// Directories from below `base` down to `path`, outermost first.
void chain(const std::string& base, const std::string& path, std::vector<std::string>& out) {
  size_t pos = base.size();
  while (pos < path.size()) {
    size_t next = path.find('/', pos + 1);
    if (next == std::string::npos) next = path.size();
    out.push_back(path.substr(0, next));
    pos = next;
  }
}

bool under(const std::string& dir, const std::string& path) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The system calls used between clone and execve, never through anything
// that allocates or locks.
long raw_clone(unsigned long flags) { return syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr); }

int set_attr(const char* path, unsigned int flags, uint64_t set, uint64_t clear) {
  mount_attr attr{};
  attr.attr_set = set;
  attr.attr_clr = clear;
  return static_cast<int>(syscall(SYS_mount_setattr, AT_FDCWD, path, flags, &attr, sizeof attr));
}

bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t put = ::write(fd, text.data(), text.size());
  ::close(fd);
  return put == static_cast<ssize_t>(text.size());
}

void fd_path(int fd, char (&buf)[40]) {
  // "/proc/self/fd/<n>" without the C library's formatting.
  const char* head = "/proc/self/fd/";
  size_t k = 0;
  while (head[k]) {
    buf[k] = head[k];
    ++k;
  }
  char digits[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(fd);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) buf[k++] = digits[--n];
  buf[k] = 0;
}

// Closes every descriptor but the (at most four) given ones.
void close_all_but(int a, int b, int c, int d) {
  int keep[4] = {a, b, c, d};
  for (int i = 1; i < 4; ++i) {
    for (int j = i; j > 0 && keep[j] < keep[j - 1]; --j) {
      const int t = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = t;
    }
  }
  unsigned from = 0;
  for (int fd : keep) {
    if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
    if (static_cast<unsigned>(fd) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0u);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0u);
}

// A process that never execs keeps what its parent held: every capability
// (in a new user namespace) goes, bounding and ambient sets included.
void drop_capabilities() {
  for (int cap = 0; cap <= 63; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  ::syscall(SYS_capset, &header, data);
}

uint64_t hex_value(const char* p, const char* end, const char** stop) {
  uint64_t v = 0;
  for (; p < end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9')
      v = v * 16 + static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = v * 16 + static_cast<uint64_t>(c - 'a' + 10);
    else
      break;
  }
  *stop = p;
  return v;
}

}  // namespace

bool unmap_shared_writable() {
  for (;;) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct Range {
      uint64_t start, end;
    };
    Range found[64];
    int count = 0;
    bool more = false;
    char buf[8192];
    size_t held = 0;
    for (;;) {
      const ssize_t got = ::read(fd, buf + held, sizeof buf - held);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      held += static_cast<size_t>(got);
      size_t line = 0;
      for (;;) {
        const char* begin = buf + line;
        const char* nl = static_cast<const char*>(std::memchr(begin, '\n', held - line));
        if (!nl) break;
        // "start-end perms ..."
        const char* p = nullptr;
        const uint64_t start = hex_value(begin, nl, &p);
        if (p < nl && *p == '-') {
          const uint64_t end = hex_value(p + 1, nl, &p);
          if (p + 5 <= nl && p[0] == ' ' && p[2] == 'w' && p[4] == 's') {
            if (count < 64)
              found[count++] = {start, end};
            else
              more = true;
          }
        }
        line = static_cast<size_t>(nl - buf) + 1;
      }
      std::memmove(buf, buf + line, held - line);
      held -= line;
      if (held == sizeof buf) held = 0;  // a line longer than the buffer: its tail is read as a new line
    }
    ::close(fd);
    for (int k = 0; k < count; ++k) ::munmap(reinterpret_cast<void*>(found[k].start), found[k].end - found[k].start);
    if (!more) return true;
  }
}

const char* setup_step_name(int step) {
  switch (step) {
    case kStepIds:
      return "mapping the user and group ids";
    case kStepPrivate:
      return "making the mounts private";
    case kStepReadOnly:
      return "making the file system read-only";
    case kStepTmp:
      return "mounting a private /tmp";
    case kStepHide:
      return "making the view's directories";
    case kStepBind:
      return "binding the interpreter's files";
    case kStepRoot:
      return "changing into the new root";
    case kStepDevices:
      return "binding the device nodes";
    case kStepExchange:
      return "binding the exchange directory";
    case kStepProc:
      return "mounting /proc";
    case kStepFork:
      return "starting the snippet process";
    default:
      return "setting up";
  }
}

Jail::Jail(const JailPlan& plan) : plan_(plan) {
  for (const auto& a : plan_.argv) argv_.push_back(a.c_str());
  argv_.push_back(nullptr);
  for (const auto& e : plan_.env) env_.push_back(e.c_str());
  env_.push_back(nullptr);
  uid_map_ = std::to_string(plan_.inside_uid) + " " + std::to_string(plan_.outside_uid) + " 1\n";
  gid_map_ = std::to_string(plan_.inside_gid) + " " + std::to_string(plan_.outside_gid) + " 1\n";
  jail_filter(plan_.builds_jails);
  if (!plan_.namespaces) return;
  const std::string stage = kStaging;
  root_options_ = "mode=755,size=" + std::to_string(std::max<uint64_t>(plan_.root_bytes, uint64_t{1} << 20));
  auto dirs_to = [&](const std::string& path, bool itself) {
    // Every directory from below the root down to `path` (its parent only
    // unless `itself`), once, outermost first.
    std::vector<std::string> chain_of;
    chain("", path, chain_of);
    if (!itself && !chain_of.empty()) chain_of.pop_back();
    for (const auto& d : chain_of) {
      const std::string at = stage + d;
      if (std::find(mkdirs_.begin(), mkdirs_.end(), at) == mkdirs_.end()) mkdirs_.push_back(at);
    }
  };
  for (const auto& n : plan_.needed) {
    ViewPath v;
    struct stat st{};
    if (n.empty() || n[0] != '/' || ::lstat(n.c_str(), &st) != 0) {
      kinds_.push_back(v);
      needed_at_.emplace_back();  // a path the host does not have
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      v.kind = ViewPath::link;
      char buf[4096];
      const ssize_t len = ::readlink(n.c_str(), buf, sizeof buf);
      if (len > 0) v.target.assign(buf, static_cast<size_t>(len));
    } else if (!S_ISDIR(st.st_mode)) {
      v.kind = ViewPath::file;
    }
    dirs_to(n, v.kind == ViewPath::directory);
    const std::string at = stage + n;
    if (v.kind == ViewPath::file) files_.push_back(at);
    if (v.kind == ViewPath::link && !v.target.empty()) {
      links_.push_back(at);
      link_targets_.push_back(v.target);
    }
    kinds_.push_back(v);
    needed_at_.push_back(v.kind == ViewPath::link ? std::string() : at);
  }
  dev_at_ = stage + "/dev";
  shm_at_ = dev_at_ + "/shm";
  tmp_at_ = stage + "/tmp";
  proc_at_ = stage + "/proc";
  for (const auto& d : {dev_at_, shm_at_, tmp_at_, proc_at_}) {
    if (std::find(mkdirs_.begin(), mkdirs_.end(), d) == mkdirs_.end()) mkdirs_.push_back(d);
  }
  for (const char* d : kDevices) {
    devices_at_.push_back(dev_at_ + "/" + d);
    files_.push_back(devices_at_.back());
  }
  const char* const dev_links[][2] = {{"fd", "/proc/self/fd"},
                                      {"stdin", "/proc/self/fd/0"},
                                      {"stdout", "/proc/self/fd/1"},
                                      {"stderr", "/proc/self/fd/2"}};
  for (const auto& l : dev_links) {
    links_.push_back(dev_at_ + "/" + l[0]);
    link_targets_.push_back(l[1]);
  }
  exchange_at_ = stage + plan_.exchange_dir;
  dirs_to(plan_.exchange_dir, true);
  if (plan_.private_exchange) {
    for (const auto& name : plan_.inputs) {
      inputs_at_.push_back(exchange_at_ + "/" + name);
      files_.push_back(inputs_at_.back());
    }
    if (under(plan_.exchange_dir, plan_.workdir)) dirs_to(plan_.workdir, true);
  }
  needed_fds_.assign(plan_.needed.size(), -1);
  device_fds_.assign(std::size(kDevices), -1);
  input_fds_.assign(plan_.inputs.size(), -1);
}

bool Jail::map_ids(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  return write_file((dir + "uid_map").c_str(), uid_map_) && write_file((dir + "gid_map").c_str(), gid_map_);
}

int Jail::take_exchange() {
  const int fd = handed_fd_;
  handed_fd_ = -1;
  return fd;
}

Jail::~Jail() {
  JailReport ignored;
  stop(ignored);
  for (const auto* fds : {&needed_fds_, &device_fds_, &input_fds_}) {
    for (int fd : *fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  for (int fd : {exchange_fd_, handed_fd_, report_sock_[0], report_sock_[1], go_pipe_[0], go_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

pid_t Jail::start() {
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report_sock_) != 0) return -1;
  const bool caller_maps = plan_.namespaces && plan_.caller_maps_ids;
  const bool joins = plan_.cgroup_procs_fd >= 0;
  if ((caller_maps || joins) && ::pipe2(go_pipe_, O_CLOEXEC) != 0) return -1;
  const unsigned long flags = (plan_.namespaces ? kNamespaces : 0) | SIGCHLD;
  const long pid = raw_clone(flags);
  if (pid == 0) {
    supervise();
    return 0;  // the snippet process of a resumed plan
  }
  const int saved = errno;
  ::close(report_sock_[1]);
  report_sock_[1] = -1;
  if (go_pipe_[0] >= 0) {
    ::close(go_pipe_[0]);
    go_pipe_[0] = -1;
  }
  if (pid < 0) {
    errno = saved;
    return -1;
  }
  pid_ = static_cast<pid_t>(pid);
  const char go = 1;
  if (caller_maps) {
    // Without its maps the supervisor reports the failed step and ends.
    const bool mapped = map_ids(pid_);
    const int map_errno = errno;
    if (mapped) (void)!::write(go_pipe_[1], &go, 1);
    if (!mapped) {
      ::close(go_pipe_[1]);
      go_pipe_[1] = -1;
      JailReport ignored;
      stop(ignored);
      errno = map_errno ? map_errno : EPERM;
      return -1;
    }
  }
  if (joins) {
    // The supervisor joins the call's cgroup while it builds its view (a
    // move between cgroups takes the kernel a while), and starts the
    // snippet only once it has: all it starts is counted there.  The kernel
    // checks the rights of whoever opened the file, the host.
    const std::string id = std::to_string(pid_);
    (void)!::write(plan_.cgroup_procs_fd, id.data(), id.size());
    (void)!::write(go_pipe_[1], &go, 1);
  }
  if (go_pipe_[1] >= 0) {
    ::close(go_pipe_[1]);
    go_pipe_[1] = -1;
  }
  return pid_;
}

void Jail::fail(int step) {
  JailReport r;
  r.received = true;
  r.setup_errno = errno ? errno : EPERM;
  r.setup_step = step;
  (void)!::write(report_sock_[1], &r, sizeof r);
  _exit(127);
}

bool Jail::await_go() {
  char go = 0;
  ssize_t got;
  while ((got = ::read(go_pipe_[0], &go, 1)) < 0 && errno == EINTR) {
  }
  return got == 1;
}

int send_with_descriptor(int sock, const void* data, size_t size, int passed) {
  iovec iov{const_cast<void*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (passed >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
  }
  while (::sendmsg(sock, &msg, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

ssize_t receive_with_descriptor(int sock, void* data, size_t size, int flags, int& passed) {
  iovec iov{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(sock, &msg, flags | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  passed = -1;
  for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    int one;
    std::memcpy(&one, CMSG_DATA(c), sizeof one);
    if (passed < 0)
      passed = one;
    else
      ::close(one);
  }
  return n;
}

void Jail::report(const JailReport& r, int handed) { send_with_descriptor(report_sock_[1], &r, sizeof r, handed); }

bool Jail::build_view() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(kStepPrivate);
  char src[40];
  // A new root: an empty tmpfs, then only what the allow list names.
  if (::mount("tmpfs", kStaging, "tmpfs", MS_NOSUID | MS_NODEV, root_options_.c_str()) != 0) fail(kStepRoot);
  for (const auto& d : mkdirs_) {
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) fail(kStepHide);
  }
  for (const auto& f : files_) {
    const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) fail(kStepHide);
    if (fd >= 0) ::close(fd);
  }
  for (size_t k = 0; k < links_.size(); ++k) {
    if (::symlink(link_targets_[k].c_str(), links_[k].c_str()) != 0 && errno != EEXIST) fail(kStepHide);
  }
  if (::chmod(tmp_at_.c_str(), 01777) != 0 || ::chmod(shm_at_.c_str(), 01777) != 0) fail(kStepTmp);
  for (size_t k = 0; k < plan_.needed.size(); ++k) {
    if (needed_fds_[k] < 0 || needed_at_[k].empty()) continue;
    fd_path(needed_fds_[k], src);
    const char* at = needed_at_[k].c_str();
    if (::mount(src, at, nullptr, MS_BIND | MS_REC, nullptr) != 0) fail(kStepBind);
    if (set_attr(at, AT_RECURSIVE, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, 0) != 0) fail(kStepBind);
  }
  for (size_t k = 0; k < devices_at_.size(); ++k) {
    if (device_fds_[k] < 0) continue;
    fd_path(device_fds_[k], src);
    const char* at = devices_at_[k].c_str();
    if (::mount(src, at, nullptr, MS_BIND, nullptr) != 0) fail(kStepDevices);
    if (set_attr(at, 0, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC, 0) != 0) fail(kStepDevices);
  }
  // The writable places: /tmp and /dev/shm (in the root tmpfs, which is
  // made read-only itself below) and the exchange directory.
  for (const auto* at : {&tmp_at_, &shm_at_}) {
    // (Recursive: an allowed path below /tmp, a virtual environment there,
    // stays bound.)
    if (::mount(at->c_str(), at->c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail(kStepTmp);
    if (set_attr(at->c_str(), 0, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC, 0) != 0) fail(kStepTmp);
  }
  const char* exchange = exchange_at_.c_str();
  if (plan_.private_exchange) {
    if (::mount(exchange, exchange, nullptr, MS_BIND | MS_REC, nullptr) != 0) fail(kStepExchange);
    for (size_t k = 0; k < inputs_at_.size(); ++k) {
      if (input_fds_[k] < 0) continue;
      fd_path(input_fds_[k], src);
      const char* at = inputs_at_[k].c_str();
      if (::mount(src, at, nullptr, MS_BIND, nullptr) != 0) fail(kStepExchange);
      if (set_attr(at, 0, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC, 0) != 0)
        fail(kStepExchange);
    }
  } else {
    fd_path(exchange_fd_, src);
    if (::mount(src, exchange, nullptr, MS_BIND, nullptr) != 0) fail(kStepExchange);
  }
  if (set_attr(exchange, 0, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, MOUNT_ATTR_RDONLY) != 0) fail(kStepExchange);
  // A fresh /proc shows the namespace's own processes only.  Where the
  // kernel refuses one, an empty read-only tmpfs stands in.
  if (::mount("proc", proc_at_.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 &&
      ::mount("tmpfs", proc_at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, "size=4k") != 0) {
    fail(kStepProc);
  }
  if (::chdir(kStaging) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 || ::umount2(".", MNT_DETACH) != 0 ||
      ::chdir("/") != 0)
    fail(kStepRoot);
  if (set_attr("/", 0, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, 0) != 0) fail(kStepReadOnly);
  if (plan_.private_exchange) {
    handed_fd_ = ::open(plan_.exchange_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handed_fd_ < 0) fail(kStepExchange);
  }
  return true;
}

void Jail::supervise() {
  // Dies with its parent; no other process of the same user may read this
  // copy of the parent's memory.  It holds nothing of its parent's but what
  // it passes on to the snippet process.
  if (plan_.dies_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_DUMPABLE, 0);
  close_all_but(report_sock_[1], plan_.stderr_fd, plan_.channel_fd, go_pipe_[0]);
  if (plan_.namespaces) {
    if (plan_.caller_maps_ids) {
      if (!await_go()) fail(kStepIds);
    } else {
      // A process that may not be dumped has its /proc files owned by root,
      // so its own maps open only for the moment it is dumpable (in a PID
      // namespace no other process sees).
      ::prctl(PR_SET_DUMPABLE, 1);
      const bool mapped = write_file("/proc/self/setgroups", "deny") && write_file("/proc/self/uid_map", uid_map_) &&
                          write_file("/proc/self/gid_map", gid_map_);
      ::prctl(PR_SET_DUMPABLE, 0);
      if (!mapped) fail(kStepIds);
    }
    // Everything the view takes from the current one, held while this
    // process may still reach it: the sources of the binds.
    for (size_t k = 0; k < plan_.needed.size(); ++k) {
      if (!needed_at_[k].empty()) needed_fds_[k] = ::open(plan_.needed[k].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    char dev[32] = "/dev/";
    for (size_t k = 0; k < std::size(kDevices); ++k) {
      std::memcpy(dev + 5, kDevices[k], std::strlen(kDevices[k]) + 1);
      device_fds_[k] = ::open(dev, O_PATH | O_CLOEXEC);
    }
    exchange_fd_ = ::open(plan_.exchange_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (exchange_fd_ < 0) fail(kStepExchange);
    for (size_t k = 0; k < plan_.inputs.size(); ++k)
      input_fds_[k] = ::openat(exchange_fd_, plan_.inputs[k].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (plan_.caller_maps_ids) {
      // The unprivileged identity outside, before anything is made: the
      // view's files are its own, and no group of the caller's stays.
      // (The system calls themselves: the C library's wrappers would pass
      // the change on to the caller's other threads, which this copy lacks.)
      ::syscall(SYS_setgroups, 0, nullptr);
      const gid_t g = plan_.inside_gid;
      const uid_t u = plan_.inside_uid;
      if (::syscall(SYS_setresgid, g, g, g) != 0 || ::syscall(SYS_setresuid, u, u, u) != 0) fail(kStepIds);
    }
    build_view();
  } else {
    ::setsid();
  }
  if (plan_.cgroup_procs_fd >= 0) await_go();
  if (go_pipe_[0] >= 0) {
    ::close(go_pipe_[0]);
    go_pipe_[0] = -1;
  }
  // A resumed snippet runs on in this copy of the caller: the C library's
  // own fork keeps its thread data true (the caller is single-threaded).
  const long child = plan_.resume ? static_cast<long>(::_Fork()) : raw_clone(SIGCHLD);
  if (child < 0) fail(kStepFork);
  if (child == 0) {
    snippet();
    return;
  }
  close_all_but(report_sock_[1], handed_fd_, -1, -1);
  int status = 0;
  rusage use{};
  while (::wait4(static_cast<pid_t>(child), &status, 0, &use) < 0 && errno == EINTR) {
  }
  JailReport r;
  r.received = true;
  r.wait_status = status;
  r.cpu_micros =
      (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * int64_t{1000000} + use.ru_utime.tv_usec + use.ru_stime.tv_usec;
  if (plan_.namespaces) {
    // Nothing of the snippet outlives the report: every process left in the
    // namespace is killed and reaped first, so the caller may go on at once
    // while the namespaces themselves are torn down.
    ::kill(-1, SIGKILL);
    while (::wait4(-1, nullptr, __WALL, nullptr) >= 0 || errno == EINTR) {
    }
  }
  report(r, handed_fd_);
  _exit(0);
}

void Jail::snippet() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  rlimit nproc{plan_.max_processes, plan_.max_processes};
  ::setrlimit(RLIMIT_NPROC, &nproc);
  if (plan_.max_file_bytes) {
    rlimit fsize{plan_.max_file_bytes, plan_.max_file_bytes};
    ::setrlimit(RLIMIT_FSIZE, &fsize);
  }
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
  }
  if (plan_.stderr_fd >= 0) ::dup2(plan_.stderr_fd, 2);
  unsigned first_closed = 3;
  if (plan_.channel_fd >= 0) {
    if (plan_.channel_fd != 3 && ::dup2(plan_.channel_fd, 3) != 3) _exit(126);
    ::fcntl(3, F_SETFD, 0);
    first_closed = 4;
  }
  ::syscall(SYS_close_range, first_closed, ~0u, 0u);
  if (::chdir(plan_.workdir.c_str()) != 0) _exit(126);
  drop_capabilities();
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  const std::vector<sock_filter>& filter = jail_filter(plan_.builds_jails);
  sock_fprog prog{static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(126);
  if (plan_.resume) return;
  ::execve(argv_[0], const_cast<char* const*>(argv_.data()), const_cast<char* const*>(env_.data()));
  _exit(127);
}

bool Jail::running() const {
  if (pid_ <= 0 || reaped_) return false;
  siginfo_t info{};
  return !(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_);
}

bool Jail::wait(double seconds, JailReport& report) {
  // The report pipe wakes this wait the moment the supervisor reports (or
  // dies: the pipe then has no writer left).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) {
      stop(report);
      return false;
    }
    pollfd p{report_sock_[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) break;
  }
  read_report(report);
  return true;
}

void Jail::read_report(JailReport& report) {
  if (report_read_) return;
  report_read_ = true;
  JailReport r;
  int fd = -1;
  const ssize_t got = receive_with_descriptor(report_sock_[0], &r, sizeof r, MSG_DONTWAIT, fd);
  if (fd >= 0) {
    if (handed_fd_ < 0)
      handed_fd_ = fd;
    else
      ::close(fd);
  }
  if (got == static_cast<ssize_t>(sizeof r)) report = r;
}

void Jail::stop(JailReport& report) {
  if (pid_ <= 0 || reaped_) return;
  // Not reaped yet, so the ids still name this supervisor and its group.
  ::kill(pid_, SIGKILL);
  if (!plan_.namespaces) ::killpg(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  read_report(report);
}

}  // namespace library::kern
