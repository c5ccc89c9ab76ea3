// hierarchical_rollup: path columns become the edge list of a tree (target,
// source, count, value and column sums) under one root row.
//
// The grouping of every level runs natively over factorized key codes; only
// whole-column pandas calls (factorize, the text form of the distinct keys,
// the numeric column buffers, the result table) touch Python objects.
#include <kernels/rollup.hpp>

#include <tv/cells.hpp>

#include <optional>

#include "tables.hpp"

namespace library::tables {

namespace {

using I64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

struct KeyColumn {
  I64 codes;
  py::object uniques;  // the distinct keys as an object array, in key order
  std::vector<std::string> texts;
};

bool is_object_dtype(py::handle dtype) {
  return py::isinstance(dtype, tv::numpy.attr("dtype")) && tv::str(dtype.attr("kind")) == "O";
}

// Codes of one path column of keys that are not all text (-1 for missing
// keys, which pandas' grouping leaves out) and the text form of each
// distinct key: text unchanged, any other value through str(), once per
// value.
KeyColumn factorize_keys(py::handle column) {
  py::object dtype = column.attr("dtype");
  const bool object_keys = is_object_dtype(dtype);
  KeyColumn k;
  py::object uniques;
  if (object_keys) {
    // Object keys: rows are first told apart by object identity natively;
    // pandas then factorizes only the distinct objects (equal values, missing
    // values and the key order exactly as for the whole column).
    static_assert(sizeof(PyObject*) == sizeof(uint64_t));
    py::array objects = tv::numpy.attr("ascontiguousarray")(column.attr("to_numpy")());
    const size_t n = static_cast<size_t>(objects.size());
    k.codes = I64(static_cast<py::ssize_t>(n));
    std::vector<int64_t> first;
    {
      py::gil_scoped_release unlocked;
      first = kern::first_seen_codes(static_cast<const uint64_t*>(objects.data()), n, k.codes.mutable_data());
    }
    py::array_t<int64_t> positions(static_cast<py::ssize_t>(first.size()), first.data());
    py::tuple fac = tv::pandas.attr("factorize")(objects.attr("take")(positions), py::arg("sort") = true);
    I64 table = I64::ensure(fac[0]);
    if (!table) throw py::error_already_set();
    {
      py::gil_scoped_release unlocked;
      kern::remap_codes(k.codes.mutable_data(), n, table.data());
    }
    uniques = fac[1];
  } else {
    py::tuple fac = tv::pandas.attr("factorize")(column, py::arg("sort") = true);
    k.codes = I64::ensure(fac[0]);
    if (!k.codes) throw py::error_already_set();
    uniques = fac[1];
  }
  py::object values = tv::pandas.attr("Index")(uniques).attr("astype")("object");
  k.uniques = values.attr("to_numpy")();
  py::object texts = values.attr("map")(tv::builtins.attr("str")).attr("to_numpy")();
  const Py_ssize_t n = py::len(texts);
  k.texts.reserve(n);
  py::array arr = py::reinterpret_borrow<py::array>(texts);
  PyObject* const* items = static_cast<PyObject* const*>(arr.data());
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(items[i], &size);
    if (s == nullptr) throw py::error_already_set();
    k.texts.emplace_back(s, static_cast<size_t>(size));
  }
  return k;
}

// Codes of every path column.  Keys that are all text (missing ones aside)
// are told apart and ordered by content natively, as pandas orders text,
// whatever objects hold them: one level per task.  Other keys go through
// factorize_keys.
std::vector<KeyColumn> factorize_path(py::handle df, const py::list& path) {
  const size_t depth = path.size();
  std::vector<KeyColumn> keys(depth);
  std::vector<std::optional<tv::CellTexts>> texts(depth);
  std::vector<int64_t*> codes(depth, nullptr);
  for (size_t d = 0; d < depth; ++d) {
    py::object column = df[path[d]];
    py::object dtype = column.attr("dtype");
    if (is_object_dtype(dtype) || py::isinstance(dtype, tv::pandas.attr("StringDtype"))) {
      tv::CellTexts cells = tv::gather_texts(column);
      if (cells.all_text) {
        keys[d].codes = I64(static_cast<py::ssize_t>(cells.size()));
        codes[d] = keys[d].codes.mutable_data();
        texts[d] = std::move(cells);
        continue;
      }
    }
    keys[d] = factorize_keys(column);
  }
  std::vector<std::vector<int64_t>> first(depth);
  tv::parallel_for(depth, [&](size_t d) {
    if (!texts[d]) return;
    const tv::CellTexts& cells = *texts[d];
    first[d] = kern::sorted_text_codes(cells.cells.data(), cells.present.data(), cells.size(), codes[d]);
    keys[d].texts.reserve(first[d].size());
    for (int64_t r : first[d]) keys[d].texts.emplace_back(cells.cells[static_cast<size_t>(r)]);
  });
  for (size_t d = 0; d < depth; ++d) {
    if (!texts[d]) continue;
    keys[d].uniques = df[path[d]].attr("iloc")[tv::to_index_array(first[d])].attr("to_numpy")(
        py::arg("dtype") = tv::builtins.attr("object"));
  }
  return keys;
}

struct SumColumn {
  py::object label;
  bool integer;
  I64 ints;
  F64 floats;
};

SumColumn sum_column(py::handle label, py::handle values) {
  SumColumn s{py::reinterpret_borrow<py::object>(label), false, I64(), F64()};
  py::object types = tv::pandas.attr("api").attr("types");
  py::object dtype = values.attr("dtype");
  if (tv::truthy(types.attr("is_integer_dtype")(dtype))) {
    s.integer = true;
    // Missing entries of nullable integers add nothing, as in pandas' sums.
    py::object filled =
        tv::truthy(values.attr("hasnans")) ? values.attr("fillna")(0) : py::reinterpret_borrow<py::object>(values);
    s.ints = I64::ensure(filled.attr("to_numpy")(py::arg("dtype") = "int64"));
    if (!s.ints) throw py::error_already_set();
  } else {
    s.floats =
        F64::ensure(values.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = tv::numpy.attr("nan")));
    if (!s.floats) throw py::error_already_set();
  }
  return s;
}

py::array object_array(size_t n) { return tv::numpy.attr("empty")(n, py::arg("dtype") = "object"); }

void put(py::array& arr, size_t i, py::object v) {
  PyObject** items = static_cast<PyObject**>(arr.mutable_data());
  Py_XSETREF(items[i], v.release().ptr());
}

py::object hierarchical_rollup(tv::Args& a) {
  py::object df = a[0], value_column = a[2], root_label = a[3];
  py::object path_arg = a[1];
  if (PyUnicode_Check(path_arg.ptr())) path_arg = names_csv(path_arg);
  if (!tv::truthy(path_arg)) tv::value_error("path_columns must be a non-empty list of column names.");
  py::list path = names_one(path_arg);
  py::list missing = missing_columns(df, path);
  if (!missing.empty()) tv::value_error(tv::format("Columns {} not found in DataFrame.", tv::repr(missing)));

  const bool use_count = value_column.is_none() || !has_column(df, value_column);
  std::vector<SumColumn> sums;
  py::object numeric = df.attr("select_dtypes")(py::arg("include") = "number").attr("columns");
  for (py::handle c : numeric)
    if (!tv::contains(path, c)) sums.push_back(sum_column(c, df[c]));
  // The node value: the count, a summed column, or (for the first path
  // column) the first-level key itself.  Any other column is absent from the
  // grouped rows.
  int value_sum = -1;
  bool value_is_first_key = false;
  if (!use_count) {
    for (size_t i = 0; i < sums.size() && value_sum < 0; ++i)
      if (tv::compare(sums[i].label, value_column, Py_EQ)) value_sum = static_cast<int>(i);
    if (value_sum < 0) value_is_first_key = tv::compare(path[0], value_column, Py_EQ);
  }

  std::vector<KeyColumn> keys = factorize_path(df, path);

  kern::Input in;
  in.n_rows = static_cast<size_t>(py::len(df));
  for (auto& k : keys) in.levels.push_back({k.codes.data(), &k.texts});
  std::vector<size_t> slot(sums.size());
  for (size_t i = 0; i < sums.size(); ++i) {
    if (sums[i].integer) {
      slot[i] = in.int_columns.size();
      in.int_columns.push_back(sums[i].ints.data());
    } else {
      slot[i] = in.float_columns.size();
      in.float_columns.push_back(sums[i].floats.data());
    }
  }
  std::string root_text;
  if (PyUnicode_Check(root_label.ptr())) {
    root_text = tv::utf8(root_label);
    in.root_label = &root_text;
  }
  in.threads = tv::kernel_threads();
  std::vector<kern::LevelGroups> levels;
  {
    py::gil_scoped_release unlocked;
    levels = kern::rollup(in);
  }
  const size_t top = levels.empty() ? 0 : levels[0].size();
  if (!use_count && value_sum < 0 && !value_is_first_key && top > 0) {
    PyErr_SetObject(PyExc_KeyError, value_column.ptr());
    throw py::error_already_set();
  }

  size_t total = 1;
  for (auto& l : levels) total += l.size();
  py::array target = object_array(total), source = object_array(total);
  py::array_t<int64_t> count(total);
  int64_t* count_out = count.mutable_data();
  put(target, 0, root_label);
  put(source, 0, py::str(""));
  int64_t root_count = 0;
  size_t row = 1;
  for (size_t d = 0; d < levels.size(); ++d) {
    const auto& l = levels[d];
    for (size_t i = 0; i < l.size(); ++i, ++row) {
      put(target, row, tv::text(l.ids[i]));
      put(source, row, d == 0 ? root_label : py::object(tv::text(levels[d - 1].ids[l.parent[i]])));
      count_out[row] = l.count[i];
      if (d == 0) root_count += l.count[i];
    }
  }
  count_out[0] = root_count;

  // Per-group sums of one column over every level, the root holding the
  // total of the first level.
  auto summed = [&](size_t s) -> py::object {
    if (sums[s].integer) {
      py::array_t<int64_t> out(total);
      int64_t* o = out.mutable_data();
      int64_t root = 0;
      size_t r = 1;
      for (size_t d = 0; d < levels.size(); ++d) {
        const size_t groups = levels[d].size();
        const int64_t* v = levels[d].int_sums.data() + slot[s] * groups;
        for (size_t i = 0; i < groups; ++i, ++r) {
          o[r] = v[i];
          if (d == 0) root = static_cast<int64_t>(static_cast<uint64_t>(root) + static_cast<uint64_t>(v[i]));
        }
      }
      o[0] = root;
      return out;
    }
    py::array_t<double> out(total);
    double* o = out.mutable_data();
    double root = 0;
    size_t r = 1;
    for (size_t d = 0; d < levels.size(); ++d) {
      const size_t groups = levels[d].size();
      const double* v = levels[d].float_sums.data() + slot[s] * groups;
      for (size_t i = 0; i < groups; ++i, ++r) {
        o[r] = v[i];
        if (d == 0) root += v[i];
      }
    }
    o[0] = root;
    return out;
  };

  py::dict columns;
  columns["target"] = target;
  columns["source"] = source;
  columns["count"] = count;
  if (use_count) {
    columns["value"] = count;
  } else if (value_sum >= 0) {
    columns["value"] = summed(static_cast<size_t>(value_sum));
  } else {
    // The first-level key of every node; the root totals the first level.
    py::array value = object_array(total);
    py::list first;
    size_t r = 1;
    for (size_t d = 0; d < levels.size(); ++d) {
      for (size_t i = 0; i < levels[d].size(); ++i, ++r) {
        size_t g = i;
        for (size_t up = d; up > 0; --up) g = static_cast<size_t>(levels[up].parent[g]);
        py::object key = keys[0].uniques[py::int_(levels[0].key[g])];
        if (d == 0) first.append(key);
        put(value, r, key);
      }
    }
    put(value, 0, tv::builtins.attr("sum")(first, py::int_(0)));
    columns["value"] = value;
  }
  if (top > 0) {
    for (size_t s = 0; s < sums.size(); ++s) {
      py::object name =
          value_sum == static_cast<int>(s) ? sums[s].label : py::object(tv::text(tv::str(sums[s].label) + "_sum"));
      columns[name] = summed(s);
    }
  }
  if (top == 0) {
    // The root row alone: count and value 0.
    columns["value"] = count;
  }
  return tv::pandas.attr("DataFrame")(columns);
}

}  // namespace

void bind_rollup(py::module_& m) {
  tv::def(m, "hierarchical_rollup",
          tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("path_columns").ann("Union[list, str]").none(),
                         tv::arg("value_column").ann("str").none(), tv::arg("root_label").ann("str").def("Total")},
                        "pd.DataFrame"),
          hierarchical_rollup,
          "Tree edge list of the path columns: one row per node (target, source, count, value and the "
          "sums of the other numeric columns) under a root row labelled root_label.");
}

}  // namespace library::tables
