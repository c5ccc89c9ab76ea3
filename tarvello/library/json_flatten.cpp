// flatten_json: one parsed JSON value turned into one table.
#include <cmath>

#include "json_common.hpp"
#include "kernels/json_kernels.hpp"

namespace library {

namespace {

// Normalizes a list of maps into columns the way pandas.json_normalize(data,
// sep="_") does: per record, first the members whose value is not a map,
// under their own keys, then the leaves of the nested maps under their keys
// joined by "_" (empty maps leave nothing); a later name of a record
// overwrites its earlier cell; columns in first-seen order; missing cells NaN.
//
// The nested names form a tree of paths, each built and looked up once per
// call: a record's key finds its path by the key object last seen at the
// same position of the same map (records of one shape share their key
// objects), else by the key's text.
class RecordNormalizer {
 public:
  ~RecordNormalizer() {
    for (auto& col : columns_)
      for (uintptr_t v : col.values) Py_DECREF(reinterpret_cast<PyObject*>(v));
  }

  py::object run(py::handle data) {
    const Py_ssize_t n = PyList_GET_SIZE(data.ptr());
    paths_.emplace_back();  // the records' top level, whose children stand alone
    for (Py_ssize_t r = 0; r < n; ++r) {
      row_ = static_cast<uint32_t>(r);
      PyObject* rec = PyList_GET_ITEM(data.ptr(), r);
      Py_ssize_t pos = 0;
      size_t at = 0;
      PyObject *k, *v;
      while (PyDict_Next(rec, &pos, &k, &v))
        if (!PyDict_Check(v)) put(top_column(at++, k), v);
      pos = 0;
      at = 0;
      while (PyDict_Next(rec, &pos, &k, &v))
        if (PyDict_Check(v)) nested(v, child(0, at++, k));
    }
    std::vector<std::vector<uintptr_t>> dense;
    py::float_ nan(std::nan(""));
    {
      py::gil_scoped_release nogil;
      kern::densify(columns_, static_cast<size_t>(n), reinterpret_cast<uintptr_t>(nan.ptr()), dense);
    }
    py::list object_columns;
    std::vector<PyObject*> items(static_cast<size_t>(n));
    for (size_t c = 0; c < dense.size(); ++c) {
      for (size_t r = 0; r < items.size(); ++r) {
        items[r] = reinterpret_cast<PyObject*>(dense[c][r]);
        Py_INCREF(items[r]);
      }
      object_columns.append(object_array_steal(items.data(), items.size()));
    }
    return frame_from_object_columns(labels_, object_columns, static_cast<size_t>(n));
  }

 private:
  // The key object last seen at one position of a map, and what it led to.
  struct Seen {
    py::object key;
    size_t target = 0;
  };
  // One nested name: its joined label, the column it fills as a leaf
  // (resolved on first use), and the paths below it by key text.
  struct Path {
    py::str label;
    bool bare = true;  // empty label: the names below stand alone
    int64_t column = -1;
    py::dict children;  // key text -> index into paths_
    std::vector<Seen> seen;
  };

  py::dict index_;   // column label -> position
  py::list labels_;  // labels in first-seen order
  std::vector<kern::SparseColumn> columns_;
  std::vector<Path> paths_;
  std::vector<Seen> top_seen_;  // top-level members that are not maps
  uint32_t row_ = 0;

  // The position of the column of `label`, added on first sight.
  size_t column_of(PyObject* label) {
    PyObject* found = PyDict_GetItemWithError(index_.ptr(), label);
    if (found != nullptr) return PyLong_AsSize_t(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    const size_t c = columns_.size();
    py::int_ pos(c);
    if (PyDict_SetItem(index_.ptr(), label, pos.ptr()) < 0) throw py::error_already_set();
    labels_.append(py::handle(label));
    columns_.emplace_back();
    return c;
  }

  static bool remembered(const std::vector<Seen>& seen, size_t at, PyObject* key) {
    return at < seen.size() && seen[at].key.ptr() == key;
  }
  static void remember(std::vector<Seen>& seen, size_t at, PyObject* key, size_t target) {
    if (at >= seen.size()) seen.resize(at + 1);
    seen[at].key = py::reinterpret_borrow<py::object>(key);
    seen[at].target = target;
  }

  size_t top_column(size_t at, PyObject* key) {
    if (remembered(top_seen_, at, key)) return top_seen_[at].target;
    const size_t c = column_of(key);
    remember(top_seen_, at, key, c);
    return c;
  }

  // The path below `parent` for the key at position `at` of its map.
  size_t child(size_t parent, size_t at, PyObject* key) {
    if (remembered(paths_[parent].seen, at, key)) return paths_[parent].seen[at].target;
    py::str text = format_text(key);
    size_t target;
    PyObject* found = PyDict_GetItemWithError(paths_[parent].children.ptr(), text.ptr());
    if (found != nullptr) {
      target = PyLong_AsSize_t(found);
    } else {
      if (PyErr_Occurred()) throw py::error_already_set();
      Path path;
      if (paths_[parent].bare) {
        path.label = text;
      } else {
        path.label =
            py::reinterpret_steal<py::str>(PyUnicode_FromFormat("%U_%U", paths_[parent].label.ptr(), text.ptr()));
        if (!path.label) throw py::error_already_set();
      }
      path.bare = PyUnicode_GET_LENGTH(path.label.ptr()) == 0;
      target = paths_.size();
      py::int_ index(target);
      if (PyDict_SetItem(paths_[parent].children.ptr(), text.ptr(), index.ptr()) < 0) throw py::error_already_set();
      paths_.push_back(std::move(path));
    }
    remember(paths_[parent].seen, at, key, target);
    return target;
  }

  void put(size_t c, PyObject* value) {
    auto& col = columns_[c];
    Py_INCREF(value);
    if (!col.rows.empty() && col.rows.back() == row_) {
      Py_DECREF(reinterpret_cast<PyObject*>(col.values.back()));
      col.values.back() = reinterpret_cast<uintptr_t>(value);
    } else {
      col.rows.push_back(row_);
      col.values.push_back(reinterpret_cast<uintptr_t>(value));
    }
  }

  void nested(PyObject* map, size_t path) {
    DepthGuard depth(" while flattening a JSON document");
    Py_ssize_t pos = 0;
    size_t at = 0;
    PyObject *k, *v;
    while (PyDict_Next(map, &pos, &k, &v)) {
      const size_t below = child(path, at++, k);
      if (PyDict_Check(v)) {
        nested(v, below);
      } else {
        if (paths_[below].column < 0) paths_[below].column = static_cast<int64_t>(column_of(paths_[below].label.ptr()));
        put(static_cast<size_t>(paths_[below].column), v);
      }
    }
  }
};

// pandas.json_normalize(data, sep="_") for a list: natively when every item
// is a map, by pandas itself otherwise.
py::object normalize_list(py::handle data) {
  const Py_ssize_t n = PyList_GET_SIZE(data.ptr());
  bool records = n > 0;
  for (Py_ssize_t r = 0; r < n && records; ++r) records = PyDict_Check(PyList_GET_ITEM(data.ptr(), r));
  if (!records) return tv::pandas.attr("json_normalize")(data, py::arg("sep") = "_");
  RecordNormalizer normalizer;
  return normalizer.run(data);
}

py::object flatten_list(py::handle data) {
  if (py::len(data) == 0) return tv::pandas.attr("DataFrame")();
  py::object first = data[py::int_(0)];
  if (PyDict_Check(first.ptr())) {
    try {
      if (PyList_CheckExact(data.ptr())) return normalize_list(data);
      return tv::pandas.attr("json_normalize")(data, py::arg("sep") = "_");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return tv::pandas.attr("DataFrame")(data);
    }
  }
  if (PyList_Check(first.ptr())) {
    py::object df = tv::pandas.attr("DataFrame")(data);
    py::list labels;
    for (py::handle c : df.attr("columns")) labels.append(tv::to_str(c));
    df.attr("columns") = labels;
    return df;
  }
  py::dict columns;
  columns["value"] = data;
  return tv::pandas.attr("DataFrame")(columns);
}

py::object apply_column_names(py::object df, py::handle columns) {
  if (columns.is_none() || !tv::truthy(columns)) return df;
  if (tv::truthy(df.attr("empty"))) return df;
  py::list names;
  for (py::handle piece : columns.attr("split")(",")) names.append(piece.attr("strip")());
  if (py::len(names) == py::len(df.attr("columns"))) df.attr("columns") = names;
  return df;
}

py::object flatten_paired(py::handle keys, py::handle values, py::handle columns) {
  py::dict frames;
  py::str index_name("index");
  const size_t n = std::min(py::len(keys), py::len(values));
  for (size_t i = 0; i < n; ++i) {
    py::object key = keys[py::int_(i)];
    py::object rows = values[py::int_(i)];
    if (py::len(rows) == 0) continue;
    const size_t width = py::len(rows[py::int_(0)]);
    py::list col_names;
    col_names.append(index_name);
    if (width == 2) {
      col_names.append(key);
    } else {
      std::string base = tv::utf8(tv::to_str(key));
      for (size_t j = 1; j < width; ++j) col_names.append(py::str(base + "_" + std::to_string(j)));
    }
    frames[key] = tv::pandas.attr("DataFrame")(rows, py::arg("columns") = col_names);
  }
  if (py::len(frames) == 0) return tv::pandas.attr("DataFrame")();
  py::object result;
  for (auto item : frames) {
    if (!result) {
      result = py::reinterpret_borrow<py::object>(item.second);
    } else {
      result = result.attr("merge")(item.second, py::arg("on") = "index", py::arg("how") = "outer");
    }
  }
  return apply_column_names(result, columns);
}

py::object fallback_row(py::handle value) {
  py::list cell;
  cell.append(is_primitive(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                        : py::object(json_module.attr("dumps")(value)));
  py::dict columns;
  columns["value"] = cell;
  return tv::pandas.attr("DataFrame")(columns);
}

py::object flatten_json(py::handle data, py::handle root_key, py::handle columns) {
  py::object current = py::reinterpret_borrow<py::object>(data);
  if (tv::truthy(root_key) && PyDict_Check(data.ptr())) {
    for (py::handle part : root_key.attr("split")(".")) {
      if (!PyDict_Check(current.ptr())) break;
      PyObject* next = PyDict_GetItemWithError(current.ptr(), part.ptr());
      if (next == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      current = py::reinterpret_borrow<py::object>(next);
    }
  }
  if (PyList_Check(current.ptr())) return apply_column_names(flatten_list(current), columns);
  if (PyDict_Check(current.ptr())) {
    py::list keys, values;
    for (auto item : py::reinterpret_borrow<py::dict>(current)) {
      keys.append(item.first);
      values.append(item.second);
    }
    PyObject* const* items = PySequence_Fast_ITEMS(values.ptr());
    const size_t n = static_cast<size_t>(PyList_GET_SIZE(values.ptr()));
    if (paired_arrays(items, n)) return flatten_paired(keys, values, columns);
    if (simple_arrays(items, n)) return tv::pandas.attr("DataFrame")(current);
    if (keys.size() == 1 && PyList_Check(values[0].ptr())) return apply_column_names(flatten_list(values[0]), columns);
    try {
      py::object df = tv::pandas.attr("json_normalize")(current, py::arg("sep") = "_");
      if (!tv::truthy(df.attr("empty"))) return apply_column_names(df, columns);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  return fallback_row(current);
}

}  // namespace

void bind_json_flatten(py::module_& m) {
  tv::def(
      m, "flatten_json",
      tv::Signature({tv::arg("data").ann("Union[dict, list]"), tv::arg("root_key").ann("Optional[str]").none(),
                     tv::arg("columns").ann("Optional[str]").none()},
                    "pd.DataFrame"),
      [](tv::Args& a) -> py::object { return flatten_json(a[0], a[1], a[2]); },
      "Flatten a parsed JSON value into a table. root_key is a dotted path to the "
      "records; columns renames the resulting columns (comma-separated).");
  tv::def(
      m, "_flatten_list", tv::Signature({tv::arg("data").ann("list")}, "pd.DataFrame"),
      [](tv::Args& a) -> py::object { return flatten_list(a[0]); },
      "Table of a list of records, rows or primitive values.");
  tv::def(
      m, "_flatten_dict_of_paired_arrays",
      tv::Signature(
          {tv::arg("keys").ann("list"), tv::arg("values").ann("list"), tv::arg("columns").ann("Optional[str]").none()},
          "pd.DataFrame"),
      [](tv::Args& a) -> py::object { return flatten_paired(a[0], a[1], a[2]); },
      "Outer merge on 'index' of arrays of [index, value, ...] rows.");
  tv::def(
      m, "_apply_column_names",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("columns").ann("Optional[str]").none()},
                    "pd.DataFrame"),
      [](tv::Args& a) -> py::object { return apply_column_names(a[0], a[1]); },
      "Rename all columns from a comma-separated list when the counts match.");
}

}  // namespace library
