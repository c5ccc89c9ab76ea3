// Which processes hold a TCP socket on a port, read from the Linux process
// file system.  No Python here: the callers release the interpreter lock.
#pragma once
#include <tvk/atomic_file.hpp>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace viz::kern {

using tvk::OsError;

// The socket tables of the kernel, IPv4 and IPv6.  Both have the same line
// layout; an IPv6 local address has 32 hexadecimal digits before the port.
inline constexpr const char* kTcpTable = "/proc/net/tcp";
inline constexpr const char* kTcp6Table = "/proc/net/tcp6";

// The inode texts of the sockets listed in a socket table whose local
// address ends with `suffix` (":" and the port in upper-case hexadecimal).
// Every line is examined, the title line included; lines of fewer than ten
// fields are skipped; no connection state is filtered out.
struct SocketInodes {
  OsError error;  // opening or reading the table
  std::unordered_set<std::string> inodes;
};
SocketInodes socket_inodes(const std::string& table, std::string_view suffix);

// The same selection over a table's text already in memory, added to
// `inodes`.
void collect_inodes(std::string_view text, std::string_view suffix, std::unordered_set<std::string>& inodes);

// Whether a table lists a listening socket (state 0A) whose local address
// ends with `suffix`.
struct Listening {
  OsError error;
  bool found = false;
};
Listening listening_socket(const std::string& table, std::string_view suffix);

// The process IDs under `proc_root` ("/proc") holding a descriptor whose
// link reads "socket:[<inode>]" for one of `inodes`: one entry per matching
// descriptor, in the order of the directory listings.  Processes whose
// descriptors cannot be listed (another user's, one that just ended) and
// links that cannot be read are skipped; any other failure ends the scan
// with what was found before it.
std::vector<long> socket_holders(const std::string& proc_root, const std::unordered_set<std::string>& inodes);

}  // namespace viz::kern
