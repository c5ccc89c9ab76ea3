/*
 * Cuts header text into lines, trims them and keeps the size and pixel type entries in file order.
 * Every blank test goes through decode and is_space, so multi-byte Unicode spaces count as blanks
 * too. The views passed between the helpers point into the caller's text; only the kept words and
 * values are copied into strings.
 */
#include "kernels/describe_mhd_header.hpp"

#include <cstdint>

namespace metadata::kern {

namespace {

bool is_space(uint32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return true;
  if (c < 0x80) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at text[i] (valid UTF-8 expected; a stray
// byte reads as itself) and returns its length in bytes.
size_t decode(std::string_view text, size_t i, uint32_t& cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length. A sequence that would run past the end of the text is read as
  // a single byte, so the loop below stays within bounds.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > text.size()) len = 1;
  if (len == 1) {
    cp = b;
    return 1;
  }
  // Keeps the payload bits of the lead byte. For C2 A0 the mask is 0x1F, leaving 2; shifting by 6
  // and adding 0x20 gives 0xA0, the no-break space.
  cp = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return len;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp;
    size_t n = decode(s, begin, cp);
    if (!is_space(cp)) break;
    begin += n;
  }
  // UTF-8 is decoded forwards only, so the end is found by moving it past each non-blank character
  // seen. An all-blank input leaves begin and end equal and gives an empty view.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    uint32_t cp;
    size_t n = decode(s, i, cp);
    i += n;
    if (!is_space(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string> words(std::string_view s, size_t limit) {
  std::vector<std::string> out;
  // npos means that no word is open.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = decode(s, i, cp);
    if (is_space(cp)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        // Stops as soon as the limit is reached: "512 512 120 1" with limit 3 gives the first
        // three words.
        if (out.size() == limit) return out;
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos && out.size() < limit) out.emplace_back(s.substr(start));
  return out;
}

void take_line(std::string_view raw, std::vector<MhdEntry>& out) {
  std::string_view line = trim(raw);
  auto eq = line.find('=');
  // A line without "=" is dropped. Repeated keys are not merged, so the caller sees each
  // occurrence.
  if (eq == std::string_view::npos) return;
  std::string_view key = trim(line.substr(0, eq));
  std::string_view value = trim(line.substr(eq + 1));
  if (key == "DimSize") {
    MhdEntry e;
    e.dim_size = true;
    e.parts = words(value, 3);
    out.push_back(std::move(e));
  } else if (key == "ElementType") {
    MhdEntry e;
    e.value = std::string(value);
    out.push_back(std::move(e));
  }
}

}  // namespace

std::vector<MhdEntry> mhd_entries(std::string_view text) {
  std::vector<MhdEntry> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      take_line(text.substr(start, i - start), out);
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // The last line may lack a line ending.
  if (start < text.size()) take_line(text.substr(start), out);
  return out;
}

}  // namespace metadata::kern
