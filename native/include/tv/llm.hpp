// What every structured call to the Gemini service shares: the service key,
// the chat model and its settings, the two-message exchange and the call
// bounded by a time-out.
#pragma once
#include <pybind11/pybind11.h>

namespace tv {
namespace py = pybind11;

// The Gemini model identifier of every LLM call of the package.
inline constexpr const char* kGeminiModel = "gemini-3-flash-preview";

// The service key: `explicit_key` when it is non-empty text, else a non-empty
// GOOGLE_API_KEY of the environment; a variable that is set but empty wins
// (None).  Otherwise the GOOGLE_API_KEY of the nearest dotenv file
// (find_dotenv(usecwd=True)), read with dotenv_values: nothing of that file
// is written to the process environment.  None when no key is found (also
// when python-dotenv is missing).
py::object google_api_key(py::handle explicit_key);

// chat_class(model=kGeminiModel, google_api_key=key, thinking_level="low")
//   .with_structured_output(schema=schema, method="json_schema")
py::object structured_gemini(py::handle chat_class, py::handle key, py::handle schema);

// [system_class(content=system_text), human_class(content=human_text)]
py::list chat_messages(py::handle system_class, py::handle human_class, py::handle system_text, py::handle human_text);

// fn(arg) on a one-worker pool made for this call, waited for at most
// `timeout` seconds.  On the answer the pool is shut down without waiting;
// on TimeoutError or any other Exception the future is cancelled, the pool
// shut down (no wait, queued work cancelled) and the same exception
// re-raised.  A call that timed out keeps running in the background; its
// result is discarded.  Exceptions outside Exception pass untouched.
py::object call_with_timeout(py::handle fn, py::handle arg, py::handle timeout);

}  // namespace tv
