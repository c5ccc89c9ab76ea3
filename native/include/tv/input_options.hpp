// The options of an input in the reader's vocabulary.  A specification file
// names them as the user does ("fieldSeparator", "skipLines", "header" as
// "True"/"False", "recordSeparator"); pandas' readers take "sep",
// "skiprows", "header" 0/None and "lineterminator".  The one translation,
// used where a specification file is read and again where reader arguments
// are built, so an option means the same whichever way it came in.
#pragma once
#include <pybind11/pybind11.h>

namespace tv {
namespace py = pybind11;

// In place, in this order:
// - "fieldSeparator" is removed and stored as "sep" (replacing it);
// - "skipLines" is removed and its integer conversion stored as "skiprows"
//   (nothing stored when it does not convert);
// - a text "skiprows" takes its integer conversion when it has one;
// - a text "header" is read case-blind: "true" gives 0, "false" and "none"
//   give None, ASCII digits give their integer; other values stay; the
//   booleans True and False mean what "True" and "False" mean;
// - "recordSeparator" is removed and stored as "lineterminator".
// Values already in the reader's vocabulary are left as they are, so the
// translation may run twice.
void translate_input_options(py::dict& options);

}  // namespace tv
