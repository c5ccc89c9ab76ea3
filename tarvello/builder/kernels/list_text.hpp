// List values written as text in a node port: "a, b", "['a', \"b\"]".
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace builder::kern {

// Strips the interpreter's white space (ASCII and Unicode) from both ends of
// UTF-8 text.
std::string_view strip_space(std::string_view text);

// The items of a list written as text: one pair of surrounding brackets is
// dropped, the text is split at every comma, each item stripped, empty items
// dropped and one pair of matching quotes removed from an item.  There is no
// escaping or nesting: every item stays text.
std::vector<std::string> split_list_text(std::string_view text);

}  // namespace builder::kern
