// Whether a file's bytes are UTF-8, and the bytes a detector is shown when
// they are not.  No Python headers.
#pragma once
#include <tvk/open_file.hpp>

#include <cstdint>
#include <string>

namespace loaders::kern {

using tvk::OsError;

// Reads the whole file: `valid` is true when every byte sequence is UTF-8
// (a byte-order mark included); otherwise `bad_at` is the offset of the
// first byte that breaks it.  A sequence cut by the end of the file breaks
// it too.
OsError check_utf8(const std::string& path, bool& valid, uint64_t& bad_at);

// Up to `n` bytes of the file from `offset` (fewer at its end).
OsError read_range(const std::string& path, uint64_t offset, size_t n, std::string& out);

}  // namespace loaders::kern
