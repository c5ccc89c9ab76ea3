// The child side of execute_code: the snippet process of a call, and the
// template interpreter it is forked from.
#include "code/sandbox.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

namespace library::sandbox {

namespace {

tv::LazyModule gc_module("gc");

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

}  // namespace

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

}  // namespace library::sandbox
