// System proxy detection: the answer table, the resolver helpers, the environment, GNOME's settings (the
// keyfile backend of gsettings in a temporary folder), auto-configuration scripts run by Duktape, and a
// script served by python's http.server that leads the socket to tinyproxy end to end; the bounds of a
// detection (a script that never ends, Close during each slow step).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "net/KWProxy.h"
#include "net/KWSockets.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"
#include "tests/net/NetTestSupport.h"
#include "tests/net/SocketTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

TEST(ProxyAnswer, Table) {
  struct TCase {
    const char* Answer;
    bool Found;
    const char* Host;
    Integer Port;
  };
  const TCase cases[] = {
      {"PROXY h:3128", true, "h", 3128},
      {"PROXY h", true, "h", 8080},
      {"PROXY http=a:80 https=b:443", true, "b", 443},
      {"PROXY http=a:80", true, "a", 80},
      // Semicolons between per-scheme entries, as the system's own proxy text joins them.
      {"PROXY http=a:80;https=b:443", true, "b", 443},
      // The usual script answer: the first PROXY entry counts, the fall-back after ";" does not spoil it.
      {"PROXY h:81; DIRECT", true, "h", 81},
      {"PROXY h:81", true, "h", 81},
      {"DIRECT; PROXY h:82", true, "h", 82},
      {"SOCKS s:1080; PROXY p:3128; DIRECT", true, "p", 3128},
      {"proxy lower:8000", true, "lower", 8000},
      {"PROXY  h : 81 ", true, "h ", 81},
      {"DIRECT", false, "", 0},
      {"AUTODETECT", false, "", 0},
      {"", false, "", 0},
      {"PROXY h:port", false, "", 0},
      {"PROXY h:0", false, "", 0},
      {"PROXY h:70000", false, "", 0},
      {"PROXY :81", false, "", 0},
      {"PROXY ftp=f:21", false, "", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Answer);
    std::string host = "unchanged";
    Integer port = -1;
    EXPECT_EQ(ParseProxyAnswer(c.Answer, host, port), c.Found);
    if (c.Found) {
      EXPECT_EQ(host, c.Host);
      EXPECT_EQ(port, c.Port);
    }
  }
}

TEST(ProxyHelpers, IsInNetAndResolveHostName) {
  EXPECT_TRUE(IsInNet("10.1.2.3", "10.1.0.0", "255.255.0.0"));
  EXPECT_FALSE(IsInNet("10.2.2.3", "10.1.0.0", "255.255.0.0"));
  EXPECT_TRUE(IsInNet("10.1.2.3", "10.1.2.3", "255.255.255.255"));
  EXPECT_FALSE(IsInNet("not-an-address", "10.1.0.0", "255.255.0.0"));
  EXPECT_FALSE(IsInNet("10.1.2.3", "nope", "255.255.0.0"));

  char buf[64];
  DWORD size = sizeof buf;
  EXPECT_EQ(ResolveHostName("192.168.7.9", buf, size), 0u);
  EXPECT_STREQ(buf, "192.168.7.9");
  size = 11;  // the text's length, no room for its zero
  EXPECT_EQ(ResolveHostName("192.168.7.9", buf, size), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 12u);
  size = sizeof buf;
  EXPECT_EQ(ResolveHostName("localhost", buf, size), 0u);
  EXPECT_STREQ(buf, "127.0.0.1");
  size = sizeof buf;
  EXPECT_EQ(ResolveHostName("no-such-host.invalid", buf, size), ERROR_INTERNET_NAME_NOT_RESOLVED);
  EXPECT_TRUE(IsResolvable("localhost"));
  EXPECT_FALSE(IsResolvable("no-such-host.invalid"));
}

TEST(ProxyDetection, Environment) {
  struct TCase {
    std::vector<std::pair<const char*, const char*>> Vars;
    bool Found;
    const char* Host;
    Integer Port;
  };
  const TCase cases[] = {
      {{{"https_proxy", "http://user:pw@h1.example:3128/"}}, true, "h1.example", 3128},
      {{{"HTTPS_PROXY", "h2.example:8000"}}, true, "h2.example", 8000},
      {{{"http_proxy", "http://h3.example"}}, true, "h3.example", 8080},
      {{{"https_proxy", "http://a:1"}, {"http_proxy", "http://b:2"}}, true, "a", 1},
      {{{"all_proxy", "http://h4:9"}}, true, "h4", 9},
      // Proxies that are not plain HTTP proxies are of no use for a CONNECT tunnel.
      {{{"all_proxy", "socks5://s:1080"}}, false, "", 0},
      {{{"https_proxy", "https://tls-proxy:443"}, {"http_proxy", "http://plain:80"}}, true, "plain", 80},
      {{{"https_proxy", "http://h:1"}, {"no_proxy", "localhost,.example.com"}}, false, "", 0},
      {{{"https_proxy", "http://h:1"}, {"no_proxy", "*"}}, false, "", 0},
      {{{"https_proxy", "http://h:1"}, {"no_proxy", "10.0.0.0/8"}}, true, "h", 1},
      {{}, false, "", 0},
  };
  for (const TCase& c : cases) {
    TEnvGuard env;
    std::string trace;
    for (const auto& [n, v] : c.Vars) {
      env.Set(n, v);
      trace += std::string(n) + "=" + v + " ";
    }
    SCOPED_TRACE(trace);
    std::string host;
    Integer port = 0;
    EXPECT_EQ(FindHTTPSorHTTPProxyForURL("https://server.example.com:443", "server.example.com", host, port), c.Found);
    if (c.Found) {
      EXPECT_EQ(host, c.Host);
      EXPECT_EQ(port, c.Port);
    }
  }
}

// GNOME's proxy settings kept by gsettings' keyfile backend in a temporary folder.
class GnomeSettings : public ::testing::Test {
protected:
  void SetUp() override {
    KW_REQUIRE_TOOLS("gsettings");
    KW_REQUIRE(MissingSample("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml"));
    FEnv.Set("XDG_CURRENT_DESKTOP", "GNOME");
    FEnv.Set("GSETTINGS_BACKEND", "keyfile");
    FEnv.Set("XDG_CONFIG_HOME", FDir.Path().string());
  }
  void Gset(const std::string& Schema, const std::string& Key, const std::string& Value) {
    const std::string cmd = "gsettings set " + Quote(Schema) + " " + Quote(Key) + " " + Quote(Value);
    ASSERT_EQ(Shell(cmd), 0) << cmd;
  }
  TEnvGuard FEnv;
  TempDir FDir{"kw-gsettings"};
};

TEST_F(GnomeSettings, ManualProxyAndIgnoredHosts) {
  Gset("org.gnome.system.proxy", "mode", "manual");
  Gset("org.gnome.system.proxy.http", "host", "web.example");
  Gset("org.gnome.system.proxy.http", "port", "8081");
  std::string host;
  Integer port = 0;
  ASSERT_TRUE(FindHTTPSorHTTPProxyForURL("https://srv.example.org:443", "srv.example.org", host, port));
  EXPECT_EQ(host, "web.example");
  EXPECT_EQ(port, 8081);

  Gset("org.gnome.system.proxy.https", "host", "secure.example");
  Gset("org.gnome.system.proxy.https", "port", "3129");
  ASSERT_TRUE(FindHTTPSorHTTPProxyForURL("https://srv.example.org:443", "srv.example.org", host, port));
  EXPECT_EQ(host, "secure.example");
  EXPECT_EQ(port, 3129);

  Gset("org.gnome.system.proxy", "ignore-hosts", "['*.example.org']");
  EXPECT_FALSE(FindHTTPSorHTTPProxyForURL("https://srv.example.org:443", "srv.example.org", host, port));

  // With the desktop's proxy off, the environment speaks.
  Gset("org.gnome.system.proxy", "mode", "none");
  FEnv.Set("https_proxy", "http://env.example:1234");
  ASSERT_TRUE(FindHTTPSorHTTPProxyForURL("https://srv.example.org:443", "srv.example.org", host, port));
  EXPECT_EQ(host, "env.example");
}

TEST(ProxyDetection, KdeSettings) {
  struct TCase {
    const char* Name;
    std::string Settings;
    bool Found;
    const char* Host;
    Integer Port;
  };
  const TCase cases[] = {
      {"manual, KDE's blank before the port", "ProxyType=1\nhttpsProxy=http://k1.example 3128\n", true, "k1.example", 3128},
      {"manual, http only", "ProxyType=1\nhttpProxy=http://k2.example:8000\n", true, "k2.example", 8000},
      {"manual, host bypassed", "ProxyType=1\nhttpsProxy=http://k1 3128\nNoProxyFor=.example.org,localhost\n", false, "", 0},
      {"variables named by the settings", "ProxyType=4\nhttpsProxy=KW_TEST_PROXY\n", true, "fromvar", 99},
      {"no proxy", "ProxyType=0\nhttpsProxy=http://k1 3128\n", false, "", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TEnvGuard env;
    TempDir dir("kw-kde");
    env.Set("XDG_CURRENT_DESKTOP", "KDE");
    env.Set("XDG_CONFIG_HOME", dir.Path().string());
    env.Set("KW_TEST_PROXY", "http://fromvar:99");
    WriteFile(dir.Path() / "kioslaverc", "[Proxy Settings]\n" + c.Settings);
    std::string host;
    Integer port = 0;
    EXPECT_EQ(FindHTTPSorHTTPProxyForURL("https://srv.example.org:443", "srv.example.org", host, port), c.Found);
    if (c.Found) {
      EXPECT_EQ(host, c.Host);
      EXPECT_EQ(port, c.Port);
    }
  }
}

TEST(ProxyScript, UtilityFunctionsAndHelpers) {
  struct TCase {
    const char* Body;  // of FindProxyForURL(url, host)
    const char* Answer;
  };
  const TCase cases[] = {
      {"return 'PROXY ' + host + ':1';", "PROXY www.example.com:1"},
      {"return url;", "https://www.example.com:443"},
      {"return isPlainHostName(host) ? 'A' : 'B';", "B"},
      {"return dnsDomainIs(host, '.example.com') ? 'A' : 'B';", "A"},
      {"return shExpMatch(host, '*.example.*') ? 'A' : 'B';", "A"},
      {"return shExpMatch(host, 'www.?xample.com') ? 'A' : 'B';", "A"},
      {"return shExpMatch('a.b', 'a?c') ? 'A' : 'B';", "B"},
      {"return String(dnsDomainLevels(host));", "2"},
      {"return localHostOrDomainIs('www', 'www.example.com') ? 'A' : 'B';", "A"},
      {"return dnsResolve('localhost');", "127.0.0.1"},
      {"return String(dnsResolve('no-such-host.invalid'));", "null"},
      {"return isResolvable('localhost') ? 'A' : 'B';", "A"},
      {"return isInNet('localhost', '127.0.0.0', '255.0.0.0') ? 'A' : 'B';", "A"},
      {"return isInNet('10.1.2.3', '10.1.0.0', '255.255.0.0') ? 'A' : 'B';", "A"},
      {"return isInNet('10.2.2.3', '10.1.0.0', '255.255.0.0') ? 'A' : 'B';", "B"},
      {"return typeof myIpAddress();", "string"},
      {"return weekdayRange('SUN', 'SAT') ? 'A' : 'B';", "A"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body);
    std::string answer = "unchanged";
    ASSERT_TRUE(RunConfigScript(std::string("function FindProxyForURL(url, host) {") + c.Body + "}",
                                "https://www.example.com:443", "www.example.com", answer));
    EXPECT_EQ(answer, c.Answer);
  }
  // Scripts that fail leave the answer alone.
  for (const char* bad : {"syntax error (", "function FindProxyForURL() { throw 1; }", "var x = 1;",
                          "function FindProxyForURL() { return 5; }",
                          "function FindProxyForURL() { var s = 'x'; for (;;) s = s + s; }"}) {
    SCOPED_TRACE(bad);
    std::string answer = "unchanged";
    EXPECT_FALSE(RunConfigScript(bad, "https://h:1", "h", answer));
    EXPECT_EQ(answer, "unchanged");
  }
}

// python3's http.server on a free loopback port, serving Dir.
class THttpServer {
public:
  explicit THttpServer(const std::filesystem::path& Dir) {
    FPort = FreePort();
    FLog = Dir.parent_path() / ("http-" + std::to_string(FPort) + ".log");
    FProcess = std::make_unique<TChildProcess>(
        std::vector<std::string>{"python3", "-m", "http.server", std::to_string(FPort), "--bind", "127.0.0.1",
                                 "--directory", Dir.string()},
        FLog);
    FReady = WaitForListener(FPort);
  }
  int Port() const { return FPort; }
  bool Ready() const { return FReady; }
  std::string Log() const { return ReadTextFile(FLog); }
  std::string URL(const std::string& Name) const { return "http://127.0.0.1:" + std::to_string(FPort) + "/" + Name; }

private:
  int FPort = 0;
  bool FReady = false;
  std::filesystem::path FLog;
  std::unique_ptr<TChildProcess> FProcess;
};

TEST(ProxyScript, DownloadReadsTheWholeScriptUpToTheCap) {
  KW_REQUIRE_TOOLS("python3");
  TempDir top("kw-pac");
  const std::filesystem::path dir = top.Path() / "www";
  std::filesystem::create_directories(dir);
  // 200 KB of comment before the function: one read of 8 KiB would see no function at all.
  const std::string padding = "// " + std::string(200000, '-') + "\n";
  WriteFile(dir / "long.pac", padding + "function FindProxyForURL(u, h) { return 'PROXY long:1'; }\n");
  std::string over(MAX_CONFIG_SCRIPT_SIZE + 1, ' ');
  over.replace(0, 60, "function FindProxyForURL(u, h) { return 'PROXY big:1'; }    ");
  WriteFile(dir / "over.pac", over);
  THttpServer http(dir);
  ASSERT_TRUE(http.Ready());

  TEnvGuard env;
  env.Set("http_proxy", "http://127.0.0.1:1");  // the download goes direct whatever the environment says
  std::string script, answer;
  TProxyLookupControl control;
  ASSERT_TRUE(LoadConfigScript(http.URL("long.pac"), script, &control)) << control.Failure << "\n" << http.Log();
  EXPECT_EQ(script.size(), padding.size() + 58);
  ASSERT_TRUE(GetProxyFromConfigJS(http.URL("long.pac"), "https://s:1", "s", answer));
  EXPECT_EQ(answer, "PROXY long:1");
  EXPECT_FALSE(LoadConfigScript(http.URL("over.pac"), script));
  EXPECT_FALSE(LoadConfigScript(http.URL("missing.pac"), script));
  EXPECT_FALSE(LoadConfigScript("ftp://127.0.0.1/x.pac", script));
}

// The server is elsewhere (a name only the proxy's side would know): a server on this machine is never
// reached through a proxy. Tinyproxy cannot reach it either, so what counts is that the socket asked it.
TEST_F(GnomeSettings, AutoConfigurationScriptLeadsTheSocketThroughTinyproxy) {
  KW_REQUIRE_TOOLS("python3", "tinyproxy");
  TEchoServer echo;
  TRealProxy tiny(TRealProxy::TinyProxy, echo.Port());
  ASSERT_TRUE(tiny.Ready()) << tiny.Log();
  const std::filesystem::path dir = FDir.Path() / "www";
  std::filesystem::create_directories(dir);
  WriteFile(dir / "proxy.pac", "function FindProxyForURL(url, host) {\n"
                               "  if (shExpMatch(host, '*.invalid') && shExpMatch(url, 'https://*'))\n"
                               "    return 'PROXY 127.0.0.1:" + std::to_string(tiny.Port()) + "; DIRECT';\n"
                               "  return 'DIRECT';\n}\n");
  THttpServer http(dir);
  ASSERT_TRUE(http.Ready());
  Gset("org.gnome.system.proxy", "mode", "auto");
  Gset("org.gnome.system.proxy", "autoconfig-url", http.URL("proxy.pac"));

  TProxyClientSocket s;
  Aim(s, echo.Port());
  s.SetHost("kw-remote.invalid");
  s.SetAutoProxy(true);
  EXPECT_NE(s.Open(), 0) << s.ConnectionLog() << tiny.Log();
  const std::string t = std::to_string(tiny.Port());
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Automatically detecting proxy server")) << s.ConnectionLog();
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Found proxy server 127.0.0.1:" + t));
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Connecting to proxy server 127.0.0.1:" + t));
  EXPECT_TRUE(LogHas(s.ConnectionLog(), "Sending \"CONNECT\" request")) << s.ConnectionLog();
  EXPECT_EQ(s.HTTPResponse().rfind("HTTP/1.", 0), 0u) << "tinyproxy answered the CONNECT: " << s.HTTPResponse();
  EXPECT_NE(tiny.Log().find("kw-remote.invalid"), std::string::npos) << tiny.Log();
}

// Bounds of detection: a script that never ends, and Close from another thread during each slow step
// ---------------------------------------------------------------------------------------------------

constexpr const char* kLoopingScript = "function FindProxyForURL(u,h){for(;;){}}";

// Serves Body as an HTTP reply on loopback; with Whole false only its first half is sent and the
// connection is held open until the server is destroyed.
class TScriptServer {
public:
  TScriptServer(std::string Body, bool Whole)
      : FServer([this, Body = std::move(Body), Whole](int Fd) {
          ReadUntil(Fd, "\r\n\r\n");
          const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n";
          WriteAll(Fd, head + (Whole ? Body : Body.substr(0, Body.size() / 2)));
          while (!Whole && !FStop) usleep(10000);
        }) {}
  ~TScriptServer() { FStop = true; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(FServer.Port()) + "/proxy.pac"; }

private:
  std::atomic<bool> FStop{false};
  TLoopbackServer FServer;
};

// KDE's settings name the script; the server itself is a port where nobody listens.
void AimAtScript(TEnvGuard& Env, const TempDir& Dir, TProxyClientSocket& S, const std::string& ScriptURL) {
  Env.Set("XDG_CURRENT_DESKTOP", "KDE");
  Env.Set("XDG_CONFIG_HOME", Dir.Path().string());
  WriteFile(Dir.Path() / "kioslaverc", "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + ScriptURL + "\n");
  Aim(S, FreePort());
  // A server elsewhere: one on this machine is never looked up a proxy for.
  S.SetHost("kw-remote.invalid");
  S.SetAutoProxy(true);
}

double SecondsSince(std::chrono::steady_clock::time_point T0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

TEST(ProxyScriptBounds, ScriptThatNeverEndsIsStoppedAtTheTimeOut) {
  TScriptServer pac(kLoopingScript, true);
  TEnvGuard env;
  TempDir dir("kw-pac-loop");
  TProxyClientSocket s;
  AimAtScript(env, dir, s, pac.URL());
  s.SetProxyScriptTimeOut(1000);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Open(), 11001) << s.ConnectionLog();  // detection gave up, and the direct way finds no host
  // Not before the time-out; the upper bound only tells "stopped" from "hung", with room for a loaded machine.
  EXPECT_GE(SecondsSince(t0), 1.0);
  EXPECT_LT(SecondsSince(t0), 30.0);
  const std::vector<std::string> lines = LogLines(s.ConnectionLog());
  const auto at = std::find(lines.begin(), lines.end(), "Proxy script gave no answer within 1000 ms");
  ASSERT_NE(at, lines.end()) << s.ConnectionLog();
  ASSERT_NE(at, lines.begin());
  EXPECT_EQ(*(at - 1), "Automatically detecting proxy server");
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), "Connecting directly");

  // The same bound without a socket, and a script that fails says why.
  TProxyLookupControl control;
  control.ScriptTimeOutMs = 300;
  std::string answer = "unchanged";
  EXPECT_FALSE(RunConfigScript(kLoopingScript, "https://h:1", "h", answer, &control));
  EXPECT_EQ(answer, "unchanged");
  EXPECT_EQ(control.Failure, "Proxy script gave no answer within 300 ms");
  // A script that ends is not waited for, so its limit can be wide: a loaded machine may take longer than
  // 300 ms just to start the script's process.
  control.ScriptTimeOutMs = 60000;
  EXPECT_FALSE(RunConfigScript("function FindProxyForURL() { throw new Error('bad host'); }", "https://h:1", "h",
                               answer, &control));
  EXPECT_EQ(control.Failure, "Proxy script failed: Error: bad host");
}

TEST(ProxyScriptBounds, CloseFromAnotherThreadEndsEverySlowDetectionStep) {
  TScriptServer looping(kLoopingScript, true);
  TScriptServer slow("function FindProxyForURL(u,h){return 'PROXY 127.0.0.1:1';}" + std::string(10000, ' '), false);
  struct TCase {
    const char* Name;
    std::string ScriptURL;  // empty: GNOME's settings through a gsettings that never answers
  };
  const TCase cases[] = {{"script that never ends", looping.URL()},
                         {"download that stalls", slow.URL()},
                         {"gsettings that hangs", ""}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TEnvGuard env;
    TempDir dir("kw-pac-close");
    TProxyClientSocket s;
    AimAtScript(env, dir, s, c.ScriptURL);
    if (c.ScriptURL.empty()) {
      WriteFile(dir.Path() / "gsettings", "#!/bin/sh\nexec sleep 30\n");
      std::filesystem::permissions(dir.Path() / "gsettings", std::filesystem::perms::owner_all);
      env.Set("PATH", dir.Path().string() + ":" + std::getenv("PATH"));
      env.Set("XDG_CURRENT_DESKTOP", "GNOME");
    }
    s.SetProxyScriptTimeOut(60000);
    auto result = std::async(std::launch::async, [&] { return s.Open(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto t0 = std::chrono::steady_clock::now();
    s.Close();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(SecondsSince(t0), 1.0);
    EXPECT_EQ(result.get(), ERROR_CONNECTION_LOST);
    EXPECT_TRUE(LogHas(s.ConnectionLog(), "Proxy detection cancelled")) << s.ConnectionLog();
    EXPECT_FALSE(LogHas(s.ConnectionLog(), "Connecting directly"));
  }
}

}  // namespace
