// The files saver at its other targets: an FTP server (pyftpdlib on 127.0.0.1, passive and active, a user
// name with "@"), a server that goes away during a transfer, a cancel that closes the connection; and DMG
// images read back by The Sleuth Kit, whole and split into parts.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "jobs/FtpTestServer.h"
#include "jobs/SaverTestSupport.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

constexpr char kUser[] = "saver@example.org";
constexpr char kPassword[] = "pa:ss@w/rd";

std::map<std::string, std::string> Expected(TSaverBuild& S, const std::map<std::string, std::string>& Renamed = {}) {
  std::map<std::string, std::string> want;
  for (const auto& [path, file] : S.Tree) {
    const TFATTreeEntry* e = EntryOf(file);
    if (!e) continue;
    std::string p = path;
    if (Renamed.count(path)) p = Renamed.at(path);
    want[S.Root + "/" + p] = FATTreeBytes(size_t(e->Size), e->Seed);
  }
  return want;
}

}  // namespace

// The tree uploaded in passive and in active mode arrives whole; names are kept but for the control
// characters, which the protocol cannot carry; the address's password appears in no text.
TEST(FilesSaverFtp, UploadPassiveAndActive) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  KW_REQUIRE(MissingFtpServer());
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  S.Node("readme.txt")->SetName(u"bad\r\nRETR name.txt");
  S.Node("empty.bin")->SetName(u"what?.txt");
  const std::map<std::string, std::string> renamed = {{"readme.txt", "bad__RETR name.txt"},
                                                      {"empty.bin", "what?.txt"}};
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    TFtpTestServer server(kUser, kPassword);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    fs::create_directories(server.Root() / "in" / "here");
    TSaveTo T;
    std::vector<Integer> steps;
    T.Saver.SetOnProgress([&](Integer Code, Int64, Int64, const std::u16string&, bool&) { steps.push_back(Code); });
    ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), "", passive, server.Address("/in/here"), sdFTP),
              0)
        << T.Saver.LastError();
    EXPECT_EQ(Utf8(T.Saver.CurrentPath()), "127.0.0.1/in/here/");
    EXPECT_EQ(steps.front(), 38);
    const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files())));
    EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
    for (const auto& r : run.Replies) EXPECT_EQ(r.Result, SLR_DONE);
    const auto saved = SavedTree(server.Root() / "in" / "here");
    const auto want = Expected(S, renamed);
    EXPECT_EQ(saved.size(), want.size());
    for (const auto& [p, b] : want) {
      ASSERT_TRUE(saved.count(p)) << p;
      EXPECT_TRUE(saved.at(p) == b) << p;
    }
  }
  // A refused login names the host but never the password.
  TFtpTestServer server(kUser, "other");
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  TSaveTo T;
  const std::string address = "ftp://" + URLEncode(kUser) + ":" + URLEncode(kPassword) + "@127.0.0.1:" +
                              std::to_string(server.Port());
  EXPECT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), "", true, address, sdFTP),
            ERROR_FTP_CANT_CONNECT);
  EXPECT_FALSE(T.Saver.LastError().empty());
  EXPECT_EQ(T.Saver.LastError().find("pa:ss"), std::string::npos) << T.Saver.LastError();
  EXPECT_EQ(T.Saver.LastError().find(URLEncode(kPassword)), std::string::npos) << T.Saver.LastError();
}

// The server killed half way through a file: the stream is answered "connection lost" with 40062, never as
// saved. A cancel that closes the connection answers 2 and raises no error.
TEST(FilesSaverFtp, ServerGoneAndCancelDuringATransfer) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  KW_REQUIRE(MissingFtpServer());
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "server gone");
    TFtpTestServer server(kUser, kPassword);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    TSaveTo T;
    T.Saver.SetOnProgress([&](Integer Code, Int64 Total, Int64 Pos, const std::u16string& Text, bool&) {
      if (Code != 37 || Utf8(Text) != "big.bin" || Pos != 65536 || Total != 200000) return;
      if (cancel) {
        T.Cancel = true;  // as the job's cancel does from the main thread
        T.Saver.ForceClose();
      } else {
        server.Stop();
      }
    });
    ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), "", true, server.Address(), sdFTP), 0);
    const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files())), &T.Cancel);
    ASSERT_FALSE(run.Replies.empty());
    const TSaveLogRecord last = run.Replies.back();
    EXPECT_EQ(last.Command, slcSaveStream);
    EXPECT_LT(Int64(last.SavedSize), 200000);
    if (cancel) {
      EXPECT_EQ(last.Result, SLR_STREAM_FAILED);
      EXPECT_EQ(run.Error, 0);
    } else {
      EXPECT_EQ(last.Result, SLR_FTP_CONNECTION_LOST);
      EXPECT_EQ(run.Error, ERROR_FTP_CONNECTION_LOST);
      EXPECT_NE(T.Saver.LastError().find("big.bin"), std::string::npos) << T.Saver.LastError();
      EXPECT_EQ(T.Saver.LastError().find("pa:ss"), std::string::npos);
    }
  }
}

// Into a DMG image: names keep their characters (no cleaning in an image), every file reads back through The
// Sleuth Kit byte for byte; a lowered part size splits the image into ".partN.dmg" parts that are each whole.
TEST(FilesSaverDmg, ImageReadBackAndSplit) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "icat", "mmls", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  S.Node("readme.txt")->SetName(u"aux");
  S.Node("empty.bin")->SetName(u"what?.txt");
  const auto want = Expected(S, {{"readme.txt", "aux"}, {"empty.bin", "what?.txt"}});
  const std::string root = Utf8(S.V->RootFolder()->GetName());
  auto inImage = [&](const std::string& SavedPath) { return root + SavedPath.substr(S.Root.size()); };

  TempDir dir("kw-saver-dmg");
  const fs::path image = dir.Path() / "Recovered.dmg";
  {
    TSaveTo T;
    ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), image.string(), false, "", sdDMG), 0);
    const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files())));
    EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
    for (const auto& r : run.Replies) EXPECT_EQ(r.Result, SLR_DONE);
  }
  EXPECT_NE(ToolOut("mmls " + Quote(image.string())).find("Apple_HFS"), std::string::npos);
  const auto files = DmgFiles(image);
  for (const auto& [p, b] : want) {
    ASSERT_TRUE(files.count(inImage(p))) << inImage(p);
    EXPECT_TRUE(Icat(image, files.at(inImage(p))) == b) << p;
  }

  // Split: every part a readable image, every file in exactly one part, folders made again in each part.
  TempDir dir2("kw-saver-dmgsplit");
  const fs::path first = dir2.Path() / "Recovered.dmg";
  {
    TSaveTo T;
    T.Saver.SetDMGPartLimit(400000);
    ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), first.string(), false, "", sdDMG), 0);
    const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files())));
    EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
  }
  std::vector<fs::path> parts = {first};
  for (int n = 1; fs::exists(dir2.Path() / ("Recovered.part" + std::to_string(n) + ".dmg")); ++n)
    parts.push_back(dir2.Path() / ("Recovered.part" + std::to_string(n) + ".dmg"));
  EXPECT_GE(parts.size(), 2u);
  std::map<std::string, int> seen;
  for (const auto& part : parts) {
    EXPECT_LE(Int64(fs::file_size(part)), 400000 + 200000) << part;
    for (const auto& [p, inode] : DmgFiles(part)) {
      ++seen[p];
      for (const auto& [w, b] : want)
        if (inImage(w) == p) EXPECT_TRUE(Icat(part, inode) == b) << part << " " << p;
    }
  }
  for (const auto& [p, b] : want) EXPECT_EQ(seen[inImage(p)], 1) << p;
}

// A folder given as the image target, typed with or without its closing "/": the image is made inside it
// under the name the save-target page suggests (the first free one), never refused as a file that cannot be
// created; an image that truly cannot be made is told once, with its reason.
TEST(FilesSaverDmg, AFolderTargetGetsAnImageNamedInIt) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "icat", "mmls", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TempDir dir("kw-saver-dmg-folder");
  const std::string root = Utf8(S.V->RootFolder()->GetName());
  const struct {
    std::string Typed;
    const char* Made;
  } Cases[] = {{dir.Path().string(), "Orchardine.dmg"},
               {dir.Path().string() + "/", "Orchardine1.dmg"},
               {(dir.Path() / "new" / "").string(), "new/Orchardine.dmg"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Typed);
    TSaveTo T;
    ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), C.Typed, false, "", sdDMG), 0)
        << T.Saver.LastError();
    const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files())));
    EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
    const fs::path image = dir.Path() / C.Made;
    ASSERT_TRUE(fs::is_regular_file(image));
    EXPECT_FALSE(DmgFiles(image).empty());
    EXPECT_GT(T.Info.GetTotalFilesSaved(), 0);
  }
  // A target that cannot be made (a file stands where a folder would be): the error names the image.
  WriteFile(dir.Path() / "blocker", "x");
  TSaveTo T;
  EXPECT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), (dir.Path() / "blocker" / "in" / "").string(),
                                false, "", sdDMG),
            ERROR_CANNOT_CREATE_DMG_FILE);
  EXPECT_NE(T.Saver.LastError().find("Orchardine.dmg"), std::string::npos) << T.Saver.LastError();
}
