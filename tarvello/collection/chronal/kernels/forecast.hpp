// Forecast kernels: relative changes, window features and the evaluation of
// a fitted regression forest over simulated paths.  Pure C++.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace chronal::kern {

// The feature layout shared by training and projection: one column per lag
// (the lag-th newest change before the row), then per window size w the
// mean and the sample standard deviation of the w newest changes before it.
struct FeatureLayout {
  std::vector<int64_t> lags;
  std::vector<int64_t> windows;
  size_t width() const { return lags.size() + 2 * windows.size(); }
  // Changes a row's features reach back over.
  size_t lookback() const;
};

// pct[t] = v[t] / v[t-1] - 1, pct[0] = 0; infinite and missing changes
// (from a zero level) become 0.
void relative_changes(const double* v, size_t n, double* pct);

// Features of one row from the changes before it: hist[0..len) with the
// newest last, len >= layout.lookback().  Writes layout.width() values.
void row_features(const FeatureLayout& layout, const double* hist, size_t len, double* out);

// Training matrix: rows first..n-1 of the features of pct (row t from
// pct[0..t)), row-major into X, and their targets pct[t] into y.
void training_rows(const FeatureLayout& layout, const double* pct, size_t n, size_t first, double* X, double* y);

// A fitted forest of regression trees with numeric splits, flattened.
struct Forest {
  std::vector<int64_t> left, right, feature;  // left == -1 marks a leaf
  std::vector<double> threshold, value;
  std::vector<uint8_t> missing_left;
  std::vector<size_t> roots;  // first node of each tree

  // Mean of the trees' leaf values for one row.  Features are compared as
  // float32 against the float64 thresholds, as the trees were trained.
  double predict_row(const double* x) const;
  void predict(const double* X, size_t rows, size_t cols, double* out) const;
};

// Simulates paths of relative changes: at each step every path's features
// come from its newest `lookback` changes, the forest predicts its next
// change, noise[step * paths + p] is added, the level compounds by
// (1 + change) and the noisy change becomes the path's newest.  Writes the
// levels into levels[step * paths + p].
void simulate_paths(const Forest& forest, const FeatureLayout& layout, const double* seed, double last_level,
                    const double* noise, size_t horizon, size_t paths, double* levels);

}  // namespace chronal::kern
