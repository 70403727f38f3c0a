// The job thread: one recovery from the device choice to the saved files, as a machine of job positions.
// It works at some positions and waits for the user's answer at the page positions, reports to the main
// thread synchronously, and keeps the session file current so that the recovery can be continued.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/KWErrors.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWUtils.h"
#include "engine/jobs/KWSavingTypes.h"
#include "engine/session/KWEngine.h"
#include "net/KWWorkerCalls.h"

namespace kw {

class TKWClient;
class TKWClientThread;

enum TKWJobPosition : Integer {
  jpSaveSession = 1,
  jpLoadSession = 2,
  jpEnumerateDevices = 3,
  jpUploadDevices = 4,
  jpDevicesPage = 5,
  jpStartScan = 6,
  jpScan = 7,
  jpUploadScanResult = 8,
  jpGetPartitionWeights = 9,
  jpAnalysePartitions = 10,
  jpUploadPartitions = 11,
  jpPartitionsPage = 12,
  jpBuildFiles = 13,
  jpUploadFiles = 14,
  jpFilesPage = 15,
  jpSendToSaveList = 17,
  jpSaving = 19,
  jpSaveTargetPage = 18,
  jpDonePage = 20,
  jpSearchLostVolumes = 21,
  jpLostVolumesPage = 22,
};
// Only in session files: saved at the devices page after a RAID reconstruction.
inline constexpr Integer jpRAIDReconstructionSession = 23;

inline bool IsPagePosition(Integer P) {
  return P == jpDevicesPage || P == jpPartitionsPage || P == jpFilesPage || P == jpSaveTargetPage ||
         P == jpDonePage || P == jpLostVolumesPage;
}

// Milliseconds of a monotonic clock; the tests put a clock of their own in its place.
using TTickSource = std::function<uint64_t()>;
uint64_t SystemTickCount();

// Progress reports of one step come at most every 300 ms; the first (position 0) and the last (position
// equal to the total) always pass, and so does every report of a new step. The saving's folder, file and
// total reports count as one step, of which only the total's last always passes.
class TKWProgressThrottle {
public:
  static constexpr uint64_t IntervalMs = 300;
  // Reports let through Quiet in a row at most.
  static constexpr unsigned QuietMax = 1024;
  // True when the report is to be delivered; a delivered report starts a new interval.
  bool Pass(Integer Step, Int64 Max, Int64 Position, uint64_t Now);
  void Delivered(uint64_t Now) { FLastTick = Now; }
  Integer LastStep() const { return FLastStep; }
  // True when the report needs no look at the job's state: Pass would drop it (a middle position of the
  // last step, in the tick of the last Pass) and fewer than QuietMax reports in a row were quiet.
  bool Quiet(Integer Step, Int64 Max, Int64 Position, uint64_t Now) {
    if (Now != FLastLook || Step != FLastStep || Position == 0 || Position == Max || FQuiet >= QuietMax)
      return false;
    ++FQuiet;
    return true;
  }

private:
  Integer FLastStep = 0;
  uint64_t FLastTick = 0;
  uint64_t FLastLook = UINT64_MAX;  // the tick of the last Pass
  unsigned FQuiet = 0;
};

// The server exchanges of the job and the saving (the session parts, the To Save List, the save log and the
// files saver), which are built with the saver. Errors other than the returned codes are raised through the job.
class TKWJobExchanges {
public:
  enum class TOutcome { Done, Failed, Cancelled, NeedConnection, Terminated };
  virtual ~TKWJobExchanges() = default;
  // Sends a part of the session (1 devices, 2 scan report, 3 partitions, 4 files report): 0, or 40034 / 40035
  // when the connection is missing or lost, or another error code.
  [[nodiscard]] virtual TErrorCode UploadPart(TKWClientThread& Job, Integer Part) = 0;
  virtual TOutcome SendToSaveList(TKWClientThread& Job) = 0;
  virtual TOutcome SaveFiles(TKWClientThread& Job) = 0;
  // From the server's save-log stream (receiver thread).
  virtual void AddSaveLogBytes(const void* /*Data*/, Integer /*Size*/) {}
  virtual void AddSavingTotals(Int64 /*Size*/, Integer /*Files*/) {}
  // The job was cancelled (any thread): a transfer that blocks is made to fail at once.
  virtual void ForceClose() {}
};


// One entry of the drive map waiting to be delivered.
struct TKWMapEntry {
  TFileRunListType Kind;
  Cardinal Value;
  TRunList RunList;
};

class TKWClientThread {
public:
  TKWClientThread(TKWClient& Client, const std::string& FileName, Integer SessionId, bool IsNewSession);
  ~TKWClientThread();
  TKWClientThread(const TKWClientThread&) = delete;
  TKWClientThread& operator=(const TKWClientThread&) = delete;

  void Start();
  // Waits on the thread's report of its end (after Terminate). On the main thread the calls the thread hands
  // it meanwhile run here; false at once when called from inside one of them (the thread waits for that call,
  // so it cannot end first).
  bool WaitEnded();
  void Join();

  // Called by the client; thread-safe.
  Integer GetPosition() const;
  Byte GetScanMode() const;
  Integer GetSessionId() const;
  Integer GetDeviceIndex() const;
  bool GetEngineAvailable() const;
  TEngine* GetEngine() const;
  Integer ScanCounter(Integer Index) const;
  Integer AdapterCounter(Cardinal AdapterId, Integer Index) const;
  const std::string& GetSessionFile() const { return FSessionFile; }
  void Answer(bool Forward);
  void Cancel();
  void Skip();
  // The scan page's Cancel, answered: KeepFound goes on with what the scan found, else the job returns to the
  // device list. An answer that comes after the scan has ended still counts: the job drops what it has built
  // since and goes back (KeepFound then changes nothing, the job goes on anyway).
  void CancelScan(bool KeepFound);
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  void WakeOnDisconnect();
  void SetLogicalWeights(std::unique_ptr<TMemoryStream> Stream);
  void SetPhysicalWeights(std::unique_ptr<TMemoryStream> Stream);
  void UpdateSessionId(Integer SessionId);
  void SetRecovery(const TItemID& ItemID, Byte Mode, const TFSAdaptersList& Adapters,
                   const TRawFilesCheckersArray& Checkers);
  void SetSaveTarget(const TKWSaveTarget& Target);
  void SetConnectionEvent() { FConnectionEvent->SetEvent(); }
  void SetContinueEvent() { FContinueEvent->SetEvent(); }

  // For the saving layers.
  TKWClient& Client() { return FClient; }
  TKWSaveTarget SaveTarget() const;
  // The file the user agreed to replace, held since the page asked: handed once to the saver, which lets it go
  // when it ends. What the job still holds it lets go on every way out of the saving and back to the target page,
  // so the user's stick is not kept busy while nothing saves; the next answer brings a new hold.
  TAgreedFile HandOverAgreedFile();
  void LetGoAgreedFile();
  bool Cancelled() const;
  bool Skipped() const;
  void ClearCancel();
  void DoProgress(Integer Step, Int64 Max, Int64 Position, const std::u16string& Comment, bool& Cancel);
  TEngineProgress Progress();
  void RaiseError(TErrorCode Code);

  // The session file (KWClientThreadSession.cpp).
  [[nodiscard]] bool SaveSession(Integer Position);
  [[nodiscard]] TErrorCode LoadSession(Integer& ResumeAt, bool& StartAtDevicesPage);
  void UpdateSessionPosition();
  // The saving's record (bytes of the saver's), kept with the session so that a continued saving has it,
  // even after the program was closed or killed.
  std::string SavingRecord() const;
  void RecordSaving(const std::string& Record);

private:
  void Execute();
  void RunLoop();
  // Runs an event of the client on the main thread and waits for it; whoever ends the thread may run it.
  void Sync(const std::function<void()>& Call);
  void EndSequence();
  // Tells the client's owner which exception ended the job.
  void ReportException(std::exception_ptr E);
  bool SetPosition(Integer P);
  // False when the thread was terminated before or during the wait.
  bool PageWait(Integer P);
  void BackToStart();
  // A late No to the scan page's Cancel: what was built since the scan is dropped and the job goes back.
  bool TakeDroppedScan();
  // The positions between a scan and the page after it, where a late No still takes the job back.
  static bool DropsScan(Integer P);
  void FilesPageBack();
  void SaveAndGoTo(Integer N);
  bool DevicePresent(const TItemID& Id) const;
  void FreeFiles();
  void EnumerateDevices();
  void DriveMap(TFileRunListType Kind, Cardinal Value, const TRunList& RunList);
  void DeliverMap(std::vector<TKWMapEntry> Entries);
  void ReadSectorError(TDrives* Drives, Integer DiskIndex, TStaticLeaf* Disk, TSector Sector,
                       const std::string& ErrorMsg, bool CanAbort, TOnReadSectorErrorAction& Action);
  bool IsClientConnected();
  bool RaidSessionMarker();

  // Steps of the positions (KWClientThreadSteps.cpp).
  void StepSaveSession();
  void StepLoadSession();
  void StepEnumerate();
  void StepUpload(Integer P);
  void StepDevicesPage();
  void StepScan();
  void StepWeights();
  void StepAnalyse();
  void StepPartitionsPage();
  void StepBuildFiles();
  void StepFilesPage();
  void StepSendToSaveList();
  void StepSaveTargetPage();
  void StepSaving();
  void StepDonePage();
  void StepSearchLostVolumes();
  void StepLostVolumesPage();

  TKWClient& FClient;
  std::string FSessionFile;
  bool FIsNewSession;
  mutable std::recursive_mutex FLock;
  Integer FSessionId;
  Integer FPosition = 0;
  std::unique_ptr<TEngine> FEngine;
  bool FEngineAvailable = false;
  bool FCancel = false;  // these four under the client's job-state lock
  bool FSkip = false;
  bool FScanOpen = false;    // the scan runs and has not taken its cancel into account yet
  bool FDropScan = false;    // the scan page's Cancel said No: back to the device list
  std::atomic<bool> FTerminated{false};
  TItemID FItemID;
  TRawFilesCheckersArray FCheckers;
  TFSAdaptersList FFSAdapters;
  bool FQuickScan = false;
  std::mutex FWeightsLock;
  std::unique_ptr<TMemoryStream> FPhysicalWeights, FLogicalWeights;
  PSharedEvent FContinueEvent, FConnectionEvent;
  TKWProgressThrottle FThrottle;
  bool FAnswer = false;
  bool FLostVolumesFirst = false;
  TKWSaveTarget FSaveTarget;
  std::string FSavingRecord;
  bool FSaveStateAbort = false;
  Byte FScanMode = 0;
  uint64_t FLastMapTick = 0;
  std::vector<TKWMapEntry> FPendingMap;
  std::mutex FMapLock;

  // Locals of the loop.
  Integer FNext = 0, FSaved = 0;
  bool FNeedConnection = false;

  // The events handed to the main thread, and the thread's end.
  TWorkerCalls FCalls;
  std::thread FThread;
};

// Frees a detached tree on a thread of its own below normal priority, so that the job never waits for it.
void FreeTreeInBackground(std::unique_ptr<TStaticLeaf> Tree);
// Waits for the freeing threads (each at most 1,000 ms a round); called when the module ends.
void DrainTreeFreeing();

}  // namespace kw
