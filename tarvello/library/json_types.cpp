// JSON value typing, the field list of a sample table and the search for the
// data array inside nested maps.
#include <string_view>

#include "json_common.hpp"

namespace library {

namespace {

// Exact, case-sensitive lookup. A null result is not an error: it sends fields_from_sample_df on
// to its substring rules. The names returned are string literals, so the pointers stay valid.
const char* mapped_dtype(std::string_view d) {
  static const std::pair<std::string_view, const char*> table[] = {
      {"int64", "INTEGER"}, {"int32", "INTEGER"},   {"int16", "INTEGER"},           {"int8", "INTEGER"},
      {"Int64", "INTEGER"}, {"Int32", "INTEGER"},   {"Int16", "INTEGER"},           {"Int8", "INTEGER"},
      {"float64", "FLOAT"}, {"float32", "FLOAT"},   {"Float64", "FLOAT"},           {"Float32", "FLOAT"},
      {"bool", "BOOLEAN"},  {"boolean", "BOOLEAN"}, {"datetime64[ns]", "DATETIME"},
  };
  for (const auto& [key, name] : table)
    if (key == d) return name;
  return nullptr;
}

// Changes ASCII letters only and does not depend on the locale; the argument is a copy, so the
// caller's string is untouched.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Depth-first search for the longest list of maps or lists below `data`.
std::pair<py::object, py::object> find_data_array(py::handle data, py::handle path) {
  PyObject* d = data.ptr();
  // A list ends the search: its items are not descended into, and only its first item decides
  // whether it qualifies.
  if (PyList_Check(d)) {
    if (PyList_GET_SIZE(d) > 0) {
      PyObject* first = PyList_GET_ITEM(d, 0);
      if (PyDict_Check(first) || PyList_Check(first)) {
        // A list given directly with no starting path has no key leading to it, so its path is
        // None although a list was found.
        py::object p = tv::truthy(path) ? py::reinterpret_borrow<py::object>(path) : py::none();
        return {p, py::reinterpret_borrow<py::object>(data)};
      }
    }
    return {py::none(), py::none()};
  }
  if (!PyDict_Check(d)) return {py::none(), py::none()};
  DepthGuard depth(" while searching a JSON document");
  py::object best_path = py::none(), best_arr = py::none();
  // Starting at 0 with a strict comparison keeps empty lists out, which makes reading item 0 below
  // valid, and lets the earliest list win a tie.
  Py_ssize_t best_len = 0;
  const bool has_path = tv::truthy(path);
  py::dict map = py::reinterpret_borrow<py::dict>(data);
  for (auto item : map) {
    py::object child_path;
    if (has_path) {
      // The %U format needs real text objects, so both parts go through format_text: path "items"
      // and the integer key 1 give "items.1".
      child_path = py::reinterpret_steal<py::object>(
          PyUnicode_FromFormat("%U.%U", format_text(path).ptr(), format_text(item.first).ptr()));
      if (!child_path) throw py::error_already_set();
    } else {
      // Without a prefix the key object itself becomes the path, with no leading dot and no
      // conversion to text.
      child_path = py::reinterpret_borrow<py::object>(item.first);
    }
    PyObject* v = item.second.ptr();
    if (PyList_Check(v)) {
      Py_ssize_t n = PyList_GET_SIZE(v);
      if (n > best_len) {
        PyObject* first = PyList_GET_ITEM(v, 0);
        if (PyDict_Check(first) || PyList_Check(first)) {
          best_path = child_path;
          best_arr = py::reinterpret_borrow<py::object>(item.second);
          best_len = n;
        }
      }
    } else if (PyDict_Check(v)) {
      // The nested map returns its own best, which then competes with the best so far. For {"a":
      // [[1]], "b": {"c": [{}, {}]}}, "a" sets the length to 1, then the recursion returns "b.c"
      // with 2 items and replaces it.
      auto [p, arr] = find_data_array(item.second, child_path);
      if (!arr.is_none() && PyList_GET_SIZE(arr.ptr()) > best_len) {
        best_path = p;
        best_arr = arr;
        best_len = PyList_GET_SIZE(arr.ptr());
      }
    }
  }
  return {best_path, best_arr};
}

}  // namespace

py::list fields_from_sample_df(py::handle df) {
  py::list fields;
  for (py::handle col : df.attr("columns")) {
    py::object column = df[col];
    std::string dtype_str = tv::str(column.attr("dtype"));
    const char* name = mapped_dtype(dtype_str);
    if (name == nullptr) {
      std::string low = lower(dtype_str);
      // Reached by types the table lacks: "datetime64[ns, UTC]" matches here, and "uint8" matches
      // the "int" test below.
      if (dtype_str.find("datetime") != std::string::npos) {
        name = "DATETIME";
      } else if (low.find("int") != std::string::npos) {
        name = "INTEGER";
      } else if (low.find("float") != std::string::npos) {
        name = "FLOAT";
      } else if (dtype_str == "object") {
        // An object dtype says nothing about its contents, so the first non-missing value decides:
        // [None, {"a": 1}] gives OBJECT. Later values are not looked at, and a column with only
        // missing values becomes STRING.
        py::object present = column.attr("dropna")();
        if (tv::truthy(present.attr("empty"))) {
          name = "STRING";
        } else {
          py::object sample = present.attr("iloc")[py::int_(0)];
          name = json_type_name(sample.ptr());
        }
      } else {
        name = "STRING";
      }
    }
    py::dict entry;
    entry["name"] = tv::to_str(col);
    entry["dtype"] = name;
    fields.append(entry);
  }
  return fields;
}

// Both items are None when no list qualifies. Test the list rather than the path, since the path
// can be None for a list passed directly.
py::tuple find_data_array_pair(py::handle data) {
  auto [p, arr] = find_data_array(data, py::str(""));
  return py::make_tuple(p, arr);
}

void bind_json_types(py::module_& m) {
  tv::def(
      m, "_json_type", tv::Signature({tv::arg("value").ann("Any")}, "str"),
      [](tv::Args& a) -> py::object { return py::str(json_type_name(a[0].ptr())); },
      "Type name of one JSON value: BOOLEAN, INTEGER, FLOAT, STRING, ARRAY or OBJECT.");
  tv::def(
      m, "_fields_from_sample_df", tv::Signature({tv::arg("df").ann("pd.DataFrame")}, "List[Dict[str, str]]"),
      [](tv::Args& a) -> py::object { return fields_from_sample_df(a[0]); },
      "Field list (name and type name per column) of a sample table.");
  tv::def(
      m, "_find_data_array",
      tv::Signature({tv::arg("data").ann("Any"), tv::arg("path").ann("str").def("")},
                    "Tuple[Optional[str], Optional[list]]"),
      [](tv::Args& a) -> py::object {
        // Calls the search itself rather than find_data_array_pair so that the caller's path
        // becomes the prefix: path "root" with {"a": [{}]} gives "root.a".
        auto [p, arr] = find_data_array(a[0], a[1]);
        return py::make_tuple(p, arr);
      },
      "Longest list of maps or lists below nested maps, with its dotted key path.");
}

void bind_is_primitive(py::module_& m) {
  // Booleans pass through the integer check in is_primitive, as bool is a subclass of int.
  tv::def(
      m, "_is_primitive", tv::Signature({tv::arg("j").ann("Any")}, "bool"),
      [](tv::Args& a) -> py::object { return py::bool_(is_primitive(a[0].ptr())); },
      "True for text, numbers, booleans and None.");
}

}  // namespace library
