// The whole recovery job on its thread, played through the pages: the files tree it reaches, the stops it
// makes with and without the server, a sign-in at the files page, cancel and skip, resuming from the session
// file, the progress throttle, and that no answer of the user can leave the job hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "files/FilesVolumesTestSupport.h"
#include "tests/jobs/JobTestSupport.h"

using namespace kwjobtest;

namespace {

// One client with its main-thread loop, its (optional) server and its pages.
struct TJob {
  kwtest::TCountingDispatcher D;
  std::unique_ptr<TFakeConnection> Server;
  std::unique_ptr<TKWClient> C;
  std::unique_ptr<THeadlessDriver> Pages;
  std::shared_ptr<TFakeExchanges> X = std::make_shared<TFakeExchanges>();
  fs::path Folder;

  TJob(const std::string& Name, bool WithServer, const fs::path& Dir = {}, Integer ClientType = 1) {
    Folder = Dir.empty() ? SessionFolder(Name) : Dir;
    if (WithServer) Server = std::make_unique<TFakeConnection>(true);
    if (ClientType == 12)
      C = std::make_unique<TKWOrchardine>(D, Server.get());
    else if (ClientType == 8)
      C = std::make_unique<TKWWrenfall>(D, Server.get());
    else if (ClientType == 9)
      C = std::make_unique<TKWGlimmerset>(D, Server.get());
    else
      C = std::make_unique<TKWClient>(D, Server.get());
    C->SetJobExchanges(X);
    Pages = std::make_unique<THeadlessDriver>(*C, D);
  }
  ~TJob() {
    C->StopThread();
    C.reset();
  }
  std::string FolderName() const { return Folder.string() + "/"; }
};

// The tree the found-files tests build from the same disk: full scan, analysis with the shipped weights,
// every partition chosen, the engine's default options.
std::vector<std::string> DirectTree(const std::string& Image) {
  kwvoltest::TScannedDisk Disk(Image, false);
  if (auto* List = Disk.Partitions.PartitionsList())
    for (Integer i = 0; i < List->ChildrensCount(); ++i) List->GetPartitions(i)->SetSelected(true);
  TFiles Files;
  bool Cancel = false;
  EXPECT_TRUE(
      Files.ExtractFiles(Disk.Drive->Drives, &Disk.Scan, &Disk.Partitions, true, true, true, false, 50000000, {}, Cancel));
  return TreeListing(Files);
}

bool Contains(const std::vector<std::string>& Lines, const std::string& Part) {
  for (const auto& L : Lines)
    if (L.find(Part) != std::string::npos) return true;
  return false;
}

// The live files and folders of a tree as paths ("DOCS/", "DOCS/NUMBERS.TXT"); the file system's own
// files ("$MFT") left out.
void LivePaths(const TStaticTree& Node, const std::string& Prefix, std::vector<std::string>& Out) {
  for (Integer i = 0, n = Node.GetChildrensCount(); i < n; ++i) {
    TStaticLeaf* Child = Node.GetChildren(i);
    if (auto* F = dynamic_cast<TSL_File*>(Child)) {
      if (!F->Deleted() && !F->Raw() && F->Name()[0] != u'$') Out.push_back(Prefix + WideToUtf8(F->Name()));
    } else if (auto* Dir = dynamic_cast<TST_Folder*>(Child)) {
      if (Dir->GetDeleted() || Dir->Name()[0] == u'$') continue;
      const std::string Path = Prefix + WideToUtf8(Dir->Name()) + "/";
      Out.push_back(Path);
      LivePaths(*Dir, Path, Out);
    } else if (auto* T = dynamic_cast<TStaticTree*>(Child)) {
      LivePaths(*T, Prefix, Out);
    }
  }
}

// The same of fls -r -p on the volume at Start of an image.
std::vector<std::string> FlsLivePaths(const std::string& Image, Cardinal Start) {
  std::vector<std::string> Out;
  std::istringstream Lines(kwtest::ShellOut("fls -r -p -o " + std::to_string(Start) + " " + kwtest::Quote(Image)));
  for (std::string L; std::getline(Lines, L);) {
    const size_t At = L.find(":\t");
    if (At == std::string::npos || L.find(" * ") != std::string::npos || L.find("(Volume Label Entry)") != std::string::npos)
      continue;
    const std::string Path = L.substr(At + 2);
    if (Path.empty() || Path[0] == '$' || Path.find("/$") != std::string::npos) continue;
    Out.push_back(Path + (L.compare(0, 3, "d/d") == 0 ? "/" : ""));
  }
  std::sort(Out.begin(), Out.end());
  return Out;
}

Int64 ScanCountersSum(TKWClient& C) {
  Int64 Sum = 0;
  for (Integer i = 0; i < SCAN_COUNTERS_COUNT; ++i) Sum += C.GetScanCounter(i);
  return Sum;
}

}  // namespace

// Without a server: the job passes over the uploads, takes the shipped weights, stops at the partitions page
// and reaches the files page with the tree that the tree builders make of the disk directly. Saving then asks
// for the connection, and a cancel of that wait returns to the files page.
TEST(RecoveryJob, ReachesTheFilesPageWithTheFoundFilesTree) {
  TJob J("tree", false);
  ASSERT_TRUE(J.C->StartSession(J.FolderName()));
  EXPECT_FALSE(J.C->StartSession(J.FolderName())) << "one job at a time";
  ASSERT_TRUE(J.Pages->ChooseDevice(JobDisk(), 0));
  ASSERT_TRUE(J.Pages->WaitPage(jpPartitionsPage));
  J.Pages->AcceptPartitions();
  ASSERT_TRUE(J.Pages->WaitPage(jpFilesPage));
  for (Integer P : {jpUploadDevices, jpUploadScanResult, jpUploadPartitions, jpUploadFiles})
    EXPECT_FALSE(J.Pages->Visited(P)) << "position " << P << "; " << J.Pages->PositionsText();
  EXPECT_TRUE(J.Pages->Visited(jpGetPartitionWeights));
  EXPECT_TRUE(J.Pages->Errors.empty());
  EXPECT_EQ(J.Pages->Started, 1);

  const std::vector<std::string> Tree = TreeListing(*J.C->GetEngine()->Files());
  EXPECT_EQ(Tree, DirectTree(JobDisk()));
  EXPECT_TRUE(Contains(Tree, "/DOCS/NUMBERS.TXT 168894")) << "a FAT file";
  EXPECT_TRUE(Contains(Tree, "/numbers.txt 168894")) << "an NTFS file";
  EXPECT_TRUE(Contains(Tree, "deleted")) << "the deleted FAT files";
  EXPECT_EQ(J.C->GetDeviceIndex(), J.Pages->DeviceIndex(TRawDiskImageReader::DeviceNameFor(JobDisk())));
  EXPECT_TRUE(fs::exists(J.Folder / "0.kwb")) << "a folder names the session file after the session id";

  J.C->ProceedToSaving();
  ASSERT_TRUE(J.Pages->WaitNeedConnection());
  EXPECT_EQ(J.C->GetJobPosition(), jpSendToSaveList);
  J.C->CancelJob();
  ASSERT_TRUE(J.Pages->WaitPage(jpFilesPage));
  EXPECT_EQ(J.X->Lists, 0);

  // Back from the files: the tree goes (freed in the background) and the partitions page shows again.
  J.C->GoBack();
  J.Pages->WaitingAt = 0;
  ASSERT_TRUE(J.Pages->WaitPage(jpPartitionsPage));
  EXPECT_TRUE(TreeListing(*J.C->GetEngine()->Files()).empty());
  J.Pages->AcceptPartitions();
  ASSERT_TRUE(J.Pages->WaitPage(jpFilesPage));
  EXPECT_EQ(TreeListing(*J.C->GetEngine()->Files()), Tree);

  J.C->StopThread();
  EXPECT_EQ(J.Pages->Closed, 1);
  EXPECT_EQ(J.C->GetJobPosition(), -1) << "the queries answer as without a job";
  EXPECT_EQ(J.C->GetEngine(), nullptr);
  EXPECT_EQ(J.C->GetDeviceIndex(), -1);
  EXPECT_EQ(J.C->GetScanCounter(0), 0);
}

// With the server: the client connects first and the job takes the session id it gets; the job reports its
// positions, sends each session part, asks for the weights and goes on when both tables came; a volume scan
// passes the partitions page. Saving runs to the done page and back; a dropped connection makes saving wait.
TEST(RecoveryJob, WithTheServer) {
  TJob J("server", true);
  size_t MapEntries = 0;
  bool MapOnMainThread = true;
  J.C->OnScanMap = [&](TFileRunListType, Cardinal, const TRunList&) {
    ++MapEntries;
    MapOnMainThread = MapOnMainThread && J.D.IsMainThread();
  };
  ASSERT_TRUE(J.C->StartSession(J.FolderName()));
  ASSERT_TRUE(J.Pages->ChooseDevice(JobVolumeDevice(), 1));
  ASSERT_TRUE(J.Pages->WaitPage(jpFilesPage));
  EXPECT_EQ(J.Server->ClientTypes, std::vector<Integer>{1});
  EXPECT_EQ(J.C->GetSessionId(), 4711);
  EXPECT_TRUE(fs::exists(J.Folder / "4711.kwb"));
  EXPECT_EQ(J.X->UploadedParts(), (std::vector<Integer>{1, 1, 2, 3, 4})) << "the device list twice: the page "
                                                                            "enumerated it again for the image";
  EXPECT_EQ(J.Server->CountOf(PACKET_GET_WEIGHTS), 1u);
  EXPECT_FALSE(J.Pages->Visited(jpPartitionsPage));
  const std::vector<Integer> Reported = J.Server->ReportedPositions();
  EXPECT_GE(Reported.size(), J.Pages->Positions.size() - 1) << "every position after the connection";
  EXPECT_EQ(Reported.back(), jpFilesPage);
  EXPECT_TRUE(J.Pages->Errors.empty());
  EXPECT_GT(MapEntries, 0u) << "the volume scan's drive map";
  EXPECT_TRUE(MapOnMainThread);

  J.C->ProceedToSaving();
  ASSERT_TRUE(J.Pages->WaitPage(jpSaveTargetPage));
  J.C->StartSaving(false, true, false, sdDisk, "/srv/recovered");
  ASSERT_TRUE(J.Pages->WaitPage(jpDonePage));
  EXPECT_EQ(J.X->Target, "/srv/recovered");
  EXPECT_EQ(J.C->FLastSaveTarget, "/srv/recovered");
  J.C->LeaveDonePage();
  ASSERT_TRUE(J.Pages->WaitPage(jpFilesPage));

  J.Server->Drop();
  J.C->ProceedToSaving();
  ASSERT_TRUE(J.Pages->WaitNeedConnection());
  J.C->CancelJob();
  ASSERT_TRUE(J.Pages->WaitPage(jpFilesPage));
  EXPECT_EQ(J.X->Lists, 1);
}

// The connection drops while the scan report is sent: the job waits for it, and a cancel of that wait goes on
// without the server, as a job that never had one.
TEST(RecoveryJob, ConnectionLostDuringAnUpload) {
  TJob J("lost-upload", true);
  J.X->LoseConnectionAt = 2;
  J.X->OnLost = [&] { J.Server->Drop(); };
  ASSERT_TRUE(J.C->StartSession(J.FolderName()));
  ASSERT_TRUE(J.Pages->ChooseDevice(JobVolumeDevice(), 1));
  ASSERT_TRUE(J.Pages->WaitNeedConnection());
  EXPECT_EQ(J.C->GetJobPosition(), jpUploadScanResult);
  EXPECT_EQ(J.Pages->Errors, std::vector<Integer>{ERROR_CONNECTION_LOST});
  J.C->CancelJob();
  ASSERT_TRUE(J.Pages->WaitPage(jpFilesPage));
  EXPECT_EQ(J.Server->CountOf(PACKET_GET_WEIGHTS), 0u) << "the shipped weights";
  EXPECT_EQ(J.X->UploadedParts(), (std::vector<Integer>{1, 1, 2}));
  EXPECT_FALSE(J.C->GetEngine()->Files()->Volumes().empty());
}

// A server signed in to only at the files page, whose answer to the session request is set off right after the
// job's look before its wait for a connection at the save list (its first look there is its position report's):
// or, should the job look only once, while it asks for the connection. The answer comes on the receiver thread,
// as the real connection's does, with none of the client's locks held: the look that sets it off runs under
// the client's connection lock, which the client takes after its thread lock.
class TLateSession : public TFakeConnection {
public:
  TLateSession(TTestDispatcher& Dispatcher) : TFakeConnection(false), D(Dispatcher) {}
  bool GetAuthenticated() const override { return SignedIn; }
  bool GetClientConnected() const override {
    if (Connected) return true;
    if (Armed && !D.IsMainThread() && ++Looks == 2) Answer();
    return false;  // what the job read before the answer came
  }
  bool SendClientConnect(Integer, const void*, Integer) override {
    if (!SignedIn) return false;
    Asked = true;
    return true;
  }
  void Answer() const {
    if (!Asked || Connected.exchange(true)) return;
    Self->Later([](TCustomKWClient& C) {
      const int32_t Id = 4711;
      C.Connection_ClientConnected(&Id, 4);
    });
  }

  std::atomic<bool> SignedIn{false}, Armed{false};

private:
  TTestDispatcher& D;
  TLateSession* const Self = this;  // the receiver's queue, from the connection's const looks
  mutable std::atomic<bool> Connected{false}, Asked{false};
  mutable std::atomic<int> Looks{0};
};

// Signed in at the files page: the job joins the server session it gets then and goes on to the save target,
// however late the server's answer comes.
TEST(RecoveryJob, SignedInAtTheFilesPage) {
  TTestDispatcher D;
  TLateSession Server(D);
  TKWClient C(D, &Server);
  auto X = std::make_shared<TFakeExchanges>();
  C.SetJobExchanges(X);
  THeadlessDriver Pages(C, D);
  const auto Record = C.OnNewJobPosition;
  C.OnNewJobPosition = [&](TKWClient* S, Integer P) {
    Server.Armed = Server.Armed || P == jpSendToSaveList;
    Record(S, P);
  };
  const auto Ask = C.OnNeedConnection;
  C.OnNeedConnection = [&](TKWClient* S) {
    Server.Answer();
    Ask(S);
  };
  struct TStop {
    TKWClient& C;
    ~TStop() { C.StopThread(); }
  } Stop{C};
  ASSERT_TRUE(C.StartSession(SessionFolder("late-sign-in").string() + "/"));
  ASSERT_TRUE(Pages.ChooseDevice(JobVolumeDevice(), 1));
  ASSERT_TRUE(Pages.WaitPage(jpFilesPage));
  EXPECT_EQ(C.GetSessionId(), 0) << "no server session before the sign-in";
  Server.SignedIn = true;
  ASSERT_TRUE(C.ReconnectSession()) << "what the window's form does once signed in";
  C.ProceedToSaving();
  Pages.WaitingAt = 0;
  ASSERT_TRUE(Pages.WaitPage(jpSaveTargetPage, 20000)) << "the job missed the server's answer";
  EXPECT_EQ(C.GetSessionId(), 4711);
  EXPECT_EQ(X->Lists, 1);
}

// What the client answers the connection and the pages outside the positions they belong to.
TEST(RecoveryJob, ClientRefusals) {
  TJob J("refusals", true);
  const int32_t Id = 5;
  EXPECT_EQ(J.C->Connection_ClientConnected(&Id, 3), ERROR_BAD_PACKET);
  EXPECT_FALSE(J.C->HasJob()) << "a bad confirmation starts no job";
  EXPECT_FALSE(J.C->ReconnectSession()) << "no job to reconnect";
  ASSERT_TRUE(J.C->StartSession(J.FolderName()));
  ASSERT_TRUE(J.Pages->WaitPage(jpDevicesPage));
  EXPECT_TRUE(J.C->ReconnectSession());
  const std::vector<Integer> Before = J.Pages->Positions;
  J.C->ShowFiles();
  J.C->ProceedToSaving();
  J.C->LeaveDonePage();
  J.C->StartSaving(true, true, true, sdFTP, "ftp://example.org/");
  EXPECT_EQ(J.C->FLastSaveTarget, "ftp://example.org/") << "kept even away from the save-target page";
  EXPECT_EQ(J.C->FLastSaveDirection, sdFTP);
  J.D.RunUntil([] { return false; }, 200);
  EXPECT_EQ(J.Pages->Positions, Before) << "answers of other pages change nothing";
  EXPECT_EQ(J.C->GetJobPosition(), jpDevicesPage);

  // The save-log stream is taken only while saving, once, with its 12 bytes of totals.
  const Byte Info[12] = {};
  EXPECT_EQ(J.C->Connection_InStreamStart(9, STREAM_KIND_SAVE_LOG, 12, Info), 0) << "not saving: ignored";
  J.C->BeginSaving();
  EXPECT_EQ(J.C->Connection_InStreamStart(9, STREAM_KIND_SAVE_LOG, 11, Info), ERROR_WRONG_START_SAVING_INFO_SIZE);
  EXPECT_EQ(J.C->Connection_InStreamStart(9, STREAM_KIND_SAVE_LOG, 12, Info), 0);
  EXPECT_EQ(J.C->Connection_InStreamStart(10, STREAM_KIND_SAVE_LOG, 12, Info), ERROR_SAVING_ALREADY_GOES);
  EXPECT_EQ(J.C->Connection_InStreamStart(10, STREAM_KIND_SESSION_PART, 3, Info), 0) << "other kinds are not ours";
  J.C->EndSaving();
}

// A device read error met on the job thread is asked on the main thread and its answer comes back; on the main
// thread itself the question is asked at once.
TEST(RecoveryJob, ReadErrorQuestionsGoToTheMainThread) {
  TJob J("read-error", false);
  std::vector<Cardinal> Asked;
  bool OnMain = true;
  J.C->OnDiskReadError = [&](TDrives*, Integer, TStaticLeaf*, TSector Sector, const std::string&, bool,
                             TOnReadSectorErrorAction& Action) {
    Asked.push_back(Sector);
    OnMain = OnMain && J.D.IsMainThread();
    Action = rseaRetry;
  };
  ASSERT_TRUE(J.C->StartSession(J.FolderName()));
  ASSERT_TRUE(J.Pages->WaitPage(jpDevicesPage));
  const TOnReadSectorError Hook = J.C->GetEngine()->OnDiskSectorReadError();
  ASSERT_TRUE(Hook);
  TOnReadSectorErrorAction Action = rseaIgnore;
  std::atomic<bool> Answered{false};
  std::thread Reader([&] {
    Hook(nullptr, 0, nullptr, 77, "read failed", true, Action);
    Answered = true;
  });
  EXPECT_TRUE(J.D.RunUntil([&] { return Answered.load(); }, 10000));
  Reader.join();
  EXPECT_EQ(Action, rseaRetry);
  TOnReadSectorErrorAction Direct = rseaIgnore;
  Hook(nullptr, 0, nullptr, 78, "read failed", true, Direct);
  EXPECT_EQ(Direct, rseaRetry);
  EXPECT_EQ(Asked, (std::vector<Cardinal>{77, 78}));
  EXPECT_TRUE(OnMain);
}

// Cancel during the scan returns to the devices page with an empty scan result; skip keeps what the scan found
// so far and goes on to the analysis. The fake clock lets every progress report through.
TEST(RecoveryJob, CancelAndSkipDuringTheScan) {
  for (bool Skip : {false, true}) {
    SCOPED_TRACE(Skip ? "skip" : "cancel");
    TJob J(Skip ? "skip" : "cancel", false);
    std::atomic<uint64_t> Now{0};
    J.C->SetTickSource([&] { return Now += 301; });
    bool Done = false;
    // Past the FAT volume, before the NTFS one.
    J.Pages->OnProgress = [&](Integer Step, Int64, Int64 Position) {
      if (Step != EP_DISK_SCAN || Done || Position < 16000) return;
      Done = true;
      Skip ? J.C->SkipJobStep() : J.C->CancelJob();
    };
    ASSERT_TRUE(J.C->StartSession(J.FolderName()));
    ASSERT_TRUE(J.Pages->ChooseDevice(JobDisk(), 0));
    ASSERT_TRUE(J.D.RunUntil([&] { return J.Pages->Visited(jpScan); }));
    TScanResult* Scan = J.C->GetEngine()->ScanResult();
    if (!Skip) {
      ASSERT_TRUE(J.Pages->WaitPage(jpDevicesPage));
      EXPECT_TRUE(Done);
      EXPECT_FALSE(J.Pages->Visited(jpGetPartitionWeights));
      EXPECT_EQ(ScanCountersSum(*J.C), 0);
      EXPECT_TRUE(Scan->DiskId().empty()) << "the scan result is cleared";
    } else {
      ASSERT_TRUE(J.Pages->WaitPage(jpPartitionsPage));
      EXPECT_GT(J.C->GetScanCounter(scFATBootRecords), 0);
      EXPECT_EQ(J.C->GetScanCounter(scNTFSBootRecords), 0) << "the scan stopped before the NTFS volume";
      EXPECT_LT(Scan->LastSector(), Scan->DiskSectors() - 1);
    }
    EXPECT_TRUE(J.Pages->Errors.empty());
  }
}

// Scan mode 2: the lost-volume search offers the volume it finds, whose volume scan then leads to its files;
// going back from that page drops the lost volumes and shows the device list again.
TEST(RecoveryJob, LostVolumesFirst) {
  TJob J("lost", false);
  ASSERT_TRUE(J.C->StartSession(J.FolderName()));
  ASSERT_TRUE(J.Pages->ChooseDevice(JobLostVolumeDisk(), 2));
  ASSERT_TRUE(J.Pages->WaitPage(jpLostVolumesPage));
  EXPECT_TRUE(J.Pages->Visited(jpSearchLostVolumes));
  EXPECT_EQ(J.C->GetScanMode(), 2);
  TDrives* Drives = J.C->GetEngine()->Drives();
  ASSERT_EQ(Drives->GetLostVolumesCount(), 1);
  Integer Lost = -1;
  for (Integer i = 0; i < Drives->GetCount(); ++i)
    if (Drives->GetItemType(i) == INDEX_LOST_VOLUME) Lost = i;
  J.C->GoBack();
  J.Pages->WaitingAt = 0;
  ASSERT_TRUE(J.Pages->WaitPage(jpDevicesPage));
  EXPECT_EQ(J.C->GetEngine()->Drives()->GetLostVolumesCount(), 0);

  J.Pages->WaitingAt = 0;
  J.C->StartRecovery(J.Pages->DeviceIndex(TRawDiskImageReader::DeviceNameFor(JobLostVolumeDisk())), 2, {}, {});
  ASSERT_TRUE(J.Pages->WaitPage(jpLostVolumesPage));
  J.Pages->WaitingAt = 0;
  J.C->StartRecovery(Lost, 1, {}, {});
  ASSERT_TRUE(J.Pages->WaitPage(jpFilesPage));
  EXPECT_TRUE(Contains(TreeListing(*J.C->GetEngine()->Files()), "/A.TXT 13893"));
  EXPECT_TRUE(J.Pages->Errors.empty());
}

// An intact volume picked as a device is read by its volume scan: the analysis takes the one volume that scan
// describes, the job passes the partitions page, and the tree holds what fls -r -p lists of the volume. The
// modes are those the editions' devices pages give: 1 (deleted files, photos), 2 (lost partitions, Mac; a
// volume holds no lost volumes, so the search is passed over). The photos edition recovers carved files only,
// from the free space the volume scan leaves.
TEST(RecoveryJob, AnIntactVolumeIsReadByItsVolumeScan) {
  KW_REQUIRE_TOOLS("fls");
  const struct {
    Integer Client;
    Cardinal Start;
    Byte Mode;
  } Cases[] = {{8, 2048, 1}, {8, 22528, 1}, {1, 22528, 2}, {12, 2048, 2}, {9, 22528, 1}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE("edition " + std::to_string(Case.Client) + ", volume at " + std::to_string(Case.Start));
    TJob J("volume-" + std::to_string(Case.Client) + "-" + std::to_string(Case.Start), false, {}, Case.Client);
    const bool Photos = Case.Client == 9;
    if (Photos) J.Pages->BeforeStart = [](TEngine& E) { E.SetForceRAWRecovery(true); };
    ASSERT_TRUE(J.C->StartSession(J.FolderName()));
    ASSERT_TRUE(J.Pages->ChooseDevice(JobDisk(), Case.Mode, Case.Start));
    ASSERT_TRUE(J.Pages->WaitPage(jpFilesPage)) << J.Pages->PositionsText();
    EXPECT_TRUE(J.C->GetEngine()->ScanResult()->DoneQuickScan());
    EXPECT_TRUE(J.C->GetEngine()->Partitions()->DoneQuickScan());
    EXPECT_FALSE(J.Pages->Visited(jpSearchLostVolumes));
    EXPECT_FALSE(J.Pages->Visited(jpPartitionsPage));
    EXPECT_TRUE(J.Pages->Errors.empty());
    if (Photos) continue;
    std::vector<std::string> Tree;
    // Each volume's tree starts at its root folder.
    for (TSR_Volume* V : J.C->GetEngine()->Files()->Volumes())
      for (Integer i = 0; i < V->GetChildrensCount(); ++i)
        if (auto* Root = dynamic_cast<TST_Folder*>(V->GetChildren(i))) LivePaths(*Root, "", Tree);
    std::sort(Tree.begin(), Tree.end());
    const std::vector<std::string> Fls = FlsLivePaths(JobDisk(), Case.Start);
    EXPECT_FALSE(Fls.empty());
    EXPECT_EQ(Tree, Fls);
  }
}

// The HFS+ edition never searches for lost volumes: mode 2 goes from the search position straight to the scan.
TEST(RecoveryJob, MacEditionScansWithoutTheLostVolumeSearch) {
  TJob J("mac", false, {}, 12);
  ASSERT_TRUE(J.C->StartSession(J.FolderName()));
  ASSERT_TRUE(J.Pages->ChooseDevice(JobLostVolumeDisk(), 2));
  ASSERT_TRUE(J.D.RunUntil([&] { return J.Pages->Visited(jpScan); }));
  const auto At = std::find(J.Pages->Positions.begin(), J.Pages->Positions.end(), jpSearchLostVolumes);
  ASSERT_NE(At, J.Pages->Positions.end());
  EXPECT_EQ(*(At + 1), jpScan);
  ASSERT_TRUE(J.Pages->WaitPage(jpPartitionsPage));
  EXPECT_EQ(J.C->GetEngine()->Drives()->GetLostVolumesCount(), 0);
  EXPECT_FALSE(J.Pages->Visited(jpLostVolumesPage));
}

// With ForceRAWRecovery the job goes from the analysis straight to the files.
TEST(RecoveryJob, ForceRAWRecoverySkipsThePartitionsPage) {
  TJob J("raw", false);
  J.Pages->BeforeStart = [](TEngine& E) { E.SetForceRAWRecovery(true); };
  ASSERT_TRUE(J.C->StartSession(J.FolderName()));
  ASSERT_TRUE(J.Pages->ChooseDevice(JobDisk(), 0));
  ASSERT_TRUE(J.Pages->WaitPage(jpFilesPage));
  EXPECT_FALSE(J.Pages->Visited(jpPartitionsPage));
  EXPECT_TRUE(J.Pages->Visited(jpBuildFiles));
}

// A job killed at a page continues from its session file at that page with the trees it had; a file whose
// stored position has no step is refused as invalid and the job starts at the devices page instead of loading
// it again and again.
TEST(RecoveryJob, ResumesFromTheSessionFile) {
  const fs::path Dir = SessionFolder("resume");
  std::vector<std::string> Tree;
  Integer Partitions = 0;
  {
    TJob J("resume", false, Dir);
    ASSERT_TRUE(J.C->StartSession(J.FolderName()));
    ASSERT_TRUE(J.Pages->ChooseDevice(JobDisk(), 0));
    ASSERT_TRUE(J.Pages->WaitPage(jpPartitionsPage));
    Partitions = J.C->GetEngine()->Partitions()->PartitionsList()->ChildrensCount();
    J.Pages->AcceptPartitions();
    ASSERT_TRUE(J.Pages->WaitPage(jpFilesPage));
    Tree = TreeListing(*J.C->GetEngine()->Files());
  }
  const fs::path File = Dir / "0.kwb";
  Integer Stored = 0, Id = -1;
  std::string Description;
  ASSERT_TRUE(GetSessionFileInfo(File.string(), Stored, Id, Description));
  EXPECT_EQ(Stored, jpFilesPage);
  EXPECT_EQ(Id, 0);
  EXPECT_FALSE(Description.empty()) << "the device's name";
  std::string None = "x";
  EXPECT_FALSE(GetSessionFileInfo((Dir / "none.kwb").string(), Stored, Id, None));
  EXPECT_TRUE(None.empty());

  struct Case {
    const char* What;
    Integer StoredPosition;
    Integer Page;  // 0: the job ends
    TErrorCode Error;
  } cases[] = {{"files page", jpFilesPage, jpFilesPage, 0},
               {"partitions page", jpPartitionsPage, jpPartitionsPage, 0},
               {"after the scan", jpGetPartitionWeights, jpPartitionsPage, 0},
               {"in the scan", jpScan, jpDevicesPage, 0},
               {"a stored position above 23", 99, jpDevicesPage, ERROR_INVALID_SESSION_FILE},
               {"a negative stored position", -1, jpDevicesPage, ERROR_INVALID_SESSION_FILE},
               {"not a session file", 0, 0, ERROR_INVALID_SESSION_FILE}};
  const std::vector<Byte> Saved = kwtest::ReadFile(File);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<Byte> Bytes = Saved;
    const int32_t P = c.StoredPosition;
    std::memcpy(Bytes.data() + 28, &P, 4);
    if (c.Page == 0) Bytes[0] = 'X';
    const fs::path Copy = Dir / "copy.kwb";
    kwtest::WriteFile(Copy, Bytes);
    TJob J("resume-copy", false);
    ASSERT_TRUE(J.C->ResumeSession(0, Copy.string()));
    if (c.Page == 0) {
      // The job reports the file and ends.
      ASSERT_TRUE(J.Pages->WaitClosed());
      EXPECT_EQ(J.Pages->Errors, std::vector<Integer>{c.Error});
      EXPECT_EQ(J.Pages->Positions, std::vector<Integer>{jpLoadSession});
      continue;
    }
    ASSERT_TRUE(J.Pages->WaitPage(c.Page));
    EXPECT_EQ(J.Pages->Positions[0], jpLoadSession);
    EXPECT_EQ(J.Pages->Positions[1], jpEnumerateDevices) << "the devices are enumerated again";
    EXPECT_EQ(std::count(J.Pages->Positions.begin(), J.Pages->Positions.end(), jpLoadSession), 1);
    if (c.Error)
      EXPECT_EQ(J.Pages->Errors, std::vector<Integer>{c.Error});
    else
      EXPECT_TRUE(J.Pages->Errors.empty());
    TEngine* E = J.C->GetEngine();
    if (c.Page == jpDevicesPage) {
      EXPECT_EQ(E->Partitions()->PartitionsList(), nullptr);
      EXPECT_TRUE(E->ScanResult()->DiskId().empty()) << "no scan result";
      continue;
    }
    ASSERT_NE(E->Partitions()->PartitionsList(), nullptr);
    EXPECT_EQ(E->Partitions()->PartitionsList()->ChildrensCount(), Partitions);
    if (c.Page == jpFilesPage) {
      EXPECT_EQ(TreeListing(*E->Files()), Tree);
    } else {
      EXPECT_TRUE(TreeListing(*E->Files()).empty()) << "the files tree is dropped";
      J.Pages->AcceptPartitions();
      ASSERT_TRUE(J.Pages->WaitPage(jpFilesPage));
      EXPECT_EQ(TreeListing(*J.C->GetEngine()->Files()), Tree) << "and built again the same";
    }
  }
  fs::remove_all(Dir);
}

// Reports of one step within 300 ms of the last delivered one are dropped, except the first (position 0) and
// the last (position equal to the total); a new step always passes. The saving's per-file reports are one step.
TEST(RecoveryJob, ProgressThrottle) {
  struct Case {
    Integer Step;
    Int64 Max, Position;
    uint64_t At;
    bool Delivered;
  } cases[] = {
      {28, 100, 0, 1000, true},    {28, 100, 10, 1200, false}, {28, 100, 20, 1300, false},
      {28, 100, 30, 1301, true},   {28, 100, 0, 1400, true},   {28, 100, 40, 1500, false},
      {28, 100, 100, 1550, true},  {45, 10, 5, 1560, true},    {45, 10, 6, 1570, false},
      {28, 100, 50, 1580, true},   {28, 100, 60, 1880, false}, {28, 100, 61, 1881, true},
      // The saving: folder, file and total reports are one step; only the total's end always passes.
      {41, 1000, 0, 2000, true},   {37, 10, 0, 2010, false},   {37, 10, 10, 2020, false},
      {41, 1000, 10, 2030, false}, {40, 0, 0, 2040, false},    {37, 20, 0, 2301, true},
      {37, 20, 20, 2310, false},   {41, 1000, 1000, 2320, true}, {28, 100, 0, 2330, true},
  };
  TKWProgressThrottle T;
  for (const Case& c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.Step) + " position " + std::to_string(c.Position) + " at " +
                 std::to_string(c.At));
    const bool Delivered = T.Pass(c.Step, c.Max, c.Position, c.At);
    EXPECT_EQ(Delivered, c.Delivered);
    if (Delivered) T.Delivered(c.At);
  }
}

// A quiet report skips the look at the job's state, so it must be one that Pass would drop: the same reports
// through Quiet then Pass are delivered exactly as through Pass alone, in slow and in busy ticks, and a tick
// lets through QuietMax quiet reports in a row at most.
TEST(RecoveryJob, ProgressQuietReports) {
  const Integer Steps[] = {28, 45, 37, 40, 41};
  for (const uint64_t ReportsPerTick : {1u, 7u, 5000u}) {
    SCOPED_TRACE(std::to_string(ReportsPerTick) + " reports a tick");
    TKWProgressThrottle Alone, WithQuiet;
    uint32_t Seed = 12345;
    auto Next = [&](uint32_t N) {
      Seed = Seed * 1103515245u + 12345u;
      return (Seed >> 8) % N;
    };
    Integer Step = 28;
    Int64 Position = 0;
    const Int64 Max = 400;
    size_t Quiet = 0, Delivered = 0, Row = 0;
    for (uint64_t i = 0; i < 200000; ++i) {
      const uint64_t Now = 1000 + i / ReportsPerTick;
      if (Next(20000) == 0) Step = Steps[Next(5)], Position = 0;
      Position = Next(500) == 0 ? Max : (Position + 1) % (Max + 1);
      const bool Expected = Alone.Pass(Step, Max, Position, Now);
      if (Expected) Alone.Delivered(Now);
      bool Got = false;
      if (WithQuiet.Quiet(Step, Max, Position, Now)) {
        ++Quiet;
        ASSERT_LT(++Row, size_t(TKWProgressThrottle::QuietMax) + 1);
      } else {
        Row = 0;
        Got = WithQuiet.Pass(Step, Max, Position, Now);
        if (Got) WithQuiet.Delivered(Now);
      }
      ASSERT_EQ(Got, Expected) << "report " << i;
      Delivered += Got;
    }
    EXPECT_GT(Delivered, 0u);
    if (ReportsPerTick == 1) EXPECT_EQ(Quiet, 0u) << "every tick looks";
    if (ReportsPerTick == 5000) EXPECT_GT(Quiet, 150000u);
  }
}

// No answer of the user leaves the job hanging: stopping ends the thread at a page, in the scan, while it
// waits for the server's weights, for a connection, or after the session file could not be written; a cancel
// of the weights wait returns to the devices page.
TEST(RecoveryJob, NothingHangs) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* What;
    bool WithServer;
    std::function<bool(TJob&)> Reach;  // brings the job where it is stopped
  };
  const Case cases[] = {
      {"at the devices page", false, [](TJob& J) { return J.Pages->WaitPage(jpDevicesPage); }},
      {"in the scan", false,
       [](TJob& J) {
         auto Scanning = std::make_shared<bool>(false);
         J.Pages->OnProgress = [Scanning](Integer Step, Int64, Int64) { *Scanning |= Step == EP_DISK_SCAN; };
         return J.Pages->ChooseDevice(JobDisk(), 0) && J.D.RunUntil([Scanning] { return *Scanning; });
       }},
      {"waiting for the weights", true,
       [](TJob& J) {
         J.Server->AnswerWeights = false;
         if (!J.Pages->ChooseDevice(JobVolumeDevice(), 1)) return false;
         if (!J.D.RunUntil([&] { return J.Server->CountOf(PACKET_GET_WEIGHTS) == 1; })) return false;
         J.C->CancelJob();
         if (!J.Pages->WaitPage(jpDevicesPage)) return false;
         EXPECT_TRUE(J.Pages->Errors.empty()) << "a cancel is no error";
         J.C->StartRecovery(J.Pages->DeviceIndex(TRawDiskImageReader::DeviceNameFor(JobVolumeDevice())), 1, {}, {});
         return J.D.RunUntil([&] { return J.Server->CountOf(PACKET_GET_WEIGHTS) == 2; });
       }},
      {"waiting for a connection", false,
       [](TJob& J) {
         if (!J.Pages->ChooseDevice(JobVolumeDevice(), 1) || !J.Pages->WaitPage(jpFilesPage)) return false;
         J.C->ProceedToSaving();
         return J.Pages->WaitNeedConnection();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TJob J(std::string("hang-") + std::to_string(&c - cases), c.WithServer);
    ASSERT_TRUE(J.C->StartSession(J.FolderName()));
    ASSERT_TRUE(c.Reach(J));
    const auto Start = Clock::now();
    J.C->StopThread();
    EXPECT_LT(Clock::now() - Start, std::chrono::seconds(10));
    EXPECT_FALSE(J.C->HasJob());
    EXPECT_EQ(J.Pages->Closed, 1);
  }

  // Stopped from within one of its own events, the job ends once the event has returned.
  {
    TJob J("hang-event", false);
    J.C->OnEngineAvalable = [&](TKWClient* C, Integer, TEngine*) { C->StopThread(); };
    ASSERT_TRUE(J.C->StartSession(J.FolderName()));
    ASSERT_TRUE(J.Pages->WaitClosed());
    EXPECT_EQ(J.Pages->Positions.back(), jpDevicesPage);
  }

  // A session file that cannot be written: without an answer to the question the job goes on; with an answer
  // that never gives up it asks again until the job is stopped.
  for (bool Answered : {false, true}) {
    SCOPED_TRACE(Answered ? "the question answered" : "no answer");
    TJob J("unwritable", false);
    int Asked = 0;
    if (Answered) J.C->OnSaveStateFailed = [&](TKWClient*, bool& Abort) { Abort = ++Asked > 1000000; };
    ASSERT_TRUE(J.C->StartSession((J.Folder / "missing" / "session.kwb").string()));
    if (Answered) {
      ASSERT_TRUE(J.D.RunUntil([&] { return Asked > 3; }));
      J.C->StopThread();
      EXPECT_FALSE(J.C->HasJob());
    } else {
      ASSERT_TRUE(J.Pages->WaitPage(jpDevicesPage));
    }
  }
}

// Whoever stops the job waits on what the job reports: what the job raises after the stop began (leaving its
// page, a question asked again, its end) runs on this thread as it comes, and the main-thread loop is never
// pumped meanwhile.
TEST(RecoveryJob, AStopRunsWhatTheJobRaisesOnItsWayOutAndNeverPumps) {
  struct Case {
    const char* What;
    std::string Session;  // empty: a folder of its own
    std::function<bool(TJob&)> Reach;
  };
  int Asked = 0;
  const Case cases[] = {
      {"at the devices page", {}, [](TJob& J) { return J.Pages->WaitPage(jpDevicesPage); }},
      {"waiting for a connection", {},
       [](TJob& J) {
         if (!J.Pages->ChooseDevice(JobVolumeDevice(), 1) || !J.Pages->WaitPage(jpFilesPage)) return false;
         J.C->ProceedToSaving();
         return J.Pages->WaitNeedConnection();
       }},
      {"asking again whether to go on without a session file", "missing/session.kwb",
       [&Asked](TJob& J) {
         J.C->OnSaveStateFailed = [&Asked](TKWClient*, bool& Abort) { Abort = ++Asked > 1000000; };
         return J.D.RunUntil([&Asked] { return Asked > 3; });
       }},
  };
  const auto Main = std::this_thread::get_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TJob J(std::string("stop-") + std::to_string(&c - cases), false);
    int ClosedHere = 0;
    J.C->OnSessionClosed = [&](TKWClient*) { ClosedHere += std::this_thread::get_id() == Main; };
    Asked = 0;
    ASSERT_TRUE(J.C->StartSession(c.Session.empty() ? J.FolderName() : (J.Folder / c.Session).string()));
    ASSERT_TRUE(c.Reach(J));
    const int Pumped = J.D.Pumped;
    J.C->StopThread();
    EXPECT_EQ(J.D.Pumped, Pumped) << "the stop pumped the main thread's loop";
    EXPECT_FALSE(J.C->HasJob());
    EXPECT_EQ(ClosedHere, 1) << "the job's end ran here, within the stop";
    EXPECT_EQ(J.Pages->WaitingAt, 0) << "the page was left within the stop";
  }
}
