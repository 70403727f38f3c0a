// The connection settings kept in the shell's ini file, and the connection log the modules leave there.
#include <gtest/gtest.h>

#include "net/KWConnectionSettings.h"
#include "platform/KWIniFile.h"
#include "shell/KWConnectionIni.h"
#include "tests/common/Files.h"

using namespace kw;
using namespace kw::shell;

namespace {

// Each value that the marker test below checks as a default differs here: port 8443 against 443,
// proxy port 3128 against 80, branch 7 against 1, compression off against on. A field lost on the
// way and loaded as its default therefore fails the round trip.
TConnectionProperties Sample(bool SavePassword, bool Remember) {
  TConnectionProperties p;
  p.Host = "link.example.org";
  p.Port = 8443;
  p.UseProxy = true;
  p.ProxyHost = "proxy.lan";
  p.ProxyPort = 3128;
  p.ProxyUserName = "puser";
  p.ProxyUserPassword = "proxy-secret";
  p.UseProxyToResolveHost = true;
  p.UseCompression = false;
  p.PROXYVersion = TPROXYVersion::SOCKS_5;
  p.UserEmail = "ann@example.org";
  p.UserName = "Ann";
  p.UserPassword = "account-secret";
  p.BranchId = 7;
  p.SavePassword = SavePassword;
  p.AutoProxy = false;
  p.AutoProxyUser = "auto-user";
  p.AutoProxyPwd = "auto-secret";
  p.AutoProxyRemember = Remember;
  return p;
}

// The two flags vary independently, so each is seen to govern its own secrets alone. With {false,
// true} the account password loads empty while "auto-user" and "auto-secret" come back.
TEST(ConnectionSettingsStore, RoundTripsKeepOnlyTheSecretsTheUserChoseToSave) {
  struct TCase {
    bool SavePassword, Remember;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "SavePassword " << c.SavePassword << " Remember " << c.Remember);
    // A new directory for each case keeps the values saved by one case out of the next one's file.
    kwtest::TempDir dir("kw-shell");
    const std::string ini = (dir.Path() / "halvorn.ini").string();
    const TConnectionProperties saved = Sample(c.SavePassword, c.Remember);
    SaveConnectionProperties("USER", saved, ini);

    // Only the host, the port and the branch are readable in the file; no secret is.
    const std::string file = kwtest::ReadTextFile(ini);
    // The e-mail address and the proxy host are no passwords, yet they must not stand in the file
    // as plain text either.
    for (const char* secret : {"account-secret", "proxy-secret", "auto-secret", "ann@example.org", "proxy.lan"})
      EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    // The raw sections and keys are checked as well, because a round trip alone would still pass
    // if save and load changed their keys together.
    const TIniFile f(ini);
    EXPECT_EQ(f.ReadString("USER", "4"), "link.example.org");
    EXPECT_EQ(f.ReadString("USER", "9"), "8443");
    EXPECT_EQ(f.ReadString("USERBRANCH", "Id"), "7");
    EXPECT_EQ(net::proDecodeString(f.ReadString("USER", "15")), c.SavePassword ? "yes" : "no");

    TConnectionProperties loaded;
    ASSERT_TRUE(LoadConnectionProperties("USER", loaded, ini));
    EXPECT_EQ(loaded.Host, saved.Host);
    EXPECT_EQ(loaded.Port, 8443);
    EXPECT_TRUE(loaded.UseProxy);
    EXPECT_EQ(loaded.ProxyHost.Str(), "proxy.lan");
    EXPECT_EQ(loaded.ProxyPort, 3128);
    EXPECT_EQ(loaded.ProxyUserName.Str(), "puser");
    // Neither flag governs the proxy password: it comes back in all four cases.
    EXPECT_EQ(loaded.ProxyUserPassword.Str(), "proxy-secret");
    EXPECT_TRUE(loaded.UseProxyToResolveHost);
    EXPECT_FALSE(loaded.UseCompression);
    EXPECT_EQ(loaded.PROXYVersion, TPROXYVersion::SOCKS_5);
    EXPECT_EQ(loaded.UserEmail, saved.UserEmail);
    EXPECT_EQ(loaded.UserName, "Ann");
    EXPECT_EQ(loaded.UserPassword, c.SavePassword ? "account-secret" : "");
    EXPECT_EQ(loaded.BranchId, 7);
    EXPECT_EQ(loaded.SavePassword, c.SavePassword);
    EXPECT_FALSE(loaded.AutoProxy);
    EXPECT_EQ(loaded.AutoProxyRemember, c.Remember);
    // Remember alone decides here; AutoProxy is off in every case and does not stop the pair from
    // being kept.
    EXPECT_EQ(loaded.AutoProxyUser, c.Remember ? "auto-user" : "");
    EXPECT_EQ(loaded.AutoProxyPwd, c.Remember ? "auto-secret" : "");
  }
}

// Key "0" is the marker: without it the load returns false, whatever other keys the section holds.
TEST(ConnectionSettingsStore, MarkerAloneGivesTheDefaultsAndNoMarkerLoadsNothing) {
  kwtest::TempDir dir("kw-shell");
  const std::string ini = (dir.Path() / "halvorn.ini").string();
  const TIniFile f(ini);
  // Written by hand: the server host only. The modules still find it; the record is not loaded.
  ASSERT_TRUE(f.WriteString("USER", "4", "hand.example.org"));
  TConnectionProperties p;
  // Set beforehand to tell the two outcomes apart: the refused load must leave it, the later
  // successful one must replace it with an empty name.
  p.UserName = "untouched";
  EXPECT_FALSE(LoadConnectionProperties("USER", p, ini));
  EXPECT_EQ(p.UserName, "untouched");
  EXPECT_EQ(f.ReadString("USER", "4"), "hand.example.org");

  ASSERT_TRUE(f.WriteString("USER", "0", net::proEncodeString("stored")));
  // With the handwritten host still there, the default host could not show.
  ASSERT_TRUE(f.DeleteKey("USER", "4"));
  ASSERT_TRUE(LoadConnectionProperties("USER", p, ini));
  EXPECT_EQ(p.Host, DefaultServerHost);
  EXPECT_EQ(p.Port, 443);
  EXPECT_EQ(p.ProxyPort, 80);
  EXPECT_FALSE(p.UseProxy);
  EXPECT_TRUE(p.UseCompression);
  EXPECT_EQ(p.PROXYVersion, TPROXYVersion::HTTP_PROXY);
  EXPECT_TRUE(p.SavePassword);
  EXPECT_TRUE(p.AutoProxy);
  EXPECT_TRUE(p.AutoProxyRemember);
  EXPECT_EQ(p.BranchId, 1);
  EXPECT_EQ(p.UserName, "");
}

TEST(ConnectionSettingsStore, StoredValuesOutsideTheirFormsAreReadAsTheRulesSay) {
  kwtest::TempDir dir("kw-shell");
  const std::string ini = (dir.Path() / "halvorn.ini").string();
  const TIniFile f(ini);
  // A complete valid record goes in first, so only the keys overwritten below are out of form.
  SaveConnectionProperties("USER", Sample(true, true), ini);
  // Booleans need the exact text; an unknown proxy kind leaves the field as it was.
  ASSERT_TRUE(f.WriteString("USER", "15", net::proEncodeString("Yes")));
  // A wrong text is not treated like a missing key: missing, compression defaults to true; "true"
  // instead of "yes" reads as false.
  ASSERT_TRUE(f.WriteString("USER", "13", net::proEncodeString("true")));
  ASSERT_TRUE(f.WriteString("USER", "14", net::proEncodeString("7")));
  TConnectionProperties p;
  // Neither the saved SOCKS_5 nor the default HTTP_PROXY, so finding it afterwards proves the
  // field was left alone.
  p.PROXYVersion = TPROXYVersion::SOCKS_4A;
  ASSERT_TRUE(LoadConnectionProperties("USER", p, ini));
  EXPECT_FALSE(p.SavePassword);
  EXPECT_FALSE(p.UseCompression);
  EXPECT_EQ(p.PROXYVersion, TPROXYVersion::SOCKS_4A);

  // A port that is no number fails the load and leaves the record as it was.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"9", "abc"}, {"11", net::proEncodeString("8o")}}) {
    SCOPED_TRACE(key);
    // Saving again repairs the key broken in the previous round; otherwise "abc" under "9" would
    // still throw and hide whether "11" does.
    SaveConnectionProperties("USER", Sample(true, true), ini);
    ASSERT_TRUE(f.WriteString("USER", key, value));
    TConnectionProperties q;
    q.UserName = "before";
    EXPECT_THROW((void)LoadConnectionProperties("USER", q, ini), net::EConvertError);
    EXPECT_EQ(q.UserName, "before");
  }
}

TEST(ConnectionSettingsStore, ConnectionLogReadsBackFromItsPieces) {
  kwtest::TempDir dir("kw-shell");
  const std::string ini = (dir.Path() / "halvorn.ini").string();
  const TIniFile f(ini);
  // A longer log written first leaves keys beyond the new one's end marker.
  net::WriteSplitIniValue(ini, "CLOG", std::string(400, 'x'));
  // 221 characters scramble to 450: pieces of 200, 200 and 50, then an empty "4".
  const std::string log = "Connecting to link.example.org:443\r\n" + std::string(185, '.');
  // The piece sizes below depend on this length: 36 characters of text and line end plus 185 dots.
  ASSERT_EQ(log.size(), 221u);
  net::WriteSplitIniValue(ini, "CLOG", log);
  EXPECT_EQ(f.ReadString("CLOG", "1").size(), 200u);
  EXPECT_EQ(f.ReadString("CLOG", "2").size(), 200u);
  EXPECT_EQ(f.ReadString("CLOG", "3").size(), 50u);
  // The end marker is a key that exists with an empty value, so its presence and its text are
  // checked separately.
  EXPECT_TRUE(f.KeyExists("CLOG", "4"));
  EXPECT_EQ(f.ReadString("CLOG", "4"), "");
  // Left over from the longer log, since writing does not clear old pieces. The reader has to stop
  // at the empty "4", or this tail would be joined to the new log.
  EXPECT_FALSE(f.ReadString("CLOG", "5").empty());
  std::string value = "old";
  ReadSplitIniValue(ini, "CLOG", value);
  EXPECT_EQ(value, log);

  // Nothing there, or content the scrambler never wrote: an empty text, no exception.
  ReadSplitIniValue(ini, "NOLOG", value);
  EXPECT_EQ(value, "");
  ASSERT_TRUE(f.WriteString("BADLOG", "1", "not scrambled at all"));
  // The read before this one left the value empty, so it is filled again to show that the failed
  // read clears it.
  value = "old";
  ReadSplitIniValue(ini, "BADLOG", value);
  EXPECT_EQ(value, "");
}

}  // namespace
