// The inspectable native callable.
//
// Frameworks such as Kedro and pluggy inspect the functions they are given
// (inspect.signature, functools.partial, attribute markers, descriptor
// binding).  Every function a framework sees is a tv::Function: it is
// declared with one parameter table, which both binds the call arguments
// in C++ and produces the real inspect.Signature, so the two cannot drift.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tv {
namespace py = pybind11;

enum class Kind { positional_or_keyword, keyword_only, var_positional, var_keyword };

struct Param {
  std::string name;
  Kind kind = Kind::positional_or_keyword;
  std::optional<py::object> default_value;  // empty: required
  std::string annotation;                   // empty: none (shown as a string otherwise)

  Param(std::string n) : name(std::move(n)) {}
  Param(const char* n) : name(n) {}
  // Default value (any Python object or something pybind11 can cast).
  template <class T>
  Param& def(T&& value) {
    default_value = py::cast(std::forward<T>(value));
    return *this;
  }
  Param& none() {
    default_value = py::none();
    return *this;
  }
  Param& ann(std::string a) {
    annotation = std::move(a);
    return *this;
  }
  Param& kw_only() {
    kind = Kind::keyword_only;
    return *this;
  }
};

// arg("x").def(1).ann("int")
inline Param arg(const char* name) { return Param(name); }
// *args / **kwargs
inline Param var_args(const char* name) {
  Param p(name);
  p.kind = Kind::var_positional;
  return p;
}
inline Param var_kwargs(const char* name) {
  Param p(name);
  p.kind = Kind::var_keyword;
  return p;
}

struct Signature {
  std::vector<Param> params;
  std::string returns;  // return annotation, empty for none
  Signature() = default;
  Signature(std::initializer_list<Param> ps, std::string ret = {}) : params(ps), returns(std::move(ret)) {}
};

// The bound arguments of one call, aligned with the parameter table.
// Optional parameters that were not given hold their default.
class Args {
 public:
  Args(const std::vector<Param>* params, std::vector<py::object> values, py::tuple var_args, py::dict var_kwargs)
      : params_(params),
        values_(std::move(values)),
        var_args_(std::move(var_args)),
        var_kwargs_(std::move(var_kwargs)) {}

  py::object& operator[](size_t i) { return values_.at(i); }
  py::object& operator[](std::string_view name);
  template <class T>
  T get(std::string_view name) {
    return (*this)[name].template cast<T>();
  }
  bool is_none(std::string_view name) { return (*this)[name].is_none(); }
  // The variadic parts (var_kwargs() is a null dict when the table has no
  // **kwargs parameter).
  py::tuple& var_args() { return var_args_; }
  py::dict& var_kwargs() { return var_kwargs_; }

 private:
  const std::vector<Param>* params_;
  std::vector<py::object> values_;
  py::tuple var_args_;
  py::dict var_kwargs_;
};

using Impl = std::function<py::object(Args&)>;

struct FunctionInfo {
  std::string name;
  std::string qualname;
  std::string module;
  std::string doc;
};

// Create a function named `name` in module `m` (or on `owner`, a class, with
// qualname Owner.name) and bind it there.  Returns the callable.
py::object def(py::module_& m, const char* name, Signature sig, Impl impl, const char* doc = "");
// Build a function for the module's namespace without binding it
// (e.g. to place in a class namespace before the class exists): a callable
// with __signature__, __name__, __qualname__, __module__, __doc__, an
// instance __dict__ (for framework markers), __get__ (binds as a method on
// instance access) and pickling by reference.
py::object function(const char* module, const char* qualname, Signature sig, Impl impl, const char* doc = "");
// function() for the method `name` of the class `owner` of this extension
// module: qualname "Owner.name", module the one being built.
py::object method(const char* owner, const char* name, Signature sig, Impl impl, const char* doc = "");

// Stores, in the instance's __dict__, the bound method of every native
// function found on its class (through the MRO).  Plugin managers that look
// hooks up statically (pluggy) accept bound methods held by the instance, so
// hook classes call this from their __init__.
void bind_native_methods(py::handle instance);

// True when obj is a tv::Function.
bool is_native_function(py::handle obj);

// Registers the callable type (once per interpreter).  Called by every
// module's init through TV_MODULE_INIT.
void init_shared(py::module_& m);

}  // namespace tv
