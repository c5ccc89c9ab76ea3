/*
 * Turns levels into relative changes, builds feature rows from them, and walks a flattened forest
 * to predict the next change. Training and simulation share row_features, so a column means the
 * same thing in both. In a simulation each predicted change, with its noise, is fed back as input
 * to the following step. The functions write into buffers the caller has sized and check no bounds
 * themselves.
 */
#include "kernels/forecast.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace chronal::kern {

size_t FeatureLayout::lookback() const {
  int64_t most = 0;
  for (auto l : lags) most = std::max(most, l);
  for (auto w : windows) most = std::max(most, w);
  return static_cast<size_t>(most);
}

void relative_changes(const double* v, size_t n, double* pct) {
  if (n == 0) return;
  pct[0] = 0.0;
  for (size_t t = 1; t < n; ++t) {
    // Levels 10, 0, 5 give changes 0, -1 and 0: the last is 5/0, infinite, and is replaced.
    double c = v[t] / v[t - 1] - 1.0;
    pct[t] = std::isfinite(c) ? c : 0.0;
  }
}

namespace {

// Mean and sample standard deviation of w values; a window of one value has
// no deviation (NaN), and equal values give their value and exactly 0.
void window_stats(const double* x, size_t w, double& mean, double& sd) {
  // Equal values are caught because their rounded sum can miss them: ten times 0.1 adds up to
  // slightly less than 1, which would leave a tiny false deviation.
  bool same = true;
  double sum = 0.0;
  for (size_t k = 0; k < w; ++k) {
    sum += x[k];
    same = same && x[k] == x[0];
  }
  if (same) {
    mean = x[0];
    sd = w > 1 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    return;
  }
  mean = sum / static_cast<double>(w);
  double ss = 0.0;
  for (size_t k = 0; k < w; ++k) ss += (x[k] - mean) * (x[k] - mean);
  sd = w > 1 ? std::sqrt(ss / static_cast<double>(w - 1)) : std::numeric_limits<double>::quiet_NaN();
}

// NaN -> 0, infinities -> the largest finite value of their sign.
double finite_or_clamped(double v) {
  if (std::isnan(v)) return 0.0;
  if (std::isinf(v)) return v > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
  return v;
}

}  // namespace

void row_features(const FeatureLayout& layout, const double* hist, size_t len, double* out) {
  size_t c = 0;
  // Lag 1 reads hist[len - 1], the newest change; a lag above len would wrap the unsigned index.
  for (auto lag : layout.lags) out[c++] = hist[len - static_cast<size_t>(lag)];
  for (auto w : layout.windows) {
    double mean, sd;
    window_stats(hist + len - static_cast<size_t>(w), static_cast<size_t>(w), mean, sd);
    out[c++] = mean;
    out[c++] = sd;
  }
}

void training_rows(const FeatureLayout& layout, const double* pct, size_t n, size_t first, double* X, double* y) {
  const size_t width = layout.width();
  for (size_t t = first; t < n; ++t) {
    double* row = X + (t - first) * width;
    // Passing t as the length ends the history at pct[t - 1], so the target pct[t] never leaks
    // into its own features.
    row_features(layout, pct, t, row);
    for (size_t c = 0; c < width; ++c)
      if (std::isnan(row[c])) row[c] = 0.0;
    y[t - first] = pct[t];
  }
}

double Forest::predict_row(const double* x) const {
  double total = 0.0;
  for (size_t root : roots) {
    size_t node = root;
    while (left[node] != -1) {
      const float f = static_cast<float>(x[feature[node]]);
      bool go_left = std::isnan(f) ? missing_left[node] != 0 : static_cast<double>(f) <= threshold[node];
      // Child indices count from their own tree's first node, hence the added root.
      node = root + static_cast<size_t>(go_left ? left[node] : right[node]);
    }
    total += value[node];
  }
  return total / static_cast<double>(roots.size());
}

void Forest::predict(const double* X, size_t rows, size_t cols, double* out) const {
  for (size_t i = 0; i < rows; ++i) out[i] = predict_row(X + i * cols);
}

void simulate_paths(const Forest& forest, const FeatureLayout& layout, const double* seed, double last_level,
                    const double* noise, size_t horizon, size_t paths, double* levels) {
  const size_t look = layout.lookback();
  const size_t width = layout.width();
  // Each path's changes live in a buffer of 2 * look entries: the newest
  // `look` of them always sit contiguously before `end`, and the window is
  // slid back to the start once it reaches the buffer's end.
  const size_t cap = 2 * std::max<size_t>(look, 1);
  std::vector<double> buf(paths * cap);
  std::vector<size_t> end(paths, look);
  for (size_t p = 0; p < paths; ++p) std::copy(seed, seed + look, buf.begin() + p * cap);
  std::vector<double> level(paths, last_level), feats(width);
  for (size_t t = 0; t < horizon; ++t) {
    for (size_t p = 0; p < paths; ++p) {
      double* b = buf.data() + p * cap;
      row_features(layout, b + end[p] - look, look, feats.data());
      for (auto& f : feats) f = finite_or_clamped(f);
      const double change = forest.predict_row(feats.data()) + noise[t * paths + p];
      level[p] *= 1.0 + change;
      levels[t * paths + p] = level[p];
      if (end[p] == cap) {
        // With a lookback of 20 the buffer holds 40. Once full, its newest 19 changes move to the
        // front and the change stored below becomes the 20th, so the window is whole again for the
        // next step.
        std::copy(b + cap - look + 1, b + cap, b);
        end[p] = look - 1;
      }
      b[end[p]++] = change;
    }
  }
}

}  // namespace chronal::kern
