#include "code/code_ops.hpp"

#include <pthread.h>

#include "code/sandbox.hpp"

namespace library {

void bind_code_ops(py::module_& m) {
  using namespace sandbox;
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
