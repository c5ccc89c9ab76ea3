// Readiness probes: GET /api/main on the address the child binds, and the
// wait until the server's own child answers there (or has exited).
#include "viz.hpp"

namespace viz {

namespace {

using namespace pybind11::literals;

tv::LazyModule weakref_module("weakref");

// The event loop each probe client was last used on.  A client pools
// keep-alive connections of one loop, and those fail once that loop is
// closed, so a probe on another loop gets a fresh client.
py::object client_loops() {
  static PyObject* loops = py::object(weakref_module.attr("WeakKeyDictionary")()).release().ptr();
  return py::reinterpret_borrow<py::object>(loops);
}

py::object new_client() {
  py::object httpx = tv::own_attr("httpx");
  return httpx.attr("AsyncClient")(
      "limits"_a = httpx.attr("Limits")("max_connections"_a = 200, "max_keepalive_connections"_a = 20));
}

py::object probe_client(py::handle self) {
  py::object loop = tv::own_attr("asyncio").attr("get_running_loop")();
  py::object client = self.attr("_client");
  py::object loops = client_loops();
  py::object known = loops.attr("get")(client);
  if (known.is_none()) {
    loops[client] = loop;
  } else if (!known.is(loop)) {
    client = new_client();
    py::setattr(self, "_client", client);
    loops[client] = loop;
  }
  return client;
}

// Elapsed wall-clock seconds since `start` are below `limit` (compared as
// the interpreter compares the two numbers).
bool within(double start, py::handle limit) {
  return py::float_(wall_clock() - start) < py::reinterpret_borrow<py::object>(limit);
}

tv::Async is_http_ready(py::object self) {
  py::object client = probe_client(self);
  // The child listens on 127.0.0.1 only; "localhost" may name [::1] first,
  // where another server could answer.
  std::string url = "http://127.0.0.1:" + tv::str(self.attr("port")) + "/api/main";
  try {
    py::object response = co_await client.attr("get")(url, "timeout"_a = 2.0);
    co_return py::bool_(py::object(response.attr("status_code")).equal(py::int_(200)));
  } catch (py::error_already_set& e) {
    if (!e.matches(tv::own_attr("httpx").attr("RequestError"))) throw;
  }
  co_return py::bool_(false);
}

// Serving counts only while the server's own child runs and holds the port
// alone: an answer from a foreign server on the port (IPv4 or IPv6) is not
// the child's.  Each look at the child also trims its output file to its
// tail.
bool own_child_on_port(py::handle self) {
  py::object process = self.attr("process");
  if (process.is_none()) return false;
  trim_output(process);
  if (child_state(process).life != Life::running) return false;
  return only_group_holds_port(self, self.attr("port"), own_child(self));
}

tv::Async is_ready(py::object self) {
  py::object ready = self.attr("_ready");
  if (!tv::truthy(ready)) co_return py::bool_(false);
  if (!own_child_on_port(self)) co_return py::bool_(false);
  co_return co_await self.attr("_is_http_ready")();
}

// Whether the recorded child has exited (it is then reported).
bool child_gone(py::handle self) {
  py::object process = self.attr("process");
  if (process.is_none()) return false;
  trim_output(process);
  ChildState state = child_state(process);
  if (state.life == Life::running) return false;
  log_exit(process, state);
  return true;
}

tv::Async wait_until_ready(py::object self, py::object timeout, py::object poll_interval) {
  const double start = wall_clock();
  while (within(start, timeout)) {
    if (child_gone(self)) co_return py::bool_(false);
    py::object port = self.attr("port");
    if (tv::truthy(self.attr("_is_port_in_use")(port)) && own_child_on_port(self)) {
      py::object answered = co_await self.attr("_is_http_ready")();
      if (tv::truthy(answered)) {
        py::setattr(self, "_ready", py::bool_(true));
        co_return py::bool_(true);
      }
    }
    co_await tv::own_attr("asyncio").attr("sleep")(poll_interval);
  }
  co_return py::bool_(false);
}

}  // namespace

py::object new_probe_client() { return new_client(); }

py::object m_is_http_ready() {
  return tv::async_function(
      MOD, "KedroVizServer._is_http_ready", tv::Signature({tv::arg("self")}, "bool"),
      [](tv::Args& a) { return is_http_ready(a["self"]); },
      "Whether GET /api/main on the server's port answers with status 200 (transport\n"
      "failures and time-outs of two seconds count as not ready).");
}

py::object m_is_ready() {
  return tv::async_function(
      MOD, "KedroVizServer.is_ready", tv::Signature({tv::arg("self")}, "bool"),
      [](tv::Args& a) { return is_ready(a["self"]); },
      "Whether the server is known to serve and its own child answers now; False without\n"
      "any request while the server is not known to serve.");
}

py::object m_wait_until_ready() {
  return tv::async_function(
      MOD, "KedroVizServer.wait_until_ready",
      tv::Signature(
          {tv::arg("self"), tv::arg("timeout").ann("float").def(30.0), tv::arg("poll_interval").ann("float").def(0.5)},
          "bool"),
      [](tv::Args& a) { return wait_until_ready(a["self"], a["timeout"], a["poll_interval"]); },
      "Polls until the server's own child answers on the port (True, and the server is then\n"
      "known to serve), the child has exited (False; its exit code and last output are\n"
      "logged) or `timeout` seconds have passed (False).");
}

}  // namespace viz
