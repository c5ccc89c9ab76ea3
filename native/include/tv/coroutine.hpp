// Native coroutines: asynchronous methods written as C++20 coroutines.
//
// A method that callers await returns a tv coroutine object: a Python object
// with __await__, __next__, send, throw and close, which asyncio.run,
// create_task and `await` accept like a coroutine of an `async def`.  Its
// body is a C++ coroutine returning tv::Async; inside it,
//
//     py::object r = co_await tv::wait(client.attr("get")(url));
//
// suspends the body until the Python awaitable completes.  The object drives
// that awaitable for the event loop: what it yields goes out through send or
// __next__, what the loop sends or throws goes in, and its result (or its
// exception, as py::error_already_set) comes back at the co_await.
//
// Bodies take their parameters by value: the coroutine frame outlives the
// call that created it, so a reference parameter (tv::Args& included) would
// dangle.  A body starts on the first send, as a Python coroutine does.
#pragma once
#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "tv/function.hpp"

namespace tv {
namespace py = pybind11;

class Async;
namespace detail {
struct AsyncPromise;
}

// The awaiter of tv::wait().
class Wait {
 public:
  explicit Wait(py::object iterator) : iterator_(std::move(iterator)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<detail::AsyncPromise> h) noexcept;
  py::object await_resume();

 private:
  py::object iterator_;
  std::coroutine_handle<detail::AsyncPromise> handle_;
};

// co_await tv::wait(awaitable): the awaitable's result.  An object that
// cannot be awaited raises the interpreter's TypeError here, in the body.
Wait wait(py::handle awaitable);

namespace detail {
struct AsyncPromise {
  py::object result;          // the value of co_return
  std::exception_ptr error;   // an exception that left the body
  py::object awaiting;        // the iterator the suspended body waits on
  py::object delivered;       // the awaited result handed to co_await
  std::exception_ptr thrown;  // or the exception raised at co_await

  Async get_return_object() noexcept;
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void return_value(py::object value) { result = std::move(value); }
  void unhandled_exception() noexcept { error = std::current_exception(); }
  // A body awaits Python awaitables only: `co_await tv::wait(obj)` or
  // `co_await obj` for a py::object.
  Wait await_transform(Wait w) noexcept { return w; }
  Wait await_transform(const py::object& awaitable) { return wait(awaitable); }
};
}  // namespace detail

// The return type of a coroutine body.  It owns the suspended frame until
// tv::coroutine() hands it to a Python coroutine object.
class Async {
 public:
  using promise_type = detail::AsyncPromise;
  using handle_type = std::coroutine_handle<promise_type>;

  explicit Async(handle_type h) noexcept : handle_(h) {}
  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async& operator=(Async&&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }
  handle_type release() noexcept { return std::exchange(handle_, {}); }

 private:
  handle_type handle_;
};

// The Python coroutine object running `body`; `qualname` names it
// ("KedroVizServer.is_ready"), its last component is __name__.
py::object coroutine(Async body, const std::string& qualname);

// A tv::Function whose every call returns a new native coroutine, marked
// with inspect.markcoroutinefunction so inspect.iscoroutinefunction holds
// (also for the bound method).  Place it in a class namespace as usual.
using AsyncImpl = std::function<Async(Args&)>;
py::object async_function(const char* module, const char* qualname, Signature sig, AsyncImpl impl,
                          const char* doc = "");

namespace detail {
// Registers the coroutine type (once per interpreter; from init_shared).
void register_coroutine_type(py::module_& m);
}  // namespace detail

}  // namespace tv
