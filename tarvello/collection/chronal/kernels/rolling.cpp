#include "kernels/rolling.hpp"

#include <tvk/pool.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

namespace chronal::kern {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Neumaier's compensated sum: `comp` gathers the exact rounding error of
// every addition (by Knuth's two-sum, whichever operand is the larger), so
// `sum + comp` stays exact to the last bits even after a value far larger
// than the others has been added and taken away again.  Once the sum is
// infinite the compensation means nothing; keeping it would turn the result
// into inf - inf.
struct Compensated {
  double sum = 0.0, comp = 0.0;

  void add(double v) {
    const double t = sum + v;
    if (!std::isfinite(t)) {
      sum = t;
      comp = 0.0;
      return;
    }
    const double back = t - sum;
    comp += (sum - (t - back)) + (v - back);
    sum = t;
  }
  double value() const { return sum + comp; }
};

// Windows whose squared deviations fell this far below the magnitudes their
// updates rounded are computed afresh: the updates' rounding, about 2^-53 of
// those magnitudes, then stays below 2^-33 of the result.
constexpr double kDriftLimit = 1048576.0;  // 2^20

// Trailing windows of a contiguous series, NaN where the window is not
// full of finite values.  r[j] covers rows j-w+1 .. j.  Non-finite values
// count as missing.
class Trailing {
 public:
  Trailing(const double* x, size_t m, size_t w) : x_(x), m_(m), w_(w) {}

  void run(Agg agg, double* r) {
    switch (agg) {
      case Agg::sum:
      case Agg::mean:
        sums(agg == Agg::mean, r);
        break;
      case Agg::std:
        variances(r);
        break;
      case Agg::min:
        extremes(false, r);
        break;
      case Agg::max:
        extremes(true, r);
        break;
    }
  }

 private:
  static bool ok(double v) { return std::isfinite(v); }

  // Compensated running sum of the finite values in the window.
  void sums(bool mean, double* r) {
    Compensated total;
    size_t nobs = 0, missing = 0, negatives = 0;
    // Run of equal consecutive values ending at j: a window lying inside
    // one run has that value as its exact mean.
    size_t run = 0;
    double prev = kNaN;
    auto add = [&](double v) {
      if (!ok(v)) {
        ++missing;
        return;
      }
      ++nobs;
      if (v < 0) ++negatives;
      total.add(v);
    };
    auto remove = [&](double v) {
      if (!ok(v)) {
        --missing;
        return;
      }
      --nobs;
      if (v < 0) --negatives;
      total.add(-v);
    };
    for (size_t j = 0; j < m_; ++j) {
      double v = x_[j];
      add(v);
      if (ok(v) && v == prev) {
        ++run;
      } else {
        run = ok(v) ? 1 : 0;
      }
      prev = v;
      if (j >= w_) remove(x_[j - w_]);
      if ((j + 1) % w_ == 0) {
        // Each time the window has been replaced as a whole, start the
        // running sum afresh from its contents, so rounding from values
        // long gone cannot accumulate.
        total = Compensated{};
        nobs = negatives = 0;
        for (size_t k = j + 1 - w_; k <= j; ++k)
          if (ok(x_[k])) add(x_[k]);
      }
      if (j + 1 < w_ || missing > 0) {
        r[j] = kNaN;
        continue;
      }
      const double sum = total.value();
      if (!mean) {
        r[j] = sum;
        continue;
      }
      if (run >= w_) {
        r[j] = v;
        continue;
      }
      double res = sum / static_cast<double>(nobs);
      // Rounding must not move a mean of same-signed values across zero.
      if (negatives == 0 && res < 0) res = 0;
      if (negatives == nobs && res > 0) res = 0;
      r[j] = res;
    }
  }

  // Mean and squared deviations of the finite values of rows from .. to,
  // in two passes (the second corrected by the rounding of the mean).
  void moments(size_t from, size_t to, size_t& nobs, double& mean, double& ssq) const {
    Compensated total;
    nobs = 0;
    for (size_t k = from; k < to; ++k)
      if (ok(x_[k])) {
        ++nobs;
        total.add(x_[k]);
      }
    mean = ssq = 0.0;
    if (nobs == 0) return;
    mean = total.value() / static_cast<double>(nobs);
    double dev = 0.0;
    for (size_t k = from; k < to; ++k)
      if (ok(x_[k])) {
        const double d = x_[k] - mean;
        dev += d;
        ssq += d * d;
      }
    const double correction = dev * dev / static_cast<double>(nobs);
    if (correction <= ssq) ssq -= correction;
  }

  // Welford's online mean and squared deviations with add and remove.  A
  // value far from the others takes nearly all of the squared deviations
  // with it when it leaves, and what is left would be the rounding of the
  // updates that brought it in and out: `drift` sums the magnitudes those
  // updates rounded since the moments were last computed whole, and a
  // window whose squared deviations fell kDriftLimit times below it is
  // computed whole again.
  void variances(double* r) {
    double mean = 0.0, ssq = 0.0, comp = 0.0, drift = 0.0;
    size_t nobs = 0, missing = 0, run = 0;
    double prev = kNaN;
    auto add = [&](double v) {
      if (!ok(v)) {
        ++missing;
        return;
      }
      ++nobs;
      double before = mean;
      double delta = v - mean;
      double y = delta / static_cast<double>(nobs) - comp;
      double t = mean + y;
      comp = t - mean - y;
      mean = t;
      const double term = (v - before) * (v - mean);
      ssq += term;
      drift += std::fabs(term);
    };
    auto remove = [&](double v) {
      if (!ok(v)) {
        --missing;
        return;
      }
      if (nobs == 1) {
        nobs = 0;
        mean = ssq = comp = drift = 0.0;
        return;
      }
      --nobs;
      double before = mean;
      double delta = v - mean;
      double y = -delta / static_cast<double>(nobs) - comp;
      double t = mean + y;
      comp = t - mean - y;
      mean = t;
      const double term = (v - before) * (v - mean);
      ssq -= term;
      drift += std::fabs(term);
    };
    auto afresh = [&](size_t j) {
      moments(j + 1 - w_, j + 1, nobs, mean, ssq);
      comp = 0.0;
      drift = ssq;
    };
    for (size_t j = 0; j < m_; ++j) {
      double v = x_[j];
      add(v);
      if (ok(v) && v == prev) {
        ++run;
      } else {
        run = ok(v) ? 1 : 0;
      }
      prev = v;
      if (j >= w_) remove(x_[j - w_]);
      // Fresh moments each time the window has been replaced as a whole,
      // as for the sums above.
      if ((j + 1) % w_ == 0) afresh(j);
      if (j + 1 < w_ || missing > 0 || nobs < 2) {
        r[j] = kNaN;
        continue;
      }
      if (run >= w_) {
        r[j] = 0.0;
        continue;
      }
      if (drift > ssq * kDriftLimit) afresh(j);
      const double var = ssq / static_cast<double>(nobs - 1);
      r[j] = var > 0 ? std::sqrt(var) : 0.0;
    }
  }

  // Monotonic deque of candidate positions.
  void extremes(bool largest, double* r) {
    std::deque<size_t> dq;
    size_t missing = 0;
    for (size_t j = 0; j < m_; ++j) {
      double v = x_[j];
      if (!ok(v)) {
        ++missing;
      } else {
        while (!dq.empty() && (largest ? x_[dq.back()] <= v : x_[dq.back()] >= v)) dq.pop_back();
        dq.push_back(j);
      }
      if (j >= w_) {
        if (!ok(x_[j - w_])) --missing;
        while (!dq.empty() && dq.front() + w_ <= j) dq.pop_front();
      }
      r[j] = (j + 1 < w_ || missing > 0 || dq.empty()) ? kNaN : x_[dq.front()];
    }
  }

  const double* x_;
  size_t m_;
  size_t w_;
};

// One contiguous series: trailing results shifted to the centre.
void centred(const double* x, size_t m, size_t w, Agg agg, std::vector<double>& trail, double* out) {
  if (w == 0) {
    for (size_t i = 0; i < m; ++i) out[i] = agg == Agg::sum ? 0.0 : kNaN;
    return;
  }
  trail.resize(m);
  Trailing(x, m, w).run(agg, trail.data());
  const size_t ahead = (w - 1) / 2;
  for (size_t i = 0; i < m; ++i) out[i] = i + ahead < m ? trail[i + ahead] : kNaN;
}

// The rows of every group side by side, each group's in row order (a
// stable counting sort of the codes): group g holds order[starts[g] ..
// starts[g+1]).  Rows outside every group are left out.  On several threads
// the rows are counted and placed by chunks of rows, which gives the same
// order.
struct GroupLayout {
  std::vector<size_t> starts;
  std::unique_ptr<size_t[]> order;
};

void group_layout(const int64_t* codes, size_t n, int64_t ngroups, unsigned threads, GroupLayout& l) {
  const size_t groups = static_cast<size_t>(ngroups);
  l.starts.assign(groups + 1, 0);
  // Chunks of rows, each with a counter per group (bounded in memory); a
  // few per thread, so that one thread held up does not hold up the rest.
  constexpr size_t kMinChunk = 1 << 15, kMaxCounters = 1 << 22;
  size_t chunks = threads <= 1 ? 1 : std::min<size_t>(4 * static_cast<size_t>(threads), n / kMinChunk);
  chunks = std::max<size_t>(1, std::min(chunks, kMaxCounters / std::max<size_t>(groups, 1)));
  const size_t per = (n + chunks - 1) / chunks;
  std::vector<size_t> next(chunks * groups, 0);  // [chunk * groups + group]
  tvk::parallel_for(chunks, threads, [&](size_t c) {
    size_t* count = next.data() + c * groups;
    for (size_t i = c * per, e = std::min(n, i + per); i < e; ++i)
      if (codes[i] >= 0) ++count[static_cast<size_t>(codes[i])];
  });
  // Each chunk's first position in every group: after the group's rows of
  // the chunks before it.
  size_t at = 0;
  for (size_t g = 0; g < groups; ++g) {
    l.starts[g] = at;
    for (size_t c = 0; c < chunks; ++c) {
      const size_t k = next[c * groups + g];
      next[c * groups + g] = at;
      at += k;
    }
  }
  l.starts[groups] = at;
  l.order.reset(new size_t[at]);
  tvk::parallel_for(chunks, threads, [&](size_t c) {
    size_t* place = next.data() + c * groups;
    for (size_t i = c * per, e = std::min(n, i + per); i < e; ++i)
      if (codes[i] >= 0) l.order[place[static_cast<size_t>(codes[i])]++] = i;
  });
}

// Contiguous runs of groups of about equal row counts, as tasks: task t
// covers groups bounds[t] .. bounds[t+1].
std::vector<size_t> group_tasks(const GroupLayout& l, unsigned threads) {
  const size_t groups = l.starts.size() - 1, rows = l.starts.back();
  std::vector<size_t> bounds{0};
  if (threads > 1) {
    const size_t target = std::max<size_t>(rows / (static_cast<size_t>(threads) * 16), 1 << 12);
    for (size_t g = 0, from = 0; g < groups; ++g) {
      if (l.starts[g + 1] - l.starts[from] >= target) {
        bounds.push_back(g + 1);
        from = g + 1;
      }
    }
  }
  if (bounds.back() != groups) bounds.push_back(groups);
  return bounds;
}

// Per group, f(values of the group in row order, their count, results,
// scratch space of the task), each result then put back in its row (rows
// outside every group get `outside`).  Each group is computed whole by one
// thread.
template <class T, class F>
void by_group(const T* x, const int64_t* codes, size_t n, int64_t ngroups, unsigned threads, T outside, T* out, F&& f) {
  GroupLayout l;
  group_layout(codes, n, ngroups, threads, l);
  if (l.starts.back() < n)
    for (size_t i = 0; i < n; ++i)
      if (codes[i] < 0) out[i] = outside;
  const std::vector<size_t> bounds = group_tasks(l, threads);
  tvk::parallel_for(bounds.size() - 1, threads, [&](size_t t) {
    std::vector<T> gx, gout;
    std::vector<double> scratch;
    for (size_t g = bounds[t]; g < bounds[t + 1]; ++g) {
      const size_t* rows = l.order.get() + l.starts[g];
      const size_t m = l.starts[g + 1] - l.starts[g];
      gx.resize(m);
      gout.resize(m);
      for (size_t k = 0; k < m; ++k) gx[k] = x[rows[k]];
      f(gx.data(), m, gout.data(), scratch);
      for (size_t k = 0; k < m; ++k) out[rows[k]] = gout[k];
    }
  });
}

// Whether running sums over groups go through blockwise_cumsum, as
// measured against the one pass over the rows.  With few groups the one
// pass runs about as fast as memory delivers the rows; only float sums on
// `few_groups_threads` threads or more (their compensated additions cost
// more than the memory traffic) gain from the split, on half a million rows
// or more.  Once the groups' sums outgrow a core's cache, the one pass waits on
// memory for nearly every row, and the blockwise form, whose blocks' sums
// stay in cache, wins: from 1 MiB of sums on four threads or more, from
// 2 MiB on two or three.
bool blockwise_pays(size_t n, int64_t ngroups, size_t state_bytes, unsigned few_groups_threads, unsigned threads) {
  if (threads < 2 || n < (size_t(1) << 17) || ngroups <= 0) return false;
  const size_t bytes = static_cast<size_t>(ngroups) * state_bytes;
  if (bytes >= (threads >= 4 ? size_t(1) << 20 : size_t(2) << 20)) return true;
  return threads >= few_groups_threads && n >= (size_t(1) << 19);
}

constexpr size_t kChunkRows = size_t(1) << 15;
constexpr size_t kBlockGroups = size_t(1) << 15;  // codes within a block fit in 16 bits

// Running sums within groups on several threads, equal bit for bit to the
// one pass: each group is summed whole by one thread, over its rows in row
// order.  The rows are cut into chunks, the groups into blocks of
// consecutive codes few enough for their sums to stay in cache:
// 1. per chunk, its rows sorted stably by block: the values into the
//    chunk's own span of `out`, each one's code within its block beside it;
// 2. per block, its rows of every chunk, chunk after chunk, through the
//    running sums of its groups, each result over its value;
// 3. per chunk, the results back to their rows (rows outside every group
//    get `outside`).
// step(state of the group, value) updates the group's state and replaces
// the value by the row's result.
template <class T, class State, class Step>
void blockwise_cumsum(const T* x, const int64_t* codes, size_t n, size_t groups, unsigned threads, T outside, T* out,
                      Step step) {
  const size_t want =
      std::min(groups, std::max<size_t>(4 * static_cast<size_t>(threads), (groups + kBlockGroups - 1) / kBlockGroups));
  unsigned shift = 0;
  while ((size_t(1) << shift) * want < groups) ++shift;
  const size_t blocks = (groups + (size_t(1) << shift) - 1) >> shift;
  const uint64_t within = (uint64_t(1) << shift) - 1;
  const size_t chunks = (n + kChunkRows - 1) / kChunkRows;
  std::unique_ptr<uint16_t[]> local(new uint16_t[n]);
  // [chunk * (blocks + 1) + block]: the block's first position in the chunk.
  std::vector<uint32_t> starts(chunks * (blocks + 1));
  tvk::parallel_for(chunks, threads, [&](size_t c) {
    const size_t from = c * kChunkRows, to = std::min(n, from + kChunkRows);
    uint32_t* s = starts.data() + c * (blocks + 1);
    std::vector<uint32_t> next(blocks, 0);
    for (size_t i = from; i < to; ++i)
      if (codes[i] >= 0) ++next[static_cast<uint64_t>(codes[i]) >> shift];
    uint32_t at = 0;
    for (size_t b = 0; b < blocks; ++b) {
      s[b] = at;
      const uint32_t k = next[b];
      next[b] = at;
      at += k;
    }
    s[blocks] = at;
    uint16_t* lc = local.get() + from;
    T* v = out + from;
    for (size_t i = from; i < to; ++i) {
      const int64_t g = codes[i];
      if (g < 0) continue;
      const uint32_t k = next[static_cast<uint64_t>(g) >> shift]++;
      lc[k] = static_cast<uint16_t>(static_cast<uint64_t>(g) & within);
      v[k] = x[i];
    }
  });
  tvk::parallel_for(blocks, threads, [&](size_t b) {
    const size_t first = b << shift;
    std::vector<State> state(std::min(groups - first, size_t(1) << shift), State{});
    for (size_t c = 0; c < chunks; ++c) {
      const uint32_t* s = starts.data() + c * (blocks + 1);
      const uint16_t* lc = local.get() + c * kChunkRows;
      T* v = out + c * kChunkRows;
      for (uint32_t k = s[b]; k < s[b + 1]; ++k) step(state[lc[k]], v[k]);
    }
  });
  tvk::parallel_for(chunks, threads, [&](size_t c) {
    const size_t from = c * kChunkRows, to = std::min(n, from + kChunkRows);
    const uint32_t* s = starts.data() + c * (blocks + 1);
    const std::vector<T> sums(out + from, out + from + s[blocks]);
    std::vector<uint32_t> next(s, s + blocks);
    for (size_t i = from; i < to; ++i) {
      const int64_t g = codes[i];
      out[i] = g < 0 ? outside : sums[next[static_cast<uint64_t>(g) >> shift]++];
    }
  });
}

}  // namespace

void grouped_centred_rolling(const double* x, const int64_t* codes, size_t n, int64_t ngroups, int64_t window, Agg agg,
                             unsigned threads, double* out) {
  const size_t w = window < 0 ? 0 : static_cast<size_t>(window);
  if (codes == nullptr) {
    std::vector<double> trail;
    centred(x, n, w, agg, trail, out);
    return;
  }
  by_group(x, codes, n, ngroups, threads, kNaN, out,
           [&](const double* gx, size_t m, double* gout, std::vector<double>& trail) {
             centred(gx, m, w, agg, trail, gout);
           });
}

void grouped_cumsum(const double* x, const int64_t* codes, size_t n, int64_t ngroups, unsigned threads, double* out) {
  if (codes != nullptr && blockwise_pays(n, ngroups, sizeof(Compensated), 8, threads)) {
    blockwise_cumsum<double, Compensated>(x, codes, n, static_cast<size_t>(ngroups), threads, kNaN, out,
                                          [](Compensated& s, double& v) {
                                            if (std::isnan(v)) {
                                              v = kNaN;
                                              return;
                                            }
                                            s.add(v);
                                            v = s.value();
                                          });
    return;
  }
  if (codes == nullptr) {
    Compensated s;
    for (size_t i = 0; i < n; ++i) {
      const double v = x[i];
      if (std::isnan(v)) {
        out[i] = kNaN;
        continue;
      }
      s.add(v);
      out[i] = s.value();
    }
    return;
  }
  std::vector<Compensated> sums(static_cast<size_t>(ngroups));
  for (size_t i = 0; i < n; ++i) {
    const int64_t g = codes[i];
    const double v = x[i];
    if (g < 0 || std::isnan(v)) {
      out[i] = kNaN;
      continue;
    }
    Compensated& s = sums[static_cast<size_t>(g)];
    s.add(v);
    out[i] = s.value();
  }
}

void grouped_cumsum(const int64_t* x, const int64_t* codes, size_t n, int64_t ngroups, unsigned threads, int64_t* out) {
  if (blockwise_pays(n, ngroups, sizeof(uint64_t), UINT_MAX, threads)) {
    blockwise_cumsum<int64_t, uint64_t>(x, codes, n, static_cast<size_t>(ngroups), threads, 0, out,
                                        [](uint64_t& s, int64_t& v) {
                                          s += static_cast<uint64_t>(v);
                                          v = static_cast<int64_t>(s);
                                        });
    return;
  }
  std::vector<uint64_t> sum(static_cast<size_t>(ngroups), 0);
  for (size_t i = 0; i < n; ++i) {
    const int64_t g = codes[i];
    if (g < 0) {
      out[i] = 0;
      continue;
    }
    uint64_t& s = sum[static_cast<size_t>(g)];
    s += static_cast<uint64_t>(x[i]);
    out[i] = static_cast<int64_t>(s);
  }
}

bool dense_codes(const int64_t* values, size_t n, int64_t* codes, int64_t& ngroups) {
  if (n == 0) {
    ngroups = 0;
    return true;
  }
  int64_t lo = values[0], hi = values[0];
  for (size_t i = 1; i < n; ++i) {
    lo = std::min(lo, values[i]);
    hi = std::max(hi, values[i]);
  }
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  if (span >= std::max<uint64_t>(4 * static_cast<uint64_t>(n), 1 << 16)) return false;
  for (size_t i = 0; i < n; ++i)
    codes[i] = static_cast<int64_t>(static_cast<uint64_t>(values[i]) - static_cast<uint64_t>(lo));
  ngroups = static_cast<int64_t>(span) + 1;
  return true;
}

}  // namespace chronal::kern
