// Grouped aggregates: mean, sum and median of the numeric columns, and row
// counts, per group or over the whole table.
#include "tables.hpp"

namespace library::tables {

namespace {

// The group columns as a list, checked against the table; an empty list
// when none are given (the whole-table form).
py::list group_list(py::handle df, py::handle group_columns) {
  // None, an empty string and an empty list all select the whole-table form.
  if (!tv::truthy(group_columns)) return py::list();
  py::list names = names_one(group_columns);
  py::list missing = missing_columns(df, names);
  // Checked before pandas sees the names, so one error lists all the missing columns together.
  if (!missing.empty()) tv::value_error(tv::format("Group columns {} not found in DataFrame.", tv::repr(missing)));
  return names;
}

// Arguments are read by position, so their order in aggregate_signature must stay df,
// group_columns, suffix. The reduction is the name of a pandas method that both data frames and
// groupby objects have.
py::object value_aggregate(tv::Args& a, const char* reduction) {
  py::object df = a[0], suffix = a[2];
  py::list groups = group_list(df, a[1]);
  py::object result;
  if (!groups.empty()) {
    // reset_index turns the group keys from the index back into ordinary columns, so the renaming
    // below meets them by name.
    result = df.attr("groupby")(groups).attr(reduction)(py::arg("numeric_only") = true).attr("reset_index")();
  } else {
    // The reduction yields a series with one entry per numeric column; to_frame and T turn it into
    // a single row. Means of x = [1, 3] and y = [2, 4] become one row with x = 2.0 and y = 3.0.
    result = df.attr(reduction)(py::arg("numeric_only") = true).attr("to_frame")().attr("T");
  }
  if (tv::truthy(suffix)) {
    const std::string tail = tv::str(suffix);
    py::list renamed;
    for (py::handle c : result.attr("columns")) {
      // Group columns keep their names: grouping by city with suffix "_mean" turns city, price
      // into city, price_mean.
      renamed.append(tv::contains(groups, c) ? py::reinterpret_borrow<py::object>(c)
                                             : py::object(tv::text(tv::str(c) + tail)));
    }
    // Assigned by position, so the list needs exactly one name per column, in column order.
    result.attr("columns") = renamed;
  }
  return result;
}

tv::Signature aggregate_signature() {
  return tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("group_columns").ann("Union[list, str]").none(),
                        tv::arg("suffix").ann("str").none()},
                       "pd.DataFrame");
}

}  // namespace

void bind_aggregates(py::module_& m) {
  tv::def(
      m, "aggregate_mean", aggregate_signature(), [](tv::Args& a) { return value_aggregate(a, "mean"); },
      "Mean of every numeric column, per group of group_columns or over the whole table.");
  tv::def(
      m, "aggregate_count",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("group_columns").ann("Union[list, str]").none()},
                    "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        py::object df = a[0];
        py::list groups = group_list(df, a[1]);
        if (!groups.empty())
          return df.attr("groupby")(groups).attr("size")().attr("reset_index")(py::arg("name") = "count");
        py::dict columns;
        py::list count;
        // The count goes into a one-element list because pandas refuses a dict of bare scalars
        // without an index. An empty table gives one row holding 0.
        count.append(py::int_(py::len(df)));
        columns["count"] = count;
        return tv::pandas.attr("DataFrame")(columns);
      },
      "Number of rows per group of group_columns, or of the whole table, in the column count.");
  tv::def(
      m, "aggregate_sum", aggregate_signature(), [](tv::Args& a) { return value_aggregate(a, "sum"); },
      "Sum of every numeric column, per group of group_columns or over the whole table.");
  tv::def(
      m, "aggregate_median", aggregate_signature(), [](tv::Args& a) { return value_aggregate(a, "median"); },
      "Median of every numeric column, per group of group_columns or over the whole table.");
}

}  // namespace library::tables
