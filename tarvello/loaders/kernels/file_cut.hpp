// File access of CSV characterization: reading the head of a file and
// rewriting a file without its first lines.  Only regular files are read,
// opened without waiting (tvk/open_file.hpp): a FIFO or a device fails with
// tvk::kNotRegularFile.  Lines end at "\n", "\r\n" or a
// lone "\r" (the text-mode reading of a file), so a count taken from the
// text lines of a file cuts exactly those lines.  No Python headers.
#pragma once
#include <sys/types.h>
#include <tvk/atomic_file.hpp>
#include <tvk/open_file.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace loaders::kern {

using tvk::OsError;

// The first bytes of a file: at least the bytes of its first `max_lines`
// lines (`lines_end` is the offset after the last of them) and at least
// `min_bytes` bytes, fewer only when the file ends sooner.  Reading stops
// at `max_bytes` whatever the lines, so a file without line breaks is not
// read whole.
struct Head {
  std::string bytes;
  size_t lines_end = 0;
  uint64_t size = 0;  // the file's size in bytes
};
OsError read_head(const std::string& path, size_t max_lines, size_t min_bytes, size_t max_bytes, Head& out);

// Rewrites one file without its first lines, through tvk::AtomicFile (a
// temporary sibling of the target and an atomic rename).  The temporary file
// is removed again unless commit() succeeded.
class LineCutter {
 public:
  LineCutter() = default;
  LineCutter(const LineCutter&) = delete;
  LineCutter& operator=(const LineCutter&) = delete;
  ~LineCutter();

  OsError open(const std::string& source);
  // Passes over `n` lines; `enough` is false when the file ends first.
  OsError skip(uint64_t n, bool& enough);
  // The next line with its terminator, at most `limit` bytes of it;
  // `whole` is false when the line is longer.
  OsError peek_line(size_t limit, std::string& line, bool& whole);
  // Copies the rest of the source, in reads of at most `chunk` bytes, into a
  // new temporary sibling of `target` with the source's permission bits.
  OsError copy_rest(const std::string& target, size_t chunk);
  // Moves the temporary file onto the target (the name itself is replaced,
  // a symbolic link there is not followed).
  OsError commit();

 private:
  OsError fill(size_t want);
  int fd_ = -1;
  mode_t mode_ = 0600;
  std::string path_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  tvk::AtomicFile out_;
};

}  // namespace loaders::kern
