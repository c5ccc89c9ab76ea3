// Parquet-safe frame cleaning: text column labels, told apart when they
// repeat, and object columns whose values are texts or None.
#include <tvk/names.hpp>
#include <tv/cells.hpp>
#include <tvk/utf8.hpp>

#include <cmath>

#include "sheetkit.hpp"

namespace sheetkit {

namespace {

tv::LazyModule np("numpy");
tv::LazyModule datetime_mod("datetime");
tv::LazyModule decimal_mod("decimal");

std::string label_text(py::handle label, size_t position) {
  const std::string fallback = "Column_" + std::to_string(position);
  if (tv::truthy(pd.attr("isna")(label))) return fallback;
  const std::string text = text_of(label);
  const tvk::Cell stripped = tvk::strip(text);
  return stripped.empty() ? fallback : std::string(stripped);
}

// Types whose missing-value test gives one truth value and which the
// library's array test judges exactly as it judges them one by one.
py::tuple scalar_types() {
  return py::make_tuple(datetime_mod.attr("date"), datetime_mod.attr("time"),
                        datetime_mod.attr("timedelta"), decimal_mod.attr("Decimal"),
                        np.attr("generic"), py::type::of(pd.attr("NaT")),
                        py::type::of(pd.attr("NA")), tv::builtin_type("bytes"),
                        tv::builtin_type("complex"));
}

py::object take(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

py::object text_or_none(PyObject* o) {
  py::object s = py::reinterpret_steal<py::object>(PyObject_Str(o));
  if (!s) throw py::error_already_set();
  return s;
}

// Each value of an object column as its text, or None when it is missing;
// a text stays the very same object.
py::array texts_of(py::handle series) {
  py::array values = np.attr("asarray")(series.attr("to_numpy")());
  const auto n = static_cast<size_t>(values.shape(0));
  const auto stride = values.strides(0);
  const auto* base = static_cast<const char*>(values.data());
  auto cell = [&](size_t i) {
    return *reinterpret_cast<PyObject* const*>(base + static_cast<py::ssize_t>(i) * stride);
  };
  py::array out = np.attr("empty")(n, py::arg("dtype") = builtins.attr("object"));
  auto* slots = static_cast<PyObject**>(out.mutable_data());
  auto put = [&](size_t i, py::object v) {
    PyObject* old = slots[i];
    slots[i] = v.release().ptr();
    Py_XDECREF(old);
  };
  std::vector<int64_t> scalars, others;
  py::tuple scalar = scalar_types();
  for (size_t i = 0; i < n; ++i) {
    PyObject* o = cell(i);
    if (o == Py_None) {
      put(i, py::none());
    } else if (PyUnicode_CheckExact(o)) {
      put(i, take(o));
    } else if (PyUnicode_Check(o) || PyLong_Check(o)) {
      put(i, text_or_none(o));
    } else if (PyFloat_Check(o)) {
      put(i, std::isnan(PyFloat_AS_DOUBLE(o)) ? py::none() : text_or_none(o));
    } else if (PyObject_IsInstance(o, scalar.ptr()) == 1) {
      scalars.push_back(static_cast<int64_t>(i));
    } else {
      if (PyErr_Occurred()) throw py::error_already_set();
      others.push_back(static_cast<int64_t>(i));
    }
  }
  if (!scalars.empty()) {
    auto missing = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
        pd.attr("isna")(values.attr("take")(tv::to_index_array(scalars))));
    if (!missing) throw py::error_already_set();
    for (size_t k = 0; k < scalars.size(); ++k) {
      const auto i = static_cast<size_t>(scalars[k]);
      put(i, missing.data()[k] ? py::object(py::none()) : text_or_none(cell(i)));
    }
  }
  // Anything else is judged on its own, as the library judges one value: a
  // value without a single truth value fails the column.
  py::object isna = pd.attr("isna");
  for (int64_t k : others) {
    const auto i = static_cast<size_t>(k);
    const bool missing = tv::truthy(isna(take(cell(i))));
    put(i, missing ? py::object(py::none()) : text_or_none(cell(i)));
  }
  return out;
}

py::object cleaned(py::handle df) {
  if (df.is_none() || is_empty_frame(df)) return py::reinterpret_borrow<py::object>(df);
  py::object copy = df.attr("copy")();
  std::vector<std::string> texts;
  size_t position = 0;
  for (auto label : copy.attr("columns")) texts.push_back(label_text(label, position++));
  py::list labels;
  for (const std::string& t : tvk::unique_names(texts)) labels.append(tv::text_lossless(t));
  copy.attr("columns") = labels;
  py::object object = builtins.attr("object");
  py::object iloc = copy.attr("iloc");
  for (size_t c = 0; c < texts.size(); ++c) {
    py::object series = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(c))];
    if (!py::object(series.attr("dtype")).equal(object)) continue;
    py::object converted;
    try {
      converted = texts_of(series);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      continue;  // the column stays as it was
    }
    copy.attr("isetitem")(c, converted);
  }
  return copy;
}

}  // namespace

void bind_parquet(py::module_& m) {
  tv::def(m, "_clean_dataframe_for_parquet",
          tv::Signature({tv::arg("df").ann("pd.DataFrame")}, "pd.DataFrame"),
          [](tv::Args& a) -> py::object { return cleaned(a[0]); },
          "A copy of df ready for Parquet: trimmed text labels ('Column_<i>' for missing or "
          "blank ones), repeated labels suffixed '_1', '_2', ... until free, and object columns "
          "as texts or None.  None and frames without cells come back as they are.");
}

}  // namespace sheetkit
