/*
 * Ties the recovery pages, the server connection and a single job thread together. A start goes
 * either straight to a new thread or through the server, whose confirmation then creates the
 * thread; page answers reach the job only while it waits at a matching page. FThreadLock guards
 * the current thread and the save-stream state, so calls from the pages, the receiver and the job
 * can meet here. A finished job moves itself to a list of ended threads, which the next start or
 * stop joins.
 */
#include "engine/jobs/KWClient.h"

#include <cstring>
#include <exception>

#include "engine/devices/KWDrivesInterface.h"

namespace kw {

// ---- engine client ----------------------------------------------------------------------------------------

TKWClient::TKWClient(TMainThreadDispatcher& Dispatcher, TKWClientConnection* Connection)
    : TCustomKWClient(Connection), FDispatcher(Dispatcher) {}

TKWClient::~TKWClient() {
  StopThread();
  // The job is stopped first, because its last steps still call this client: OnSessionClosed,
  // DoClientDisconnect and ClearThread.
  SetConnection(nullptr);
}

void TKWClient::ReapEnded() {
  std::vector<std::shared_ptr<TKWClientThread>> Ended;
  {
    std::lock_guard<std::recursive_mutex> L(FThreadLock);
    // Swapped out under the lock but joined after it is released, so queries and callbacks are not
    // held up while a thread finishes.
    Ended.swap(FEnded);
  }
  for (auto& T : Ended) T->Join();
}

bool TKWClient::HasJob() {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  return FThread != nullptr;
}

// Call with FThreadLock held, FThread empty, and the file name and new-session flag already
// stored.
void TKWClient::CreateThread(Integer SessionId) {
  FThread = std::make_shared<TKWClientThread>(*this, FSessionFile, SessionId, FIsNewSession);
  FThread->Start();
}

bool TKWClient::StartJob(const std::string& FileName, Integer SessionId, bool IsNewSession) {
  ReapEnded();
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  if (FThread) return false;
  if (IsNewSession) SetDescription({});
  // Both are kept as members because the server's confirmation brings only a session id;
  // CreateThread reads them when that arrives.
  FIsNewSession = IsNewSession;
  FSessionFile = FileName;
  if (IsAuthenticated()) {
    const int32_t Id = SessionId;
    // No thread exists yet on this path: Connection_ClientConnected creates it, with the id the
    // server sends.
    return DoClientConnect(GetClientType(), &Id, 4);
  }
  CreateThread(SessionId);
  return true;
}

bool TKWClient::StartSession(const std::string& FileName) { return StartJob(FileName, 0, true); }

bool TKWClient::ResumeSession(Integer SessionId, const std::string& FileName) {
  return StartJob(FileName, SessionId, false);
}

// The confirmation finds a job already there, so it only updates the session id and wakes the wait
// for a connection.
bool TKWClient::ReconnectSession() {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  if (!FThread) return false;
  const int32_t Id = FThread->GetSessionId();
  return DoClientConnect(GetClientType(), &Id, 4);
}

// An exception of the event goes back to the caller's thread, as its own.
void TKWClient::Synchronize(const std::function<void()>& Call) {
  std::exception_ptr Failure;
  FDispatcher.Synchronize([&] {
    // Counted on the thread that runs the event, which lets StopThread see it was called from
    // inside one. The catch below makes sure the count also drops after a throw.
    ++FEventDepth;
    try {
      Call();
    } catch (...) {
      Failure = std::current_exception();
    }
    --FEventDepth;
  });
  if (Failure) std::rethrow_exception(Failure);
}

namespace {

// The flag is set before the events: PageWait resets its event and then checks the flag, so a stop
// that comes just before the reset is still noticed.
void TellToEnd(TKWClientThread& T) {
  T.Terminate();
  T.Cancel();
  T.SetContinueEvent();
  T.SetConnectionEvent();
}

}  // namespace

// Whoever stops the job waits on its report of its end, never for a period: the dispatcher answers what the
// job asks meanwhile, or the job's events run here as the job hands them. Called from one of the job's own
// events, the job cannot end before the event returns: it is told to stop and ends once the event has
// returned.
void TKWClient::StopThread() {
  // Both tests are needed: another thread may wait even while an event runs, since the main thread
  // is free to finish it.
  if (FEventDepth > 0 && FDispatcher.IsMainThread()) {
    std::lock_guard<std::recursive_mutex> L(FThreadLock);
    if (FThread) TellToEnd(*FThread);
    return;
  }
  for (;;) {
    std::shared_ptr<TKWClientThread> T;
    {
      std::lock_guard<std::recursive_mutex> L(FThreadLock);
      // The copy keeps the thread object alive during the wait. The lock must be free by then,
      // because the ending job takes it in ClearThread.
      T = FThread;
    }
    if (!T) break;
    FDispatcher.BeginStop();
    TellToEnd(*T);
    const bool Ended = T->WaitEnded();
    FDispatcher.EndStop();
    if (!Ended) return;  // inside one of its events after all: joined with the next start or this client
    std::lock_guard<std::recursive_mutex> L(FThreadLock);
    // A job that a server confirmation created meanwhile is not T and stays; the next round stops
    // it.
    if (FThread == T) FThread.reset();  // the loop ended without clearing itself
  }
  ReapEnded();
}

void TKWClient::CancelJob() {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  if (FThread) FThread->Cancel();
  if (FThread && FJobExchanges) FJobExchanges->ForceClose();
}

void TKWClient::CancelScan(bool KeepFound) {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  if (!FThread) return;
  FThread->CancelScan(KeepFound);
  // With KeepFound the job goes on with its results, so its exchanges are left open.
  if (!KeepFound && FJobExchanges) FJobExchanges->ForceClose();
}

void TKWClient::SkipJobStep() {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  // Sets the cancel flag together with a skip flag, so a step can tell being skipped from being
  // cancelled.
  if (FThread) FThread->Skip();
}

// An answer that comes when the job is not waiting at a listed position is dropped silently. The
// lock is held through Action, so the job cannot be cleared under it.
template <class F>
void TKWClient::AtPage(std::initializer_list<Integer> Positions, F&& Action) {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  if (!FThread || !FThread->GetEngineAvailable()) return;
  const Integer P = FThread->GetPosition();
  for (Integer Want : Positions)
    if (P == Want) {
      Action(*FThread);
      return;
    }
}

void TKWClient::StartRecovery(Integer DeviceIndex, Byte Mode, const TFSAdaptersList& FSAdapters,
                              const TRawFilesCheckersArray& Checkers) {
  AtPage({jpDevicesPage, jpLostVolumesPage}, [&](TKWClientThread& T) {
    TDrives* Drives = T.GetEngine()->Drives();
    SetDescription(Drives->GetFriendlyName(DeviceIndex));
    // Must precede Answer, which wakes the job. The job keeps the item id, not the index. Mode 1
    // selects the quick scan, 2 also puts lost volumes first, and a value above 2 leaves both
    // flags as they were.
    T.SetRecovery(Drives->GetItemIdByIndex(DeviceIndex), Mode, FSAdapters, Checkers);
    T.Answer(true);
  });
}

void TKWClient::ShowFiles() {
  AtPage({jpPartitionsPage}, [](TKWClientThread& T) { T.Answer(true); });
}

void TKWClient::ProceedToSaving() {
  AtPage({jpFilesPage}, [](TKWClientThread& T) { T.Answer(true); });
}

void TKWClient::StartSaving(bool SkipSaved, bool ResolveDupNames, bool Passive, TSavingDirection Direction,
                            const std::string& Target, const TAgreedFile& Replaces) {
  {
    // Stored before the position is checked, so the target is remembered even if no saving starts.
    std::lock_guard<std::recursive_mutex> L(FThreadLock);
    FLastSaveTarget = Target;
    FLastSaveDirection = Direction;
    FLastSavePassive = Passive;
    FLastSaveReplaces = Replaces.At;
  }
  AtPage({jpSaveTargetPage}, [&](TKWClientThread& T) {
    T.SetSaveTarget({SkipSaved, ResolveDupNames, Passive, Direction, Target, Replaces});
    T.Answer(true);
  });
}

void TKWClient::LeaveDonePage() {
  AtPage({jpDonePage}, [](TKWClientThread& T) { T.Answer(true); });
}

void TKWClient::GoBack() {
  AtPage({jpDevicesPage, jpPartitionsPage, jpFilesPage, jpSaveTargetPage, jpDonePage, jpLostVolumesPage},
         [](TKWClientThread& T) { T.Answer(false); });
}

// ---- queries ---------------------------------------------------------------------------------------------

TEngine* TKWClient::GetEngine() {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  // The engine belongs to the job's thread object; the lock covers only the fetch, so the pointer
  // must not be used after the job is gone.
  return FThread ? FThread->GetEngine() : nullptr;
}

Integer TKWClient::GetJobPosition() {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  return FThread ? FThread->GetPosition() : -1;
}

Byte TKWClient::GetScanMode() {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  // 0 is also a real mode; HasJob tells the two cases apart.
  return FThread ? FThread->GetScanMode() : 0;
}

Integer TKWClient::GetDeviceIndex() {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  // -1 also comes back while the job has no device chosen.
  return FThread ? FThread->GetDeviceIndex() : -1;
}

Integer TKWClient::GetSessionId() {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  return FThread ? FThread->GetSessionId() : 0;
}

std::string TKWClient::GetSavingRecord() {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  return FThread ? FThread->SavingRecord() : std::string();
}

Integer TKWClient::GetScanCounter(Integer Index) {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  return FThread ? FThread->ScanCounter(Index) : 0;
}

Integer TKWClient::GetAdapterCounterValue(Cardinal AdapterId, Integer Index) {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  return FThread ? FThread->AdapterCounter(AdapterId, Index) : 0;
}

// ---- connection callbacks --------------------------------------------------------------------------------

Integer TKWClient::Connection_ClientConnected(const void* Data, Integer Size) {
  if (Size != 4) return ERROR_BAD_PACKET;
  int32_t Id = 0;
  std::memcpy(&Id, Data, 4);
  Integer Position = 0;
  {
    std::lock_guard<std::recursive_mutex> L(FThreadLock);
    if (FThread) {
      FThread->UpdateSessionId(Id);
      FThread->SetConnectionEvent();
    } else {
      CreateThread(Id);
    }
    Position = FThread->GetPosition();
  }
  // Tells a new link where the job stands, after FThreadLock is released. A job that has not set a
  // position yet reports it from its own SetPosition.
  if (Position > 0) SendJobPosition(Position);
  return 0;
}

void TKWClient::Connection_ClientDisconnected() {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  if (FThread) FThread->WakeOnDisconnect();
}

Integer TKWClient::Connection_ProcessPacket(const TKWPacket& Packet) {
  // Only the low 12 bits name the type: 0x1005 counts as 0x005.
  const Word Type = Packet.Type & 0xFFF;
  if (Type != PACKET_LOGICAL_WEIGHTS && Type != PACKET_PHYSICAL_WEIGHTS) return 0;
  auto Stream = std::make_unique<TMemoryStream>(Packet.Data);
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  if (!FThread) return 0;
  // The two may come in either order; the job is woken once it holds both.
  if (Type == PACKET_LOGICAL_WEIGHTS)
    FThread->SetLogicalWeights(std::move(Stream));
  else
    FThread->SetPhysicalWeights(std::move(Stream));
  return 0;
}

// The save-log stream belongs to the saving layers; the client only keeps which stream is open.
Integer TKWClient::Connection_InStreamStart(Cardinal StreamId, Integer Kind, Integer InfoSize, const void* Info) {
  if (Kind != STREAM_KIND_SAVE_LOG) return 0;
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  if (!FSaving || !FThread) return 0;
  if (FSaveStreamOpen) return ERROR_SAVING_ALREADY_GOES;
  // Eight bytes of total size, then a four-byte file count at offset 8. A refused start changes
  // nothing.
  if (InfoSize != 12) return ERROR_WRONG_START_SAVING_INFO_SIZE;
  Int64 Size = 0;
  int32_t Files = 0;
  std::memcpy(&Size, Info, 8);
  std::memcpy(&Files, static_cast<const Byte*>(Info) + 8, 4);
  if (FJobExchanges) FJobExchanges->AddSavingTotals(Size, Files);
  FSaveStreamOpen = true;
  FSaveStreamId = StreamId;
  return 0;
}

Integer TKWClient::Connection_InStreamRead(Cardinal StreamId, const void* Data, Integer Size) {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  // Data for a stream other than the open one is ignored, not reported as an error.
  if (!FSaving || !FSaveStreamOpen || FSaveStreamId != StreamId || !FThread) return 0;
  if (FJobExchanges && Size > 0) FJobExchanges->AddSaveLogBytes(Data, Size);
  FThread->SetContinueEvent();
  return 0;
}

Integer TKWClient::Connection_InStreamClosed(Cardinal StreamId) {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  // A late close of an earlier stream must not close the current one.
  if (FSaving && FSaveStreamOpen && FSaveStreamId == StreamId) {
    FSaveStreamOpen = false;
    FSaveStreamId = 0;
  }
  return 0;
}

// ---- helpers of the job thread --------------------------------------------------------------------------

bool TKWClient::RequestWeights() {
  std::lock_guard<std::recursive_mutex> L(FConnectionLock);
  if (!FConnection || !FConnection->GetClientConnected()) return false;
  return FConnection->PostPacket(CreatePacket(PACKET_GET_WEIGHTS, nullptr, 0));
}

void TKWClient::SendJobPosition(Integer Position) {
  std::lock_guard<std::recursive_mutex> L(FConnectionLock);
  if (!FConnection || !FConnection->GetClientConnected()) return;
  const int32_t P = Position;
  // A position the link did not take is told again at the next one, and on a new link.
  (void)FConnection->PostPacket(CreatePacket(PACKET_JOB_POSITION, &P, 4));
}

void TKWClient::ClearThread(TKWClientThread* Thread) {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  if (FThread.get() == Thread) {
    // Called by the ending thread, which cannot join itself. The list keeps its object alive for
    // the code that still runs after this call. The comparison above protects a successor job.
    FEnded.push_back(FThread);
    FThread.reset();
  }
}

void TKWClient::BeginSaving() {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  FSaving = true;
  // A stream left marked open would make the next one fail with ERROR_SAVING_ALREADY_GOES.
  FSaveStreamOpen = false;
  FSaveStreamId = 0;
}

void TKWClient::EndSaving() {
  std::lock_guard<std::recursive_mutex> L(FThreadLock);
  // From here on save-log packets are ignored and the keep-alive answer turns false.
  FSaving = false;
  FSaveStreamOpen = false;
  FSaveStreamId = 0;
}

}  // namespace kw
