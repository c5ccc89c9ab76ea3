// infer_dtypes: the two passes over a frame's columns.
//
// The first pass takes the text columns a few at a time (as many as the
// kernels may use threads).  The per-cell kernels of those columns (null
// words and sample positions, then the number conversion of the columns
// their samples call numeric) run at once on the worker pool; everything
// that touches Python objects stays on the calling thread, column by column
// in frame order, so the result is the one a column-by-column pass gives.
#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "castwise.hpp"
#include "kernels/sample.hpp"

namespace castwise {

namespace {

// A text column of the current group, through the first pass.
struct Candidate {
  explicit Candidate(Column column) : c(std::move(column)) {}
  Column c;
  std::vector<uint8_t> nulls;
  size_t marked = 0;
  std::vector<int64_t> kept;   // positions of the values left after blanking
  std::vector<int64_t> order;  // RandomState(0).permutation(len(kept))[:50]
  bool native_order = false;
  std::unique_ptr<NumericCells> numbers;  // set when the kernel converts it
};

// Positions that non_null.sample(n, random_state=0) draws from a series of
// `count` values: the first n of a permutation seeded with 0.  Counts past
// what the native permutation reproduces go through the library.
std::vector<int64_t> library_order(size_t count) {
  const size_t n = std::min(count, static_cast<size_t>(kSampleSize));
  py::object rs = tv::numpy.attr("random").attr("RandomState")(0);
  auto perm = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(rs.attr("permutation")(count));
  if (!perm) throw py::error_already_set();
  return std::vector<int64_t>(perm.data(), perm.data() + n);
}

// Null words and sample positions: no Python objects.
void scan(Candidate& k) {
  k.marked = mark_nulls(k.c.texts, k.nulls);
  k.kept.clear();
  const auto& present = k.c.texts.present;
  for (size_t i = 0; i < present.size(); ++i)
    if (present[i] && !k.nulls[i]) k.kept.push_back(static_cast<int64_t>(i));
  k.native_order = k.kept.size() >= static_cast<size_t>(kMinValues) && k.kept.size() <= kern::kMaxPermutation;
  if (k.native_order) k.order = kern::seeded_permutation_head(k.kept.size(), static_cast<size_t>(kSampleSize));
}

// The text column is left as text: remembered when its cells cannot change in place.
void stays_text(Column& c) {
  if (c.texts.all_text) settle(c.df, c.label, c.series());
}

// Everything of the first pass after the scan, up to the number conversion.
// True when the column is done; false when it waits for its conversion.
bool decide(Candidate& k) {
  Column& c = k.c;
  blank_nulls(c.df, c.label, c.texts, k.nulls, k.marked);
  if (k.kept.size() < static_cast<size_t>(kMinValues)) {
    stays_text(c);
    return true;
  }
  if (!k.native_order) k.order = library_order(k.kept.size());
  std::vector<int64_t> positions;
  positions.reserve(k.order.size());
  for (auto o : k.order) positions.push_back(k.kept[static_cast<size_t>(o)]);
  py::object sample = c.series().attr("take")(to_index_array(positions));
  CellTexts sample_texts = subset(c.texts, positions);
  if (try_datetime(c, sample, sample_texts)) return true;
  NumericPlan plan = NumericPlan::refuse;
  const bool numeric = guarded([&] {
    plan = plan_numeric(c, sample, sample_texts);
    if (plan == NumericPlan::library) return numeric_by_library(c);
    return plan == NumericPlan::kernel;
  });
  if (numeric && plan == NumericPlan::kernel) {
    k.numbers = std::make_unique<NumericCells>(c.texts.size());
    return false;
  }
  if (numeric) return true;
  if (!try_boolean(c, c.texts, false)) stays_text(c);
  return true;
}

// The converted numbers into the frame; the boolean test when that fails.
void conclude(Candidate& k) {
  if (guarded([&] { return numeric_by_kernel(k.c, *k.numbers); })) return;
  if (!try_boolean(k.c, k.c.texts, false)) stays_text(k.c);
}

void convert_all(std::vector<Candidate*>& waiting) {
  tv::parallel_for(waiting.size(), [&](size_t i) { convert_cells(waiting[i]->c.texts, *waiting[i]->numbers); });
  for (Candidate* k : waiting) conclude(*k);
  waiting.clear();
}

// One group of columns through the first pass.  When a column raises, the
// columns before it are finished first, as a column-by-column pass leaves them.
void first_pass(py::handle df, const std::vector<py::object>& labels) {
  std::vector<Candidate> group;
  group.reserve(labels.size());
  std::vector<Candidate*> waiting;
  std::exception_ptr failure;
  size_t scanned = 0;
  try {
    for (const py::object& col : labels) {
      py::object series = df[col];
      if (!is_string_like(series.attr("dtype"))) continue;
      if (settled(df, col, series)) continue;
      group.emplace_back(Column{py::reinterpret_borrow<py::object>(df), col, gather_texts(series)});
    }
  } catch (...) {
    failure = std::current_exception();
  }
  tv::parallel_for(group.size(), [&](size_t i) { scan(group[i]); });
  try {
    for (; scanned < group.size(); ++scanned) {
      if (!decide(group[scanned])) waiting.push_back(&group[scanned]);
    }
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  convert_all(waiting);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void bind_driver(py::module_& m) {
  tv::def(
      m, "infer_dtypes", tv::Signature({tv::arg("df").ann("pd.DataFrame")}, "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        py::object df = a[0];
        // Columns taken at a time: their texts are held together.
        const size_t width = std::min<size_t>(tv::kernel_threads(), 8);
        py::list labels = py::list(df.attr("columns"));
        std::vector<py::object> group;
        for (auto col : labels) {
          group.push_back(py::reinterpret_borrow<py::object>(col));
          if (group.size() == width) {
            first_pass(df, group);
            group.clear();
          }
        }
        if (!group.empty()) first_pass(df, group);
        labels = py::list(df.attr("columns"));
        for (auto col : labels) try_unix_timestamp(df, col);
        return df;
      },
      "Retype the text columns of a data frame in place as dates, numbers and "
      "booleans, blanking null-like words first, and turn numeric columns named "
      "for a date or time into Unix-time dates. Returns the same frame.");
}

}  // namespace castwise
