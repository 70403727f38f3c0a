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

// True when an HTTP proxy was found for URL; ProxyHost and ProxyPort are set then.
bool FindHTTPSorHTTPProxyForURL(const std::string& URL, const std::string& Host, std::string& ProxyHost,
                                Integer& ProxyPort);
// Reads the system settings: "DIRECT", "AUTODETECT", "PROXY host:port" or a script's answer. The desktop's
// settings (GNOME through gsettings, KDE's kioslaverc) come first; without them, the environment.
bool FindProxyForURL(const std::string& URL, const std::string& Host, std::string& Proxy);
// Discovers a script URL (WPAD by DNS) and runs the script.
bool AutoDetectProxy(const std::string& URL, const std::string& Host, std::string& Proxy);
// Downloads and runs a script; Proxy is changed only on success.
bool GetProxyFromConfigJS(const std::string& ConfigScriptURL, const std::string& URL, const std::string& Host,
                          std::string& Proxy);
// Runs a script text already at hand; Proxy is changed only on success.
bool RunConfigScript(const std::string& Script, const std::string& URL, const std::string& Host,
                     std::string& Proxy);
// Downloads the script text whole (http, https or file; never through a proxy); false on any failure or
// when the text exceeds MAX_CONFIG_SCRIPT_SIZE.
bool LoadConfigScript(const std::string& ConfigURL, std::string& Script);

// Turns a lookup answer into a proxy host and port: the first "PROXY" entry of a ";"-separated list, or the
// "https" (else "http") entry of a per-scheme list; a missing port is 8080.
bool ParseProxyAnswer(const std::string& Answer, std::string& ProxyHost, Integer& ProxyPort);

// The helpers of the script engine.
DWORD ResolveHostName(const char* HostName, char* IPAddress, DWORD& Size);
bool IsResolvable(const char* HostName);
DWORD GetIPAddress(char* IPAddress, DWORD& Size);
bool IsInNet(const char* IPAddress, const char* Dest, const char* Mask);

}  // namespace kw
