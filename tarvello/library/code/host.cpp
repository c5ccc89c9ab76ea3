// The host side of execute_code: its settings, the errors the child
// reports, the directories it leaves, the jail's view and identity.
#include "code/sandbox.hpp"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

namespace library::sandbox {

double setting(py::module_& m, const char* name) {
  py::object v = m.attr(name);
  double x = py::float_(v).cast<double>();
  if (!(x > 0) || !std::isfinite(x)) tv::value_error(tv::format("{} must be a positive number", name));
  return x;
}

namespace {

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

}  // namespace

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
    if (!e.matches(PyExc_Exception) || ex.refused) throw;  // a table past a limit says so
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

void remove_directory(const std::string& path) {
  tvk::OsError e;
  try {
    e = tv::remove_tree(py::str(path));
    if (e) sandbox_log().warning("Code execution could not remove its directory {}: {}", path, std::strerror(e.code));
  } catch (py::error_already_set&) {
  }
}

TempDir::~TempDir() {
  if (!path) return;
  try {
    remove_directory(tv::utf8(path));
  } catch (...) {
  }
}

namespace {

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

}  // namespace

void remove_stale_exchanges(const std::string& temp_dir, uid_t handed) {
  try {
    sweep_stale_exchanges(temp_dir, handed);
  } catch (py::error_already_set&) {
  } catch (std::exception&) {
  }
}

std::string real_path(py::handle p) { return tv::utf8(os_module.attr("path").attr("realpath")(p)); }

namespace {

bool inside(const std::string& dir, const std::string& path) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

}  // namespace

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

Isolation isolation_setting(py::module_& m) {
  py::object v = m.attr("CODE_ISOLATION");
  if (PyUnicode_Check(v.ptr())) {
    const std::string s = tv::utf8(v);
    if (s == "auto") return Isolation::automatic;
    if (s == "strict") return Isolation::strict;
  }
  tv::value_error("CODE_ISOLATION must be 'auto' or 'strict'");
}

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

}  // namespace library::sandbox
