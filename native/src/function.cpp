/*
 * Wraps C++ implementations as Python callables that look like ordinary functions to inspect,
 * pickle and similar tools. init_shared has to run first, because it registers the NativeFunction
 * type that function() casts to; def() and method() are thin layers over function(). A call enters
 * through native_call, NativeFunction::call binds the arguments to the parameter table, and the
 * implementation reads them by name through Args. The introspection getters derive their answers
 * from that same table.
 */
#include "tv/function.hpp"

#include <string_view>

#include "tv/annotations.hpp"
#include "tv/convert.hpp"
#include "tv/coroutine.hpp"
#include "tv/errors.hpp"
#include "tv/imports.hpp"
#include "tv/module_info.hpp"

namespace tv {

namespace detail {

// Named (not anonymous) so every module resolves the one registered type.
struct NativeFunction {
  FunctionInfo info;
  Signature sig;
  Impl impl;
  std::vector<size_t> positional;  // indices of positional-or-keyword params
  std::optional<size_t> var_pos;
  std::optional<size_t> var_kw;
  py::object signature_cache;
  py::object code_cache;

  // Sorts the table once so that a call need not: for (a, *args, b, **kw) positional is {0},
  // var_pos is 1 and var_kw is 3, while b at index 2 is reachable by keyword alone.
  NativeFunction(FunctionInfo i, Signature s, Impl f) : info(std::move(i)), sig(std::move(s)), impl(std::move(f)) {
    for (size_t k = 0; k < sig.params.size(); ++k) {
      switch (sig.params[k].kind) {
        case Kind::positional_or_keyword:
          positional.push_back(k);
          break;
        case Kind::var_positional:
          var_pos = k;
          break;
        case Kind::var_keyword:
          var_kw = k;
          break;
        case Kind::keyword_only:
          break;
      }
    }
  }

  std::string plural(size_t n, const char* word) const { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

  // Joins the names as Python does: two give 'a' and 'b', three give 'a', 'b', and 'c'. Both
  // callers check first that names is not empty.
  [[noreturn]] void missing(const std::vector<std::string>& names, const char* what) const {
    std::string list;
    for (size_t k = 0; k < names.size(); ++k) {
      if (k > 0) list += (names.size() == 2) ? " and " : (k + 1 == names.size() ? ", and " : ", ");
      list += "'" + names[k] + "'";
    }
    type_error(format("{}() missing {} {}: {}", info.qualname, names.size(),
                      std::string("required ") + what + (names.size() == 1 ? " argument" : " arguments"), list));
  }

  // Binds positional and keyword arguments to the parameter table with the
  // interpreter's own rules and messages, then runs the implementation.
  // kwargs may be null (no keywords given).
  py::object call(PyObject* args, PyObject* kwargs) {
    const size_t n = sig.params.size();
    // One slot per parameter, in table order; a null slot means "not given yet", which the
    // duplicate check and the default pass below rely on.
    std::vector<py::object> values(n);
    py::tuple extra_pos = py::reinterpret_steal<py::tuple>(PyTuple_New(0));
    // Without a **kwargs parameter this stays a null dict, so nothing may be stored in it; the
    // loop further down writes to it only when var_kw is set.
    py::dict extra_kw = var_kw ? py::dict() : py::reinterpret_borrow<py::dict>(py::handle());

    const size_t nargs = static_cast<size_t>(PyTuple_GET_SIZE(args));
    if (nargs > positional.size()) {
      if (!var_pos) {
        type_error(format("{}() takes {} but {} {} given", info.qualname,
                          plural(positional.size(), "positional argument"), nargs, nargs == 1 ? "was" : "were"));
      }
      extra_pos = py::reinterpret_steal<py::tuple>(
          PyTuple_GetSlice(args, static_cast<Py_ssize_t>(positional.size()), static_cast<Py_ssize_t>(nargs)));
    }
    for (size_t k = 0; k < nargs && k < positional.size(); ++k) {
      values[positional[k]] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, k));
    }
    if (kwargs != nullptr) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_ssize_t len = 0;
        const char* kdata = PyUnicode_AsUTF8AndSize(key, &len);
        if (kdata == nullptr) throw py::error_already_set();
        std::string_view kname(kdata, static_cast<size_t>(len));
        std::optional<size_t> at;
        for (size_t k = 0; k < n; ++k) {
          const auto& p = sig.params[k];
          // Variadic parameters are left out of the match, so a keyword spelled args does not fill
          // *args but goes to **kwargs or is refused.
          if ((p.kind == Kind::positional_or_keyword || p.kind == Kind::keyword_only) && p.name == kname) {
            at = k;
            break;
          }
        }
        if (at) {
          // Keys of a dict are unique, so a filled slot can only come from a positional argument,
          // as in f(1, a=2) where a is the first parameter.
          if (values[*at]) {
            type_error(format("{}() got multiple values for argument '{}'", info.qualname, kname));
          }
          values[*at] = py::reinterpret_borrow<py::object>(value);
        } else if (var_kw) {
          extra_kw[key] = value;
        } else {
          type_error(format("{}() got an unexpected keyword argument '{}'", info.qualname, kname));
        }
      }
    }
    // Collecting the names first lets one error list every missing argument of a kind; positional
    // ones are reported before keyword-only ones.
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t k = 0; k < n; ++k) {
      const auto& p = sig.params[k];
      if (values[k] || p.kind == Kind::var_positional || p.kind == Kind::var_keyword) continue;
      if (p.default_value) {
        // The default object itself is shared between calls, as in Python, so an implementation
        // that changes it in place affects later calls.
        values[k] = *p.default_value;
      } else if (p.kind == Kind::keyword_only) {
        missing_kw.push_back(p.name);
      } else {
        missing_pos.push_back(p.name);
      }
    }
    if (!missing_pos.empty()) missing(missing_pos, "positional");
    if (!missing_kw.empty()) missing(missing_kw, "keyword-only");
    // Variadic slots get a second reference to the tuple and dict, which must happen before the
    // originals are moved into Args below.
    if (var_pos) values[*var_pos] = extra_pos;
    if (var_kw) values[*var_kw] = extra_kw;
    Args bound(&sig.params, std::move(values), std::move(extra_pos), std::move(extra_kw));
    py::object result = impl(bound);
    if (!result) return py::none();
    return result;
  }

  // A code object describing the parameters (never executed), for tools
  // that read __code__/__defaults__ instead of the signature (pluggy does).
  py::object code() {
    if (code_cache) return code_cache;
    // Native code has no code object of its own, so one from a small pure Python method serves as
    // a template and only its descriptive fields are replaced.
    py::object base = py::module_::import("logging").attr("NullHandler").attr("emit").attr("__code__");
    std::vector<std::string> names;
    int argcount = 0, kwonly = 0;
    // Code objects list names in a fixed order: positional, keyword-only, then *args and **kwargs.
    // For (a, *args, b, **kw) that is a, b, args, kw with argcount 1 and kwonly 1.
    for (const auto& p : sig.params) {
      if (p.kind == Kind::positional_or_keyword) {
        names.push_back(p.name);
        ++argcount;
      }
    }
    for (const auto& p : sig.params) {
      if (p.kind == Kind::keyword_only) {
        names.push_back(p.name);
        ++kwonly;
      }
    }
    // 0x04 and 0x08 are CPython's flags for *args and **kwargs; the template's are cleared and set
    // again only where this signature has such a parameter.
    int flags = base.attr("co_flags").cast<int>() & ~(0x04 | 0x08);
    if (var_pos) {
      names.push_back(sig.params[*var_pos].name);
      flags |= 0x04;
    }
    if (var_kw) {
      names.push_back(sig.params[*var_kw].name);
      flags |= 0x08;
    }
    py::tuple varnames(names.size());
    for (size_t k = 0; k < names.size(); ++k) varnames[k] = py::str(names[k]);
    py::dict kw;
    kw["co_argcount"] = argcount;
    kw["co_posonlyargcount"] = 0;
    kw["co_kwonlyargcount"] = kwonly;
    kw["co_nlocals"] = static_cast<int>(names.size());
    kw["co_varnames"] = varnames;
    kw["co_flags"] = flags;
    kw["co_name"] = info.name;
    kw["co_filename"] = "<native " + info.module + ">";
    auto version = py::module_::import("sys").attr("version_info");
    // co_qualname exists since Python 3.11; replace() rejects it as an unknown keyword before
    // that.
    if (version.attr("__getitem__")(1).cast<int>() >= 11) kw["co_qualname"] = info.qualname;
    code_cache = base.attr("replace")(**kw);
    return code_cache;
  }

  // Python matches __defaults__ to the last positional parameters, so those with a default must
  // follow those without. None, not an empty tuple, stands for "no defaults".
  py::object defaults() {
    py::list out;
    for (const auto& p : sig.params) {
      if (p.kind == Kind::positional_or_keyword && p.default_value) out.append(*p.default_value);
    }
    if (out.empty()) return py::none();
    return py::tuple(out);
  }

  py::dict annotations() {
    py::dict out;
    for (const auto& p : sig.params) {
      if (!p.annotation.empty()) out[py::str(p.name)] = py::str(p.annotation);
    }
    if (!sig.returns.empty()) out["return"] = py::str(sig.returns);
    return out;
  }

  // The defining module's namespace, where string annotations resolve
  // (typing.get_type_hints reads __globals__, as for a Python function).
  // A module that lists annotation names (tv/annotations.hpp) gives a fresh
  // dictionary: its namespace over those names.
  py::object globals() {
    py::dict modules = py::module_::import("sys").attr("modules");
    py::str name(info.module);
    if (!modules.contains(name)) return py::dict();
    py::object module = modules[name];
    py::object own = module.attr("__dict__");
    py::object extra = py::getattr(module, kAnnotationNames, py::none());
    if (!py::isinstance<py::dict>(extra)) return own;
    py::dict out = extra.attr("copy")();
    out.attr("update")(own);
    return out;
  }

  py::object kwdefaults() {
    py::dict out;
    for (const auto& p : sig.params) {
      if (p.kind == Kind::keyword_only && p.default_value) out[py::str(p.name)] = *p.default_value;
    }
    if (out.empty()) return py::none();
    return out;
  }

  py::object signature() {
    if (signature_cache) return signature_cache;
    auto inspect = py::module_::import("inspect");
    auto Parameter = inspect.attr("Parameter");
    auto empty = Parameter.attr("empty");
    py::list params;
    for (const auto& p : sig.params) {
      const char* kind = "POSITIONAL_OR_KEYWORD";
      switch (p.kind) {
        case Kind::positional_or_keyword:
          kind = "POSITIONAL_OR_KEYWORD";
          break;
        case Kind::keyword_only:
          kind = "KEYWORD_ONLY";
          break;
        case Kind::var_positional:
          kind = "VAR_POSITIONAL";
          break;
        case Kind::var_keyword:
          kind = "VAR_KEYWORD";
          break;
      }
      py::dict kw;
      // Parameter.empty keeps "no default" apart from a default of None; an empty annotation text
      // counts as no annotation.
      kw["default"] = p.default_value ? *p.default_value : empty;
      kw["annotation"] = p.annotation.empty() ? empty : py::object(py::str(p.annotation));
      params.append(Parameter(p.name, Parameter.attr(kind), **kw));
    }
    py::dict kw;
    kw["return_annotation"] = sig.returns.empty() ? empty : py::object(py::str(sig.returns));
    signature_cache = inspect.attr("Signature")(params, **kw);
    return signature_cache;
  }
};

}  // namespace detail

namespace {
using detail::NativeFunction;

// Keeps the type in a raw pointer whose reference is never given back, so no static destructor
// touches Python after the interpreter has shut down.
py::object method_type() {
  static PyObject* mt = nullptr;
  if (mt == nullptr) mt = py::object(py::module_::import("types").attr("MethodType")).release().ptr();
  return py::reinterpret_borrow<py::object>(mt);
}

}  // namespace

// Searches the table in order and returns a reference to the slot itself, so an implementation can
// also replace or move out a value. An unknown name raises KeyError.
py::object& Args::operator[](std::string_view name) {
  for (size_t k = 0; k < params_->size(); ++k) {
    if ((*params_)[k].name == name) return values_[k];
  }
  raise(PyExc_KeyError, format("no parameter named {}", name));
}

namespace {

// The type's call slot, bypassing the generic method dispatcher: argument
// binding is the only work between the caller and the implementation.
PyObject* native_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  // No C++ exception may cross into the interpreter's C code, so each one is turned into a pending
  // Python error and signalled by the null return.
  try {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    auto* fn = inst->get_value_and_holder().value_ptr<NativeFunction>();
    return fn->call(args, kwargs).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

}  // namespace

bool is_native_function(py::handle obj) {
  auto* info = py::detail::get_type_info(typeid(NativeFunction));
  return info != nullptr && PyObject_TypeCheck(obj.ptr(), info->type);
}

// Stores bound methods in the instance's own __dict__, leaving entries already there alone. Each
// bound method refers back to the instance, so the two form a cycle that reference counting alone
// does not free.
void bind_native_methods(py::handle instance) {
  py::dict own = instance.attr("__dict__");
  py::object mro = py::type::of(instance).attr("__mro__");
  py::set seen;  // the first class in the MRO that defines a name wins
  for (auto klass : mro) {
    py::dict members = klass.attr("__dict__").attr("copy")();
    for (auto item : members) {
      if (seen.contains(item.first)) continue;
      // Marked before the native check, so a plain Python override in a subclass hides a native
      // method of the same name in a base class.
      seen.add(item.first);
      if (own.contains(item.first) || !is_native_function(item.second)) continue;
      own[item.first] = method_type()(item.second, instance);
    }
  }
}

void init_shared(py::module_& m) {
  detail::register_coroutine_type(m);
  detail::remember_own_module(m);
  // own_module() depends on the call above, so that call has to run even when another module has
  // registered the type already.
  if (py::detail::get_type_info(typeid(NativeFunction)) != nullptr) return;
  // Registered once per interpreter, whichever module loads first; the
  // class is not exported as a public name of that module.
  py::class_<NativeFunction> cls(m, "_NativeFunction", py::dynamic_attr());
  // A plain call uses the tp_call slot installed below; this definition serves explicit lookups of
  // __call__. The string that __reduce__ returns makes pickle store a reference by qualified name,
  // so a pickled function must be reachable there in its module.
  cls.def("__call__",
          [](NativeFunction& f, py::args args, py::kwargs kwargs) { return f.call(args.ptr(), kwargs.ptr()); })
      .def_property_readonly("__signature__", &NativeFunction::signature)
      .def_property_readonly("__code__", &NativeFunction::code)
      .def_property_readonly("__defaults__", &NativeFunction::defaults)
      .def_property_readonly("__kwdefaults__", &NativeFunction::kwdefaults)
      .def_property_readonly("__globals__", &NativeFunction::globals)

      .def(
          "__get__",
          [](py::object self, py::object instance, py::object owner) -> py::object {
            if (instance.is_none()) return self;
            return method_type()(self, instance);
          },
          py::arg("instance"), py::arg("owner") = py::none())
      .def("__reduce__", [](py::object self) -> py::object { return self.attr("__qualname__"); })
      .def("__repr__", [](py::object self) {
        return format("<native function {}.{}>", utf8(self.attr("__module__")), utf8(self.attr("__qualname__")));
      });
  cls.attr("__module__") = "tarvello";
  cls.attr("__qualname__") = "NativeFunction";
  cls.attr("__name__") = "NativeFunction";
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Has to follow the __call__ definition, because assigning that attribute makes CPython reset
  // the slot to its generic dispatcher.
  type->tp_call = native_call;
  PyType_Modified(type);
  cls.inc_ref();  // the type outlives its removal from the module namespace
  py::delattr(m, "_NativeFunction");
}

py::object function(const char* module, const char* qualname, Signature sig, Impl impl, const char* doc) {
  std::string q = qualname;
  // "Owner.run" gives "run"; a name without a dot is kept whole.
  std::string name = q.substr(q.rfind('.') == std::string::npos ? 0 : q.rfind('.') + 1);
  FunctionInfo info{name, q, module, doc};
  auto* native = new NativeFunction(info, std::move(sig), std::move(impl));
  py::object obj = py::cast(native, py::return_value_policy::take_ownership);
  if (!obj) throw py::error_already_set();
  py::dict d = obj.attr("__dict__");
  d["__name__"] = name;
  d["__qualname__"] = q;
  d["__module__"] = module;
  d["__doc__"] = doc[0] ? py::object(py::str(doc)) : py::object(py::none());
  d["__annotations__"] = native->annotations();
  return obj;
}

py::object def(py::module_& m, const char* name, Signature sig, Impl impl, const char* doc) {
  std::string module = utf8(m.attr("__name__"));
  py::object f = function(module.c_str(), name, std::move(sig), std::move(impl), doc);
  m.attr(name) = f;
  return f;
}

// Only builds the function; attaching it to the owner class is left to the caller. The module name
// is passed as a bare pointer, so it must end in a NUL.
py::object method(const char* owner, const char* name, Signature sig, Impl impl, const char* doc) {
  std::string qual = std::string(owner) + "." + name;
  return function(module_info().name.data(), qual.c_str(), std::move(sig), std::move(impl), doc);
}

}  // namespace tv
