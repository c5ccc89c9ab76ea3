// The module constants, as the interpreter sees them.
#include "castwise.hpp"

namespace castwise {

namespace {
// Null until bind_constants runs. It then owns a reference that is never given back, so no static
// destructor touches Python after the interpreter has ended.
PyObject* date_time_name = nullptr;
}  // namespace

py::handle date_time_name_re() { return date_time_name; }

void bind_constants(py::module_& m) {
  auto re = tv::import("re");
  m.attr("_MIN_VALUES") = kMinValues;
  m.attr("_SAMPLE_SIZE") = kSampleSize;
  m.attr("_THRESHOLD") = kThreshold;
  py::set bools;
  for (const char* w : {"true", "false", "0", "1", "yes", "no"}) bools.add(py::str(w));
  m.attr("_BOOL_VALUES") = bools;
  py::list nulls;
  for (std::string_view w : kern::kNullWords) nulls.append(tv::text(w));
  m.attr("_NULL_STRINGS") = py::reinterpret_steal<py::object>(PyFrozenSet_New(nulls.ptr()));
  m.attr("_YYYYMMDD_RE") = re.attr("compile")(R"(^\d{8}$)");
  // Anchored at the start alone: 31/12/2024 matches with groups 31 and 12, whatever follows the
  // second separator.
  m.attr("_DMY_RE") = re.attr("compile")(R"(^(\d{1,2})[/\-.](\d{1,2})[/\-.])");
  m.attr("_UNIX_S_MIN") = py::int_(kUnixSMin);
  m.attr("_UNIX_S_MAX") = py::int_(kUnixSMax);
  m.attr("_UNIX_MS_MIN") = py::int_(kUnixMsMin);
  m.attr("_UNIX_MS_MAX") = py::int_(kUnixMsMax);
  // Unanchored, and try_unix_timestamp applies it with search, so a label such as updated_at
  // matches through the "date" inside it.
  py::object name_re = re.attr("compile")("date|time|timestamp|datetime", re.attr("IGNORECASE"));
  m.attr("_DATE_TIME_NAME_RE") = name_re;
  date_time_name = name_re.release().ptr();  // lives as long as the interpreter
}

}  // namespace castwise
