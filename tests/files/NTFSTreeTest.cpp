// The NTFS files tree built from real images through the whole chain (device scan, partition analysis, the
// chosen NTFS partitions, the tree builder), compared with The Sleuth Kit and ntfsundelete on the same images
// and with the files as they were written.
//
// How the views map: a record with several hard links is one file of the tree, under one of the names that
// `fls` lists for its inode; a named stream ("file:name" in `fls`) is a stream of its file, of the same size and
// content; `fls`'s $OrphanFiles are the tree's "Unknown Files"; system files are in neither.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "engine/devices/KWDrivesEnum.h"
#include "engine/devices/KWRawDiskImages.h"
#include "files/NTFSTreeTestSupport.h"

using namespace kw;
using namespace ntfstree;
namespace fs = std::filesystem;

namespace {

class NTFSTree : public testing::Test {
protected:
  static void SetUpTestSuite() {
    if (GetDiskImageReaderClass(TRawDiskImageReader::DeviceNameFor("/x.img")) == &TDiskImageReader::Class) {
      RegisterKWRawDiskImages();
      FRegistered = true;
    }
  }
  static void TearDownTestSuite() {
    if (FRegistered) UnregisterKWRawDiskImages();
    FRegistered = false;
  }
  static inline bool FRegistered = false;
};

const TSR_NTFSVolume* OnlyVolume(const TTreeBuild& B) {
  const auto volumes = B.Files.Volumes();
  EXPECT_EQ(volumes.size(), 1u);
  return volumes.size() == 1 ? dynamic_cast<const TSR_NTFSVolume*>(volumes[0]) : nullptr;
}

bool UnderUnknown(const TTreeItem& I) { return I.Path.rfind("Unknown Files/", 0) == 0; }

struct TFlsView {
  std::map<uint32_t, std::vector<TFlsRow>> Named;    // non-system entries by inode
  std::map<uint32_t, std::vector<TFlsRow>> Orphans;  // $OrphanFiles entries that have a name
};

TFlsView ViewOf(const std::vector<TFlsRow>& Rows) {
  TFlsView v;
  for (const auto& r : Rows) {
    if (r.Orphan()) {
      if (r.Path.rfind("$OrphanFiles/OrphanFile-", 0) != 0) v.Orphans[r.Inode].push_back(r);
    } else if (!r.System()) {
      v.Named[r.Inode].push_back(r);
    }
  }
  return v;
}

// The tree of one volume equals `fls` of the volume: the same inodes, each once, with a name and folder of fls, the
// same deleted flag, folder or file, streams and sizes; with Contents every stream reads back as icat gives it and,
// where Originals has the path, as it was written.
void ExpectTreeMatchesFls(const TTreeBuild& B, const TSR_Volume& V, const fs::path& TskImage, uint64_t Offset,
                          bool Contents, const std::map<std::string, TTreeOriginal>* Originals = nullptr) {
  const TNtfsRecordEditor mft(TskImage, Offset * B.BytesPerSector);
  ASSERT_TRUE(mft.Ok()) << TskImage;
  const TFlsView fls = ViewOf(FlsRows(TskImage, Offset));
  std::set<uint32_t> seen;
  int originals = 0;
  for (const TTreeItem& item : FlattenVolume(V)) {
    SCOPED_TRACE(item.Path);
    if (item.Path == "Unknown Files") continue;
    const int64_t inode = mft.NumberAt(uint64_t(item.Sector()) * B.BytesPerSector);
    ASSERT_GE(inode, 0) << "sector " << item.Sector() << " is no record of the $MFT";
    EXPECT_TRUE(seen.insert(uint32_t(inode)).second) << "inode " << inode << " twice in the tree";
    const bool orphan = UnderUnknown(item);
    const auto& byInode = orphan ? fls.Orphans : fls.Named;
    const auto it = byInode.find(uint32_t(inode));
    if (it == byInode.end()) {
      ADD_FAILURE() << "inode " << inode << (orphan ? " is no orphan of fls" : " is not in fls");
      continue;
    }
    // The rows of the name the tree took: the same path, or for an orphan the same last component.
    std::vector<TFlsRow> rows;
    for (const auto& r : it->second) {
      const std::string name = r.Path.substr(r.Path.rfind('/') + 1);
      if (orphan ? name == item.Name() : r.Path == item.Path) rows.push_back(r);
    }
    if (rows.empty()) {
      ADD_FAILURE() << "fls names inode " << inode << " " << it->second.front().Path;
      continue;
    }
    EXPECT_EQ(item.Deleted(), rows.front().Deleted);
    EXPECT_EQ(item.Folder != nullptr, rows.front().Meta == 'd');
    EXPECT_EQ(item.Unknown(), orphan);
    if (!item.File) continue;
    std::map<std::string, Int64> want;
    Int64 total = 0;
    for (const auto& r : rows) want[r.Stream] = r.Size, total += r.Size;
    const auto have = StreamSizes(*item.File);
    EXPECT_EQ(have, want);
    EXPECT_EQ(item.File->GetFileSize(), total);
    if (!Contents) continue;
    for (Integer s = 0; s < item.File->GetStreamsRealCount(); ++s) {
      const std::string stream = kwtest::Utf8(item.File->GetRealDataStreamName(s));
      const auto row = std::find_if(rows.begin(), rows.end(), [&](const TFlsRow& r) { return r.Stream == stream; });
      if (row == rows.end()) continue;
      const std::vector<uint8_t> bytes = StreamBytes(*item.File, s, *B.Disk, B.BytesPerSector);
      const std::vector<uint8_t> icat = IcatBytes(TskImage, Offset, row->Address());
      EXPECT_EQ(bytes.size(), icat.size()) << "stream '" << stream << "'";
      EXPECT_TRUE(bytes == icat) << "stream '" << stream << "' differs from icat " << row->Address();
      if (!Originals) continue;
      const auto o = Originals->find(row->Path + (stream.empty() ? "" : ":" + stream));
      if (o == Originals->end()) continue;
      ++originals;
      EXPECT_EQ(TreeMd5(bytes), o->second.Md5) << "stream '" << stream << "' differs from the file written";
    }
  }
  for (const auto* view : {&fls.Named, &fls.Orphans})
    for (const auto& [inode, rows] : *view)
      EXPECT_TRUE(seen.count(inode)) << "fls has " << rows.front().Path << " (" << inode << "), the tree has not";
  if (Originals) EXPECT_GT(originals, 20) << "too few files compared with what was written";
}

constexpr uint64_t kTreeStart = 2048, kTreeSectors = 24 * 2048;

}  // namespace

// The populated volume: the tree is what fls lists, every stream reads back as icat and as written, and the
// deleted files are those ntfsundelete finds.
TEST_F(NTFSTree, PopulatedVolumeMatchesTheSleuthKitAndTheFilesWritten) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "sfdisk", "fls", "icat", "ntfsundelete");
  const fs::path dir = TreeFixture("tree");
  KW_REQUIRE_BUILT(dir);
  const fs::path image = dir / "disk.img";
  const auto originals = ReadTreeManifest(dir);
  auto b = BuildTreeOf(image);
  ASSERT_TRUE(b->Present);
  ASSERT_FALSE(b->Cancel);
  ASSERT_EQ(b->Chosen.size(), 1u);
  const TSR_NTFSVolume* v = OnlyVolume(*b);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->VolumeStart(), kTreeStart);
  EXPECT_TRUE(v->GetUseMFT());
  ASSERT_NE(v->RootFolder(), nullptr);
  EXPECT_EQ(kwtest::Utf8(v->RootFolder()->GetName()), std::to_string(v->PartitionNumber()) + " NTFS(TREEVOL)");
  ExpectTreeMatchesFls(*b, *v, image, kTreeStart, true, &originals);
  const auto items = FlattenVolume(*v);
  EXPECT_EQ(FindItem(items, "Unknown Files"), nullptr);
  // What the folder counters show, bottom-up: every file once, deleted ones in their own category.
  size_t files = 0, deleted = 0;
  for (const auto& i : items) files += i.File != nullptr, deleted += i.File && i.Deleted();
  EXPECT_EQ(v->RootFolder()->GetFilesCount(), files);
  EXPECT_EQ(v->RootFolder()->GetDeletedFilesCount(), deleted);

  // ntfsundelete's view of the deleted records: each is a deleted item of the tree with its name, one of its
  // streams has the size shown, and what it calls fully recoverable reads back as written.
  const TNtfsRecordEditor mft(image, kTreeStart * 512);
  std::map<int64_t, const TTreeItem*> byInode;
  for (const auto& i : items) byInode[mft.NumberAt(uint64_t(i.Sector()) * 512)] = &i;
  const auto rows = UndeleteRows(image, kTreeStart, kTreeSectors);
  std::set<int64_t> listed;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    listed.insert(r.Inode);
    ASSERT_TRUE(byInode.count(r.Inode)) << "inode " << r.Inode;
    const TTreeItem& item = *byInode[r.Inode];
    EXPECT_TRUE(item.Deleted());
    EXPECT_EQ(item.Name(), r.Name);
    EXPECT_EQ(item.Folder != nullptr, r.Flags[0] == 'D');
    if (!item.File) continue;
    bool sized = false;
    for (const auto& [name, size] : StreamSizes(*item.File)) sized = sized || size == r.Size;
    EXPECT_TRUE(sized) << "no stream of " << r.Size << " bytes";
    if (r.Percent != 100) continue;
    for (Integer s = 0; s < item.File->GetStreamsRealCount(); ++s) {
      const std::string stream = kwtest::Utf8(item.File->GetRealDataStreamName(s));
      const auto o = originals.find(item.Path + (stream.empty() ? "" : ":" + stream));
      ASSERT_NE(o, originals.end()) << stream;
      EXPECT_EQ(TreeMd5(StreamBytes(*item.File, s, *b->Disk, 512)), o->second.Md5) << stream;
    }
  }
  for (const auto& i : items)
    if (i.Deleted()) EXPECT_TRUE(listed.count(mft.NumberAt(uint64_t(i.Sector()) * 512))) << i.Path;
  EXPECT_GE(rows.size(), 9u);
}

// Copies of the populated volume with damage: without $MFT record 0 its copy in $MFTMirr describes the $MFT;
// without both the records are taken from the whole partition; without the partition table the volume comes
// from the analysis. Each way the tree is the intact volume's.
TEST_F(NTFSTree, DamagedCopiesGiveTheIntactTree) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "sfdisk", "fls", "icat");
  const fs::path dir = TreeFixture("tree");
  KW_REQUIRE_BUILT(dir);
  const fs::path image = dir / "disk.img";
  const TNtfsRecordEditor mft(image, kTreeStart * 512);
  ASSERT_TRUE(mft.Ok());
  const uint64_t mirror = (mft.MirrorOffset() - kTreeStart * 512) / 512 + kTreeStart;
  const struct {
    const char* What;
    std::vector<std::pair<uint64_t, size_t>> Zeroed;  // byte offset, count
    Cardinal MFT;                                     // the $MFT record the volume uses, 0 for none
    bool Table;
    const char* RootName;
  } cases[] = {
      // The label comes from the record three records after the $MFT record used: $MFTMirr's copy of $Volume lies
      // outside the $MFT's runs, so the root goes without it.
      {"$MFT record 0 wiped: its copy in $MFTMirr serves", {{mft.RecordOffset(0), mft.RecordSize()}}, Cardinal(mirror),
       true, " NTFS"},
      {"$MFT record 0 and its copy wiped: the whole partition is searched",
       {{mft.RecordOffset(0), mft.RecordSize()}, {mft.MirrorOffset(), mft.RecordSize()}}, 0, true, " NTFS"},
      {"partition table wiped", {{0, 512}}, Cardinal(mft.RecordOffset(0) / 512), false, " NTFS(TREEVOL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const TTreeImageCopy copy(image, "damaged.img");
    for (const auto& [offset, count] : c.Zeroed) ZeroBytes(copy.Path, offset, count);
    auto b = BuildTreeOf(copy.Path);
    ASSERT_TRUE(b->Present);
    ASSERT_EQ(b->Chosen.size(), 1u);
    EXPECT_EQ(b->Chosen[0]->GetHavePartitionTable(), c.Table);
    const TSR_NTFSVolume* v = OnlyVolume(*b);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->VolumeStart(), kTreeStart);
    EXPECT_EQ(v->MFT(), c.MFT);
    EXPECT_EQ(v->GetUseMFT(), c.MFT != 0);
    ASSERT_NE(v->RootFolder(), nullptr);
    EXPECT_EQ(kwtest::Utf8(v->RootFolder()->GetName()), std::to_string(v->PartitionNumber()) + c.RootName);
    // The intact image answers for The Sleuth Kit: the file bytes are the same.
    ExpectTreeMatchesFls(*b, *v, image, kTreeStart, true);
  }
}

// A volume of 4096-byte sectors and records, scanned as a 4Kn device.
TEST_F(NTFSTree, VolumeWith4096ByteSectors) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "fls", "icat");
  const fs::path image = Tree4kImage();
  KW_REQUIRE_BUILT(image);
  auto b = BuildTreeOf(image, 4096);
  ASSERT_TRUE(b->Present);
  ASSERT_EQ(b->Chosen.size(), 1u);
  const TSR_NTFSVolume* v = OnlyVolume(*b);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->SectPerCluster(), 1u);
  ASSERT_NE(v->RootFolder(), nullptr);
  EXPECT_EQ(kwtest::Utf8(v->RootFolder()->GetName()), std::to_string(v->PartitionNumber()) + " NTFS(SECT4K)");
  ExpectTreeMatchesFls(*b, *v, image, 0, true);
  const auto items = FlattenVolume(*v);
  const TTreeItem* gone = FindItem(items, "Docs/gone.bin");
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone->Deleted());
}

// The public NTFS images: every file the publisher lists comes back through the tree with its MD5, in its folder
// (a file whose folder's record was reused for a file lies under "Unknown Files", where fls calls it an orphan).
TEST_F(NTFSTree, PublicImagesGiveEveryPublishedMd5) {
  KW_REQUIRE_TOOLS("fls", "icat");
  const struct {
    const char* Zip;
    const char* Dir;
    const char* Image;
    std::regex Row;
    size_t Rows;
  } cases[] = {
      {"7-undel-ntfs.zip", "7-undel-ntfs", "7-ntfs-undel.dd",
       std::regex(R"(<td>\d+</td><td>[-\d]+</td><td><tt>([^<]+)</tt></td><td>\d+</td><td><tt>([0-9a-f]{32})</tt>)"), 9},
      {"8-jpeg-search.zip", "8-jpeg-search", "8-jpeg-search.dd",
       std::regex(R"(<td><tt>([^<]+\\[^<]+)</tt>[^<]*</td>\s*<td><tt>([0-9a-f]{32})\s*</tt>)"), 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Zip);
    const fs::path image = DfttSample(c.Zip, std::string(c.Dir) + "/" + c.Image, std::string("dftt-") + c.Image);
    const fs::path html = DfttSample(c.Zip, std::string(c.Dir) + "/index.html", std::string("dftt-") + c.Dir + ".html");
    KW_REQUIRE_BUILT(image);
    KW_REQUIRE_BUILT(html);
    auto b = BuildTreeOf(image);
    ASSERT_TRUE(b->Present);
    const TSR_NTFSVolume* v = OnlyVolume(*b);
    ASSERT_NE(v, nullptr);
    ExpectTreeMatchesFls(*b, *v, image, 0, true);
    const auto items = FlattenVolume(*v);
    const std::string page = kwtest::ReadTextFile(html);
    size_t rows = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), c.Row); it != std::sregex_iterator(); ++it) {
      std::string path = (*it)[1], stream;
      const std::string md5 = (*it)[2];
      ++rows;
      SCOPED_TRACE(path);
      if (path[0] == '\\') path.erase(0, 1);
      std::replace(path.begin(), path.end(), '\\', '/');
      if (path.find(':') != std::string::npos) stream = path.substr(path.find(':') + 1), path.resize(path.find(':'));
      const TTreeItem* item = FindItem(items, path);
      if (!item) item = FindItem(items, "Unknown Files/" + path.substr(path.rfind('/') + 1));
      ASSERT_TRUE(item && item->File) << "not in the tree";
      Integer index = -1;
      for (Integer s = 0; s < item->File->GetStreamsRealCount(); ++s)
        if (kwtest::Utf8(item->File->GetRealDataStreamName(s)) == stream) index = s;
      ASSERT_GE(index, 0) << "no stream '" << stream << "'";
      EXPECT_EQ(TreeMd5(StreamBytes(*item->File, index, *b->Disk, 512)), md5);
    }
    EXPECT_EQ(rows, c.Rows) << "published rows read from the page";
  }
}

// The volume route: the volume scan's MFT walk hands the records it parsed to the tree build, which takes them
// instead of reading each record again. The tree is byte for byte the one a build that reads every record makes
// (the extension records behind attribute lists, split data runs, deleted files and named streams included).
TEST_F(NTFSTree, VolumeRouteTakesTheWalkedRecordsAndBuildsTheTreeOfRecordsReadAgain) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "sfdisk");
  const fs::path dir = TreeFixture("tree");
  KW_REQUIRE_BUILT(dir);
  TDrives drives;
  drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor((dir / "disk.img").string()), false);
  TEnumOptions options;
  options.DiscoverDrives = false;
  EnumDrives(drives, options);
  Integer device = -1;
  for (Integer i = 0; i < drives.GetCount(); ++i)
    if (auto* v = drives.GetItemType(i) == INDEX_SIMPLE ? dynamic_cast<TSL_SimpleVolume*>(drives.GetItem(i)) : nullptr)
      if (v->VolumeStart == Int64(kTreeStart)) device = i;
  ASSERT_GE(device, 0) << "the NTFS volume is no device of the tree";
  TScanResult scan;
  bool cancelled = true;
  ASSERT_EQ(scan.QuickScanDrive(drives, drives.GetItemIdByIndex(device), true, true, nullptr, nullptr, cancelled, {},
                                {}),
            qsdrOk);
  EXPECT_FALSE(scan.NTFSWalkReaders().Empty()) << "the walk kept no records";
  TPartitions partitions;
  partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
  ASSERT_TRUE(partitions.DoneQuickScan());
  auto treeBytes = [&](TFiles& Files) {
    bool cancel = false;
    EXPECT_TRUE(Files.ExtractFiles(drives, &scan, &partitions, true, true, true, false, kTreeMaxRawFileSize, nullptr,
                                   cancel));
    EXPECT_EQ(Files.Volumes().size(), 1u);
    TMemoryStream m;
    if (Files.Volumes().size() == 1) TStaticWriter(m).Write(*Files.Volumes()[0]);
    return m.Data();
  };
  TFiles walked, reread;
  const std::vector<Byte> fromWalk = treeBytes(walked);
  EXPECT_TRUE(scan.NTFSWalkReaders().Empty()) << "the build left the walk's records behind";
  const std::vector<Byte> fromDisk = treeBytes(reread);
  EXPECT_TRUE(fromWalk == fromDisk) << fromWalk.size() << " bytes from the walk, " << fromDisk.size() << " read";
  // The file whose names sit in extension records is one file, under one of its names.
  ASSERT_EQ(walked.Volumes().size(), 1u);
  std::set<std::string> paths;
  int manyNames = 0;
  for (const TTreeItem& item : FlattenVolume(*walked.Volumes()[0])) {
    paths.insert(item.Path);
    manyNames += item.Path.find("hard link") != std::string::npos || item.Name() == "many names target.bin";
  }
  EXPECT_EQ(manyNames, 1);
  for (const char* path : {"many runs.bin", "ads.txt"}) EXPECT_TRUE(paths.count(path)) << path;
}

// Parent references edited in copies of a real volume: lost parents, orphans by the hundred, cycles and records
// without names end where the linking puts them.
TEST_F(NTFSTree, EditedParentReferences) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "sfdisk", "fls");
  const fs::path dir = TreeFixture("edits");
  KW_REQUIRE_BUILT(dir);
  const fs::path image = dir / "disk.img";
  const auto originals = ReadTreeManifest(dir);
  std::map<std::string, uint32_t> number;  // MFT number by path
  for (const auto& r : FlsRows(image, kTreeStart))
    if (r.Stream.empty()) number[r.Path] = r.Inode;
  auto many = [](int i) {
    char name[32];
    std::snprintf(name, sizeof name, "m%03d.txt", i);
    return std::string(name);
  };
  auto childNames = [](const TTreeItem* Folder) {
    std::set<std::string> out;
    if (Folder && Folder->Folder)
      for (Integer i = 0; i < Folder->Folder->GetChildrensCount(); ++i) {
        const TStaticLeaf* c = Folder->Folder->GetChildren(i);
        if (auto* f = dynamic_cast<const TSL_NTFSFile*>(c)) out.insert(kwtest::Utf8(f->GetName()));
        if (auto* d = dynamic_cast<const TST_NTFSFolder*>(c)) out.insert(kwtest::Utf8(d->GetName()));
      }
    return out;
  };
  std::set<std::string> all301;
  for (int i = 0; i < 301; ++i) all301.insert(many(i));
  using TItems = std::vector<TTreeItem>;
  const struct {
    const char* What;
    std::function<void(const TNtfsRecordEditor&)> Edit;
    std::function<void(const TItems&, const TTreeBuild&)> Check;
  } cases[] = {
      {"unedited",
       [](const TNtfsRecordEditor&) {},
       [&](const TItems& Items, const TTreeBuild& B) {
         EXPECT_EQ(FindItem(Items, "Unknown Files"), nullptr);
         size_t files = 0;
         for (const auto& i : Items) {
           if (!i.File) continue;
           ++files;
           const auto o = originals.find(i.Path);
           ASSERT_NE(o, originals.end()) << i.Path;
           EXPECT_EQ(TreeMd5(StreamBytes(*i.File, DEFAULT_STREAM, *B.Disk, 512)), o->second.Md5) << i.Path;
         }
         EXPECT_EQ(files, originals.size());
       }},
      {"lost parents: two groups become Dir1 and Dir2, a lone file stays by itself",
       [&](const TNtfsRecordEditor& E) {
         for (int i = 0; i < 301; ++i) E.SetParent(number["Many/" + many(i)], 80000, 1);
         for (int i = 0; i < 3; ++i) E.SetParent(number["Names/group" + std::to_string(i) + ".txt"], 90000, 1);
         E.SetParent(number["Names/group3.txt"], 95000, 1);
       },
       [&](const TItems& Items, const TTreeBuild& B) {
         EXPECT_EQ(childNames(FindItem(Items, "Unknown Files")), (std::set<std::string>{"Dir1", "Dir2", "group3.txt"}));
         EXPECT_EQ(childNames(FindItem(Items, "Unknown Files/Dir1")), all301);
         EXPECT_EQ(childNames(FindItem(Items, "Unknown Files/Dir2")),
                   (std::set<std::string>{"group0.txt", "group1.txt", "group2.txt"}));
         EXPECT_TRUE(childNames(FindItem(Items, "Many")).empty());
         for (const auto& i : Items)
           if (UnderUnknown(i)) EXPECT_TRUE(i.Unknown() && !i.Deleted()) << i.Path;
         const TTreeItem* moved = FindItem(Items, "Unknown Files/Dir1/m123.txt");
         ASSERT_TRUE(moved && moved->File);
         EXPECT_EQ(TreeMd5(StreamBytes(*moved->File, DEFAULT_STREAM, *B.Disk, 512)), originals.at("Many/m123.txt").Md5);
       }},
      {"301 orphans fill two numbered folders",
       [&](const TNtfsRecordEditor& E) {
         for (int i = 0; i < 301; ++i) E.SetParent(number["Many/" + many(i)], 100000 + uint64_t(i), 1);
       },
       [&](const TItems& Items, const TTreeBuild&) {
         EXPECT_EQ(childNames(FindItem(Items, "Unknown Files")), (std::set<std::string>{"Files 1", "Files 2"}));
         const auto first = childNames(FindItem(Items, "Unknown Files/Files 1"));
         const auto second = childNames(FindItem(Items, "Unknown Files/Files 2"));
         EXPECT_EQ(first.size(), 300u);
         EXPECT_EQ(second.size(), 1u);
         std::set<std::string> both(first);
         both.insert(second.begin(), second.end());
         EXPECT_EQ(both, all301);
       }},
      {"two folders naming each other: the lower record is cut loose and holds the other",
       [&](const TNtfsRecordEditor& E) {
         E.SetParent(number["CycA"], number["CycB"], E.Sequence(number["CycB"]));
         E.SetParent(number["CycB"], number["CycA"], E.Sequence(number["CycA"]));
       },
       [&](const TItems& Items, const TTreeBuild&) {
         EXPECT_EQ(childNames(FindItem(Items, "Unknown Files")), std::set<std::string>{"CycA"});
         EXPECT_EQ(childNames(FindItem(Items, "Unknown Files/CycA")), (std::set<std::string>{"CycB", "in CycA.txt"}));
         EXPECT_EQ(childNames(FindItem(Items, "Unknown Files/CycA/CycB")), std::set<std::string>{"in CycB.txt"});
         EXPECT_EQ(childNames(FindItem(Items, "CycC")), std::set<std::string>{"in CycC.txt"});
       }},
      {"a folder below a cycle comes first: the walk up ends and the cycle is cut as if met first",
       [&](const TNtfsRecordEditor& E) {
         E.SetParent(number["CycC"], number["CycA"], E.Sequence(number["CycA"]));
         E.SetParent(number["CycA"], number["CycB"], E.Sequence(number["CycB"]));
         E.SetParent(number["CycB"], number["CycA"], E.Sequence(number["CycA"]));
       },
       [&](const TItems& Items, const TTreeBuild&) {
         EXPECT_EQ(childNames(FindItem(Items, "Unknown Files")), std::set<std::string>{"CycA"});
         EXPECT_EQ(childNames(FindItem(Items, "Unknown Files/CycA")),
                   (std::set<std::string>{"CycB", "CycC", "in CycA.txt"}));
         EXPECT_EQ(childNames(FindItem(Items, "Unknown Files/CycA/CycC")), std::set<std::string>{"in CycC.txt"});
       }},
      {"records without names: a folder and a file with data are named, an empty file disappears",
       [&](const TNtfsRecordEditor& E) {
         for (const char* p : {"Names/Folder", "Names/with data.bin", "Names/empty.bin"}) E.DropNames(number[p]);
       },
       [&](const TItems& Items, const TTreeBuild& B) {
         EXPECT_EQ(childNames(FindItem(Items, "Unknown Files")), (std::set<std::string>{"Unnamed_1", "Unnamed_2"}));
         EXPECT_EQ(childNames(FindItem(Items, "Unknown Files/Unnamed_1")), std::set<std::string>{"inside.txt"});
         const TTreeItem* data = FindItem(Items, "Unknown Files/Unnamed_2");
         ASSERT_TRUE(data && data->File);
         EXPECT_TRUE(data->File->NTFSFlags() & NTFS_FILE_UNNAMED);
         EXPECT_EQ(TreeMd5(StreamBytes(*data->File, DEFAULT_STREAM, *B.Disk, 512)),
                   originals.at("Names/with data.bin").Md5);
         EXPECT_EQ(childNames(FindItem(Items, "Names")),
                   (std::set<std::string>{"group0.txt", "group1.txt", "group2.txt", "group3.txt"}));
       }},
      {"a file in use under a deleted folder is deleted",
       [&](const TNtfsRecordEditor& E) { E.SetInUse(number["Names/Folder"], false); },
       [&](const TItems& Items, const TTreeBuild&) {
         const TTreeItem* folder = FindItem(Items, "Names/Folder");
         const TTreeItem* inside = FindItem(Items, "Names/Folder/inside.txt");
         ASSERT_TRUE(folder && inside);
         EXPECT_TRUE(folder->Deleted());
         EXPECT_TRUE(inside->Deleted());
         EXPECT_FALSE(FindItem(Items, "Names/with data.bin")->Deleted());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const TTreeImageCopy copy(image, "edited.img");
    const TNtfsRecordEditor editor(copy.Path, kTreeStart * 512);
    ASSERT_TRUE(editor.Ok());
    c.Edit(editor);
    std::unique_ptr<TTreeBuild> b;
    {
      const TTreeWatchdog watchdog(std::string("the build of the case \"") + c.What + "\"", std::chrono::seconds(120));
      b = BuildTreeOf(copy.Path);
    }
    ASSERT_TRUE(b->Present);
    const TSR_NTFSVolume* v = OnlyVolume(*b);
    ASSERT_NE(v, nullptr);
    c.Check(FlattenVolume(*v), *b);
  }
}

// The build reports its steps in order, each from 0 to its total; a cancel in any step leaves an empty files root.
TEST_F(NTFSTree, ProgressInOrderAndCancelLeavesAnEmptyRoot) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "sfdisk");
  const fs::path dir = TreeFixture("edits");
  KW_REQUIRE_BUILT(dir);
  auto b = ScanAndChoose(dir / "disk.img");
  BuildFilesTree(*b);
  ASSERT_FALSE(b->Cancel);
  std::vector<Integer> codes;
  for (size_t i = 0; i < b->Reports.size(); ++i) {
    const TTreeReport& r = b->Reports[i];
    const bool first = codes.empty() || codes.back() != r.Code;
    if (first) codes.push_back(r.Code);
    SCOPED_TRACE("code " + std::to_string(r.Code) + " report " + std::to_string(i));
    if (first) EXPECT_EQ(r.Position, 0);
    else EXPECT_GE(r.Position, b->Reports[i - 1].Position);
    EXPECT_LE(r.Position, r.Total);
    if (i + 1 == b->Reports.size() || b->Reports[i + 1].Code != r.Code) EXPECT_EQ(r.Position, r.Total);
  }
  const std::vector<Integer> steps = {EP_FILES_NTFS_READING_FILES,          EP_FILES_NTFS_SEARCHING_SELFNUMBERS,
                                      EP_FILES_NTFS_PROCESSING_EXT_RECORDS, EP_FILES_NTFS_PROCESSING_DATASTREAMS,
                                      EP_FILES_NTFS_BUILDING_FILES_TREE,    EP_FILES_NTFS_SEARCHING_CROSSLINKS,
                                      EP_FILES_NTFS_PROCESSING_RAW_FILES,   EP_FILES_NTFS_SORTING_FILES};
  EXPECT_EQ(codes, steps);
  ASSERT_EQ(b->Files.Volumes().size(), 1u);
  EXPECT_EQ(b->Files.MaxRAWFileSize(), kTreeMaxRawFileSize);
  for (Integer code : steps) {
    for (int at : {1, 2}) {
      SCOPED_TRACE("cancel at report " + std::to_string(at) + " of code " + std::to_string(code));
      b->CancelCode = code;
      b->CancelAt = at;
      BuildFilesTree(*b);
      EXPECT_TRUE(b->Present);
      EXPECT_TRUE(b->Cancel);
      EXPECT_TRUE(b->Files.Volumes().empty());
      EXPECT_EQ(b->Files.MaxRAWFileSize(), 1000000);
      EXPECT_EQ(b->Reports.back().Code, code) << "no step runs after the cancel";
    }
  }
}

// Two threads build and free trees at once; the nodes and names come from the shared pools.
TEST_F(NTFSTree, TwoThreadsBuildAndFreeTreesAtOnce) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "sfdisk");
  const fs::path tree = TreeFixture("tree");
  KW_REQUIRE_BUILT(tree);
  const fs::path edits = TreeFixture("edits");
  KW_REQUIRE_BUILT(edits);
  auto work = [](const fs::path& Image, std::vector<std::string>* Paths) {
    auto b = ScanAndChoose(Image);
    std::vector<std::string> first;
    for (int round = 0; round < 4; ++round) {
      auto files = std::make_unique<TFiles>();
      BuildFilesTree(*b, files.get());
      const auto volumes = files->Volumes();
      ASSERT_EQ(volumes.size(), 1u);
      std::vector<std::string> paths;
      for (const auto& i : FlattenVolume(*volumes[0])) paths.push_back(i.Path);
      if (round == 0) first = paths;
      EXPECT_EQ(paths, first) << "round " << round;
      files.reset();
    }
    *Paths = first;
  };
  std::vector<std::string> a, b;
  std::thread one(work, tree / "disk.img", &a);
  std::thread two(work, edits / "disk.img", &b);
  one.join();
  two.join();
  EXPECT_GT(a.size(), 40u);
  EXPECT_GT(b.size(), 300u);
}
