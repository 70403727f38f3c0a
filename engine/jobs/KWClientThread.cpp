#include "engine/jobs/KWClientThread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <new>
#include <utility>

#include "engine/jobs/KWClient.h"
#include "engine/session/KWSessionFile.h"

namespace kw {

// The coarse clock: read at every progress report, it costs a few nanoseconds where the precise one costs
// tens; its step (a scheduler tick) is far below the intervals it measures.
uint64_t SystemTickCount() {
  timespec T{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &T);
  return uint64_t(T.tv_sec) * 1000 + uint64_t(T.tv_nsec) / 1000000;
}

namespace {

// The saving's reports come for every folder and file: creating a folder, a file's stream, the total.
constexpr Integer EP_SAVING_FOLDER = 40, EP_SAVING_STREAM = 37, EP_SAVING_TOTAL = 41;
bool SavingStep(Integer Step) {
  return Step == EP_SAVING_FOLDER || Step == EP_SAVING_STREAM || Step == EP_SAVING_TOTAL;
}

}  // namespace

bool TKWProgressThrottle::Pass(Integer Step, Int64 Max, Int64 Position, uint64_t Now) {
  FLastLook = Now;
  FQuiet = 0;
  if (SavingStep(Step) && SavingStep(FLastStep)) {
    // One step for the interval: handing every small file's reports to the main thread would cost more
    // than writing the file. Only the end of the whole saving always passes.
    if (!(Step == EP_SAVING_TOTAL && Position == Max) && Now - FLastTick <= IntervalMs) return false;
  } else if (Position != 0 && Position != Max && Step == FLastStep && Now - FLastTick <= IntervalMs) {
    return false;
  }
  FLastStep = Step;
  return true;
}

namespace {

// The job and the freeing threads yield to the user interface.
void LowerThreadPriority() { setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 5); }

// ---- background freeing of detached trees ----------------------------------------------------------------

struct TFreeingThread {
  std::thread Thread;
  std::shared_ptr<std::atomic<bool>> Done;
};

struct TFreeingThreads {
  std::mutex Lock;
  std::condition_variable Changed;
  std::list<TFreeingThread> Threads;
};

// Made at the first tree freed, so that a module that never freed one leaves nothing behind when it is
// unloaded.
std::atomic<TFreeingThreads*> gFreeing{nullptr};

TFreeingThreads& Freeing() {
  static TFreeingThreads* F = [] {
    auto* Made = new TFreeingThreads;  // outlives every static that may free a tree
    gFreeing.store(Made);
    return Made;
  }();
  return *F;
}

// Joins the threads that have freed their trees; the lock is not held while joining.
void JoinFinished(std::unique_lock<std::mutex>& L, TFreeingThreads& F) {
  std::list<TFreeingThread> Finished;
  for (auto It = F.Threads.begin(); It != F.Threads.end();) {
    auto Next = std::next(It);
    if (It->Done->load()) Finished.splice(Finished.end(), F.Threads, It);
    It = Next;
  }
  L.unlock();
  for (auto& T : Finished) T.Thread.join();
  L.lock();
}

}  // namespace

void FreeTreeInBackground(std::unique_ptr<TStaticLeaf> Tree) {
  if (!Tree) return;
  TFreeingThreads& F = Freeing();
  std::unique_lock<std::mutex> L(F.Lock);
  JoinFinished(L, F);
  auto Done = std::make_shared<std::atomic<bool>>(false);
  F.Threads.push_back({std::thread([T = Tree.release(), Done] {
                         LowerThreadPriority();
                         delete T;
                         TFreeingThreads& F = Freeing();
                         std::lock_guard<std::mutex> L(F.Lock);
                         Done->store(true);
                         F.Changed.notify_all();
                       }),
                       Done});
}

// Each round waits up to 1,000 ms for the first thread; a tree that takes longer is left to the process end.
void DrainTreeFreeing() {
  if (!gFreeing.load()) return;
  TFreeingThreads& F = Freeing();
  std::unique_lock<std::mutex> L(F.Lock);
  while (!F.Threads.empty()) {
    std::shared_ptr<std::atomic<bool>> First = F.Threads.front().Done;
    if (!F.Changed.wait_for(L, std::chrono::milliseconds(1000), [&] { return First->load(); })) return;
    JoinFinished(L, F);
  }
}

// ---- the thread -----------------------------------------------------------------------------------------

TKWClientThread::TKWClientThread(TKWClient& Client, const std::string& FileName, Integer SessionId,
                                 bool IsNewSession)
    : FClient(Client),
      FIsNewSession(IsNewSession),
      FSessionId(SessionId),
      FEngine(std::make_unique<TEngine>(nullptr)),
      FContinueEvent(CreateSharedEvent(false, false)),
      FConnectionEvent(CreateSharedEvent(false, false)),
      FCalls(Client.Dispatcher()) {
  // A folder names the file after the session.
  FSessionFile = SessionFileNameFor(FileName, SessionId);
  FEngine->SetEnumOptions(Client.EnumOptions);
  FEngine->SetOnDiskSectorReadError([this](TDrives* Drives, Integer DiskIndex, TStaticLeaf* Disk, TSector Sector,
                                           const std::string& ErrorMsg, bool CanAbort,
                                           TOnReadSectorErrorAction& Action) {
    ReadSectorError(Drives, DiskIndex, Disk, Sector, ErrorMsg, CanAbort, Action);
  });
}

TKWClientThread::~TKWClientThread() {
  Terminate();
  FContinueEvent->SetEvent();
  FConnectionEvent->SetEvent();
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id())
      FThread.detach();
    else
      FThread.join();
  }
}

void TKWClientThread::Start() {
  if (IsClientConnected()) UpdateSessionId(FSessionId);
  FThread = std::thread([this] { Execute(); });
}

bool TKWClientThread::WaitEnded() {
  if (FClient.Dispatcher().IsMainThread()) return FCalls.RunUntilEnded();
  FCalls.WaitEnded();
  return true;
}

void TKWClientThread::Sync(const std::function<void()>& Call) {
  // Where the events run on this thread anyway, nobody who ends it need run them.
  if (FClient.Dispatcher().RunsOnWorker())
    FClient.Synchronize(Call);
  else
    FCalls.Synchronize([&] { FClient.Synchronize(Call); });
}

void TKWClientThread::Join() {
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

TEngine* TKWClientThread::GetEngine() const {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return FEngine.get();
}

Integer TKWClientThread::ScanCounter(Integer Index) const {
  std::lock_guard<std::recursive_mutex> L(FLock);
  if (Index < 0 || Index >= SCAN_COUNTERS_COUNT) return 0;
  return FEngine->ScanResult() ? FEngine->ScanResult()->GetCounter(TScanCounter(Index)) : 0;
}

Integer TKWClientThread::AdapterCounter(Cardinal AdapterId, Integer Index) const {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return FEngine->ScanResult() ? FEngine->ScanResult()->GetCounterAdapter(AdapterId, Index) : 0;
}

Integer TKWClientThread::GetPosition() const {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return FPosition;
}

Byte TKWClientThread::GetScanMode() const {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return FScanMode;
}

Integer TKWClientThread::GetSessionId() const {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return FSessionId;
}

Integer TKWClientThread::GetDeviceIndex() const {
  std::lock_guard<std::recursive_mutex> L(FLock);
  if (FItemID.empty()) return -1;
  return FEngine->Drives()->GetItemIndexById(FItemID);
}

bool TKWClientThread::GetEngineAvailable() const {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return FEngineAvailable;
}

void TKWClientThread::Answer(bool Forward) {
  {
    std::lock_guard<std::recursive_mutex> L(FLock);
    FAnswer = Forward;
  }
  FContinueEvent->SetEvent();
}

void TKWClientThread::Cancel() {
  {
    std::lock_guard<std::recursive_mutex> L(FClient.JobStateLock());
    FCancel = true;
    FSkip = false;
  }
  FConnectionEvent->SetEvent();
  // A server that never sends the weights must not hold the job.
  std::lock_guard<std::recursive_mutex> L(FLock);
  if (FPosition == jpGetPartitionWeights) FContinueEvent->SetEvent();
}

void TKWClientThread::Skip() {
  std::lock_guard<std::recursive_mutex> L(FClient.JobStateLock());
  FCancel = true;
  FSkip = true;
}

void TKWClientThread::CancelScan(bool KeepFound) {
  std::lock_guard<std::recursive_mutex> L(FClient.JobStateLock());
  if (KeepFound) {
    if (FScanOpen) Skip();
    return;
  }
  // Whether the scan still sees it or the job has gone on, it goes back.
  FDropScan = true;
  Cancel();
}

bool TKWClientThread::DropsScan(Integer P) {
  switch (P) {
    case jpSaveSession: case jpScan: case jpUploadScanResult: case jpGetPartitionWeights: case jpAnalysePartitions:
    case jpUploadPartitions: case jpPartitionsPage: case jpBuildFiles: case jpUploadFiles: case jpFilesPage:
      return true;
    default:
      return false;
  }
}

bool TKWClientThread::TakeDroppedScan() {
  std::lock_guard<std::recursive_mutex> L(FClient.JobStateLock());
  const bool Drop = FDropScan;
  FDropScan = false;
  return Drop;
}

void TKWClientThread::Terminate() { FTerminated = true; }

bool TKWClientThread::Cancelled() const {
  std::lock_guard<std::recursive_mutex> L(FClient.JobStateLock());
  return FCancel || FDropScan;
}

bool TKWClientThread::Skipped() const {
  std::lock_guard<std::recursive_mutex> L(FClient.JobStateLock());
  return FSkip;
}

void TKWClientThread::ClearCancel() {
  std::lock_guard<std::recursive_mutex> L(FClient.JobStateLock());
  FCancel = false;
  FSkip = false;
}

void TKWClientThread::WakeOnDisconnect() {
  {
    std::lock_guard<std::recursive_mutex> L(FLock);
    if (FPosition == jpGetPartitionWeights) FContinueEvent->SetEvent();
  }
  FConnectionEvent->SetEvent();
}

void TKWClientThread::SetLogicalWeights(std::unique_ptr<TMemoryStream> Stream) {
  std::lock_guard<std::mutex> L(FWeightsLock);
  FLogicalWeights = std::move(Stream);
  if (FPhysicalWeights) FContinueEvent->SetEvent();
}

void TKWClientThread::SetPhysicalWeights(std::unique_ptr<TMemoryStream> Stream) {
  std::lock_guard<std::mutex> L(FWeightsLock);
  FPhysicalWeights = std::move(Stream);
  if (FLogicalWeights) FContinueEvent->SetEvent();
}

void TKWClientThread::SetRecovery(const TItemID& ItemID, Byte Mode, const TFSAdaptersList& Adapters,
                                  const TRawFilesCheckersArray& Checkers) {
  std::lock_guard<std::recursive_mutex> L(FLock);
  FItemID = ItemID;
  FFSAdapters = Adapters;
  FCheckers = Checkers;
  FScanMode = Mode;
  switch (Mode) {
    case 0:
      FQuickScan = false;
      FLostVolumesFirst = false;
      break;
    case 1:
      FQuickScan = true;
      FLostVolumesFirst = false;
      break;
    case 2:
      FQuickScan = true;
      FLostVolumesFirst = true;
      break;
    default:
      break;
  }
}

void TKWClientThread::SetSaveTarget(const TKWSaveTarget& Target) {
  std::lock_guard<std::recursive_mutex> L(FLock);
  FSaveTarget = Target;
}

TKWSaveTarget TKWClientThread::SaveTarget() const {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return FSaveTarget;
}

TAgreedFile TKWClientThread::HandOverAgreedFile() {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return std::exchange(FSaveTarget.Replaces, {});
}

void TKWClientThread::LetGoAgreedFile() {
  TAgreedFile Held;
  {
    std::lock_guard<std::recursive_mutex> L(FLock);
    Held = std::exchange(FSaveTarget.Replaces, {});
  }
  // For every owner: the page's copy may outlive the answer a while.
  if (Held.Held) Held.Held->LetGo();
}

bool TKWClientThread::IsClientConnected() { return FClient.IsClientConnected(); }

// ---- events, progress and the drive map ---------------------------------------------------------------

void TKWClientThread::RaiseError(TErrorCode Code) {
  Sync([&] {
    if (FClient.OnError) FClient.OnError(&FClient, Code);
  });
}

void TKWClientThread::DoProgress(Integer Step, Int64 Max, Int64 Position, const std::u16string& Comment,
                                 bool& Cancel) {
  // The tree builders report every record, a few million times a second: a report that the throttle would
  // drop, soon after the last look at the job's state, leaves the lock alone. A cancel or a question of the
  // user's is seen at the next look, a scheduler tick later at most.
  if (!Cancel && FThrottle.Quiet(Step, Max, Position, FClient.Ticks())) return;
  {
    std::lock_guard<std::recursive_mutex> L(FClient.JobStateLock());
    FCancel = FCancel || Cancel;
  }
  if (!Cancel && FThrottle.Pass(Step, Max, Position, FClient.Ticks())) {
    if (Step == EP_QUICK_SCAN_FREE_SPACE) {
      std::vector<TKWMapEntry> Pending;
      {
        std::lock_guard<std::mutex> L(FMapLock);
        Pending.swap(FPendingMap);
      }
      if (!Pending.empty()) DeliverMap(std::move(Pending));
    }
    Sync([&] {
      if (FClient.OnProgress) FClient.OnProgress(&FClient, Step, Max, Position, Comment);
    });
    FThrottle.Delivered(FClient.Ticks());
  }
  std::lock_guard<std::recursive_mutex> L(FClient.JobStateLock());
  Cancel = FCancel || FDropScan;
}

TEngineProgress TKWClientThread::Progress() {
  return [this](Integer Step, Int64 Max, Int64 Position, const std::u16string& Comment, bool& Cancel) {
    DoProgress(Step, Max, Position, Comment, Cancel);
  };
}

void TKWClientThread::DriveMap(TFileRunListType Kind, Cardinal Value, const TRunList& RunList) {
  std::vector<TKWMapEntry> Due;
  {
    std::lock_guard<std::mutex> L(FMapLock);
    FPendingMap.push_back({Kind, Value, RunList});
    const uint64_t Now = FClient.Ticks();
    if (Now - FLastMapTick <= 1000) return;
    Due.swap(FPendingMap);
    FLastMapTick = Now;
  }
  DeliverMap(std::move(Due));
}

void TKWClientThread::DeliverMap(std::vector<TKWMapEntry> Entries) {
  Sync([&] {
    if (!FClient.OnScanMap) return;
    for (const auto& E : Entries) FClient.OnScanMap(E.Kind, E.Value, E.RunList);
  });
}

// The question goes to the main thread, which may wait for the user; the answer comes back in Action.
void TKWClientThread::ReadSectorError(TDrives* Drives, Integer DiskIndex, TStaticLeaf* Disk, TSector Sector,
                                      const std::string& ErrorMsg, bool CanAbort, TOnReadSectorErrorAction& Action) {
  TOnReadSectorErrorAction Answer = Action;
  auto Ask = [&] {
    if (FClient.OnDiskReadError) FClient.OnDiskReadError(Drives, DiskIndex, Disk, Sector, ErrorMsg, CanAbort, Answer);
  };
  if (FClient.Dispatcher().IsMainThread())
    Ask();
  else
    Sync(Ask);
  Action = Answer;
}

// ---- the loop -------------------------------------------------------------------------------------------

bool TKWClientThread::SetPosition(Integer P) {
  {
    // A page's question holds the job-state lock: the job does not move on while the user decides.
    std::lock_guard<std::recursive_mutex> Gate(FClient.JobStateLock());
    std::lock_guard<std::recursive_mutex> L(FLock);
    FPosition = P;
  }
  if (P == jpSendToSaveList || P == jpSaving) FNeedConnection = true;
  if (P > jpUploadDevices) UpdateSessionPosition();
  Sync([&] {
    if (FClient.OnNewJobPosition) FClient.OnNewJobPosition(&FClient, P);
  });
  FClient.SendJobPosition(P);
  return P == jpSendToSaveList || P == jpSaving;
}

bool TKWClientThread::PageWait(Integer P) {
  FContinueEvent->ResetEvent();
  if (Terminated()) return false;
  {
    std::lock_guard<std::recursive_mutex> L(FLock);
    FEngineAvailable = true;
  }
  TEngine* E = FEngine.get();
  Sync([&] {
    if (FClient.OnEngineAvalable) FClient.OnEngineAvalable(&FClient, P, E);
  });
  FContinueEvent->WaitFor(WAIT_INFINITE);
  {
    std::lock_guard<std::recursive_mutex> L(FLock);
    FEngineAvailable = false;
  }
  TakeDroppedScan();  // the page's own answer comes after any late one of the scan page
  Sync([&] {
    if (FClient.OnEngineIsNotAvalable) FClient.OnEngineIsNotAvalable(&FClient, P, E);
  });
  return !Terminated();
}

void TKWClientThread::Execute() {
  LowerThreadPriority();
  try {
    Sync([&] {
      if (FClient.OnSessionStarted) FClient.OnSessionStarted(&FClient);
    });
    RunLoop();
  } catch (const std::bad_alloc&) {
    try {
      RaiseError(ERROR_OUT_OF_MEMORY);
    } catch (...) {
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "recovery job ended by an exception: %s\n", E.what());
    ReportException(std::current_exception());
  } catch (...) {
    std::fprintf(stderr, "recovery job ended by an exception\n");
    ReportException(std::current_exception());
  }
  EndSequence();
}

void TKWClientThread::ReportException(std::exception_ptr E) {
  try {
    if (FClient.OnJobException) FClient.OnJobException(&FClient, E);
  } catch (...) {
  }
}

void TKWClientThread::EndSequence() {
  try {
    Sync([&] {
      if (FClient.OnSessionClosed) FClient.OnSessionClosed(&FClient);
    });
    FClient.DoClientDisconnect();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "recovery job end: %s\n", E.what());
  } catch (...) {
  }
  FClient.ClearThread(this);
  FCalls.End();
}

void TKWClientThread::RunLoop() {
  if (FIsNewSession) {
    SetPosition(jpEnumerateDevices);
    FNext = jpDevicesPage;
  } else {
    SetPosition(jpLoadSession);
    FNext = 0;
  }
  FSaved = 0;
  FNeedConnection = false;
  while (!Terminated()) {
    while (FNeedConnection && !Terminated()) {
      // Reset before the look: a connection confirmed right after it still wakes the wait below.
      FConnectionEvent->ResetEvent();
      if (Terminated()) break;  // a stop that came before the reset still ends the wait
      FNeedConnection = !IsClientConnected();
      if (!FNeedConnection) break;
      {
        std::lock_guard<std::recursive_mutex> L(FClient.JobStateLock());
        FCancel = false;
      }
      Sync([&] {
        if (FClient.OnNeedConnection) FClient.OnNeedConnection(&FClient);
      });
      FConnectionEvent->WaitFor(WAIT_INFINITE);
      if (Terminated()) break;
      if (!Cancelled()) continue;
      // A cancelled wait gives up what needed the server.
      switch (GetPosition()) {
        case jpSendToSaveList: FNeedConnection = SetPosition(jpFilesPage); break;
        case jpSaving: FNeedConnection = SetPosition(jpSaveTargetPage); break;
        case jpUploadDevices: FNeedConnection = false; SaveAndGoTo(FNext); break;
        case jpUploadScanResult: FNeedConnection = SetPosition(jpGetPartitionWeights); break;
        case jpUploadPartitions:
        case jpUploadFiles: FNeedConnection = false; break;  // the step sees no connection and goes on
        default: break;
      }
    }
    if (Terminated()) break;
    // Only on the way from the scan to the next page; anywhere else the answer has been overtaken.
    if (TakeDroppedScan() && DropsScan(GetPosition())) {
      FreeFiles();
      FEngine->Partitions()->Clear();
      BackToStart();
      continue;
    }
    switch (GetPosition()) {
      case jpSaveSession: StepSaveSession(); break;
      case jpLoadSession: StepLoadSession(); break;
      case jpEnumerateDevices: StepEnumerate(); break;
      case jpUploadDevices:
      case jpUploadScanResult:
      case jpUploadPartitions:
      case jpUploadFiles: StepUpload(GetPosition()); break;
      case jpDevicesPage: StepDevicesPage(); break;
      case jpStartScan: SetPosition(jpScan); break;
      case jpScan: StepScan(); break;
      case jpGetPartitionWeights: StepWeights(); break;
      case jpAnalysePartitions: StepAnalyse(); break;
      case jpPartitionsPage: StepPartitionsPage(); break;
      case jpBuildFiles: StepBuildFiles(); break;
      case jpFilesPage: StepFilesPage(); break;
      case jpSendToSaveList: StepSendToSaveList(); break;
      case jpSaveTargetPage: StepSaveTargetPage(); break;
      case jpSaving: StepSaving(); break;
      case jpDonePage: StepDonePage(); break;
      case jpSearchLostVolumes: StepSearchLostVolumes(); break;
      case jpLostVolumesPage: StepLostVolumesPage(); break;
      default:
        // No step leads here: start again from the device list rather than spin.
        FNext = jpDevicesPage;
        SetPosition(jpEnumerateDevices);
        break;
    }
  }
}

}  // namespace kw
