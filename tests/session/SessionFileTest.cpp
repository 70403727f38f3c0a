// Session files: a recovery on a disk with FAT and NTFS volumes saved after every stage and loaded back, the
// stored tree inflated by python3's zlib as an independent reader, the v4.0 header, a plain tree (flag 0),
// refused files, the resume positions, header patches, and saves that are cancelled, fail or die midway.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/session/KWSessionFile.h"
#include "engine/session/KWZLibStreams.h"
#include "files/FilesVolumesTestSupport.h"
#include "scan/LargeDiskTestSupport.h"
#include "session/SessionTestSupport.h"
#include "tests/common/Shell.h"
#include "tests/common/Files.h"
#include "tests/carving/PhotoFiles.h"
#include "engine/files/KWFilesProcessing.h"

using namespace kw;
using namespace sessiontest;
namespace fs = std::filesystem;

namespace {

std::vector<Byte> FileBytes(const fs::path& P) {
  return kwtest::ReadFile(P);
}

void WriteFileBytes(const fs::path& P, const std::vector<Byte>& Bytes) {
  std::ofstream Out(P, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

// A private folder for session files, removed with the object.
struct TSessionFolder {
  fs::path Dir;
  TSessionFolder() {
    Dir = fs::temp_directory_path() / ("kw-session-" + std::to_string(getpid()) + "-" +
                                       testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  ~TSessionFolder() {
    std::error_code Ec;
    fs::remove_all(Dir, Ec);
  }
  std::string File(const std::string& Name = "123.kwb") const { return (Dir / Name).string(); }
  std::vector<std::string> Names() const {
    std::vector<std::string> N;
    for (const auto& E : fs::directory_iterator(Dir)) N.push_back(E.path().filename().string());
    std::sort(N.begin(), N.end());
    return N;
  }
};

TSessionSaveResult Save(const TEngine& E, const std::string& File, Integer Position, const std::string& Description,
                        Integer SessionId = 77) {
  TSessionSave S;
  S.FileName = File;
  S.Position = Position;
  S.Description = Description;
  S.SessionId = SessionId;
  return SaveSessionFile(E, S);
}

TSessionLoadResult Load(const std::string& File, Integer ClientType = 1) {
  TSessionLoad L;
  L.FileName = File;
  L.ClientType = ClientType;
  return LoadSessionFile(L);
}

// The header bytes of a hand-made file: magic, position, session id and, for v5.0, the description.
std::vector<Byte> HeaderBytes(const char* Magic, int32_t Position, int32_t SessionId, const std::string* Description) {
  kwvoltest::TPayloadBytes B;
  B.Raw(std::string(Magic, SESSION_FILE_MAGIC_SIZE)).U32(uint32_t(Position)).U32(uint32_t(SessionId));
  if (Description) B.Str(*Description);
  return B.Data();
}

std::vector<Byte> Concat(std::vector<Byte> A, const std::vector<Byte>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// The recovery of the test disk, one stage at a time, as the job runs it without a server.
class SessionFileTest : public testing::Test {
protected:
  static void SetUpTestSuite() { RegisterSessionClasses(); }
  static void TearDownTestSuite() { UnregisterSessionClasses(); }

  // Enumeration, full scan, analysis with the shipped weights and every partition chosen, files tree; After
  // runs after each stage with the stage's job position.
  static void RunStages(TEngine& E, const std::function<void(Integer Position)>& After) {
    UseImageOnly(E, SessionDisk());
    E.EnumerateDrives({});
    const TItemID Id = ImageId(E);
    ASSERT_FALSE(Id.empty());
    After(5);
    bool Cancel = false;
    ASSERT_TRUE(E.ScanDrive(Id, {}, Cancel, {}, {}));
    ASSERT_FALSE(Cancel);
    After(9);
    E.SearchPartitions(nullptr, nullptr, {});
    auto* List = E.Partitions()->PartitionsList();
    ASSERT_NE(List, nullptr);
    ASSERT_GE(List->ChildrensCount(), 2);
    for (Integer i = 0; i < List->ChildrensCount(); ++i) List->GetPartitions(i)->SetSelected(true);
    After(12);
    ASSERT_TRUE(E.ProcessPartitions({}, Cancel));
    ASSERT_FALSE(Cancel);
    After(15);
  }
};

// Each stage's session loads back into the same trees, byte for byte and report for report; the files tree
// holds both volumes with the deleted files.
TEST_F(SessionFileTest, SaveAfterEachStageAndLoadBack) {
  TSessionFolder Folder;
  const std::string File = Folder.File();
  TEngine E;
  E.SetFATSpecialXPDelFilesCase(true);
  E.SetMaxRAWFileSize(123456789);
  int Stages = 0;
  RunStages(E, [&](Integer Position) {
    SCOPED_TRACE("position " + std::to_string(Position));
    ++Stages;
    ASSERT_EQ(Save(E, File, Position, "Test disk"), TSessionSaveResult::Saved);
    EXPECT_EQ(Folder.Names(), std::vector<std::string>{"123.kwb"}) << "no temporary file stays";
    Integer Stored = 0, Id = 0;
    std::string Description;
    ASSERT_EQ(ReadSessionFileHeader(File, Stored, Id, Description), 0);
    EXPECT_EQ(Stored, Position);
    EXPECT_EQ(Id, 77);
    EXPECT_EQ(Description, "Test disk");
    TFileStream64 F(File, fmOpenRead);
    ASSERT_EQ(ReadSessionHeader(F, Stored, Id, Description), 0);
    std::unique_ptr<TEngine> Back;
    ASSERT_EQ(ReadSessionTree(F, Back, {}), 0);
    ASSERT_NE(Back, nullptr);
    // The stored device tree names its images as closed until the devices are enumerated again.
    Reenumerate(*Back);
    EXPECT_EQ(TreeBytes(*Back), TreeBytes(E));
    EXPECT_EQ(ReportText(*Back), ReportText(E));
    EXPECT_TRUE(Back->FATSpecialXPDelFilesCase());
    EXPECT_EQ(Back->MaxRAWFileSize(), 123456789);
    EXPECT_EQ(ChildCodes(*Back), (std::vector<Word>{CLSCD_Drives, CLSCD_ScanResult, CLSCD_Partitions, CLSCD_Files}));
    EXPECT_EQ(Back->Drives(), Back->GetChildren(0));
    EXPECT_EQ(Back->ScanResult(), Back->GetChildren(1));
    EXPECT_EQ(Back->Partitions(), Back->GetChildren(2));
    EXPECT_EQ(Back->Files(), Back->GetChildren(3));
    EXPECT_EQ(Back->Drives()->GetItemIndexById(ImageId(E)), E.Drives()->GetItemIndexById(ImageId(E)));
  });
  EXPECT_EQ(Stages, 4);
  // The files tree of the last stage: both volumes, with deleted files on each.
  ASSERT_EQ(E.Files()->Volumes().size(), 2u);
  const std::string Report = ReportText(*E.Files());
  for (const char* Name : {"SESSFAT", "SESSNTFS"}) EXPECT_NE(Report.find(Name), std::string::npos) << Report;
  for (TSR_Volume* V : E.Files()->Volumes()) EXPECT_GT(V->RootFolder()->GetDeletedFilesCount(), 0u) << Report;
}

// Python's zlib inflates the stored tree of a saved session into exactly the tree stream of the engine.
TEST_F(SessionFileTest, PythonZlibInflatesTheTree) {
  TSessionFolder Folder;
  TEngine E;
  RunStages(E, [](Integer) {});
  const std::string File = Folder.File();
  ASSERT_EQ(Save(E, File, 15, "Python check", 5), TSessionSaveResult::Saved);
  const fs::path Tree = Folder.Dir / "tree.bin";
  const std::string Script =
      "import struct,sys,zlib\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "assert d[:28]==b'Kestrelwyn Session File v5.0', d[:28]\n"
      "pos,sid,n=struct.unpack_from('<iii',d,28)\n"
      "assert (pos,sid)==(15,5),(pos,sid)\n"
      "assert d[40:40+n]==b'Python check'\n"
      "assert d[40+n]==1\n"
      "z=zlib.decompressobj()\n"
      "t=z.decompress(d[41+n:])\n"
      "assert z.eof and not z.unused_data\n"
      "open(sys.argv[2],'wb').write(t)\n";
  int Status = -1;
  const std::string Out = kwtest::ShellOut("python3 -c " + kwtest::Quote(Script) + " " + kwtest::Quote(File) + " " +
                                               kwtest::Quote(Tree.string()),
                                           &Status);
  ASSERT_EQ(Status, 0) << Out;
  EXPECT_EQ(FileBytes(Tree), TreeBytes(E));
}

// Hand-made files: v4.0 (no description) with a deflated or a plain tree, any flag but 1 meaning plain;
// short files, unknown magics, a cut header, a damaged tree and a tree whose root is not an engine.
TEST_F(SessionFileTest, HeadersFlagsAndRefusedFiles) {
  TSessionFolder Folder;
  TEngine E;
  E.SetForceRAWRecovery(true);
  new TSR_NTFSVolume(E.Files());
  const std::vector<Byte> Tree = TreeBytes(E);
  std::vector<Byte> Deflated;
  {
    TMemoryStream M;
    ASSERT_EQ(WriteSessionTree(M, E, {}), 0);
    Deflated = M.Data();
    ASSERT_EQ(Deflated[0], 1);
  }
  const std::string Desc = "My disk";
  TScanResult Scan;
  const std::vector<Byte> ScanTree = TreeBytes(Scan);
  std::vector<Byte> Damaged = Deflated;
  Damaged.resize(Deflated.size() / 2);
  struct Case {
    const char* What;
    std::vector<Byte> Bytes;
    TErrorCode Header, Tree;
    std::string Description;
  };
  const Case Cases[] = {
      {"v4.0, deflated", Concat(HeaderBytes(SESSION_FILE_MAGIC_V4, 15, 9, nullptr), Deflated), 0, 0, ""},
      {"v4.0, flag 0", Concat(Concat(HeaderBytes(SESSION_FILE_MAGIC_V4, 15, 9, nullptr), {0}), Tree), 0, 0, ""},
      {"v5.0, flag 0", Concat(Concat(HeaderBytes(SESSION_FILE_MAGIC_V5, 15, 9, &Desc), {0}), Tree), 0, 0, Desc},
      {"v5.0, flag 7", Concat(Concat(HeaderBytes(SESSION_FILE_MAGIC_V5, 15, 9, &Desc), {7}), Tree), 0, 0, Desc},
      {"v5.0, deflated", Concat(HeaderBytes(SESSION_FILE_MAGIC_V5, 15, 9, &Desc), Deflated), 0, 0, Desc},
      {"root is a scan result", Concat(Concat(HeaderBytes(SESSION_FILE_MAGIC_V5, 15, 9, &Desc), {0}), ScanTree), 0,
       ERROR_LOAD_JOB_FILE_FAILED, Desc},
      {"tree cut in half", Concat(HeaderBytes(SESSION_FILE_MAGIC_V5, 15, 9, &Desc), Damaged), 0,
       ERROR_LOAD_JOB_FILE_FAILED, Desc},
      {"no tree", HeaderBytes(SESSION_FILE_MAGIC_V5, 15, 9, &Desc), 0, ERROR_LOAD_JOB_FILE_FAILED, Desc},
      {"empty file", {}, ERROR_INVALID_SESSION_FILE, 0, ""},
      {"27 bytes of magic", std::vector<Byte>(SESSION_FILE_MAGIC_V5, SESSION_FILE_MAGIC_V5 + 27),
       ERROR_INVALID_SESSION_FILE, 0, ""},
      {"v6.0 magic", Concat(HeaderBytes("Kestrelwyn Session File v6.0", 15, 9, &Desc), Deflated),
       ERROR_INVALID_SESSION_FILE, 0, ""},
      {"magic only", std::vector<Byte>(SESSION_FILE_MAGIC_V5, SESSION_FILE_MAGIC_V5 + 28),
       ERROR_LOAD_JOB_FILE_FAILED, 0, ""},
      {"description longer than the file", Concat(HeaderBytes(SESSION_FILE_MAGIC_V5, 15, 9, nullptr), {200, 0, 0, 0, 'x'}),
       ERROR_LOAD_JOB_FILE_FAILED, 0, ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    const std::string File = Folder.File();
    WriteFileBytes(File, C.Bytes);
    TSessionLoadResult R = Load(File);
    EXPECT_EQ(R.ErrorCode, C.Header ? C.Header : C.Tree);
    EXPECT_FALSE(R.StartAtDevicesPage);
    if (R.ErrorCode != 0) {
      EXPECT_EQ(R.Engine, nullptr);
      continue;
    }
    EXPECT_EQ(R.StoredPosition, 15);
    EXPECT_EQ(R.SessionId, 9);
    EXPECT_EQ(R.Description, C.Description);
    ASSERT_NE(R.Engine, nullptr);
    EXPECT_TRUE(R.Engine->ForceRAWRecovery());
    EXPECT_EQ(R.ResumePosition, 15);
    EXPECT_EQ(TreeBytes(*R.Engine), Tree);
    // Saving it again writes v5.0.
    ASSERT_EQ(Save(*R.Engine, File, 15, R.Description, R.SessionId), TSessionSaveResult::Saved);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(FileBytes(File).data()), 28), SESSION_FILE_MAGIC_V5);
  }
  // The header reader on its own.
  for (const Case& C : Cases) {
    TMemoryStream S(C.Bytes);
    Integer P = -5, Id = -5;
    std::string D = "old";
    EXPECT_EQ(ReadSessionHeader(S, P, Id, D), C.Header) << C.What;
  }
  Integer P = 0, Id = 0;
  std::string D;
  EXPECT_EQ(ReadSessionFileHeader(Folder.File("missing.kwb"), P, Id, D), ERROR_LOAD_JOB_FILE_FAILED);
  EXPECT_EQ(Load(Folder.File("missing.kwb")).ErrorCode, ERROR_LOAD_JOB_FILE_FAILED);
}

// A stored position the job never writes is an invalid session: the job starts at the devices page.
TEST_F(SessionFileTest, StoredPositionOutOfRangeIsInvalid) {
  TSessionFolder Folder;
  TEngine E;
  const std::string File = Folder.File();
  for (Integer Position : {24, 100, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(Position);
    ASSERT_EQ(Save(E, File, Position, "x"), TSessionSaveResult::Saved);
    const TSessionLoadResult R = Load(File);
    EXPECT_EQ(R.ErrorCode, ERROR_INVALID_SESSION_FILE);
    EXPECT_TRUE(R.StartAtDevicesPage);
    EXPECT_EQ(R.Engine, nullptr);
    TSessionResume Resume;
    EXPECT_FALSE(ChooseSessionResume(Position, false, 1, Resume));
  }
  EXPECT_EQ(GetErrorString(ERROR_INVALID_SESSION_FILE), "Invalid session file");
}

// Every stored position resumes where the job can go on, with the trees of the later stages dropped.
TEST_F(SessionFileTest, ResumePositions) {
  struct Case {
    Integer Stored;
    bool Lost;
    Integer Client;
    Integer Position;
    bool Files, Partitions, Scan;
  };
  const Case Cases[] = {
      {0, false, 1, 5, true, true, true},    {1, false, 1, 5, true, true, true},
      {5, true, 1, 22, true, true, true},    {7, false, 1, 5, true, true, true},
      {8, false, 1, 8, true, true, false},   {9, false, 1, 9, true, true, false},
      {10, false, 1, 9, true, true, false},  {11, false, 1, 11, true, false, false},
      {12, false, 1, 12, true, false, false}, {14, false, 1, 12, true, false, false},
      {13, false, 8, 5, true, true, true},   {13, true, 8, 5, true, true, true},
      {15, false, 8, 15, false, false, false}, {16, false, 1, 15, false, false, false},
      {17, false, 1, 15, false, false, false}, {18, false, 1, 18, false, false, false},
      {19, false, 1, 18, false, false, false}, {20, false, 1, 15, false, false, false},
      {21, false, 1, 5, true, true, true},   {22, true, 1, 22, true, true, true},
      {23, false, 1, 5, true, true, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE("stored " + std::to_string(C.Stored) + " client " + std::to_string(C.Client));
    TSessionResume R;
    ASSERT_TRUE(ChooseSessionResume(C.Stored, C.Lost, C.Client, R));
    EXPECT_EQ(R.Position, C.Position);
    EXPECT_EQ(R.DropFiles, C.Files);
    EXPECT_EQ(R.ClearPartitions, C.Partitions);
    EXPECT_EQ(R.ClearScanResult, C.Scan);
  }
}

// Loading applies the resume: a session of the files page keeps every tree, one of the partitions page drops
// the files, one of the analysis drops the partitions too, and one of the devices page keeps only devices.
TEST_F(SessionFileTest, LoadDropsTheTreesOfLaterStages) {
  TSessionFolder Folder;
  TEngine E;
  RunStages(E, [](Integer) {});
  const std::string File = Folder.File();
  const std::vector<Byte> Drives = TreeBytes(*E.Drives());
  const std::vector<Byte> Scan = TreeBytes(*E.ScanResult());
  const std::vector<Byte> Parts = TreeBytes(*E.Partitions());
  const std::vector<Byte> Files = TreeBytes(*E.Files());
  struct Case {
    Integer Stored, Resume;
    bool Scan, Parts, Files;
  };
  for (const Case& C : {Case{15, 15, true, true, true}, Case{12, 12, true, true, false},
                        Case{9, 9, true, false, false}, Case{5, 5, false, false, false}}) {
    SCOPED_TRACE(C.Stored);
    ASSERT_EQ(Save(E, File, C.Stored, "d"), TSessionSaveResult::Saved);
    TSessionLoadResult R = Load(File);
    ASSERT_EQ(R.ErrorCode, 0);
    EXPECT_EQ(R.ResumePosition, C.Resume);
    Reenumerate(*R.Engine);
    EXPECT_EQ(TreeBytes(*R.Engine->Drives()), Drives);
    EXPECT_EQ(TreeBytes(*R.Engine->ScanResult()) == Scan, C.Scan);
    EXPECT_EQ(TreeBytes(*R.Engine->Partitions()) == Parts, C.Parts);
    EXPECT_EQ(R.Engine->Files()->GetChildrensCount() > 0, C.Files);
    EXPECT_EQ(R.DetachedFiles != nullptr, !C.Files);
    if (R.DetachedFiles) {
      EXPECT_EQ(TreeBytes(*R.DetachedFiles), Files);
      EXPECT_EQ(R.DetachedFiles->Owner(), nullptr);
    }
    if (!C.Scan) {
      EXPECT_EQ(R.Engine->ScanResult()->GetChildrensCount(), TScanResult().GetChildrensCount());
    }
  }
}

// The device tree of a loaded session reports its read errors through the job's handler.
TEST_F(SessionFileTest, LoadedDevicesGetTheReadErrorHandler) {
  TSessionFolder Folder;
  TEngine E;
  ASSERT_EQ(Save(E, Folder.File(), 15, "d"), TSessionSaveResult::Saved);
  int Calls = 0;
  TSessionLoad L;
  L.FileName = Folder.File();
  L.OnDiskSectorReadError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string&, bool,
                                TOnReadSectorErrorAction&) { ++Calls; };
  TSessionLoadResult R = LoadSessionFile(L);
  ASSERT_EQ(R.ErrorCode, 0);
  ASSERT_TRUE(R.Engine->Drives()->OnReadSectorError);
  TOnReadSectorErrorAction A = rseaIgnore;
  R.Engine->Drives()->OnReadSectorError(nullptr, 0, nullptr, 0, "", false, A);
  EXPECT_EQ(Calls, 1);
}

// A cancel while the tree is read gives 40031 and no engine; a cancel of the job meanwhile too.
TEST_F(SessionFileTest, CancelledLoad) {
  TSessionFolder Folder;
  TEngine E;
  RunStages(E, [](Integer) {});
  ASSERT_EQ(Save(E, Folder.File(), 15, "d"), TSessionSaveResult::Saved);
  int Reports = 0;
  TSessionLoad L;
  L.FileName = Folder.File();
  L.Progress = [&](Integer Step, Int64, Int64 Position, const std::u16string&, bool& Cancel) {
    EXPECT_EQ(Step, EP_LOADING_STATE);
    ++Reports;
    if (Position > 0) Cancel = true;
  };
  TSessionLoadResult R = LoadSessionFile(L);
  EXPECT_EQ(R.ErrorCode, ERROR_SESSION_FILE_LOAD_CANCELED);
  EXPECT_EQ(R.Engine, nullptr);
  EXPECT_GT(Reports, 0);
  L.Progress = {};
  L.IsCancelled = [] { return true; };
  R = LoadSessionFile(L);
  EXPECT_EQ(R.ErrorCode, ERROR_SESSION_FILE_LOAD_CANCELED);
  EXPECT_EQ(R.Engine, nullptr);
}

// A cancelled or failed save leaves the previous file as it was and no temporary file; a save that dies
// midway leaves the previous file whole, and the next save goes through.
TEST_F(SessionFileTest, CancelledFailedAndInterruptedSaves) {
  TSessionFolder Folder;
  TEngine E;
  RunStages(E, [](Integer) {});
  const std::string File = Folder.File();
  TEngine Small;
  ASSERT_EQ(Save(Small, File, 5, "previous"), TSessionSaveResult::Saved);
  const std::vector<Byte> Previous = FileBytes(File);

  TSessionSave S;
  S.FileName = File;
  S.Position = 15;
  S.Description = "new";
  int Reports = 0;
  S.Progress = [&](Integer Step, Int64, Int64 Position, const std::u16string&, bool& Cancel) {
    EXPECT_EQ(Step, EP_SAVING_STATE);
    ++Reports;
    if (Position > 10) Cancel = true;
  };
  EXPECT_EQ(SaveSessionFile(E, S), TSessionSaveResult::Cancelled);
  EXPECT_GT(Reports, 0);
  EXPECT_EQ(FileBytes(File), Previous);
  EXPECT_EQ(Folder.Names(), std::vector<std::string>{"123.kwb"});

  S.Progress = {};
  S.IsCancelled = [] { return true; };
  EXPECT_EQ(SaveSessionFile(E, S), TSessionSaveResult::Cancelled);
  EXPECT_EQ(FileBytes(File), Previous);
  EXPECT_EQ(Folder.Names(), std::vector<std::string>{"123.kwb"});

  // A folder that does not exist: nothing is written anywhere.
  S.IsCancelled = {};
  S.FileName = (Folder.Dir / "none" / "123.kwb").string();
  EXPECT_EQ(SaveSessionFile(E, S), TSessionSaveResult::Failed);
  EXPECT_EQ(Folder.Names(), std::vector<std::string>{"123.kwb"});
  // A temporary name taken by a folder: the save fails and leaves both.
  fs::create_directory(Folder.Dir / "~123.kwb");
  S.FileName = File;
  EXPECT_EQ(SaveSessionFile(E, S), TSessionSaveResult::Failed);
  EXPECT_EQ(FileBytes(File), Previous);
  fs::remove(Folder.Dir / "~123.kwb");

  // The process dies in the middle of writing the tree.
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    TSessionSave Dying = S;
    Dying.Progress = [](Integer, Int64, Int64 Position, const std::u16string&, bool&) {
      if (Position > 10) _exit(3);
    };
    SaveSessionFile(E, Dying);
    _exit(0);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  ASSERT_EQ(WEXITSTATUS(Status), 3) << "the save died midway";
  EXPECT_EQ(FileBytes(File), Previous);
  const TSessionLoadResult Old = Load(File);
  EXPECT_EQ(Old.ErrorCode, 0);
  EXPECT_EQ(Old.Description, "previous");
  // The next save replaces the stale temporary file and leaves only the new session.
  EXPECT_EQ(SaveSessionFile(E, S), TSessionSaveResult::Saved);
  EXPECT_EQ(Folder.Names(), std::vector<std::string>{"123.kwb"});
  const TSessionLoadResult New = Load(File);
  ASSERT_EQ(New.ErrorCode, 0);
  EXPECT_EQ(New.Description, "new");
  EXPECT_EQ(TreeBytes(*New.Engine->Files()), TreeBytes(*E.Files()));
  EXPECT_EQ(fs::status(File).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The position and the session id are patched in place; a missing file or a foreign file is left alone.
TEST_F(SessionFileTest, HeaderPatches) {
  TSessionFolder Folder;
  TEngine E;
  const std::string File = Folder.File();
  ASSERT_EQ(Save(E, File, 5, "disk"), TSessionSaveResult::Saved);
  const std::vector<Byte> Before = FileBytes(File);
  UpdateSessionPosition(File, E, 12);
  UpdateSessionId(File, 4242);
  Integer P = 0, Id = 0;
  std::string D;
  ASSERT_EQ(ReadSessionFileHeader(File, P, Id, D), 0);
  EXPECT_EQ(P, 12);
  EXPECT_EQ(Id, 4242);
  EXPECT_EQ(D, "disk");
  std::vector<Byte> After = FileBytes(File);
  ASSERT_EQ(After.size(), Before.size());
  std::fill(After.begin() + 28, After.begin() + 36, 0);
  std::vector<Byte> Expected = Before;
  std::fill(Expected.begin() + 28, Expected.begin() + 36, 0);
  EXPECT_EQ(After, Expected) << "only the two fields change";

  const std::string Foreign = Folder.File("foreign.kwb");
  WriteFileBytes(Foreign, std::vector<Byte>(64, 'x'));
  UpdateSessionPosition(Foreign, E, 12);
  UpdateSessionId(Foreign, 1);
  EXPECT_EQ(FileBytes(Foreign), std::vector<Byte>(64, 'x'));
  UpdateSessionPosition(Folder.File("none.kwb"), E, 12);
  UpdateSessionId(Folder.File("none.kwb"), 1);
  EXPECT_FALSE(fs::exists(Folder.File("none.kwb")));

  // Without user-built volumes the devices page is stored as it is.
  Integer Stored = 0;
  std::string Desc;
  SessionHeaderFor(E, 5, "disk", Stored, Desc);
  EXPECT_EQ(Stored, 5);
  EXPECT_EQ(Desc, "disk");
}

TEST(SessionFileNames, FolderAndTemporaryNames) {
  EXPECT_EQ(SessionFileNameFor("/data/sessions/", 123), "/data/sessions/123.kwb");
  EXPECT_EQ(SessionFileNameFor("", 7), "7.kwb");
  EXPECT_EQ(SessionFileNameFor("/data/my.kwb", 7), "/data/my.kwb");
  EXPECT_EQ(SessionTempFileName("/data/sessions/123.kwb"), "/data/sessions/~123.kwb");
  EXPECT_EQ(SessionTempFileName("123.kwb"), "~123.kwb");
}

}  // namespace

namespace {

// Data that compresses well in parts and not at all in others.
std::vector<Byte> MixedData(size_t Size) {
  std::vector<Byte> D(Size);
  uint32_t X = 12345;
  for (size_t i = 0; i < Size; ++i) {
    X = X * 1103515245 + 12345;
    D[i] = (i / 70000) % 2 ? Byte(X >> 24) : Byte(i % 7);
  }
  return D;
}

}  // namespace

// The zlib streams round-trip through odd chunk sizes; the inflating side never answers fewer bytes left than
// it still delivers, and a cut or damaged stream ends short instead of inventing bytes.
TEST(SessionZLibStreams, RoundTripBoundsAndDamage) {
  const std::vector<Byte> Data = MixedData(300000);
  TMemoryStream Packed;
  {
    TZCompressionStream Z(Packed, 1);
    for (size_t At = 0; At < Data.size();) {
      const size_t N = std::min<size_t>(Data.size() - At, 1 + At % 9973);
      ASSERT_EQ(Z.Write(Data.data() + At, Integer(N)), Integer(N));
      At += N;
    }
    ASSERT_TRUE(Z.Finish());
  }
  EXPECT_LT(Packed.Data().size(), Data.size());
  Packed.Seek64(0, soFromBeginning);
  TZDecompressionStream U(Packed);
  std::vector<Byte> Back;
  std::vector<Byte> Chunk(5000);
  for (;;) {
    const Int64 Left = U.BytesLeft();
    ASSERT_GE(Left, Int64(Data.size() - Back.size()));
    const Integer Got = U.Read(Chunk.data(), Integer(1 + Back.size() % 4999));
    if (Got <= 0) break;
    Back.insert(Back.end(), Chunk.begin(), Chunk.begin() + Got);
  }
  EXPECT_EQ(Back, Data);
  EXPECT_TRUE(U.Ended());
  EXPECT_EQ(U.BytesLeft(), 0);

  for (const bool Cut : {true, false}) {
    SCOPED_TRACE(Cut ? "cut" : "damaged");
    std::vector<Byte> Bad = Packed.Data();
    if (Cut)
      Bad.resize(Bad.size() / 3);
    else
      for (size_t i = 100; i < Bad.size(); i += 97) Bad[i] ^= 0x5A;
    TMemoryStream S(Bad);
    TZDecompressionStream Z(S);
    std::vector<Byte> All(Data.size() + 1);
    EXPECT_THROW(Z.ReadBuffer(All.data(), Int64(Data.size())), EStreamError);
  }
}

// A session saved at the devices page with a user-built volume set is marked 23 "RAID Reconstruction" and
// resumes at the devices page with the set and an empty scan result; with lost volumes at their page.
TEST_F(SessionFileTest, UserVolumeSetSessionResumesAtTheDevicesPage) {
  TSessionFolder Folder;
  const std::string File = Folder.File();
  for (const bool Lost : {false, true}) {
    SCOPED_TRACE(Lost ? "with a lost volume" : "volume set only");
    TEngine E;
    auto* Volume = new TST_LDMVolume(new TST_LDMGroup(new TST_UserGroups(E.Drives())));
    Volume->Data.Name = "My set";
    Volume->Data.Size = 500;
    if (Lost) {
      auto* V = new TSL_SimpleVolume(new TST_LostVolumes(E.Drives()));
      V->GUIDName = "LOST-0001";
      V->Sys = "FAT16";
      V->VolumeSize = 100;
    }
    E.Drives()->CreateIndex(false);
    ASSERT_TRUE(E.Drives()->GetHaveUserItems());
    new TSR_FAT16BootRecords(E.ScanResult());  // something to drop
    ASSERT_EQ(Save(E, File, 5, "Disk 1"), TSessionSaveResult::Saved);
    Integer Stored = 0, Id = 0;
    std::string Description;
    ASSERT_EQ(ReadSessionFileHeader(File, Stored, Id, Description), 0);
    EXPECT_EQ(Stored, 23);
    EXPECT_EQ(Description, "RAID Reconstruction");
    // Other positions keep their own number and the device's name.
    UpdateSessionPosition(File, E, 7);
    ASSERT_EQ(ReadSessionFileHeader(File, Stored, Id, Description), 0);
    EXPECT_EQ(Stored, 7);
    UpdateSessionPosition(File, E, 5);
    ASSERT_EQ(ReadSessionFileHeader(File, Stored, Id, Description), 0);
    EXPECT_EQ(Stored, 23);

    const TSessionLoadResult R = Load(File);
    ASSERT_EQ(R.ErrorCode, 0);
    EXPECT_EQ(R.StoredPosition, 23);
    EXPECT_EQ(R.ResumePosition, Lost ? 22 : 5);
    EXPECT_TRUE(R.Engine->Drives()->GetHaveUserItems());
    EXPECT_EQ(R.Engine->Drives()->GetLostVolumesCount(), Lost ? 1 : 0);
    EXPECT_EQ(TreeBytes(*R.Engine->Drives()), TreeBytes(*E.Drives()));
    EXPECT_EQ(R.Engine->ScanResult()->FindDirectChild<TSR_FAT16BootRecords>(), nullptr);
  }
}

// A scan of a 3 TiB disk whose volumes lie past sector 2^32: its session loads with every sector where the scan
// found it (the scan result bound to the engine), continues at the stage it was saved at, and saves again
// as it was.
TEST_F(SessionFileTest, LargeDiskScanSessionKeepsItsSectors) {
  KW_REQUIRE_TOOLS("mkntfs", "mkfs.fat");
  TSessionFolder Folder;
  const std::string File = Folder.File();
  kwtest::TPlantedDrives Disk;
  Disk.AddDisk(kwtest::kLargeDiskSectors);
  const TSector FAT = kwtest::kPast32 + 2048, NTFS = FAT + 90000;
  Disk.Plant(FAT, kwtest::ReadFile(kwtest::SmallFAT32Image()));
  Disk.Plant(NTFS, kwtest::ReadFile(kwtest::SmallNTFSImage()));
  TEngine E;
  {
    TDiskStream Stream(&Disk, 0);
    E.ScanResult()->Scan(Int64(kwtest::kLargeDiskSectors), 512, Disk.GetItemIdByIndex(0), "far", 0xF8, false, Stream,
                         true, true, {}, {}, {}, kwtest::kPast32, NTFS + 16384 + 256);
  }
  ASSERT_NE(E.ScanResult()->NTFSBootRecords(), nullptr);
  ASSERT_EQ(Save(E, File, 9, "Large disk"), TSessionSaveResult::Saved);

  const TSessionLoadResult R = Load(File);
  ASSERT_EQ(R.ErrorCode, 0);
  EXPECT_EQ(R.ResumePosition, 9);
  ASSERT_NE(R.Engine, nullptr);
  TScanResult* Back = R.Engine->ScanResult();
  ASSERT_NE(Back, nullptr);
  EXPECT_EQ(ChildCodes(*R.Engine), (std::vector<Word>{CLSCD_Drives, CLSCD_ScanResultWide, CLSCD_Partitions,
                                                      CLSCD_Files}));
  EXPECT_EQ(Back->DiskSectors(), kwtest::kLargeDiskSectors);
  EXPECT_EQ(Back->LastSector(), NTFS + 16384 + 256);
  TScanResultFindItem Fi;
  std::vector<TSector> Boots;
  for (void* P = ScanResultFindFirstItem(Back->NTFSBootRecords(), Fi); P; P = ScanResultFindNextItem(Fi))
    Boots.push_back(ScanResultFindItemSector(Fi));
  EXPECT_EQ(Boots, (std::vector<TSector>{NTFS, NTFS + 16383}));
  ASSERT_NE(Back->FAT32BootRecords(), nullptr);
  ASSERT_NE(ScanResultFindFirstItem(Back->FAT32BootRecords(), Fi), nullptr);
  EXPECT_EQ(ScanResultFindItemSector(Fi), FAT);
  EXPECT_EQ(TreeBytes(*Back), TreeBytes(*E.ScanResult()));
  EXPECT_EQ(ReportText(*Back), ReportText(*E.ScanResult()));
  // Saved again from the loaded session, the same tree.
  const std::string Again = Folder.File("124.kwb");
  ASSERT_EQ(Save(*R.Engine, Again, 9, "Large disk"), TSessionSaveResult::Saved);
  const TSessionLoadResult R2 = Load(Again);
  ASSERT_EQ(R2.ErrorCode, 0);
  EXPECT_EQ(TreeBytes(*R2.Engine->ScanResult()), TreeBytes(*E.ScanResult()));
}

// The photos edition's session of a bare disk over 2^32 sectors: pictures carved below, across and past sector
// 2^32, the carved-files partition of the disk and its files tree saved with the session and loaded again, each
// picture's runs at its whole sectors and its file reading back byte for byte from the loaded tree.
TEST_F(SessionFileTest, LargeDiskCarvedFilesSessionKeepsEveryPicture) {
  KW_REQUIRE_TOOLS("convert", "cjpeg");
  kwtest::SetUpCheckers();
  struct TUnregister {
    ~TUnregister() { UnregisterKWRawRecovery(); }
  } const Unregister;
  const std::vector<Byte> Pictures[] = {kwtest::PhotoFile(kwtest::JpegBaseline()),
                                        kwtest::PhotoFile(kwtest::JpegProgressive()),
                                        kwtest::PhotoFile(kwtest::JpegRestarts())};
  const TSector Starts[] = {kwtest::kPast32 - 3000, kwtest::kPast32 - 40, kwtest::kPast32 + 5000};
  const TSector Sectors = kwtest::kPast32 + 65536;
  kwtest::TPlantedDrives Disk;
  Disk.AddDisk(Sectors);
  for (size_t I = 0; I < 3; ++I) Disk.Plant(Starts[I], Pictures[I]);
  TDiskStream Stream(&Disk, 0);
  TEngine E;
  E.SetForceRAWRecovery(true);
  E.ScanResult()->Scan(Int64(Sectors), 512, Disk.GetItemIdByIndex(0), "bare", 0xF8, false, Stream, true, true, {}, {},
                       {}, kwtest::kPast32 - 5000, kwtest::kPast32 + 8000);
  E.SearchPartitions(nullptr, nullptr, {});
  ASSERT_NE(E.Partitions()->PartitionsList(), nullptr);
  E.Files()->ExtractFiles_Streamed(Disk.GetItemIdByIndex(0), Stream, E.ScanResult(), E.Partitions(), true, true, true,
                                   false, 50000000, {});
  TSessionFolder Folder;
  const std::string File = Folder.File();
  ASSERT_EQ(Save(E, File, 15, "Bare large disk"), TSessionSaveResult::Saved);

  const TSessionLoadResult R = Load(File);
  ASSERT_EQ(R.ErrorCode, 0);
  ASSERT_NE(R.Engine, nullptr);
  EXPECT_EQ(R.ResumePosition, 15);
  // The analysis of the disk too, wide as its disk: it is the session's, not dropped.
  ASSERT_NE(R.Engine->Partitions(), nullptr);
  EXPECT_EQ(ChildCodes(*R.Engine), (std::vector<Word>{CLSCD_Drives, CLSCD_ScanResultWide, CLSCD_PartitionsWide,
                                                      CLSCD_Files}));
  EXPECT_EQ(TreeBytes(*R.Engine->ScanResult()), TreeBytes(*E.ScanResult()));
  EXPECT_EQ(TreeBytes(*R.Engine->Partitions()), TreeBytes(*E.Partitions()));
  EXPECT_EQ(TreeBytes(*R.Engine->Files()), TreeBytes(*E.Files()));
  // The hits at their whole first sectors, each run list covering its picture.
  std::vector<TSector> Firsts;
  for (Integer I = 0; I < R.Engine->ScanResult()->RawFiles()->GetChildrensCount(); ++I) {
    auto* Type = dynamic_cast<TSR_RawFileType*>(R.Engine->ScanResult()->RawFiles()->GetChildren(I));
    if (!Type || Type->Description() != "JPEG images" || !Type->SignaturesList()) continue;
    TScanResultFindItem Fi;
    for (void* P = ScanResultFindFirstItem(Type->SignaturesList(), Fi); P; P = ScanResultFindNextItem(Fi)) {
      const auto* Leaf = static_cast<TSL_RawFilesListArray*>(Fi.ItemsArray);
      const auto& Item = *static_cast<const TRawFileListItem*>(P);
      Firsts.push_back(Leaf->GetItemWholeSector(Item));
      UInt64 Covered = 0;
      for (const TRawItemRun& Run : Leaf->GetItemWholeRuns(Item)) {
        EXPECT_GE(Run.Sector, Firsts.back());
        EXPECT_LT(Run.Sector, Firsts.back() + 200);
        Covered += Run.Count;
      }
      EXPECT_GE(Covered * 512, UInt64(Int64{Item.fLength})) << Firsts.back();
    }
  }
  EXPECT_EQ(Firsts, std::vector<TSector>(std::begin(Starts), std::end(Starts)));
  // Every picture once among the loaded tree's files, read through its volume.
  std::vector<int> Seen(3, 0);
  std::function<void(const TST_Folder&)> Walk = [&](const TST_Folder& F) {
    for (Integer I = 0; I < F.GetChildrensCount(); ++I) {
      if (auto* Sub = dynamic_cast<const TST_Folder*>(F.GetChildren(I))) Walk(*Sub);
      auto* Carved = dynamic_cast<const TSL_File*>(F.GetChildren(I));
      if (!Carved) continue;
      std::unique_ptr<TKWFileStream> S = Carved->GetDataStream(-1, &Stream, false, 0, 0, 512);
      ASSERT_TRUE(S);
      std::vector<Byte> Bytes(size_t(S->GetSize()));
      ASSERT_EQ(S->Read64(Bytes.data(), Int64(Bytes.size())), Int64(Bytes.size()));
      for (size_t K = 0; K < 3; ++K) Seen[K] += Bytes == Pictures[K] ? 1 : 0;
    }
  };
  for (TSR_Volume* V : R.Engine->Files()->Volumes())
    for (TST_Folder* Root : {V->RootFolder(), V->RawRoot()})
      if (Root) Walk(*Root);
  EXPECT_EQ(Seen, std::vector<int>(3, 1));
}
