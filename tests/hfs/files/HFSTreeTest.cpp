// HFS trees of real volumes: an xorriso HFS+ volume against The Sleuth Kit (fls, icat), the same volume
// with its first volume header zeroed, classic HFS volumes of hfsutils against the files put in (deleted
// records, resource forks, extents overflow), the session round trip of the built tree, and cancelling.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ctime>

#include "tests/hfs/HFSFixtures.h"
#include "tests/hfs/files/HFSTreeTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// The only volume a build made; fails the test when there is not exactly one.
TSR_HFSVolume* OnlyVolume(THFSTreeBuild& B) {
  auto v = B.Volumes();
  EXPECT_EQ(v.size(), 1u);
  return v.size() == 1 ? v[0] : nullptr;
}

std::string SeqText(int From, int To) {
  std::string s;
  for (int i = From; i <= To; ++i) s += std::to_string(i) + "\n";
  return s;
}

// Runs the test body under a time zone away from UTC, so that a needless UTC step shows.
class TZScope {
public:
  explicit TZScope(const char* Zone) {
    if (const char* old = std::getenv("TZ")) FOld = old, FHad = true;
    setenv("TZ", Zone, 1);
    tzset();
  }
  ~TZScope() {
    if (FHad) setenv("TZ", FOld.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

private:
  std::string FOld;
  bool FHad = false;
};

// ---- HFS+ -------------------------------------------------------------------------------------------------

TEST(HFSTree, XorrisoVolumeEqualsTheSleuthKit) {
  const fs::path image = HfsPlusXorrisoVolume();
  KW_REQUIRE_BUILT(image);
  THFSTreeBuild b(image);
  ASSERT_FALSE(b.HFSPartitions().empty());
  b.Extract();
  TSR_HFSVolume* v = OnlyVolume(b);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->FSType(), ptHFSPlus);
  EXPECT_EQ(Utf8(v->RootFolder()->GetName()), std::to_string(v->PartitionNumber()) + " HFS+(FIXHFS)");
  auto tree = b.Tree(*v);
  const auto fls = FlsBody(image.string());
  ASSERT_GT(fls.size(), 300u);
  for (const TFlsFile& f : fls) {
    SCOPED_TRACE(f.Path);
    auto it = tree.find(f.Path);
    ASSERT_NE(it, tree.end());
    const TSL_HFSFile& n = *it->second.Node;
    EXPECT_EQ(n.GetFileId(), f.Inode);
    EXPECT_EQ(UInt64(n.GetFileSize()), f.Size);
    EXPECT_FALSE(n.GetUnknown());
    EXPECT_FALSE(n.GetCorrupted());
    EXPECT_EQ(int64_t(n.Data().ContentModDate) - kHFSEpochToUnix, f.MTime);
    EXPECT_EQ(int64_t(n.Data().CreateDate) - kHFSEpochToUnix, f.CrTime);
    EXPECT_EQ(int64_t(n.Data().AccessDate) - kHFSEpochToUnix, f.ATime);
    EXPECT_EQ(it->second.Data, ShellOut("icat " + Quote(image.string()) + " " + std::to_string(f.Inode)));
  }
  EXPECT_EQ(tree.size(), fls.size());
  // No crosslinks and no made-up folders on an intact volume.
  std::vector<std::string> folders;
  b.Tree(*v, &folders, false);
  for (const auto& f : folders) EXPECT_EQ(f.find("Lost Files"), std::string::npos) << f;
}

TEST(HFSTree, XorrisoTimesAreLocalTimesOfTheUTCDates) {
  const fs::path image = HfsPlusXorrisoVolume();
  KW_REQUIRE_BUILT(image);
  TZScope zone("America/New_York");
  THFSTreeBuild b(image);
  b.Extract();
  TSR_HFSVolume* v = OnlyVolume(b);
  ASSERT_TRUE(v);
  auto tree = b.Tree(*v, nullptr, false);
  const TSL_HFSFile& n = *tree.at("top.jpg").Node;
  EXPECT_DOUBLE_EQ(n.GetMTime(), LocalTimeFromUTCTime(HFSDateToDateTime(n.Data().ContentModDate)));
  EXPECT_NE(n.GetMTime(), HFSDateToDateTime(n.Data().ContentModDate));
}

// The macOS-made samples of the shared test data (one of them journaled): every file fls lists, with its
// size, dates and bytes.
TEST(HFSTree, MacSamplesEqualTheSleuthKit) {
  struct TSample {
    const char* Archive;
    const char* Member;
    const char* Name;
  };
  for (const TSample& smp : {TSample{"dfvfs-hfsplus.raw.xz", "", "dfvfs-hfsplus.raw"},
                             TSample{"nps-2009-hfsjtest1.gen1.zip", "image.gen1.dmg", "nps-hfsjtest1.img"}}) {
    SCOPED_TRACE(smp.Name);
    const fs::path image =
        UnpackedSample(fs::path(KW_TESTDATA_DIR) / "hfs" / smp.Archive, smp.Member, HfsFixtureDir(), smp.Name);
    KW_REQUIRE_BUILT(image);
    THFSTreeBuild b(image, 512, [](TSR_HFSPartition& P) { return P.FSType() == ptHFSPlus; });
    b.Extract();
    auto volumes = b.Volumes();
    ASSERT_FALSE(volumes.empty());
    TSR_HFSVolume* v = volumes[0];
    for (TSR_HFSVolume* other : volumes)
      if (other->FirstVH().Sector != 0 && other->VolumeStart() < v->VolumeStart()) v = other;
    auto tree = b.Tree(*v);
    const auto fls = FlsBody(image.string(), v->VolumeStart());
    ASSERT_FALSE(fls.empty());
    for (const TFlsFile& f : fls) {
      SCOPED_TRACE(f.Path);
      auto it = tree.find(f.Path);
      ASSERT_NE(it, tree.end());
      const TSL_HFSFile& n = *it->second.Node;
      EXPECT_EQ(n.GetFileId(), f.Inode);
      EXPECT_EQ(UInt64(n.DataForkSize()), f.Size);
      EXPECT_EQ(int64_t(n.Data().ContentModDate) - kHFSEpochToUnix, f.MTime);
      EXPECT_EQ(int64_t(n.Data().CreateDate) - kHFSEpochToUnix, f.CrTime);
      EXPECT_EQ(it->second.Data, ShellOut("icat -o " + std::to_string(v->VolumeStart()) + " " +
                                          Quote(image.string()) + " " + std::to_string(f.Inode)));
    }
  }
}

TEST(HFSTree, ZeroedFirstVolumeHeaderGivesTheSameTreeFromTheAlternate) {
  const fs::path source = HfsPlusXorrisoVolume();
  KW_REQUIRE_BUILT(source);
  const fs::path image = HfsRecipeImage(
      "xorriso-hfsplus-novh.img",
      {"cp " + Quote(source.string()) + " @IMG", "dd if=/dev/zero of=@IMG bs=512 seek=2 count=1 conv=notrunc status=none"});
  THFSTreeBuild b(image);
  ASSERT_FALSE(b.HFSPartitions().empty());
  const TSR_HFSPartition& p = *b.HFSPartitions()[0];
  EXPECT_TRUE(HasValidItem(p.GetValidItems(), viLastVH));
  EXPECT_FALSE(HasValidItem(p.GetValidItems(), viFirstVH));
  b.Extract();
  TSR_HFSVolume* v = OnlyVolume(b);
  ASSERT_TRUE(v);
  auto tree = b.Tree(*v, nullptr, false);
  for (const TFlsFile& f : FlsBody(source.string())) {
    SCOPED_TRACE(f.Path);
    ASSERT_TRUE(tree.count(f.Path));
    EXPECT_EQ(UInt64(tree.at(f.Path).Node->GetFileSize()), f.Size);
  }
}

// ---- Classic HFS ------------------------------------------------------------------------------------------

// A classic volume of hfsutils made under New York time (hcopy stamps the files with the wall clock of the
// copy): files in a folder, a MacBinary file with a
// resource fork written by "hcopy -m", a folder deleted with its files, and a fragmented file.
fs::path ClassicTreeVolume() {
  if (!MissingTools({"hformat", "hcopy", "hdel", "hmkdir", "hrmdir", "python3"}).empty()) {
    NoteFixtureMissing("not installed: " + MissingTools({"hformat", "hcopy", "hdel", "hmkdir", "hrmdir", "python3"}));
    return {};
  }
  const std::string h = "export HOME=@DIR TZ=America/New_York && ";
  return HfsRecipeImage(
      "hfsutils-classic-tree.img",
      {"truncate -s 2M @IMG", h + "hformat -l TreeVol @IMG >/dev/null",
       h + "mkdir -p @DIR/src && hmkdir :Keep && hmkdir :Gone && for i in 1 2 3; do echo \"keep $i\" > @DIR/src/k$i.txt "
           "&& hcopy -r @DIR/src/k$i.txt :Keep:k$i.txt; done",
       h + "for i in 1 2; do echo \"gone $i\" > @DIR/src/g$i.txt && hcopy -r @DIR/src/g$i.txt :Gone:g$i.txt; done",
       // A MacBinary II file: data "DATA-FORK", resource "RSRC-FORK-BYTES", type TEXT, creator ttxt.
       "python3 " + Quote(std::string(KW_SOURCE_DIR) + "/tests/hfs/files/make_macbinary.py") +
           " @DIR/src/forked.bin forked TEXT ttxt DATA-FORK RSRC-FORK-BYTES",
       h + "hcopy -m @DIR/src/forked.bin :forked",
       h + "head -c 16384 /dev/zero > @DIR/src/fill && i=1 && while hcopy -r @DIR/src/fill :fill$i 2>/dev/null; "
           "do i=$((i+1)); done && for k in $(seq 1 2 $i); do hdel :fill$k 2>/dev/null || true; done",
       h + "seq 1 12000 > @DIR/src/big.txt && hcopy -r @DIR/src/big.txt :big.txt",
       h + "hdel :Gone:g1.txt && hdel :Gone:g2.txt && hrmdir :Gone && humount"});
}

TEST(HFSTree, ClassicVolumeHoldsTheFilesPutIn) {
  const fs::path image = ClassicTreeVolume();
  KW_REQUIRE_BUILT(image);
  // New York's wall clock when the image was written, a few seconds after the copies.
  TDateTime written;
  {
    TZScope ny("America/New_York");
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    written = EncodeDateTimeClamped(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0);
  }
  TZScope zone("Asia/Tokyo");
  THFSTreeBuild b(image);
  ASSERT_FALSE(b.HFSPartitions().empty());
  EXPECT_EQ(b.HFSPartitions()[0]->FSType(), ptHFS);
  b.Extract();
  TSR_HFSVolume* v = OnlyVolume(b);
  ASSERT_TRUE(v);
  EXPECT_EQ(Utf8(v->RootFolder()->GetName()), std::to_string(v->PartitionNumber()) + " HFS(TreeVol)");
  auto tree = b.Tree(*v);
  for (int i = 1; i <= 3; ++i) {
    const std::string path = "Keep/k" + std::to_string(i) + ".txt";
    SCOPED_TRACE(path);
    ASSERT_TRUE(tree.count(path));
    const THFSTreeFile& f = tree.at(path);
    EXPECT_EQ(f.Data, "keep " + std::to_string(i) + "\n");
    EXPECT_FALSE(f.Node->GetUnknown());
    // Classic HFS keeps the writer's wall clock: shown as it stands, whatever the reader's zone (zones are
    // whole hours apart, the copies minutes at most before the image's last write).
    const double seconds = (written - f.Node->GetMTime()) * 86400;
    EXPECT_GE(seconds, -1);
    EXPECT_LT(seconds, 600);
  }
  // Resource fork written by "hcopy -m".
  ASSERT_TRUE(tree.count("forked"));
  const THFSTreeFile& forked = tree.at("forked");
  EXPECT_EQ(forked.Node->GetStreamsCount(), 2);
  EXPECT_EQ(forked.Data, "DATA-FORK");
  EXPECT_EQ(forked.Resource, "RSRC-FORK-BYTES");
  EXPECT_EQ(Utf8(forked.Node->GetDataStreamName(1)), "forked:AFP_Resource");
  EXPECT_EQ(forked.Node->GetFileSize(), 9 + 15);
  EXPECT_EQ(forked.Node->GetfileType(), 0x54455854u);  // "TEXT"
  // A file whose extents overflow into the extents file.
  ASSERT_TRUE(tree.count("big.txt"));
  EXPECT_EQ(tree.at("big.txt").Data, SeqText(1, 12000));
  EXPECT_FALSE(tree.at("big.txt").Node->GetCorrupted());
}

TEST(HFSTree, ClassicDeletedRecordsComeBackWhereTheRecordsAllow) {
  const fs::path image = ClassicTreeVolume();
  KW_REQUIRE_BUILT(image);
  THFSTreeBuild b(image);
  b.Extract();
  TSR_HFSVolume* v = OnlyVolume(b);
  ASSERT_TRUE(v);
  auto tree = b.Tree(*v);
  // The records of the removed folder's files may survive in the free space of their leaf node: any that
  // come back carry their bytes and are marked unknown, in their folder or under "Lost Files".
  int back = 0;
  for (const auto& [path, f] : tree) {
    const std::string name = Utf8(f.Node->GetName());
    if (name != "g1.txt" && name != "g2.txt") continue;
    ++back;
    EXPECT_EQ(f.Data, "gone " + name.substr(1, 1) + "\n") << path;
  }
  EXPECT_GT(back, 0);
}

TEST(HFSTree, ExistingClassicFixtureWithOverflowAndDeletedFile) {
  const fs::path image = ClassicHfsVolume();
  KW_REQUIRE_BUILT(image);
  THFSTreeBuild b(image);
  b.Extract();
  TSR_HFSVolume* v = OnlyVolume(b);
  ASSERT_TRUE(v);
  auto tree = b.Tree(*v);
  for (int i = 1; i <= 40; ++i) {
    if (i == 3) continue;
    const std::string path = "Docs/f" + std::to_string(i) + ".txt";
    ASSERT_TRUE(tree.count(path)) << path;
    EXPECT_EQ(tree.at(path).Data, "file " + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(tree.count("caf\xc3\xa9.txt"));
  EXPECT_EQ(tree.at("caf\xc3\xa9.txt").Data, "caf");
  EXPECT_EQ(tree.at("big.txt").Data, SeqText(1, 12000));
}

// A JPEG written into free blocks of a classic volume, found by the scan's carving: it comes back under
// "Raw Files" through the files root's own build, with its bytes; the live file stays where it was.
TEST(HFSTree, CarvedJpegInFreeBlocksComesBackUnderRawFiles) {
  const std::string h = "export HOME=@DIR && ";
  const fs::path image = HfsRecipeImage(
      "hfsutils-classic-carve.img",
      {"truncate -s 2M @IMG", h + "hformat -l CarveVol @IMG >/dev/null",
       h + "echo live > @DIR/live.txt && hcopy -r @DIR/live.txt :live.txt && humount",
       "convert -size 320x240 -seed 41 plasma:fractal -quality 88 @DIR/carve.jpg",
       "dd if=@DIR/carve.jpg of=@IMG bs=512 seek=3004 conv=notrunc status=none"});
  KW_REQUIRE_BUILT(image);
  THFSTreeBuild b(image);
  b.ExtractThroughFilesRoot(1 << 20);
  TSR_HFSVolume* v = OnlyVolume(b);
  ASSERT_TRUE(v);
  std::vector<std::string> folders;
  auto tree = b.Tree(*v, &folders);
  EXPECT_EQ(tree.at("live.txt").Data, "live\n");
  const std::string jpeg = ShellOut("dd if=" + Quote(image.string()) + " bs=512 skip=3004 count=200 status=none");
  const THFSTreeFile* carved = nullptr;
  for (const auto& [path, f] : tree)
    if (path.rfind("Raw Files/", 0) == 0) carved = &f;
  ASSERT_TRUE(carved) << "no carved file";
  EXPECT_TRUE(carved->Node->GetRaw());
  ASSERT_GT(carved->Data.size(), 1000u);
  EXPECT_EQ(carved->Data, jpeg.substr(0, carved->Data.size()));
  EXPECT_EQ(carved->Data.substr(carved->Data.size() - 2), "\xff\xd9");
  EXPECT_NE(std::find(folders.begin(), folders.end(), "Raw Files"), folders.end());
}

// ---- The tree in a session, progress and cancel -----------------------------------------------------------

TEST(HFSTree, BuiltTreeSavesAndLoadsBack) {
  const fs::path image = ClassicTreeVolume();
  KW_REQUIRE_BUILT(image);
  THFSTreeBuild b(image);
  b.Extract();
  TSR_HFSVolume* v = OnlyVolume(b);
  ASSERT_TRUE(v);
  TMemoryStream stream;
  TStaticWriter(stream).Write(b.Files());
  stream.SetPosition(0);
  std::unique_ptr<TStaticTree> loaded = TStaticReader(stream).Read();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->ChildrensCount(), b.Files().ChildrensCount());
  auto* lv = dynamic_cast<TSR_HFSVolume*>(loaded->Childrens(0));
  ASSERT_TRUE(lv);
  EXPECT_EQ(lv->FSType(), v->FSType());
  EXPECT_EQ(lv->ZeroLCN(), v->ZeroLCN());
  EXPECT_EQ(lv->FirstMDB().VolumeLabel, v->FirstMDB().VolumeLabel);
  auto before = b.Tree(*v);
  auto after = b.Tree(*lv);
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [path, f] : before) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(after.count(path));
    const TSL_HFSFile& a = *after.at(path).Node;
    EXPECT_EQ(after.at(path).Data, f.Data);
    EXPECT_EQ(after.at(path).Resource, f.Resource);
    EXPECT_EQ(a.HFSFlags(), f.Node->HFSFlags());
    EXPECT_EQ(a.Data().ContentModDate, f.Node->Data().ContentModDate);
    EXPECT_EQ(a.GetfinderExFlags(), f.Node->GetfinderExFlags());
  }
  TStaticReport report;
  lv->WriteReport(report);
  const auto& lines = report.Strings();
  auto at = std::find(lines.begin(), lines.end(), "<HFSVolume>");
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(*(at + 1), "<FSType>HFS</FSType>");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "<FilesFromBTReeOnly>true</FilesFromBTReeOnly>"), lines.end());
  EXPECT_EQ(lines.back(), "</HFSVolume>");
}

TEST(HFSTree, ProgressRisesThroughTheStepsAndCancelLeavesNoRecords) {
  const fs::path image = ClassicTreeVolume();
  KW_REQUIRE_BUILT(image);
  {
    THFSTreeBuild b(image);
    std::vector<Integer> codes;
    Int64 last = -1;
    b.Extract([&](Integer Code, Int64 Total, Int64 Position, const std::u16string&, bool&) {
      EXPECT_EQ(Total, 2000000);
      EXPECT_GE(Position, last);
      last = Position;
      if (codes.empty() || codes.back() != Code) codes.push_back(Code);
    });
    EXPECT_EQ(codes.front(), EP_FILES_HFS_READING_EXT_RECORDS);
    EXPECT_EQ(codes.back(), EP_FILES_HFS_SORTING_FILES);
    EXPECT_EQ(last, 2000000);
  }
  {
    THFSTreeBuild b(image);
    b.Extract([&](Integer Code, Int64, Int64, const std::u16string&, bool& Cancel) {
      if (Code == EP_FILES_HFS_READING_CAT_RECORDS) Cancel = true;
    });
    EXPECT_TRUE(b.Cancel());
    EXPECT_TRUE(b.Volumes().empty());
  }
}

}  // namespace
