#include "platform/KWPeerOwner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <unordered_set>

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

// Closes a descriptor when it goes.
struct TFd {
  int Fd = -1;
  explicit TFd(int F) : Fd(F) {}
  ~TFd() {
    if (Fd >= 0) close(Fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

// The process whose /proc folder is open as Dir, when it is one of user Uid (its folder's owner is the
// process's effective user, whatever may be read of it): its stat line is "pid (name) state ppid pgrp ..."
// (the name may hold anything, the last ')' ends it) with its start time in field 22.
std::optional<TProcessInfo> InfoOf(int Dir, pid_t Pid, uid_t Uid) {
  struct stat St {};
  if (fstat(Dir, &St) != 0 || St.st_uid != Uid) return std::nullopt;
  const TFd Stat(openat(Dir, "stat", O_RDONLY | O_CLOEXEC));
  if (Stat.Fd < 0) return std::nullopt;
  char Line[1024];
  const ssize_t n = read(Stat.Fd, Line, sizeof Line - 1);
  if (n <= 0) return std::nullopt;
  Line[n] = 0;
  const char* At = std::strrchr(Line, ')');
  if (!At) return std::nullopt;
  TProcessInfo I;
  I.Pid = Pid;
  I.Uid = St.st_uid;
  // Fields 3 (state) to 22 follow, one space before each.
  for (int Field = 3; Field <= 22; ++Field) {
    At = std::strchr(At + 1, ' ');
    if (!At) return std::nullopt;
    if (Field == 5) I.Group = pid_t(std::strtol(At + 1, nullptr, 10));
    if (Field == 22) I.Started = std::strtoull(At + 1, nullptr, 10);
  }
  return I;
}

// The last process id handed out (in this process's pid namespace); 0 when it cannot be read.
pid_t LastPid(int Proc) {
  const TFd F(openat(Proc, "sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC));
  char B[32];
  const ssize_t n = F.Fd >= 0 ? read(F.Fd, B, sizeof B - 1) : -1;
  if (n <= 0) return 0;
  B[n] = 0;
  return pid_t(std::strtol(B, nullptr, 10));
}

// The processor time the calling thread has used, in milliseconds.
int64_t ThreadMs() {
  timespec T{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return int64_t(T.tv_sec) * 1000 + T.tv_nsec / 1000000;
}

int OpenProcess(int Proc, pid_t Pid) {
  const std::string Name = std::to_string(Pid);
  return openat(Proc, Name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

std::optional<TProcessInfo> ProcessInfo(pid_t Pid, uid_t Uid) {
  if (Pid <= 0) return std::nullopt;
  const TFd Proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Proc.Fd < 0) return std::nullopt;
  const TFd Own(OpenProcess(Proc.Fd, Pid));
  return Own.Fd < 0 ? std::nullopt : InfoOf(Own.Fd, Pid, Uid);
}

uint64_t TicksPerSecond() {
  static const uint64_t Ticks = [] {
    const long T = sysconf(_SC_CLK_TCK);
    return T > 0 ? uint64_t(T) : uint64_t(100);
  }();
  return Ticks;
}

uint64_t TicksSinceBoot() {
  timespec T{};
  clock_gettime(CLOCK_BOOTTIME, &T);
  return uint64_t(T.tv_sec) * TicksPerSecond() + uint64_t(T.tv_nsec) * TicksPerSecond() / 1000000000u;
}

TSocketHolders FindSocketHolders(const std::vector<uint64_t>& Inodes, const TSocketSearch& Search) {
  TSocketHolders Out;
  std::unordered_set<uint64_t> Left(Inodes.begin(), Inodes.end());
  Left.erase(0);
  const TFd Proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Left.empty() || Proc.Fd < 0) {
    Out.Complete = Left.empty();
    return Out;
  }
  // The order of the looks: the newest processes (ids are handed out upwards from the last one given, and
  // come round) by turns with the ones given first; a process started for the connection is found among the
  // first, and so is a long-lived one found before, whatever else runs.
  std::vector<pid_t> Newest;
  if (DIR* D = fdopendir(dup(Proc.Fd))) {
    while (const dirent* E = readdir(D)) {
      char* End = nullptr;
      const long P = std::strtol(E->d_name, &End, 10);
      if (P > 0 && !*End) Newest.push_back(pid_t(P));
    }
    closedir(D);
  }
  const pid_t Last = LastPid(Proc.Fd);
  std::sort(Newest.begin(), Newest.end(),
            [Last](pid_t A, pid_t B) { return (A <= Last) != (B <= Last) ? A <= Last : A > B; });
  std::vector<pid_t> Order;
  std::unordered_set<pid_t> Seen;
  const std::vector<pid_t>* Sources[] = {&Search.First, &Newest};
  for (size_t i = 0; i < std::max(Search.First.size(), Newest.size()); ++i)
    for (const std::vector<pid_t>* From : Sources)
      if (i < From->size() && (*From)[i] > 0 && Seen.insert((*From)[i]).second) Order.push_back((*From)[i]);

  const int64_t Deadline = ThreadMs() + Search.MaxMs;
  size_t Read = 0;
  bool CutShort = false;
  for (const pid_t P : Order) {
    if (Left.empty()) break;
    if (ThreadMs() >= Deadline) {
      CutShort = true;
      break;
    }
    const TFd Dir(OpenProcess(Proc.Fd, P));
    if (Dir.Fd < 0) continue;
    // Another user's process: passed over before anything in it is read.
    const std::optional<TProcessInfo> Info = InfoOf(Dir.Fd, P, Search.Uid);
    if (!Info) continue;
    const int FdDir = openat(Dir.Fd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* D = FdDir >= 0 ? fdopendir(FdDir) : nullptr;
    if (!D) {
      if (FdDir >= 0) close(FdDir);
      continue;
    }
    char Target[64];
    while (!Left.empty()) {
      if (Read >= Search.MaxDescriptors || (Read % 256 == 0 && ThreadMs() >= Deadline)) {
        CutShort = true;
        break;
      }
      const dirent* E = readdir(D);
      if (!E) break;
      if (E->d_name[0] == '.') continue;
      ++Read;
      const ssize_t n = readlinkat(dirfd(D), E->d_name, Target, sizeof Target - 1);
      if (n < 9 || std::memcmp(Target, "socket:[", 8) != 0) continue;
      Target[n] = 0;
      const uint64_t Inode = std::strtoull(Target + 8, nullptr, 10);
      if (!Left.count(Inode)) continue;
      Out.Found[Inode] = *Info;
      Left.erase(Inode);
    }
    closedir(D);
    if (CutShort) break;
  }
  Out.Complete = Left.empty() || !CutShort;
  return Out;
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
