// Calendar parts of a date column and date offsets.
#include "chronal.hpp"

namespace chronal {

namespace {

// The two tables are paired by index and the loop below runs over exactly five entries, so a new
// part must be added to both, to the loop bound and to the error's choices. pandas numbers
// weekdays from Monday as 0.
const char* kParts[] = {"YEAR", "MONTH", "DAY", "DAY_OF_YEAR", "WEEKDAY"};
const char* kPartAttrs[] = {"year", "month", "day", "day_of_year", "weekday"};

py::object extract_date_part(tv::Args& a) {
  py::object df = a["df"], column = a["column"], part = a["part"], output_column = a["output_column"];
  if (missing_or_empty(df)) return empty_frame();
  py::object copy = copy_with_column(df, column);
  // The default name joins the column and the lowered part: "sold" with "YEAR" gives "sold_year".
  py::object name =
      tv::truthy(output_column) ? output_column : tv::text(tv::str(column) + "_" + tv::str(part.attr("lower")()));
  py::object when = tv::pandas.attr("to_datetime")(copy[column]);
  // Every part is computed before the requested one is validated, so a
  // column that does not hold dates fails the same way whatever the part.
  py::object accessor = when.attr("dt");
  py::dict parts;
  for (size_t k = 0; k < 5; ++k) parts[kParts[k]] = accessor.attr(kPartAttrs[k]);
  // Upper-casing makes the part case-insensitive, so "day_of_year" finds DAY_OF_YEAR.
  py::object key = part.attr("upper")();
  if (!parts.contains(key)) {
    tv::value_error(tv::format("Unsupported date part: {}. Choose from {}", tv::str(part),
                               choices({"YEAR", "MONTH", "DAY", "DAY_OF_YEAR", "WEEKDAY"})));
  }
  set_column(copy, name, parts[key]);
  return copy;
}

py::object offset_datetime(tv::Args& a) {
  py::object df = a["df"], column = a["column"], output_column = a["output_column"];
  if (missing_or_empty(df)) return empty_frame();
  py::object copy = copy_with_column(df, column);
  // Follows int(), so 2.7 moves by 2 and "3" by 3. A bad offset raises before the unit is looked
  // at.
  py::int_ offset = to_int(a["offset"]);
  py::object name = result_name(output_column, tv::str(column) + "_offset");
  py::object key = a["unit"].attr("upper")();
  const std::string unit = tv::utf8(key);
  py::object when = tv::pandas.attr("to_datetime")(copy[column]);
  py::object moved;
  py::dict kw;
  // Months and years vary in length, so DateOffset steps the calendar and clips to the month's
  // end: 31 January plus one month is the last day of February. The keywords must be plural, since
  // month=1 would set the month instead of adding one.
  if (unit == "MONTHS" || unit == "YEARS") {
    kw[unit == "MONTHS" ? "months" : "years"] = offset;
    moved = when + tv::pandas.attr("DateOffset")(**kw);
  } else if (unit == "DAYS" || unit == "HOURS" || unit == "MINUTES" || unit == "SECONDS" || unit == "WEEKS") {
    // These units have a fixed length, and their lowered names are Timedelta's own keywords: WEEKS
    // with 2 adds 14 days.
    kw[lower_ascii(unit).c_str()] = offset;
    moved = when + tv::pandas.attr("Timedelta")(**kw);
  } else {
    tv::value_error(tv::format("Unsupported unit: {}. Choose from {}", tv::str(a["unit"]),
                               choices({"DAYS", "HOURS", "MINUTES", "SECONDS", "WEEKS", "MONTHS", "YEARS"})));
  }
  // Missing dates stay missing through the addition. An existing column of this name is replaced,
  // in the copy only.
  set_column(copy, name, moved);
  return copy;
}

}  // namespace

void bind_calendar(py::module_& m) {
  tv::def(m, "extract_date_part",
          tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("column").ann("str"), tv::arg("part").ann("str"),
                         tv::arg("output_column").ann("Optional[str]").none()},
                        "pd.DataFrame"),
          extract_date_part,
          "One calendar part (YEAR, MONTH, DAY, DAY_OF_YEAR, WEEKDAY) of a date column as a new column.");
  // offset_datetime is bound after the window and shift operations (module order).
}

// The argument names here must match the keys that offset_datetime looks up.
void bind_offsets(py::module_& m) {
  tv::def(m, "offset_datetime",
          tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("column").ann("str"), tv::arg("offset").ann("int"),
                         tv::arg("unit").ann("str"), tv::arg("output_column").ann("Optional[str]").none()},
                        "pd.DataFrame"),
          offset_datetime,
          "A date column moved by calendar months or years, or by weeks, days, hours, minutes or seconds.");
}

}  // namespace chronal
