// Internal interface of tarvello.hooks.
#pragma once
#include <tv/tv.hpp>

#include <string>

namespace hooks {
namespace py = pybind11;

inline constexpr const char* MODULE = "tarvello.hooks";

// Names bound at module load (standard library, Kedro, pandas).
struct Bound {
  py::object hook_impl;  // kedro.framework.hooks.hook_impl
  py::object RLock;      // threading.RLock
};
Bound& bound();

// A method of a hook class (a native function with the class's qualified
// name), carrying Kedro's hook implementation marker.
py::object hook_method(const char* qualname, tv::Signature sig, tv::Impl impl, const char* doc = "");
// A plain class (no base) of this module from its namespace.
py::object make_class(py::module_& m, const char* name, py::dict ns, const char* doc);
// Every hook constructor calls tv::bind_native_methods(self), so the plugin
// manager finds the hook methods in the instance dict.

// The instance's re-entrant lock, created by its constructor.  Hooks are
// called from the runner's loading threads.
class Locked {
 public:
  explicit Locked(py::handle self);
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  py::object lock_;
};
void attach_lock(py::handle self);

std::string type_name(py::handle obj);

void bind_injection(py::module_& m);  // DataInjectionHook, DtypeInferenceHook
void bind_status(py::module_& m);     // ExecutionStatusHook
void bind_stats(py::module_& m);      // MetadataStatsHook

}  // namespace hooks
