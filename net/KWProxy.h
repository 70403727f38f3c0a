// Which HTTP proxy this machine's own Internet settings use for a URL: the environment (https_proxy,
// http_proxy, all_proxy, no_proxy) and the desktop's proxy settings, with proxy auto-configuration
// scripts run by an embedded JavaScript engine.
#pragma once

#include <cstdint>
#include <string>

#include "engine/foundation/KWTypes.h"

namespace kw {

// Error codes of the resolver helpers the script engine calls.
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;

// Longest script the auto-configuration download accepts.
inline constexpr size_t MAX_CONFIG_SCRIPT_SIZE = 1024 * 1024;
// How long a script may run before it is stopped, by default (milliseconds).
inline constexpr Integer DEFAULT_PROXY_SCRIPT_TIMEOUT = 5000;

// Bounds of one detection. Cancel is a descriptor that turns readable when the caller gives up (-1: none);
// the child programs, the download and the script run all end at once then. Failure tells which step
// failed and why (the last such step), for the caller's log.
struct TProxyLookupControl {
  int Cancel = -1;
  Integer ScriptTimeOutMs = DEFAULT_PROXY_SCRIPT_TIMEOUT;
  std::string Failure;
  // True once Cancel has turned readable (tested without waiting).
  bool Cancelled() const;
};

// Whether Host is this machine over loopback: an address of 127.0.0.0/8, ::1 (also IPv4-mapped and in
// brackets), the unspecified address, "localhost" and names below it, a name whose every address is
// loopback, or this machine's own host name when it resolves to loopback. Such a host never goes through a
// proxy: one elsewhere would reach its own loopback, and only a direct connection shows who runs the server.
bool IsLocalHost(const std::string& Host);

// True when an HTTP proxy was found for URL; ProxyHost and ProxyPort are set then. Never for a local host.
bool FindHTTPSorHTTPProxyForURL(const std::string& URL, const std::string& Host, std::string& ProxyHost,
                                Integer& ProxyPort, TProxyLookupControl* Control = nullptr);
// Reads the system settings: "DIRECT", "AUTODETECT", "PROXY host:port" or a script's answer. The desktop's
// settings (GNOME through gsettings, KDE's kioslaverc) come first; without them, the environment.
bool FindProxyForURL(const std::string& URL, const std::string& Host, std::string& Proxy,
                     TProxyLookupControl* Control = nullptr);
// Discovers a script URL (WPAD by DNS) and runs the script.
bool AutoDetectProxy(const std::string& URL, const std::string& Host, std::string& Proxy,
                     TProxyLookupControl* Control = nullptr);
// Downloads and runs a script; Proxy is changed only on success.
[[nodiscard]] bool GetProxyFromConfigJS(const std::string& ConfigScriptURL, const std::string& URL, const std::string& Host,
                          std::string& Proxy, TProxyLookupControl* Control = nullptr);
// Runs a script text already at hand, in a child process that is killed when it runs longer than the
// control's time-out or the control is cancelled; Proxy is changed only on success.
[[nodiscard]] bool RunConfigScript(const std::string& Script, const std::string& URL, const std::string& Host,
                     std::string& Proxy, TProxyLookupControl* Control = nullptr);
// Downloads the script text whole (http, https or file; never through a proxy); false on any failure or
// when the text exceeds MAX_CONFIG_SCRIPT_SIZE.
[[nodiscard]] bool LoadConfigScript(const std::string& ConfigURL, std::string& Script, TProxyLookupControl* Control = nullptr);

// Turns a lookup answer into a proxy host and port: the first "PROXY" entry of a ";"-separated list, or the
// "https" (else "http") entry of a per-scheme list; a missing port is 8080.
[[nodiscard]] bool ParseProxyAnswer(const std::string& Answer, std::string& ProxyHost, Integer& ProxyPort);

// The helpers of the script engine.
DWORD ResolveHostName(const char* HostName, char* IPAddress, DWORD& Size);
bool IsResolvable(const char* HostName);
DWORD GetIPAddress(char* IPAddress, DWORD& Size);
bool IsInNet(const char* IPAddress, const char* Dest, const char* Mask);

}  // namespace kw
