// Name rules over plain text (dataset-name cleaning, unique names): no
// Python headers.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvk {

// Cleans an ASCII-only text into out: lower-cases, turns every character that
// is not [a-z0-9_] into '_', folds runs of '_' and trims them from both ends.
// Returns false (out untouched) when the text holds a non-ASCII byte.
bool clean_ascii_name(std::string_view in, std::string& out);

// The same rule over decomposed code points, where is_mark[k] says whether
// cps[k] is a non-spacing mark (dropped rather than replaced).
void clean_codepoint_name(const uint32_t* cps, const uint8_t* is_mark, size_t n, std::string& out);

// Makes names unique from left to right: a name already met, or already
// given to an earlier one, takes "_" and a rising count until it is free
// ("a", "a", "a_1" give "a", "a_1", "a_1_1").
std::vector<std::string> unique_names(const std::vector<std::string>& names);

}  // namespace tvk
