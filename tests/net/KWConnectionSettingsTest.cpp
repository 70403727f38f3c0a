#include "net/KWConnectionSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/KWScramble.h"
#include "platform/KWIniFile.h"

using namespace kw::net;

TEST(Scramble, TwoBytesAndTheirInverse) {
  uint8_t bytes[] = {0x00, 0x01};
  EncodeBuffer(bytes, 2);
  EXPECT_EQ(bytes[0], 0x07);
  EXPECT_EQ(bytes[1], 0x89);
  DecodeBuffer(bytes, 2);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x01);

  uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(255 - i);
  EncodeBuffer(all, 256);
  DecodeBuffer(all, 256);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(all[i], 255 - i);
}

TEST(Scramble, StoredTexts) {
  struct Case {
    std::string text;
    size_t digits;
    std::string back;
  };
  for (const Case& c : std::vector<Case>{
           {"", 208, ""},
           {"a", 208, "a"},
           {"abcd", 208, "abcd"},
           {std::string(100, 'x'), 208, std::string(100, 'x')},
           {std::string(101, 'y'), 210, std::string(101, 'y')},
           {std::string("pw\0\0", 4), 208, "pw"},  // trailing zero bytes go with the padding
           {"ftp://user@example.org/", 208, "ftp://user@example.org/"},
       }) {
    const std::string stored = proEncodeString(c.text);
    EXPECT_EQ(stored.size(), c.digits) << c.text;
    EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(proDecodeString(stored), c.back) << c.text;
    EXPECT_EQ(proDecodeString(stored + "7"), c.back) << "a trailing odd digit is ignored";
  }
  int differ = 0;
  for (int i = 0; i < 8; ++i) differ += proEncodeString("same") != proEncodeString("same") ? 1 : 0;
  EXPECT_GT(differ, 0) << "the random prefix changes the stored form";
  EXPECT_EQ(proDecodeString(""), "");
  EXPECT_THROW(proDecodeString("0G" + proEncodeString("x")), EConvertError);
}

TEST(Scramble, IniPiecesAndFtpTargets) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "kwsettings";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string ini = (dir / "halvorn.ini").string();

  // 221 bytes of text scramble into 450 digits: pieces of 200, 200 and 50, then an empty end key.
  const std::string log(221, 'L');
  WriteSplitIniValue(ini, "CLOG", log);
  const kw::TIniFile file(ini);
  EXPECT_EQ(file.ReadString("CLOG", "1").size(), 200u);
  EXPECT_EQ(file.ReadString("CLOG", "2").size(), 200u);
  EXPECT_EQ(file.ReadString("CLOG", "3").size(), 50u);
  EXPECT_TRUE(file.KeyExists("CLOG", "4"));
  EXPECT_EQ(file.ReadString("CLOG", "4", "absent"), "");
  EXPECT_EQ(proDecodeString(file.ReadString("CLOG", "1") + file.ReadString("CLOG", "2") + file.ReadString("CLOG", "3")),
            log);

  SaveFTPSettings(ini, "HDDFTP", "ftp://host/dir", true, "s3cret", "me@home");
  std::string address, password, user;
  bool option = false;
  LoadFTPSettings(ini, "HDDFTP", address, option, password, user);
  EXPECT_EQ(address, "ftp://host/dir");
  EXPECT_TRUE(option);
  EXPECT_EQ(password, "s3cret");
  EXPECT_EQ(user, "me@home");
  std::stringstream whole;
  whole << std::ifstream(ini).rdbuf();
  EXPECT_EQ(whole.str().find("s3cret"), std::string::npos) << "the password is not kept in clear";

  ASSERT_TRUE(file.DeleteKey("HDDFTP", "4"));
  LoadFTPSettings(ini, "HDDFTP", address, option, password, user);
  EXPECT_FALSE(option) << "a section without key 4 is off";
  LoadFTPSettings(ini, "PHOTOFTP", address, option, password, user);
  EXPECT_EQ(address, "");
  EXPECT_EQ(user, "");
  EXPECT_FALSE(option);
}
