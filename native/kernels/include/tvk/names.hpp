// Dataset-name cleaning over code points: no Python headers.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tvk {

// Cleans an ASCII-only text into out: lower-cases, turns every character that
// is not [a-z0-9_] into '_', folds runs of '_' and trims them from both ends.
// Returns false (out untouched) when the text holds a non-ASCII byte.
bool clean_ascii_name(std::string_view in, std::string& out);

// The same rule over decomposed code points, where is_mark[k] says whether
// cps[k] is a non-spacing mark (dropped rather than replaced).
void clean_codepoint_name(const uint32_t* cps, const uint8_t* is_mark, size_t n, std::string& out);

}  // namespace tvk
