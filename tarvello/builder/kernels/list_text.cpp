/*
 * Turns a list written as UTF-8 text into separate items by scanning it, with no grammar behind
 * it. split_list_text cuts the text and hands first the whole and then each piece to strip_space,
 * which walks inward from both ends one decoded code point at a time. Up to the final copy into
 * strings, everything is a view into the caller's text.
 */
#include "list_text.hpp"

#include <cstdint>

namespace builder::kern {

namespace {

// Code points that str.isspace() accepts.
bool is_space(uint32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the code point starting at `at`; `len` receives its byte length.
uint32_t decode_at(std::string_view s, size_t at, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  auto cont = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + k]) & 0x3F); };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if ((b0 >> 5) == 0x6 && at + 1 < s.size()) {
    len = 2;
    return ((b0 & 0x1Fu) << 6) | cont(1);
  }
  // The bytes E3 80 80 give 3 << 12 with two zero groups, so 0x3000, which is_space accepts.
  if ((b0 >> 4) == 0xE && at + 2 < s.size()) {
    len = 3;
    return ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
  }
  if ((b0 >> 3) == 0x1E && at + 3 < s.size()) {
    len = 4;
    return ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  // A byte that starts no complete sequence counts as one unit; len is then still at least 1, so
  // the forward loop in strip_space moves on.
  len = 1;
  return b0;
}

// Start of the code point that ends right before `end`.
size_t start_before(std::string_view s, size_t end) {
  // Needs end > 0, or the subtraction wraps; strip_space calls it while end > begin.
  size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

std::string_view strip_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    if (!is_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  // Stopping at begin leaves an empty view for text that is all white space.
  while (end > begin) {
    size_t at = start_before(text, end);
    size_t len = 0;
    if (!is_space(decode_at(text, at, len))) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_list_text(std::string_view text) {
  std::string_view body = strip_space(text);
  if (body.size() >= 2 && body.front() == '[' && body.back() == ']') {
    body = body.substr(1, body.size() - 2);
  }
  std::vector<std::string_view> pieces;
  if (body.find(',') != std::string_view::npos) {
    size_t start = 0;
    while (true) {
      size_t cut = body.find(',', start);
      pieces.push_back(
          strip_space(body.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start)));
      if (cut == std::string_view::npos) break;
      start = cut + 1;
    }
  } else {
    pieces.push_back(strip_space(body));
  }
  std::vector<std::string> items;
  items.reserve(pieces.size());
  for (auto piece : pieces) {
    // Tested before the quotes come off: an empty piece between two commas is dropped, while ''
    // stays as an empty item.
    if (piece.empty()) continue;
    const char first = piece.front();
    if ((first == '"' || first == '\'') && piece.back() == first) {
      // A lone quotation mark both starts and ends with the mark.
      piece = piece.size() >= 2 ? piece.substr(1, piece.size() - 2) : std::string_view();
    }
    items.emplace_back(piece);
  }
  return items;
}

}  // namespace builder::kern
