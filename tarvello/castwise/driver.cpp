// infer_dtypes: the two passes over a frame's columns.
#include <map>

#include "castwise.hpp"

namespace castwise {

namespace {

// Positions that non_null.sample(n, random_state=0) draws from a series of
// `count` values: the first n of a permutation seeded with 0.
std::vector<int64_t> sample_order(size_t count, std::map<size_t, std::vector<int64_t>>& cache) {
  auto it = cache.find(count);
  if (it != cache.end()) return it->second;
  const size_t n = std::min(count, static_cast<size_t>(kSampleSize));
  py::object rs = np.attr("random").attr("RandomState")(0);
  auto perm = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(
      rs.attr("permutation")(count));
  if (!perm) throw py::error_already_set();
  std::vector<int64_t> order(perm.data(), perm.data() + n);
  cache.emplace(count, order);
  return order;
}

void first_pass(py::handle df, py::handle col, std::map<size_t, std::vector<int64_t>>& orders) {
  py::object series = df[col];
  if (!is_string_like(series.attr("dtype"))) return;
  Column c{py::reinterpret_borrow<py::object>(df), py::reinterpret_borrow<py::object>(col),
           gather_texts(series)};
  normalize_null_strings(df, col, &c.texts);
  const std::vector<int64_t> kept = flagged(c.texts.present);
  if (kept.size() < static_cast<size_t>(kMinValues)) return;
  std::vector<int64_t> positions;
  for (auto k : sample_order(kept.size(), orders)) positions.push_back(kept[static_cast<size_t>(k)]);
  py::object sample = c.series().attr("take")(to_index_array(positions));
  CellTexts sample_texts = subset(c.texts, positions);
  if (try_datetime(c, sample, sample_texts)) return;
  if (try_numeric(c, sample, sample_texts)) return;
  try_boolean(c, c.texts, false);
}

}  // namespace

void bind_driver(py::module_& m) {
  tv::def(m, "infer_dtypes", tv::Signature({tv::arg("df").ann("pd.DataFrame")}, "pd.DataFrame"),
          [](tv::Args& a) -> py::object {
            py::object df = a[0];
            std::map<size_t, std::vector<int64_t>> orders;
            py::list labels = py::list(df.attr("columns"));
            for (auto col : labels) first_pass(df, col, orders);
            labels = py::list(df.attr("columns"));
            for (auto col : labels) try_unix_timestamp(df, col);
            return df;
          },
          "Retype the text columns of a data frame in place as dates, numbers and "
          "booleans, blanking null-like words first, and turn numeric columns named "
          "for a date or time into Unix-time dates. Returns the same frame.");
}

}  // namespace castwise
