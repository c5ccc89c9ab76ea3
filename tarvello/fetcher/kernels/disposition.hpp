// Content-Disposition parameters (RFC 6266, extended values of RFC 5987).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace fetcher::kern {

struct DispositionName {
  // filename=: a token or a quoted string with its escapes removed.
  std::optional<std::string> plain;
  // filename*=charset'language'value: the charset and the still
  // percent-encoded value (the language tag is dropped).
  std::optional<std::string> charset;
  std::optional<std::string> extended;
};

// The first filename and filename* parameters of a header.  Parameter names
// match in any letter case; a malformed extended value is left out.
DispositionName parse_disposition(std::string_view header);

}  // namespace fetcher::kern
