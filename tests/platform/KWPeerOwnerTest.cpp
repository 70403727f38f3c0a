// The owner of the other end of a loopback connection, from the kernel's socket table: this user's, another
// user's, and one still waiting in the listener's queue; and the process holding it, among one user's.
#include "platform/KWPeerOwner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/common/OtherUser.h"

using namespace kw;
using namespace kwtest;

namespace {

struct TListener {
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in At{};
  TListener() {
    At.sin_family = AF_INET;
    At.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof At;
    bind(Fd, reinterpret_cast<sockaddr*>(&At), sizeof At);
    listen(Fd, 8);
    getsockname(Fd, reinterpret_cast<sockaddr*>(&At), &Len);
  }
  ~TListener() { close(Fd); }
  int Connect() const {
    const int C = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return connect(C, reinterpret_cast<const sockaddr*>(&At), sizeof At) == 0 ? C : (close(C), -1);
  }
};

}  // namespace

TEST(PeerOwner, BothEndsOfALoopbackConnectionOfThisUser) {
  TListener L;
  const int C = L.Connect();
  ASSERT_GE(C, 0);
  EXPECT_TRUE(TcpPeerIsLoopback(C));
  // Not accepted yet: no process owns the server's end, whatever uid the kernel files it under.
  EXPECT_EQ(TcpPeerOwner(C), std::nullopt);
  int S = -1;
  std::thread Later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    S = accept(L.Fd, nullptr, nullptr);
  });
  EXPECT_EQ(TcpPeerOwner(C, 5000), geteuid()) << "waited for the accept";
  Later.join();
  EXPECT_EQ(TcpPeerOwner(S), geteuid()) << "the connecting end";
  EXPECT_FALSE(TcpPeerHasClosed(C));
  close(S);
  EXPECT_EQ(TcpPeerOwner(C, 5000), std::nullopt) << "closed: no process holds it, none will";
  EXPECT_TRUE(TcpPeerHasClosed(C));
  close(C);
}

TEST(PeerOwner, AConnectionMadeByAnotherUser) {
  TOtherUser Other;
  KW_REQUIRE(Other.Why());
  TListener L;
  const std::vector<int> Theirs = Other.Make(
      +[](int* Fds, int, int Port) {
        sockaddr_in To{};
        To.sin_family = AF_INET;
        To.sin_port = htons(uint16_t(Port));
        To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Fds[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return connect(Fds[0], reinterpret_cast<const sockaddr*>(&To), sizeof To) == 0 ? 1 : 0;
      },
      ntohs(L.At.sin_port));
  ASSERT_EQ(Theirs.size(), 1u);
  const int S = accept(L.Fd, nullptr, nullptr);
  EXPECT_EQ(TcpPeerOwner(S), Other.Uid());
  EXPECT_EQ(TcpPeerOwner(Theirs[0]), geteuid()) << "accepted here";
  close(S);
  close(Theirs[0]);
}

// The process at the other end of a loopback connection, looked for among the processes of one user: found
// with its group and start, within the bound on what is read, and never among another user's processes.
TEST(PeerOwner, TheProcessHoldingASocketIsFoundAmongItsUsersProcessesOnly) {
  TListener L;
  const pid_t Parent = getpid();
  const pid_t Child = fork();
  if (Child == 0) {
    if (getppid() != Parent) _exit(0);
    const int C = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(C, reinterpret_cast<const sockaddr*>(&L.At), sizeof L.At) != 0) _exit(1);
    char B;
    (void)!read(C, &B, 1);  // until the test ends the connection
    _exit(0);
  }
  ASSERT_GT(Child, 0);
  const int S = accept4(L.Fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(S, 0);
  const std::optional<TTcpPeer> Peer = TcpPeer(S);
  ASSERT_TRUE(Peer);
  ASSERT_EQ(Peer->Uid, geteuid());

  TSocketSearch Search;
  Search.Uid = geteuid();
  const TSocketHolders Held = FindSocketHolders({Peer->Inode}, Search);
  ASSERT_EQ(Held.Found.count(Peer->Inode), 1u);
  const TProcessInfo& P = Held.Found.at(Peer->Inode);
  EXPECT_EQ(P.Pid, Child);
  EXPECT_EQ(P.Group, getpgrp());
  EXPECT_EQ(P.Uid, geteuid());
  const std::optional<TProcessInfo> Self = ProcessInfo(getpid(), geteuid());
  ASSERT_TRUE(Self);
  EXPECT_GE(P.Started, Self->Started) << "started after the test";
  EXPECT_LE(P.Started, TicksSinceBoot());
  const std::optional<TProcessInfo> Again = ProcessInfo(Child, geteuid());
  ASSERT_TRUE(Again);
  EXPECT_EQ(Again->Started, P.Started);

  // Nothing read: nothing found, and the look says it was cut short.
  Search.MaxDescriptors = 0;
  const TSocketHolders None = FindSocketHolders({Peer->Inode}, Search);
  EXPECT_TRUE(None.Found.empty());
  EXPECT_FALSE(None.Complete);

  close(S);
  waitpid(Child, nullptr, 0);
  EXPECT_EQ(ProcessInfo(Child, geteuid()), std::nullopt) << "ended";
}

TEST(PeerOwner, AnotherUsersProcessIsNeverLookedInto) {
  TOtherUser Other;
  KW_REQUIRE(Other.Why());
  TListener L;
  // The other user's process connects and holds its end until the test ends it.
  const int Done = Other.Start(
      +[](int Port, int Out) {
        sockaddr_in To{};
        To.sin_family = AF_INET;
        To.sin_port = htons(uint16_t(Port));
        To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int C = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(C, reinterpret_cast<const sockaddr*>(&To), sizeof To) != 0) return;
        char B;
        (void)!read(Out, &B, 1);
      },
      ntohs(L.At.sin_port));
  ASSERT_GE(Done, 0);
  const int S = accept4(L.Fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(S, 0);
  const std::optional<TTcpPeer> Peer = TcpPeer(S);
  ASSERT_TRUE(Peer);
  ASSERT_EQ(Peer->Uid, Other.Uid());

  TSocketSearch Search;
  Search.Uid = geteuid();
  const TSocketHolders Mine = FindSocketHolders({Peer->Inode}, Search);
  EXPECT_TRUE(Mine.Found.empty()) << "not among this user's processes, even as root";
  EXPECT_TRUE(Mine.Complete);
  Search.Uid = Other.Uid();
  const TSocketHolders Theirs = FindSocketHolders({Peer->Inode}, Search);
  ASSERT_EQ(Theirs.Found.count(Peer->Inode), 1u) << "among that user's own";
  const TProcessInfo& P = Theirs.Found.at(Peer->Inode);
  EXPECT_EQ(P.Uid, Other.Uid());
  EXPECT_EQ(ProcessInfo(P.Pid, geteuid()), std::nullopt);
  EXPECT_TRUE(ProcessInfo(P.Pid, Other.Uid()));
  close(S);
  close(Done);
}
