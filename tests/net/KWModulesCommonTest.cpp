// The connection properties record and the enumerations the host and the modules share.
#include <gtest/gtest.h>

#include "contract/KWModulesCommon.h"

using namespace kw;

namespace {

TEST(ConnectionProperties, ShortTextsKeep255CharactersAndCutLongerOnes) {
  TConnectionProperties p;
  const std::string h255(255, 'h');
  p.ProxyHost = h255;
  EXPECT_EQ(p.ProxyHost.Length, 255);
  EXPECT_EQ(p.ProxyHost.Str(), h255);
  p.ProxyUserName = std::string(300, 'u');
  EXPECT_EQ(p.ProxyUserName.Length, 255);
  EXPECT_EQ(p.ProxyUserName.Str(), std::string(255, 'u'));
  p.ProxyUserPassword = "";
  EXPECT_EQ(p.ProxyUserPassword.Length, 0);
  // Shorter texts leave no trace of an older, longer one.
  p.ProxyHost = "ab";
  EXPECT_EQ(p.ProxyHost.Str(), "ab");
  EXPECT_EQ(p.ProxyHost.Chars[2], '\0');
}

TEST(ConnectionProperties, DefaultsAndEnumerationValues) {
  const TConnectionProperties p;
  EXPECT_EQ(p.Reserved, 0);
  EXPECT_EQ(p.PROXYVersion, TPROXYVersion::SOCKS_4);
  EXPECT_EQ(int(TPROXYVersion::HTTP_PROXY), 3);
  EXPECT_EQ(int(TkwConnectEvent::kwceProxyConnect), 3);
  EXPECT_EQ(int(TkwConnectEvent::kwceEnd), 11);
  // A copy keeps every field.
  TConnectionProperties a;
  a.Host = "server";
  a.Port = 443;
  a.ProxyHost = "proxy";
  a.PROXYVersion = TPROXYVersion::SOCKS_5;
  a.AutoProxyPwd = "x";
  const TConnectionProperties b = a;
  EXPECT_EQ(b.Host, "server");
  EXPECT_EQ(b.ProxyHost.Str(), "proxy");
  EXPECT_EQ(b.PROXYVersion, TPROXYVersion::SOCKS_5);
  EXPECT_EQ(b.Reserved, 0);
}

}  // namespace
