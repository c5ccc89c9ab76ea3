// tarvello.castwise: column type inference.  Text columns of a data frame
// are retyped in place as dates, numbers and booleans, after their null-like
// words are blanked; numeric columns named for a date or time become dates
// read as Unix time.
#include "castwise.hpp"

PYBIND11_MODULE(castwise, m) {
  tv::init_shared(m);
  m.doc() = "Column type inference: in-place retyping of text columns.";
  castwise::bind_constants(m);    // _MIN_VALUES ... _DATE_TIME_NAME_RE
  castwise::bind_recognizers(m);  // _is_string_like, _normalize_null_strings, numbers, booleans
  castwise::bind_dates(m);        // _detect_dayfirst, eight-digit dates, Unix time
  castwise::bind_driver(m);       // infer_dtypes
}
