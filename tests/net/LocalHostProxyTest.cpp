// A server on this machine is never reached through a proxy, whatever the environment or the settings name:
// a proxy elsewhere would reach its own loopback, and only a direct connection lets the client see who runs
// the server before the account goes out. Hosts elsewhere still go through the proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "net/KWProxy.h"
#include "net/KWSockets.h"
#include "tests/common/OtherUser.h"
#include "tests/net/PacketPeer.h"
#include "tests/net/SocketTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// An HTTP CONNECT proxy: notes each request line and tunnels to the requested port on 127.0.0.1, whatever
// host the request names (so a name elsewhere ends at a local test server too).
class TConnectProxy : public TLoopbackServer {
public:
  TConnectProxy()
      : TLoopbackServer([this](int Fd) {
          const std::string Head = ReadUntil(Fd, "\r\n\r\n");
          const std::string Line = Head.substr(0, Head.find("\r\n"));
          {
            std::lock_guard<std::mutex> L(FLock);
            FRequests.push_back(Line);
          }
          const size_t Colon = Line.rfind(':'), Blank = Line.rfind(' ');
          if (Line.rfind("CONNECT ", 0) != 0 || Colon == std::string::npos || Blank <= Colon) return;
          sockaddr_in To{};
          To.sin_family = AF_INET;
          To.sin_port = htons(uint16_t(std::stoi(Line.substr(Colon + 1, Blank - Colon - 1))));
          To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const int Up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (connect(Up, reinterpret_cast<const sockaddr*>(&To), sizeof To) != 0) {
            WriteAll(Fd, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
            close(Up);
            return;
          }
          WriteAll(Fd, "HTTP/1.1 200 Connection established\r\n\r\n");
          pollfd P[2] = {{Fd, POLLIN, 0}, {Up, POLLIN, 0}};
          char B[65536];
          for (bool Open = true; Open && poll(P, 2, 20000) > 0;)
            for (int i = 0; i < 2 && Open; ++i) {
              if (!P[i].revents) continue;
              const ssize_t n = recv(P[i].fd, B, sizeof B, 0);
              Open = n > 0 && WriteAll(P[1 - i].fd, B, size_t(n));
            }
          close(Up);
        }) {}
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> L(FLock);
    return FRequests;
  }

private:
  std::mutex FLock;
  std::vector<std::string> FRequests;
};

std::string OwnHostName() {
  char Name[256] = {};
  return gethostname(Name, sizeof Name - 1) == 0 ? std::string(Name) : std::string();
}

// Whether Name resolves to a loopback address at all.
bool ResolvesToLoopback(const std::string& Name) {
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  addrinfo* List = nullptr;
  if (Name.empty() || getaddrinfo(Name.c_str(), nullptr, &Hints, &List) != 0) return false;
  bool Loop = false;
  for (addrinfo* p = List; p; p = p->ai_next)
    Loop = Loop || (ntohl(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  freeaddrinfo(List);
  return Loop;
}

TEST(LocalHosts, AreTheLoopbackAddressesAndNamesOfThisMachine) {
  struct {
    const char* Host;
    bool Local;
  } Cases[] = {{"127.0.0.1", true},     {"127.3.2.1", true},         {"::1", true},
               {"[::1]", true},         {"::ffff:127.0.0.1", true},  {"0.0.0.0", true},
               {"localhost", true},     {"LocalHost", true},         {"kw.localhost", true},
               {"localhost.", true},    {"10.1.2.3", false},         {"192.0.2.7", false},
               {"2001:db8::1", false},  {"no-such-host.invalid", false}, {"", false},
               {"localhost.example.invalid", false}};
  for (const auto& C : Cases) EXPECT_EQ(IsLocalHost(C.Host), C.Local) << C.Host;
  const std::string Own = OwnHostName();
  if (ResolvesToLoopback(Own)) EXPECT_TRUE(IsLocalHost(Own)) << Own;
}

// With a proxy in the environment and auto-detection on (the defaults), a local target goes directly and
// the proxy sees nothing; a target elsewhere still goes through it.
TEST(LocalHosts, NeverGoThroughTheProxyOfTheEnvironment) {
  TEnvGuard Env;
  TEchoServer Echo;
  TConnectProxy Proxy;
  Env.Set("https_proxy", "http://127.0.0.1:" + std::to_string(Proxy.Port()));
  std::vector<std::string> Hosts = {"127.0.0.1", "localhost"};
  if (const std::string Own = OwnHostName(); ResolvesToLoopback(Own)) Hosts.push_back(Own);
  for (const std::string& Host : Hosts) {
    SCOPED_TRACE(Host);
    TProxyClientSocket S;
    Aim(S, Echo.Port());
    S.SetHost(Host);
    S.SetAutoProxy(true);
    ASSERT_EQ(S.Open(), 0) << S.ConnectionLog();
    EXPECT_TRUE(S.Direct()) << S.ConnectionLog();
    EXPECT_TRUE(EchoRound(S));
    EXPECT_TRUE(LogHas(S.ConnectionLog(), "Connecting directly")) << S.ConnectionLog();
    S.Close();
  }
  EXPECT_EQ(Proxy.Accepted(), 0);

  // no_proxy keeps a host elsewhere off the proxy as well.
  Env.Set("no_proxy", "kw-remote.invalid");
  {
    TProxyClientSocket S;
    Aim(S, Echo.Port());
    S.SetHost("kw-remote.invalid");
    S.SetAutoProxy(true);
    EXPECT_NE(S.Open(), 0) << "it does not resolve, and no proxy is asked";
    EXPECT_EQ(Proxy.Accepted(), 0);
  }
  unsetenv("no_proxy");

  TProxyClientSocket S;
  Aim(S, Echo.Port());
  S.SetHost("kw-remote.invalid");
  S.SetAutoProxy(true);
  ASSERT_EQ(S.Open(), 0) << S.ConnectionLog();
  EXPECT_FALSE(S.Direct());
  EXPECT_TRUE(EchoRound(S));
  EXPECT_EQ(Proxy.Requests(),
            (std::vector<std::string>{"CONNECT kw-remote.invalid:" + std::to_string(Echo.Port()) + " HTTP/1.0"}));
}

// Another user listens on the port of a local server that stopped. A proxy in the environment, or one the
// settings name, would carry the account to it unseen; the client goes directly, sees who listens, and sends
// nothing.
TEST(LocalHosts, TheAccountNeverGoesThroughAProxyToAnotherUserOnALocalPort) {
  TOtherUser Other;
  KW_REQUIRE(Other.Why());
  const int Port = FreePort();
  const int Control = Other.Start(
      +[](int Port, int Out) {
        const int L = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int One = 1;
        setsockopt(L, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
        sockaddr_in At{};
        At.sin_family = AF_INET;
        At.sin_port = htons(uint16_t(Port));
        At.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(L, reinterpret_cast<const sockaddr*>(&At), sizeof At) != 0 || listen(L, 8) != 0) return;
        if (write(Out, "L", 1) != 1) return;
        for (int Fd; (Fd = accept4(L, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          TOtherUser::SendFd(Out, Fd);
          close(Fd);
        }
      },
      Port);
  ASSERT_EQ(TOtherUser::ReadFrom(Control, 1, 10000), "L");
  // This test plays the other user's stand-in server on each connection it accepted.
  std::mutex Lock;
  std::string Captured;
  std::atomic<bool> Stop{false};
  std::thread StandIn([&] {
    while (!Stop) {
      pollfd P{Control, POLLIN, 0};
      if (poll(&P, 1, 100) <= 0) continue;
      const int Fd = TOtherUser::ReceiveFd(Control);
      if (Fd < 0) return;
      TPacketPeer Peer(Fd);
      TFrame Hello;
      kw::net::TKWAuthenticationPacket A{};
      if (Peer.AnswerHello(Hello) && Peer.ReadSignIn(A)) {
        std::lock_guard<std::mutex> G(Lock);
        Captured += kw::net::GetText(A.UserPass, sizeof A.UserPass) + " ";
      }
      close(Fd);
    }
  });

  TEnvGuard Env;
  TConnectProxy Proxy;
  Env.Set("https_proxy", "http://127.0.0.1:" + std::to_string(Proxy.Port()));
  for (const bool Configured : {false, true}) {
    SCOPED_TRACE(Configured ? "the proxy of the settings" : "the proxy of the environment");
    TTestDispatcher D;
    kw::net::TKWCommonClientConnection C(D);
    C.SetHost("127.0.0.1");
    C.SetPort(Port);
    C.SetUseProxy(Configured);
    C.SetProxyHost("127.0.0.1");
    C.SetProxyPort(Proxy.Port());
    C.SetPROXYVersion(TPROXYVersion::HTTP_PROXY);
    C.SetUserEmail("ann@localhost");
    C.SetUserPassword("account-secret-7");
    C.SetTimeOut(10000);
    TErrorCode Error = 0;
    C.OnError = [&](auto*, TErrorCode Code) { Error = Code; };
    C.Open();
    D.RunUntil([&] { return C.GetAuthenticated() || Error != 0; }, 30000);
    EXPECT_EQ(Error, ERROR_KW_ACCESS_DENIED) << C.GetConnectionLog();
    EXPECT_FALSE(C.GetAuthenticated());
    C.Close();
    EXPECT_NE(C.GetConnectionLog().find("does not run as this user"), std::string::npos) << C.GetConnectionLog();
  }
  EXPECT_TRUE(Proxy.Requests().empty()) << Proxy.Requests().front();
  Stop = true;
  StandIn.join();
  close(Control);
  std::lock_guard<std::mutex> G(Lock);
  EXPECT_EQ(Captured, "") << "the other user got the account";
}

}  // namespace
