// The engine client: what the recovery pages drive a recovery through. It owns at most one job thread,
// starts it for a new or a resumed session, hands it the user's answers at the page positions, answers
// questions about the job from any thread, forwards the server's packets and streams that concern the job,
// and raises the job's events on the main thread.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/KWClientConnection.h"
#include "engine/jobs/KWClientThread.h"
#include "net/KWMainThread.h"

namespace kw {

class TKWClient;

using TOnNewJobPosition = std::function<void(TKWClient* Sender, Integer JobPosition)>;
using TOnSyncProgress =
    std::function<void(TKWClient* Sender, Integer Step, Int64 Max, Int64 Position, const std::u16string& Comment)>;
using TNotifyEvent = std::function<void(TKWClient* Sender)>;
using TOnEngineAvailable = std::function<void(TKWClient* Sender, Integer JobPosition, TEngine* Engine)>;
using TOnErrorEvent = std::function<void(TKWClient* Sender, Integer ErrorCode)>;
using TOnSaveStateFailed = std::function<void(TKWClient* Sender, bool& Abort)>;
using TOnJobException = std::function<void(TKWClient* Sender, std::exception_ptr E)>;

class TKWClient : public TCustomKWClient {
public:
  TKWClient(TMainThreadDispatcher& Dispatcher, TKWClientConnection* Connection = nullptr);
  ~TKWClient() override;

  // The client type announced to the server; each edition answers its own.
  virtual Integer GetClientType() const { return 1; }

  // Starting and stopping a job (main thread).
  [[nodiscard]] bool StartSession(const std::string& FileName);
  [[nodiscard]] bool ResumeSession(Integer SessionId, const std::string& FileName);
  [[nodiscard]] bool ReconnectSession();
  void StopThread();
  void CancelJob();
  void SkipJobStep();
  // The scan page's Cancel question answered: Yes (KeepFound) goes on with what was found, No returns to the
  // device list, also when the scan has ended while the user decided.
  void CancelScan(bool KeepFound);

  // Answers at the page positions; each acts only while the job waits at its position.
  void StartRecovery(Integer DeviceIndex, Byte Mode, const TFSAdaptersList& FSAdapters,
                     const TRawFilesCheckersArray& Checkers);
  void ShowFiles();
  void ProceedToSaving();
  // Replaces: the existing file a DMG target names, as the page saw it and held since, which the user agreed to
  // replace (At.Name "" for none).
  void StartSaving(bool SkipSaved, bool ResolveDupNames, bool Passive, TSavingDirection Direction,
                   const std::string& Target, const TAgreedFile& Replaces = {});
  void LeaveDonePage();
  void GoBack();

  // Queries (any thread).
  TEngine* GetEngine();
  Integer GetJobPosition();
  Byte GetScanMode();
  Integer GetDeviceIndex();
  Integer GetSessionId();
  // What the session's saving left for its continuation (TDMGSavingRecord's bytes; "" when none).
  std::string GetSavingRecord();
  Integer GetScanCounter(Integer Index);
  Integer GetAdapterCounterValue(Cardinal AdapterId, Integer Index);
  bool HasJob();

  void LockJobState() { FJobStateLock.lock(); }
  std::recursive_mutex& JobStateLock() { return FJobStateLock; }
  void UnlockJobState() { FJobStateLock.unlock(); }

  // Connection callbacks (receiver thread).
  Integer Connection_ClientConnected(const void* Data, Integer Size) override;
  void Connection_ClientDisconnected() override;
  Integer Connection_InStreamStart(Cardinal StreamId, Integer Kind, Integer InfoSize, const void* Info) override;
  Integer Connection_InStreamRead(Cardinal StreamId, const void* Data, Integer Size) override;
  Integer Connection_InStreamClosed(Cardinal StreamId) override;
  Integer Connection_ProcessPacket(const TKWPacket& Packet) override;
  void Connection_Error() override {}
  void Connection_Exception() override { Connection_ClientDisconnected(); }
  // From BeginSaving to EndSaving: a saving may read a slow source for longer than the server waits for a
  // silent session.
  [[nodiscard]] bool Connection_KeepAlive() override { return FSaving; }

  // Used by the job thread.
  bool RequestWeights();
  void SendJobPosition(Integer Position);
  void ClearThread(TKWClientThread* Thread);
  void BeginSaving();
  void EndSaving();
  TMainThreadDispatcher& Dispatcher() { return FDispatcher; }
  std::string Description() const {
    std::lock_guard<std::mutex> L(FDescriptionLock);
    return FDescription;
  }
  void SetDescription(const std::string& Text) {
    std::lock_guard<std::mutex> L(FDescriptionLock);
    FDescription = Text;
  }
  // The server exchanges and the saving; without them positions 4, 8, 11, 14, 17 and 19 have no work.
  void SetJobExchanges(std::shared_ptr<TKWJobExchanges> Saving) { FJobExchanges = std::move(Saving); }
  std::shared_ptr<TKWJobExchanges> JobExchanges() const { return FJobExchanges; }
  // The clock of the progress and drive-map throttles.
  void SetTickSource(TTickSource Source) { FTickSource = std::move(Source); }
  uint64_t Ticks() const { return FTickSource ? FTickSource() : SystemTickCount(); }
  // Runs an event on the main thread and waits for it.
  void Synchronize(const std::function<void()>& Call);

  // Events, raised on the main thread.
  TOnNewJobPosition OnNewJobPosition;
  TOnSyncProgress OnProgress;
  TNotifyEvent OnNeedConnection;
  TNotifyEvent OnSessionStarted;
  TNotifyEvent OnSessionClosed;
  TOnEngineAvailable OnEngineAvalable;
  TOnEngineAvailable OnEngineIsNotAvalable;
  TOnErrorEvent OnError;
  TOnSaveStateFailed OnSaveStateFailed;
  TNotifyEvent OnMediaTestFailed;
  TOnOpenDiskImageError OnOpenDiskImageError;
  TOnReadSectorError OnDiskReadError;
  TOnGotRunListEvent OnScanMap;
  // An exception (other than out of memory, which is OnError 40086) ended the job: raised on the job's
  // thread, before OnSessionClosed; without it the exception is only logged.
  TOnJobException OnJobException;

  // Where the job's enumeration looks for devices (the machine's by default).
  TEnumOptions EnumOptions;

  // The last save target, kept so that the pages can offer it again.
  std::string FLastSaveTarget;
  TSavingDirection FLastSaveDirection = sdDisk;
  bool FLastSavePassive = false;
  TDMGSavingRecord::TFileAt FLastSaveReplaces;  // as the page saw it; the job holds the file

private:
  [[nodiscard]] bool StartJob(const std::string& FileName, Integer SessionId, bool IsNewSession);
  void CreateThread(Integer SessionId);
  void ReapEnded();
  // Acts on the job when it waits at one of the positions.
  template <class F>
  void AtPage(std::initializer_list<Integer> Positions, F&& Action);

  TMainThreadDispatcher& FDispatcher;
  std::recursive_mutex FJobStateLock;
  std::recursive_mutex FThreadLock;
  std::shared_ptr<TKWClientThread> FThread;
  std::vector<std::shared_ptr<TKWClientThread>> FEnded;  // ended threads still to be joined
  std::atomic<bool> FSaving{false};  // read without FThreadLock by the connection's keep-alive
  bool FSaveStreamOpen = false;
  Cardinal FSaveStreamId = 0;
  bool FIsNewSession = false;
  std::string FSessionFile;
  mutable std::mutex FDescriptionLock;
  std::string FDescription;
  std::shared_ptr<TKWJobExchanges> FJobExchanges;
  TTickSource FTickSource;
  // Events of the job running on the main thread now: the job waits for them, so StopThread must not.
  std::atomic<Integer> FEventDepth{0};
};

// The editions, each announcing its own client type.
class TKWWrenfall : public TKWClient {
public:
  using TKWClient::TKWClient;
  Integer GetClientType() const override { return 8; }
};
class TKWGlimmerset : public TKWClient {
public:
  using TKWClient::TKWClient;
  Integer GetClientType() const override { return 9; }
};
class TKWOrchardine : public TKWClient {
public:
  using TKWClient::TKWClient;
  Integer GetClientType() const override { return 12; }
};
class TKWTallowick : public TKWClient {
public:
  using TKWClient::TKWClient;
  Integer GetClientType() const override { return 14; }
};

// Reads the header of a session file: false when it cannot be opened or read or is not a session file.
[[nodiscard]] bool GetSessionFileInfo(const std::string& FileName, Integer& JobPosition, Integer& SessionId,
                        std::string& Description);

}  // namespace kw
