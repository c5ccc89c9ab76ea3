// File work of the CSV characterization on a copy: a private scratch
// directory, the copy itself, the move of a finished copy into place, and
// the line count of a cut-off file start.  Every function returns 0 or an
// errno value.
#pragma once
#include <cstdint>
#include <string>

namespace specforge::kern {

// A new private directory "<parent>/<prefix>XXXXXX", removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir() = default;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  int create(const std::string& parent, const std::string& prefix);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies the regular file `source` to the new file `target` (which must not
// exist), sharing extents where the file system can.
int copy_file(const std::string& source, const std::string& target);

// rename(2): `source` replaces whatever non-directory entry `target` names;
// a symbolic link there is replaced, not followed.
int move_replacing(const std::string& source, const std::string& target);

int file_size(const std::string& path, uint64_t& size);

// The number of line ends ("\n", "\r\n" or a lone "\r") among the first
// `prefix` bytes of the file.
int count_line_ends(const std::string& path, uint64_t prefix, uint64_t& lines);

}  // namespace specforge::kern
