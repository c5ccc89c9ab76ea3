// What xlrd builds from the global records of an .xls workbook before it
// reads any sheet, counted from the file itself: the compound document's
// "Workbook" (or "Book") stream is located through its sector tables and
// its global records are walked up to their EOF record.  The shared string
// table is walked as xlrd unpacks it (its declared count of strings, as far
// as their bytes reach, with the formatting runs xlrd keeps for each), so a
// table that declares more strings than it holds counts what xlrd would
// really build.  No Python headers.
#pragma once
#include <cstdint>
#include <string>

namespace encoder::kern {

struct XlsCounts {
  bool workbook = false;  // an OLE2 file with a workbook stream
  int64_t sheets = 0;     // BOUNDSHEET records
  int64_t strings = 0;    // shared strings xlrd unpacks
  int64_t runs = 0;       // their formatting runs
};

// Counts the workbook at `path` (a file name for open()); stops once the
// strings and runs together pass `max_strings` or the sheets pass
// `max_sheets`.  A file that cannot be read counts nothing.
XlsCounts count_xls(const std::string& path, int64_t max_strings, int64_t max_sheets);

}  // namespace encoder::kern
