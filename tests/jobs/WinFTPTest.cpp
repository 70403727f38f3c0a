// The FTP session against pyftpdlib on 127.0.0.1, passive and active: a user name with "@" sent through the
// encoded address, folders of the address entered, a folder tree uploaded and compared with the originals,
// the listing answering without regard to case, control characters kept off the command line, no password in
// any error text, a server that dies or a connection closed from another thread during a transfer, and
// hostile servers held to the connection's limits.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "jobs/FtpTestServer.h"
#include "tests/common/HostileFtpPeer.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

const std::string kUser = "saver@example.org";
const std::string kPassword = "p@ss:w/rd%Zq7";

std::string Bytes(size_t Size, unsigned Seed) {
  std::mt19937 rng(Seed);
  std::string s(Size, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// Every file below Root by relative path, with its bytes; folders with the bytes "<dir>".
std::map<std::string, std::string> TreeOf(const std::filesystem::path& Root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(Root)) {
    const std::string rel = std::filesystem::relative(e.path(), Root).string();
    out[rel] = e.is_directory() ? std::string("<dir>") : ReadTextFile(e.path());
  }
  return out;
}

// Writes a local tree to the connection's current folder as the saver does: folders created when missing and
// entered, files written in 64 KB blocks.
void Upload(TFtpConnection& C, const std::filesystem::path& Local) {
  std::vector<std::filesystem::directory_entry> entries(std::filesystem::directory_iterator(Local), {});
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    if (e.is_directory()) {
      if (!C.FolderExists(name)) C.CreateFolder(name);
      ASSERT_TRUE(C.FolderExists(name));
      C.SetCurrentFolder(name);
      Upload(C, e.path());
      C.SetCurrentFolder("..");
      continue;
    }
    const std::string data = ReadTextFile(e.path());
    auto s = C.CreateFileStream(name, FTP_GENERIC_WRITE, Int64(data.size()));
    for (size_t at = 0; at < data.size(); at += 65536) {
      const Integer n = Integer(std::min<size_t>(65536, data.size() - at));
      ASSERT_EQ(s->Write(data.data() + at, n), n);
    }
    ASSERT_TRUE(s->Finish());
    Int64 size = -1;
    EXPECT_TRUE(C.FileExistsEx(name, size));
    EXPECT_EQ(size, Int64(data.size()));
    EXPECT_FALSE(C.FolderExists(name));
  }
}

std::string ReadAll(TFtpConnection& C, const std::string& Name) {
  auto s = C.CreateFileStream(Name, FTP_GENERIC_READ, 0);
  std::string out;
  char buf[70000];
  for (Integer n; (n = s->Read(buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

class FtpModes : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(FtpModes, UploadATreeAndReadItBack) {
  KW_REQUIRE(MissingFtpServer());
  const bool passive = GetParam();
  TFtpTestServer server(kUser, kPassword);
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  std::filesystem::create_directories(server.Root() / "up" / "load");
  WriteFile(server.Root() / "up" / "load" / "already.txt", std::string("old"));

  TempDir src("kw-ftp-src");
  const auto& S = src.Path();
  std::filesystem::create_directories(S / "Photos" / "Summer");
  std::filesystem::create_directories(S / "docs");
  std::filesystem::create_directories(S / "empty folder");
  WriteFile(S / "zero.txt", std::string());
  WriteFile(S / "Photos" / "holiday 01.jpg", Bytes(200000, 1));
  WriteFile(S / "Photos" / "Summer" / "50% off #1;x.bin", Bytes(65536, 2));
  WriteFile(S / "docs" / "\xc3\xbcn\xc3\xaf.txt", Bytes(5000, 3));
  WriteFile(S / "big.bin", Bytes(3 << 20, 4));

  // The address as the save-target page builds it: user and password encoded, "@" as %40.
  ASSERT_NE(server.Address().find("saver%40example%2Eorg:p%40ss%3Aw%2Frd%25Zq7@"), std::string::npos);
  TFtpConnection C(server.Address("/up/load/"));
  EXPECT_EQ(C.Host(), "127.0.0.1");
  EXPECT_EQ(C.Path(), "/up/load/");
  C.Open(passive);
  ASSERT_TRUE(C.Active());
  EXPECT_TRUE(C.FileExists("ALREADY.TXT")) << "the listing of the address's folder";
  Upload(C, S);
  EXPECT_TRUE(C.FolderExists("PHOTOS"));
  EXPECT_TRUE(C.FolderExists("photos"));

  std::map<std::string, std::string> want = TreeOf(S);
  want["already.txt"] = "old";
  EXPECT_EQ(TreeOf(server.Root() / "up" / "load"), want);

  // A fresh listing from the server finds the same entries, whatever their case.
  C.UpdateFilesList();
  Int64 size = 0;
  EXPECT_TRUE(C.FileExistsEx("BIG.BIN", size));
  EXPECT_EQ(size, Int64(3 << 20));
  EXPECT_TRUE(C.FolderExists("Empty Folder"));
  EXPECT_FALSE(C.FolderExists("zero.txt"));
  EXPECT_EQ(ReadAll(C, "big.bin"), want["big.bin"]);
  C.SetCurrentFolder("photos");
  EXPECT_EQ(ReadAll(C, "holiday 01.jpg"), want["Photos/holiday 01.jpg"]);
  C.SetCurrentFolder("Summer");
  EXPECT_EQ(ReadAll(C, "50% off #1;x.bin"), want["Photos/Summer/50% off #1;x.bin"]);
  try {
    C.CreateFileStream("missing.bin", FTP_GENERIC_READ, 0);
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_STREQ(e.what(), "File not exists.");
  }
  // A folder that is not there leaves the current one as it was.
  EXPECT_THROW(C.SetCurrentFolder("nowhere"), EInOutError);
  EXPECT_TRUE(C.Active());
  EXPECT_TRUE(C.FileExists("50% off #1;x.bin"));
  C.SetCurrentFolder("..");
  C.SetCurrentFolder("..");
  EXPECT_TRUE(C.FileExists("big.bin"));
  C.Close();
  EXPECT_FALSE(C.Active());
}

INSTANTIATE_TEST_SUITE_P(PassiveAndActive, FtpModes, ::testing::Values(true, false),
                         [](const auto& I) { return I.param ? "Passive" : "Active"; });

TEST(Ftp, AddressesWithAndWithoutFolders) {
  KW_REQUIRE(MissingFtpServer());
  TFtpTestServer server(kUser, kPassword);
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  std::filesystem::create_directories(server.Root() / "a" / "b");
  WriteFile(server.Root() / "top.txt", std::string("t"));
  WriteFile(server.Root() / "a" / "b" / "inner.txt", std::string("i"));
  struct Case {
    std::string Path, Listed, NotListed;
  };
  for (const Case& c : {Case{"", "top.txt", "inner.txt"}, Case{"/", "A", "inner.txt"},
                        Case{"/a/b/", "INNER.TXT", "top.txt"}, Case{"/a/b", "inner.txt", "b"}}) {
    SCOPED_TRACE(c.Path);
    TFtpConnection C(server.Address(c.Path));
    C.Open(true);
    EXPECT_TRUE(C.FileExists(c.Listed));
    EXPECT_FALSE(C.FileExists(c.NotListed));
  }
  // User and password as arguments win over an address without them.
  TFtpConnection C("ftp://127.0.0.1:" + std::to_string(server.Port()) + "/a", kUser, kPassword);
  C.Open(true);
  EXPECT_TRUE(C.FolderExists("B"));
}

// A name from a disk with CR, LF or NUL never ends an FTP command early: it reaches the server with "_".
TEST(Ftp, ControlCharactersAreReplacedBeforeUse) {
  KW_REQUIRE(MissingFtpServer());
  TFtpTestServer server(kUser, kPassword);
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  WriteFile(server.Root() / "keep.txt", std::string("keep"));
  TFtpConnection C(server.Address("/"));
  C.Open(true);
  C.CreateFolder("evil\r\nDELE keep.txt");
  EXPECT_TRUE(C.FolderExists("evil\r\nDELE keep.txt"));
  C.SetCurrentFolder("evil\r\nDELE keep.txt");
  const std::string nulName("a\0b\rc\nd\x1f\x7f.txt", 13);
  {
    auto s = C.CreateFileStream(nulName, FTP_GENERIC_WRITE, 4);
    ASSERT_EQ(s->Write("data", 4), 4);
    ASSERT_TRUE(s->Finish());
  }
  EXPECT_TRUE(C.FileExists(nulName));
  EXPECT_EQ(FtpSafeName(nulName), "a_b_c_d__.txt");
  EXPECT_TRUE(std::filesystem::exists(server.Root() / "keep.txt"));
  EXPECT_EQ(ReadTextFile(server.Root() / "evil__DELE keep.txt" / "a_b_c_d__.txt"), "data");
}

// The address carries the password: no failure text shows it, plain or encoded.
TEST(Ftp, PasswordNeverInErrorTexts) {
  KW_REQUIRE(MissingFtpServer());
  TFtpTestServer server(kUser, kPassword);
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  const std::string port = std::to_string(server.Port());
  const std::string wrong = "Wr0ng-S3cret!";
  struct Case {
    std::string What, Address, Secret, Reply;
  };
  const std::vector<Case> cases = {
      {"wrong password", "ftp://" + URLEncode(kUser) + ":" + URLEncode(wrong) + "@127.0.0.1:" + port + "/", wrong, "530"},
      {"folder missing", server.Address("/no/such/folder/"), kPassword, "550"},
      {"malformed address", "ftp://u:" + URLEncode(kPassword) + "@[127.0.0.1:" + port, kPassword, ""},
      {"not an FTP address", "http://u:" + URLEncode(kPassword) + "@127.0.0.1/", kPassword, ""},
  };
  auto Check = [](const std::string& Text, const std::string& Secret) {
    EXPECT_FALSE(Text.empty());
    for (const std::string& form : {Secret, URLEncode(Secret)})
      EXPECT_EQ(Text.find(form), std::string::npos) << Text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    try {
      TFtpConnection C(c.Address);
      C.Open(true);
      ADD_FAILURE() << "no exception";
    } catch (const EInOutError& e) {
      Check(e.what(), c.Secret);
      if (!c.Reply.empty()) EXPECT_NE(std::string(e.what()).find(c.Reply), std::string::npos) << e.what();
    }
  }
  // A server that is gone: the library's text, still without the password.
  TFtpConnection C(server.Address("/"));
  C.Open(true);
  server.Stop();
  try {
    C.CreateFolder("x");
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    Check(e.what(), kPassword);
  }
  EXPECT_FALSE(C.Active()) << "a server that is gone is a lost connection";
}

// The server dies in the middle of a file, or before the file's end is confirmed: the stream answers a short
// write or a failed finish and the connection is marked lost, never a silent success.
TEST_P(FtpModes, ServerStoppedDuringATransfer) {
  KW_REQUIRE(MissingFtpServer());
  const std::string block = Bytes(1 << 20, 9);
  for (const bool killBeforeFinish : {false, true}) {
    SCOPED_TRACE(killBeforeFinish ? "killed before the end" : "killed while writing");
    TFtpTestServer server(kUser, kPassword);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    TFtpConnection C(server.Address("/"));
    C.Open(GetParam());
    auto s = C.CreateFileStream("victim.bin", FTP_GENERIC_WRITE, 1LL << 30);
    bool shortWrite = false;
    for (int i = 0; i < 1024 && !shortWrite; ++i) {
      if (i == 4) server.Stop();
      if (killBeforeFinish && i == 4) break;
      shortWrite = s->Write(block.data(), Integer(block.size())) != Integer(block.size());
    }
    if (!killBeforeFinish) EXPECT_TRUE(shortWrite) << "1 GiB written to a server that was killed";
    EXPECT_FALSE(s->Finish());
    EXPECT_FALSE(C.Active());
    s.reset();
    EXPECT_THROW(C.CreateFolder("after"), EInOutError);
  }
}

// The saver's cancel closes the connection from another thread: the blocked transfer fails at once.
TEST(Ftp, CloseFromAnotherThreadEndsATransfer) {
  KW_REQUIRE(MissingFtpServer());
  TFtpTestServer server(kUser, kPassword);
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  TFtpConnection C(server.Address("/"));
  C.Open(true);
  auto s = C.CreateFileStream("cancelled.bin", FTP_GENERIC_WRITE, 1LL << 40);
  const std::string block = Bytes(1 << 20, 10);
  std::atomic<int> written{0};
  std::thread closer([&] {
    while (written < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    C.Close();
  });
  bool shortWrite = false;
  for (int i = 0; i < 100000 && !shortWrite; ++i) {
    shortWrite = s->Write(block.data(), Integer(block.size())) != Integer(block.size());
    ++written;
  }
  closer.join();
  EXPECT_TRUE(shortWrite);
  EXPECT_LT(written.load(), 2000) << "the transfer went on after the close";
  EXPECT_FALSE(s->Finish());
  EXPECT_FALSE(C.Active());
  s.reset();
  // The connection opens again after a close.
  C.Open(true);
  EXPECT_TRUE(C.Active());
  EXPECT_TRUE(C.FileExists("cancelled.bin"));
}

// Listings as servers send them: MLSD facts in any case, Unix and DOS style LIST lines; "." and ".." left out.
TEST(Ftp, ListingFormats) {
  struct Entry {
    std::string Name;
    bool Folder;
    UInt64 Size, Written;
  };
  const std::string mlsd =
      "type=cdir;modify=20240101000000; .\r\n"
      "type=pdir;modify=20240101000000; ..\r\n"
      "type=dir;modify=20240102030405;perm=flcdmpe; Photos\r\n"
      "type=file;size=1234;modify=20240101120000; name with  spaces.txt\r\n"
      "Type=File;Size=5; UPPER.TXT\r\n"
      "type=OS.unix=slink:/x;size=3; link\r\n"
      "no facts here\r\n"
      " bare name\r\n";
  const std::vector<Entry> mlsdWant = {{"Photos", true, 0, 133486382450000000ULL},
                                       {"name with  spaces.txt", false, 1234, 133485840000000000ULL},
                                       {"UPPER.TXT", false, 5, 0},
                                       {"link", false, 3, 0},
                                       {"bare name", false, 0, 0}};
  const std::string list =
      "total 12\r\n"
      "drwxr-xr-x    2 ftp      ftp          4096 Jan 01 12:00 .\r\n"
      "drwxr-xr-x    2 ftp      ftp          4096 Jan 01 12:00 Photos\r\n"
      "drwxr-xr-x+   2 ftp      ftp          4096 Jan 01 12:00 With ACL\r\n"
      "-rw-r--r--    1 ftp      ftp    5000000000 Jan 01  2023 big name.bin\r\n"
      "lrwxrwxrwx    1 ftp      ftp             7 Jan 01 12:00 link -> target\r\n"
      "01-01-24  12:00PM       <DIR>          Old Stuff\r\n"
      "01-01-24  12:00PM                 1234 report.doc\n";
  const std::vector<Entry> listWant = {{"Photos", true, 4096, 0},       {"With ACL", true, 4096, 0},
                                       {"big name.bin", false, 5000000000ULL, 0}, {"link", false, 7, 0},
                                       {"Old Stuff", true, 0, 0},       {"report.doc", false, 1234, 0}};
  for (const auto& [text, mlsdMode, want] :
       {std::make_tuple(mlsd, true, mlsdWant), std::make_tuple(list, false, listWant)}) {
    const auto got = ParseFtpListing(text, mlsdMode);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].Name);
      EXPECT_EQ(got[i].RealName, want[i].Name);
      EXPECT_EQ((got[i].dwFileAttributes & FTP_ATTRIBUTE_DIRECTORY) != 0, want[i].Folder);
      EXPECT_EQ((UInt64(got[i].nFileSizeHigh) << 32) | got[i].nFileSizeLow, want[i].Size);
      EXPECT_EQ(got[i].ftLastWriteTime, want[i].Written);
    }
  }
}

namespace {

// Limits small enough for a test: a second of slowness, three seconds for a whole listing.
TFtpLimits TestLimits() {
  TFtpLimits L;
  L.ConnectTimeout = 5;
  L.ResponseTimeout = 2;
  L.LowSpeedBytes = 100;
  L.LowSpeedTime = 1;
  L.OperationTimeout = 3;
  L.MaxListingBytes = 1 << 20;
  L.MaxListingEntries = 5000;
  return L;
}

double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace

// Servers that drip, trickle, flood, stall or fall silent: each operation fails within the connection's
// limits with an error instead of holding the saver or filling its memory, and a stalled upload is a
// lost connection that the saver sees as one.
TEST(Ftp, HostileServersFailWithinTheLimits) {
  struct {
    const char* Name;
    THostileFtp Mode;
    const char* Text;  // in the error, when the case has a text of its own
  } Cases[] = {
      {"listing dripping 2 bytes a second", THostileFtp::Drip, "too slow"},
      {"listing trickling without end", THostileFtp::Trickle, "timed out"},
      {"listing data that never comes", THostileFtp::Stall, "too slow"},
      {"listing of endless lines", THostileFtp::FloodLines, kFtpListingTooLarge},
      {"listing of one endless line", THostileFtp::FloodBytes, kFtpListingTooLarge},
      {"server that stops answering", THostileFtp::Mute, ""},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    THostileFtpPeer peer(c.Mode);
    ASSERT_TRUE(peer.Running());
    TFtpConnection C(peer.Address());
    C.SetLimits(TestLimits());
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    try {
      C.Open(true);
    } catch (const EInOutError& e) {
      error = e.what();
    }
    EXPECT_LT(SecondsSince(start), 6.0);
    EXPECT_NE(error, "") << "a hostile listing was taken";
    EXPECT_NE(error.find(c.Text), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos);
    EXPECT_FALSE(C.Active());
  }

  SCOPED_TRACE("upload that is never read");
  THostileFtpPeer peer(THostileFtp::StallUpload);
  ASSERT_TRUE(peer.Running());
  TFtpConnection C(peer.Address());
  C.SetLimits(TestLimits());
  C.Open(true);
  auto s = C.CreateFileStream("stalled.bin", FTP_GENERIC_WRITE, 1LL << 30);
  const std::string block = Bytes(1 << 20, 11);
  const auto start = std::chrono::steady_clock::now();
  bool shortWrite = false;
  for (int i = 0; i < 1024 && !shortWrite; ++i)
    shortWrite = s->Write(block.data(), Integer(block.size())) != Integer(block.size());
  EXPECT_TRUE(shortWrite);
  // The speed is an average over the last few seconds: the burst that filled the socket buffers counts
  // for those seconds before the stall does.
  EXPECT_LT(SecondsSince(start), 15.0);
  EXPECT_FALSE(s->Finish());
  EXPECT_FALSE(C.Active()) << "a stalled upload is a lost connection";
}

// The saver's cancel during a listing that drips: Close from another thread ends it at once.
TEST(Ftp, CloseFromAnotherThreadEndsADrippingListing) {
  THostileFtpPeer peer(THostileFtp::Drip);
  ASSERT_TRUE(peer.Running());
  TFtpConnection C(peer.Address());
  const auto start = std::chrono::steady_clock::now();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    C.Close();
  });
  std::string error;
  try {
    C.Open(true);
  } catch (const EInOutError& e) {
    error = e.what();
  }
  closer.join();
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_NE(error.find("The FTP connection was closed"), std::string::npos) << error;
  EXPECT_FALSE(C.Active());
}

// The limits leave an honest server and a slow caller alone: a listing exactly at its entry cap is taken
// (one more entry is refused), and an upload whose caller pauses longer than the low-speed time arrives whole.
TEST(Ftp, LimitsLeaveHonestTransfersAlone) {
  KW_REQUIRE(MissingFtpServer());
  TFtpTestServer server(kUser, kPassword);
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  for (int i = 0; i < 50; ++i) WriteFile(server.Root() / ("f" + std::to_string(i)), std::string("x"));
  TFtpLimits limits = TestLimits();
  limits.MaxListingEntries = 50;
  TFtpConnection C(server.Address("/"));
  C.SetLimits(limits);
  C.Open(true);
  EXPECT_TRUE(C.FileExists("F49"));
  WriteFile(server.Root() / "f50", std::string("x"));
  try {
    C.UpdateFilesList();
    ADD_FAILURE() << "51 entries taken with a cap of 50";
  } catch (const EInOutError& e) {
    EXPECT_NE(std::string(e.what()).find(kFtpListingTooLarge), std::string::npos) << e.what();
  }
  EXPECT_TRUE(C.Active()) << "a refused listing leaves the connection usable";
  limits.MaxListingEntries = 51;
  C.SetLimits(limits);
  C.UpdateFilesList();
  EXPECT_TRUE(C.FileExists("f50"));

  const std::string first = Bytes(300000, 12), second = Bytes(200000, 13);
  auto s = C.CreateFileStream("paused.bin", FTP_GENERIC_WRITE, Int64(first.size() + second.size()));
  ASSERT_EQ(s->Write(first.data(), Integer(first.size())), Integer(first.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(s->Write(second.data(), Integer(second.size())), Integer(second.size()));
  ASSERT_TRUE(s->Finish());
  s.reset();
  EXPECT_EQ(ReadTextFile(server.Root() / "paused.bin"), first + second);
}
