/*
 * Cuts a header at its unquoted semicolons, then splits each piece at its first equals sign into a
 * lower-cased key and an unquoted value. The cutting and trimming work on views into the caller's
 * text, and the results are copied into strings of their own.
 */
#include "kernels/disposition.hpp"

#include <vector>

namespace fetcher::kern {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits at ";" outside quoted strings.
std::vector<std::string_view> split_params(std::string_view h) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < h.size(); ++i) {
    char c = h[i];
    if (quoted) {
      // The escaped character is stepped over, so a quote after a backslash does not end the
      // string and a later semicolon stays inside the value.
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      parts.push_back(h.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(h.substr(start));
  return parts;
}

// A parameter value: a quoted string loses its quotes and escapes (an
// unterminated one runs to the end), a token is taken as it stands.
std::string unquote_value(std::string_view v) {
  if (v.empty() || v.front() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    // A lone backslash at the very end has nothing to escape and is kept as a character.
    if (c == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
    } else if (c == '"') {
      break;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

DispositionName parse_disposition(std::string_view header) {
  DispositionName out;
  bool seen_plain = false, seen_extended = false;
  for (std::string_view part : split_params(header)) {
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;  // the disposition type
    std::string key = lower_ascii(trim(part.substr(0, eq)));
    std::string value = unquote_value(trim(part.substr(eq + 1)));
    if (key == "filename" && !seen_plain) {
      // Marked before the value is checked, so an empty first filename still keeps a later one
      // out.
      seen_plain = true;
      if (!value.empty()) out.plain = std::move(value);
    } else if (key == "filename*" && !seen_extended) {
      seen_extended = true;
      size_t q1 = value.find('\'');
      size_t q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      // In UTF-8''a%20b the quotes sit at 5 and 6, which gives charset UTF-8 and extended a%20b. A
      // missing quote, an empty charset or an empty value leaves both fields unset, so they are
      // either both present or both absent.
      if (q2 == std::string::npos || q1 == 0 || q2 + 1 >= value.size()) continue;
      out.charset = value.substr(0, q1);
      out.extended = value.substr(q2 + 1);
    }
  }
  return out;
}

}  // namespace fetcher::kern
