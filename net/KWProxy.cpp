/*
 * Works out which HTTP proxy, if any, a connection to a URL goes through.
 * FindHTTPSorHTTPProxyForURL sends hosts on this machine direct; for others FindProxyForURL asks
 * the GNOME settings, the KDE settings and the environment in that order, and the first that
 * answers wins. Answers travel as text ("DIRECT", "PROXY host:port" or the marker "AUTODETECT",
 * which leads on to WPAD) until ParseProxyAnswer splits them into host and port. The code here
 * keeps no state between calls; an optional control carries a cancel descriptor in and a failure
 * text out.
 */
#include "net/KWProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "engine/foundation/KWUtils.h"
#include "platform/KWIniFile.h"

// Handed to posix_spawnp so that the child inherits this process's environment; gsettings needs
// the session variables in it to reach the user's settings.
extern char** environ;

namespace kw {

namespace {

// The cast to unsigned char matters here and in Lower and Upper: the ctype functions are undefined
// for negative values, which a plain char from UTF-8 text can have.
std::string Trim(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && std::isspace(static_cast<unsigned char>(S[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(S[e - 1]))) --e;
  return S.substr(b, e - b);
}

std::string Lower(std::string S) {
  for (char& c : S) c = char(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

std::string Upper(std::string S) {
  for (char& c : S) c = char(std::toupper(static_cast<unsigned char>(c)));
  return S;
}

// Empty fields are kept: "a,,b" gives three parts and an empty text gives one empty part. Callers
// therefore skip or reject empty entries themselves.
std::vector<std::string> Split(const std::string& S, const std::string& Separators) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : S) {
    if (Separators.find(c) != std::string::npos) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// "host", "host:port"; the port is a decimal number from 1 to 65535.
bool SplitHostPort(const std::string& Value, std::string& Host, Integer& Port) {
  const std::string v = Trim(Value);
  if (v.empty()) return false;
  // The first colon splits the value, so "proxy:3128" gives 3128 and a bare "proxy" gets 8080.
  // Text with several colons, such as an IPv6 address, fails because the port part then holds a
  // non-digit.
  const size_t colon = v.find(':');
  if (colon == std::string::npos) {
    Host = v;
    Port = 8080;
    return true;
  }
  const std::string portText = Trim(v.substr(colon + 1));
  // Five digits at most keeps std::stol within range, so it cannot throw; the range test below
  // then refuses values such as 70000.
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const long port = std::stol(portText);
  if (port < 1 || port > 65535) return false;
  Host = v.substr(0, colon);
  if (Host.empty()) return false;
  Port = Integer(port);
  return true;
}

// The address comes back in network byte order. inet_aton also takes short forms, so "10.1" reads
// as 10.0.0.1. Address is untouched on failure.
bool ParseDotted(const char* Text, in_addr_t& Address) {
  in_addr a{};
  if (Text == nullptr || inet_aton(Text, &a) == 0) return false;
  Address = a.s_addr;
  return true;
}

// no_proxy and ignore-hosts entries: "*", a host, a domain suffix (".example.com", "*.example.com",
// "example.com" matches its subdomains too) or an IPv4 network "10.0.0.0/8".
bool HostBypassed(const std::string& Host, const std::vector<std::string>& Entries) {
  const std::string host = Lower(Host);
  for (std::string e : Entries) {
    e = Lower(Trim(e));
    if (e.empty()) continue;
    if (e == "*") return true;
    const size_t slash = e.find('/');
    if (slash != std::string::npos) {
      in_addr_t net = 0, addr = 0;
      const std::string bitsText = e.substr(slash + 1);
      // A network entry can match only a host given as an IPv4 address; a host name is not
      // resolved for it, and the next entry is tried.
      if (!ParseDotted(e.substr(0, slash).c_str(), net) || !ParseDotted(host.c_str(), addr)) continue;
      // The digit test keeps std::stoi from throwing on an empty or non-numeric prefix length.
      if (bitsText.empty() || bitsText.size() > 2 || !std::isdigit(static_cast<unsigned char>(bitsText[0]))) continue;
      const int bits = std::stoi(bitsText);
      if (bits < 0 || bits > 32) continue;
      const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
      if ((ntohl(addr) & mask) == (ntohl(net) & mask)) return true;
      continue;
    }
    const size_t colon = e.find(':');
    // A single colon separates a port, which is dropped: "example.com:8080" compares as
    // "example.com". Two or more colons mean an IPv6 address, which stays whole.
    if (colon != std::string::npos && e.find(':', colon + 1) == std::string::npos) e.resize(colon);
    while (!e.empty() && (e[0] == '*' || e[0] == '.')) e.erase(0, 1);
    if (e.empty()) continue;
    if (host == e) return true;
    // The character before the suffix must be a dot, so "example.com" matches "a.example.com" but
    // not "badexample.com".
    if (host.size() > e.size() && host.compare(host.size() - e.size(), e.size(), e) == 0 &&
        host[host.size() - e.size() - 1] == '.')
      return true;
  }
  return false;
}

// A proxy variable of the environment as "PROXY host:port"; only plain HTTP proxies qualify.
bool ProxyFromVariable(const std::string& Value, std::string& Proxy) {
  std::string v = Trim(Value);
  if (v.empty()) return false;
  const size_t scheme = v.find("://");
  if (scheme != std::string::npos) {
    if (Lower(v.substr(0, scheme)) != "http") return false;
    v.erase(0, scheme + 3);
  }
  const size_t slash = v.find('/');
  if (slash != std::string::npos) v.resize(slash);
  // The last "@" is the one searched for, so a password that itself contains "@" is removed
  // completely.
  const size_t at = v.rfind('@');  // credentials stay out of the answer
  if (at != std::string::npos) v.erase(0, at + 1);
  std::string host;
  Integer port = 0;
  if (!SplitHostPort(v, host, port)) return false;
  Proxy = "PROXY " + host + ":" + std::to_string(port);
  return true;
}

// The lower-case name wins; the upper-case one is read only when the first is unset or empty.
std::string Variable(const char* Lower, const char* Upper) {
  std::string v = GetEnvironmentVariable(Lower);
  if (v.empty()) v = GetEnvironmentVariable(Upper);
  return v;
}

bool ProxyFromEnvironment(const std::string& URL, const std::string& Host, std::string& Proxy) {
  const bool https = Lower(URL).rfind("https:", 0) == 0;
  std::vector<std::string> candidates;
  if (https) candidates.push_back(Variable("https_proxy", "HTTPS_PROXY"));
  candidates.push_back(Variable("http_proxy", "HTTP_PROXY"));
  candidates.push_back(Variable("all_proxy", "ALL_PROXY"));
  for (const std::string& c : candidates) {
    std::string found;
    if (!ProxyFromVariable(c, found)) continue;
    Proxy = HostBypassed(Host, Split(Variable("no_proxy", "NO_PROXY"), ",")) ? "DIRECT" : found;
    return true;
  }
  return false;
}

// Output of a program run without a shell, at most 64 KiB and 5 seconds; the control's cancel ends it too.
bool RunProgram(const std::vector<std::string>& Args, std::string& Output, TProxyLookupControl& Control) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of started programs. The copy that adddup2 makes as
  // descriptor 1 does not have the flag, so the child's output still reaches the pipe.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or read would never report the end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buf[4096];
  bool complete = false;
  // Output that reaches 65536 bytes leaves the loop with complete still false, so it counts as a
  // failure and the child is killed; truncated output is never reported as success.
  while (Output.size() < 65536) {
    // The time left is worked out anew on each pass, so interrupted polls and output arriving in
    // small pieces cannot stretch the five seconds.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      Control.Failure = Args[0] + " gave no answer within 5 s";
      break;
    }
    pollfd p[2] = {{fds[0], POLLIN, 0}, {Control.Cancel, POLLIN, 0}};
    const int rc = poll(p, Control.Cancel >= 0 ? 2 : 1, int(left.count()));
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;  // the deadline test above ends the loop
    if (Control.Cancel >= 0 && p[1].revents) {
      Control.Failure = "Proxy detection cancelled";
      break;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      // Only a read of 0 bytes, the end of the output, makes the result complete; a read error
      // does not.
      complete = n == 0;
      break;
    }
    Output.append(buf, size_t(n));
  }
  close(fds[0]);
  // A child that was given up on is killed first so that the waitpid below does not wait for it to
  // finish by itself. The wait is needed in either case, or the child would stay behind as a
  // zombie.
  if (!complete) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A GVariant text value: 'text' (with backslash escapes), a number, or ['a', 'b'].
std::string GVariantString(const std::string& V) {
  std::string s = Trim(V), r;
  // Text that is not in single quotes, such as a number, is returned trimmed but otherwise
  // unchanged.
  if (s.size() < 2 || s.front() != '\'') return s;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    // The character after a backslash is taken literally. The bound stops a final backslash from
    // consuming the closing quote's position.
    if (s[i] == '\\' && i + 2 < s.size()) ++i;
    r += s[i];
  }
  return r;
}

std::vector<std::string> GVariantStrings(const std::string& V) {
  std::vector<std::string> r;
  std::string s = Trim(V);
  // GVariant prints an empty string array with its type, "@as []"; without the prefix it parses as
  // an ordinary list with no entries.
  if (s.rfind("@as ", 0) == 0) s = Trim(s.substr(4));
  if (s.size() < 2 || s.front() != '[') return r;
  std::string cur;
  bool inQuote = false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    // Anything outside quotes, such as commas and blanks, is ignored; an entry is added when its
    // closing quote is reached.
    const char c = s[i];
    if (inQuote) {
      if (c == '\\' && i + 2 < s.size()) cur += s[++i];
      else if (c == '\'') {
        inQuote = false;
        r.push_back(cur);
        cur.clear();
      } else cur += c;
    } else if (c == '\'') {
      inQuote = true;
    }
  }
  return r;
}

bool DesktopIsGnomeLike() {
  // The variable may hold a colon-separated list such as "ubuntu:GNOME", so the names are searched
  // for as substrings after upper-casing.
  const std::string d = Upper(GetEnvironmentVariable("XDG_CURRENT_DESKTOP"));
  for (const char* name : {"GNOME", "UNITY", "CINNAMON", "MATE", "BUDGIE", "PANTHEON", "XFCE", "LXDE"})
    if (d.find(name) != std::string::npos) return true;
  return false;
}

// GNOME's proxy settings (org.gnome.system.proxy): false when the desktop gives no proxy.
bool ProxyFromGnome(const std::string& URL, const std::string& Host, std::string& Proxy, TProxyLookupControl& Control) {
  if (!DesktopIsGnomeLike()) return false;
  std::string out;
  if (!RunProgram({"gsettings", "list-recursively", "org.gnome.system.proxy"}, out, Control)) return false;
  std::map<std::string, std::string> keys;  // "https.host" -> value text
  for (const std::string& line : Split(out, "\n")) {
    // Each line reads "schema key value", and only the first two blanks separate, since a value
    // may contain blanks itself. "org.gnome.system.proxy.https host 'p'" is stored under
    // "https.host", and "org.gnome.system.proxy mode 'auto'" under "mode".
    const size_t a = line.find(' ');
    if (a == std::string::npos) continue;
    const size_t b = line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    std::string schema = line.substr(0, a);
    const std::string base = "org.gnome.system.proxy";
    if (schema.rfind(base, 0) != 0) continue;
    schema.erase(0, base.size());
    if (!schema.empty() && schema[0] == '.') schema.erase(0, 1);
    keys[(schema.empty() ? "" : schema + ".") + line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
  }
  // Reading a missing key through operator[] gives an empty text, so an absent mode falls through
  // to the final false.
  const std::string mode = GVariantString(keys["mode"]);
  if (mode == "manual") {
    if (HostBypassed(Host, GVariantStrings(keys["ignore-hosts"]))) {
      Proxy = "DIRECT";
      return true;
    }
    // An https URL prefers the https proxy and falls back to the http one; other URLs skip the
    // https entry.
    for (const char* scheme : {"https", "http"}) {
      if (std::string(scheme) == "https" && Lower(URL).rfind("https:", 0) != 0) continue;
      const std::string host = GVariantString(keys[std::string(scheme) + ".host"]);
      const std::string port = Trim(keys[std::string(scheme) + ".port"]);
      if (host.empty()) continue;
      // Port 0 counts as not set and is left out; SplitHostPort later fills in 8080 for an answer
      // without a port.
      Proxy = "PROXY " + host + (port.empty() || port == "0" ? std::string() : ":" + port);
      return true;
    }
    return false;
  }
  if (mode == "auto") {
    const std::string url = GVariantString(keys["autoconfig-url"]);
    if (url.empty()) {
      // No script address is configured, so the marker is returned instead of a proxy;
      // FindHTTPSorHTTPProxyForURL replaces it through AutoDetectProxy.
      Proxy = "AUTODETECT";
      return true;
    }
    std::string answer;
    if (!GetProxyFromConfigJS(url, URL, Host, answer, &Control)) return false;
    Proxy = answer;
    return true;
  }
  return false;
}

// KDE's proxy settings ([Proxy Settings] of kioslaverc): false when the desktop gives no proxy.
bool ProxyFromKde(const std::string& URL, const std::string& Host, std::string& Proxy, TProxyLookupControl& Control) {
  if (Upper(GetEnvironmentVariable("XDG_CURRENT_DESKTOP")).find("KDE") == std::string::npos) return false;
  std::string config = GetEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.empty()) {
    const std::string home = GetEnvironmentVariable("HOME");
    if (home.empty()) return false;
    config = home + "/.config";
  }
  const TIniFile ini(config + "/kioslaverc");
  const std::string section = "Proxy Settings";
  const std::string type = Trim(ini.ReadString(section, "ProxyType"));
  const bool https = Lower(URL).rfind("https:", 0) == 0;
  if (type == "1" || type == "4") {
    // 1: the proxies themselves; 4: the names of environment variables that hold them.
    std::vector<std::string> bypass = Split(ini.ReadString(section, "NoProxyFor"), ", ");
    // For type 4 the setting names a variable, so the list is read from that variable and split at
    // commas only. In both cases HostBypassed skips the empty parts that Split leaves.
    if (type == "4") bypass = Split(GetEnvironmentVariable(ini.ReadString(section, "NoProxyFor")), ",");
    if (HostBypassed(Host, bypass)) {
      Proxy = "DIRECT";
      return true;
    }
    for (const char* key : {"httpsProxy", "httpProxy"}) {
      if (std::string(key) == "httpsProxy" && !https) continue;
      std::string value = Trim(ini.ReadString(section, key));
      if (type == "4") value = GetEnvironmentVariable(value);
      // "http://host port" as KDE writes it, or "http://host:port".
      const size_t blank = value.find(' ');
      if (blank != std::string::npos) value = value.substr(0, blank) + ":" + Trim(value.substr(blank + 1));
      // An unusable https entry does not end the search: Proxy is still unchanged and the http
      // entry is tried next.
      if (ProxyFromVariable(value, Proxy)) return true;
    }
    return false;
  }
  if (type == "2") {
    const std::string url = Trim(ini.ReadString(section, "Proxy Config Script"));
    std::string answer;
    if (url.empty() || !GetProxyFromConfigJS(url, URL, Host, answer, &Control)) return false;
    Proxy = answer;
    return true;
  }
  if (type == "3") {
    Proxy = "AUTODETECT";
    return true;
  }
  return false;
}

bool LoopbackAddress(const sockaddr* A) {
  if (A->sa_family == AF_INET) {
    const uint32_t V = ntohl(reinterpret_cast<const sockaddr_in*>(A)->sin_addr.s_addr);
    return (V >> 24) == 127 || V == 0;
  }
  if (A->sa_family == AF_INET6) {
    const in6_addr& V = reinterpret_cast<const sockaddr_in6*>(A)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&V) || IN6_IS_ADDR_UNSPECIFIED(&V)) return true;
    return IN6_IS_ADDR_V4MAPPED(&V) && (V.s6_addr[12] == 127 || (V.s6_addr[12] | V.s6_addr[13] | V.s6_addr[14] | V.s6_addr[15]) == 0);
  }
  return false;
}

// Every address Host resolves to is loopback (Any: at least one is); false when it does not resolve.
bool ResolvesToLoopback(const std::string& Host, bool Any) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The empty-list test matters because "all" starts as true and would otherwise report loopback
  // without having seen an address.
  if (getaddrinfo(Host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
  bool all = true, some = false;
  for (addrinfo* p = list; p; p = p->ai_next) {
    const bool loop = LoopbackAddress(p->ai_addr);
    all = all && loop;
    some = some || loop;
  }
  freeaddrinfo(list);
  return Any ? some : all;
}

}  // namespace

bool IsLocalHost(const std::string& Host) {
  std::string h = Lower(Trim(Host));
  // Brackets come from the URL form of an IPv6 address: "[::1]" becomes "::1", which getaddrinfo
  // can read.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.' && h.find(':') == std::string::npos) h.pop_back();  // "localhost."
  if (h.empty()) return false;
  // An address is answered from its bytes alone.
  addrinfo hints{};
  // This flag forbids a name lookup, so the call succeeds only for a literal address, and its
  // result is then final.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* numeric = nullptr;
  if (getaddrinfo(h.c_str(), nullptr, &hints, &numeric) == 0) {
    const bool loop = numeric && LoopbackAddress(numeric->ai_addr);
    freeaddrinfo(numeric);
    return loop;
  }
  // These names are reserved for loopback and are accepted without asking the resolver. The size
  // test requires at least one character before ".localhost".
  if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)) return true;
  char own[256] = {};
  if (gethostname(own, sizeof own - 1) == 0 && own[0] != '\0') {
    const std::string name = Lower(own);
    const std::string shortName = name.substr(0, name.find('.'));
    // One loopback address is enough for the machine's own name, which may be listed with a
    // network address as well. Other names, below, must resolve to loopback addresses alone, so a
    // name that also points elsewhere is not treated as local.
    if ((h == name || h == shortName) && ResolvesToLoopback(h, true)) return true;
  }
  return ResolvesToLoopback(h, false);
}

// Polls with a zero timeout and does not read the descriptor, so a cancel stays visible to later
// checks and to the poll in RunProgram. A negative descriptor means there is nothing to cancel
// with.
bool TProxyLookupControl::Cancelled() const {
  pollfd p{Cancel, POLLIN, 0};
  return Cancel >= 0 && poll(&p, 1, 0) > 0;
}

bool ParseProxyAnswer(const std::string& Answer, std::string& ProxyHost, Integer& ProxyPort) {
  const std::string text = Trim(Answer);
  std::string value;
  const std::string rest = Upper(text).rfind("PROXY ", 0) == 0 ? Trim(text.substr(6)) : std::string();
  // An "=" before the first separator marks a per-scheme list; with no separator find_first_of
  // gives npos, which is larger than any position. "PROXY http=a:80 https=b:443" takes this branch
  // and yields b:443, while "PROXY p:8080; DIRECT" goes to the other.
  const size_t eq = rest.find('=', 1);
  if (eq != std::string::npos && eq < rest.find_first_of("; \t")) {
    // A per-scheme list such as "http=a:80 https=b:443" (blanks or semicolons between the entries).
    std::map<std::string, std::string> entries;
    for (const std::string& e : Split(rest, " \t;")) {
      const size_t at = e.find('=');
      // emplace keeps the first entry when a scheme is listed twice.
      if (at != std::string::npos) entries.emplace(Lower(Trim(e.substr(0, at))), Trim(e.substr(at + 1)));
    }
    value = entries["https"];
    if (value.empty()) value = entries["http"];
  } else {
    // A script's answer: entries separated by ";" of which the first PROXY entry is taken.
    for (const std::string& e : Split(text, ";")) {
      const std::string entry = Trim(e);
      if (Upper(entry).rfind("PROXY ", 0) == 0) {
        value = Trim(entry.substr(6));
        break;
      }
    }
  }
  // Reached with an empty value for "DIRECT", for an unresolved "AUTODETECT" and for answers with
  // only other proxy kinds; false then means no proxy, and the outputs keep their old values.
  if (value.empty()) return false;
  std::string host;
  Integer port = 0;
  if (!SplitHostPort(value, host, port)) return false;
  ProxyHost = host;
  ProxyPort = port;
  return true;
}

bool FindHTTPSorHTTPProxyForURL(const std::string& URL, const std::string& Host, std::string& ProxyHost,
                                Integer& ProxyPort, TProxyLookupControl* Control) {
  // The outputs are cleared first, so every false return leaves an empty host and port 0. False
  // covers both a direct connection and a proxy that could not be determined.
  ProxyHost.clear();
  ProxyPort = 0;
  if (IsLocalHost(Host)) return false;
  std::string answer;
  if (!FindProxyForURL(URL, Host, answer, Control)) return false;
  // The result can be ignored: if the marker is still in the answer after a failed detection,
  // ParseProxyAnswer finds no PROXY entry in it and returns false.
  if (answer == "AUTODETECT") AutoDetectProxy(URL, Host, answer, Control);
  return ParseProxyAnswer(answer, ProxyHost, ProxyPort);
}

bool FindProxyForURL(const std::string& URL, const std::string& Host, std::string& Proxy,
                     TProxyLookupControl* Control) {
  Proxy = "DIRECT";
  // Stands in when the caller passes no control, so the helpers can take a reference and record a
  // failure without testing for null.
  TProxyLookupControl none;
  TProxyLookupControl& c = Control ? *Control : none;
  std::string found;
  // Short-circuit evaluation fixes the order of the sources. One that fails, even on a script that
  // could not be loaded, returns false without touching found, and the next is asked. The function
  // itself returns true in any case, with "DIRECT" if none answered.
  if (ProxyFromGnome(URL, Host, found, c) || ProxyFromKde(URL, Host, found, c) ||
      ProxyFromEnvironment(URL, Host, found))
    Proxy = found;
  return true;
}

bool AutoDetectProxy(const std::string& URL, const std::string& Host, std::string& Proxy,
                     TProxyLookupControl* Control) {
  // WPAD by DNS: wpad.<domain> for the machine's domain and each parent domain of two labels or more.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return false;
  std::string fqdn = name;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) == 0) {
    // The canonical name usually carries the domain that the plain host name lacks. If neither has
    // a dot, the loop below does not run and detection fails.
    if (list && list->ai_canonname) fqdn = list->ai_canonname;
    freeaddrinfo(list);
  }
  size_t dot = fqdn.find('.');
  while (dot != std::string::npos && !(Control && Control->Cancelled())) {
    // For pc.dev.example.com the candidates are wpad.dev.example.com and wpad.example.com; the
    // next domain, "com", has no dot and ends the loop. A cancel is checked before each candidate.
    const std::string domain = fqdn.substr(dot + 1);
    if (domain.find('.') == std::string::npos) break;
    const std::string candidate = "wpad." + domain;
    if (IsResolvable(candidate.c_str()) &&
        GetProxyFromConfigJS("http://" + candidate + "/wpad.dat", URL, Host, Proxy, Control))
      return true;
    dot = fqdn.find('.', dot + 1);
  }
  return false;
}

bool GetProxyFromConfigJS(const std::string& ConfigScriptURL, const std::string& URL, const std::string& Host,
                          std::string& Proxy, TProxyLookupControl* Control) {
  std::string script;
  if (!LoadConfigScript(ConfigScriptURL, script, Control)) return false;
  return RunConfigScript(script, URL, Host, Proxy, Control);
}

DWORD ResolveHostName(const char* HostName, char* IPAddress, DWORD& Size) {
  if (HostName == nullptr) return ERROR_INTERNET_NAME_NOT_RESOLVED;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(HostName, nullptr, &hints, &list);
  if (rc == 0) {
    freeaddrinfo(list);
    const size_t len = std::strlen(HostName);
    if (Size > len && IPAddress != nullptr) {
      std::memcpy(IPAddress, HostName, len + 1);
      return 0;
    }
    Size = DWORD(len + 1);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // EAI_NONAME here only says that the text is not a literal address, so a real lookup follows;
  // other errors end the call.
  if (rc != EAI_NONAME) return rc == EAI_MEMORY ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INTERNET_NAME_NOT_RESOLVED;
  hints.ai_flags = 0;
  rc = getaddrinfo(HostName, nullptr, &hints, &list);
  if (rc != 0) return rc == EAI_MEMORY ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INTERNET_NAME_NOT_RESOLVED;
  DWORD result = ERROR_INTERNET_NAME_NOT_RESOLVED;
  for (addrinfo* p = list; p; p = p->ai_next) {
    // Only the first IPv4 address is used. If its text does not fit the buffer, the result stays
    // "not resolved" and later addresses are not tried.
    if (p->ai_family != AF_INET) continue;
    if (IPAddress != nullptr && Size > 0 &&
        getnameinfo(p->ai_addr, p->ai_addrlen, IPAddress, Size, nullptr, 0, NI_NUMERICHOST) == 0)
      result = 0;
    break;
  }
  freeaddrinfo(list);
  return result;
}

// True for a literal address or a name with an IPv4 address; a name that has only IPv6 addresses
// counts as unresolvable.
bool IsResolvable(const char* HostName) {
  char buf[254];
  DWORD size = sizeof buf;
  return ResolveHostName(HostName, buf, size) == 0;
}

// Gives whatever IPv4 address the resolver lists first for the machine's own name, which can be a
// loopback address where the hosts file maps it so.
DWORD GetIPAddress(char* IPAddress, DWORD& Size) {
  char name[255] = {};
  if (gethostname(name, 254) != 0) return ERROR_INTERNET_INTERNAL_ERROR;
  return ResolveHostName(name, IPAddress, Size);
}

bool IsInNet(const char* IPAddress, const char* Dest, const char* Mask) {
  in_addr_t address = 0, dest = 0, mask = 0;
  if (!ParseDotted(IPAddress, address) || !ParseDotted(Dest, dest)) return false;
  // An unreadable mask becomes all ones, so only an address equal to Dest matches.
  if (!ParseDotted(Mask, mask)) mask = INADDR_NONE;  // what inet_addr gives for a text it cannot read
  return (address & mask) == dest;
}

}  // namespace kw
