/*
 * Finds a Google API key, builds a structured-output chat client with its two-message prompt, and
 * runs a blocking Python call under a time limit. The functions keep no state between them: a
 * caller passes the key, classes and callables in. Only dotenv is optional here, and a missing
 * package just means no key from a file.
 */
#include "tv/llm.hpp"

#include "tv/convert.hpp"
#include "tv/imports.hpp"

namespace tv {

namespace {

LazyModule os_mod("os");
LazyModule futures("concurrent.futures");

// An empty object, not None, reports that the package or the name is missing; other errors raised
// by the import pass through.
py::object dotenv_attr(const char* name) {
  try {
    return py::module_::import("dotenv").attr(name);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return py::object();
    throw;
  }
}

}  // namespace

py::object google_api_key(py::handle explicit_key) {
  if (truthy(explicit_key)) return py::reinterpret_borrow<py::object>(explicit_key);
  py::object from_env = os_mod.attr("environ").attr("get")("GOOGLE_API_KEY");
  if (truthy(from_env)) return from_env;
  // Set but empty ends the search with None, so an empty variable keeps a .env file from supplying
  // a key; only an unset one goes on to the file.
  if (!from_env.is_none()) return py::none();
  py::object find_dotenv = dotenv_attr("find_dotenv");
  py::object dotenv_values = dotenv_attr("dotenv_values");
  if (!find_dotenv || !dotenv_values) return py::none();
  // usecwd starts the search at the working directory; the default starts from the calling Python
  // file, which native code does not have.
  py::object found = find_dotenv(py::arg("usecwd") = true);
  if (!truthy(found)) return py::none();
  py::object value = dotenv_values(found).attr("get")("GOOGLE_API_KEY");
  if (truthy(value)) return value;
  return py::none();
}

py::object structured_gemini(py::handle chat_class, py::handle key, py::handle schema) {
  py::object chat =
      chat_class(py::arg("model") = kGeminiModel, py::arg("google_api_key") = key, py::arg("thinking_level") = "low");
  return chat.attr("with_structured_output")(py::arg("schema") = schema, py::arg("method") = "json_schema");
}

py::list chat_messages(py::handle system_class, py::handle human_class, py::handle system_text, py::handle human_text) {
  py::list messages;
  messages.append(system_class(py::arg("content") = system_text));
  messages.append(human_class(py::arg("content") = human_text));
  return messages;
}

py::object call_with_timeout(py::handle fn, py::handle arg, py::handle timeout) {
  py::object pool = futures.attr("ThreadPoolExecutor")(py::arg("max_workers") = 1);
  py::object task = pool.attr("submit")(fn, arg);
  try {
    py::object answer = task.attr("result")(py::arg("timeout") = timeout);
    pool.attr("shutdown")(py::arg("wait") = false);
    return answer;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // cancel() cannot stop a call that has begun, so after a timeout fn may still be running;
    // waiting for it in shutdown would outlast the limit. Exceptions from fn itself also arrive
    // here.
    task.attr("cancel")();
    pool.attr("shutdown")(py::arg("wait") = false, py::arg("cancel_futures") = true);
    throw;
  }
}

}  // namespace tv
