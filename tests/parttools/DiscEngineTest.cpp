// The optical-disc engine the module carries: without its library it lists nothing; with the library's
// functions played by the test it builds a disc's file tree with its counters, follows the selection,
// reports each block type once and stops a drive's work only when the library agrees.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "parttools/UndEngine.h"

using namespace kw::morrowcap;

namespace {

// The disc the test's library reports, growing while a scan runs.
struct TFakeDisc {
  std::vector<File_Info> Items;
  std::vector<std::string> Blocks;
  int32_t StopAnswer = 1;
  int Stops = 0;
  uint32_t Drives = 0;
};
TFakeDisc* Disc = nullptr;

File_Info Item(int64_t Id, int64_t Parent, bool Dir, int64_t Size, bool Deleted = false) {
  File_Info F{};
  F.lId = Id;
  F.lParentId = Parent;
  F.bIsDirectory = Dir;
  F.bDeleted = Deleted;
  F.iFileSize = Size;
  return F;
}

// Binds the library's functions to the fake disc for the test's time and unbinds them after.
struct TBoundLibrary {
  explicit TBoundLibrary(TFakeDisc& D) {
    Disc = &D;
    FsGetFsItemsCnt = [](Drive_Info*) { return int64_t(Disc->Items.size()); };
    FsGetFsItemInfo = [](Drive_Info*, int64_t I, File_Info* F) {
      *F = Disc->Items[size_t(I)];
      return int32_t(1);
    };
    FsStop = [](Drive_Info*) { return ++Disc->Stops, Disc->StopAnswer; };
    CdFsGetKnownBlocksCnt = [](Drive_Info*) { return int64_t(Disc->Blocks.size()); };
    CdFsGetKnownBlockType = [](Drive_Info*, int64_t I, Char_1024* Name) {
      std::strncpy(*Name, Disc->Blocks[size_t(I)].c_str(), sizeof *Name - 1);
      return int32_t(1);
    };
    CdfsGetCdDrivesCnt = [] { return Disc->Drives; };
    CdfsGetCdDriveInfo = [](uint32_t I, Drive_Info* D) {
      D->iDriveId = I;
      return int32_t(1);
    };
  }
  ~TBoundLibrary() {
    FsGetFsItemsCnt = nullptr;
    FsGetFsItemInfo = nullptr;
    FsStop = nullptr;
    CdFsGetKnownBlocksCnt = nullptr;
    CdFsGetKnownBlockType = nullptr;
    CdfsGetCdDrivesCnt = nullptr;
    CdfsGetCdDriveInfo = nullptr;
    Disc = nullptr;
  }
};

struct TCounts {
  int64_t Childs, Folders, Size, DelChilds, DelFiles, DelSize, SelChilds, SelFiles, SelFolders, SelSize;
  bool operator==(const TCounts&) const = default;
};
std::ostream& operator<<(std::ostream& O, const TCounts& C) {
  return O << C.Childs << "/" << C.Folders << "/" << C.Size << " del " << C.DelChilds << "/" << C.DelFiles << "/"
           << C.DelSize << " sel " << C.SelChilds << "/" << C.SelFiles << "/" << C.SelFolders << "/" << C.SelSize;
}
TCounts Counts(const TFile* F) {
  return {F->FCntAllSubChilds,    F->FCntAllSubFolders,   F->FSizeAllSubFiles,   F->FCntAllDelSubChilds,
          F->FCntAllDelSubFiles,  F->FSizeAllDelSubFiles, F->FCntAllSelSubChilds, F->FCntAllSelSubFiles,
          F->FCntAllSelSubFolders, F->FSizeAllSelSubFiles};
}

}  // namespace

TEST(DiscEngine, WithoutItsLibraryTheEngineListsNoDriveAndADriveFindsNothing) {
  TDividedeEngine Engine;
  Engine.InitLib();
  Engine.InitDriveList();
  EXPECT_EQ(Engine.DriveCount(), 0);
  EXPECT_FALSE(Engine.CallBackTimerEnabled());
  TDrive Drive(&Engine, Drive_Info{});
  EXPECT_EQ(Drive.CollectNewFiles(), 0);
  EXPECT_EQ(Drive.Root(), nullptr);
  Drive.EndWork();  // never started: nothing to stop
  UnLoadDividedeLibs();
  EXPECT_EQ(FsLibHandle, nullptr);
}

TEST(DiscEngine, FoundFilesBuildTheTreeWhoseCountersFollowTheSelection) {
  TFakeDisc D;
  TBoundLibrary Library(D);
  D.Drives = 2;
  TDividedeEngine Engine;
  Engine.InitDriveList();
  ASSERT_EQ(Engine.DriveCount(), 2);
  TDrive& Drive = *Engine.DriveList()->Item(1);
  EXPECT_EQ(Drive.Info.iDriveId, 1u);
  std::vector<std::string> BlockTypes;
  Drive.OnNewBlockType = [&](const std::string& T) { BlockTypes.push_back(T); };

  // The root, a folder with a file, then (a tick later) a deleted file and a deleted folder in the folder
  // and a file in the root.
  D.Items = {Item(10, -1, true, 0), Item(20, 10, true, 0), Item(30, 20, false, 100)};
  D.Blocks = {"ISO 9660", "Joliet"};
  Engine.CurrentDrv = &Drive;
  int64_t Reported = 0;
  Engine.OnNewFiles = [&](TDrive*, int64_t N) { Reported += N; };
  Engine.TimerTick(1000);
  EXPECT_EQ(Reported, 3);
  D.Items.insert(D.Items.end(), {Item(40, 20, false, 50, true), Item(50, 20, true, 0, true), Item(60, 10, false, 7)});
  D.Blocks.push_back("ISO 9660");
  D.Blocks.push_back("UDF");
  Engine.TimerTick(1100);
  EXPECT_EQ(Reported, 6);
  EXPECT_EQ(BlockTypes, (std::vector<std::string>{"ISO 9660", "Joliet", "UDF"}));

  TFile* Root = Drive.Root();
  ASSERT_NE(Root, nullptr);
  TFile* Folder = Drive.FileIndex().Find(20);
  ASSERT_NE(Folder, nullptr);
  EXPECT_EQ(Folder->Parent, Root);
  EXPECT_EQ(Folder->Childs.size(), 3u);
  EXPECT_EQ(Folder->Files.size(), 2u);
  EXPECT_EQ(Folder->Folders.size(), 1u);
  EXPECT_EQ(Drive.FileIndex().Find(60)->Index, 1);
  EXPECT_EQ(Drive.FileIndex().Find(60)->ParentIndex, 0);
  EXPECT_EQ(Counts(Root), (TCounts{5, 2, 157, 2, 1, 50, 0, 0, 0, 0}));
  EXPECT_EQ(Counts(Folder), (TCounts{3, 1, 150, 2, 1, 50, 0, 0, 0, 0}));

  // Selecting: every ancestor counts the file once, however often it is selected.
  for (int64_t Id : {30, 60, 50, 60}) Drive.FileIndex().Find(Id)->SetSelected(true);
  EXPECT_EQ(Counts(Root), (TCounts{5, 2, 157, 2, 1, 50, 3, 2, 1, 107}));
  EXPECT_EQ(Counts(Folder), (TCounts{3, 1, 150, 2, 1, 50, 2, 1, 1, 100}));
  Drive.FileIndex().Find(30)->SetSelected(false);
  Drive.FileIndex().Find(50)->SetSelected(false);
  EXPECT_EQ(Counts(Root), (TCounts{5, 2, 157, 2, 1, 50, 1, 1, 0, 7}));
  EXPECT_EQ(Counts(Folder), (TCounts{3, 1, 150, 2, 1, 50, 0, 0, 0, 0}));

  // An id the library reports twice is refused.
  D.Items.push_back(Item(30, 10, false, 1));
  try {
    Drive.CollectNewFiles();
    ADD_FAILURE() << "a second file of id 30 was taken";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "Node already exists");
  }
  EXPECT_EQ(Drive.FileIndex().Count(), 6u);
}

TEST(DiscEngine, ADrivesWorkEndsOnlyWhenTheLibraryStopsItAndTheTimerWaitsWhileScanning) {
  TFakeDisc D;
  TBoundLibrary Library(D);
  D.Items = {Item(1, 0, true, 0), Item(2, 1, false, 5)};
  TDividedeEngine Engine;
  TDrive Drive(&Engine, Drive_Info{});
  ASSERT_EQ(Drive.CollectNewFiles(), 2);

  D.StopAnswer = 0;
  try {
    Drive.EndWork();
    ADD_FAILURE() << "the refused stop went unnoticed";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "FsStop Error");
  }
  EXPECT_NE(Drive.Root(), nullptr);
  D.StopAnswer = 1;
  Drive.EndWork();
  EXPECT_EQ(D.Stops, 2);
  EXPECT_EQ(Drive.Root(), nullptr);
  EXPECT_EQ(Drive.FileIndex().Count(), 0u);
  EXPECT_EQ(Drive.NextFileId(), 0);
  EXPECT_FALSE(Drive.FInited);
  Drive.EndWork();  // not started again: the library is not asked
  EXPECT_EQ(D.Stops, 2);

  // While scanning the timer collects at most every 500 ms but calls OnTimer on every tick.
  Engine.CurrentDrv = &Drive;
  Engine.FScanning = true;
  int Timers = 0;
  Engine.OnTimer = [&] { ++Timers; };
  Engine.TimerTick(1000);
  EXPECT_EQ(Drive.NextFileId(), 2);
  D.Items.push_back(Item(3, 1, false, 1));
  Engine.TimerTick(1400);
  EXPECT_EQ(Drive.NextFileId(), 2);
  Engine.TimerTick(1501);
  EXPECT_EQ(Drive.NextFileId(), 3);
  EXPECT_EQ(Timers, 3);
  Engine.CurrentDrv = nullptr;
}
