// Exclusive advisory locks on lock files (flock): no Python headers.
//
// A lock file lies beside what it guards (for instance "<file>.lock").  The
// lock belongs to the open file description: a second open of the same file,
// even in the same process, waits for the first; callers that nest their
// holds count them (tv::HeldLock).
//
// Two kinds of lock file:
// - kept: created on first use and never removed, so every writer locks the
//   same inode (the statistics store's);
// - removed: gone again when the holder releases it, so nothing stays
//   behind.  Every writer then follows one protocol: open the path (creating
//   it, never through a symbolic link), take LOCK_EX, and check that the path
//   still names the locked file (same device and inode), else start again,
//   because the previous holder may have removed it meanwhile; release by
//   removing the path first, then unlocking.
#pragma once
#include <string>

#include "tvk/atomic_file.hpp"

namespace tvk {

enum class LockFile { kept, removed };

// Opens the lock file, creating it (mode 0666 less the umask) when missing,
// close-on-exec; a removed-kind file is never opened through a link.  On
// success `fd` holds the descriptor.
OsError open_lock_file(const std::string& lock_path, int& fd, LockFile kind = LockFile::kept);

// Takes LOCK_EX on an open descriptor.  A negative `seconds` waits as long
// as another holder keeps it; otherwise it gives up after about `seconds`
// (0: a single try) and returns ETIMEDOUT.  Returns 0 or an errno.
int lock_descriptor(int fd, double seconds);

// True when `lock_path` (not followed) is the file open at `fd`.
bool still_named(const std::string& lock_path, int fd);

// Opens (creating) the lock file and takes the exclusive lock on it, waiting
// as long as another holder keeps it, following the protocol of its kind.
// On success `fd` holds the locked descriptor; on failure it is -1 and
// nothing stays open.
OsError lock_exclusive(const std::string& lock_path, int& fd, LockFile kind = LockFile::kept);

// A lock file in a directory other users share (the temporary directory):
// opened, or created with mode 0600, close-on-exec and never through a
// symbolic link (ELOOP); refused (EACCES) unless it is a regular file of this
// user.  Such a file is kept.
OsError open_private_lock_file(const std::string& lock_path, int& fd);

// flock without waiting, exclusive or shared: 0 when taken, EWOULDBLOCK when
// another open file holds a conflicting lock, otherwise the errno.
int try_lock(int fd, bool exclusive);

// Releases the lock and closes the descriptor (nothing for a negative one);
// a removed-kind file is removed first.
void unlock(int fd);
void unlock(const std::string& lock_path, int fd, LockFile kind);

}  // namespace tvk
