// The owner of the other end of a loopback connection, from the kernel's socket table: this user's, another
// user's, and one still waiting in the listener's queue.
#include "platform/KWPeerOwner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
