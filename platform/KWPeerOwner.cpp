#include "platform/KWPeerOwner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace kw {

namespace {

struct TOwnerAnswer {
  bool Found = false;
  bool HasProcess = false;  // attached to a socket file: made or accepted by a process
  bool Queued = false;      // no process yet, but one may still accept it
  uid_t Uid = 0;
  uint64_t Inode = 0;
};

const in_addr& Address(const sockaddr_in& A) { return A.sin_addr; }
const in6_addr& Address(const sockaddr_in6& A) { return A.sin6_addr; }
uint16_t Port(const sockaddr_in& A) { return A.sin_port; }
uint16_t Port(const sockaddr_in6& A) { return A.sin6_port; }

template <class TAddress>
void FillId(inet_diag_sockid& Id, const TAddress& Local, const TAddress& Remote) {
  Id.idiag_sport = Port(Local);
  Id.idiag_dport = Port(Remote);
  std::memcpy(Id.idiag_src, &Address(Local), sizeof Address(Local));
  std::memcpy(Id.idiag_dst, &Address(Remote), sizeof Address(Remote));
}

// One exact lookup: the socket whose own address is Local and whose peer is Remote.
bool AskSocketTable(const sockaddr_storage& Local, const sockaddr_storage& Remote, TOwnerAnswer& Answer) {
  struct {
    nlmsghdr Header;
    inet_diag_req_v2 Request;
  } Q{};
  Q.Header.nlmsg_len = sizeof Q;
  Q.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  Q.Header.nlmsg_flags = NLM_F_REQUEST;
  Q.Header.nlmsg_seq = 1;
  inet_diag_req_v2& R = Q.Request;
  R.sdiag_family = uint8_t(Local.ss_family);
  R.sdiag_protocol = IPPROTO_TCP;
  R.idiag_states = ~0u;
  R.id.idiag_cookie[0] = R.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (Local.ss_family == AF_INET) {
    FillId(R.id, reinterpret_cast<const sockaddr_in&>(Local), reinterpret_cast<const sockaddr_in&>(Remote));
  } else if (Local.ss_family == AF_INET6) {
    FillId(R.id, reinterpret_cast<const sockaddr_in6&>(Local), reinterpret_cast<const sockaddr_in6&>(Remote));
  } else {
    return false;
  }
  const int Nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (Nl < 0) return false;
  sockaddr_nl Kernel{};
  Kernel.nl_family = AF_NETLINK;
  bool Ok = sendto(Nl, &Q, sizeof Q, 0, reinterpret_cast<sockaddr*>(&Kernel), sizeof Kernel) == ssize_t(sizeof Q);
  alignas(nlmsghdr) char Buf[8192];
  ssize_t n = -1;
  while (Ok) {
    pollfd P{Nl, POLLIN, 0};
    const int r = poll(&P, 1, 2000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n = recv(Nl, Buf, sizeof Buf, 0);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(Nl);
  if (!Ok || n <= 0) return false;
  // The messages of the answer, each checked against the bytes really received.
  size_t Left = size_t(n);
  for (const char* At = Buf; Left >= sizeof(nlmsghdr);) {
    const auto* H = reinterpret_cast<const nlmsghdr*>(At);
    if (H->nlmsg_len < sizeof(nlmsghdr) || H->nlmsg_len > Left) break;
    if (H->nlmsg_type == NLMSG_ERROR) {
      if (H->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return false;
      // No such socket: an answer, not a failure to ask.
      return static_cast<const nlmsgerr*>(NLMSG_DATA(H))->error == -ENOENT;
    }
    if (H->nlmsg_type == SOCK_DIAG_BY_FAMILY && H->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* M = static_cast<const inet_diag_msg*>(NLMSG_DATA(H));
      Answer.Found = true;
      // A connection still in a listener's queue is a bare kernel socket: no inode, and the uid the
      // kernel gives it says nothing of the listener's user.
      Answer.HasProcess = M->idiag_inode != 0 && M->idiag_state != TCP_SYN_RECV;
      Answer.Queued = !Answer.HasProcess && (M->idiag_state == TCP_SYN_RECV || M->idiag_state == TCP_ESTABLISHED);
      Answer.Uid = M->idiag_uid;
      Answer.Inode = M->idiag_inode;
      return true;
    }
    const size_t Step = NLMSG_ALIGN(H->nlmsg_len);
    if (Step >= Left) break;
    At += Step;
    Left -= Step;
  }
  return false;
}

bool Addresses(int Fd, sockaddr_storage& Local, sockaddr_storage& Remote) {
  socklen_t L = sizeof Local, R = sizeof Remote;
  return getsockname(Fd, reinterpret_cast<sockaddr*>(&Local), &L) == 0 &&
         getpeername(Fd, reinterpret_cast<sockaddr*>(&Remote), &R) == 0 && Local.ss_family == Remote.ss_family;
}

}  // namespace

std::optional<TTcpPeer> TcpPeer(int Fd, int WaitMs) {
  sockaddr_storage Local{}, Remote{};
  if (!Addresses(Fd, Local, Remote)) return std::nullopt;
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
  for (;;) {
    // The peer's socket has our addresses the other way round.
    TOwnerAnswer A;
    if (!AskSocketTable(Remote, Local, A) || !A.Found) return std::nullopt;
    if (A.HasProcess) return TTcpPeer{A.Uid, A.Inode};
    if (!A.Queued || std::chrono::steady_clock::now() >= End) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<uid_t> TcpPeerOwner(int Fd, int WaitMs) {
  const std::optional<TTcpPeer> P = TcpPeer(Fd, WaitMs);
  if (!P) return std::nullopt;
  return P->Uid;
}

namespace {

// Calls Found with the inode of each socket among the descriptors of process Pid until it returns true;
// whether one did.
template <class F>
bool EachSocketOf(pid_t Pid, F Found) {
  const std::string Dir = "/proc/" + std::to_string(Pid) + "/fd";
  DIR* D = opendir(Dir.c_str());
  if (!D) return false;
  bool Done = false;
  char Target[64];
  while (!Done) {
    const dirent* E = readdir(D);
    if (!E) break;
    if (E->d_name[0] == '.') continue;
    const ssize_t n = readlinkat(dirfd(D), E->d_name, Target, sizeof Target - 1);
    if (n < 9 || std::memcmp(Target, "socket:[", 8) != 0) continue;
    Target[n] = 0;
    Done = Found(std::strtoull(Target + 8, nullptr, 10));
  }
  closedir(D);
  return Done;
}

}  // namespace

std::vector<uint64_t> SocketsOfProcess(pid_t Pid) {
  std::vector<uint64_t> Out;
  EachSocketOf(Pid, [&](uint64_t Inode) {
    Out.push_back(Inode);
    return false;
  });
  return Out;
}

pid_t ProcessHoldingSocket(uint64_t Inode) {
  if (Inode == 0) return 0;
  DIR* Proc = opendir("/proc");
  if (!Proc) return 0;
  pid_t Found = 0;
  while (const dirent* E = readdir(Proc)) {
    char* End = nullptr;
    const long P = std::strtol(E->d_name, &End, 10);
    if (P > 0 && !*End && EachSocketOf(pid_t(P), [&](uint64_t I) { return I == Inode; })) {
      Found = pid_t(P);
      break;
    }
  }
  closedir(Proc);
  return Found;
}

bool TcpPeerHasClosed(int Fd) {
  pollfd P{Fd, POLLIN | POLLRDHUP, 0};
  return poll(&P, 1, 0) == 1 && (P.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool TcpPeerIsLoopback(int Fd) {
  sockaddr_storage Local{}, Remote{};
  if (!Addresses(Fd, Local, Remote)) return false;
  if (Remote.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(Remote).sin_addr.s_addr) >> 24) == 127;
  if (Remote.ss_family != AF_INET6) return false;
  const in6_addr& A = reinterpret_cast<const sockaddr_in6&>(Remote).sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&A) || (IN6_IS_ADDR_V4MAPPED(&A) && A.s6_addr[12] == 127);
}

}  // namespace kw
