// Parquet-safe frame cleaning: text column labels, told apart when they
// repeat, and object columns whose values are texts or None.
#include <datetime.h>
#include <kernels/texts.hpp>
#include <tv/cells.hpp>
#include <tvk/names.hpp>
#include <tvk/utf8.hpp>

#include <cmath>
#include <cstring>

#include "sheetkit.hpp"

namespace sheetkit {

namespace {

tv::LazyModule datetime_mod("datetime");
tv::LazyModule decimal_mod("decimal");

std::string label_text(py::handle label, size_t position) {
  const std::string fallback = "Column_" + std::to_string(position);
  if (tv::truthy(tv::pandas.attr("isna")(label))) return fallback;
  const std::string text = text_of(label);
  const tvk::Cell stripped = tvk::strip(text);
  return stripped.empty() ? fallback : std::string(stripped);
}

// Types whose missing-value test gives one truth value and which the
// library's array test judges exactly as it judges them one by one.
py::tuple scalar_types() {
  return py::make_tuple(datetime_mod.attr("date"), datetime_mod.attr("time"), datetime_mod.attr("timedelta"),
                        decimal_mod.attr("Decimal"), tv::numpy.attr("generic"), py::type::of(tv::pandas.attr("NaT")),
                        py::type::of(tv::pandas.attr("NA")), tv::builtin_type("bytes"), tv::builtin_type("complex"));
}

py::object take(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

py::object text_of_object(PyObject* o) {
  py::object s = py::reinterpret_steal<py::object>(PyObject_Str(o));
  if (!s) throw py::error_already_set();
  return s;
}

// An ASCII text as a new str.
py::object ascii(const char* data, size_t size) {
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
  if (!s) throw py::error_already_set();
  std::memcpy(PyUnicode_DATA(s), data, size);
  return py::reinterpret_steal<py::object>(s);
}

struct Known {
  PyObject* timestamp;   // pandas.Timestamp
  PyObject* nat;         // pandas.NaT
  PyObject* na;          // pandas.NA
  PyObject* true_text;   // "True"
  PyObject* false_text;  // "False"
};

// References kept for the life of the interpreter, taken when the module
// loads (before any worker thread can ask for them).
Known known_values;

void load_known() {
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();
  known_values = {tv::pandas.attr("Timestamp").release().ptr(), tv::pandas.attr("NaT").release().ptr(),
                  tv::pandas.attr("NA").release().ptr(), py::str("True").release().ptr(),
                  py::str("False").release().ptr()};
}

// A naive date-time of the interpreter or of pandas, read from its fields.
bool stamp_of(PyObject* o, const Known& k, kern::Stamp& s) {
  const bool exact = PyDateTime_CheckExact(o);
  if (!exact && Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(k.timestamp)) return false;
  if (PyDateTime_DATE_GET_TZINFO(o) != Py_None) return false;
  s.year = PyDateTime_GET_YEAR(o);
  s.month = PyDateTime_GET_MONTH(o);
  s.day = PyDateTime_GET_DAY(o);
  s.hour = PyDateTime_DATE_GET_HOUR(o);
  s.minute = PyDateTime_DATE_GET_MINUTE(o);
  s.second = PyDateTime_DATE_GET_SECOND(o);
  s.microsecond = PyDateTime_DATE_GET_MICROSECOND(o);
  s.nanosecond = 0;
  if (!exact) {
    // pandas keeps years the interpreter's date-time cannot hold apart
    // from its fields (which then hold a stand-in year), and nanoseconds
    // beside them.
    s.year = take(o).attr("year").cast<int32_t>();
    s.nanosecond = take(o).attr("nanosecond").cast<int32_t>();
  }
  return true;
}

// Each value of an object column as its text, or None when it is missing;
// a text stays the very same object.  Numbers and naive date-times are
// written by the kernel without the interpreter; other values use their
// own str().
py::array texts_of(py::handle series) {
  const Known& k = known_values;
  py::array values = tv::numpy.attr("asarray")(series.attr("to_numpy")());
  const auto n = static_cast<size_t>(values.shape(0));
  const auto stride = values.strides(0);
  const auto* base = static_cast<const char*>(values.data());
  auto cell = [&](size_t i) {
    return *reinterpret_cast<PyObject* const*>(base + static_cast<py::ssize_t>(i) * stride);
  };
  py::array out = tv::numpy.attr("empty")(n, py::arg("dtype") = tv::builtins.attr("object"));  // all None
  auto* slots = static_cast<PyObject**>(out.mutable_data());
  auto put = [&](size_t i, py::object v) {
    PyObject* old = slots[i];
    slots[i] = v.release().ptr();
    Py_XDECREF(old);
  };

  std::vector<int64_t> ints, int_at, real_at, stamp_at, scalars, others;
  std::vector<double> reals;
  std::vector<kern::Stamp> stamps;
  py::tuple scalar = scalar_types();
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(cell(i + kAhead));
    PyObject* o = cell(i);
    const auto at = static_cast<int64_t>(i);
    kern::Stamp stamp;
    if (o == Py_None || o == k.nat || o == k.na) continue;
    if (PyUnicode_CheckExact(o)) {
      put(i, take(o));
    } else if (PyBool_Check(o)) {
      put(i, take(o == Py_True ? k.true_text : k.false_text));
    } else if (PyLong_CheckExact(o)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (overflow) {
        put(i, text_of_object(o));
      } else {
        ints.push_back(v);
        int_at.push_back(at);
      }
    } else if (PyFloat_Check(o)) {
      const double v = PyFloat_AS_DOUBLE(o);
      if (std::isnan(v)) continue;
      if (PyFloat_CheckExact(o)) {
        reals.push_back(v);
        real_at.push_back(at);
      } else {
        put(i, text_of_object(o));
      }
    } else if (PyUnicode_Check(o) || PyLong_Check(o)) {
      put(i, text_of_object(o));
    } else if (stamp_of(o, k, stamp)) {
      stamps.push_back(stamp);
      stamp_at.push_back(at);
    } else {
      (tv::is_instance(o, scalar) ? scalars : others).push_back(at);
    }
  }

  kern::Texts texts;
  {
    py::gil_scoped_release nogil;
    kern::integer_texts(ints, texts);
    kern::real_texts(reals, texts);
    kern::stamp_texts(stamps, texts);
  }
  size_t from = 0, t = 0;
  for (const auto* positions : {&int_at, &real_at, &stamp_at}) {
    for (int64_t at : *positions) {
      const size_t to = texts.ends[t++];
      put(static_cast<size_t>(at), ascii(texts.text.data() + from, to - from));
      from = to;
    }
  }

  if (!scalars.empty()) {
    auto missing = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
        tv::pandas.attr("isna")(values.attr("take")(tv::to_index_array(scalars))));
    if (!missing) throw py::error_already_set();
    for (size_t j = 0; j < scalars.size(); ++j) {
      const auto i = static_cast<size_t>(scalars[j]);
      if (!missing.data()[j]) put(i, text_of_object(cell(i)));
    }
  }
  // Anything else is judged on its own, as the library judges one value: a
  // value without a single truth value fails the column.
  py::object isna = tv::pandas.attr("isna");
  for (int64_t at : others) {
    const auto i = static_cast<size_t>(at);
    if (!tv::truthy(isna(take(cell(i))))) put(i, text_of_object(cell(i)));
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
  py::object object = tv::builtins.attr("object");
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
  load_known();
  tv::def(
      m, "_clean_dataframe_for_parquet", tv::Signature({tv::arg("df").ann("pd.DataFrame")}, "pd.DataFrame"),
      [](tv::Args& a) -> py::object { return cleaned(a[0]); },
      "A copy of df ready for Parquet: trimmed text labels ('Column_<i>' for missing or "
      "blank ones), repeated labels suffixed '_1', '_2', ... until free, and object columns "
      "as texts or None.  None and frames without cells come back as they are.");
}

}  // namespace sheetkit
