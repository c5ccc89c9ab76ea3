// The DICOM slices of a folder, found by file name alone.  No Python headers.
#pragma once
#include <string>
#include <vector>

namespace metadata::kern {

// The names of the entries of `dir` whose suffix (the final ".part" of the
// name, not a leading dot and not a trailing one) is ".dcm" in any letter
// case, sorted by name (byte order, which is code-point order for UTF-8
// names).  Returns false, with `err` set, when the folder cannot be listed.
bool dicom_names(const std::string& dir, std::vector<std::string>& names, int& err);

}  // namespace metadata::kern
