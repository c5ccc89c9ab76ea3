// Several tables into one: join on keys, union of rows, melt to long form,
// and the concatenation of a partitioned output.
#include "tables.hpp"

#include <vector>

namespace library::tables {

namespace {

// Parallel vectors: names[i] belongs to tables[i], so both must always be pushed together. join
// builds its column suffixes from names.
struct Gathered {
  std::vector<py::object> tables;
  std::vector<std::string> names;
};

// The tables of dfs (a list, or one table) followed by every keyword
// argument whose value is a table, in the order given.
Gathered gather(py::handle dfs, const py::dict& kwargs) {
  Gathered g;
  py::object frame_type = tv::pandas.attr("DataFrame");
  // List elements are taken as they are. A dfs that is neither a list nor a DataFrame, such as
  // None, adds nothing, which lets callers pass keyword tables alone.
  if (PyList_Check(dfs.ptr())) {
    const Py_ssize_t n = PyList_GET_SIZE(dfs.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PyList_GET_ITEM hands out a borrowed reference; reinterpret_borrow adds one of our own, so
      // the table stays alive independently of the list.
      g.tables.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(dfs.ptr(), i)));
      g.names.push_back("table_" + std::to_string(i));
    }
  } else if (py::isinstance(dfs, frame_type)) {
    g.tables.push_back(py::reinterpret_borrow<py::object>(dfs));
    g.names.push_back("dfs");
  }
  if (kwargs) {
    for (auto item : kwargs) {
      // Keyword arguments that are not tables are skipped without an error.
      if (!py::isinstance(item.second, frame_type)) continue;
      g.tables.push_back(py::reinterpret_borrow<py::object>(item.second));
      g.names.push_back(tv::utf8(item.first));
    }
  }
  return g;
}

// Explicit keys whose types differ between the tables are compared as text
// when numeric keys meet non-numeric ones; numeric keys of different widths
// (integer against float) merge as numbers.
void align_key_types(std::vector<py::object>& work, py::handle key) {
  // Works in place on the tables of work, so join passes copies. Example: int64 in one table and
  // object in another sets both flags, and the key becomes text in every table that has it; int64
  // against float64 sets only numeric and leaves the key alone.
  py::object is_numeric = tv::pandas.attr("api").attr("types").attr("is_numeric_dtype");
  py::list dtypes;
  bool numeric = false, other = false;
  for (auto& t : work) {
    if (!has_column(t, key)) continue;
    py::object dtype = t[key].attr("dtype");
    if (!tv::contains(dtypes, dtype)) dtypes.append(dtype);
    (tv::truthy(is_numeric(dtype)) ? numeric : other) = true;
  }
  if (dtypes.size() < 2 || !(numeric && other)) return;
  // Text must then match exactly: integer 7 becomes "7" and meets the string "7", but float 7.0
  // becomes "7.0" and does not.
  for (auto& t : work)
    if (has_column(t, key)) assign(t, key, t[key].attr("astype")(tv::builtins.attr("str")));
}

// Runs in a fixed order: copy the tables, settle the keys, rename clashing columns, then merge.
// Keys must be known before the renaming, because they are exempt from it.
py::object join(tv::Args& a) {
  py::object on = a[1], how = a[2];
  Gathered g = gather(a[0], a.var_kwargs());
  if (g.tables.empty()) tv::value_error("No DataFrames provided for join.");
  // With one table there is nothing to merge, so on and how are not looked at.
  if (g.tables.size() == 1) return copy_of(g.tables[0]);

  std::vector<py::object> work;
  for (auto& t : g.tables) work.push_back(copy_of(t));
  py::set keys;
  if (!on.is_none()) {
    py::list key_list;
    if (PyList_Check(on.ptr())) {
      for (py::handle k : on) key_list.append(k);
    } else {
      key_list.append(on);
    }
    for (py::handle k : key_list) {
      align_key_types(work, k);
      keys.add(k);
    }
  } else {
    // A default key must occur in every table, so scanning the columns of the first one is enough.
    for (py::handle c : work[0].attr("columns")) {
      bool everywhere = true;
      for (size_t i = 1; i < work.size() && everywhere; ++i) everywhere = has_column(work[i], c);
      if (everywhere) keys.add(c);
    }
  }

  // Non-key columns held by two or more tables take the table's name.
  py::dict counts;
  py::list order;
  for (auto& t : work) {
    // Guards against a label that occurs twice within one table, so that counts holds the number
    // of tables with that column rather than the number of columns.
    py::set seen;
    for (py::handle c : t.attr("columns")) {
      if (tv::contains(keys, c) || tv::contains(seen, c)) continue;
      seen.add(c);
      if (!tv::contains(counts, c)) {
        counts[c] = py::int_(0);
        order.append(c);
      }
      counts[c] = py::int_(counts[c].cast<long long>() + 1);
    }
  }
  py::set clashing;
  for (py::handle c : order)
    if (counts[c].cast<long long>() > 1) clashing.add(c);
  if (!clashing.empty()) {
    // Example: a list of tables with columns (id, x), (id, y) and (id, x) and no on gives the key
    // id and a count of 2 for x, which becomes x_table_0 and x_table_2; y keeps its name. Left as
    // it was, x would be shared by the running result and the third table, and pandas would merge
    // on it too.
    for (size_t i = 0; i < work.size(); ++i) {
      py::dict renames;
      for (py::handle c : work[i].attr("columns"))
        if (tv::contains(clashing, c)) renames[c] = tv::text(tv::str(c) + "_" + g.names[i]);
      if (!renames.empty()) work[i] = work[i].attr("rename")(py::arg("columns") = renames);
    }
  }

  py::object merge = tv::pandas.attr("merge");
  py::object result = work[0];
  // Passes on itself, not keys: when it is None, pandas merges on the columns the two sides share,
  // which the renaming has narrowed to the keys. Each result is the left side of the next merge,
  // so how "left" keeps the first table's rows throughout. Repeated keys multiply: 2 matching rows
  // on the left and 3 on the right give 6.
  for (size_t i = 1; i < work.size(); ++i) result = merge(result, work[i], py::arg("on") = on, py::arg("how") = how);
  return result;
}

py::object union_tables(tv::Args& a) {
  Gathered g = gather(a[0], a.var_kwargs());
  // pandas concat raises on an empty list, so no tables gives an empty frame here, whereas join
  // reports an error.
  if (g.tables.empty()) return empty_frame();
  py::list tables;
  for (auto& t : g.tables) tables.append(t);
  // Where a table lacks a column that another has, its rows get missing values there. With
  // ignore_index the rows are renumbered from 0; otherwise they keep their old labels, which may
  // then repeat.
  return tv::pandas.attr("concat")(tables, py::arg("ignore_index") = a[1]);
}

py::object melt(tv::Args& a) {
  py::object df = a[0], ids = a[1], values = a[2];
  // Strings become names before the checks below, so those checks and pandas see the same columns.
  // None and lists pass through unchanged.
  if (PyUnicode_Check(ids.ptr())) ids = names_csv(ids);
  if (PyUnicode_Check(values.ptr())) values = names_csv(values);
  if (!ids.is_none() && tv::truthy(ids)) {
    py::list missing = missing_columns(df, names_one(ids));
    if (!missing.empty())
      tv::value_error(
          tv::format("id_columns not found: {}. Available: {}", tv::repr(missing), tv::repr(column_labels(df))));
  }
  if (!values.is_none() && tv::truthy(values)) {
    py::list missing = missing_columns(df, names_one(values));
    if (!missing.empty())
      tv::value_error(
          tv::format("value_columns not found: {}. Available: {}", tv::repr(missing), tv::repr(column_labels(df))));
  }
  // When value_columns is None, pandas unpivots every column not among the ids. The row count is
  // rows times value columns: 2 rows with 3 value columns give 6.
  return tv::pandas.attr("melt")(df, py::arg("id_vars") = ids, py::arg("value_vars") = values,
                                 py::arg("var_name") = a[3], py::arg("value_name") = a[4]);
}

}  // namespace

void bind_combine(py::module_& m) {
  tv::def(m, "join",
          tv::Signature({tv::arg("dfs").ann("Union[list, pd.DataFrame]").none(), tv::arg("on").ann("str").none(),
                         tv::arg("how").ann("str").def("inner"), tv::var_kwargs("kwargs")},
                        "pd.DataFrame"),
          join,
          "Merge the tables of dfs and the keyword tables from left to right on the keys on (by "
          "default the columns all tables share); clashing columns take their table's name.");
  tv::def(m, "union",
          tv::Signature({tv::arg("dfs").ann("Union[list, pd.DataFrame]").none(),
                         tv::arg("ignore_index").ann("bool").def(true), tv::var_kwargs("kwargs")},
                        "pd.DataFrame"),
          union_tables, "Stack the tables of dfs and the keyword tables, columns matched by name.");
  tv::def(m, "melt",
          tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("id_columns").ann("Union[list, str]").none(),
                         tv::arg("value_columns").ann("Union[list, str]").none(),
                         tv::arg("var_name").ann("str").def("variable"), tv::arg("value_name").ann("str").def("value")},
                        "pd.DataFrame"),
          melt, "Wide to long: value_columns become (var_name, value_name) rows beside id_columns.");
}

void bind_partitions(py::module_& m) {
  tv::def(
      m, "concat_partitions", tv::Signature({tv::arg("partitioned").ann("dict")}, "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        py::object partitioned = a[0];
        // Sorting a dict yields its keys. String keys sort as text, so "10" comes before "2", and
        // keys that cannot be compared with each other raise.
        py::list keys = tv::builtins.attr("sorted")(partitioned);
        py::list frames;
        Py_ssize_t position = 0;
        for (py::handle key : keys) {
          py::object part = partitioned[key];
          // A partition may be a function that loads its table; it is called only when its turn
          // comes.
          if (PyCallable_Check(part.ptr())) part = part();
          // The copy keeps the marker column out of the table held by the caller's dict.
          py::object frame = copy_of(part);
          // position advances once per key, so keys "b" and "a" give the rows of "a" 0.0 and those
          // of "b" 1.0.
          assign(frame, py::str("__partition__"), py::float_(static_cast<double>(position++)));
          frames.append(frame);
        }
        if (frames.empty()) return empty_frame();
        return tv::pandas.attr("concat")(frames, py::arg("ignore_index") = true);
      },
      "One table of all partitions in sorted key order, each row marked with its partition's "
      "position in the column __partition__.");
}

}  // namespace library::tables
