/*
 * Reduces dataset names to lower-case ASCII and makes lists of names unique. Both cleaners send
 * mapped characters through push(), which folds underscores as the text grows, and end with
 * trim_end(); unique_names() works apart from them and takes names as they are.
 */
#include "tvk/names.hpp"

#include <unordered_map>
#include <unordered_set>

namespace tvk {

namespace {

inline void push(std::string& out, char c) {
  // Leading and repeated underscores are dropped on the way in, leaving one at most for
  // trim_end(): "__A  b!" becomes "a_b_" and then "a_b".
  if (c == '_' && (out.empty() || out.back() == '_')) return;
  out.push_back(c);
}

inline char map_ascii(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') return static_cast<char>(c);
  return '_';
}

inline void trim_end(std::string& out) {
  while (!out.empty() && out.back() == '_') out.pop_back();
}

}  // namespace

bool clean_ascii_name(std::string_view in, std::string& out) {
  // A separate pass, so that a late non-ASCII byte cannot leave `out` half written.
  for (unsigned char c : in) {
    if (c >= 0x80) return false;
  }
  out.clear();
  out.reserve(in.size());
  for (unsigned char c : in) push(out, map_ascii(c));
  trim_end(out);
  return true;
}

void clean_codepoint_name(const uint32_t* cps, const uint8_t* is_mark, size_t n, std::string& out) {
  out.clear();
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    uint32_t cp = cps[k];
    // is_mark is consulted only from 0x80 up: 'e' followed by U+0301 gives "e" when flagged as a
    // mark, "e_" before trimming when not.
    if (cp < 0x80) {
      push(out, map_ascii(static_cast<unsigned char>(cp)));
    } else if (!is_mark[k]) {
      push(out, '_');
    }
  }
  trim_end(out);
}

std::vector<std::string> unique_names(const std::vector<std::string>& names) {
  std::unordered_map<std::string, long long> seen;  // name -> repeats met so far
  std::unordered_set<std::string> taken;            // names given to earlier items
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto met = seen.find(name);
    if (met == seen.end() && !taken.contains(name)) {
      seen.emplace(name, 0);
      taken.insert(name);
      out.push_back(name);
      continue;
    }
    // A name can be taken without having been met: in "a", "a", "a_1" the second item was given
    // "a_1", so the third starts at 0 and becomes "a_1_1".
    long long count = met == seen.end() ? 0 : met->second;
    std::string candidate;
    do {
      ++count;
      candidate = name + "_" + std::to_string(count);
    } while (taken.contains(candidate));
    // Keeping the count lets the next repeat go on from here instead of trying "_1" again.
    seen[name] = count;
    taken.insert(candidate);
    out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace tvk
