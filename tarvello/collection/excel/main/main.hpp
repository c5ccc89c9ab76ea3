// tarvello.collection.excel.main: the LLM-driven tidying of a workbook into
// tables.
#pragma once
#include <tv/tv.hpp>

namespace excel_main {
namespace py = pybind11;

// The module's logger, "tarvello.collection.excel.main".
const tv::Logger& logger();

// The LangChain names a call needs, imported inside the calling function.
struct ChatKit {
  py::object chat;    // langchain_google_genai.ChatGoogleGenerativeAI
  py::object system;  // langchain_core.messages.SystemMessage
  py::object human;   // langchain_core.messages.HumanMessage
};
ChatKit chat_kit();

// {"table_id", "label", "status": "error", "message"} for a table.
py::dict error_result(py::handle table_id, py::handle label, py::handle message);

void bind_llm(py::module_& m);     // LLM_CALL_TIMEOUT, _resolve_api_key, _invoke_llm_with_timeout
void bind_table(py::module_& m);   // process_single_table_declarative
void bind_driver(py::module_& m);  // TABLE_PROCESSING_TIMEOUT, tidy_excel_data

}  // namespace excel_main
