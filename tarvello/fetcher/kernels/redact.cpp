/*
 * Copies the text token by token, cut at white space, quotes, angle brackets and backticks, which
 * are kept as they stand. A token that holds a scheme and "://" loses its user information and its
 * query values. One without a scheme is masked only when an equals sign follows its question mark,
 * so ordinary prose such as "really?" is unchanged.
 */
#include "kernels/redact.hpp"

namespace fetcher::kern {

namespace {

bool is_delimiter(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "k=v&flag&x=" -> "k=***&flag&x=".
void mask_query(std::string_view query, std::string& out) {
  size_t start = 0;
  // After a trailing "&" start equals the size; that round appends an empty item and leaves the
  // loop.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view item = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && eq + 1 < item.size()) {
      out.append(item.substr(0, eq + 1)).append("***");
    } else {
      out.append(item);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
}

// The part of a token from its query on: "?query#fragment".
void redact_tail(std::string_view tail, std::string& out) {
  size_t q = tail.find('?');
  if (q == std::string_view::npos) {
    out.append(tail);
    return;
  }
  size_t hash = tail.find('#', q);
  out.append(tail.substr(0, q + 1));
  // In x?a=1#top q is 1 and hash is 5, so the query is the 5 - 1 - 1 = 3 characters a=1.
  mask_query(tail.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1), out);
  if (hash != std::string_view::npos) out.append(tail.substr(hash));
}

void redact_token(std::string_view token, std::string& out) {
  size_t sep = token.find("://");
  size_t scheme = sep;
  while (scheme != std::string_view::npos && scheme > 0 && is_scheme_char(token[scheme - 1])) --scheme;
  if (sep != std::string_view::npos && scheme < sep && is_alpha(token[scheme])) {
    out.append(token.substr(0, sep + 3));
    std::string_view rest = token.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // The last "@" counts, since a password may hold one itself. An "@" after the first "/", "?"
    // or "#" lies outside the authority and stays.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
    redact_tail(rest, out);
    return;
  }
  size_t q = token.find('?');
  if (q != std::string_view::npos && token.find('=', q) != std::string_view::npos) {
    redact_tail(token, out);
    return;
  }
  out.append(token);
}

}  // namespace

std::string redact_urls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (is_delimiter(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i;
    while (j < text.size() && !is_delimiter(text[j])) ++j;
    redact_token(text.substr(i, j - i), out);
    i = j;
  }
  return out;
}

}  // namespace fetcher::kern
