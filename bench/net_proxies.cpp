// Connects and echoed bytes through each kind of proxy against the same through a direct connection:
// 1,000 connects (Open and Close) and 100 MB echoed over one connection, with dante (SOCKS 4 and 5),
// microsocks (SOCKS 5 with user name and password) and tinyproxy (HTTP CONNECT) on loopback.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "net/KWSockets.h"
#include "tests/net/NetTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

constexpr int kConnects = 1000;
constexpr size_t kEchoBytes = 100u * 1000 * 1000;

using Clock = std::chrono::steady_clock;

struct TKind {
  const char* Name;
  bool UseProxy;
  TPROXYVersion Version;
  int ProxyPort;
  std::string User, Password;
};

void Aim(TProxyClientSocket& S, const TKind& K, int ServerPort) {
  S.SetHost("127.0.0.1");
  S.SetPort(ServerPort);
  S.SetUseProxy(K.UseProxy);
  S.SetProxyHost("127.0.0.1");
  S.SetProxyPort(K.ProxyPort);
  S.SetPROXYVersion(K.Version);
  S.SetUserName(K.User);
  S.SetUserPassword(K.Password);
  S.SetAutoProxy(false);
  S.SetTimeOut(30000);
}

// Connects per second, or 0 when a connect failed.
double Connects(const TKind& K, int ServerPort) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kConnects; ++i) {
    TProxyClientSocket s;
    Aim(s, K, ServerPort);
    if (const TErrorCode r = s.Open(); r != 0) {
      std::printf("  %s: connect %d failed with %d\n", K.Name, i, r);
      return 0;
    }
    s.Close();
  }
  return kConnects / std::chrono::duration<double>(Clock::now() - t0).count();
}

// MB/s of the bytes sent out and read back at once (a sender thread and the reading thread), 0 on failure.
// The sender stays at most a window ahead: microsocks relays with blocking writes and would stall both
// directions if the two sides filled its buffers at once.
double Echo(const TKind& K, int ServerPort) {
  TProxyClientSocket s;
  Aim(s, K, ServerPort);
  if (s.Open() != 0) return 0;
  std::vector<char> out(256 * 1024), in(256 * 1024);
  for (size_t i = 0; i < out.size(); ++i) out[i] = char(i * 7);
  const auto t0 = Clock::now();
  constexpr size_t kWindow = 1024 * 1024;
  std::atomic<size_t> received{0};
  std::atomic<bool> failed{false};
  TErrorCode sendResult = 0;
  std::thread sender([&] {
    for (size_t sent = 0; sent < kEchoBytes && sendResult == 0; sent += out.size()) {
      while (sent - received.load() > kWindow && !failed) std::this_thread::yield();
      sendResult = s.Send(out.data(), Integer(std::min(out.size(), kEchoBytes - sent)));
    }
  });
  TErrorCode r = 0;
  for (size_t got = 0; got < kEchoBytes && r == 0; got += in.size()) {
    r = s.Receive(in.data(), Integer(std::min(in.size(), kEchoBytes - got)));
    received = got + std::min(in.size(), kEchoBytes - got);
  }
  failed = r != 0;
  sender.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (r != 0 || sendResult != 0) {
    std::printf("  %s: echo failed (%d, %d)\n", K.Name, r, sendResult);
    return 0;
  }
  return kEchoBytes / 1e6 / secs;
}

}  // namespace

int main() {
  TEchoServer echo;
  TRealProxy dante(TRealProxy::Dante, echo.Port());
  TRealProxy ms(TRealProxy::MicroSocks, echo.Port(), "bench", "bench-pw");
  TRealProxy tiny(TRealProxy::TinyProxy, echo.Port());
  if (!dante.Ready() || !ms.Ready() || !tiny.Ready()) {
    std::printf("a proxy did not start (dante %d, microsocks %d, tinyproxy %d)\n", dante.Ready(), ms.Ready(), tiny.Ready());
    return 1;
  }
  const TKind kinds[] = {
      {"direct", false, TPROXYVersion::SOCKS_4, 0, "", ""},
      {"SOCKS 4 (dante)", true, TPROXYVersion::SOCKS_4, dante.Port(), "", ""},
      {"SOCKS 5 (dante)", true, TPROXYVersion::SOCKS_5, dante.Port(), "", ""},
      {"SOCKS 5 user+password (microsocks)", true, TPROXYVersion::SOCKS_5, ms.Port(), "bench", "bench-pw"},
      {"HTTP CONNECT (tinyproxy)", true, TPROXYVersion::HTTP_PROXY, tiny.Port(), "", ""},
  };
  std::printf("%d connects and %zu MB echoed per kind\n", kConnects, kEchoBytes / 1000000);
  std::printf("  %-36s %12s %8s %12s %8s\n", "kind", "connects/s", "ratio", "MB/s", "ratio");
  double directConnects = 0, directMB = 0;
  for (const TKind& k : kinds) {
    const double c = Connects(k, echo.Port());
    const double mb = Echo(k, echo.Port());
    if (!k.UseProxy) {
      directConnects = c;
      directMB = mb;
    }
    std::printf("  %-36s %12.0f %8.2f %12.1f %8.2f\n", k.Name, c, directConnects > 0 ? c / directConnects : 0, mb,
                directMB > 0 ? mb / directMB : 0);
  }
  return 0;
}
