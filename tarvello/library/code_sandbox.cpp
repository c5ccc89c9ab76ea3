// execute_code: a user's snippet screened here, then run on tables in a
// separate, limited process inside a jail.
//
// The screen (_validate_code_safety) refuses the obvious escapes early with
// fixed messages.  It is no sandbox on its own, so the snippet never runs in
// this process.  On first use a template interpreter is started in new user,
// PID, mount, network, IPC and UTS namespaces (kernels/jail.cpp) with a
// root of its own built from an allow list, as CODE_USER when the host is
// root, a seccomp filter and an environment without secrets; it imports pandas and
// pyarrow once and never runs a snippet itself.  Each call forks it into a
// nested jail of the call's own (kernels/fork_server.cpp): new namespaces, a
// private /tmp, the call's empty working directory, no capabilities, the
// snippet's filter, a time limit and CPU, address-space, process and
// file-size limits, and builtins that carry no import back doors.  No state
// passes from one snippet to the next; a template that died is started
// again.  Tables go to the child as Arrow IPC files, other values as tagged
// JSON; the result comes back as an Arrow IPC file and a JSON status, both
// read defensively.  Nothing the child writes is ever unpickled.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "json_common.hpp"
#include "kernels/arrow_bounds.hpp"
#include "kernels/fork_server.hpp"
#include "kernels/jail.hpp"

namespace library {

namespace {

tv::LazyModule ast_module("ast");
tv::LazyModule pa_feather("pyarrow.feather");
tv::LazyModule pa_module("pyarrow");
tv::LazyModule tempfile_module("tempfile");
tv::LazyModule sys_module("sys");
tv::LazyModule os_module("os");
tv::LazyModule atexit_module("atexit");
tv::LazyModule gc_module("gc");
tv::Logger& sandbox_log() {
  static tv::Logger* log = new tv::Logger("tarvello.library");
  return *log;
}

constexpr size_t kResponseLimit = size_t{1} << 20;    // bytes of the JSON status
constexpr size_t kArgumentElements = 65536;           // values in a reported error's arguments
constexpr size_t kStderrTail = 64 * 1024;             // bytes of stderr ever read
constexpr uint64_t kWriteMargin = uint64_t{1} << 20;  // bytes a call may write past CODE_RESULT_LIMIT
const char* const kExchangePrefix = "tarvello-code-";

const char* const kBlockedModules[] = {
    "os",       "sys",       "subprocess", "shutil",          "socket",    "http",   "urllib",     "requests", "ftplib",
    "smtplib",  "telnetlib", "ctypes",     "multiprocessing", "threading", "signal", "importlib",  "pkgutil",  "code",
    "codeop",   "builtins",  "gc",         "inspect",         "pickle",    "shelve", "webbrowser", "pathlib",  "io",
    "tempfile", "glob"};
const char* const kBlockedNames[] = {"exec",    "eval",    "compile",    "__import__", "open",
                                     "getattr", "setattr", "delattr",    "globals",    "locals",
                                     "vars",    "dir",     "breakpoint", "exit",       "quit"};
const char* const kBlockedAttrs[] = {"__builtins__", "__import__", "__class__", "__subclasses__",
                                     "__globals__",  "__code__",   "__func__"};

template <size_t N>
py::set make_set(const char* const (&names)[N]) {
  py::set s;
  for (const char* n : names) s.add(py::str(n));
  return s;
}

struct Screen {
  py::set modules, names, attrs;
};
Screen& screen() {
  static Screen* s = new Screen{make_set(kBlockedModules), make_set(kBlockedNames), make_set(kBlockedAttrs)};
  return *s;
}

py::object root_of(py::handle dotted) { return dotted.attr("split")(".")[py::int_(0)]; }

void validate_code(py::handle code) {
  const Py_ssize_t length = PyObject_Length(code.ptr());
  if (length < 0) throw py::error_already_set();
  if (length > 4000) tv::value_error(tv::format("Code exceeds maximum length (4000 chars, got {})", length));
  py::object tree;
  try {
    tree = ast_module.attr("parse")(code);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_SyntaxError)) throw;
    tv::value_error("Invalid Python syntax: " + tv::str(e.value()));
  }
  py::module_ ast = ast_module.get();
  py::object Import = ast.attr("Import"), ImportFrom = ast.attr("ImportFrom"), Call = ast.attr("Call"),
             Name = ast.attr("Name"), Attribute = ast.attr("Attribute");
  const Screen& s = screen();
  for (py::handle node : ast.attr("walk")(tree)) {
    if (py::isinstance(node, Import)) {
      for (py::handle alias : node.attr("names")) {
        py::object name = alias.attr("name");
        if (tv::contains(s.modules, root_of(name))) tv::value_error("Import of '" + tv::str(name) + "' is not allowed");
      }
    } else if (py::isinstance(node, ImportFrom)) {
      py::object module = node.attr("module");
      if (PyUnicode_Check(module.ptr()) && PyUnicode_GET_LENGTH(module.ptr()) > 0 &&
          tv::contains(s.modules, root_of(module)))
        tv::value_error("Import from '" + tv::str(module) + "' is not allowed");
    } else if (py::isinstance(node, Call)) {
      py::object func = node.attr("func");
      if (py::isinstance(func, Name) && tv::contains(s.names, func.attr("id")))
        tv::value_error("Call to '" + tv::str(func.attr("id")) + "' is not allowed");
    } else if (py::isinstance(node, Attribute)) {
      py::object attr = node.attr("attr");
      if (tv::contains(s.attrs, attr)) tv::value_error("Access to '" + tv::str(attr) + "' is not allowed");
    }
  }
}

// ---------------------------------------------------------------------------
// Values between the two processes: tagged JSON, tables as Arrow IPC files.

struct Unsendable {
  std::string type_name;
};

class Encoder {
 public:
  explicit Encoder(std::string dir) : dir_(std::move(dir)) {}

  py::object encode(py::handle v) {
    PyObject* o = v.ptr();
    if (o == Py_None || PyBool_Check(o) || PyUnicode_CheckExact(o)) return py::reinterpret_borrow<py::object>(v);
    if (PyLong_Check(o)) return py::reinterpret_steal<py::object>(PyNumber_Long(o));
    if (PyFloat_Check(o)) return py::float_(PyFloat_AsDouble(o));
    if (PyUnicode_Check(o)) return py::str(v);
    if (py::isinstance(v, tv::pandas.attr("DataFrame"))) return tagged("table", write_table(v));
    if (py::isinstance(v, tv::pandas.attr("Series"))) {
      py::dict t;
      t["series"] = write_table(v.attr("to_frame")(py::arg("name") = "values"));
      t["name"] = encode(v.attr("name"));
      return t;
    }
    if (py::isinstance(v, tv::numpy.attr("generic")) && !py::isinstance(v, tv::numpy.attr("object_")))
      return encode(v.attr("item")());
    if (PyBytes_Check(o)) return tagged("bytes", v.attr("hex")());
    DepthGuard depth(" while sending a value to the code sandbox");
    if (PyList_Check(o) || PyTuple_Check(o)) {
      py::list items;
      for (py::handle item : v) items.append(encode(item));
      return tagged(PyList_Check(o) ? "list" : "tuple", items);
    }
    if (PyDict_Check(o)) {
      py::list pairs;
      for (auto item : py::reinterpret_borrow<py::dict>(v))
        pairs.append(py::make_tuple(encode(item.first), encode(item.second)));
      return tagged("dict", pairs);
    }
    throw Unsendable{tv::str(py::type::handle_of(v).attr("__name__"))};
  }

  py::object write_table(py::handle df) {
    std::string path = dir_ + "/table_" + std::to_string(count_++) + ".arrow";
    py::object table;
    try {
      table = pa_module.attr("Table").attr("from_pandas")(df);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      throw Unsendable{"table (" + tv::str(e.value()) + ")"};
    }
    pa_feather.attr("write_feather")(table, path, py::arg("compression") = "uncompressed");
    return py::str(path);
  }

 private:
  std::string dir_;
  size_t count_ = 0;
  static py::object tagged(const char* tag, py::handle payload) {
    py::dict t;
    t[tag] = payload;
    return t;
  }
};

[[noreturn]] void malformed_response() {
  tv::runtime_error("Code execution failed: the sandbox sent a malformed response");
}

// `threads`: the host reads with pyarrow's pools; a snippet process (one
// CPU thread anyway) reads without starting them.
py::object table_from(py::handle source, bool threads = true) {
  py::object table = pa_feather.attr("read_table")(source, py::arg("use_threads") = threads);
  table.attr("validate")(py::arg("full") = true);
  return table.attr("to_pandas")(py::arg("use_threads") = threads);
}

// A file the child left in the exchange directory, opened without following
// a link and without blocking on a FIFO; only a regular file is accepted.
class ChildFile {
 public:
  enum State { ok, missing, refused };
  ChildFile(const std::string& dir, const std::string& name) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return;
    open_in(dfd, name);
    ::close(dfd);
  }
  // In the directory `dfd` (which stays open).
  ChildFile(int dfd, const std::string& name) { open_in(dfd, name); }
  ~ChildFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ChildFile(const ChildFile&) = delete;
  ChildFile& operator=(const ChildFile&) = delete;
  State state() const { return state_; }
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }
  // Up to `cap` bytes from `offset`.
  std::string read(uint64_t offset, size_t cap) const {
    std::string out;
    char buf[65536];
    while (out.size() < cap) {
      const ssize_t got = ::pread(fd_, buf, std::min(sizeof buf, cap - out.size()), static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
      offset += static_cast<uint64_t>(got);
    }
    return out;
  }

 private:
  void open_in(int dfd, const std::string& name) {
    fd_ = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int err = errno;
    if (fd_ < 0) {
      state_ = err == ENOENT ? missing : refused;
      return;
    }
    struct stat st{};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
    size_ = static_cast<uint64_t>(st.st_size);
    state_ = ok;
  }

  int fd_ = -1;
  uint64_t size_ = 0;
  State state_ = refused;
};

bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The exchange directory of one call (and, when the jail handed it over, a
// descriptor of the directory the child wrote in), the largest table file
// it may hold and what reading its tables may take in memory.  `elements`
// counts down the values of a reported error's arguments.
struct Exchange {
  std::string dir;
  uint64_t limit;
  uint64_t memory;
  int dir_fd = -1;
  mutable size_t elements = kArgumentElements;
};

// A table file named by the child: a plain name inside the exchange
// directory, a regular file, within CODE_RESULT_LIMIT.
py::object exchange_table(const Exchange& ex, const std::string& name) {
  if (!plain_file_name(name)) malformed_response();
  std::optional<ChildFile> opened;
  if (ex.dir_fd >= 0)
    opened.emplace(ex.dir_fd, name);
  else
    opened.emplace(ex.dir, name);
  const ChildFile& f = *opened;
  if (f.state() != ChildFile::ok) malformed_response();
  const uint64_t limit = ex.limit;
  if (f.size() > limit) {
    tv::runtime_error(tv::format("Code execution failed: the result of {} bytes exceeds CODE_RESULT_LIMIT ({} bytes)",
                                 f.size(), limit));
  }
  // What its batches declare, before anything is read: the child writes
  // uncompressed, and a tiny file may declare rows by the billion.
  kern::ArrowFootprint need;
  {
    py::gil_scoped_release nogil;
    need = kern::arrow_footprint(f.fd(), f.size());
  }
  if (need.state != kern::ArrowFootprint::ok) malformed_response();
  if (need.bytes > ex.memory) {
    tv::runtime_error(
        tv::format("Code execution failed: the result would take {} bytes in memory, past CODE_MEMORY_LIMIT ({} bytes)",
                   need.bytes, ex.memory));
  }
  // The descriptor, not the name: the file checked is the file read.
  return table_from(py::str("/proc/self/fd/" + std::to_string(f.fd())));
}

// Values from the host (the child's arguments), or from the child when
// `confine` names the exchange directory their tables must lie in.
py::object decode(py::handle v, const Exchange* confine) {
  PyObject* o = v.ptr();
  if (!PyDict_Check(o)) return py::reinterpret_borrow<py::object>(v);
  DepthGuard depth(" while reading a value from the code sandbox");
  py::dict t = py::reinterpret_borrow<py::dict>(v);
  auto count = [&](py::handle items) {
    if (!confine) return;
    const Py_ssize_t n = PyObject_Length(items.ptr());
    if (n < 0) throw py::error_already_set();
    if (static_cast<size_t>(n) + 1 > confine->elements) malformed_response();
    confine->elements -= static_cast<size_t>(n) + 1;
  };
  auto table = [&](py::handle ref) -> py::object {
    if (!confine) return table_from(ref, false);
    if (!PyUnicode_Check(ref.ptr())) malformed_response();
    const std::string path = tv::utf8(ref);
    const std::string head = confine->dir + "/";
    if (path.compare(0, head.size(), head) != 0) malformed_response();
    return exchange_table(*confine, path.substr(head.size()));
  };
  if (t.contains("table")) return table(t["table"]);
  if (t.contains("series")) {
    py::object frame = table(t["series"]);
    return frame["values"].attr("rename")(decode(t["name"], confine));
  }
  if (t.contains("bytes")) return tv::builtins.attr("bytes").attr("fromhex")(t["bytes"]);
  if (t.contains("list") || t.contains("tuple")) {
    py::list items;
    py::object all = t.contains("list") ? t["list"] : t["tuple"];
    count(all);
    for (py::handle item : all) items.append(decode(item, confine));
    if (t.contains("tuple")) return py::tuple(items);
    return items;
  }
  if (t.contains("dict")) {
    py::dict out;
    count(t["dict"]);
    for (py::handle pair : t["dict"]) out[decode(pair[py::int_(0)], confine)] = decode(pair[py::int_(1)], confine);
    return out;
  }
  tv::runtime_error("Code execution failed: the sandbox sent a malformed value");
}

std::string read_text(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  *found = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) tv::runtime_error("Code execution failed: cannot write " + path);
}

std::string dumps(py::handle v) { return tv::utf8(json_module.attr("dumps")(v)); }

// ---------------------------------------------------------------------------
// Host side

double setting(py::module_& m, const char* name) {
  py::object v = m.attr(name);
  double x = py::float_(v).cast<double>();
  if (!(x > 0) || !std::isfinite(x)) tv::value_error(tv::format("{} must be a positive number", name));
  return x;
}

// The exception class the child reported, when this process already has it:
// a built-in one, or one of an already imported module.  Nothing is imported
// on the child's word: each step reads a module's or a class's own
// __dict__, so no module __getattr__ (or metaclass) runs.
py::object exception_class(const std::string& module, const std::string& qualname) {
  py::object owner;
  if (module == "builtins") {
    owner = tv::builtins.get();
  } else {
    py::dict modules = sys_module.attr("modules");
    PyObject* found = PyDict_GetItemWithError(modules.ptr(), py::str(module).ptr());
    if (!found) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::none();
    }
    owner = py::reinterpret_borrow<py::object>(found);
  }
  py::object cls = owner;
  size_t start = 0;
  while (start <= qualname.size()) {
    size_t dot = qualname.find('.', start);
    std::string part = qualname.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part[0] == '<') return py::none();
    py::object dict;
    if (PyModule_Check(cls.ptr()))
      dict = py::reinterpret_borrow<py::object>(PyModule_GetDict(cls.ptr()));
    else if (PyType_Check(cls.ptr()))
      dict = py::reinterpret_steal<py::object>(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.ptr())));
    if (!dict || !PyDict_Check(dict.ptr())) return py::none();
    PyObject* next = PyDict_GetItemWithError(dict.ptr(), py::str(part).ptr());
    if (!next) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::none();
    }
    cls = py::reinterpret_borrow<py::object>(next);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!PyType_Check(cls.ptr()) || !PyObject_IsSubclass(cls.ptr(), PyExc_Exception)) return py::none();
  return cls;
}

// The child's error record: {"module", "qualname", "message": text, "args"}.
bool error_record_shape(py::handle error) {
  if (!PyDict_Check(error.ptr())) return false;
  py::dict e = py::reinterpret_borrow<py::dict>(error);
  if (py::len(e) != 4 || !e.contains("args")) return false;
  for (const char* key : {"module", "qualname", "message"}) {
    if (!e.contains(key) || !PyUnicode_Check(e[key].ptr())) return false;
  }
  return true;
}

[[noreturn]] void raise_reported(py::dict error, const Exchange& ex) {
  std::string module = tv::str(error["module"]);
  std::string qualname = tv::str(error["qualname"]);
  std::string message = tv::str(error["message"]);
  py::object args;
  try {
    args = decode(error["args"], &ex);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    malformed_response();
  }
  py::object cls = exception_class(module, qualname);
  if (!cls.is_none()) {
    py::object exc;
    try {
      exc = cls(*py::tuple(args));
    } catch (py::error_already_set&) {
      exc = py::object();
    }
    if (exc) {
      PyErr_SetObject(cls.ptr(), exc.ptr());
      throw py::error_already_set();
    }
  }
  tv::runtime_error(qualname + ": " + message);
}

// Removes a directory the operation made, whatever the child left in it;
// one that cannot be removed is reported (it would stay for good).
void remove_directory(const std::string& path) {
  tvk::OsError e;
  try {
    e = tv::remove_tree(py::str(path));
    if (e) sandbox_log().warning("Code execution could not remove its directory {}: {}", path, std::strerror(e.code));
  } catch (py::error_already_set&) {
  }
}

struct TempDir {
  py::object path;
  ~TempDir() {
    if (!path) return;
    try {
      remove_directory(tv::utf8(path));
    } catch (...) {
    }
  }
};

// Exchange directories of hosts that died (killed while a snippet ran):
// "tarvello-code-<pid>-..." of this user (or of the account a root host
// hands them to) whose process is gone.  Never fails the call that sweeps.
void sweep_stale_exchanges(const std::string& temp_dir, uid_t handed) {
  DIR* d = ::opendir(temp_dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  const size_t plen = std::strlen(kExchangePrefix);
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, plen, kExchangePrefix) != 0) continue;
    const size_t dash = name.find('-', plen);
    if (dash == std::string::npos || dash == plen) continue;
    const std::string digits = name.substr(plen, dash - plen);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(digits));
    if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat st{};
    const std::string path = temp_dir + "/" + name;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != ::getuid() && st.st_uid != handed))
      continue;
    stale.push_back(path);
  }
  ::closedir(d);
  for (const auto& path : stale) remove_directory(path);
}

void remove_stale_exchanges(const std::string& temp_dir, uid_t handed) {
  try {
    sweep_stale_exchanges(temp_dir, handed);
  } catch (py::error_already_set&) {
  } catch (std::exception&) {
  }
}

std::string real_path(py::handle p) { return tv::utf8(os_module.attr("path").attr("realpath")(p)); }

bool inside(const std::string& dir, const std::string& path) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// The allow list of the jail's view: the system's program and library
// directories, the few /etc files the C library and the interpreter read,
// the interpreter's prefixes, this package, the directories of the shared
// libraries this process has loaded, and every directory on sys.path (site
// .pth files included) but those in or around the working or home
// directory (a checkout, a project's sources), which stay out of sight.
// Sorted, each once, none below another.
std::vector<std::string> needed_paths(py::module_& m) {
  std::vector<std::string> paths = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
  for (const char* f : {"ld.so.cache", "ld.so.conf", "ld.so.conf.d", "localtime", "timezone", "passwd", "group",
                        "nsswitch.conf", "hosts", "host.conf", "gai.conf", "mime.types", "os-release"})
    paths.push_back(std::string("/etc/") + f);
  py::object sys = sys_module.get();
  py::object path_mod = os_module.attr("path");
  for (const char* attr : {"prefix", "base_prefix", "exec_prefix", "base_exec_prefix"})
    paths.push_back(real_path(sys.attr(attr)));
  paths.push_back(real_path(path_mod.attr("dirname")(m.attr("__file__"))));
  std::vector<std::string> found;
  for (py::handle p : sys.attr("path")) {
    if (PyUnicode_Check(p.ptr()) && PyUnicode_GET_LENGTH(p.ptr()) > 0) found.push_back(real_path(p));
  }
  {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      const size_t slash = line.find('/');
      if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
      std::string file = line.substr(slash);
      if (file.size() > 10 && file.compare(file.size() - 10, 10, " (deleted)") == 0) continue;
      found.push_back(file.substr(0, file.rfind('/')));
    }
  }
  const std::string cwd = real_path(os_module.attr("getcwd")());
  const std::string home = real_path(path_mod.attr("expanduser")("~"));
  for (const auto& d : found) {
    if (d.empty() || d[0] != '/' || inside(d, cwd) || inside(d, home) || inside(cwd, d) || inside(home, d)) continue;
    paths.push_back(d);
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (p.empty() || p == "/") continue;
    if (!out.empty() && inside(out.back(), p)) continue;  // sorted: an enclosing one comes first
    out.push_back(p);
  }
  return out;
}

// The account the snippet runs as outside when the host is root: the
// CODE_USER setting, a name or a number.
struct Identity {
  uid_t uid;
  gid_t gid;
};
Identity code_user(py::module_& m) {
  py::object v = m.attr("CODE_USER");
  if (PyLong_Check(v.ptr())) {
    const long long id = v.cast<long long>();
    if (id <= 0 || id >= 0xFFFFFFFFll) tv::value_error("CODE_USER must name an account other than root");
    const passwd* pw = ::getpwuid(static_cast<uid_t>(id));
    return {static_cast<uid_t>(id), pw ? pw->pw_gid : static_cast<gid_t>(id)};
  }
  if (!PyUnicode_Check(v.ptr())) tv::value_error("CODE_USER must be an account name or id");
  const std::string name = tv::utf8(v);
  const passwd* pw = ::getpwnam(name.c_str());
  if (!pw) {
    if (name == "nobody") return {65534, 65534};
    tv::value_error(tv::format("CODE_USER names no account: '{}'", name));
  }
  if (pw->pw_uid == 0) tv::value_error("CODE_USER must name an account other than root");
  return {pw->pw_uid, pw->pw_gid};
}

// The ids a jail maps: the host's own, or CODE_USER's when the host is root.
void choose_ids(py::module_& m, kern::JailPlan& plan) {
  const uid_t euid = ::geteuid();
  if (euid == 0) {
    const Identity who = code_user(m);
    plan.outside_uid = who.uid;
    plan.outside_gid = who.gid;
    plan.caller_maps_ids = true;
    plan.inside_uid = 65534;
    plan.inside_gid = 65534;
  } else {
    plan.outside_uid = euid;
    plan.outside_gid = ::getegid();
    plan.inside_uid = plan.outside_uid;
    plan.inside_gid = plan.outside_gid;
  }
}

// Hands what the host made for a jail to the account the jail runs as.  A
// host that cannot (root of a user namespace without that account) leaves
// it: the jail then cannot be built, and says so.
void hand_over(const std::string& path, const kern::JailPlan& plan) {
  if (::geteuid() != 0 || plan.outside_uid == 0) return;
  (void)!::lchown(path.c_str(), plan.outside_uid, plan.outside_gid);
}

enum class Isolation { automatic, strict };

Isolation isolation_setting(py::module_& m) {
  py::object v = m.attr("CODE_ISOLATION");
  if (PyUnicode_Check(v.ptr())) {
    const std::string s = tv::utf8(v);
    if (s == "auto") return Isolation::automatic;
    if (s == "strict") return Isolation::strict;
  }
  tv::value_error("CODE_ISOLATION must be 'auto' or 'strict'");
}

// The kernel refused the namespaces: "strict" refuses to run, "auto" runs
// with process isolation only and says so once per process.
void jail_refused(Isolation mode, const std::string& why) {
  if (mode == Isolation::strict) {
    tv::runtime_error("Code execution refused: the kernel does not allow the code jail (" + why +
                      "); set CODE_ISOLATION to 'auto' to run with process isolation only");
  }
  static bool warned = false;
  if (!warned) {
    warned = true;
    sandbox_log().warning("Code jail unavailable ({}); running code with process isolation only", why);
  }
}

bool namespace_refusal(int err) {
  return err == EPERM || err == EINVAL || err == ENOSPC || err == EUSERS || err == ENOSYS || err == EACCES;
}

void run_child(const std::string& dir);

// ---------------------------------------------------------------------------
// The template: one warm interpreter per host process, in its own jail,
// started on first use and again when it has died.

constexpr double kReplyGrace = 10.0;  // seconds past the time limit before the template is given up
constexpr double kStartLimit = 60.0;  // seconds a template may take to start, at least
constexpr uint64_t kTemplateProcesses = 1024;

// A started template: the supervisor around it, the host's end of the
// control socket and its exchange directory.  Ended (the whole jail killed,
// the directory removed) when the last call using it lets go, with the GIL.
struct Template {
  kern::JailPlan plan;
  std::unique_ptr<kern::Jail> jail;
  int control = -1;
  std::string base;
  bool jailed = false;

  Template() = default;
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;
  ~Template() {
    jail.reset();
    if (control >= 0) ::close(control);
    if (!base.empty()) {
      try {
        remove_directory(base);
      } catch (...) {
      }
    }
  }
};

struct TemplateSlot {
  std::mutex lock;
  std::shared_ptr<Template> current;
  bool exit_hook = false;
};
TemplateSlot* template_slot = new TemplateSlot;

// A forked copy of the host leaves its parent's template alone (never
// killing it) and starts its own on first use.
void forget_template_in_child() {
  TemplateSlot* inherited = template_slot;
  auto* fresh = new TemplateSlot;
  fresh->exit_hook = inherited->exit_hook;  // the copied atexit list already holds it
  if (inherited->current) {
    if (inherited->current->control >= 0) ::close(inherited->current->control);
    inherited->current->control = -1;
    new std::shared_ptr<Template>(std::move(inherited->current));  // never ended here
  }
  template_slot = fresh;  // the inherited lock may be held by a thread this copy lacks
}

// With the GIL held: taking the lock releases it first, so a thread that
// waits for the template never holds the GIL meanwhile.
std::unique_lock<std::mutex> lock_templates() {
  py::gil_scoped_release nogil;
  return std::unique_lock<std::mutex>(template_slot->lock);
}

void remove_pending_groups();

void end_templates_at_exit() {
  {
    std::unique_lock<std::mutex> held(template_slot->lock, std::try_to_lock);
    if (!held) return;  // a call is starting one right now: the kernel ends it with this process
    std::shared_ptr<Template> last = std::move(template_slot->current);
  }
  remove_pending_groups();
}

std::string stderr_tail(const std::string& dir) {
  std::string log;
  ChildFile err(dir, "stderr.txt");
  if (err.state() == ChildFile::ok) {
    const uint64_t from = err.size() > kStderrTail ? err.size() - kStderrTail : 0;
    log = err.read(from, kStderrTail);
  }
  if (log.size() > 2000) log = log.substr(log.size() - 2000);
  return log;
}

[[noreturn]] void sandbox_ended(int status, const std::string& log) {
  tv::runtime_error(tv::format("Code execution failed: the sandbox process ended with status {}{}{}", status,
                               log.empty() ? "" : ": ", log));
}

int exit_status(const kern::JailReport& report) {
  const int ws = report.wait_status;
  return !report.received ? -SIGKILL : WIFSIGNALED(ws) ? -WTERMSIG(ws) : WEXITSTATUS(ws);
}

// Starts a template with or without namespaces.  A kernel refusal of the
// namespaces fills `refused` and returns nothing.
std::shared_ptr<Template> start_template(py::module_& m, bool namespaces, const std::string& temp_dir,
                                         std::optional<std::string>& refused) {
  std::string executable = tv::utf8(sys_module.attr("executable"));
  if (executable.empty()) tv::runtime_error("Code execution needs the interpreter's executable path");
  auto t = std::make_shared<Template>();
  const std::string prefix = std::string(kExchangePrefix) + std::to_string(::getpid()) + "-";
  t->base = tv::utf8(tempfile_module.attr("mkdtemp")(py::arg("prefix") = prefix, py::arg("dir") = temp_dir));
  os_module.attr("mkdir")(t->base + "/probe", 0700);

  // The template is the standard pickle runner on a payload that only names
  // this module's template entry point, its exchange directory and whether
  // it is jailed.
  std::string boot =
      "\x80\x02"
      "ctarvello.library\n_run_code_template\nX";
  const uint32_t len = static_cast<uint32_t>(t->base.size());
  for (int b = 0; b < 4; ++b) boot.push_back(static_cast<char>((len >> (8 * b)) & 0xff));
  boot += t->base;
  boot += namespaces ? "\x88" : "\x89";
  boot += "\x86R.";
  write_text(t->base + "/boot.pickle", boot);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) tv::raise_os_error(errno, t->base);
  t->control = pair[0];
  const std::string stderr_path = t->base + "/stderr.txt";
  const int err_fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (err_fd < 0) {
    const int err = errno;
    ::close(pair[1]);
    tv::raise_os_error(err, stderr_path);
  }

  kern::JailPlan& plan = t->plan;
  plan.namespaces = namespaces;
  plan.builds_jails = namespaces;  // without namespaces it builds none
  plan.exchange_dir = t->base;
  plan.needed = needed_paths(m);
  // Never root inside: the template keeps no capability past its exec.
  // Outside, a root host's template runs as CODE_USER.
  if (namespaces) {
    choose_ids(m, plan);
  } else {
    plan.outside_uid = plan.inside_uid = ::geteuid();
    plan.outside_gid = plan.inside_gid = ::getegid();
  }
  // It ends when the host's end of its control socket closes, not with
  // the thread that started it.
  plan.dies_with_parent = false;
  if (namespaces) {
    for (const std::string& p : {t->base, t->base + "/probe", t->base + "/boot.pickle"}) hand_over(p, plan);
  }
  plan.workdir = t->base + "/probe";
  plan.argv = {executable, "-I", "-m", "pickle", t->base + "/boot.pickle"};
  plan.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C.UTF-8", "HOME=" + plan.workdir, "TMPDIR=" + plan.workdir,
              "OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1",
              // no allocator thread in the template: each copy starts its own threads
              "JE_ARROW_MALLOC_CONF=background_thread:false"};
  plan.stderr_fd = err_fd;
  plan.channel_fd = pair[1];
  plan.max_processes = kTemplateProcesses;
  t->jailed = namespaces;
  t->jail = std::make_unique<kern::Jail>(plan);

  const double start_limit = std::max(kStartLimit, setting(m, "CODE_TIME_LIMIT"));
  int start_errno = 0;
  kern::SnippetOutcome ready;
  kern::Answer answer = kern::Answer::lost;
  {
    py::gil_scoped_release nogil;
    if (t->jail->start() < 0) start_errno = errno;
    ::close(pair[1]);
    ::close(err_fd);
    if (!start_errno) answer = kern::wait_outcome(t->control, start_limit, ready);
    if (ready.dir_fd >= 0) ::close(ready.dir_fd);
  }
  if (start_errno) {
    if (!namespaces || !namespace_refusal(start_errno)) tv::raise_os_error(start_errno, executable);
    refused = std::string("new namespaces: ") + std::strerror(start_errno);
    return nullptr;
  }
  if (answer == kern::Answer::received) {
    const kern::JailReport& probe = ready.report;
    if (namespaces && ready.start_errno && namespace_refusal(ready.start_errno)) {
      refused = std::string("nested namespaces: ") + std::strerror(ready.start_errno);
      return nullptr;
    }
    if (namespaces && probe.received && probe.setup_errno) {
      refused = std::string(kern::setup_step_name(probe.setup_step)) + ": " + std::strerror(probe.setup_errno);
      return nullptr;
    }
    if (!ready.start_errno && probe.received && !probe.setup_errno && ready.finished && probe.wait_status == 0)
      return t;
    if (ready.start_errno) tv::raise_os_error(ready.start_errno, executable);
    sandbox_ended(exit_status(probe), stderr_tail(t->base));
  }
  kern::JailReport report;
  {
    py::gil_scoped_release nogil;
    t->jail->stop(report);
  }
  if (namespaces && report.received && report.setup_errno) {
    refused = std::string(kern::setup_step_name(report.setup_step)) + ": " + std::strerror(report.setup_errno);
    return nullptr;
  }
  if (answer == kern::Answer::timed_out)
    tv::raise(PyExc_TimeoutError, "Code execution stopped: the sandbox did not start within {} seconds", start_limit);
  sandbox_ended(exit_status(report), stderr_tail(t->base));
}

// The template a call runs in: the current one while it lives (a
// process-isolation one only while CODE_ISOLATION allows it), else a new one.
// `refused_now` names a refusal a call just met: the new one runs without
// namespaces.
std::shared_ptr<Template> acquire_template(py::module_& m, Isolation mode, const std::string& temp_dir,
                                           const std::optional<std::string>& refused_now) {
  std::unique_lock<std::mutex> held = lock_templates();
  TemplateSlot& slot = *template_slot;
  if (!slot.exit_hook) {
    atexit_module.attr("register")(py::cpp_function([] { end_templates_at_exit(); }));
    slot.exit_hook = true;
  }
  std::shared_ptr<Template>& current = slot.current;
  if (current && (!current->jail->running() || refused_now)) current.reset();
  if (current && (current->jailed || mode == Isolation::automatic)) return current;
  std::optional<std::string> refused = refused_now;
  if (!refused) {
    std::shared_ptr<Template> jailed = start_template(m, true, temp_dir, refused);
    if (jailed) {
      current = jailed;
      return current;
    }
  }
  jail_refused(mode, *refused);  // "strict" refuses here
  if (current) return current;
  std::optional<std::string> again;
  current = start_template(m, false, temp_dir, again);
  if (!current) tv::runtime_error("Code execution failed: the sandbox could not start");
  return current;
}

// Forgets `t` when it is still the current template (it died, or timed out).
void retire_template(const std::shared_ptr<Template>& t) {
  std::unique_lock<std::mutex> held = lock_templates();
  if (template_slot->current == t) template_slot->current.reset();
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// ---------------------------------------------------------------------------
// A memory cgroup per call, where the host may make one: the cgroup v2
// group of this process when it hands the memory controller to children,
// else its v1 memory group.  All the call's processes join it (the jail's
// supervisor writes itself into the "cgroup.procs" the host opened), so
// their memory together, memfds and tmpfs pages included, stays within
// CODE_MEMORY_LIMIT.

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

// The memory cgroup of one call: made before it, given up after it (removed
// at once when its processes are gone, else at a later call).
class CallGroup {
 public:
  CallGroup(uint64_t bytes) {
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
  }
  ~CallGroup() {
    if (procs_ >= 0) ::close(procs_);
    if (dir_.empty()) return;
    std::lock_guard<std::mutex> held(cgroup_base->lock);
    if (::rmdir(dir_.c_str()) != 0 && errno == EBUSY) cgroup_base->pending.push_back(dir_);
  }
  CallGroup(const CallGroup&) = delete;
  CallGroup& operator=(const CallGroup&) = delete;
  int procs() const { return procs_; }

 private:
  std::string dir_;
  int procs_ = -1;
};

// At exit: the groups still busy get a moment to empty.
void remove_pending_groups() {
  std::unique_lock<std::mutex> held(cgroup_base->lock, std::try_to_lock);
  if (!held) return;
  for (int k = 0; k < 20 && !cgroup_base->pending.empty(); ++k) {
    remove_idle_groups(*cgroup_base);
    if (!cgroup_base->pending.empty()) ::usleep(5000);
  }
}

py::object execute_code(py::module_& m, py::handle code, py::dict kwargs) {
  validate_code(code);
  const double time_limit = setting(m, "CODE_TIME_LIMIT");
  const double cpu_limit = setting(m, "CODE_CPU_LIMIT");
  const double memory_limit = setting(m, "CODE_MEMORY_LIMIT");
  const uint64_t file_limit = [&] {
    const double x = py::float_(m.attr("CODE_RESULT_LIMIT")).cast<double>();
    if (!(x > 0) || !std::isfinite(x)) tv::value_error("CODE_RESULT_LIMIT must be a positive number");
    return static_cast<uint64_t>(x);
  }();
  const Isolation mode = isolation_setting(m);
  // All a jailed call may write lies in its root tmpfs, which is memory:
  // it takes its share of CODE_MEMORY_LIMIT, the snippet process the rest.
  const uint64_t root_bytes = static_cast<uint64_t>(
      std::min(static_cast<double>(file_limit) + static_cast<double>(kWriteMargin), std::floor(memory_limit / 2)));

  const std::string temp_dir = real_path(tempfile_module.attr("gettempdir")());
  remove_stale_exchanges(temp_dir, ::geteuid() == 0 ? code_user(m).uid : ::geteuid());

  kern::SnippetOutcome outcome;
  Descriptor written;           // the call's directory as the jailed snippet left it
  std::shared_ptr<Template> t;  // outlives the call's directory inside its own
  std::optional<TempDir> call_dir;
  std::string root;
  std::optional<std::string> refused;
  bool ran = false;
  for (int attempt = 0; attempt < 3 && !ran; ++attempt) {
    t = acquire_template(m, mode, temp_dir, refused);
    refused.reset();
    call_dir.reset();
    call_dir.emplace();
    call_dir->path = tempfile_module.attr("mkdtemp")(py::arg("prefix") = "call-", py::arg("dir") = t->base);
    root = tv::utf8(call_dir->path);
    os_module.attr("mkdir")(root + "/work", 0700);

    Encoder encoder(root);
    py::list sent;
    for (auto item : kwargs) {
      try {
        sent.append(py::make_tuple(item.first, encoder.encode(item.second)));
      } catch (Unsendable& u) {
        tv::type_error(tv::format("Argument '{}' cannot be passed to the code sandbox: {} values are not supported",
                                  tv::str(item.first), u.type_name));
      }
    }
    py::dict request;
    request["code"] = code;
    request["kwargs"] = sent;
    request["cpu_limit"] = cpu_limit;
    request["memory_limit"] = t->jailed ? memory_limit - static_cast<double>(root_bytes) : memory_limit;
    write_text(root + "/request.json", dumps(request));

    const std::string stderr_path = root + "/stderr.txt";
    Descriptor err;
    err.fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (err.fd < 0) tv::raise_os_error(errno, stderr_path);
    if (t->jailed) {
      hand_over(root, t->plan);
      hand_over(root + "/work", t->plan);
      for (py::handle name : os_module.attr("listdir")(root)) hand_over(root + "/" + tv::utf8(name), t->plan);
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) tv::raise_os_error(errno, root);
    Descriptor reply{pair[0]}, theirs{pair[1]};

    kern::SnippetCall call;
    call.name = tv::utf8(os_module.attr("path").attr("basename")(root));
    call.time_limit = time_limit;
    call.max_file_bytes = file_limit + kWriteMargin;
    call.root_bytes = root_bytes;
    kern::Answer answer;
    int sent_errno;
    {
      py::gil_scoped_release nogil;
      std::optional<CallGroup> group;
      if (t->jailed) group.emplace(static_cast<uint64_t>(memory_limit));
      sent_errno = kern::send_call(t->control, call, theirs.fd, err.fd, group ? group->procs() : -1);
      ::close(theirs.fd);
      theirs.fd = -1;
      answer = sent_errno ? kern::Answer::lost : kern::wait_outcome(reply.fd, time_limit + kReplyGrace, outcome);
    }
    if (written.fd >= 0) ::close(written.fd);
    written.fd = answer == kern::Answer::received ? outcome.dir_fd : -1;
    if (sent_errno == EPIPE || sent_errno == ECONNRESET || sent_errno == ENOTCONN ||
        (!sent_errno && answer == kern::Answer::lost)) {
      retire_template(t);  // it died before it took the call on: once more with a new one
      continue;
    }
    if (sent_errno) tv::raise_os_error(sent_errno, root);
    if (answer == kern::Answer::timed_out) {
      retire_template(t);
      tv::raise(PyExc_TimeoutError, "Code execution stopped: time limit of {} seconds exceeded", time_limit);
    }
    if (answer == kern::Answer::ended) {
      // The template (or the call's warden) died with the snippet.
      if (!t->jail->running()) retire_template(t);
      outcome = kern::SnippetOutcome{};
      outcome.finished = true;
    } else if (t->jailed && outcome.start_errno && namespace_refusal(outcome.start_errno)) {
      refused = std::string("nested namespaces: ") + std::strerror(outcome.start_errno);
    } else if (t->jailed && outcome.report.received && outcome.report.setup_errno) {
      refused = std::string(kern::setup_step_name(outcome.report.setup_step)) + ": " +
                std::strerror(outcome.report.setup_errno);
    } else if (outcome.start_errno) {
      tv::raise_os_error(outcome.start_errno, tv::utf8(sys_module.attr("executable")));
    }
    if (!refused) {
      ran = true;
      break;
    }
    jail_refused(mode, *refused);  // "strict" refuses; "auto" runs on without namespaces
  }
  if (!ran) tv::runtime_error("Code execution failed: the sandbox could not start");
  if (!outcome.finished)
    tv::raise(PyExc_TimeoutError, "Code execution stopped: time limit of {} seconds exceeded", time_limit);

  const kern::JailReport& report = outcome.report;
  const int ws = report.wait_status;
  const bool signaled = report.received && WIFSIGNALED(ws);
  // Killed by its CPU limit, whatever the snippet did with SIGXCPU.
  if (signaled && (WTERMSIG(ws) == SIGXCPU ||
                   (WTERMSIG(ws) == SIGKILL && report.cpu_micros >= static_cast<int64_t>(cpu_limit * 1e6))))
    tv::raise(PyExc_TimeoutError, "Code execution stopped: CPU limit of {} seconds exceeded", cpu_limit);

  const Exchange exchange{root, file_limit, static_cast<uint64_t>(memory_limit), written.fd};
  std::optional<ChildFile> opened;
  if (written.fd >= 0)
    opened.emplace(written.fd, "response.json");
  else
    opened.emplace(root, "response.json");
  const ChildFile& answer = *opened;
  if (answer.state() == ChildFile::missing) sandbox_ended(exit_status(report), stderr_tail(root));
  if (answer.state() != ChildFile::ok || answer.size() > kResponseLimit) malformed_response();
  py::object response;
  try {
    response = json_module.attr("loads")(py::bytes(answer.read(0, kResponseLimit)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    malformed_response();
  }
  if (!PyDict_Check(response.ptr()) || py::len(response) != 1) malformed_response();
  py::dict r = py::reinterpret_borrow<py::dict>(response);
  if (r.contains("error")) {
    if (!error_record_shape(r["error"])) malformed_response();
    raise_reported(r["error"], exchange);
  }
  if (!r.contains("result") || !py::str("result.arrow").equal(r["result"])) malformed_response();
  return exchange_table(exchange, "result.arrow");
}

// ---------------------------------------------------------------------------
// Child side

py::cpp_function guarded_import(py::object real_import) {
  return py::cpp_function(
      [real_import](py::object name, py::object globals, py::object locals, py::object fromlist,
                    py::object level) -> py::object {
        if (py::int_(level).cast<long long>() == 0 && PyUnicode_Check(name.ptr()) &&
            tv::contains(screen().modules, root_of(name)))
          tv::import_error("Import of '" + tv::str(name) + "' is not allowed");
        return real_import(name, globals, locals, fromlist, level);
      },
      py::arg("name"), py::arg("globals") = py::none(), py::arg("locals") = py::none(),
      py::arg("fromlist") = py::tuple(), py::arg("level") = 0);
}

py::dict sandbox_builtins() {
  py::dict all = tv::builtins.attr("__dict__");
  py::dict out;
  for (auto item : all) out[item.first] = item.second;
  for (const char* n : kBlockedNames)
    if (out.contains(n)) PyDict_DelItemString(out.ptr(), n);
  for (const char* n : {"__loader__", "__spec__"})
    if (out.contains(n)) PyDict_DelItemString(out.ptr(), n);
  out["__import__"] = guarded_import(all["__import__"]);
  return out;
}

void limit(int resource, double extra, double base) {
  rlimit r{};
  r.rlim_cur = static_cast<rlim_t>(std::ceil(base + extra));
  r.rlim_max = resource == RLIMIT_CPU ? r.rlim_cur + 1 : r.rlim_cur;
  setrlimit(resource, &r);
}

void apply_limits(double cpu, double memory) {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  const double used = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                      (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  limit(RLIMIT_CPU, cpu, used);
  double mapped = 0;
  std::ifstream statm("/proc/self/statm");
  if (statm >> mapped) mapped *= static_cast<double>(sysconf(_SC_PAGESIZE));
  limit(RLIMIT_AS, memory, mapped);
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

py::dict error_record(py::error_already_set& e) {
  py::dict error;
  py::handle type = e.type();
  error["module"] = tv::attr_or_none(type, "__module__");
  error["qualname"] = tv::attr_or_none(type, "__qualname__");
  std::string message;
  try {
    message = tv::str(e.value());
  } catch (py::error_already_set&) {
    message = "<unprintable exception>";
  }
  error["message"] = message;
  Encoder plain("");
  py::object args;
  try {
    py::object raw = e.value().attr("args");
    bool only_plain = true;
    for (py::handle a : raw)
      if (py::isinstance(a, tv::pandas.attr("DataFrame")) || py::isinstance(a, tv::pandas.attr("Series")))
        only_plain = false;
    if (only_plain) args = plain.encode(raw);
  } catch (Unsendable&) {
  } catch (py::error_already_set&) {
  }
  if (!args) args = plain.encode(py::make_tuple(message));
  error["args"] = args;
  return error;
}

void run_child(const std::string& dir) {
  auto respond = [&](py::dict response) { write_text(dir + "/response.json", dumps(response)); };
  try {
    bool found = false;
    py::dict request = json_module.attr("loads")(py::bytes(read_text(dir + "/request.json", &found)));
    py::dict ns;
    ns["__builtins__"] = sandbox_builtins();
    ns["pd"] = tv::pandas.get();
    ns["np"] = tv::numpy.get();
    ns["true"] = py::bool_(true);
    ns["false"] = py::bool_(false);
    ns["null"] = py::none();
    for (py::handle pair : request["kwargs"]) ns[pair[py::int_(0)]] = decode(pair[py::int_(1)], nullptr);
    py::object code = request["code"];
    apply_limits(request["cpu_limit"].cast<double>(), request["memory_limit"].cast<double>());

    // The user's snippet itself: running it is this operation's job, and the
    // only Python source the package executes (screened, in this limited child).
    tv::builtins.attr("exec")(code, ns);

    py::object result = ns.contains("result") ? py::object(ns["result"]) : py::none();
    if (result.is_none())
      tv::value_error("Code must assign output to a variable named 'result'. Example: result = df[df['x'] > 5]");
    if (!py::isinstance(result, tv::pandas.attr("DataFrame"))) {
      if (!py::isinstance(result, tv::pandas.attr("Series")))
        tv::type_error("'result' must be a DataFrame, got " + tv::str(py::type::handle_of(result).attr("__name__")));
      result = result.attr("to_frame")();
    }
    py::object table;
    try {
      table = pa_module.attr("Table").attr("from_pandas")(result);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      tv::type_error("'result' cannot be returned from the code sandbox: " + tv::str(e.value()));
    }
    pa_feather.attr("write_feather")(table, dir + "/result.arrow", py::arg("compression") = "uncompressed");
    py::dict ok;
    ok["result"] = "result.arrow";
    respond(ok);
  } catch (py::error_already_set& e) {
    py::dict response;
    response["error"] = error_record(e);
    respond(response);
  }
}

// The snippet process of a call: a fresh copy of the template.
[[noreturn]] void run_snippet(const std::string& dir) {
  PyOS_AfterFork_Child();
  try {
    run_child(dir);
    for (const char* stream : {"stdout", "stderr"}) {
      py::object s = tv::attr_or_none(sys_module.get(), stream);
      if (!s.is_none()) s.attr("flush")();
    }
  } catch (...) {
    _exit(1);
  }
  _exit(0);
}

// The template interpreter: imports what snippets use, once, then serves
// calls on descriptor 3 until the host's end closes.  It never runs a
// snippet itself: each runs in a fork of it.
[[noreturn]] void run_template(py::module_& m, const std::string& base, bool jailed) {
  ::prctl(PR_SET_DUMPABLE, 0);
  tv::pandas.get();
  tv::numpy.get();
  pa_module.get();
  pa_feather.get();
  json_module.get();
  {
    // One small round trip through the exchange format loads what pandas
    // and pyarrow import or set up on first use.
    Encoder warm(base + "/probe");
    py::dict columns;
    columns["x"] = tv::builtins.attr("range")(1000);
    py::object path = warm.write_table(tv::pandas.attr("DataFrame")(columns));
    py::object frame = table_from(path, false);
    pa_module.attr("Table").attr("from_pandas")(frame[frame["x"].attr("__mod__")(7).attr("__eq__")(0)]);
    json_module.attr("loads")(json_module.attr("dumps")(py::dict()));
    os_module.attr("remove")(path);
  }
  // What is alive now stays out of the collector's sight: a collection in a
  // copy would otherwise touch, and so copy, every page of the heap.
  gc_module.attr("collect")();
  gc_module.attr("freeze")();
  kern::JailPlan common;
  common.namespaces = jailed;
  common.resume = true;
  common.needed = needed_paths(m);
  common.outside_uid = ::geteuid();
  common.outside_gid = ::getegid();
  common.inside_uid = common.outside_uid == 0 ? 65534 : common.outside_uid;
  common.inside_gid = common.outside_gid == 0 ? 65534 : common.outside_gid;
  const kern::ServerHooks hooks{&PyOS_BeforeFork, &PyOS_AfterFork_Parent, &run_snippet};
  kern::serve(3, common, base, hooks);
  _exit(0);
}

}  // namespace

void bind_code_ops(py::module_& m) {
  static bool fork_hook = false;
  if (!fork_hook) {
    fork_hook = true;
    ::pthread_atfork(nullptr, nullptr, &forget_template_in_child);
  }
  const Screen& s = screen();
  m.attr("BLOCKED_MODULES") = s.modules;
  m.attr("BLOCKED_NAMES") = s.names;
  m.attr("BLOCKED_ATTRS") = s.attrs;
  // Limits of the code sandbox; hosts may change them.
  m.attr("CODE_TIME_LIMIT") = 60.0;  // wall-clock seconds per call
  m.attr("CODE_CPU_LIMIT") = 30.0;   // CPU seconds of the snippet
  m.attr("CODE_MEMORY_LIMIT") =
      2.0 * (1ull << 30);                    // bytes of memory for the whole call (per process without a cgroup)
  m.attr("CODE_RESULT_LIMIT") = 1ull << 30;  // bytes of a result table file (and of all the call writes)
  m.attr("CODE_ISOLATION") = "auto";         // "auto": fall back to process isolation; "strict": refuse
  m.attr("CODE_USER") = "nobody";            // account (name or id) a root host runs snippets as

  tv::def(
      m, "_validate_code_safety", tv::Signature({tv::arg("code").ann("str")}, "None"),
      [](tv::Args& a) -> py::object {
        validate_code(a[0]);
        return py::none();
      },
      "Refuse over-long or unparsable code and code that imports a blocked module, calls a "
      "blocked name or touches a blocked attribute (ValueError).");
  py::module_ mod = m;
  tv::def(
      m, "execute_code", tv::Signature({tv::arg("code").ann("str"), tv::var_kwargs("kwargs")}, "pd.DataFrame"),
      [mod](tv::Args& a) mutable -> py::object { return execute_code(mod, a[0], a.var_kwargs()); },
      "Run a Python snippet on the given tables in a separate, limited interpreter and "
      "return the table it assigns to 'result'. The snippet sees pd, np, true, false, null "
      "and one name per keyword argument.");
  tv::def(
      m, "_run_code_template",
      tv::Signature({tv::arg("exchange_dir").ann("str"), tv::arg("jailed").ann("bool")}, "None"),
      [mod](tv::Args& a) mutable -> py::object { run_template(mod, tv::utf8(a[0]), tv::truthy(a[1])); },
      "Entry point of the code sandbox's template interpreter.");
}

}  // namespace library
