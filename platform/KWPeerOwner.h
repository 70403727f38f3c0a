// Which local user holds the other end of a TCP connection. A loopback connection carries no credentials
// (SO_PEERCRED answers only for Unix sockets), but the kernel's socket table knows who made each socket:
// the sock_diag netlink family answers for one exact pair of addresses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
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

// The inodes of the sockets among the descriptors of process Pid (none when they cannot be read).
std::vector<uint64_t> SocketsOfProcess(pid_t Pid);
// A process that holds the socket with inode Inode among its descriptors, found by looking at every process
// whose descriptors this one may read; 0 when none does (the socket has been closed meanwhile, say).
pid_t ProcessHoldingSocket(uint64_t Inode);

// Whether the other end of the connected socket Fd has closed (or reset) its side.
bool TcpPeerHasClosed(int Fd);

// Whether the connected socket Fd talks to a loopback address (127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104).
bool TcpPeerIsLoopback(int Fd);

}  // namespace kw
