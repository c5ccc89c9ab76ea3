// Module bindings, the atomic write-on-change helper, catalog suffixes and the
// Kedro-Viz metadata block shared by the generators.
#include "wrapper.hpp"

namespace wrapper {

tv::Logger logger("tarvello.wrapper");

py::object path_of(py::handle p) { return tv::path_object(p); }

bool text_is(py::handle v, const char* s) { return PyUnicode_Check(v.ptr()) && v.equal(py::str(s)); }

py::object wrapper_dir(py::handle self) { return self.attr("wrapper_dir"); }

bool write_if_changed(py::handle path, py::handle content) {
  py::object p = path_of(path);
  if (tv::path_exists(p)) {
    try {
      // Universal newlines: CR LF and lone CR read as LF.
      py::object current = p.attr("read_text")(py::arg("encoding") = "utf-8");
      if (current.equal(content)) return false;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      // Unreadable or undecodable: rewritten below.
    }
  }
  // UTF-8 as it is (no newline translation), placed atomically: a reader,
  // such as a run on another host, sees the old file or the new one, never
  // a part.  The file keeps its permission bits.
  tvk::AtomicOptions options;
  options.keep_mode = true;
  tv::write_atomically(p, content, options);
  return true;
}

py::dict kedro_viz_metadata(py::handle layer) {
  py::dict preview;
  preview["nrows"] = 10;
  py::dict viz;
  viz["layer"] = layer;
  viz["preview_args"] = preview;
  py::dict out;
  out["kedro-viz"] = viz;
  return out;
}

namespace {

// Text from the specification is data, never configuration syntax: Kedro's
// config loader resolves "${...}" in catalog values, so every "${" gets the
// loader's escape.  A run of k backslashes before it stands for k literal
// backslashes, which the loader wants doubled, plus the escaping one.
py::object literal_text(py::handle v) {
  const std::string text = tv::utf8(v);
  if (text.find("${") == std::string::npos) return py::reinterpret_borrow<py::object>(v);
  std::string out;
  out.reserve(text.size() + 8);
  size_t slashes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      out.append(2 * slashes + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes, '\\');
  return tv::text(out);
}

py::object plain_copy_at(py::handle v, int depth) {
  if (depth > 64) tv::value_error("Catalog value is nested too deeply");
  if (PyUnicode_CheckExact(v.ptr())) return literal_text(v);
  if (v.is_none() || PyBool_Check(v.ptr()) || PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr())) {
    return py::reinterpret_borrow<py::object>(v);
  }
  if (PyDict_Check(v.ptr())) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(v)) {
      // Keys are never resolved by the loader, so they stay as they are.
      py::object key = PyUnicode_CheckExact(item.first.ptr()) ? py::reinterpret_borrow<py::object>(item.first)
                                                              : plain_copy_at(item.first, depth + 1);
      out[key] = plain_copy_at(item.second, depth + 1);
    }
    return out;
  }
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    py::list out;
    for (auto item : v) out.append(plain_copy_at(item, depth + 1));
    return out;
  }
  tv::type_error(tv::format("Catalog value of type '{}' cannot be written as plain YAML",
                            tv::str(py::type::of(v).attr("__name__"))));
}

}  // namespace

py::object plain_copy(py::handle value) { return plain_copy_at(value, 0); }

void bind_imports(py::module_& m) {
  py::module_ parser = tv::sibling("tarvello.parser");
  m.attr("TarvelloSpec") = parser.attr("TarvelloSpec");
  m.attr("_sanitize_name") = parser.attr("_sanitize_name");
  m.attr("prepare_load_args") = tv::sibling("tarvello.loaders").attr("prepare_load_args");
  py::module_ builder = tv::sibling("tarvello.builder");
  m.attr("_resolve_port_type") = builder.attr("_resolve_port_type");
  m.attr("parse_port_value") = builder.attr("parse_port_value");
  m.attr("yaml") = py::module_::import("yaml");
  m.attr("kedro") = py::module_::import("kedro");
  m.attr("logger") = py::module_::import("logging").attr("getLogger")("tarvello.wrapper");
}

void bind_files(py::module_& m) {
  m.attr("_SCALAR_TYPES") = py::frozenset(py::make_tuple("FLOAT", "INTEGER", "BOOLEAN", "STRING"));
  tv::def(
      m, "_write_if_changed", tv::Signature({tv::arg("path").ann("Path"), tv::arg("content").ann("str")}, "bool"),
      [](tv::Args& a) -> py::object { return py::bool_(write_if_changed(a[0], a[1])); },
      "Write the text as UTF-8 unless the file already holds it; true when written.");
  tv::def(
      m, "_catalog_suffix", tv::Signature({tv::arg("port_type").ann("Optional[str]")}, "str"),
      [](tv::Args& a) -> py::object { return tv::text(tv::catalog_suffix(a[0])); },
      "Storage suffix of a node output's dataset name: '', '#json' or '#parquet'.");
  tv::def(
      m, "_kedro_viz_metadata", tv::Signature({tv::arg("layer").ann("str")}, "Dict[str, Any]"),
      [](tv::Args& a) -> py::object { return kedro_viz_metadata(a[0]); },
      "A new Kedro-Viz metadata block for a catalog entry of the given layer.");
}

void bind_builder_class(py::module_& m, py::dict ns) {
  m.attr("ManagedProjectBuilder") =
      tv::make_class(m.attr("__name__"), "ManagedProjectBuilder", ns,
                     "Writes and keeps current the Kedro project in a workspace's \"pipeline\" directory.");
}

}  // namespace wrapper
