// File work of the CSV characterization on a copy: a private scratch
// directory, the copy itself, the move of a finished copy into place, and
// the line count of a cut-off file start.  Failures come back as
// tvk::OsError (the errno value and the path it concerns).
#pragma once
#include <tvk/atomic_file.hpp>

#include <cstdint>
#include <string>

namespace specforge::kern {

using tvk::OsError;

// A new private directory "<parent>/<prefix>XXXXXX", removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir() = default;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  OsError create(const std::string& parent, const std::string& prefix);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies the regular file `source` to the new file `target` (which must not
// exist), sharing extents where the file system can.
OsError copy_file(const std::string& source, const std::string& target);

// rename(2): `source` replaces whatever non-directory entry `target` names;
// a symbolic link there is replaced, not followed.
OsError move_replacing(const std::string& source, const std::string& target);

OsError file_size(const std::string& path, uint64_t& size);

// The number of line ends ("\n", "\r\n" or a lone "\r") among the first
// `prefix` bytes of the file.
OsError count_line_ends(const std::string& path, uint64_t prefix, uint64_t& lines);

}  // namespace specforge::kern
