/*
 * Saves a connection record under numbered keys of an INI section, loads it back, and joins a
 * value that is split over several keys. Saving and loading must agree on each key's number and on
 * its form: host, port and branch id are plain text, the other values go through proEncodeString
 * and proDecodeString. Key 0 marks a section that holds a stored record. Failed writes and
 * malformed numbers leave as exceptions, while a section without the mark makes the load return
 * false.
 */
#include "shell/KWConnectionIni.h"

#include <cerrno>
#include <cstdlib>

#include "net/KWConnectionSettings.h"
#include "platform/KWIniFile.h"

namespace kw::shell {

namespace {

using kw::net::proDecodeString;
using kw::net::proEncodeString;

void Put(const TIniFile& ini, const std::string& section, const std::string& key, const std::string& value) {
  if (!ini.WriteString(section, key, value)) throw kw::Exception("Unable to write to " + ini.FilePath());
}

// StrToInt: optional sign and decimal digits only, within 32 bits.
int32_t StrToInt(const std::string& text) {
  const std::string t = IniTrim(text);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // A lone sign or an empty text has no digits and is refused.
  bool digits = i < t.size();
  for (size_t k = i; k < t.size(); ++k) digits = digits && t[k] >= '0' && t[k] <= '9';
  // Eleven characters hold "-2147483648", the longest value in range, and keep strtoll from
  // overflowing. "2147483648" gets this far and fails the range test.
  if (digits && t.size() <= 11) {
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (v >= INT32_MIN && v <= INT32_MAX) return int32_t(v);
  }
  throw kw::net::EConvertError("'" + text + "' is not a valid integer value");
}

}  // namespace

void SaveConnectionProperties(const std::string& Section, TConnectionProperties P, const std::string& IniFileName) {
  const TIniFile ini(IniFileName);
  auto scrambled = [&](const char* key, const std::string& text) { Put(ini, Section, key, proEncodeString(text)); };
  auto yesNo = [](bool b) { return std::string(b ? "yes" : "no"); };
  auto oneZero = [](bool b) { return std::string(b ? "1" : "0"); };
  scrambled("0", "stored");
  scrambled("1", P.UserName);
  // Without SavePassword an empty text is written, which replaces a password saved earlier.
  scrambled("2", P.SavePassword ? P.UserPassword : std::string());
  scrambled("3", P.UserEmail);
  Put(ini, Section + "BRANCH", "Id", std::to_string(P.BranchId));
  Put(ini, Section, "4", P.Host);
  scrambled("5", P.ProxyHost.Str());
  scrambled("6", P.ProxyUserName.Str());
  scrambled("7", P.ProxyUserPassword.Str());
  Put(ini, Section, "9", std::to_string(P.Port));
  scrambled("10", oneZero(P.UseProxy));
  scrambled("11", std::to_string(P.ProxyPort));
  scrambled("12", oneZero(P.UseProxyToResolveHost));
  scrambled("13", oneZero(P.UseCompression));
  // Another value leaves the key as it was; the load accepts 0 to 3 as well.
  if (uint8_t(P.PROXYVersion) <= 3) scrambled("14", std::to_string(int(P.PROXYVersion)));
  scrambled("15", yesNo(P.SavePassword));
  scrambled("17", yesNo(P.AutoProxy));
  scrambled("18", yesNo(P.AutoProxyRemember));
  scrambled("19", P.AutoProxyRemember ? P.AutoProxyUser : std::string());
  scrambled("20", P.AutoProxyRemember ? P.AutoProxyPwd : std::string());
}

bool LoadConnectionProperties(const std::string& Section, TConnectionProperties& Properties,
                              const std::string& IniFileName) {
  const TIniFile ini(IniFileName);
  auto text = [&](const char* key, const std::string& def) {
    // The default is encoded first because the result is decoded either way.
    return proDecodeString(ini.ReadString(Section, key, proEncodeString(def)));
  };
  if (text("0", "") != "stored") return false;

  // Starting from the caller's record keeps its PROXYVersion when the stored one is out of range.
  TConnectionProperties P = Properties;
  P.UserName = text("1", "");
  P.UserPassword = text("2", "");
  P.UserEmail = text("3", "");
  P.BranchId = StrToInt(ini.ReadString(Section + "BRANCH", "Id", "1"));
  P.Host = ini.ReadString(Section, "4", DefaultServerHost);
  P.ProxyHost = text("5", "");
  P.ProxyUserName = text("6", "");
  P.ProxyUserPassword = text("7", "");
  P.Port = StrToInt(ini.ReadString(Section, "9", "443"));
  P.UseProxy = text("10", "0") == "1";
  P.ProxyPort = StrToInt(text("11", "80"));
  P.UseProxyToResolveHost = text("12", "0") == "1";
  P.UseCompression = text("13", "1") == "1";
  const int32_t version = StrToInt(text("14", "3"));
  if (version >= 0 && version <= 3) P.PROXYVersion = TPROXYVersion(version);
  P.SavePassword = text("15", "yes") == "yes";
  P.AutoProxy = text("17", "yes") == "yes";
  P.AutoProxyRemember = text("18", "yes") == "yes";
  P.AutoProxyUser = text("19", "");
  P.AutoProxyPwd = text("20", "");
  // Every conversion succeeded: only now does the caller's record change.
  Properties = std::move(P);
  return true;
}

void ReadSplitIniValue(const std::string& IniFileName, const std::string& Section, std::string& Value) {
  const TIniFile ini(IniFileName);
  std::string joined;
  // Keys run 1, 2, 3 and so on up to the first missing or empty one; pieces after a gap are not
  // read. They are joined before decoding, as the text was encoded as a whole.
  for (int key = 1;; ++key) {
    const std::string piece = ini.ReadString(Section, std::to_string(key));
    if (piece.empty()) break;
    joined += piece;
  }
  Value.clear();
  if (joined.empty()) return;
  try {
    Value = proDecodeString(joined);
  } catch (const std::exception&) {
    Value.clear();
  }
}

}  // namespace kw::shell
