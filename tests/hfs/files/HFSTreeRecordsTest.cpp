// The HFS files adapter on hand-built record sets: where files and folders go when the catalog is damaged
// (duplicate folder ids, missing parents, no root, loops, a chain of 10,000 folders), shared blocks, the
// cleaning and joining of records, and the file node's forks.
#include <gtest/gtest.h>

#include <functional>

#include "tests/hfs/files/HFSTreeTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// One partition of hand-made records, built into a files root.
class TRecordSet {
public:
  // Describes one partition twice, as the persistent Prt and as the adapter's own P. Type, number,
  // blocks of 8 sectors and the count of 100000 blocks must agree in both, so change them
  // together.
  explicit TRecordSet(THFSPartitionType Type = ptHFSPlus, const std::u16string& Label = u"", Integer Number = 1)
      : A(&Files) {
    RegisterHFSTreeClasses();
    THFSTempPartition t;
    t.fsType = Type;
    t.sectorsPerCluster = 8;
    t.totalClusters = 100000;
    Prt = std::make_unique<TSR_HFSPartition>();
    Prt->InitializeFromTempPrt(t, Number);
    P = &A.AddPartition();
    P->fsType = Type;
    P->fsName = Type == ptHFS ? u"HFS" : u"HFS+";
    P->PrtNo = Number;
    P->SPC = 8;
    P->TotalClusters = 100000;
    P->VolumeLabel = Label;
    P->SrcPrt = Prt.get();
  }

  // Adds a folder record in call order and returns it so that a test can alter it before the tree
  // is built. Ids may repeat or name missing parents; nothing is checked here. Created sets both
  // the creation and the content date.
  THFSDirRecord* Dir(Cardinal Id, Cardinal Parent, const std::u16string& Name, Cardinal Created = 0) {
    THFSDirRecord* d = A.NewDirRecord();
    d->dDirID = Id;
    d->dParentID = Parent;
    d->dKeyName = A.AddName(Name);
    d->dCreateDate = d->dContentModDate = Created;
    P->DirRecords.push_back(d);
    return d;
  }

  THFSFileRecord* File(Cardinal Id, Cardinal Parent, const std::u16string& Name, TRunList Runs = {},
                       Cardinal Created = 0) {
    THFSFileRecord* f = A.NewFileRecord();
    f->fFileID = Id;
    f->fParentID = Parent;
    f->fKeyName = A.AddName(Name);
    f->fCreateDate = f->fContentModDate = Created;
    f->fDataFork.RunList = std::move(Runs);
    f->fDataFork.ClustersCnt = Cardinal(RunListClusters(f->fDataFork.RunList));
    // The size fills the runs exactly, at 8 sectors of 512 bytes a block: {{200, 5}} gives 20480
    // bytes. A test that wants a fork with missing extents raises Size afterwards.
    f->fDataFork.Size = Int64(f->fDataFork.ClustersCnt) * 4096;
    P->FileRecords.push_back(f);
    return f;
  }

  // The tree steps and the persistent nodes.
  void Build() {
    THFSFilesFSAdapter::TStep s;
    s.MaxPos = 2000000;
    s.Cancel = &Cancel;
    // Tests add folders in any order, so they are put in the adapter's own order before BuildTree
    // sees them.
    std::sort(P->DirRecords.begin(), P->DirRecords.end(), [](auto* X, auto* Y) { return CompareDirRecords(X, Y) < 0; });
    A.BuildTree(s);
    A.SearchCrosslinks(s);
    A.CreateStaticNodes(s);
  }

  TSR_HFSVolume& Volume() {
    auto* v = dynamic_cast<TSR_HFSVolume*>(Files.Childrens(0));
    EXPECT_TRUE(v);
    return *v;
  }

  // Folder by a "/" path below the root folder; none when missing.
  TST_Folder* FolderAt(const std::string& Path) {
    // Walks down one path part at a time and ends with null at the first part that has no match.
    // An empty path gives the root folder itself.
    TST_Folder* f = Volume().RootFolder();
    std::stringstream ss(Path);
    for (std::string part; f && std::getline(ss, part, '/');) {
      TST_Folder* next = nullptr;
      // Stops at the first match, so of two sibling folders with the same name only the first can
      // be reached.
      for (Integer i = 0; i < f->ChildrensCount() && !next; ++i)
        if (auto* c = dynamic_cast<TST_Folder*>(f->Childrens(i)); c && Utf8(c->GetName()) == part) next = c;
      f = next;
    }
    return f;
  }

  // Keeps the order of the children, so a test comparing with a list of several names also checks
  // their order unless it sorts first.
  std::vector<std::string> Names(TST_Folder& F, bool Folders) {
    std::vector<std::string> out;
    for (Integer i = 0; i < F.ChildrensCount(); ++i) {
      TStaticLeaf* c = F.Childrens(i);
      if (auto* d = dynamic_cast<TST_Folder*>(c); d && Folders) out.push_back(Utf8(d->GetName()));
      if (auto* f = dynamic_cast<TSL_File*>(c); f && !Folders) out.push_back(Utf8(f->GetName()));
    }
    return out;
  }

  // Must stay declared before A: members are built in this order, and A receives the address of
  // Files.
  TFiles Files;
  THFSFilesFSAdapter A;
  std::unique_ptr<TSR_HFSPartition> Prt;
  // Points at the partition made by A.AddPartition and is not freed here.
  THFSFilesPartition* P = nullptr;
  // The steps get its address and not its value, so it has to live as long as they run.
  bool Cancel = false;
};

using Strings = std::vector<std::string>;

// ---- Where things go --------------------------------------------------------------------------------------

TEST(HFSTreeRecords, LoopAndTenThousandLevelsBuildWithoutRecursion) {
  TRecordSet r;
  // In HFS, id 2 is the root folder and 1 stands for the root's parent.
  r.Dir(2, 1, u"Mac HD");
  // Two folders that name each other as parent, one holding a file.
  r.Dir(50, 51, u"loopA");
  // Neither folder leads up to the root, so the loop has to be cut somewhere. The test expects
  // loopA directly under "Lost Files" with loopB still inside it, and the file stays in loopA.
  r.Dir(51, 50, u"loopB");
  r.File(60, 50, u"inloop.txt");
  constexpr Cardinal kDepth = 10000;
  // Ids run from 1000 to 10999, the first one under the root and each later one under the id
  // before it. The file below names 10999 as its parent.
  for (Cardinal i = 0; i < kDepth; ++i) r.Dir(1000 + i, i == 0 ? 2 : 1000 + i - 1, u"d");
  r.File(90, 1000 + kDepth - 1, u"deepest.txt");
  r.Build();
  EXPECT_EQ(r.Names(*r.FolderAt("Lost Files"), true), Strings({"loopA"}));
  ASSERT_TRUE(r.FolderAt("Lost Files/loopA/loopB"));
  EXPECT_EQ(r.Names(*r.FolderAt("Lost Files/loopA"), false), Strings({"inloop.txt"}));
  TST_Folder* f = r.FolderAt("d");
  Cardinal depth = 0;
  while (f) {
    ++depth;
    TST_Folder* next = nullptr;
    for (Integer i = 0; i < f->ChildrensCount(); ++i)
      if (auto* c = dynamic_cast<TST_Folder*>(f->Childrens(i))) next = c;
    // Leaves before f moves on, so f is still the deepest folder for the file check after the
    // loop, and depth has counted it.
    if (!next) break;
    f = next;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(r.Names(*f, false), Strings({"deepest.txt"}));
  // The count reaches through all levels: inloop.txt under "Lost Files" and deepest.txt at the end
  // of the chain.
  EXPECT_EQ(r.Volume().RootFolder()->GetFilesCount(), 2u);
}

// A root record that names a folder as its parent stays the root: the folder goes under "Lost Files".
TEST(HFSTreeRecords, RootInsideAnotherFolderStaysTheRoot) {
  TRecordSet r;
  // The root's parent 30 is a real folder whose own parent 99 doesn't exist. Following the parent
  // id would hang the whole volume below an orphan.
  r.Dir(2, 30, u"root");
  r.Dir(30, 99, u"holder");
  r.File(40, 2, u"top.txt");
  r.Build();
  TST_Folder* root = r.Volume().RootFolder();
  ASSERT_TRUE(root);
  // With no volume label set, the name in brackets comes from the root's own record.
  EXPECT_EQ(Utf8(root->GetName()), "1 HFS+(root)");
  EXPECT_EQ(r.Names(*root, false), Strings({"top.txt"}));
  EXPECT_EQ(r.Names(*r.FolderAt("Lost Files"), true), Strings({"holder"}));
}

TEST(HFSTreeRecords, FilesGoToTheFolderCreatedLastBeforeThem) {
  TRecordSet r;
  r.Dir(2, 1, u"root");
  r.Dir(20, 2, u"A", 100);
  // Both folders carry id 20, so a parent id alone can't tell them apart and the creation dates
  // have to decide.
  r.Dir(20, 2, u"B", 200);
  r.File(30, 20, u"between.txt", {}, 150);
  r.File(31, 20, u"after.txt", {}, 250);
  r.File(32, 20, u"before.txt", {}, 50);
  r.Build();
  EXPECT_EQ(r.Names(*r.FolderAt("A"), false), Strings({"between.txt"}));
  // after.txt (250) follows both folders, so the later one, B at 200, takes it. before.txt (50) is
  // older than both; no folder precedes it, and it is expected in B as well.
  EXPECT_EQ(r.Names(*r.FolderAt("B"), false), Strings({"after.txt", "before.txt"}));
}

TEST(HFSTreeRecords, OrphansOfOneMissingParentShareAnUnknownFolder) {
  TRecordSet r;
  r.Dir(2, 1, u"root");
  r.Dir(40, 77, u"orphanDir");
  r.File(41, 77, u"orphan.txt");
  r.Build();
  // The made-up folder gets a running name and not the missing id 77.
  EXPECT_EQ(r.Names(*r.FolderAt("Lost Files"), true), Strings({"Dir1"}));
  EXPECT_EQ(r.Names(*r.FolderAt("Lost Files/Dir1"), true), Strings({"orphanDir"}));
  EXPECT_EQ(r.Names(*r.FolderAt("Lost Files/Dir1"), false), Strings({"orphan.txt"}));
  EXPECT_TRUE(r.FolderAt("Lost Files/Dir1")->GetUnknown());
  // Index 1 relies on folders coming before files: orphanDir is child 0.
  auto* file = dynamic_cast<TSL_HFSFile*>(r.FolderAt("Lost Files/Dir1")->Childrens(1));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->GetUnknown());
}

TEST(HFSTreeRecords, LoneOrphansGoInGroupsOf300OrStraightIntoLostFiles) {
  struct TCase {
    const char* Name;
    int Files;
    bool LoneFolder;
    Strings LostFiles;
    std::vector<size_t> Counts;
  };
  const TCase cases[] = {
      {"650 files", 650, false, {"Dir1", "Dir2", "Dir3"}, {300, 300, 50}},
      {"one folder", 0, true, {"lone"}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecordSet r;
    r.Dir(2, 1, u"root");
    // Each file names a different missing parent (5000, 5001 and so on), so no two belong together
    // and they are grouped by number alone: 650 files make 300, 300 and 50.
    for (int i = 0; i < c.Files; ++i) r.File(1000 + i, 5000 + i, u"f" + Utf8ToWide(std::to_string(i)));
    if (c.LoneFolder) r.Dir(60, 99, u"lone");
    r.Build();
    Strings names = r.Names(*r.FolderAt("Lost Files"), true);
    // Sorting takes the order of the groups out of the check. Plain text order fits here as the
    // group numbers have one digit.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.LostFiles);
    // Counts pairs with LostFiles by index. It is empty for the lone folder, which gets no group
    // folder around it.
    for (size_t i = 0; i < c.Counts.size(); ++i)
      EXPECT_EQ(r.Names(*r.FolderAt("Lost Files/" + c.LostFiles[i]), false).size(), c.Counts[i]);
  }
}

TEST(HFSTreeRecords, MadeUpRootIsNamedFromNumberTypeAndLabel) {
  struct TCase {
    THFSPartitionType Type;
    std::u16string Label;
    Integer Number;
    const char* Root;
  };
  const TCase cases[] = {{ptHFSPlus, u"Archive", 2, "2 HFS+(Archive)"},
                         {ptHFSPlus, u"", 1, "1 HFS+"},
                         {ptHFS, u"", 1, "1 HFS"}};
  for (const TCase& c : cases) {
    TRecordSet r(c.Type, c.Label, c.Number);
    // No record has id 2, so the root must be made up, and items that name 2 as their parent still
    // belong directly in it. An empty label drops the brackets from the root's name.
    r.Dir(20, 2, u"top");
    r.File(30, 2, u"rootfile");
    r.Build();
    TST_Folder* root = r.Volume().RootFolder();
    ASSERT_TRUE(root);
    EXPECT_EQ(Utf8(root->GetName()), c.Root);
    EXPECT_EQ(r.Names(*root, true), Strings({"top"}));
    EXPECT_EQ(r.Names(*root, false), Strings({"rootfile"}));
  }
}

TEST(HFSTreeRecords, SharedBlocksAreFlaggedByTheOtherOwnersKind) {
  TRecordSet r;
  r.Dir(2, 1, u"root");
  // The catalog file owns blocks 100 to 109, so overCatalog at 105 and 106 collides with it. The
  // catalog counts as a normal owner.
  r.P->CatFileRunList = {{100, 10}};
  THFSFileRecord* overCatalog = r.File(20, 2, u"overCatalog", {{105, 2}});
  THFSFileRecord* known = r.File(21, 2, u"known", {{200, 5}});
  // Covers 202 to 206 against known's 200 to 204, sharing three blocks. Each side is flagged by
  // what the other is: known gets the unknown flag, lost1 the normal one.
  THFSFileRecord* lost1 = r.File(22, 999, u"lost1", {{202, 5}});
  lost1->fUnknown = true;
  THFSFileRecord* lost2 = r.File(23, 999, u"lost2", {{300, 4}});
  // Blocks 300 to 303 and 303 to 306 meet in the single block 303, which is enough to flag both
  // files.
  THFSFileRecord* lost3 = r.File(24, 999, u"lost3", {{303, 4}});
  lost2->fUnknown = lost3->fUnknown = true;
  // The BAD_LCN run stands for blocks with no place on the disk, so it must not count as shared.
  THFSFileRecord* alone = r.File(25, 2, u"alone", {{400, 4}, {BAD_LCN, 3}});
  // The steps are run by hand and not through Build: one folder needs no sorting, and the flags
  // are read from the records, so no nodes are made.
  THFSFilesFSAdapter::TStep s;
  s.MaxPos = 2000000;
  s.Cancel = &r.Cancel;
  r.A.BuildTree(s);
  r.A.SearchCrosslinks(s);
  constexpr Cardinal N = HFS_FILE_CROSSLINK_WITH_NORMAL, U = HFS_FILE_CROSSLINK_WITH_UNKNOWN;
  EXPECT_EQ(overCatalog->fFlags & (N | U), N);
  EXPECT_EQ(known->fFlags & (N | U), U);
  EXPECT_EQ(lost1->fFlags & (N | U), N);
  EXPECT_EQ(lost2->fFlags & (N | U), U);
  EXPECT_EQ(lost3->fFlags & (N | U), U);
  EXPECT_EQ(alone->fFlags & (N | U), 0u);
}

// ---- Cleaning and joining ---------------------------------------------------------------------------------

TEST(HFSTreeRecords, ExtentRecordsFillForksOrMarkTheirGaps) {
  // The file id is fixed at 30 while the file in the loop keeps id 0, yet attaching is expected to
  // work: matching ids is left to the caller of TryAttachExtRecord.
  auto ext = [](Cardinal Start, TRunList Runs, TForkType Fork = fkData) {
    THFSExtRecord e;
    e.extFileId = 30;
    e.extForkType = Fork;
    e.extStartCluster = Start;
    e.extRunList = std::move(Runs);
    return e;
  };
  struct TCase {
    const char* Name;
    THFSExtRecord Ext;
    bool Attached;
    TRunList Runs;
    bool Corrupted;
  };
  // The file already knows its blocks 0 to 7. A record starting at 8 is appended; one at 10 leaves
  // blocks 8 and 9 open, which become {BAD_LCN, 2} and mark the file corrupted; one at 4 overlaps
  // and is refused with the runs untouched.
  const TCase cases[] = {
      {"follows the known runs", ext(8, {{500, 4}}), true, {{100, 8}, {500, 4}}, false},
      {"leaves a gap", ext(10, {{500, 2}}), true, {{100, 8}, {BAD_LCN, 2}, {500, 2}}, true},
      {"starts inside the known runs", ext(4, {{500, 4}}), false, {{100, 8}}, false},
      {"resource fork", ext(0, {{700, 1}}, fkResource), false, {{100, 8}}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THFSFileRecord f{};
    // Twelve blocks, so the attached cases end exactly at the fork's size: 8 + 4, and 8 + 2 + 2
    // with the gap.
    f.fDataFork.Size = 12 * 4096;
    f.fDataFork.RunList = {{100, 8}};
    EXPECT_EQ(THFSFilesFSAdapter::TryAttachExtRecord(f, c.Ext, 512, 8), c.Attached);
    EXPECT_EQ(f.fDataFork.RunList, c.Runs);
    EXPECT_EQ((f.fFlags & HFS_FILE_CORRUPTED) != 0, c.Corrupted);
  }
  // The first record covers file blocks 8 and 9 and the second starts at 12, so joining them puts
  // two BAD_LCN blocks in for 10 and 11. The joined record reaches block 12, which is why one
  // starting at 9 is refused afterwards.
  THFSExtRecord first = ext(8, {{500, 2}}), second = ext(12, {{600, 1}});
  EXPECT_TRUE(THFSFilesFSAdapter::TryMergeExtRecords(first, second));
  EXPECT_EQ(first.extRunList, (TRunList{{500, 2}, {BAD_LCN, 2}, {600, 1}}));
  EXPECT_FALSE(THFSFilesFSAdapter::TryMergeExtRecords(first, ext(9, {{800, 1}})));
}

TEST(HFSTreeRecords, DuplicatesThreadsAndShortForks) {
  TRecordSet r;
  r.Dir(2, 1, u"root");
  // One file seen twice with different content dates: the older record stays.
  THFSFileRecord* newer = r.File(30, 2, u"twice", {{100, 1}});
  newer->fContentModDate = 2000;
  THFSFileRecord* older = r.File(30, 2, u"twice", {{100, 1}});
  older->fContentModDate = 1000;
  // A fork that misses its overflow extents.
  THFSFileRecord* shortFork = r.File(31, 2, u"short", {{200, 2}});
  // Five blocks long with runs for two, so the remaining three must show up as a BAD_LCN run.
  shortFork->fDataFork.Size = 5 * 4096;
  auto thread = [&](bool Folder, Cardinal Item, Cardinal Parent, const std::u16string& Name) {
    THFSThdRecord* t = r.A.NewThdRecord();
    t->tIsFolder = Folder;
    t->tItemId = Item;
    t->tParentId = Parent;
    t->tItemName = r.A.AddThdName(Name);
    t->tUnknown = true;
    r.P->ThdRecords.push_back(t);
  };
  thread(false, 40, 2, u"onlyThread.bin");    // with an extent below
  thread(false, 41, 2, u"noExtent.bin");      // yields nothing
  thread(true, 42, 2, u"threadFolder");       // a folder of its own
  thread(false, 30, 2, u"twice");             // its file is known: dropped
  auto* e = new THFSExtRecord;
  // The same id as the thread onlyThread.bin and no file record: name and parent come from the
  // thread, the blocks from here.
  e->extFileId = 40;
  e->extStartCluster = 0;
  e->extRunList = {{900, 3}};
  r.P->ExtRecords.push_back(e);
  THFSFilesFSAdapter::TStep s;
  s.MaxPos = 2000000;
  s.Cancel = &r.Cancel;
  // Order matters: extents go to the known files first, and what is left over is then matched with
  // threads to rebuild files. Run lists are finished last, once no more extents can arrive.
  r.A.SortAndRemoveDuplicatesExtRecords(s);
  r.A.SortAndRemoveDuplicates(s);
  r.A.AttachExtents(s, 512);
  r.A.FilesAndDirsFromExtentsAndThdRecords(s, 512);
  r.A.CustomizeRunLists(s, 512);
  std::map<std::string, THFSFileRecord*> files;
  for (auto* f : r.P->FileRecords) files[Utf8(f->fKeyName)] = f;
  // The three are twice, short and onlyThread.bin. A thread without extents, like noExtent.bin,
  // must not leave a file behind.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at("twice")->fContentModDate, 1000u);
  EXPECT_EQ(files.at("short")->fDataFork.RunList, (TRunList{{200, 2}, {BAD_LCN, 3}}));
  EXPECT_TRUE(files.at("short")->fFlags & HFS_FILE_CORRUPTED);
  const THFSFileRecord* rebuilt = files.at("onlyThread.bin");
  EXPECT_TRUE(rebuilt->fUnknown);
  // A thread holds no size, so it is worked out from the extents: 3 blocks of 8 sectors, 12288
  // bytes.
  EXPECT_EQ(rebuilt->fDataFork.Size, 3 * 8 * 512);
  EXPECT_EQ(rebuilt->fDataFork.RunList, (TRunList{{900, 3}}));
  bool threadFolder = false;
  for (auto* d : r.P->DirRecords)
    if (d->dDirID == 42) {
      threadFolder = true;
      EXPECT_EQ(d->dFlags, HFS_DIR_FROM_THREAD);
      EXPECT_TRUE(d->dUnknown);
      // Thread records carry no dates, so the folder's creation date stays zero.
      EXPECT_EQ(d->dCreateDate, 0u);
    }
  EXPECT_TRUE(threadFolder);
  EXPECT_TRUE(r.P->ThdRecords.empty());
  EXPECT_TRUE(r.P->ExtRecords.empty());
}

// ---- The file node ----------------------------------------------------------------------------------------

TEST(HFSTreeRecords, FileNodeForksStreamsAndOldRecords) {
  RegisterHFSTreeClasses();
  // A volume of 1 sector per block at sector 0 over a small in-memory disk of numbered sectors.
  TMemoryStream disk;
  std::vector<Byte> bytes(64 * 512);
  // Each sector is filled with its number plus one, so a block read from the wrong place shows up
  // at once. With 64 sectors the byte doesn't wrap.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = Byte(i / 512 + 1);
  disk.Write(bytes.data(), Integer(bytes.size()));
  TFiles files;
  auto* volume = new TSR_HFSVolume(&files);
  THFSTempPartition t;
  t.fsType = ptHFSPlus;
  t.sectorsPerCluster = 1;
  t.totalClusters = 64;
  TSR_HFSPartition prt;
  prt.InitializeFromTempPrt(t, 1);
  volume->InitializeFromHFSPartition(prt);
  auto* folder = new TST_HFSFolder(volume);
  volume->UpdatePointers();
  THFSFileRecord fr{};
  fr.fDataFork.Size = 3 * 512;
  // The middle block has no place on the disk. It makes the fork sparse and reads as zeros, so the
  // data is sector 4 (fives), a hole, then sector 6 (sevens).
  fr.fDataFork.RunList = {{4, 1}, {BAD_LCN, 1}, {6, 1}};
  fr.fResFork.Size = 10;
  // One whole block for a fork of 10 bytes: the stream has to end at Size and not at the end of
  // the run.
  fr.fResFork.RunList = {{9, 1}};
  auto* file = new TSL_HFSFile(folder);
  file->InitializeFromTempFileRecord(fr);
  file->SetName(u"f");
  // The mask includes the resource fork's sparse bit so that the hole in the data fork is seen not
  // to set it.
  EXPECT_EQ(file->HFSFlags() & (HFS_FILE_DATA_SPARSE | HFS_FILE_HAS_RES_FORK | HFS_FILE_RES_SPARSE),
            HFS_FILE_DATA_SPARSE | HFS_FILE_HAS_RES_FORK);
  EXPECT_EQ(file->GetStreamsCount(), 2);
  EXPECT_EQ(Utf8(file->GetDataStreamName(1)), "f:AFP_Resource");
  auto data = file->GetDataStream(0, &disk, false, 0, 0, 512);
  std::string got(3 * 512, '\0');
  ASSERT_EQ(data->Read64(got.data(), Int64(got.size())), Int64(got.size()));
  EXPECT_EQ(got, std::string(512, '\5') + std::string(512, '\0') + std::string(512, '\7'));
  auto res = file->GetDataStream(1, &disk, false, 0, 0, 512);
  std::string r(10, '\0');
  ASSERT_EQ(res->Read64(r.data(), 10), 10);
  EXPECT_EQ(r, std::string(10, '\12'));
  TStreamInfo info;
  file->GetRealDataStreamInfo(0, info);
  EXPECT_EQ(info.Flags, TStreamFlags(sfSparse));
  EXPECT_EQ(info.RealSize, 3 * 512);
  // No forks at all: an empty stream.
  auto* empty = new TSL_HFSFile(folder);
  empty->InitializeFromTempFileRecord(THFSFileRecord{});
  // Even without forks the data stream remains, so stream 0 can be asked for and has length 0.
  EXPECT_EQ(empty->GetStreamsCount(), 1);
  EXPECT_EQ(empty->GetDataStream(0, &disk, false, 0, 0, 512)->GetSize(), 0);
  // A record stored before the extended Finder flags were kept.
  TMemoryStream s;
  file->SaveToStream(s);
  const std::vector<Byte>& all = s.Data();
  const Integer whole = Integer(all.size());
  TMemoryStream old;
  // Version 0 has no extended Finder flags: the two bytes before the last eight go.
  old.Write(all.data(), Integer(whole - 10));
  // Of a 100-byte record this keeps bytes 0 to 89 and 92 to 99. A field added to the end of
  // SaveToStream would shift the cut, and both numbers would have to follow.
  old.Write(all.data() + whole - 8, 8);
  old.SetPosition(0);
  TSL_HFSFile loaded;
  // Answers version 0 for whichever class is asked about, so base classes are read in their oldest
  // layout as well.
  loaded.LoadFromStream(old, [](const TStaticClass&) -> Word { return 0; });
  EXPECT_EQ(loaded.GetfinderExFlags(), HFS_EX_FLAGS_INVALID);
  // A field from the part before the cut, showing that the older layout still lines up there.
  EXPECT_EQ(loaded.DataForkSize(), 3 * 512);
}

}  // namespace
