#include "recovery-ui/job/KWJobAdapter.h"

#include "modulebase/ExceptDlg.h"
#include "recovery-ui/viewer/ViewerSource.h"

namespace kw::drisket {

TKWJobAdapter::TKWJobAdapter(QObject* Parent) : TKWWorkerBridge(Parent) {
  // A stop lets the pages go of the engine before the job does.
  connect(this, &TKWWorkerBridge::released, this, [this] { emit engineNotAvailable(jpNone); });
}

TKWJobAdapter::~TKWJobAdapter() = default;

void TKWJobAdapter::Bind(TKWClient& Client) {
  FClient = &Client;
  Client.OnNewJobPosition = [this](TKWClient*, Integer P) {
    // The job goes on once the page of its position stands.
    Raise([this, P] { emit positionChanged(TKWJobPosition(P)); }, true);
  };
  Client.OnProgress = [this](TKWClient*, Integer Step, Int64 Max, Int64 Position, const std::u16string& Comment) {
    Raise([this, Step, Max, Position, Text = QString::fromStdU16String(Comment)] {
      emit progress(Step, Max, Position, Text);
    }, false);
  };
  Client.OnEngineAvalable = [this](TKWClient*, Integer P, TEngine* E) {
    Raise([this, P, E] { emit engineAvailable(TKWJobPosition(P), E); }, false);
  };
  Client.OnEngineIsNotAvalable = [this](TKWClient*, Integer P, TEngine*) {
    // The pages let go of the engine before the job changes it, and so do the viewers' reads of its devices
    // (a failing disk's read may outlive its window).
    Raise([this, P] { emit engineNotAvailable(TKWJobPosition(P)); }, true);
    RetireSourceReads();
  };
  Client.OnSessionStarted = [this](TKWClient*) { Raise([this] { emit sessionStarted(); }, false); };
  Client.OnSessionClosed = [this](TKWClient*) {
    RetireSourceReads();  // the engine goes with the job
    // Its questions go with it too, before anything of the next job can run.
    // It passes a pause: the question that holds the job is answered by this very end.
    Raise([this] {
      EndQuestions();
      emit finished();
    }, false, true);
  };
  Client.OnNeedConnection = [this](TKWClient*) { Raise([this] { emit needConnection(); }, false); };
  Client.OnScanMap = [this](TFileRunListType Kind, Cardinal Value, const TRunList& RunList) {
    Raise([this, Kind, Value, RunList] { emit scanMap(Kind, Value, RunList); }, false);
  };
  Client.OnJobException = [this](TKWClient* S, std::exception_ptr E) {
    // The window shows the exception with its message, and the job's end brings a page back. The stack is
    // this thread's: the GUI thread's would say nothing about it.
    const auto At = TKWJobPosition(S->GetJobPosition());
    const QStringList Stack = CurrentStack();
    Raise([this, E, Stack, At] { emit crashed(QStringLiteral("recovery job"), E, Stack, At); }, true, true);
  };
  Client.OnError = [this](TKWClient* S, Integer Code) {
    const auto At = TKWJobPosition(S->GetJobPosition());
    Raise([this, Code, At] { emit failed(Code, At); }, true, true);
  };
}

bool TKWJobAdapter::StopJob() {
  return Stop([this] {
    if (FClient) FClient->StopThread();
  });
}

void TKWJobAdapter::Synchronize(const std::function<void()>& Call) { Call(); }

}  // namespace kw::drisket
