// forecast_time_series: a random-forest forecaster of relative changes with
// a band from simulated paths, or a back-test on the last fifth of the rows.
#include <kernels/forecast.hpp>

#include <climits>
#include <cmath>

#include <tv/optional_dep.hpp>

#include "chronal.hpp"

namespace chronal {

namespace {

constexpr size_t kPaths = 100;
constexpr size_t kMaxRows = 5000;
// Must stay above the layout's lookback of 20: the first 20 rows have no complete features, so 25
// rows leave 5 to train on, which the back-test cuts into 4 and 1.
constexpr size_t kMinRows = 25;
constexpr size_t kFreqWindow = 30;
constexpr double kTrainShare = 0.8;

// Four lags plus a mean and a deviation for each of two windows make 8 columns, and the longest
// reach is 20 changes. Training and simulation both take the layout from here, since the forest
// knows its features by column position alone.
kern::FeatureLayout layout() { return kern::FeatureLayout{{1, 5, 10, 20}, {5, 20}}; }

py::object call_kw(py::handle fn, py::dict kw) { return fn(**kw); }

// The prepared series: regular dates, their levels and relative changes.
struct Series {
  py::object res;  // indexed by date, one column named like the value column
  py::object modal_gap;
  F64 values;
  F64 pct;
  size_t n = 0;
};

Series prepare(py::handle df, py::handle date_col, py::handle value_col) {
  py::list both;
  both.append(date_col);
  both.append(value_col);
  py::object res = df[both].attr("copy")();
  {
    py::dict kw;
    kw["dayfirst"] = true;
    set_column(res, date_col, tv::pandas.attr("to_datetime")(res[date_col], **kw));
  }
  {
    py::dict kw;
    // Text that is not a number becomes NaN here, and the dropna below then removes its row
    // instead of the call failing.
    kw["errors"] = "coerce";
    set_column(res, value_col, tv::pandas.attr("to_numeric")(res[value_col], **kw));
  }
  {
    py::dict kw;
    kw["drop"] = true;
    res = res.attr("dropna")().attr("sort_values")(date_col).attr("reset_index")(**kw);
  }
  // The first difference has no predecessor and is NaT, so it is skipped; a single remaining row
  // therefore leaves no gap at all and is rejected.
  py::object gaps =
      res[date_col].attr("diff")().attr("iloc")[py::slice(std::optional<py::ssize_t>(1), std::nullopt, std::nullopt)];
  if (py::len(gaps) == 0) tv::value_error("Not enough data points to infer frequency");
  // pandas returns tied modes in ascending order, so the smallest of equally common gaps is taken.
  py::object modal_gap = gaps.attr("mode")().attr("iloc")[py::int_(0)];
  res = res.attr("set_index")(date_col);

  // Daily data: a modal gap of one to two days (nanoseconds, both bounds in).
  constexpr long long kDay = 86'400'000'000'000LL;
  const long long gap_ns = modal_gap.attr("value").cast<long long>();
  if (gap_ns >= kDay && gap_ns <= 2 * kDay) {
    py::object index = res.attr("index");
    py::dict kw;
    kw["start"] = index.attr("min")();
    kw["end"] = index.attr("max")();
    kw["freq"] = "D";
    py::object full_range = call_kw(tv::pandas.attr("date_range"), kw);
    py::object missing = full_range.attr("difference")(index);
    double weekend_ratio = 0.0;
    const size_t n_missing = py::len(missing);
    if (n_missing > 0) {
      py::object weekday = missing.attr("weekday");
      py::object weekend = weekday.attr("__ge__")(5);
      // The share of absent calendar days that fall on Saturday (5) or Sunday (6). Four
      // Monday-to-Friday weeks with one holiday lack 6 weekend days and 1 weekday, so the ratio is
      // 6/7, about 0.86, and the series is treated as business days.
      weekend_ratio = weekend.attr("sum")().cast<double>() / static_cast<double>(n_missing);
    }
    if (weekend_ratio > 0.6) {
      // A filled holiday repeats the level before it and so counts as a change of 0; calendar-day
      // data below is interpolated between its neighbours instead.
      res = res.attr("resample")("B").attr("ffill")();
    } else {
      res = res.attr("resample")("D").attr("interpolate")();
    }
  } else {
    res = res.attr("resample")(modal_gap).attr("interpolate")();
  }
  res = res.attr("dropna")();
  // Cut after resampling, because filling gaps can add rows; the newest ones are kept. The minimum
  // below likewise counts filled rows.
  if (py::len(res) > kMaxRows) {
    res = res.attr(
        "iloc")[py::slice(std::optional<py::ssize_t>(-static_cast<py::ssize_t>(kMaxRows)), std::nullopt, std::nullopt)];
  }
  const size_t n = py::len(res);
  if (n < kMinRows) {
    tv::value_error(tv::format("Insufficient data: need at least 25 rows after sanitization, got {}", n));
  }
  Series s;
  s.res = res;
  s.modal_gap = modal_gap;
  py::dict kw;
  kw["dtype"] = "float64";
  kw["copy"] = true;
  s.values = F64::ensure(res[value_col].attr("to_numpy")(**kw));
  s.n = n;
  s.pct = F64(static_cast<py::ssize_t>(n));
  kern::relative_changes(s.values.data(), n, s.pct.mutable_data());
  return s;
}

// RandomForestRegressor, imported inside the optional-dependency guard.
// Empty when the guard swallowed a failed import.
py::object regressor_class() {
  py::object cls;
  tv::with_optional_dep([&] { cls = py::module_::import("sklearn.ensemble").attr("RandomForestRegressor"); });
  return cls;
}

py::object new_forest(const py::object& cls) {
  if (!cls) {
    PyErr_SetString(PyExc_UnboundLocalError, "local variable 'RandomForestRegressor' referenced before assignment");
    throw py::error_already_set();
  }
  py::dict kw;
  kw["n_estimators"] = 200;
  kw["max_depth"] = 10;
  // The fixed seed makes the same data grow the same forest; the spread between runs of a forecast
  // comes from the noise drawn in forecast().
  kw["random_state"] = 42;
  kw["n_jobs"] = -1;
  // Needed by forecast(), which reads oob_prediction_ to size its noise.
  kw["oob_score"] = true;
  return cls(**kw);
}

// The fitted trees, flattened for the native evaluator.
kern::Forest flatten(py::handle model) {
  kern::Forest f;
  for (auto est : model.attr("estimators_")) {
    py::object tree = est.attr("tree_");
    // The value array is flattened to one number per node below, which lines up with the other
    // node arrays just when there is a single output.
    if (tree.attr("n_outputs").cast<int>() != 1) tv::runtime_error("forecast forest must have one output");
    auto left = I64::ensure(tree.attr("children_left"));
    auto right = I64::ensure(tree.attr("children_right"));
    auto feature = I64::ensure(tree.attr("feature"));
    auto threshold = F64::ensure(tree.attr("threshold"));
    auto value = F64::ensure(tree.attr("value").attr("reshape")(-1));
    auto missing =
        py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(tree.attr("missing_go_to_left"));
    if (py::hasattr(tree, "split_kind")) {
      auto kind = py::array_t<int8_t, py::array::c_style | py::array::forcecast>::ensure(tree.attr("split_kind"));
      // Leaves have no split, so their entries are ignored; an inner node of another kind could
      // not be evaluated by the plain threshold test in predict_row.
      for (py::ssize_t k = 0; k < kind.size(); ++k)
        if (left.data()[k] != -1 && kind.data()[k] != 0) tv::runtime_error("forecast forest holds a non-numeric split");
    }
    const size_t count = static_cast<size_t>(left.size());
    // Taken before this tree's nodes are appended, so it is the index of its first node. Child
    // indices stay relative to the tree: if the first tree has 7 nodes, the second has root 7 and
    // its child 2 is node 9.
    f.roots.push_back(f.left.size());
    f.left.insert(f.left.end(), left.data(), left.data() + count);
    f.right.insert(f.right.end(), right.data(), right.data() + count);
    f.feature.insert(f.feature.end(), feature.data(), feature.data() + count);
    f.threshold.insert(f.threshold.end(), threshold.data(), threshold.data() + count);
    f.value.insert(f.value.end(), value.data(), value.data() + count);
    f.missing_left.insert(f.missing_left.end(), missing.data(), missing.data() + count);
  }
  // predict_row divides by the number of roots, so an empty forest must not get through.
  if (f.roots.empty()) tv::runtime_error("forecast forest has no trees");
  return f;
}

py::object frame(py::dict columns) { return tv::pandas.attr("DataFrame")(columns); }

// Trains on the first 80 percent of the feature rows and predicts the rest in time order, without
// shuffling. With 120 prepared rows, 20 go to the lookback, 80 train and 20 are predicted.
// Positions here count from `first`, so they need that offset when they index the series.
py::object split_test(const Series& s, py::handle X, py::handle y, size_t first, const py::object& cls) {
  const size_t rows = s.n - first;
  const auto split = static_cast<size_t>(static_cast<double>(rows) * kTrainShare);
  py::slice head(0, static_cast<py::ssize_t>(split), 1),
      tail(static_cast<py::ssize_t>(split), static_cast<py::ssize_t>(rows), 1);
  py::object model = new_forest(cls);
  model.attr("fit")(X[head], y[head]);
  // The tail's features hold the actual earlier changes, not predicted ones, so each prediction
  // looks one step ahead; the loop below still compounds them from a single base level.
  F64 y_pred = F64::ensure(model.attr("predict")(X[tail]));
  const double* v = s.values.data() + first;
  const double base_val = v[split - 1];
  F64 predicted(static_cast<py::ssize_t>(rows));
  double* out = predicted.mutable_data();
  double running = 1.0;
  for (size_t i = 0; i < rows; ++i) {
    if (i < split) {
      out[i] = std::nan("");
      continue;
    }
    // From a base of 200, predicted changes of 0.01 and 0.02 give 202 and then 206.04.
    running *= 1.0 + y_pred.data()[i - split];
    out[i] = base_val * running;
  }
  py::dict cols;
  cols["Date"] = s.res.attr("index")[py::slice(static_cast<py::ssize_t>(first), static_cast<py::ssize_t>(s.n), 1)];
  cols["Actual"] = s.values[py::slice(static_cast<py::ssize_t>(first), static_cast<py::ssize_t>(s.n), 1)];
  cols["Predicted"] = predicted;
  py::dict kw;
  kw["drop"] = true;
  return frame(cols).attr("reset_index")(**kw);
}

py::object future_dates(const Series& s, size_t horizon) {
  py::object index = s.res.attr("index");
  py::object recent = s.n >= kFreqWindow
                          ? index[py::slice(std::optional<py::ssize_t>(-static_cast<py::ssize_t>(kFreqWindow)),
                                            std::nullopt, std::nullopt)]
                          : index;
  py::object freq = tv::pandas.attr("infer_freq")(recent);
  // infer_freq gives None for dates without a recognisable pattern; the modal gap then serves as
  // the step.
  if (freq.is_none()) freq = s.modal_gap;
  py::object to_offset = py::module_::import("pandas.tseries.frequencies").attr("to_offset");
  py::object last_date = index[py::int_(-1)];
  py::dict kw;
  // Starts one step after the last known date so that history and forecast do not share a row;
  // with business days a Friday is followed by Monday.
  kw["start"] = last_date + to_offset(freq);
  kw["periods"] = horizon;
  kw["freq"] = freq;
  return call_kw(tv::pandas.attr("date_range"), kw);
}

// Fits on every feature row, measures the error, simulates paths from the end of the series and
// reduces them to a median and band per step. The result stacks history and forecast under the
// same columns.
py::object forecast(const Series& s, py::handle value_col, py::handle X, py::handle y, size_t first, size_t horizon,
                    const py::object& cls) {
  py::object model = new_forest(cls);
  model.attr("fit")(X, y);
  // Each out-of-bag prediction comes from trees that did not train on that row, so the residuals
  // reflect error on unseen data. Residuals of the ordinary fit would be smaller and make the band
  // too narrow.
  py::object residual = y - model.attr("oob_prediction_");
  const double sigma = tv::numpy.attr("std")(residual).cast<double>();
  kern::Forest forest = flatten(model);

  py::tuple shape = py::make_tuple(horizon, kPaths);
  // Drawn from NumPy's global generator, so numpy.random.seed governs it. The shape, steps by
  // paths, matches the row-major indexing in simulate_paths.
  F64 noise = F64::ensure(tv::numpy.attr("random").attr("normal")(0, sigma, shape));
  F64 levels(std::vector<py::ssize_t>{static_cast<py::ssize_t>(horizon), static_cast<py::ssize_t>(kPaths)});
  const kern::FeatureLayout lay = layout();
  const size_t look = lay.lookback();
  {
    // The newest 20 changes, oldest first, as row_features expects; the row minimum in prepare
    // keeps this pointer inside the array.
    const double* seed = s.pct.data() + s.n - look;
    const double last = s.values.data()[s.n - 1];
    const double* nz = noise.data();
    double* out = levels.mutable_data();
    // The array pointers are fetched before this line because the simulation runs without the GIL
    // and must not touch Python objects.
    py::gil_scoped_release nogil;
    kern::simulate_paths(forest, lay, seed, last, nz, horizon, kPaths, out);
  }
  py::dict axis;
  // Reduces across the paths, leaving one value per step. The median and bounds are taken at each
  // step separately, so they need not follow one simulated path.
  axis["axis"] = 1;
  py::object median = tv::numpy.attr("median")(levels, **axis);
  py::object lower = tv::numpy.attr("percentile")(levels, 5, **axis);
  py::object upper = tv::numpy.attr("percentile")(levels, 95, **axis);

  const py::float_ nan(std::nan(""));
  py::dict hist;
  hist["Date"] = s.res.attr("index")[py::slice(static_cast<py::ssize_t>(first), static_cast<py::ssize_t>(s.n), 1)];
  hist[value_col] = s.values[py::slice(static_cast<py::ssize_t>(first), static_cast<py::ssize_t>(s.n), 1)];
  hist["Forecast_Lower"] = nan;
  hist["Forecast_Upper"] = nan;
  hist["Is_Forecast"] = false;
  py::dict fc;
  fc["Date"] = future_dates(s, horizon);
  fc[value_col] = median;
  fc["Forecast_Lower"] = lower;
  fc["Forecast_Upper"] = upper;
  fc["Is_Forecast"] = true;
  py::dict kw;
  kw["ignore_index"] = true;
  py::list parts;
  parts.append(frame(hist));
  parts.append(frame(fc));
  return tv::pandas.attr("concat")(parts, **kw);
}

py::object forecast_time_series(tv::Args& a) {
  py::object df = a["df"], date_col = a["date_col"], value_col = a["value_col"];
  if (missing_or_empty(df)) return empty_frame();
  if (!has_column(df, date_col)) column_not_found(date_col);
  if (!has_column(df, value_col)) column_not_found(value_col);
  py::int_ h = to_int(a["horizon"]);
  // Compared as Python integers, so a value too large for a C integer still passes this test. Its
  // overflow is noted below and raised just before forecasting, as the back-test does not use the
  // horizon.
  if (h < py::int_(1)) tv::value_error("horizon must be >= 1");
  int overflow = 0;
  const long long horizon = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  const bool split = tv::truthy(a["perform_split_test"]);

  Series s = prepare(df, date_col, value_col);
  const kern::FeatureLayout lay = layout();
  const size_t first = lay.lookback();  // first row whose features are complete
  // prepare guarantees at least 25 rows, so this unsigned subtraction cannot wrap; 25 rows give a
  // matrix of 5 by 8.
  const size_t rows = s.n - first, width = lay.width();
  F64 X(std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(width)});
  F64 y(static_cast<py::ssize_t>(rows));
  {
    const double* pct = s.pct.data();
    double* xd = X.mutable_data();
    double* yd = y.mutable_data();
    const size_t n = s.n;
    py::gil_scoped_release nogil;
    kern::training_rows(lay, pct, n, first, xd, yd);
  }

  // Imported after the data checks, so a bad column or too short a series is reported first.
  py::object cls = regressor_class();
  if (split) return split_test(s, X, y, first, cls);
  if (overflow != 0) tv::raise(PyExc_OverflowError, "horizon is too large");
  return forecast(s, value_col, X, y, first, static_cast<size_t>(horizon), cls);
}

py::object predict_forest(tv::Args& a) {
  kern::Forest forest = flatten(a["model"]);
  F64 X = F64::ensure(a["X"]);
  // A failed conversion leaves X empty, so it is tested before its dimensions are read.
  if (!X || X.ndim() != 2) tv::value_error("X must be a two-dimensional array");
  const size_t rows = static_cast<size_t>(X.shape(0)), cols = static_cast<size_t>(X.shape(1));
  F64 out(static_cast<py::ssize_t>(rows));
  {
    const double* xd = X.data();
    double* od = out.mutable_data();
    py::gil_scoped_release nogil;
    forest.predict(xd, rows, cols, od);
  }
  return out;
}

}  // namespace

void bind_forecast(py::module_& m) {
  tv::def(
      m, "forecast_time_series",
      tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("date_col").ann("str"), tv::arg("value_col").ann("str"),
                     tv::arg("horizon").ann("int").def(30), tv::arg("perform_split_test").ann("bool").def(false)},
                    "pd.DataFrame"),
      forecast_time_series,
      "Forecasts the next `horizon` values of a series with a random forest of its relative changes: "
      "the history rows, then forecast rows with the median of 100 simulated paths and a 5 to 95 "
      "percentile band.  With perform_split_test, back-tests on the last fifth of the rows instead.");
  tv::def(m, "_predict_forest", tv::Signature({tv::arg("model"), tv::arg("X")}), predict_forest,
          "The native evaluation of a fitted regression forest's trees on a float64 matrix.");
}

}  // namespace chronal
