// Which local user holds the other end of a TCP connection. A loopback connection carries no credentials
// (SO_PEERCRED answers only for Unix sockets), but the kernel's socket table knows who made each socket:
// the sock_diag netlink family answers for one exact pair of addresses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kw {

// The user owning the socket at the other end of the connected TCP socket Fd, where that socket lives on
// this machine and belongs to a process: a connecting socket, or an accepted one. An incoming connection
// still waiting in a listener's queue has no owner yet; it is waited for up to WaitMs. Nothing when the
// kernel knows no such socket (a peer elsewhere), it did not come up in time, or the table cannot be asked.
std::optional<uid_t> TcpPeerOwner(int Fd, int WaitMs = 0);

// The same, with the inode of that socket, which names it among the descriptors of the processes.
struct TTcpPeer {
  uid_t Uid = 0;
  uint64_t Inode = 0;
};
std::optional<TTcpPeer> TcpPeer(int Fd, int WaitMs = 0);

// One process as it is now. A process id comes round once its process has ended, so a process is named by
// its id together with the time it started.
struct TProcessInfo {
  pid_t Pid = 0;
  uint64_t Started = 0;  // clock ticks after boot (field 22 of /proc/<pid>/stat)
  pid_t Group = 0;       // its process group
  uid_t Uid = 0;         // its user (the owner of its /proc folder)
};
// Process Pid as /proc tells it now, when it is one of user Uid; nothing when there is no such process, it is
// another user's (and is not read) or it cannot be read.
std::optional<TProcessInfo> ProcessInfo(pid_t Pid, uid_t Uid);
// Now, on the clock of TProcessInfo::Started.
uint64_t TicksSinceBoot();
uint64_t TicksPerSecond();

// Where the processes holding some sockets are looked for, and how much is read at most.
struct TSocketSearch {
  uid_t Uid = 0;             // only the processes of this user: another user's descriptors are never read
  std::vector<pid_t> First;  // looked at before the others (those that held the last sockets looked for, say)
  size_t MaxDescriptors = 1 << 16;
  int MaxMs = 1000;  // of the calling thread's processor time: the work, however busy the machine is
};
struct TSocketHolders {
  std::unordered_map<uint64_t, TProcessInfo> Found;  // by the socket's inode
  bool Complete = false;  // every process of the user was looked at (or every socket found)
};
// The processes that hold the sockets with the inodes Inodes among their descriptors, as far as Search allows.
// Each process is read through its own /proc folder, opened once: an id that comes round meanwhile is not read
// in its stead.
TSocketHolders FindSocketHolders(const std::vector<uint64_t>& Inodes, const TSocketSearch& Search);

// Whether the other end of the connected socket Fd has closed (or reset) its side.
bool TcpPeerHasClosed(int Fd);

// Whether the connected socket Fd talks to a loopback address (127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104).
bool TcpPeerIsLoopback(int Fd);

}  // namespace kw
