// Centred rolling statistics, running sums and shifts of a column.
#include <kernels/rolling.hpp>

#include <climits>

#include "chronal.hpp"

namespace chronal {

namespace {

struct RollingFunc {
  const char* key;
  const char* method;  // pandas' window aggregation of the same meaning
  kern::Agg agg;
};
const RollingFunc kRollingFuncs[] = {{"MEAN", "mean", kern::Agg::mean},
                                     {"STD", "std", kern::Agg::std},
                                     {"MIN", "min", kern::Agg::min},
                                     {"MAX", "max", kern::Agg::max},
                                     {"SUM", "sum", kern::Agg::sum}};

// Group columns: none, one label, or a list/tuple of labels.
py::list group_columns(py::handle copy, py::handle group_by) {
  py::list cols;
  if (!tv::truthy(group_by)) return cols;
  if (tv::is_text(group_by)) {
    cols.append(group_by);
  } else {
    for (auto g : group_by) cols.append(g);
  }
  for (auto g : cols) {
    if (!has_column(copy, g)) {
      tv::value_error(tv::format("Grouping column '{}' not found in DataFrame", tv::str(g)));
    }
  }
  return cols;
}

// Factorized group codes (-1 for rows whose key is missing, which pandas'
// grouping leaves out) and the number of groups.
std::pair<I64, int64_t> group_codes(py::handle copy, const py::list& cols) {
  py::object codes;
  if (cols.size() == 1) {
    // Integer keys of a small span are their own codes, less the smallest:
    // the groups are the same, only numbered otherwise, and each group's
    // results do not depend on its number.
    py::object column = copy[cols[0]];
    py::object dtype = column.attr("dtype");
    if (py::isinstance(dtype, tv::numpy.attr("dtype")) && tv::utf8(dtype.attr("kind")) == "i") {
      I64 values = I64::ensure(column.attr("to_numpy")());
      if (!values) throw py::error_already_set();
      const size_t n = static_cast<size_t>(values.size());
      I64 dense(static_cast<py::ssize_t>(n));
      int64_t ngroups = 0;
      bool ok;
      {
        py::gil_scoped_release nogil;
        ok = kern::dense_codes(values.data(), n, dense.mutable_data(), ngroups);
      }
      if (ok) return {dense, ngroups};
    }
    py::tuple fac = tv::pandas.attr("factorize")(copy[cols[0]]);
    codes = fac[0];
  } else {
    py::dict kw;
    kw["sort"] = false;
    py::object ng = copy.attr("groupby")(cols, **kw).attr("ngroup")();
    codes = ng.attr("fillna")(-1).attr("to_numpy")("int64");
  }
  I64 arr = I64::ensure(codes);
  if (!arr) throw py::error_already_set();
  int64_t most = -1;
  const int64_t* c = arr.data();
  for (py::ssize_t i = 0; i < arr.size(); ++i) most = std::max(most, c[i]);
  return {arr, most + 1};
}

bool is_numpy_dtype(py::handle dtype) { return py::isinstance(dtype, tv::numpy.attr("dtype")); }

std::string dtype_kind(py::handle dtype) { return tv::utf8(dtype.attr("kind")); }

// A numpy integer, unsigned, float or bool dtype: its values read as float64 as they are.
bool plain_numeric(py::handle dtype) {
  return is_numpy_dtype(dtype) && std::string("iufb").find(dtype_kind(dtype)) != std::string::npos;
}

// The column as float64 values; non-finite entries count as missing in the
// window kernels, as in pandas' windows.
F64 float_values(py::handle col) {
  py::object values;
  py::handle dtype = col.attr("dtype");
  if (plain_numeric(dtype)) {
    values = col.attr("to_numpy")();
  } else {
    py::dict kw;
    kw["dtype"] = "float64";
    kw["na_value"] = tv::numpy.attr("nan");
    values = col.attr("to_numpy")(**kw);
  }
  F64 arr = F64::ensure(values);
  if (!arr) throw py::error_already_set();
  return arr;
}

py::object cumsum(py::handle copy, py::handle column, const py::list& cols) {
  py::object col = copy[column];
  py::handle dtype = col.attr("dtype");
  const bool numpy = is_numpy_dtype(dtype);
  const std::string kind = numpy ? dtype_kind(dtype) : "";
  const int itemsize = numpy ? dtype.attr("itemsize").cast<int>() : 0;
  if (cols.size() == 0) {
    if (!(numpy && itemsize == 8 && kind == "f")) return col.attr("cumsum")();
    // Float sums compensated as within groups, where pandas' plain sum
    // would keep the rounding of a large value after it has gone again.
    F64 x = F64::ensure(col.attr("to_numpy")());
    const size_t n = static_cast<size_t>(x.size());
    F64 out(static_cast<py::ssize_t>(n));
    {
      py::gil_scoped_release nogil;
      kern::grouped_cumsum(x.data(), nullptr, n, 1, 1, out.mutable_data());
    }
    return out;
  }
  if (!(numpy && itemsize == 8 && (kind == "f" || kind == "i"))) {
    // Other types keep pandas' own grouped running sum and its result type.
    return copy.attr("groupby")(cols)[column].attr("cumsum")();
  }
  auto [codes, ngroups] = group_codes(copy, cols);
  const size_t n = static_cast<size_t>(codes.size());
  const int64_t* c = codes.data();
  const unsigned threads = tv::kernel_threads();
  if (kind == "f") {
    F64 x = F64::ensure(col.attr("to_numpy")());
    F64 out(static_cast<py::ssize_t>(n));
    {
      py::gil_scoped_release nogil;
      kern::grouped_cumsum(x.data(), c, n, ngroups, threads, out.mutable_data());
    }
    return out;
  }
  I64 x = I64::ensure(col.attr("to_numpy")());
  I64 out(static_cast<py::ssize_t>(n));
  bool outside = false;
  {
    py::gil_scoped_release nogil;
    kern::grouped_cumsum(x.data(), c, n, ngroups, threads, out.mutable_data());
    for (size_t i = 0; i < n && !outside; ++i) outside = c[i] < 0;
  }
  if (!outside) return out;
  // Rows outside every group are missing, which integers cannot hold.
  F64 f(static_cast<py::ssize_t>(n));
  double* fd = f.mutable_data();
  const int64_t* od = out.data();
  for (size_t i = 0; i < n; ++i) fd[i] = c[i] < 0 ? std::nan("") : static_cast<double>(od[i]);
  return f;
}

int64_t window_length(py::handle window_size) {
  py::int_ w = to_int(window_size);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(w.ptr(), &overflow);
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return LLONG_MIN;
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

py::object rolling_statistics(tv::Args& a) {
  py::object df = a["df"], column = a["column"], function = a["function"];
  if (missing_or_empty(df)) return empty_frame();
  py::object copy = copy_with_column(df, column);
  const std::string upper = tv::utf8(function.attr("upper")());
  py::object name = result_name(a["output_column"], tv::str(column) + "_" + lower_ascii(upper));
  py::list cols = group_columns(copy, a["group_by"]);

  if (upper == "CUMSUM") {
    set_column(copy, name, cumsum(copy, column, cols));
    return copy;
  }
  if (a["window_size"].is_none()) {
    tv::value_error(tv::format("window_size is required for function '{}'", tv::str(function)));
  }
  const int64_t window = window_length(a["window_size"]);
  const RollingFunc* func = nullptr;
  for (const auto& f : kRollingFuncs)
    if (upper == f.key) func = &f;
  if (func == nullptr) {
    tv::value_error(tv::format("Unsupported function: {}. Choose from {}", tv::str(function),
                               choices({"MEAN", "STD", "MIN", "MAX", "SUM", "CUMSUM"})));
  }

  py::object col = copy[column];
  if (window < 0 || !plain_numeric(col.attr("dtype"))) {
    // pandas decides what a negative window or another column type means
    // (its error, or its own conversion of the values to numbers).
    py::dict kw;
    kw["window"] = to_int(a["window_size"]);
    kw["center"] = true;
    py::object whole = col.attr("rolling")(**kw).attr(func->method)();
    if (cols.size() == 0) {
      set_column(copy, name, whole);
      return copy;
    }
  }

  F64 x = float_values(col);
  const size_t n = static_cast<size_t>(x.size());
  F64 out(static_cast<py::ssize_t>(n));
  if (cols.size() == 0) {
    py::gil_scoped_release nogil;
    kern::grouped_centred_rolling(x.data(), nullptr, n, 1, window, func->agg, 1, out.mutable_data());
  } else {
    auto [codes, ngroups] = group_codes(copy, cols);
    const unsigned threads = tv::kernel_threads();
    py::gil_scoped_release nogil;
    kern::grouped_centred_rolling(x.data(), codes.data(), n, ngroups, window, func->agg, threads, out.mutable_data());
  }
  set_column(copy, name, out);
  return copy;
}

py::object lag_lead(tv::Args& a) {
  py::object df = a["df"], column = a["column"];
  if (missing_or_empty(df)) return empty_frame();
  py::object copy = copy_with_column(df, column);
  py::int_ periods = to_int(a["periods"]);
  py::object name = result_name(a["output_column"], tv::str(column) + "_lag_" + tv::str(periods));
  set_column(copy, name, copy[column].attr("shift")(periods));
  return copy;
}

}  // namespace

void bind_windows(py::module_& m) {
  tv::def(m, "rolling_statistics",
          tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("column").ann("str"),
                         tv::arg("window_size").ann("Optional[int]").none(), tv::arg("function").ann("str").def("MEAN"),
                         tv::arg("group_by").ann("Optional[Union[str, list]]").none(),
                         tv::arg("output_column").ann("Optional[str]").none()},
                        "pd.DataFrame"),
          rolling_statistics,
          "A centred moving MEAN, STD, MIN, MAX or SUM of a column over window_size rows, or its running "
          "sum (CUMSUM), optionally within groups.");
  tv::def(m, "lag_lead",
          tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("column").ann("str"),
                         tv::arg("periods").ann("int").def(1), tv::arg("output_column").ann("Optional[str]").none()},
                        "pd.DataFrame"),
          lag_lead, "A column shifted down (positive periods, lag) or up (negative periods, lead).");
}

}  // namespace chronal
