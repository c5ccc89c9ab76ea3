// Credentials out of text that repeats addresses.
#pragma once
#include <string>
#include <string_view>

namespace fetcher::kern {

// Every address in `text` loses its user information ("user:password@") and
// the values of its query ("?token=***&page=***"); a path with a query that
// stands alone ("/x?token=abc", as connection errors quote it) loses its
// query values too.  Everything else is kept as it is.
std::string redact_urls(std::string_view text);

}  // namespace fetcher::kern
