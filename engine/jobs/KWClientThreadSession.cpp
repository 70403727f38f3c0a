// The job's side of the session file: saving after each stage, keeping the header's position current and
// loading a session to continue it.
#include <cstdio>

#include "engine/jobs/KWClient.h"
#include "engine/jobs/KWClientThread.h"
#include "engine/session/KWSessionFile.h"

namespace kw {

// Any result but Failed counts as success here, so StepSaveSession puts its question only for a
// real failure. The writer receives a pointer to FLock, and SavingRecord() takes that same lock
// only while copying the record.
bool TKWClientThread::SaveSession(Integer Position) {
  TSessionSave Save;
  Save.FileName = FSessionFile;
  Save.Position = Position;
  Save.Description = FClient.Description();
  Save.SessionId = GetSessionId();
  Save.Progress = Progress();
  Save.IsCancelled = [this] { return Cancelled(); };
  Save.Lock = &FLock;
  Save.Record = SavingRecord();
  return SaveSessionFile(*FEngine, Save) != TSessionSaveResult::Failed;
}

void TKWClientThread::UpdateSessionPosition() {
  // The kw:: is needed: without it the name would find this method, not the free function.
  kw::UpdateSessionPosition(FSessionFile, *FEngine, GetPosition());
}

void TKWClientThread::UpdateSessionId(Integer SessionId) {
  std::lock_guard<std::recursive_mutex> L(FLock);
  FSessionId = SessionId;
  kw::UpdateSessionId(FSessionFile, SessionId);
}

// The loaded engine replaces the current one only when the error code is 0. After a failure the
// old engine, session id and record stay, but the description is already cleared.
// StartAtDevicesPage is set on failure too, because StepLoadSession decides by it whether to go
// on.
TErrorCode TKWClientThread::LoadSession(Integer& ResumeAt, bool& StartAtDevicesPage) {
  FClient.SetDescription({});
  TSessionLoad Load;
  Load.FileName = FSessionFile;
  Load.ClientType = FClient.GetClientType();
  Load.Progress = Progress();
  Load.IsCancelled = [this] { return Cancelled(); };
  Load.OnDiskSectorReadError = FEngine->OnDiskSectorReadError();
  TSessionLoadResult R = LoadSessionFile(Load);
  StartAtDevicesPage = R.StartAtDevicesPage;
  if (R.ErrorCode != 0) return R.ErrorCode;
  FreeTreeInBackground(std::move(R.DetachedFiles));
  std::lock_guard<std::recursive_mutex> L(FLock);
  FClient.SetDescription(R.Description);
  FSessionId = R.SessionId;
  // The options must be copied before the next line, which replaces the engine that holds them.
  R.Engine->SetEnumOptions(FEngine->EnumOptions());
  FEngine = std::move(R.Engine);
  ResumeAt = R.ResumePosition;
  FSavingRecord = R.Record;
  return 0;
}

std::string TKWClientThread::SavingRecord() const {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return FSavingRecord;
}

void TKWClientThread::RecordSaving(const std::string& Record) {
  std::lock_guard<std::recursive_mutex> L(FLock);
  FSavingRecord = Record;
  // Without it a continued saving saves again what this one saved, beside it: nothing is lost.
  if (!AppendSessionRecord(FSessionFile, Record))
    std::fprintf(stderr, "the saving's record could not be kept in the session file \"%s\"\n", FSessionFile.c_str());
}

// On failure only Description is changed; JobPosition and SessionId keep the caller's values.
bool GetSessionFileInfo(const std::string& FileName, Integer& JobPosition, Integer& SessionId,
                        std::string& Description) {
  Integer P = 0, Id = 0;
  std::string Text;
  if (ReadSessionFileHeader(FileName, P, Id, Text) != 0) {
    Description.clear();
    return false;
  }
  JobPosition = P;
  SessionId = Id;
  Description = Text;
  return true;
}

}  // namespace kw
