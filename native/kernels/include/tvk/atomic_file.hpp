// Atomic file writes: no Python headers.
//
// The bytes go to a new temporary sibling of the target (created exclusively,
// under an unpredictable name, never through a symbolic link), are flushed to
// disk, and the file is then renamed onto the target and the directory
// flushed, so readers see the previous file or the complete new one, never a
// part, and the new name survives a crash.  A symbolic link at the target is
// replaced, never written through.  Whatever fails, the temporary file is
// removed and the target is untouched.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tvk {

// An operating-system failure: the errno value and the path it concerns.
struct OsError {
  int code = 0;
  std::string path;
  explicit operator bool() const { return code != 0; }
};

// How the finished file takes its name.
enum class Placement {
  replace,     // whatever file or link holds the name is replaced
  no_replace,  // EEXIST when the name is taken (renameat2, or link + unlink)
};

struct AtomicOptions {
  Placement placement = Placement::replace;
  // Permission bits of the new file; negative: 0666 less the umask, as an
  // ordinary new file.
  int mode = -1;
  // An existing regular file at the target passes its permission bits on
  // (over `mode`).
  bool keep_mode = false;
  // An existing regular file at the target that the caller may not write is
  // refused (EACCES), as opening it for writing would be.
  bool refuse_read_only = false;
};

// The directory part of a path ("." for a bare name, "/" at the root).
std::string parent_directory(const std::string& path);
// Flushes a directory's entries to disk (after a rename or an unlink in it).
// Returns 0 or an errno; a directory we cannot open for reading is left as
// it is.
int sync_directory(const std::string& dir);

// `length` random characters of [0-9a-z] from the system's random source.
std::string unpredictable_token(size_t length);

// One atomic write in steps, for callers that produce the bytes piecewise.
//
//   tvk::AtomicFile out;
//   if (tvk::OsError e = out.open(target)) return e;
//   ... out.write(chunk) ...
//   return out.commit();
//
// The destructor removes the temporary file unless commit() placed it.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Creates the temporary sibling of `target`.  Errors name the target.
  OsError open(const std::string& target, const AtomicOptions& options = {});
  // Writes all of `data` (interrupted and short writes are resumed).
  OsError write(std::string_view data);
  // Flushes the data to disk and closes the temporary file; commit() does
  // this itself when it has not been done.
  OsError flush();
  // Places the file at the target given to open(), as its options say.
  OsError commit();
  // Places the file at another name of the same directory.  With
  // no_replace, EEXIST leaves the file open for another name.
  OsError commit(const std::string& target, Placement placement);
  // Closes and removes the temporary file, if it was not placed.
  void discard();

  const std::string& target() const { return target_; }

 private:
  int fd_ = -1;
  bool flushed_ = false;
  bool placed_ = false;
  std::string temp_;
  std::string target_;
  AtomicOptions options_;
};

// Writes `data` to `target` atomically in one call.
OsError write_file_atomically(const std::string& target, std::string_view data, const AtomicOptions& options = {});

}  // namespace tvk
