/*
 * Gives the hook classes their shared pieces: the Python objects bound at load, wrappers that make
 * methods and classes, and a scope guard around an instance's lock. The module must fill bound()
 * before hook_method or attach_lock is used, and a constructor must call attach_lock before a
 * Locked is made on its instance.
 */
#include "hooks.hpp"

namespace hooks {

Bound& bound() {
  static Bound* b = new Bound();  // lives as long as the interpreter
  return *b;
}

py::object hook_method(const char* qualname, tv::Signature sig, tv::Impl impl, const char* doc) {
  return bound().hook_impl(tv::function(MODULE, qualname, std::move(sig), std::move(impl), doc));
}

py::object make_class(py::module_& m, const char* name, py::dict ns, const char* doc) {
  py::object cls = tv::make_class(MODULE, name, ns, doc);
  m.attr(name) = cls;
  return cls;
}

void attach_lock(py::handle self) { py::setattr(self, "_lock", bound().RLock()); }

Locked::Locked(py::handle self) : lock_(self.attr("_lock")) { lock_.attr("acquire")(); }

Locked::~Locked() {
  // A destructor must not throw, so a Python error from release ends here.
  try {
    lock_.attr("release")();
  } catch (py::error_already_set&) {
  }
}

std::string type_name(py::handle obj) { return tv::utf8(py::type::of(obj).attr("__name__")); }

}  // namespace hooks
