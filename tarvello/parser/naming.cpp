// Dataset names: the label cleaning rule and TarvelloSpec.get_name.
#include <tvk/names.hpp>

#include <unordered_map>
#include <unordered_set>

#include "parser.hpp"

namespace parser {

namespace {

tv::LazyModule unicodedata("unicodedata");

// Non-spacing-mark test for non-ASCII code points, answered by the
// interpreter's Unicode database and remembered (the GIL guards the map).
bool is_nonspacing_mark(uint32_t cp) {
  static auto* cache = new std::unordered_map<uint32_t, bool>();
  auto it = cache->find(cp);
  if (it != cache->end()) return it->second;
  auto ch = py::reinterpret_steal<py::str>(PyUnicode_FromOrdinal(static_cast<int>(cp)));
  if (!ch) throw py::error_already_set();
  bool mark = unicodedata.attr("category")(ch).cast<std::string>() == "Mn";
  cache->emplace(cp, mark);
  return mark;
}

}  // namespace

std::string sanitize_name(py::handle value) {
  std::string out;
  if (PyUnicode_Check(value.ptr()) && PyUnicode_IS_ASCII(value.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    std::string_view view(data, static_cast<size_t>(size));
    tvk::clean_ascii_name(view, out);
    return out;
  }
  // Everything else goes through NFKD; a non-text value fails right here
  // with the interpreter's own TypeError.
  static PyObject* normalize = py::object(unicodedata.attr("normalize")).release().ptr();
  static PyObject* nfkd = PyUnicode_InternFromString("NFKD");
  PyObject* call_args[] = {nfkd, value.ptr()};
  auto decomposed = py::reinterpret_steal<py::object>(PyObject_Vectorcall(normalize, call_args, 2, nullptr));
  if (!decomposed) throw py::error_already_set();
  PyObject* s = decomposed.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  thread_local std::vector<uint32_t> cps;
  thread_local std::vector<uint8_t> marks;
  cps.assign(static_cast<size_t>(n), 0);
  marks.assign(static_cast<size_t>(n), 0);
  for (Py_ssize_t k = 0; k < n; ++k) {
    uint32_t cp = PyUnicode_READ(kind, data, k);
    cps[k] = cp;
    if (cp >= 0x80) marks[k] = is_nonspacing_mark(cp) ? 1 : 0;
  }
  // Labels are short: releasing the GIL would cost more than the pass.
  tvk::clean_codepoint_name(cps.data(), marks.data(), cps.size(), out);
  return out;
}

void bind_sanitize(py::module_& m) {
  tv::def(
      m, "_sanitize_name", tv::Signature({tv::arg("text").ann("str")}, "str"),
      [](tv::Args& a) -> py::object { return tv::text(sanitize_name(a[0])); },
      "Clean a label into a dataset name: lower-case ASCII letters, digits and "
      "single underscores.");
}

namespace {

// Names Kedro keeps for itself: a node input named so receives the run's
// parameters instead of a dataset.
bool reserved_by_kedro(const std::string& name) { return name == "parameters" || name.starts_with("params:"); }

// Gives `name` to `key`, suffixing the key's cleaned text when another record
// already holds that name (or Kedro reserves it), so that one dataset never
// stands for two records.
std::string claim(std::unordered_set<std::string>& used, std::string name, const std::string& key) {
  if (used.count(name) || reserved_by_kedro(name)) {
    std::string suffix;
    tvk::clean_ascii_name(key, suffix);  // non-ASCII keys keep only their ASCII shape
    if (suffix.empty()) suffix = "id";
    std::string candidate = name + "_" + suffix;
    while (used.count(candidate)) candidate += "_" + suffix;
    name = std::move(candidate);
  }
  used.insert(name);
  return name;
}

std::string input_name(py::handle input, const std::string& key) {
  try {
    std::string name = sanitize_name(input.attr("label"));
    if (!name.empty()) return name;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return "input_" + key;
}

std::string port_name(py::handle node, py::handle port, const std::string& key) {
  try {
    py::object label = port.attr("label");
    if (tv::truthy(label)) {
      std::string name = sanitize_name(label);
      if (!name.empty()) return name;
    }
    py::object node_label = node.attr("label");
    std::string fallback_base = "node_" + tv::utf8(tv::to_str(node.attr("id")));
    std::string base;
    if (tv::truthy(node_label)) base = sanitize_name(node_label);
    if (base.empty()) base = sanitize_name(tv::text(fallback_base));
    py::object pname = port.attr("name");
    if (pname.equal(py::str("result"))) return base + "_out";
    return base + "_" + tv::utf8(tv::to_str(pname));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return "output_" + key;
}

py::object get_name(tv::Args& a) {
  py::object self = a[0];
  py::str key = tv::to_str(a[1]);
  py::dict cache = self.attr("_name_map");
  if (cache.contains(key)) return cache[key];

  // Build the new map completely, then install it in one assignment so a
  // reader on another thread sees either the old map or the new one.
  py::dict fresh;
  std::unordered_set<std::string> named, used;
  for (auto input : self.attr("inputs")) {
    std::string k = tv::utf8(tv::to_str(input.attr("id")));
    if (!named.insert(k).second) continue;
    fresh[tv::text(k)] = tv::text(claim(used, input_name(input, k), k));
  }
  for (auto node : self.attr("nodes")) {
    for (auto port : node.attr("output_ports")) {
      std::string k = tv::utf8(tv::to_str(port.attr("id")));
      if (!named.insert(k).second) continue;
      fresh[tv::text(k)] = tv::text(claim(used, port_name(node, port, k), k));
    }
  }
  self.attr("_name_map") = fresh;
  if (fresh.contains(key)) return fresh[key];
  return key;
}

}  // namespace

void add_naming_methods(py::dict& ns) {
  ns["get_name"] = tv::function("tarvello.parser", "TarvelloSpec.get_name",
                                tv::Signature({tv::arg("self"), tv::arg("id").ann("Union[str, int]")}, "str"), get_name,
                                "Dataset name of the input or output port with this identifier.");
}

}  // namespace parser
