// The LLM fallback: the structured answer model, the service key and the
// bounded call to the Gemini chat model.
#include "loaders.hpp"

namespace loaders {

namespace {

constexpr int kSampleLines = 20;

constexpr const char* kSystemText =
    "You are a CSV file analyst. Given the first lines of a CSV file, determine:\n"
    "- **fieldSeparator**: the single character used to separate fields   (common examples: "
    R"(',', ';', '\t', '|', '~', but it can be anything).)"
    "\n"
    R"(- **recordSeparator**: the line ending ('\n' or '\r\n').)"
    "\n"
    "- **header**: whether the first data row is a column-name header.\n"
    "- **skipLines**: how many non-data preamble lines appear before the   header or first data "
    "row.\n"
    "\n"
    "Return ONLY the JSON object matching the schema.";

// Only a missing module or attribute becomes an empty object, which tests false in
// llm_characterize; another error raised during the import passes on.
py::object import_or_none(const char* module, const char* name) {
  try {
    return py::module_::import(module).attr(name);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return py::object();
    throw;
  }
}

// The key itself never reaches a log line.
std::string masked(std::string text, const std::string& key) {
  // An empty key would be found at every position, and the loop below would insert asterisks
  // without end.
  if (key.empty()) return text;
  // The search resumes behind the three asterisks just written, so the replacement is not scanned
  // again, even for a key that itself contains asterisks.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}

// All four fields are required, and llm_characterize reads them back by these names, so a renamed
// field has to change in both places.
py::object make_answer_model(py::module_& m) {
  py::object str = tv::builtin_type("str");
  return tv::make_model(
      m, "LLMCsvCharacterization",
      {tv::ModelField::required("header", tv::builtin_type("bool"), "True if the first data row is a header."),
       tv::ModelField::required("fieldSeparator", str,
                                R"(Single-character field delimiter (e.g. ',', ';', '\t', '|', '~').)"),
       tv::ModelField::required("recordSeparator", str, R"(Record (line) separator, typically '\n' or '\r\n'.)"),
       tv::ModelField::required("skipLines", tv::builtin_type("int"),
                                "Number of non-data preamble lines to skip before the header/data.")});
}

}  // namespace

// Without a key, without one of the imports, or after an ordinary error in the call, the result is
// None and a warning is logged, so callers must be ready for no answer. Errors from slicing or
// joining the sample arise outside the try and reach the caller.
py::object llm_characterize(py::handle sample_lines) {
  py::object key = tv::google_api_key(py::none());
  if (!tv::truthy(key)) {
    log_text(kWarning, "_llm_characterize_csv: no API key available \u2014 skipping LLM fallback");
    return py::none();
  }
  py::object Chat = import_or_none("langchain_google_genai", "ChatGoogleGenerativeAI");
  // Each import is tried only if the one before it succeeded, so one missing package leaves the
  // later names empty and a single check covers all three.
  py::object Human = Chat ? import_or_none("langchain_core.messages", "HumanMessage") : py::object();
  py::object System = Human ? import_or_none("langchain_core.messages", "SystemMessage") : py::object();
  if (!Chat || !Human || !System) {
    log_text(kWarning, "_llm_characterize_csv: langchain-google-genai not installed \u2014 skipping LLM fallback");
    return py::none();
  }
  // The slice takes at most 20 lines and simply gives fewer for a shorter list. They are joined
  // with nothing between them, so they must bring their own line ends; without those they would
  // run together and show the model no record separator.
  py::object head = sample_lines[py::slice(py::none(), py::int_(kSampleLines), py::none())];
  py::str sample = py::str("").attr("join")(head);
  py::str user =
      py::str("Here are the first lines of the CSV file:\n\n```\n").attr("__add__")(sample).attr("__add__")("\n```");
  // Taken before the try so that both the success and the failure message can be masked with it.
  const std::string key_text = tv::utf8(tv::to_str(key));
  try {
    py::object runnable = tv::structured_gemini(Chat, key, tv::own_attr("LLMCsvCharacterization"));
    py::list messages = tv::chat_messages(System, Human, py::str(kSystemText), user);
    py::object answer = tv::call_with_timeout(runnable.attr("invoke"), messages, tv::own_attr("LLM_CSV_TIMEOUT"));
    log_text(kInfo, masked("_llm_characterize_csv: LLM response: " + tv::str(answer), key_text));
    py::dict result;
    // These reads stay inside the try: an answer that lacks one of the attributes ends as a logged
    // failure and None, not as a partly filled dict.
    result["header"] = answer.attr("header");
    result["fieldSeparator"] = answer.attr("fieldSeparator");
    result["recordSeparator"] = answer.attr("recordSeparator");
    result["skipLines"] = answer.attr("skipLines");
    // Nothing in this function touches the file itself.
    result["modified"] = false;
    return result;
  } catch (py::error_already_set& e) {
    // An interrupt such as KeyboardInterrupt is not a subclass of Exception and must not be
    // swallowed as a failed call.
    if (!is_ordinary(e)) throw;
    log_text(kWarning, masked("_llm_characterize_csv: LLM call failed: " + tv::str(e.value()), key_text));
    return py::none();
  }
}

void bind_llm(py::module_& m) {
  // The attribute names here must match the ones llm_characterize passes to tv::own_attr.
  m.attr("LLMCsvCharacterization") = make_answer_model(m);
  m.attr("LLM_CSV_TIMEOUT") = 60;
  tv::def(
      m, "_resolve_api_key", tv::Signature({tv::arg("api_key").ann("Optional[str]").none()}, "Optional[str]"),
      [](tv::Args& a) -> py::object { return tv::google_api_key(a[0]); },
      "The Gemini service key: the argument, else GOOGLE_API_KEY, else the nearest "
      "dotenv file.");
  tv::def(
      m, "_llm_characterize_csv", tv::Signature({tv::arg("sample_lines").ann("List[str]")}, "Optional[dict]"),
      [](tv::Args& a) -> py::object { return llm_characterize(a[0]); },
      "Ask the LLM how a CSV file is to be read, given its first lines.");
}

}  // namespace loaders
