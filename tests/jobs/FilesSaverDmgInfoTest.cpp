// What a DMG image keeps of a saved file besides its bytes: an HFS+ source's dates, type and creator read back
// by The Sleuth Kit as it reads the source volume; a classic HFS file's resource fork; and a FAT file, which
// has no such information to give, dated when it was saved.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "hfs/HFSFixtures.h"
#include "hfs/files/HFSTreeTestSupport.h"
#include "jobs/SaverTestSupport.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

// The saving runs under a zone away from UTC, so that a missing or doubled UTC step shows.
class TZone {
public:
  explicit TZone(const char* Zone) {
    if (const char* old = std::getenv("TZ")) FOld = old, FHad = true;
    setenv("TZ", Zone, 1);
    tzset();
  }
  ~TZone() {
    if (FHad) setenv("TZ", FOld.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

private:
  std::string FOld;
  bool FHad = false;
};

// An HFS+ volume of xorriso whose items carry dates of their own (the modification dates of the source files)
// and one file with a type and a creator; a file of 350 KB makes the volume large enough for the analysis to
// put it on its first layer.
fs::path DatedHfsPlusVolume() {
  if (!MissingTools({"xorriso", "mmls"}).empty()) {
    NoteFixtureMissing("not installed: " + MissingTools({"xorriso", "mmls"}));
    return {};
  }
  return HfsRecipeImage(
      "xorriso-hfsplus-dated.img",
      {"mkdir -p @DIR/root/Docs/Deep && echo hello > @DIR/root/Docs/a.txt && echo deep > @DIR/root/Docs/Deep/b.txt "
       "&& echo top > @DIR/root/top.txt && seq 1 60000 > @DIR/root/Docs/seq.txt",
       "touch -d '2001-02-03 04:05:06 UTC' @DIR/root/Docs/a.txt && touch -d '1999-12-31 23:59:58 UTC' "
       "@DIR/root/top.txt && touch -d '2003-04-05 06:07:08 UTC' @DIR/root/Docs/Deep/b.txt @DIR/root/Docs/Deep && "
       "touch -d '2005-06-07 08:09:10 UTC' @DIR/root/Docs",
       "xorriso -as mkisofs -V DATED -hfsplus -apm-block-size 512 -hfsplus-file-creator-type ttxt TEXT /top.txt "
       "-o @DIR/hfs.iso @DIR/root 2>/dev/null",
       "set -- $(mmls -t mac @DIR/hfs.iso | awk '/Apple_HFS/{print $3+0, $5+0}') && "
       "dd if=@DIR/hfs.iso of=@IMG bs=512 skip=$1 count=$2 status=none"});
}

// A classic HFS volume of hfsutils with one file of both forks, typed TEXT by ttxt.
fs::path ForkedClassicVolume() {
  if (!MissingTools({"hformat", "hcopy", "python3"}).empty()) {
    NoteFixtureMissing("not installed: " + MissingTools({"hformat", "hcopy", "python3"}));
    return {};
  }
  const std::string h = "export HOME=@DIR && ";
  return HfsRecipeImage(
      "hfsutils-classic-forked.img",
      {"truncate -s 1M @IMG", h + "hformat -l Forked @IMG >/dev/null",
       "python3 " + Quote(std::string(KW_SOURCE_DIR) + "/tests/hfs/files/make_macbinary.py") +
           " @DIR/forked.bin forked TEXT ttxt DATA-FORK RSRC-FORK-BYTES",
       h + "hcopy -m @DIR/forked.bin :forked && humount"});
}

// Path (below the volume's root, "" for the root itself) -> inode, by fls of the volume at Offset.
std::map<std::string, std::string> Inodes(const fs::path& Image, int Offset) {
  std::map<std::string, std::string> out{{"", "2"}};
  std::istringstream in(ShellOut("fls -r -p -o " + std::to_string(Offset) + " " + Quote(Image.string())));
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.size() < 4) continue;
    const std::string path = line.substr(tab + 1);
    if (path.starts_with("$") || path.starts_with("^^^")) continue;
    const size_t colon = line.rfind(':', tab);
    const size_t space = line.rfind(' ', colon);
    out[path] = line.substr(space + 1, colon - space - 1);
  }
  return out;
}

// The lines of istat (in UTC) that a saved copy must repeat: both dates, type and creator.
std::string KeptInfo(const fs::path& Image, int Offset, const std::string& Inode) {
  std::istringstream in(
      ShellOut("istat -z UTC -o " + std::to_string(Offset) + " " + Quote(Image.string()) + " " + Inode));
  std::string kept;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Created:") || line.starts_with("Content Modified:") || line.starts_with("File type:") ||
        line.starts_with("File creator:"))
      kept += line + "\n";
  return kept;
}

// Saves every file of the build's volumes into Image under the obvious save log.
void SaveToImage(TFiles& Files, TStream64& Disk, const fs::path& Image) {
  TSaveTo T;
  ASSERT_EQ(T.Saver.StartSaving(&Disk, 512, &T.Info, &Files, Image.string(), false, "", sdDMG), 0)
      << T.Saver.LastError();
  const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(Files)));
  EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
  for (const auto& r : run.Replies) EXPECT_EQ(r.Result, SLR_DONE);
}

}  // namespace

// Every folder and file of an HFS+ volume, its root included, reads back from the image with the creation and
// modification dates, type and creator that TSK reads on the source.
TEST(FilesSaverDmgInfo, HFSPlusDatesTypeAndCreatorKept) {
  KW_REQUIRE_TOOLS("fls", "istat");
  const fs::path source = DatedHfsPlusVolume();
  KW_REQUIRE_BUILT(source);
  TZone zone("Asia/Tokyo");
  THFSTreeBuild b(source);
  b.Extract();
  ASSERT_EQ(b.Volumes().size(), 1u);
  TSR_HFSVolume& v = *b.Volumes()[0];
  for (auto& [path, f] : b.Tree(v, nullptr, false)) const_cast<TSL_HFSFile*>(f.Node)->SetSelected(true);
  TempDir dir("kw-saver-dmginfo");
  const fs::path image = dir.Path() / "Recovered.dmg";
  SaveToImage(b.Files(), b.Disk(), image);

  const auto from = Inodes(source, 0);
  const auto to = Inodes(image, 64);
  const std::string root = Utf8(v.RootFolder()->GetName());
  ASSERT_EQ(from.size(), 7u);  // the root, two folders, four files
  for (const auto& [path, inode] : from) {
    SCOPED_TRACE(path.empty() ? "(root)" : path);
    const std::string saved = path.empty() ? root : root + "/" + path;
    ASSERT_TRUE(to.count(saved)) << saved;
    const std::string want = KeptInfo(source, 0, inode);
    EXPECT_NE(want.find("Content Modified"), std::string::npos) << want;
    EXPECT_EQ(KeptInfo(image, 64, to.at(saved)), want);
  }
  EXPECT_NE(KeptInfo(image, 64, to.at(root + "/top.txt")).find("TEXT"), std::string::npos);
}

// A classic HFS file keeps both forks, its type and its creator.
TEST(FilesSaverDmgInfo, ClassicHFSResourceForkKept) {
  KW_REQUIRE_TOOLS("fls", "istat", "icat");
  const fs::path source = ForkedClassicVolume();
  KW_REQUIRE_BUILT(source);
  THFSTreeBuild b(source);
  b.Extract();
  ASSERT_EQ(b.Volumes().size(), 1u);
  TSR_HFSVolume& v = *b.Volumes()[0];
  for (auto& [path, f] : b.Tree(v, nullptr, false)) const_cast<TSL_HFSFile*>(f.Node)->SetSelected(true);
  TempDir dir("kw-saver-dmgfork");
  const fs::path image = dir.Path() / "Recovered.dmg";
  SaveToImage(b.Files(), b.Disk(), image);

  const auto to = Inodes(image, 64);
  const std::string saved = Utf8(v.RootFolder()->GetName()) + "/forked";
  ASSERT_TRUE(to.count(saved)) << saved;
  const std::string inode = to.at(saved);
  const std::string icat = "icat -o 64 " + Quote(image.string()) + " ";
  EXPECT_EQ(ShellOut(icat + inode), "DATA-FORK");
  // The resource fork is TSK's attribute type 4353 of the file.
  EXPECT_EQ(ShellOut(icat + inode + "-4353"), "RSRC-FORK-BYTES");
  const std::string info = KeptInfo(image, 64, inode);
  EXPECT_NE(info.find("File type:\t54455854  TEXT"), std::string::npos) << info;
  EXPECT_NE(info.find("File creator:\t74747874  ttxt"), std::string::npos) << info;
}

// A FAT file gives the image no dates: it is created when saved and its content dated the same.
TEST(FilesSaverDmgInfo, FATFileDatedWhenSaved) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TempDir dir("kw-saver-dmgfat");
  const fs::path image = dir.Path() / "Recovered.dmg";
  const std::time_t before = std::time(nullptr);
  {
    TZone zone("Asia/Tokyo");
    SaveToImage(S.B.Files(), S.Disk, image);
  }
  const std::time_t after = std::time(nullptr);
  // fls -m: name in field 1, content modification in 8, creation in 10 (seconds since 1970, UTC).
  std::istringstream in(ShellOut("fls -r -p -m / -o 64 " + Quote(image.string())));
  int files = 0;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string part; std::getline(ls, part, '|');) f.push_back(part);
    if (f.size() < 11 || !f[3].starts_with("r/r") || f[1].starts_with("/$")) continue;
    SCOPED_TRACE(f[1]);
    ++files;
    const Int64 modified = std::stoll(f[8]), created = std::stoll(f[10]);
    EXPECT_EQ(modified, created);
    EXPECT_GE(created, Int64(before));
    EXPECT_LE(created, Int64(after) + 1);  // the image's date is rounded to the nearest second
  }
  EXPECT_EQ(files, 10);
}
