// LLM access shared by the layout call and the mapping calls: the service
// key, the LangChain names and the call bounded by a time-out.
#include "main.hpp"

namespace excel_main {

namespace {

constexpr int kLlmCallTimeout = 120;

tv::Logger module_logger("tarvello.collection.excel.main");

}  // namespace

const tv::Logger& logger() { return module_logger; }

ChatKit chat_kit() {
  ChatKit kit;
  kit.chat = py::module_::import("langchain_google_genai").attr("ChatGoogleGenerativeAI");
  py::module_ messages = py::module_::import("langchain_core.messages");
  kit.system = messages.attr("SystemMessage");
  kit.human = messages.attr("HumanMessage");
  return kit;
}

py::dict error_result(py::handle table_id, py::handle label, py::handle message) {
  py::dict r;
  r["table_id"] = table_id;
  r["label"] = label;
  r["status"] = "error";
  r["message"] = message;
  return r;
}

void bind_llm(py::module_& m) {
  m.attr("LLM_CALL_TIMEOUT") = kLlmCallTimeout;
  tv::def(
      m, "_resolve_api_key", tv::Signature({tv::arg("api_key").ann("Optional[str]").none()}, "Optional[str]"),
      [](tv::Args& a) -> py::object {
        py::object key = tv::google_api_key(a[0]);
        if (tv::truthy(key)) return key;
        module_logger.error("GOOGLE_API_KEY not found \u2014 pass api_key parameter or set the environment variable");
        return py::none();
      },
      "The Gemini service key: the argument, else GOOGLE_API_KEY of the environment, else "
      "GOOGLE_API_KEY of the nearest dotenv file (read, never loaded into the environment); "
      "None, with an error line, when there is none.");
  // The default is fixed here, at load: rebinding LLM_CALL_TIMEOUT later
  // changes the messages that cite it, not this bound.
  tv::def(
      m, "_invoke_llm_with_timeout",
      tv::Signature({tv::arg("llm_structured"), tv::arg("messages").ann("list"),
                     tv::arg("timeout").ann("int").def(kLlmCallTimeout)}),
      [](tv::Args& a) -> py::object { return tv::call_with_timeout(a[0].attr("invoke"), a[1], a[2]); },
      "llm_structured.invoke(messages) on a one-worker pool of its own, waited for at most "
      "`timeout` seconds; its TimeoutError or own exception is re-raised unchanged.");
}

}  // namespace excel_main
