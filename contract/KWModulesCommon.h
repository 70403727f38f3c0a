// Declarations that cross between the host, the modules and their server sessions: the kind of proxy,
// the stages of a sign-in and the record of connection settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kw {

enum class TPROXYVersion : uint8_t { SOCKS_4 = 0, SOCKS_4A = 1, SOCKS_5 = 2, HTTP_PROXY = 3 };
static_assert(sizeof(TPROXYVersion) == 1);

enum class TkwConnectEvent : uint8_t {
  kwceStart = 0,
  kwceHostLookup = 1,
  kwceProxyConnecting = 2,
  kwceProxyConnect = 3,
  kwceProxyAuthentication = 4,
  kwceProxyAuthenticated = 5,
  kwceConnecting = 6,
  kwceConnect = 7,
  kwceGenKeys = 8,
  kwceAuthentication = 9,
  kwceAuthenticated = 10,
  kwceEnd = 11
};
static_assert(sizeof(TkwConnectEvent) == 1);

// A text of at most 255 characters kept as its length byte and the characters (256 bytes), the form the
// host keeps its proxy fields in. Longer texts are cut at 255.
struct TShortString255 {
  uint8_t Length = 0;
  char Chars[255] = {};

  TShortString255() = default;
  TShortString255(const std::string& S) { Assign(S); }  // NOLINT: converts like the text it holds
  TShortString255& operator=(const std::string& S) {
    Assign(S);
    return *this;
  }
  TShortString255& operator=(const char* S) { return *this = std::string(S ? S : ""); }
  void Assign(const std::string& S) {
    Length = uint8_t(S.size() > sizeof Chars ? sizeof Chars : S.size());
    for (size_t i = 0; i < sizeof Chars; ++i) Chars[i] = i < Length ? S[i] : '\0';
  }
  std::string Str() const { return std::string(Chars, Length); }
  bool operator==(const TShortString255& O) const { return Str() == O.Str(); }
};
static_assert(sizeof(TShortString255) == 256);

// Connection settings passed by pointer between the host and the modules, fields in the host's order.
// Text fields are the native strings of the one C++ runtime that the host and the modules share, so the
// record keeps the compiler's alignment; it is never written to a file or sent to a peer.
struct TConnectionProperties {
  std::string Host;
  int32_t Port = 0;
  bool UseProxy = false;
  TShortString255 ProxyHost;
  int32_t ProxyPort = 0;
  TShortString255 ProxyUserName;
  TShortString255 ProxyUserPassword;
  bool UseProxyToResolveHost = false;
  bool UseCompression = false;
  TPROXYVersion PROXYVersion = TPROXYVersion::SOCKS_4;
  std::string UserEmail;
  std::string UserName;
  std::string UserPassword;
  int32_t BranchId = 0;
  uint8_t Reserved = 0;  // zero in every record the modules fill; never read
  bool SavePassword = false;
  bool AutoProxy = false;
  std::string AutoProxyUser;
  std::string AutoProxyPwd;
  bool AutoProxyRemember = false;
};

// The fields keep the host's order.
static_assert(offsetof(TConnectionProperties, Port) > offsetof(TConnectionProperties, Host));
static_assert(offsetof(TConnectionProperties, ProxyHost) > offsetof(TConnectionProperties, UseProxy));
static_assert(offsetof(TConnectionProperties, ProxyUserPassword) > offsetof(TConnectionProperties, ProxyUserName));
static_assert(offsetof(TConnectionProperties, PROXYVersion) > offsetof(TConnectionProperties, UseCompression));
static_assert(offsetof(TConnectionProperties, Reserved) == offsetof(TConnectionProperties, BranchId) + 4);
static_assert(offsetof(TConnectionProperties, SavePassword) == offsetof(TConnectionProperties, Reserved) + 1);
static_assert(offsetof(TConnectionProperties, AutoProxyRemember) > offsetof(TConnectionProperties, AutoProxyPwd));

}  // namespace kw
