// Which processes hold a TCP socket on a port, read from the Linux process
// file system.  No Python here: the callers release the interpreter lock.
#pragma once
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace viz::kern {

// The inode texts of the sockets listed in a socket table ("/proc/net/tcp")
// whose local address ends with `suffix` (":" and the port in upper-case
// hexadecimal).  Every line is examined, the title line included; lines of
// fewer than ten fields are skipped; no connection state is filtered out.
struct SocketInodes {
  int error = 0;  // errno of opening or reading the table, 0 when it was read
  std::unordered_set<std::string> inodes;
};
SocketInodes socket_inodes(const std::string& table, std::string_view suffix);

// The same selection over a table's text already in memory.
void collect_inodes(std::string_view text, std::string_view suffix, std::unordered_set<std::string>& inodes);

// The process IDs under `proc_root` ("/proc") holding a descriptor whose
// link reads "socket:[<inode>]" for one of `inodes`: one entry per matching
// descriptor, in the order of the directory listings.  Processes whose
// descriptors cannot be listed (another user's, one that just ended) and
// links that cannot be read are skipped; any other failure ends the scan
// with what was found before it.
std::vector<long> socket_holders(const std::string& proc_root, const std::unordered_set<std::string>& inodes);

}  // namespace viz::kern
