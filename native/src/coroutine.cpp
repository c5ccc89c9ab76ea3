/*
 * Lets C++20 coroutines appear to Python as awaitable coroutine objects. async_function wraps a
 * body so that a call returns a NativeCoroutine, whose send, throw and close follow the Python
 * protocol. Inside the body, co_await on a Wait parks an iterator in the promise; drive feeds that
 * iterator, passes what it yields to the event loop, and resumes the body with its result or
 * error. The promise is the only channel between the two sides, and the body's frame is destroyed
 * as soon as its outcome is taken.
 */
#include "tv/coroutine.hpp"

#include "tv/convert.hpp"
#include "tv/errors.hpp"

namespace tv {

namespace detail {

Async AsyncPromise::get_return_object() noexcept { return Async(Async::handle_type::from_promise(*this)); }

namespace {

// The pending Python error as something the body can catch.
std::exception_ptr current_error() { return std::make_exception_ptr(py::error_already_set()); }

// The error goes through the interpreter's error state, because that is where
// py::error_already_set takes it from.
std::exception_ptr error_of(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  return current_error();
}

[[noreturn]] void raise_stop_iteration(const py::object& value) {
  if (!value || value.is_none()) {
    PyErr_SetNone(PyExc_StopIteration);
  } else {
    // An instance, so a tuple or exception result is not unpacked.
    py::object stop = py::reinterpret_borrow<py::object>(PyExc_StopIteration)(value);
    PyErr_SetObject(PyExc_StopIteration, stop.ptr());
  }
  throw py::error_already_set();
}

// The exception a throw() call names: (type), (type, value), (type, value,
// traceback) or (instance), normalised as the interpreter's own throw does.
py::object exception_from(py::args args) {
  if (args.size() < 1 || args.size() > 3) {
    type_error(format("throw expected at least 1 argument, got {}", args.size()));
  }
  if (args.size() > 1) {
    // The call returns a negative number when warnings are configured as errors; the warning is
    // then the exception to raise.
    if (PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the "
                     "single-arg signature instead.",
                     1) < 0) {
      throw py::error_already_set();
    }
  }
  py::object typ = args[0];
  py::object val = args.size() > 1 ? py::object(args[1]) : py::object(py::none());
  py::object tb = args.size() > 2 ? py::object(args[2]) : py::object(py::none());
  if (!tb.is_none() && !PyTraceBack_Check(tb.ptr())) {
    type_error("throw() third argument must be a traceback object");
  }
  py::object exc;
  if (PyExceptionClass_Check(typ.ptr())) {
    // A value that is already an instance of the type is used as it is, not wrapped in a second
    // one.
    if (PyObject_IsInstance(val.ptr(), typ.ptr()) == 1) {
      exc = val;
    } else if (val.is_none()) {
      exc = typ();
    } else if (PyTuple_Check(val.ptr())) {
      exc = typ(*val);
    } else {
      exc = typ(val);
    }
    // Calling an exception class can run a custom __new__ that returns some other object.
    if (!PyExceptionInstance_Check(exc.ptr())) {
      type_error(format("calling {} should have returned an instance of BaseException, not {}", tv::repr(typ),
                        utf8(py::type::of(exc).attr("__name__"))));
    }
  } else if (PyExceptionInstance_Check(typ.ptr())) {
    if (!val.is_none()) type_error("instance exception may not have a separate value");
    exc = typ;
  } else {
    type_error(format("exceptions must be classes or instances deriving from BaseException, not {}",
                      utf8(py::type::of(typ).attr("__name__"))));
  }
  if (!tb.is_none()) PyException_SetTraceback(exc.ptr(), tb.ptr());
  return exc;
}

}  // namespace

// Named (not anonymous) so every module resolves the one registered type.
struct NativeCoroutine {
  // Owns the coroutine frame. An empty handle means the body has finished or was dropped.
  Async::handle_type body;
  std::string qualname;
  // Set by the first send, or when an unstarted body is closed or thrown into.
  bool started = false;
  bool running = false;

  NativeCoroutine(Async::handle_type h, std::string q) : body(h), qualname(std::move(q)) {}
  // A copy would destroy the same frame twice.
  NativeCoroutine(const NativeCoroutine&) = delete;
  NativeCoroutine& operator=(const NativeCoroutine&) = delete;

  ~NativeCoroutine() {
    if (!body) return;
    if (!started) warn_never_awaited();
    body.destroy();  // the frame's locals are released by their destructors
  }

  void warn_never_awaited() {
    PyObject *type, *value, *trace;
    // The destructor may run while an exception is pending; it is set aside so the warning neither
    // replaces it nor is affected by it.
    PyErr_Fetch(&type, &value, &trace);
    // With warnings as errors this fails, and since a destructor must not throw, the error is only
    // reported.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", qualname.c_str()) < 0) {
      PyErr_WriteUnraisable(nullptr);
    }
    PyErr_Restore(type, value, trace);
  }

  // Refuses reentry, for example an awaited iterator that sends to its own coroutine. When the
  // constructor throws, its destructor does not run, so the flag of the outer call stays set.
  struct Running {
    bool& flag;
    explicit Running(bool& f) : flag(f) {
      if (flag) value_error("coroutine already executing");
      flag = true;
    }
    ~Running() { flag = false; }
  };

  // The handle is emptied so that later calls and the destructor see there is no frame left.
  void drop() {
    body.destroy();
    body = {};
  }

  // Hands the awaited iterator's outcome to the body and runs the body to
  // its next co_await.  False when the body finished instead.
  bool resume(py::object value, std::exception_ptr error) {
    auto& p = body.promise();
    // Cleared before the body runs: the old iterator is done, and the next co_await stores its
    // own.
    p.awaiting = py::object();
    p.delivered = value ? std::move(value) : py::object(py::none());
    p.thrown = std::move(error);
    body.resume();
    return !body.done();
  }

  // The finished body's outcome: StopIteration carrying its result, or the
  // exception that left it.
  [[noreturn]] void finish() {
    // The promise lives in the frame, so both outcomes are moved out before drop destroys it.
    auto& p = body.promise();
    std::exception_ptr error = std::move(p.error);
    py::object result = std::move(p.result);
    drop();
    if (!error) raise_stop_iteration(result);
    try {
      std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
      // As in a Python coroutine, a StopIteration may not leave the body.
      if (e.matches(PyExc_StopIteration)) {
        py::raise_from(e, PyExc_RuntimeError, "coroutine raised StopIteration");
        throw py::error_already_set();
      }
      throw;
    }
  }

  // Sends `value`, or throws `exc`, into the iterator the body awaits, and
  // keeps going: whenever that iterator finishes the body resumes and the
  // next awaited iterator starts, until an iterator yields (the value goes
  // to the event loop) or the body finishes.
  py::object drive(py::object value, py::object exc) {
    for (;;) {
      // A reference of its own, so the iterator survives whatever its code does to this coroutine.
      py::object it = body.promise().awaiting;
      py::object result;
      std::exception_ptr error;
      if (exc) {
        py::object thrower = py::getattr(it, "throw", py::none());
        if (thrower.is_none()) {
          // An iterator without throw cannot take the exception, so it is raised in the body at
          // its co_await.
          error = error_of(exc);
        } else {
          PyObject* out = PyObject_CallOneArg(thrower.ptr(), exc.ptr());
          if (out != nullptr) return py::reinterpret_steal<py::object>(out);
          // StopIteration here means the iterator caught the exception and finished; its value
          // becomes the result of the co_await.
          if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            py::error_already_set stop;
            result = stop.value().attr("value");
          } else {
            error = current_error();
          }
        }
      } else {
        PyObject* out = nullptr;
        // Reports a yield, a return or an error separately, so a return value needs no
        // StopIteration to be unpacked.
        PySendResult status = PyIter_Send(it.ptr(), value.ptr(), &out);
        if (status == PYGEN_NEXT) return py::reinterpret_steal<py::object>(out);
        if (status == PYGEN_RETURN) {
          result = py::reinterpret_steal<py::object>(out);
        } else {
          error = current_error();
        }
      }
      // finish never returns. Otherwise the body now awaits a new iterator, which starts with
      // None; the exception has been delivered and is not thrown again.
      if (!resume(std::move(result), std::move(error))) finish();
      value = py::none();
      exc = py::object();
    }
  }

  // The body first runs up to its first co_await, since there is no iterator to send to before
  // that. One that finishes without waiting ends right here.
  py::object start() {
    started = true;
    body.resume();
    if (body.done()) finish();
    return drive(py::none(), py::object());
  }

  py::object send(py::object value) {
    if (!body) runtime_error("cannot reuse already awaited coroutine");
    Running guard(running);
    if (!started) {
      // As in Python, no co_await is there yet that could receive the value.
      if (!value.is_none()) type_error("can't send non-None value to a just-started coroutine");
      return start();
    }
    return drive(std::move(value), py::object());
  }

  py::object throw_in(py::args args) {
    py::object exc = exception_from(std::move(args));
    if (!body || !started) {
      // Nothing ran or everything ran: the exception comes straight back.
      if (body) {
        started = true;
        drop();
      }
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      throw py::error_already_set();
    }
    Running guard(running);
    // The body gets the GeneratorExit only after the awaited iterator is closed; an error from
    // that close takes its place. If the body catches it and awaits again, the coroutine carries
    // on from there.
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
      // The awaited iterator is closed, not thrown into; the body gets the exit.
      std::exception_ptr error = close_awaited();
      if (!resume(py::object(), error ? error : error_of(exc))) finish();
      return drive(py::none(), py::object());
    }
    return drive(py::none(), std::move(exc));
  }

  // Closes the awaited iterator; its error, if it raised one.
  std::exception_ptr close_awaited() {
    py::object closer = py::getattr(body.promise().awaiting, "close", py::none());
    if (closer.is_none()) return nullptr;
    if (PyObject* out = PyObject_CallNoArgs(closer.ptr())) {
      Py_DECREF(out);
      return nullptr;
    }
    return current_error();
  }

  // Closing a finished coroutine does nothing, and an unstarted one is dropped without running or
  // warning. Otherwise the body gets GeneratorExit at its co_await, so that it can clean up.
  void close() {
    if (!body) return;
    Running guard(running);
    if (!started) {
      started = true;
      drop();
      return;
    }
    std::exception_ptr error = close_awaited();
    py::object exit = py::reinterpret_borrow<py::object>(PyExc_GeneratorExit)();
    // True means the body caught the exit and awaited something else, which Python reports as an
    // error too.
    if (resume(py::object(), error ? error : error_of(exit))) {
      runtime_error("coroutine ignored GeneratorExit");
    }
    std::exception_ptr left = std::move(body.promise().error);
    drop();
    if (!left) return;
    try {
      std::rethrow_exception(left);
    } catch (py::error_already_set& e) {
      // Both are normal ways to end on close; any other error reaches the caller.
      if (e.matches(PyExc_GeneratorExit) || e.matches(PyExc_StopIteration)) return;
      throw;
    }
  }

  py::object awaited() const {
    if (!body || !body.promise().awaiting) return py::none();
    return body.promise().awaiting;
  }
};

void register_coroutine_type(py::module_& m) {
  // The type is registered once per process, so a further module that calls this finds it and
  // leaves.
  if (py::detail::get_type_info(typeid(NativeCoroutine)) != nullptr) return;
  // dynamic_attr gives each object the __dict__ in which coroutine() stores its names.
  py::class_<NativeCoroutine> cls(m, "_NativeCoroutine", py::dynamic_attr());
  // The object is its own iterator: awaiting it from Python drives it through __next__ and send.
  cls.def("__await__", [](py::object self) { return self; })
      .def("__next__", [](NativeCoroutine& c) { return c.send(py::none()); })
      .def("send", &NativeCoroutine::send, py::arg("value"))
      .def("throw", &NativeCoroutine::throw_in)
      .def("close", &NativeCoroutine::close)
      .def_property_readonly("cr_running", [](const NativeCoroutine& c) { return c.running; })
      .def_property_readonly("cr_await", &NativeCoroutine::awaited)
      .def("__repr__",
           [](py::object self) { return format("<native coroutine object {}>", utf8(self.attr("__qualname__"))); });
  cls.attr("__module__") = "tarvello";
  cls.attr("__qualname__") = "NativeCoroutine";
  cls.attr("__name__") = "NativeCoroutine";
  cls.inc_ref();  // the type outlives its removal from the module namespace
  py::delattr(m, "_NativeCoroutine");
  // Its methods already make it a Coroutine to collections.abc; registering
  // says so without relying on the structural check.
  py::module_::import("collections.abc").attr("Coroutine").attr("register")(cls);
}

}  // namespace detail

void Wait::await_suspend(std::coroutine_handle<detail::AsyncPromise> h) noexcept {
  handle_ = h;
  auto& p = h.promise();
  // Moved into the promise, where drive finds it once this suspension returns control to whoever
  // resumed the body.
  p.awaiting = std::move(iterator_);
  p.delivered = py::object();
  p.thrown = nullptr;
}

py::object Wait::await_resume() {
  auto& p = handle_.promise();
  // The exchanges empty the slots, so the promise does not keep the error or value alive while the
  // body goes on.
  if (p.thrown) std::rethrow_exception(std::exchange(p.thrown, nullptr));
  return std::exchange(p.delivered, py::object());
}

// The iterator behind `awaitable`, chosen as Python's await does. A plain coroutine is driven
// directly; other objects go through their __await__ slot.
Wait wait(py::handle awaitable) {
  PyObject* obj = awaitable.ptr();
  if (PyCoro_CheckExact(obj)) return Wait(py::reinterpret_borrow<py::object>(obj));
  PyAsyncMethods* slots = Py_TYPE(obj)->tp_as_async;
  if (slots == nullptr || slots->am_await == nullptr) {
    type_error(format("object {} can't be used in 'await' expression", utf8(py::type::of(awaitable).attr("__name__"))));
  }
  py::object it = py::reinterpret_steal<py::object>(slots->am_await(obj));
  if (!it) throw py::error_already_set();
  // Python's await has the same rule: __await__ must return an iterator, not a coroutine.
  if (PyCoro_CheckExact(it.ptr())) type_error("__await__() returned a coroutine");
  if (!PyIter_Check(it.ptr())) {
    type_error(format("__await__() returned non-iterator of type '{}'", utf8(py::type::of(it).attr("__name__"))));
  }
  return Wait(std::move(it));
}

py::object coroutine(Async body, const std::string& qualname) {
  // release hands the frame to the new object; take_ownership then lets Python's reference count
  // delete that object and the frame with it.
  auto* native = new detail::NativeCoroutine(body.release(), qualname);
  py::object obj = py::cast(native, py::return_value_policy::take_ownership);
  py::dict d = obj.attr("__dict__");
  d["__qualname__"] = qualname;
  // The part after the last dot: "Flow.run" gives "run", and a name without a dot stays whole.
  d["__name__"] = qualname.substr(qualname.rfind('.') == std::string::npos ? 0 : qualname.rfind('.') + 1);
  return obj;
}

py::object async_function(const char* module, const char* qualname, Signature sig, AsyncImpl impl, const char* doc) {
  std::string q = qualname;
  // The lambda owns `impl` and the name, because the Python function outlives this call. Each call
  // only creates the coroutine; its body starts with the first send.
  py::object f = function(
      module, qualname, std::move(sig),
      [impl = std::move(impl), q](Args& a) -> py::object { return coroutine(impl(a), q); }, doc);
  // Makes inspect.iscoroutinefunction true for a function that is not written in Python.
  py::module_::import("inspect").attr("markcoroutinefunction")(f);
  return f;
}

}  // namespace tv
