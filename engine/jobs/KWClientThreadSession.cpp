// The job's side of the session file: saving after each stage, keeping the header's position current and
// loading a session to continue it.
#include "engine/jobs/KWClient.h"
#include "engine/jobs/KWClientThread.h"
#include "engine/session/KWSessionFile.h"

namespace kw {

bool TKWClientThread::SaveSession(Integer Position) {
  TSessionSave Save;
  Save.FileName = FSessionFile;
  Save.Position = Position;
  Save.Description = FClient.Description();
  Save.SessionId = GetSessionId();
  Save.Progress = Progress();
  Save.IsCancelled = [this] { return Cancelled(); };
  Save.Lock = &FLock;
  return SaveSessionFile(*FEngine, Save) != TSessionSaveResult::Failed;
}

void TKWClientThread::UpdateSessionPosition() {
  kw::UpdateSessionPosition(FSessionFile, *FEngine, GetPosition());
}

void TKWClientThread::UpdateSessionId(Integer SessionId) {
  std::lock_guard<std::recursive_mutex> L(FLock);
  FSessionId = SessionId;
  kw::UpdateSessionId(FSessionFile, SessionId);
}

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
  R.Engine->SetEnumOptions(FEngine->EnumOptions());
  FEngine = std::move(R.Engine);
  ResumeAt = R.ResumePosition;
  return 0;
}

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
