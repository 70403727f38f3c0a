// The client socket against a scripted proxy that answers as each case says: the bytes the socket sends,
// replies no real proxy gives, NTLM rounds checked against libntlm, reply limits and Close from another thread.
#include <gtest/gtest.h>
#include <ntlm.h>

#include <chrono>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/foundation/KWUtils.h"
#include "net/KWSockets.h"
#include "tests/net/NetTestSupport.h"
#include "tests/net/SocketTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// What the scripted proxy received, one entry per piece a script notes.
class TRecorder {
public:
  // Handlers run on the server's threads while the test body goes on, so the list is changed under
  // the lock.
  void Note(const std::string& S) {
    std::lock_guard<std::mutex> l(FLock);
    FItems.push_back(S);
  }
  // Returns a copy taken under the lock, so a caller can index and compare it while a handler is
  // still adding pieces.
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> l(FLock);
    return FItems;
  }

private:
  std::mutex FLock;
  std::vector<std::string> FItems;
};

// Keeps the connection open after a scripted reply and serves as the echo server behind the
// tunnel. It ends when the peer closes, when receiving fails or when a write fails.
void EchoRest(int Fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(Fd, buf, sizeof buf, 0);
    if (n <= 0 || !WriteAll(Fd, buf, size_t(n))) return;
  }
}

std::string Bytes(std::initializer_list<int> L) {
  std::string s;
  // Appending byte by byte keeps zeros, which a conversion from a C string would cut off. Taking
  // int lets a list hold values such as 0xFF without a narrowing error.
  for (int b : L) s += char(b);
  return s;
}

// Network order, high byte first: port 8080 is 0x1F90 and gives the bytes 0x1F, 0x90.
std::string PortBytes(int Port) { return Bytes({(Port >> 8) & 0xFF, Port & 0xFF}); }

// A socket that goes only through the configured proxy; the server port is closed, so the direct step fails.
void AimAtProxy(TProxyClientSocket& S, int ProxyPort, TPROXYVersion Kind) {
  Aim(S, FreePort(), true, ProxyPort, Kind);
}

// ---------------------------------------------------------------------------------------------------
// SOCKS
// ---------------------------------------------------------------------------------------------------

TEST(ScriptedSocks4, RequestBytesAndReplyChecks) {
  struct TCase {
    const char* Name;
    std::string Reply;
    TErrorCode Expected;
  };
  // A SOCKS 4 reply has eight bytes: a zero, the result code, then port and address. Code 90 means
  // granted, and the second case shows that it does not count when the first byte is wrong.
  const TCase cases[] = {
      {"granted", Bytes({0, 90, 0, 0, 0, 0, 0, 0}), 0},
      {"version byte not 0, even with 90", Bytes({1, 90, 0, 0, 0, 0, 0, 0}), SOCKS4_ERROR_INVALID_VERSION},
      {"rejected", Bytes({0, 91, 0, 0, 0, 0, 0, 0}), SOCKS4_ERROR},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Declared before the proxy, and so destroyed after it, because the handler keeps a reference
    // to it.
    TRecorder rec;
    TLoopbackServer proxy([&](int Fd) {
      // 13 bytes for this request: version, command, two port bytes and four address bytes make 8,
      // the name "user" adds 4 and its closing zero 1.
      rec.Note(ReadExactly(Fd, 8 + 4 + 1));  // header, "user", zero
      WriteAll(Fd, c.Reply);
      EchoRest(Fd);
    });
    TProxyClientSocket s;
    AimAtProxy(s, proxy.Port(), TPROXYVersion::SOCKS_4);
    s.SetUserName("user");
    EXPECT_EQ(s.Open(), c.Expected) << s.ConnectionLog();
    // Each connection notes one piece, so this also shows that a refused request is not sent to
    // the proxy again.
    ASSERT_EQ(rec.Items().size(), 1u);
    EXPECT_EQ(rec.Items()[0], Bytes({4, 1}) + PortBytes(s.Port()) + Bytes({127, 0, 0, 1}) + "user" + Bytes({0}));
    if (c.Expected == 0) EXPECT_TRUE(EchoRound(s));
  }
}

TEST(ScriptedSocks4, UnresolvableNames) {
  TRecorder rec;
  TLoopbackServer proxy([&](int Fd) {
    // The zero is added as a char, since a literal would lose it in the conversion. Reading up to
    // it covers the whole 4A request, because the host name comes last.
    rec.Note(ReadUntil(Fd, std::string("no-such-host.invalid") + '\0'));
    WriteAll(Fd, Bytes({0, 90, 0, 0, 0, 0, 0, 0}));
    EchoRest(Fd);
  });
  // SOCKS 4 gives up before sending anything.
  TProxyClientSocket s4;
  AimAtProxy(s4, proxy.Port(), TPROXYVersion::SOCKS_4);
  s4.SetHost("no-such-host.invalid");
  // The connection to the proxy is made before the name is resolved, so the handler runs for this
  // socket too, but finds no request to read.
  EXPECT_EQ(s4.Open(), SOCKS_ERROR_RESOLVING_HOST);
  EXPECT_TRUE(LogHas(s4.ConnectionLog(), "Connection failed: SOCKS: Cannot resolve the host (30007)"));
  EXPECT_TRUE(LogHas(s4.ConnectionLog(), "User name for proxy server is empty"));

  // SOCKS 4A falls back to the form in which the proxy resolves the name.
  TProxyClientSocket s4a;
  AimAtProxy(s4a, proxy.Port(), TPROXYVersion::SOCKS_4A);
  s4a.SetHost("no-such-host.invalid");
  s4a.SetUserName("u");
  ASSERT_EQ(s4a.Open(), 0) << s4a.ConnectionLog();
  EXPECT_TRUE(EchoRound(s4a));
  const std::vector<std::string> got = rec.Items();
  // The first socket's connection may have left an entry of its own, so the request of the second
  // is looked up at the end of the list rather than by a fixed index.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), Bytes({4, 1}) + PortBytes(s4a.Port()) + Bytes({0, 0, 0, 1}) + "u" + Bytes({0}) +
                            "no-such-host.invalid" + Bytes({0}));
  EXPECT_TRUE(LogHas(s4a.ConnectionLog(), "Cannot resolve host locally"));
  EXPECT_TRUE(LogHas(s4a.ConnectionLog(), "Resolving host no-such-host.invalid on the proxy server"));
}

TEST(ScriptedSocks4, FourAResolvedLocallyUsesTheFourForm) {
  TRecorder rec;
  TLoopbackServer proxy([&](int Fd) {
    // Eight header bytes and the zero that ends an empty user name. No host name follows, because
    // the address was found locally.
    rec.Note(ReadExactly(Fd, 9));
    WriteAll(Fd, Bytes({0, 90, 0, 0, 0, 0, 0, 0}));
  });
  TProxyClientSocket s;
  AimAtProxy(s, proxy.Port(), TPROXYVersion::SOCKS_4A);
  EXPECT_EQ(s.Open(), 0) << s.ConnectionLog();
  EXPECT_EQ(rec.Items().at(0), Bytes({4, 1}) + PortBytes(s.Port()) + Bytes({127, 0, 0, 1, 0}));
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Host 127.0.0.1 is resolved to 127.0.0.1"));
}

// A SOCKS 5 proxy: greeting answered with Method, then (method 2) the sub-negotiation, then the CONNECT
// request answered with Reply; after that it echoes. What it read is noted piece by piece.
TLoopbackServer::THandler Socks5Script(TRecorder& Rec, std::string Method, std::string Reply, size_t RequestSize,
                                       size_t SubNegotiationSize = 0) {
  // Rec is captured by reference and must outlive the server, while the strings and sizes are
  // copied, since the handler is used after this function has returned.
  return [&Rec, Method, Reply, RequestSize, SubNegotiationSize](int Fd) {
    // The greeting is four bytes: version 5, a count of two, and the methods 0 (no authentication)
    // and 2 (user name and password).
    Rec.Note(ReadExactly(Fd, 4));
    WriteAll(Fd, Method);
    if (Method.size() == 2 && Method[1] == 2) {
      // The size has to be exact. Too small a value would leave bytes to be read as part of the
      // request; too large a value would wait for bytes the client does not send before it has its
      // answer.
      Rec.Note(ReadExactly(Fd, SubNegotiationSize));
      WriteAll(Fd, Bytes({1, 0}));
    }
    // After another answer no request is due, so the handler ends instead of waiting for one.
    if (Method != Bytes({5, 0}) && Method != Bytes({5, 2})) return;
    // An IPv4 request takes 4 + 4 + 2 = 10 bytes. One with a domain name takes 4 + 1 + length + 2,
    // which is 7 plus the length of the name.
    Rec.Note(ReadExactly(Fd, RequestSize));
    WriteAll(Fd, Reply);
    EchoRest(Fd);
  };
}

TEST(ScriptedSocks5, RepliesOfEveryAddressTypeLeaveTheStreamClean) {
  struct TCase {
    const char* Name;
    std::string Reply;
    TErrorCode Expected;
  };
  const std::string v6(16, '\x01');
  // The length of a reply depends on its address type: 4 + 4 + 2 = 10 bytes for IPv4, 4 + 1 + 13 +
  // 2 = 20 for this domain and 4 + 16 + 2 = 22 for IPv6. With type 9 the client cannot know the
  // length, so it has to give up. A refusal with code 5 becomes 30010 + 5 = 30015.
  const TCase cases[] = {
      {"IPv4 bound address", Bytes({5, 0, 0, 1, 10, 1, 2, 3, 0x1F, 0x90}), 0},
      {"domain bound address", Bytes({5, 0, 0, 3, 13}) + "proxy.example" + Bytes({0x1F, 0x90}), 0},
      {"IPv6 bound address", Bytes({5, 0, 0, 4}) + v6 + Bytes({0x1F, 0x90}), 0},
      {"unknown address type", Bytes({5, 0, 0, 9, 0, 0}), SOCKS5_ERROR_ADDRESS_TYPE},
      {"connection refused", Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), 30015},
      {"general failure", Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), 30011},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecorder rec;
    TLoopbackServer proxy(Socks5Script(rec, Bytes({5, 0}), c.Reply, 10));
    TProxyClientSocket s;
    AimAtProxy(s, proxy.Port(), TPROXYVersion::SOCKS_5);
    EXPECT_EQ(s.Open(), c.Expected) << s.ConnectionLog();
    const std::vector<std::string> got = rec.Items();
    ASSERT_EQ(got.size(), 2u);
    // Both methods are offered although no user name is set, so the proxy is the one that chooses.
    EXPECT_EQ(got[0], Bytes({5, 2, 0, 2}));
    EXPECT_EQ(got[1], Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(s.Port()));
    // The first bytes after the reply are the server's, not the rest of the reply.
    if (c.Expected == 0) EXPECT_TRUE(EchoRound(s, 1000));
  }
}

TEST(ScriptedSocks5, GreetingAnswers) {
  struct TCase {
    const char* Name;
    std::string Method;
    TErrorCode Expected;
  };
  // 0xFF is the answer of a proxy that accepts none of the offered methods. Method 1 is a valid
  // number, but the client offered just 0 and 2, and this gets an error code of its own.
  const TCase cases[] = {
      {"no acceptable method", Bytes({5, 0xFF}), SOCKS_ERROR_CANT_CONNECT},
      {"wrong version", Bytes({4, 0}), SOCKS_ERROR_CANT_CONNECT},
      {"method not offered", Bytes({5, 1}), SOCKS5_ERROR_AUT_METHOD_NOT_SUPPORTED},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecorder rec;
    // The empty reply and the size 0 are not used, because the script ends after each of these
    // greeting answers.
    TLoopbackServer proxy(Socks5Script(rec, c.Method, {}, 0));
    TProxyClientSocket s;
    AimAtProxy(s, proxy.Port(), TPROXYVersion::SOCKS_5);
    EXPECT_EQ(s.Open(), c.Expected) << s.ConnectionLog();
  }
}

TEST(ScriptedSocks5, SubNegotiationAndDomainRequestBytes) {
  struct TCase {
    const char* Name;
    std::string User, Password, Packet;
    const char* Warning;
  };
  // The packet is the version 1, then each field behind its length byte. An empty field keeps its
  // length byte as 0, so "" with "pw" gives 1, 0, 2, 'p', 'w'. Empty fields bring a warning in the
  // log and are sent all the same.
  const TCase cases[] = {
      {"both fields", "alice", "pw", Bytes({1, 5}) + "alice" + Bytes({2}) + "pw", nullptr},
      {"empty password", "alice", "", Bytes({1, 5}) + "alice" + Bytes({0}), "Warning: password is empty"},
      {"empty user name", "", "pw", Bytes({1, 0, 2}) + "pw", "Warning: user name is empty"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecorder rec;
    const std::string host = "localhost";
    TLoopbackServer proxy(Socks5Script(rec, Bytes({5, 2}), Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}), 7 + host.size(),
                                       c.Packet.size()));
    TProxyClientSocket s;
    AimAtProxy(s, proxy.Port(), TPROXYVersion::SOCKS_5);
    s.SetHost(host);
    s.SetUseProxyToResolveHost(true);
    s.SetUserName(c.User);
    s.SetUserPassword(c.Password);
    EXPECT_EQ(s.Open(), 0) << s.ConnectionLog();
    const std::vector<std::string> got = rec.Items();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], c.Packet);
    // With resolving left to the proxy the request has address type 3, then the length byte, the
    // name and the port. For "localhost" that is 4 + 1 + 9 + 2 = 16 bytes.
    EXPECT_EQ(got[2], Bytes({5, 1, 0, 3, int(host.size())}) + host + PortBytes(s.Port()));
    if (c.Warning) EXPECT_TRUE(LogHas(s.ConnectionLog(), c.Warning));
    // The empty password is left out, because searching for an empty string succeeds at position 0
    // and the check would fail.
    if (!c.Password.empty()) EXPECT_EQ(s.ConnectionLog().find(c.Password), std::string::npos);
  }
}

TEST(ScriptedSocks5, NameLongerThanTheLengthByteIsRefused) {
  TRecorder rec;
  // The script waits for one byte of a request. When the client hangs up instead, it notes an
  // empty piece, which is how the test sees that nothing was sent.
  TLoopbackServer proxy(Socks5Script(rec, Bytes({5, 0}), Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}), 1));
  TProxyClientSocket s;
  AimAtProxy(s, proxy.Port(), TPROXYVersion::SOCKS_5);
  // 250 + 8 = 258 characters, more than the 255 that one length byte can hold.
  s.SetHost(std::string(250, 'a') + ".example");
  s.SetUseProxyToResolveHost(true);
  EXPECT_EQ(s.Open(), SOCKS_ERROR_RESOLVING_HOST) << s.ConnectionLog();
  const std::vector<std::string> got = rec.Items();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "");  // nothing after the greeting
}

// ---------------------------------------------------------------------------------------------------
// HTTP CONNECT
// ---------------------------------------------------------------------------------------------------

std::string ConnectRequest(int Port, const std::string& Extra = {}) {
  // Extra goes between the fixed headers and the empty line, so each header passed in it must
  // bring its own CRLF. The comparison with this text is exact, including the order of the
  // headers.
  return "CONNECT 127.0.0.1:" + std::to_string(Port) +
         " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: KestrelwynClient\r\nProxy-Connection: keep-alive\r\n"
         "Connection: keep-alive\r\n" + Extra + "\r\n";
}

TEST(ScriptedHTTP, RepliesNoRealProxyGives) {
  struct TCase {
    const char* Name;
    std::string Reply;
    TErrorCode Expected;
    std::string StatusLine;
  };
  // StatusLine is what HTTPResponse must hold afterwards. It is set as soon as the first line has
  // been read to its CRLF, so a fault in a later header still leaves it filled, while a bare LF in
  // the first line leaves it empty. Statuses map to 31000 plus the number, as 502 to 31502, but
  // 407 has its own code.
  const TCase cases[] = {
      {"200 without body or length", "HTTP/1.0 200 Connection established\r\n\r\n", 0,
       "HTTP/1.0 200 Connection established"},
      {"chunked body skipped whole",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", 0, "HTTP/1.1 200 OK"},
      {"body of a given length skipped", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", 0, "HTTP/1.1 200 OK"},
      {"bare LF ends the status line", "HTTP/1.0 200 OK\n\n", HTTP_ERROR_BAD_RESPONSE, ""},
      {"bare LF ends a header line", "HTTP/1.0 200 OK\r\nServer: x\n\r\n", HTTP_ERROR_BAD_RESPONSE, "HTTP/1.0 200 OK"},
      {"status other than 200", "HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", 31502,
       "HTTP/1.0 502 Bad Gateway"},
      {"407 without a login handler", "HTTP/1.0 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n",
       HTTP_ERROR_AUTH_REQUIRED, "HTTP/1.0 407 Auth"},
      {"status line that is not one", "garbage\r\n\r\n", HTTP_ERROR_INTERNAL_FAILURE, "garbage"},
      {"peer closes inside the reply", "HTTP/1.0 200 OK\r\nServ", WSAECONNRESET, "HTTP/1.0 200 OK"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecorder rec;
    TLoopbackServer proxy([&](int Fd) {
      rec.Note(ReadUntil(Fd, "\r\n\r\n"));
      WriteAll(Fd, c.Reply);
      // Returning here ends the connection in the middle of a header, which the client has to
      // report as a reset.
      if (c.Expected == WSAECONNRESET) return;
      EchoRest(Fd);
    });
    TProxyClientSocket s;
    AimAtProxy(s, proxy.Port(), TPROXYVersion::HTTP_PROXY);
    EXPECT_EQ(s.Open(), c.Expected) << s.ConnectionLog();
    EXPECT_EQ(s.HTTPResponse(), c.StatusLine);
    ASSERT_FALSE(rec.Items().empty());
    EXPECT_EQ(rec.Items()[0], ConnectRequest(s.Port()));
    // A part of the body left unread would arrive before the echoed data and spoil the comparison.
    if (c.Expected == 0) EXPECT_TRUE(EchoRound(s, 1000));
  }
}

TEST(ScriptedHTTP, BytesBehindTheReplyBelongToTheTunnel) {
  TLoopbackServer proxy([&](int Fd) {
    ReadUntil(Fd, "\r\n\r\n");
    // Header, three body bytes and five tunnel bytes leave in one write. The client must stop
    // exactly after "abc": reading further would swallow the start of "HELLO".
    WriteAll(Fd, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcHELLO");
  });
  TProxyClientSocket s;
  AimAtProxy(s, proxy.Port(), TPROXYVersion::HTTP_PROXY);
  ASSERT_EQ(s.Open(), 0) << s.ConnectionLog();
  Integer count = 0;
  EXPECT_EQ(s.Available(count), 0);
  std::string got(5, '\0');
  ASSERT_EQ(s.Receive(got.data(), 5), 0);
  EXPECT_EQ(got, "HELLO");
}

TEST(ScriptedHTTP, AuthenticationSchemes) {
  // NTLM and Basic offered: Basic is used on a new connection. Digest alone: 40141.
  TRecorder rec;
  // Counts connections, not requests. A client that sent its second request on the first
  // connection would get it echoed back instead of the 200.
  std::atomic<int> round{0};
  TLoopbackServer proxy([&](int Fd) {
    const int n = round++;
    rec.Note(ReadUntil(Fd, "\r\n\r\n"));
    if (n == 0)
      WriteAll(Fd, "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
                   "Proxy-Authenticate: Basic realm=\"corp\", charset=\"UTF-8\"\r\nContent-Length: 0\r\n\r\n");
    else
      WriteAll(Fd, "HTTP/1.0 200 OK\r\n\r\n");
    EchoRest(Fd);
  });
  TProxyClientSocket s;
  AimAtProxy(s, proxy.Port(), TPROXYVersion::HTTP_PROXY);
  std::string realm;
  s.OnProxyLogin = [&](TProxyClientSocket*, const std::string&, const std::string& Realm, std::string& User,
                       std::string& Pwd, bool&, bool&) {
    realm = Realm;
    User = "carol";
    // The colon is deliberate in effect: Basic joins name and password with a colon, and the first
    // one separates them, so a password may contain more.
    Pwd = "pa:ss";
  };
  ASSERT_EQ(s.Open(), 0) << s.ConnectionLog();
  // The quotes are dropped and the charset parameter behind the comma is not taken into the realm.
  EXPECT_EQ(realm, "corp");
  const std::string basic = BASE64EncodeData("carol:pa:ss", 11);
  ASSERT_EQ(rec.Items().size(), 2u);
  // The credentials change nothing but one additional header; the rest of the request equals the
  // first one.
  EXPECT_EQ(rec.Items()[1], ConnectRequest(s.Port(), "Proxy-Authorization: Basic " + basic + "\r\n"));
  EXPECT_EQ(s.ConnectionLog().find(basic), std::string::npos);
  EXPECT_EQ(s.ConnectionLog().find("pa:ss"), std::string::npos);
  s.Close();

  TLoopbackServer digest([&](int Fd) {
    ReadUntil(Fd, "\r\n\r\n");
    WriteAll(Fd, "HTTP/1.0 407 Auth\r\nProxy-Authenticate: Digest realm=\"x\", nonce=\"1\"\r\n\r\n");
  });
  // The login handler from above is still set, so this error comes from the scheme and not from
  // having nobody to ask.
  AimAtProxy(s, digest.Port(), TPROXYVersion::HTTP_PROXY);
  EXPECT_EQ(s.Open(), ERROR_UNSUPPORTED_AUTH_SCHEME) << s.ConnectionLog();
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Unsupported authorization scheme"));
  // The code has no text of its own, so the log shows the general wording with the number.
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connection result: Unknown error (40141)"));
}

// Little-endian field of an NTLM message.
uint32_t Le(const std::string& M, size_t At, size_t Bytes) {
  uint32_t v = 0;
  // Bytes beyond the end of the message count as zero instead of being read. The cast to uint8_t
  // comes first, so that a byte above 127 is not sign-extended. For the bytes 0x10, 0x27 the
  // result is 0x2710, or 10000.
  for (size_t i = 0; i < Bytes && At + i < M.size(); ++i) v |= uint32_t(uint8_t(M[At + i])) << (8 * i);
  return v;
}

// Collects six bits per character and gives out a byte whenever eight are there. "TlRM" has the
// values 19, 37, 17 and 12, and yields "NTL". Padding and characters outside the alphabet are
// skipped, so this does not tell whether the text was well formed.
std::string Unbase64(const std::string& T) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : T) {
    const char* p = std::strchr(BASE64Alphabet, c);
    // The test for a zero character is needed because strchr finds the terminator of the alphabet
    // and would return a pointer for it.
    if (c == '=' || !p || !c) continue;
    // Old bits are not cleared; they move out at the top of the unsigned value, and the mask below
    // takes just the eight that are due.
    acc = (acc << 6) | uint32_t(p - BASE64Alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Takes the first place where the name and ": " occur, matching case and not checking for the
// start of a line, so the full header name has to be passed. The result is empty when the header
// is absent.
std::string HeaderValue(const std::string& Request, const std::string& Name) {
  const size_t at = Request.find(Name + ": ");
  if (at == std::string::npos) return {};
  const size_t start = at + Name.size() + 2;
  return Request.substr(start, Request.find("\r\n", start) - start);
}

TEST(ScriptedHTTP, NTLMRoundCheckedAgainstLibntlm) {
  TEnvGuard env;
  // The challenge header carries no realm, and the login handler is expected to receive this
  // domain in its place.
  env.Set("USERDOMAIN", "CORP");
  const std::string user = "dave", password = "Ntlm-Secret1";
  // Known bytes make the response predictable. They stand at offset 8 + 16 = 24 of the message
  // below, whose full size of 8 + 16 + 8 + 16 = 48 is also the offset given for the empty target
  // name.
  const uint8_t challengeData[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // A type-2 message: signature, type, empty target name, flags (Unicode, NTLM), the challenge, reserved.
  std::string type2 = std::string("NTLMSSP\0", 8) + Bytes({2, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0, 0x05, 0x02, 0, 0}) +
                      std::string(reinterpret_cast<const char*>(challengeData), 8) + std::string(16, '\0');
  TRecorder rec;
  std::atomic<int> connections{0};
  TLoopbackServer proxy([&](int Fd) {
    // The first connection just announces the scheme and ends. The later rounds must share one
    // connection, since NTLM ties the challenge and its answer to it.
    if (connections++ == 0) {
      rec.Note(ReadUntil(Fd, "\r\n\r\n"));
      WriteAll(Fd, "HTTP/1.0 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // One connection for type 1, the challenge and type 3.
    rec.Note(ReadUntil(Fd, "\r\n\r\n"));
    // The body of five bytes has to be skipped before type 3 is sent; otherwise "abcde" would
    // stand in front of the next status line.
    WriteAll(Fd, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + BASE64EncodeData(type2.data(), Integer(type2.size())) +
                     "\r\nContent-Length: 5\r\n\r\nabcde");
    rec.Note(ReadUntil(Fd, "\r\n\r\n"));
    WriteAll(Fd, "HTTP/1.1 200 OK\r\n\r\n");
    EchoRest(Fd);
  });
  TProxyClientSocket s;
  AimAtProxy(s, proxy.Port(), TPROXYVersion::HTTP_PROXY);
  std::string realm;
  s.OnProxyLogin = [&](TProxyClientSocket*, const std::string&, const std::string& Realm, std::string& User,
                       std::string& Pwd, bool&, bool&) {
    realm = Realm;
    User = user;
    Pwd = password;
  };
  ASSERT_EQ(s.Open(), 0) << s.ConnectionLog();
  EXPECT_TRUE(EchoRound(s));
  EXPECT_EQ(realm, "CORP");
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connected to proxy server, NTLM authorization"));

  const std::vector<std::string> got = rec.Items();
  // One request without credentials, one with type 1 and one with type 3.
  ASSERT_EQ(got.size(), 3u);
  const std::string h1 = HeaderValue(got[1], "Proxy-Authorization"), h3 = HeaderValue(got[2], "Proxy-Authorization");
  ASSERT_EQ(h1.rfind("NTLM ", 0), 0u) << got[1];
  ASSERT_EQ(h3.rfind("NTLM ", 0), 0u) << got[2];
  const std::string type1 = Unbase64(h1.substr(5)), type3 = Unbase64(h3.substr(5));
  EXPECT_EQ(type1.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(Le(type1, 8, 4), 1u);
  // The fixed part of type 3 is 64 bytes: signature 8, type 4, six field descriptors of 8 each and
  // flags 4. It has to be there before lengths and offsets are read from it.
  ASSERT_GE(type3.size(), 64u);
  EXPECT_EQ(type3.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(Le(type3, 8, 4), 3u);
  // The user name field (length at 36, offset at 40), UTF-16LE.
  const std::string userField = type3.substr(Le(type3, 40, 4), Le(type3, 36, 2));
  std::string user16;
  // For ASCII letters UTF-16LE is the letter followed by a zero byte, so no conversion routine is
  // needed.
  for (char c : user) user16 += std::string{c, '\0'};
  EXPECT_EQ(userField, user16);
  // The NT response (length at 20, offset at 24) is the one the library makes for this password and challenge.
  uint8_t expected[24];
  // Computed from the password and the challenge alone, with no random part, so the bytes can be
  // compared directly.
  ntlm_smb_nt_encrypt(password.c_str(), challengeData, expected);
  ASSERT_EQ(Le(type3, 20, 2), 24u);
  EXPECT_EQ(type3.substr(Le(type3, 24, 4), 24), std::string(reinterpret_cast<char*>(expected), 24));
  // The LM field carries the NT response too: no LM hash of the password is sent.
  ASSERT_EQ(Le(type3, 12, 2), 24u);
  EXPECT_EQ(type3.substr(Le(type3, 16, 4), 24), std::string(reinterpret_cast<char*>(expected), 24));
  EXPECT_EQ(s.ConnectionLog().find(password), std::string::npos);
}

TEST(ScriptedHTTP, BrokenNTLMChallengesFail) {
  const std::string challenges[] = {
      "NTLM !!not-base64!!",
      "NTLM " + BASE64EncodeData("short", 5),
      // A domain field that points past the message.
      "NTLM " + [] {
        // The domain field claims 200 bytes at offset 0x2710 = 10000, while the message has 8 + 12
        // + 36 = 56. The length must be checked against the message before the field is used.
        std::string m = std::string("NTLMSSP\0", 8) + Bytes({2, 0, 0, 0, 200, 0, 200, 0, 0x10, 0x27, 0, 0}) +
                        std::string(36, '\0');
        return BASE64EncodeData(m.data(), Integer(m.size()));
      }(),
      "Basic realm=\"x\"",
  };
  for (const std::string& ch : challenges) {
    SCOPED_TRACE(ch);
    std::atomic<int> connections{0};
    TLoopbackServer proxy([&](int Fd) {
      ReadUntil(Fd, "\r\n\r\n");
      if (connections++ == 0) {
        WriteAll(Fd, "HTTP/1.0 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      WriteAll(Fd, "HTTP/1.0 407 Auth\r\nProxy-Authenticate: " + ch + "\r\nContent-Length: 0\r\n\r\n");
      // Holds the connection until the client hangs up, so the error comes from the challenge and
      // not from an early close.
      ReadUntil(Fd, "\r\n\r\n");
    });
    TProxyClientSocket s;
    AimAtProxy(s, proxy.Port(), TPROXYVersion::HTTP_PROXY);
    s.OnProxyLogin = [&](TProxyClientSocket*, const std::string&, const std::string&, std::string& User,
                         std::string& Pwd, bool&, bool&) {
      User = "u";
      Pwd = "p";
    };
    // Text that does not decode, a message that is too short, a field out of range and a change of
    // scheme in mid-handshake all end in the same code.
    EXPECT_EQ(s.Open(), ERROR_UNEXPECTED_RESPONSE) << s.ConnectionLog();
  }
}

// ---------------------------------------------------------------------------------------------------
// Limits of the reply and Close from another thread
// ---------------------------------------------------------------------------------------------------

TEST(ScriptedHTTP, ReplyHeaderIsCappedAndTimedAsAWhole) {
  // A header line that never ends, sent at once: refused at the cap, not read for ever.
  TLoopbackServer flood([&](int Fd) {
    ReadUntil(Fd, "\r\n\r\n");
    WriteAll(Fd, "HTTP/1.0 200 OK\r\nX-Long: " + std::string(MAX_HTTP_REPLY_HEADER + 10, 'x'));
    // Keeps the connection open, so the refusal has to come from the cap and not from the peer's
    // close.
    EchoRest(Fd);
  });
  TProxyClientSocket s;
  AimAtProxy(s, flood.Port(), TPROXYVersion::HTTP_PROXY);
  // The log may hold much of the long header, so the failure message shows just its beginning.
  EXPECT_EQ(s.Open(), HTTP_ERROR_BAD_RESPONSE) << s.ConnectionLog().substr(0, 2000);

  // A reply that trickles a byte every 50 ms without ever ending a line: the time-out covers the whole
  // reply, although every single wait sees data.
  std::atomic<bool> stop{false};
  TLoopbackServer trickle([&](int Fd) {
    ReadUntil(Fd, "\r\n\r\n");
    WriteAll(Fd, "HTTP/1.0 200 OK\r\nX: ");
    while (!stop && WriteAll(Fd, "y")) usleep(50000);
  });
  AimAtProxy(s, trickle.Port(), TPROXYVersion::HTTP_PROXY);
  // At one byte every 50 ms, about 20 bytes arrive within this second. A limit that started anew
  // with each byte would not run out.
  s.SetTimeOut(1000);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Open(), WSAETIMEDOUT) << s.ConnectionLog();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Leaves room for a slow machine and for the direct attempt on the closed port that follows the
  // proxy's failure.
  EXPECT_LT(secs, 3.0);
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connection failed: Connection timed out (10060)")) << s.ConnectionLog();
  stop = true;
}

TEST(ScriptedClose, CloseFromAnotherThreadEndsAConnectOnASilentProxy) {
  for (TPROXYVersion kind : {TPROXYVersion::HTTP_PROXY, TPROXYVersion::SOCKS_5, TPROXYVersion::SOCKS_4}) {
    SCOPED_TRACE(int(kind));
    std::atomic<bool> stop{false};
    TLoopbackServer silent([&](int Fd) {
      // Four bytes are the whole SOCKS 5 greeting and the start of the longer SOCKS 4 and HTTP
      // requests, so one handler serves all three kinds.
      ReadExactly(Fd, 4);
      while (!stop) usleep(10000);  // reads the request, never answers
    });
    TProxyClientSocket s;
    AimAtProxy(s, silent.Port(), kind);
    // With a minute to wait, an end within the limit below has to come from Close and not from the
    // time-out.
    s.SetTimeOut(60000);
    // Switched on so that the later check of the log means something: detection would otherwise
    // not be due at all.
    s.SetAutoProxy(true);
    auto result = std::async(std::launch::async, [&] { return s.Open(); });
    // Gives Open time to connect, send its request and settle into waiting for the reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    s.Close();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.5);
    const TErrorCode r = result.get();
    EXPECT_NE(r, 0);
    // The proxy's own error stands; auto-detection and the direct step are skipped.
    EXPECT_FALSE(LogHas(s.ConnectionLog(), "Automatically detecting proxy server")) << s.ConnectionLog();
    EXPECT_FALSE(LogHas(s.ConnectionLog(), "Connecting directly"));
    EXPECT_FALSE(s.IsOpen());
    // Lets the handler leave its loop before the server is destroyed at the end of this round.
    stop = true;
  }
}

}  // namespace

namespace {

// A listener whose queue is full and which never accepts: further connects wait in the SYN stage.
class TFullListener {
public:
  // Listens on a port chosen by the system, with the smallest queue, and starts four connects that
  // nobody accepts. They fill the queue, so the next client's connect stays pending instead of
  // succeeding or being refused.
  TFullListener() {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(FListen, 0);
    socklen_t len = sizeof sa;
    // The port was bound as 0, so the number the system picked has to be read back before the
    // fillers can connect to it.
    getsockname(FListen, reinterpret_cast<sockaddr*>(&sa), &len);
    FPort = ntohs(sa.sin_port);
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because a filler that finds the queue full would otherwise hang the
      // constructor.
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      FFillers.push_back(fd);
    }
    // Lets the handshakes of the fillers settle, so that the queue is full before a test connects.
    usleep(100000);
  }
  ~TFullListener() {
    for (int fd : FFillers) close(fd);
    close(FListen);
  }
  int Port() const { return FPort; }

private:
  int FListen = -1, FPort = 0;
  // The fillers stay open for the life of the object, and the destructor closes them before the
  // listener.
  std::vector<int> FFillers;
};

TEST(ScriptedClose, CloseDuringTheDirectConnectGivesConnectionLost) {
  TFullListener server;
  TProxyClientSocket s;
  Aim(s, server.Port());
  auto result = std::async(std::launch::async, [&] { return s.Open(); });
  // Waiting half a second without a result shows that the connect is really pending, so the Close
  // below falls into it and not before or after it.
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "the connect did not hang";
  s.Close();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(result.get(), ERROR_CONNECTION_LOST);
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connection result: Connection lost (40035)")) << s.ConnectionLog();
}

}  // namespace

namespace {

TEST(SocketReaderWriter, WaitsAvailableAndDisconnect) {
  // Holds the server back until the test has finished its checks on a socket with nothing to read.
  std::atomic<bool> send{false};
  TLoopbackServer server([&](int Fd) {
    while (!send) usleep(5000);
    WriteAll(Fd, "abc");
    usleep(100000);
    // Ends the sending direction alone, so the client sees the end of the stream while the
    // connection is still up on its side. The pause before it keeps the data and the end apart.
    shutdown(Fd, SHUT_WR);
    ReadExactly(Fd, 1);
  });
  TProxyClientSocket s;
  Aim(s, server.Port());
  ASSERT_EQ(s.Open(), 0);
  TFiredEvent fired;
  // The return value is 0 for a time-out as well; what happened is told by the last argument. The
  // -1 stands for no additional descriptor.
  EXPECT_EQ(s.WaitForData(-1, 50, fired), 0);
  EXPECT_EQ(fired, TFiredEvent::feTimeOut);
  // An eventfd created with the count 1 is readable at once, so the wait ends through it although
  // the socket is quiet.
  const int extra = eventfd(1, EFD_CLOEXEC);
  EXPECT_EQ(s.WaitForData(extra, 1000, fired), 0);
  EXPECT_EQ(fired, TFiredEvent::feEvent);
  close(extra);
  // Starts as true, so the check after the call shows that the call itself wrote false.
  bool closed = true;
  EXPECT_EQ(s.CheckForDisconnect(closed), 0);
  EXPECT_FALSE(closed);

  send = true;
  EXPECT_EQ(s.WaitForData(-1, 5000, fired), 0);
  EXPECT_EQ(fired, TFiredEvent::feSocket);
  usleep(50000);
  Integer count = 0;
  EXPECT_EQ(s.Available(count), 0);
  EXPECT_EQ(count, 3);
  // One byte more than is received, and zeroed, so the text is terminated for the string
  // comparison.
  char buf[4] = {};
  EXPECT_EQ(s.Receive(buf, 3), 0);
  EXPECT_STREQ(buf, "abc");
  // The end of the stream comes about 100 ms after the data, so it is polled, 100 times 10 ms at
  // most.
  for (int i = 0; i < 100 && !closed; ++i) {
    usleep(10000);
    EXPECT_EQ(s.CheckForDisconnect(closed), 0);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(s.Receive(buf, 1), ERROR_CONNECTION_CLOSED);
  s.Close();
  // The codes differ by who closed: the peer's close gives ERROR_CONNECTION_CLOSED, a call after
  // the socket's own Close gives WSAENOTSOCK.
  EXPECT_EQ(s.Receive(buf, 1), WSAENOTSOCK);
}

}  // namespace

namespace {

// A close from another thread ends the calls that use the socket at once, but gives the number up only when
// the last of them has returned: until then no file or socket the process opens can get it, nor a call's bytes.
TEST(SocketReaderWriter, CloseFromAnotherThreadGivesTheNumberUpAfterTheCallsUsingIt) {
  TLoopbackServer silent([](int Fd) {
    char b = 0;
    while (recv(Fd, &b, 1, 0) > 0) {}  // takes what comes, never answers
  });
  TProxyClientSocket s;
  Aim(s, silent.Port());
  ASSERT_EQ(s.Open(), 0);
  // A call under way: the request sent, the reply awaited. Nothing but the socket orders the two threads (the
  // flag is relaxed), so a close that does not wait for the call races with it: the thread sanitizer says so.
  std::atomic<bool> sent{false};
  auto call = std::async(std::launch::async, [&] {
    const TErrorCode r = s.Send("ping", 4);
    sent.store(true, std::memory_order_relaxed);
    char reply = 0;
    return std::make_pair(r, s.Receive(&reply, 1));
  });
  while (!sent.load(std::memory_order_relaxed)) usleep(1000);
  // Time for the other thread to get from setting the flag into the blocking Receive.
  usleep(50000);
  s.Close();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the close left the call waiting";
  const auto [sendResult, receiveResult] = call.get();
  EXPECT_EQ(sendResult, 0);
  // A call already waiting when Close comes sees a closed connection. A call that starts
  // afterwards, like the Send below, finds no socket.
  EXPECT_EQ(receiveResult, ERROR_CONNECTION_CLOSED);
  EXPECT_EQ(s.Send("late", 4), WSAENOTSOCK);

  // A hold is such a call: through another thread's close its number still names the socket, shut down, and
  // a file opened meanwhile gets another number; the hold's end closes it.
  TProxyClientSocket t;
  Aim(t, silent.Port());
  ASSERT_EQ(t.Open(), 0);
  // Accepting creates a descriptor in this same process. Both connections, that of s and that of
  // t, must be accepted first, with up to 500 times 10 ms allowed for it.
  for (int i = 0; i < 500 && silent.Accepted() < 2; ++i) usleep(10000);  // no accept may take the number later
  ASSERT_EQ(silent.Accepted(), 2);
  int number = -1;
  t.WithHandle([&](int Fd) {
    number = Fd;
    struct stat before {};
    ASSERT_EQ(fstat(Fd, &before), 0);
    // The closing thread is joined inside the hold, so Close has to return without waiting for the
    // hold to end; if it waited, both threads would be stuck.
    std::thread([&] { t.Close(); }).join();
    // The system gives out the lowest free number, so a descriptor closed too early could come
    // back here as this file.
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_NE(other, Fd);
    close(other);
    struct stat after {};
    EXPECT_EQ(fstat(Fd, &after), 0);
    // An equal inode number shows that the descriptor still names the same socket and not
    // something opened in its place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    char b = 0;
    // A result of 0 is the end of the stream. On a socket that is open and quiet this call would
    // return -1 at once.
    EXPECT_EQ(recv(Fd, &b, 1, MSG_DONTWAIT), 0) << "not shut down";
  });
  // Asking for the descriptor's flags changes nothing and fails when the number is not open.
  EXPECT_EQ(fcntl(number, F_GETFD), -1) << "the hold's end did not close it";
}

}  // namespace
