// The key/value lines of a MetaImage header that decide the volume's size and
// pixel type.  No Python headers: the caller passes the decoded header text
// as UTF-8.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace metadata::kern {

// One "DimSize" or "ElementType" line of the header, in file order.
struct MhdEntry {
  bool dim_size = false;           // "DimSize" (else "ElementType")
  std::vector<std::string> parts;  // DimSize: at most the first three words
  std::string value;               // ElementType: the value, trimmed
};

// Splits the text into lines at "\n", "\r\n" and "\r"; trims each line and
// splits it at its first "=" into key and value (both trimmed); keeps the
// lines whose key is exactly "DimSize" or "ElementType".  White space is the
// interpreter's: ASCII blanks and controls 0x09-0x0D, 0x1C-0x1F and the
// Unicode space and line/paragraph separators.
std::vector<MhdEntry> mhd_entries(std::string_view text);

}  // namespace metadata::kern
