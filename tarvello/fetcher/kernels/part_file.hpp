// A download's body on its way to the destination: a temporary sibling file
// that is moved into place only once it is complete.
#pragma once
#include <cstddef>
#include <string>

namespace fetcher::kern {

class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // Removes the temporary file unless it has been placed.
  ~PartFile();

  // Creates a new hidden temporary file in `dir`.  Returns 0 or an errno.
  int open(const std::string& dir);
  // Writes all of data.  Returns 0 or an errno.
  int write(const char* data, size_t size);
  // Flushes to disk and closes.  Returns 0 or an errno.
  int finish();
  // Moves the finished file to `target`, replacing a file there.
  int place_replacing(const std::string& target);
  // Moves the finished file to `target` only if nothing is there (EEXIST
  // otherwise).
  int place_new(const std::string& target);
  // Closes and removes the temporary file.
  void discard();

 private:
  int fd_ = -1;
  std::string path_;
  bool placed_ = false;
};

}  // namespace fetcher::kern
