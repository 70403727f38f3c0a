// The client socket against real proxies started on loopback: dante (SOCKS 4 and 5), microsocks (SOCKS 5
// with user name and password) and tinyproxy (HTTP CONNECT, Basic authentication), each with an echo server
// behind it.
#include <gtest/gtest.h>

#include "engine/foundation/KWUtils.h"
#include "net/KWSockets.h"
#include "tests/common/Require.h"
#include "tests/net/NetTestSupport.h"
#include "tests/net/SocketTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// Wraps an expected list in a call, because a braced list cannot be a macro argument on its own:
// the preprocessor splits it at its commas, while commas inside a call's parentheses stay
// together.
std::vector<std::string> Lines(std::initializer_list<std::string> L) { return L; }

TEST(ProxyClientSocketDirect, ConnectsAndLogsEachStep) {
  TEchoServer echo;
  TProxyClientSocket s;
  Aim(s, echo.Port());
  ASSERT_EQ(s.Open(), 0) << s.ConnectionLog();
  EXPECT_TRUE(EchoRound(s));
  const std::string p = std::to_string(echo.Port());
  // The whole log is compared, so an extra, absent or reordered line fails the test. An address
  // that is already numeric still goes through the resolving step and its two log lines.
  EXPECT_EQ(LogLines(s.ConnectionLog()),
            Lines({"Connecting to server 127.0.0.1:" + p, "Connecting directly", "Resolving host 127.0.0.1 locally",
                   "Host 127.0.0.1 resolved to 127.0.0.1", "Connection result: OK"}));
  // A second Open while open does nothing; settings are frozen until Close.
  EXPECT_EQ(s.Open(), 0);
  // A setter called while the socket is open is ignored without an error, so the getter has to be
  // read back to notice it. The same call after Close takes effect.
  s.SetHost("elsewhere");
  EXPECT_EQ(s.Host(), "127.0.0.1");
  s.Close();
  s.SetHost("elsewhere");
  EXPECT_EQ(s.Host(), "elsewhere");
}

TEST(ProxyClientSocketDirect, FailuresGiveTheWinSockCodeAndItsText) {
  TProxyClientSocket s;
  Aim(s, FreePort());  // nothing listens there
  EXPECT_EQ(s.Open(), 10061);
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connection result: Connection refused (10061)")) << s.ConnectionLog();
  EXPECT_FALSE(s.IsOpen());

  // The failed Open left the socket closed, so the host can be changed here without a Close. The
  // .invalid domain is reserved, so no name server should resolve it.
  s.SetHost("no-such-host.invalid");
  EXPECT_EQ(s.Open(), 11001);
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connection result: Host is not found (11001)")) << s.ConnectionLog();
}

class RealProxies : public ::testing::Test {
protected:
  // Runs before each test of the fixture, so the tools are asked for before a test starts its
  // proxy.
  void SetUp() override { KW_REQUIRE_TOOLS("danted", "microsocks", "tinyproxy"); }
};

TEST_F(RealProxies, DanteSocks4And5) {
  TEchoServer echo;
  TRealProxy dante(TRealProxy::Dante, echo.Port());
  ASSERT_TRUE(dante.Ready()) << dante.Log();
  const std::string p = std::to_string(echo.Port()), d = std::to_string(dante.Port());
  // The part of the log both SOCKS versions share. Its two resolving lines are about the proxy's
  // own address; the resolving lines added later are about the target, and look the same because
  // both are on loopback.
  const std::vector<std::string> head = {"Connecting to server 127.0.0.1:" + p, "Connecting to proxy server 127.0.0.1:" + d,
                                         "Resolving host 127.0.0.1 locally", "Host 127.0.0.1 resolved to 127.0.0.1",
                                         "Connected to proxy server"};
  {
    TProxyClientSocket s;
    Aim(s, echo.Port(), true, dante.Port(), TPROXYVersion::SOCKS_4);
    // Without a user name SOCKS 4 logs an additional line saying that it is empty, and the exact
    // comparison below would fail.
    s.SetUserName("someone");
    ASSERT_EQ(s.Open(), 0) << s.ConnectionLog() << dante.Log();
    EXPECT_TRUE(EchoRound(s));
    std::vector<std::string> want = head;
    for (const char* l : {"Protocol SOCKS 4", "Host 127.0.0.1 resolved to 127.0.0.1", "Sending request",
                          "Outgoing connection requested", "Proxy response received", "Connection result: OK"})
      want.push_back(l);
    EXPECT_EQ(LogLines(s.ConnectionLog()), want);
  }
  {
    TProxyClientSocket s;
    Aim(s, echo.Port(), true, dante.Port(), TPROXYVersion::SOCKS_5);
    ASSERT_EQ(s.Open(), 0) << s.ConnectionLog() << dante.Log();
    EXPECT_TRUE(EchoRound(s, 1 << 20));
    std::vector<std::string> want = head;
    // SOCKS 5 has two exchanges, the greeting and the request, so the pair "Receiving response"
    // and "SOCKS 5 response received" is expected twice. The target is resolved between them,
    // after the authentication method is settled.
    for (const char* l : {"Protocol SOCKS 5", "Sending authentication request", "Receiving response",
                          "SOCKS 5 response received", "Authentication is not required", "Resolving host 127.0.0.1 locally",
                          "Host 127.0.0.1 resolved to 127.0.0.1", "Sending request", "Receiving response",
                          "SOCKS 5 response received", "Connection result: OK"})
      want.push_back(l);
    EXPECT_EQ(LogLines(s.ConnectionLog()), want);
  }
  {
    // The proxy resolves the name: the domain form of the request.
    TProxyClientSocket s;
    Aim(s, echo.Port(), true, dante.Port(), TPROXYVersion::SOCKS_5);
    s.SetHost("localhost");
    s.SetUseProxyToResolveHost(true);
    ASSERT_EQ(s.Open(), 0) << s.ConnectionLog() << dante.Log();
    EXPECT_TRUE(EchoRound(s));
    EXPECT_TRUE(LogHas(s.ConnectionLog(), "Resolving host localhost on the proxy server"));
  }
  {
    // A target port the rules block: reply code 2 of SOCKS 5, 91 of SOCKS 4; the direct way fails too, and
    // the proxy's error is what Open reports.
    TProxyClientSocket s;
    Aim(s, FreePort(), true, dante.Port(), TPROXYVersion::SOCKS_5);
    // The code is 30010 plus the reply byte of the proxy: reply 2 gives 30012, just as replies 1
    // and 5 give 30011 and 30015 in the scripted tests.
    EXPECT_EQ(s.Open(), 30012) << s.ConnectionLog();
    EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connection failed: SOCKS: Connection is not allowed by rules (30012)"));
    // Just the version changes; the blocked port stays, so the same refusal is now seen through
    // SOCKS 4, which has a single general error for it.
    s.SetPROXYVersion(TPROXYVersion::SOCKS_4);
    EXPECT_EQ(s.Open(), SOCKS4_ERROR) << s.ConnectionLog();
  }
}

TEST_F(RealProxies, MicroSocksUserAndPassword) {
  TEchoServer echo;
  const std::string password = "s3cret-Pa55";
  TRealProxy ms(TRealProxy::MicroSocks, echo.Port(), "alice", password);
  ASSERT_TRUE(ms.Ready()) << ms.Log();
  TProxyClientSocket s;
  std::vector<TProxySocketConnectEvent> events;
  // Collects the events in the order they are raised, so the comparison below checks their
  // sequence as well as their presence.
  s.OnConnectProgress = [&](TProxyClientSocket*, TProxySocketConnectEvent E) { events.push_back(E); };
  Aim(s, echo.Port(), true, ms.Port(), TPROXYVersion::SOCKS_5);
  s.SetUserName("alice");
  s.SetUserPassword(password);
  ASSERT_EQ(s.Open(), 0) << s.ConnectionLog();
  EXPECT_TRUE(EchoRound(s, 1 << 20));
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Authentication by user name and password"));
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Sending authentication data"));
  EXPECT_EQ(s.ConnectionLog().find(password), std::string::npos);
  using E = TProxySocketConnectEvent;
  // The proxy is looked up and connected first, then come the two authentication events, and the
  // last two belong to the connection to the target.
  EXPECT_EQ(events, (std::vector<E>{E::psceHostLookup, E::psceProxyConnecting, E::psceProxyConnect,
                                    E::psceProxyAuthenticate, E::psceProxyAuthenticated, E::psceConnecting,
                                    E::psceConnect}));
  s.Close();

  // A wrong password, then the direct connection is not tried because auto-detection and the server
  // remain: the proxy's error is what Open reports when the direct way fails too.
  s.SetUserPassword("wrong");
  // A closed port makes the direct attempt fail too. With a listening port the fallback would
  // succeed and Open would return 0, as in the second half of TinyProxyConnect.
  s.SetPort(FreePort());
  EXPECT_EQ(s.Open(), SOCKS5_ERROR_AUTENTIFICATION_FAILED);
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connection failed: SOCKS: Authentication is failed (30267)"))
      << s.ConnectionLog();
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connecting directly"));
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connection result: SOCKS: Authentication is failed (30267)"));
  EXPECT_EQ(s.ConnectionLog().find("wrong"), std::string::npos);
}

TEST_F(RealProxies, TinyProxyConnect) {
  TEchoServer echo;
  TRealProxy tiny(TRealProxy::TinyProxy, echo.Port());
  ASSERT_TRUE(tiny.Ready()) << tiny.Log();
  TProxyClientSocket s;
  Aim(s, echo.Port(), true, tiny.Port(), TPROXYVersion::HTTP_PROXY);
  ASSERT_EQ(s.Open(), 0) << s.ConnectionLog() << tiny.Log();
  EXPECT_TRUE(EchoRound(s, 1 << 20));
  // A search with rfind from position 0 can match at the start alone, so this is a prefix test
  // that accepts both HTTP/1.0 and HTTP/1.1.
  EXPECT_EQ(s.HTTPResponse().rfind("HTTP/1.", 0), 0u);
  EXPECT_NE(s.HTTPResponse().find(" 200 "), std::string::npos) << s.HTTPResponse();
  const std::vector<std::string> lines = LogLines(s.ConnectionLog());
  const std::string p = std::to_string(echo.Port()), t = std::to_string(tiny.Port());
  const std::vector<std::string> head = {"Connecting to server 127.0.0.1:" + p, "Connecting to proxy server 127.0.0.1:" + t,
                                         "Resolving host 127.0.0.1 locally", "Host 127.0.0.1 resolved to 127.0.0.1",
                                         "Connected to proxy server", "Protocol HTTP", "Sending \"CONNECT\" request",
                                         "Request posted", "Reading response", "Response: " + s.HTTPResponse()};
  // Keeps the range taken below inside the vector; the extra one is the closing result line. Lines
  // between the head and that last one, if there are any, are not compared.
  ASSERT_GE(lines.size(), head.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(head.size())), head);
  EXPECT_EQ(lines.back(), "Connection result: OK");
  s.Close();

  // A port the proxy does not tunnel to: 403 as 31403, then the direct way, which works.
  TEchoServer other;
  // This second echo server listens, but its port is not the one the proxy was started for. The
  // proxy step therefore fails with 31000 + 403 = 31403, and the direct step can still connect.
  s.SetPort(other.Port());
  EXPECT_EQ(s.Open(), 0);
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connection failed: Proxy Server answer is \"403 Forbidden\" (31403)"))
      << s.ConnectionLog();
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connecting directly"));
}

TEST_F(RealProxies, TinyProxyBasicAuthentication) {
  TEchoServer echo;
  const std::string password = "Pr0xy-pass";
  TRealProxy tiny(TRealProxy::TinyProxy, echo.Port(), "bob", password);
  ASSERT_TRUE(tiny.Ready()) << tiny.Log();
  const std::string secret64 = BASE64EncodeData(("bob:" + password).data(), Integer(5 + password.size()));

  // Without a login handler the 407 is returned as it is.
  TProxyClientSocket s;
  // The target port is closed, so a direct connection cannot succeed and cover the proxy's answer.
  Aim(s, FreePort(), true, tiny.Port(), TPROXYVersion::HTTP_PROXY);
  EXPECT_EQ(s.Open(), HTTP_ERROR_AUTH_REQUIRED);
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Authentication required"));

  // The handler gives the credentials: one more round with Basic, and the tunnel stands.
  int prompts = 0;
  std::string realmSeen, hostSeen;
  // User and Pwd are references: what the handler writes there is what the next round sends. The
  // counter and the two copied strings let the test check how it was called.
  s.OnProxyLogin = [&](TProxyClientSocket*, const std::string& Host, const std::string& Realm, std::string& User,
                       std::string& Pwd, bool&, bool& Cancel) {
    ++prompts;
    hostSeen = Host;
    realmSeen = Realm;
    User = "bob";
    Pwd = password;
    Cancel = false;
  };
  s.SetPort(echo.Port());
  ASSERT_EQ(s.Open(), 0) << s.ConnectionLog() << tiny.Log();
  EXPECT_TRUE(EchoRound(s));
  EXPECT_EQ(prompts, 1);
  // The handler is told the proxy's host and port, not the target's.
  EXPECT_EQ(hostSeen, "127.0.0.1:" + std::to_string(tiny.Port()));
  EXPECT_EQ(realmSeen, "Tinyproxy");  // the quotes of realm="Tinyproxy" dropped
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Trying to query user for login details"));
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connected to proxy server, basic authorization"));
  EXPECT_EQ(s.AutoProxyUser(), "bob");
  EXPECT_EQ(s.ConnectionLog().find(password), std::string::npos);
  EXPECT_EQ(s.ConnectionLog().find(secret64), std::string::npos);
  s.Close();

  // Cancelled prompt: 1223, logged with the fallback text.
  s.OnProxyLogin = [&](TProxyClientSocket*, const std::string&, const std::string&, std::string&, std::string&, bool&,
                       bool& Cancel) { Cancel = true; };
  // Back to a closed port, so that the cancelled login is what Open reports. The port stays in
  // force for the wrong credentials below.
  s.SetPort(FreePort());
  EXPECT_EQ(s.Open(), ERROR_CANCELLED);
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connection canceled"));

  // Wrong credentials: tinyproxy's second answer (401) is returned as it is, with no third round.
  prompts = 0;
  s.OnProxyLogin = [&](TProxyClientSocket*, const std::string&, const std::string&, std::string& User,
                       std::string& Pwd, bool&, bool&) {
    ++prompts;
    User = "bob";
    Pwd = "not-it";
  };
  // The same rule as for 403: 31000 + 401 = 31401. One prompt shows that the refusal does not lead
  // to a second question.
  EXPECT_EQ(s.Open(), 31401);
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(s.ConnectionLog().find("not-it"), std::string::npos);
}

}  // namespace
