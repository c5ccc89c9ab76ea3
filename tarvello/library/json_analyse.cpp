// analyse_json: the layout of a parsed JSON value described as a table.
#include "json_common.hpp"

namespace library {

namespace {

py::dict field(py::handle name, const char* dtype) {
  py::dict entry;
  entry["name"] = name;
  entry["dtype"] = dtype;
  return entry;
}

// Slices as list[:max_sample] does in Python: a limit beyond the end is clipped, and None takes
// the whole list.
py::object sample_of(py::handle list, py::handle max_sample) {
  py::object slice = py::reinterpret_steal<py::object>(PySlice_New(nullptr, max_sample.ptr(), nullptr));
  if (!slice) throw py::error_already_set();
  return list[slice];
}

// Records: fields and columns from the normalized sample, or from the first
// record when normalization fails.
void describe_records(py::dict& result, py::handle list, py::handle max_sample) {
  // The caller must have checked that the list is not empty and that its first item is a map; the
  // borrow in the fallback below does not test it.
  py::handle first = PyList_GET_ITEM(list.ptr(), 0);
  py::object sample = sample_of(list, max_sample);
  try {
    // Nested maps are flattened with "_" between the levels, so {"a": {"b": 1}} gives the column
    // "a_b".
    py::object df = tv::pandas.attr("json_normalize")(sample, py::arg("sep") = "_");
    result["fields"] = fields_from_sample_df(df);
    result["columns"] = py::list(df.attr("columns"));
  } catch (py::error_already_set& e) {
    // Ordinary errors lead to the fallback, while KeyboardInterrupt and SystemExit, which do not
    // derive from Exception, are passed on.
    if (!e.matches(PyExc_Exception)) throw;
    // The fallback lists the first record's top-level keys without flattening. It sets both
    // entries, replacing fields that may have been stored before the failure.
    py::list fields, columns;
    for (auto item : py::reinterpret_borrow<py::dict>(first)) {
      fields.append(field(item.first, json_type_name(item.second.ptr())));
      columns.append(item.first);
    }
    result["fields"] = fields;
    result["columns"] = columns;
  }
}

// Rows: fields and columns from the sample table; a failure keeps what was
// stored before it.
void describe_rows(py::dict& result, py::handle list, py::handle max_sample) {
  try {
    py::object df = tv::pandas.attr("DataFrame")(sample_of(list, max_sample));
    result["fields"] = fields_from_sample_df(df);
    py::list columns;
    // A table built from plain lists has the integers 0, 1, ... as column labels; they are stored
    // as the texts "0", "1".
    for (py::handle c : df.attr("columns")) columns.append(tv::to_str(c));
    result["columns"] = columns;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// Declared ahead because analyse and analyse_map call each other.
py::dict analyse(py::handle data, py::handle max_sample);

py::dict analyse_map(py::dict& result, py::handle map, py::handle max_sample) {
  // Keys and values are borrowed pointers in map order, with matching indices. They stay valid
  // only while the map is alive and unchanged.
  std::vector<PyObject*> keys, values;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(map.ptr(), &pos, &k, &v)) {
    keys.push_back(k);
    values.push_back(v);
  }
  // The tests run from the most specific layout to the most general and the first match decides,
  // so their order matters. The code below reads the first row of each value as a list without
  // checking again.
  if (paired_arrays(values.data(), values.size())) {
    result["pattern"] = "dict_of_paired_arrays";
    result["row_count"] = PyList_GET_SIZE(values[0]);
    py::list fields, columns;
    PyObject* first_row = PyList_GET_ITEM(values[0], 0);
    const char* index_type = PyList_GET_SIZE(first_row) > 0 ? json_type_name(PyList_GET_ITEM(first_row, 0)) : "STRING";
    py::str index_name("index");
    fields.append(field(index_name, index_type));
    columns.append(index_name);
    // The first element of each row is the shared index, so a key adds columns for the rest.
    // {"temp": [[1, 20.5], [2, 21.0]], "hum": [[1, 40], [2, 41]]} gives index, temp, hum and a
    // row_count of 2. Rows of width 3 under "t" give t_1 and t_2.
    for (size_t i = 0; i < keys.size(); ++i) {
      py::handle key(keys[i]);
      PyObject* row = PyList_GET_ITEM(values[i], 0);
      const Py_ssize_t width = PyList_GET_SIZE(row);
      if (width == 2) {
        fields.append(field(key, json_type_name(PyList_GET_ITEM(row, 1))));
        columns.append(key);
      } else if (width >= 3) {
        std::string base = tv::utf8(tv::to_str(key));
        for (Py_ssize_t j = 1; j < width; ++j) {
          py::str name(base + "_" + std::to_string(j));
          fields.append(field(name, json_type_name(PyList_GET_ITEM(row, j))));
          columns.append(name);
        }
      } else {
        fields.append(field(key, "STRING"));
        columns.append(key);
      }
    }
    result["columns"] = columns;
    result["fields"] = fields;
    return result;
  }
  if (simple_arrays(values.data(), values.size())) {
    result["pattern"] = "dict_of_simple_arrays";
    result["row_count"] = PyList_GET_SIZE(values[0]);
    py::list fields, columns;
    // Each key is one column, typed from the first item of its list: {"a": [1, 2], "b": ["x",
    // "y"]} gives columns a and b with a row_count of 2.
    for (size_t i = 0; i < keys.size(); ++i) {
      fields.append(field(keys[i], json_type_name(PyList_GET_ITEM(values[i], 0))));
      columns.append(keys[i]);
    }
    result["columns"] = columns;
    result["fields"] = fields;
    return result;
  }
  // A single key holding a list.
  if (keys.size() == 1 && PyList_Check(values[0])) {
    PyObject* inner = values[0];
    result["pattern"] = "single_key_list";
    result["root_key"] = py::handle(keys[0]);
    result["row_count"] = PyList_GET_SIZE(inner);
    if (PyList_GET_SIZE(inner) > 0 && is_primitive(PyList_GET_ITEM(inner, 0))) {
      py::list fields, columns;
      fields.append(field(py::str("value"), json_type_name(PyList_GET_ITEM(inner, 0))));
      columns.append("value");
      result["fields"] = fields;
      result["columns"] = columns;
    }
    return result;
  }
  // A list of records somewhere below.
  py::tuple found = find_data_array_pair(map);
  if (!found[1].is_none()) {
    // The list that was found is analysed afresh into its own result. Its root_key is then set to
    // the key it was found under, and the result begun here is dropped.
    py::dict nested = analyse(found[1], max_sample);
    nested["root_key"] = found[0];
    return nested;
  }
  // One row from the whole map.
  result["pattern"] = "nested_dict";
  try {
    // One map normalizes to one row: {"a": {"b": 1}, "c": 2} gives the columns a_b and c. If that
    // fails, the top-level keys are listed as they are, with a row_count of 1.
    py::object df = tv::pandas.attr("json_normalize")(map, py::arg("sep") = "_");
    result["row_count"] = py::len(df);
    result["fields"] = fields_from_sample_df(df);
    result["columns"] = py::list(df.attr("columns"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::list fields, columns;
    for (size_t i = 0; i < keys.size(); ++i) {
      fields.append(field(keys[i], json_type_name(values[i])));
      columns.append(keys[i]);
    }
    result["fields"] = fields;
    result["columns"] = columns;
    result["row_count"] = 1;
  }
  return result;
}

py::dict analyse(py::handle data, py::handle max_sample) {
  // All five entries are set first, so each early return still yields a complete description. A
  // bare scalar matches no branch and stays "empty".
  py::dict result;
  result["pattern"] = "empty";
  result["fields"] = py::list();
  result["row_count"] = 0;
  result["root_key"] = py::none();
  result["columns"] = py::none();
  if (data.is_none()) return result;

  py::handle unwrapped = data;
  // Looks through a map with one key around a list of maps or lists: {"data": [{"a": 1}]} is
  // described as the inner list, with root_key "data". A list of plain values is not unwrapped and
  // goes on to analyse_map.
  if (PyDict_Check(data.ptr()) && PyDict_GET_SIZE(data.ptr()) == 1) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    PyDict_Next(data.ptr(), &pos, &k, &v);
    if (PyList_Check(v) && PyList_GET_SIZE(v) > 0) {
      PyObject* first = PyList_GET_ITEM(v, 0);
      if (PyDict_Check(first) || PyList_Check(first)) {
        result["root_key"] = py::handle(k);
        unwrapped = v;
      }
    }
  }
  PyObject* u = unwrapped.ptr();
  // Empty containers leave here, so the code below may read the first item unchecked.
  if ((PyList_Check(u) && PyList_GET_SIZE(u) == 0) || (PyDict_Check(u) && PyDict_GET_SIZE(u) == 0)) return result;

  if (PyList_Check(u)) {
    // The first item alone picks the pattern; a mixed list is described by whatever comes first.
    PyObject* first = PyList_GET_ITEM(u, 0);
    if (PyDict_Check(first)) {
      result["pattern"] = "array_of_objects";
      // row_count covers the whole list; max_sample limits only the part read for fields and
      // columns.
      result["row_count"] = PyList_GET_SIZE(u);
      describe_records(result, unwrapped, max_sample);
    } else if (is_primitive(first)) {
      result["pattern"] = "array_of_primitives";
      result["row_count"] = PyList_GET_SIZE(u);
      py::list fields, columns;
      fields.append(field(py::str("value"), json_type_name(first)));
      columns.append("value");
      result["fields"] = fields;
      result["columns"] = columns;
    } else if (PyList_Check(first)) {
      // Lists of lists share the pattern name with records, but their columns are numbered by
      // position instead of named by keys.
      result["pattern"] = "array_of_objects";
      result["row_count"] = PyList_GET_SIZE(u);
      describe_rows(result, unwrapped, max_sample);
    }
    return result;
  }
  if (PyDict_Check(u)) return analyse_map(result, unwrapped, max_sample);
  return result;
}

}  // namespace

void bind_json_analyse(py::module_& m) {
  tv::def(
      m, "analyse_json",
      tv::Signature({tv::arg("data").ann("Any"), tv::arg("max_sample").ann("int").def(100)}, "Dict[str, Any]"),
      [](tv::Args& a) -> py::object { return analyse(a[0], a[1]); },
      "Describe the layout of a parsed JSON value: pattern, fields, row_count, root_key "
      "and columns.");
}

}  // namespace library
