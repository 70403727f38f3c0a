// The steps of the job positions.
#include <memory>

#include "engine/jobs/KWClient.h"
#include "engine/jobs/KWClientThread.h"
#include "engine/partitions/KWNeuralNet.h"

namespace kw {

namespace {

// A disk rather than a volume: a lost volume can only be searched for on one.
bool CanContainVolumes(const TDrives& Drives, Integer Index) {
  const Integer Kind = Drives.GetItemType(Index);
  return Kind == INDEX_PHYSICAL || Kind == INDEX_DISK_IMAGE || Kind == INDEX_DISK_COPY;
}

// The disk that the first lost volume of the tree lies on.
TItemID FirstLostVolumeDisk(const TDrives& Drives) {
  // Without a lost volume the result is an empty id, which DevicePresent treats as a missing
  // device.
  for (Integer i = 0; i < Drives.GetCount(); ++i)
    if (Drives.GetItemType(i) == INDEX_LOST_VOLUME)
      if (auto* V = dynamic_cast<TSL_SimpleVolume*>(Drives.GetItem(i))) return V->DiskId;
  return {};
}

std::unique_ptr<TMemoryStream> ShippedStream(const std::array<Byte, NEURAL_NET_STREAM_SIZE>& Bytes) {
  return std::make_unique<TMemoryStream>(std::vector<Byte>(Bytes.begin(), Bytes.end()));
}

bool ConnectionError(TErrorCode E) { return E == ERROR_NOT_CONNECTED || E == ERROR_CONNECTION_LOST; }

}  // namespace

bool TKWClientThread::DevicePresent(const TItemID& Id) const {
  return !Id.empty() && FEngine->Drives()->IsDeviceAvailableForRead(Id);
}

void TKWClientThread::FreeFiles() { FreeTreeInBackground(FEngine->RecreateFiles()); }

// Clears only the scan result, so callers that also hold partitions or files must clear those
// themselves. Lost volumes still in the drives list make their page the start, otherwise it is the
// devices page.
void TKWClientThread::BackToStart() {
  TakeDroppedScan();
  FEngine->ScanResult()->Clear();
  SetPosition(FEngine->Drives()->GetLostVolumesCount() > 0 ? jpLostVolumesPage : jpDevicesPage);
}

// FSaved keeps the position of the step just finished, which goes into the session file, while
// FNext is where the job goes afterwards. After an analysis with a connection, for instance, the
// file says jpAnalysePartitions and the job continues at jpUploadPartitions.
void TKWClientThread::SaveAndGoTo(Integer N) {
  FSaved = GetPosition();
  FNext = N;
  SetPosition(jpSaveSession);
}

// Repeats the save until it succeeds, the user gives up or the thread ends. Giving up does not
// stop the job: it still moves to FNext, only without a saved state for this stage.
void TKWClientThread::StepSaveSession() {
  for (;;) {
    FSaveStateAbort = false;
    if (SaveSession(FSaved)) break;
    // An unanswered question counts as abort, so that a failing disk never holds the job in this loop.
    bool Abort = true;
    Sync([&] {
      if (FClient.OnSaveStateFailed) {
        Abort = false;
        FClient.OnSaveStateFailed(&FClient, Abort);
      }
    });
    FSaveStateAbort = Abort;
    if (FSaveStateAbort || Terminated()) break;
  }
  if (Terminated()) return;
  SetPosition(FNext);
}

void TKWClientThread::StepLoadSession() {
  Integer ResumeAt = 0;
  bool StartAtDevicesPage = false;
  const TErrorCode E = LoadSession(ResumeAt, StartAtDevicesPage);
  if (E == ERROR_SESSION_FILE_LOAD_CANCELED) {
    Terminate();
    return;
  }
  if (E != 0) {
    RaiseError(E);
    if (!StartAtDevicesPage) {
      Terminate();
      return;
    }
    // A file whose position has no step: go on as a new session rather than load it again and again.
    ResumeAt = jpDevicesPage;
  }
  // A loaded session does not resume directly. The drives are enumerated first, and StepEnumerate,
  // or the devices upload after it, then leads on to FNext.
  FNext = ResumeAt;
  SetPosition(jpEnumerateDevices);
}

// FNext must be set before this step is entered, since both ways out lead there: directly after a
// save when offline, or by way of the devices upload when connected.
void TKWClientThread::StepEnumerate() {
  FEngine->EnumerateDrives([this](TDrives* Drives, TST_DiskImage* Image, const std::string& Text, bool& Retry) {
    // Starts as false so that an image that cannot be opened is not retried when nobody handles
    // the question.
    bool Answer = false;
    Sync([&] {
      if (FClient.OnOpenDiskImageError) {
        Answer = Retry;
        FClient.OnOpenDiskImageError(Drives, Image, Text, Answer);
      }
    });
    Retry = Answer && !Terminated();
  });
  if (Terminated()) return;
  if (IsClientConnected())
    SetPosition(jpUploadDevices);
  else
    SaveAndGoTo(FNext);
}

void TKWClientThread::StepUpload(Integer P) {
  // Indexed by job position: entries 4, 8, 11 and 14 hold the session parts 1 to 4, and the zeros
  // stand at positions that upload nothing. Renumbering the positions means changing this table,
  // and P must stay within 0 to 14.
  static constexpr Integer Parts[] = {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 3, 0, 0, 4};
  TErrorCode E = 0;
  std::shared_ptr<TKWJobExchanges> X = FClient.JobExchanges();
  // Without exchanges or a connection E stays 0, and the job goes on just as after a successful
  // upload.
  if (X && IsClientConnected()) E = X->UploadPart(*this, Parts[P]);
  if (Terminated()) return;
  const bool QuickOrRaw = FEngine->ForceRAWRecovery() || FEngine->Partitions()->DoneQuickScan();
  // In each case a connection error sets FNeedConnection and leaves the position alone, so the job
  // still stands at the same upload. Other errors drop the stage's data and go back, except for
  // the devices, whose upload the job can do without.
  switch (P) {
    case jpUploadDevices:
      if (E == 0)
        SaveAndGoTo(FNext);
      else if (ConnectionError(E))
        FNeedConnection = true;
      else {
        RaiseError(E);
        SetPosition(FNext);
      }
      break;
    case jpUploadScanResult:
      if (E == 0) {
        SetPosition(jpGetPartitionWeights);
        break;
      }
      RaiseError(E);
      if (ConnectionError(E))
        FNeedConnection = true;
      else
        BackToStart();
      break;
    case jpUploadPartitions:
      // A quick scan or a forced RAW recovery skips the partitions page. StepAnalyse makes the
      // same choice when offline, and FilesPageBack relies on it, so the three must agree.
      if (E == 0)
        SetPosition(QuickOrRaw ? jpBuildFiles : jpPartitionsPage);
      else if (ConnectionError(E))
        FNeedConnection = true;
      else {
        RaiseError(E);
        FEngine->Partitions()->Clear();
        BackToStart();
      }
      break;
    case jpUploadFiles:
      if (E == 0)
        SetPosition(jpFilesPage);
      else if (ConnectionError(E))
        FNeedConnection = true;
      else {
        RaiseError(E);
        FreeFiles();
        SetPosition(jpPartitionsPage);
      }
      break;
  }
}

void TKWClientThread::StepDevicesPage() {
  if (!PageWait(jpDevicesPage)) return;
  // A negative answer on this page asks for the device list to be read again, after which the job
  // returns here.
  if (!FAnswer) {
    FNext = jpDevicesPage;
    SetPosition(jpEnumerateDevices);
    return;
  }
  TItemID Id;
  bool LostFirst = false;
  {
    std::lock_guard<std::recursive_mutex> L(FLock);
    Id = FItemID;
    LostFirst = FLostVolumesFirst;
  }
  if (!DevicePresent(Id)) {
    RaiseError(ERROR_DRIVE_NOT_FOUND);
    SetPosition(jpDevicesPage);
  } else if (LostFirst && CanContainVolumes(*FEngine->Drives(), FEngine->Drives()->GetItemIndexById(Id))) {
    {
      std::lock_guard<std::recursive_mutex> L(FLock);
      FScanMode = 2;
    }
    SetPosition(jpSearchLostVolumes);
  } else {
    SetPosition(jpStartScan);
  }
}

// Runs the quick or full scan with a copy of the settings, then picks the next position from the
// status and from whether the user dropped the scan. The settings are copied under FLock so that
// the lock is not held during the scan.
void TKWClientThread::StepScan() {
  ClearCancel();
  {
    std::lock_guard<std::recursive_mutex> L(FClient.JobStateLock());
    FScanOpen = true;
  }
  {
    std::lock_guard<std::mutex> L(FMapLock);
    FPendingMap.clear();
  }
  TItemID Id;
  bool Quick = false;
  TRawFilesCheckersArray Checkers;
  TFSAdaptersList Adapters;
  {
    std::lock_guard<std::recursive_mutex> L(FLock);
    Id = FItemID;
    Quick = FQuickScan;
    Checkers = FCheckers;
    Adapters = FFSAdapters;
  }
  bool Cancel = false;
  TQuickScanDriveResult Status;
  if (Quick)
    Status = FEngine->QuickScanDrive(
        Id, Progress(),
        [this](TFileRunListType Kind, Cardinal Value, const TRunList& Runs) { DriveMap(Kind, Value, Runs); }, Cancel,
        Checkers, Adapters);
  else
    Status = FEngine->ScanDrive(Id, Progress(), Cancel, Checkers, Adapters) ? qsdrOk : qsdrDriveNotFound;
  // From here on a Cancel of the scan page that keeps what was found changes nothing.
  bool CancelledScan = false;
  {
    std::lock_guard<std::recursive_mutex> L(FClient.JobStateLock());
    FScanOpen = false;
    // A cancel with skip keeps what was found, while a cancel without it, or a dropped scan,
    // discards it. With FCancel and FSkip both set and FDropScan clear, this is false and the
    // results are used. The flags are read under the same lock that closes FScanOpen, so a late
    // cancel cannot fall between the two.
    CancelledScan = (FCancel && !FSkip) || FDropScan;
    FDropScan = false;
  }
  if (Terminated()) return;
  TDrives& Drives = *FEngine->Drives();
  // FQuickScan must be cleared before jpScan, because StepScan reads the settings anew and would
  // otherwise run the quick scan again.
  auto FullScan = [this] {
    {
      std::lock_guard<std::recursive_mutex> L(FLock);
      FQuickScan = false;
      FScanMode = 0;
    }
    SetPosition(jpScan);
  };
  switch (Status) {
    case qsdrDriveNotFound:
      Drives.ClearLostVolumes();
      FEngine->ScanResult()->Clear();
      RaiseError(ERROR_DRIVE_NOT_FOUND);
      FNext = jpDevicesPage;
      SetPosition(jpEnumerateDevices);
      break;
    case qsdrNeedFullScan: {
      FEngine->ScanResult()->Clear();
      if (CancelledScan) {
        BackToStart();
        break;
      }
      // The choice depends on the item. A top-level item that is not a lost volume gets a full
      // scan at once, and so does the disk of the only lost volume. With several lost volumes, or
      // for a volume inside a disk, the user must choose again, unless RAW recovery is forced for
      // that inner volume.
      const Integer Index = Drives.GetItemIndexById(Id);
      if (Drives.GetItemParent(Index) < 0 && Drives.GetItemType(Index) != INDEX_LOST_VOLUME) {
        FullScan();
      } else if (Drives.GetItemType(Index) == INDEX_LOST_VOLUME) {
        if (Drives.GetLostVolumesCount() == 1) {
          {
            std::lock_guard<std::recursive_mutex> L(FLock);
            // The id is changed before FullScan, since the next StepScan takes the item to scan
            // from FItemID.
            FItemID = FirstLostVolumeDisk(Drives);
          }
          FullScan();
        } else {
          RaiseError(ERROR_DRIVE_NEED_FULL_SCAN);
          SetPosition(jpLostVolumesPage);
        }
      } else if (FEngine->ForceRAWRecovery()) {
        FullScan();
      } else {
        RaiseError(ERROR_DRIVE_NEED_FULL_SCAN);
        SetPosition(jpDevicesPage);
      }
      break;
    }
    default:
      if (CancelledScan)
        BackToStart();
      else
        SaveAndGoTo(IsClientConnected() ? jpUploadScanResult : jpGetPartitionWeights);
      break;
  }
}

void TKWClientThread::StepWeights() {
  if (IsClientConnected() && FClient.GetClientType() != 14) {
    // The order matters. Resetting before the request keeps a reply that arrives quickly from
    // being wiped out, and checking Terminated after the reset catches an end of the thread whose
    // signal the reset has just erased.
    FContinueEvent->ResetEvent();
    if (Terminated()) return;
    if (!FClient.RequestWeights()) {
      RaiseError(ERROR_NOT_CONNECTED);
      FNeedConnection = true;
      return;
    }
    // Both tables, a dropped connection, a cancel or the end of the thread end the wait.
    FContinueEvent->WaitFor(WAIT_INFINITE);
    if (Terminated()) return;
    bool Both = false;
    {
      std::lock_guard<std::mutex> L(FWeightsLock);
      Both = FLogicalWeights && FPhysicalWeights;
    }
    // A cancel counts only while a table is missing; with both tables here the job goes on. If the
    // wait ended without both and without a cancel, StepAnalyse reports the empty network.
    if (!Both && Cancelled()) {
      BackToStart();
      return;
    }
  } else {
    std::lock_guard<std::mutex> L(FWeightsLock);
    FLogicalWeights = ShippedStream(LOGICAL_NNF);
    FPhysicalWeights = ShippedStream(PHYSICAL_NNF);
  }
  SetPosition(jpAnalysePartitions);
}

void TKWClientThread::StepAnalyse() {
  std::unique_ptr<TMemoryStream> Physical, Logical;
  {
    // Moving the tables out leaves both members null, so each analysis needs StepWeights to fill
    // them again.
    std::lock_guard<std::mutex> L(FWeightsLock);
    Physical = std::move(FPhysicalWeights);
    Logical = std::move(FLogicalWeights);
  }
  if (!Physical || !Logical) {
    RaiseError(ERROR_EMPTY_NEURAL_NETWORK);
    BackToStart();
    return;
  }
  ClearCancel();
  FEngine->SearchPartitions(Physical.get(), Logical.get(), Progress());
  Physical.reset();
  Logical.reset();
  if (Terminated()) return;
  // A cancel with skip keeps the partitions found so far; a plain cancel clears them and returns
  // to the start.
  if (Cancelled() && !Skipped()) {
    FEngine->Partitions()->Clear();
    BackToStart();
  } else if (IsClientConnected()) {
    SaveAndGoTo(jpUploadPartitions);
  } else {
    const bool QuickOrRaw = FEngine->ForceRAWRecovery() || FEngine->Partitions()->DoneQuickScan();
    SaveAndGoTo(QuickOrRaw ? jpBuildFiles : jpPartitionsPage);
  }
}

void TKWClientThread::StepPartitionsPage() {
  if (!PageWait(jpPartitionsPage)) return;
  if (!FAnswer) {
    FEngine->Partitions()->Clear();
    BackToStart();
  } else if (DevicePresent(FEngine->Partitions()->DiskId())) {
    SaveAndGoTo(jpBuildFiles);
  } else {
    RaiseError(ERROR_DRIVE_NOT_FOUND);
    SetPosition(jpPartitionsPage);
  }
}

// The partitions stay in place when the build fails, so the user can choose again on their page. A
// plain cancel takes the same way back as the files page, through FilesPageBack.
void TKWClientThread::StepBuildFiles() {
  ClearCancel();
  bool Cancel = false;
  const bool Built = FEngine->ProcessPartitions(Progress(), Cancel);
  if (Terminated()) return;
  if (!Built) {
    RaiseError(ERROR_DRIVE_NOT_FOUND);
    SetPosition(jpPartitionsPage);
  } else if (Cancelled() && !Skipped()) {
    FilesPageBack();
  } else {
    SaveAndGoTo(IsClientConnected() ? jpUploadFiles : jpFilesPage);
  }
}

// Goes back to the page the user actually came from. After a quick scan or a forced RAW recovery
// no partitions page was shown, so the partitions are dropped too and the job returns to the
// start.
void TKWClientThread::FilesPageBack() {
  FreeFiles();
  if (FEngine->ForceRAWRecovery() || FEngine->Partitions()->DoneQuickScan()) {
    FEngine->Partitions()->Clear();
    BackToStart();
  } else {
    SetPosition(jpPartitionsPage);
  }
}

void TKWClientThread::StepFilesPage() {
  if (!PageWait(jpFilesPage)) return;
  if (!FAnswer)
    FilesPageBack();
  else if (DevicePresent(FEngine->Files()->DiskId()))
    SaveAndGoTo(jpSendToSaveList);
  else {
    RaiseError(ERROR_DRIVE_NOT_FOUND);
    SetPosition(jpFilesPage);
  }
}

void TKWClientThread::StepSendToSaveList() {
  ClearCancel();
  std::shared_ptr<TKWJobExchanges> X = FClient.JobExchanges();
  if (!X) {
    RaiseError(ERROR_NOT_CONNECTED);
    SetPosition(jpFilesPage);
    return;
  }
  const TKWJobExchanges::TOutcome R = X->SendToSaveList(*this);
  if (Terminated()) return;
  switch (R) {
    case TKWJobExchanges::TOutcome::NeedConnection: FNeedConnection = true; break;
    // Done may also come back after a cancel, so Cancelled() decides whether the target page
    // follows or the user returns to the files.
    case TKWJobExchanges::TOutcome::Done: SetPosition(Cancelled() ? jpFilesPage : jpSaveTargetPage); break;
    default: SetPosition(jpFilesPage); break;
  }
}

void TKWClientThread::StepSaveTargetPage() {
  // Comes before the wait, so that a file agreed for an earlier target is not still held while the
  // user chooses a new one.
  LetGoAgreedFile();
  if (!PageWait(jpSaveTargetPage)) return;
  if (!FAnswer)
    SetPosition(jpFilesPage);
  else if (DevicePresent(FEngine->Files()->DiskId()))
    SetPosition(jpSaving);
  else {
    RaiseError(ERROR_DRIVE_NOT_FOUND);
    SetPosition(jpSaveTargetPage);
  }
}

void TKWClientThread::StepSaving() {
  // Checked again although the target page did so, because a saving resumed after a lost
  // connection enters here without passing that page.
  if (!DevicePresent(FEngine->Files()->DiskId())) {
    RaiseError(ERROR_DRIVE_NOT_FOUND);
    SetPosition(jpSaveTargetPage);
    return;
  }
  std::shared_ptr<TKWJobExchanges> X = FClient.JobExchanges();
  if (!X) {
    RaiseError(ERROR_NOT_CONNECTED);
    SetPosition(jpSaveTargetPage);
    return;
  }
  const TKWJobExchanges::TOutcome R = X->SaveFiles(*this);
  // A saving that never made a saver still holds the file agreed.
  LetGoAgreedFile();
  if (Terminated()) return;
  switch (R) {
    case TKWJobExchanges::TOutcome::NeedConnection: {
      // Once the connection is back the saving resumes here: what was saved already is not saved again. No one
      // can be asked then: the session's record alone decides a replacement the user agreed to, which holds
      // only while the file at the name is certainly the very file agreed (a file swapped in meanwhile, or an
      // image this saving made, is kept, and the image goes beside it).
      std::lock_guard<std::recursive_mutex> L(FLock);
      FSaveTarget.SkipSaved = true;
      FNeedConnection = true;
      break;
    }
    case TKWJobExchanges::TOutcome::Done: SetPosition(Cancelled() ? jpSaveTargetPage : jpDonePage); break;
    default: SetPosition(jpSaveTargetPage); break;
  }
}

void TKWClientThread::StepDonePage() {
  if (!PageWait(jpDonePage)) return;
  // A positive answer leads back to the files for another selection, a negative one to the target
  // page with the same selection.
  SetPosition(FAnswer ? jpFilesPage : jpSaveTargetPage);
}

void TKWClientThread::StepSearchLostVolumes() {
  if (FClient.GetClientType() == 12) {
    SetPosition(jpScan);
    return;
  }
  ClearCancel();
  TItemID Id;
  {
    std::lock_guard<std::recursive_mutex> L(FLock);
    Id = FItemID;
  }
  TDrives& Drives = *FEngine->Drives();
  // The search starts only when the disk is present. Its false result may also come from the
  // thread ending, hence the Terminated check before any error is raised.
  if (!DevicePresent(Id) || !FEngine->LostVolumesSearch(Id, Progress())) {
    if (Terminated()) return;
    RaiseError(ERROR_DRIVE_NOT_FOUND);
    SetPosition(jpDevicesPage);
    return;
  }
  if (Terminated()) return;
  if (Cancelled() && !Skipped()) {
    Drives.ClearLostVolumes();
    FNext = jpDevicesPage;
    SetPosition(jpEnumerateDevices);
  } else if (Drives.GetLostVolumesCount() > 0) {
    SaveAndGoTo(jpLostVolumesPage);
  } else {
    {
      std::lock_guard<std::recursive_mutex> L(FLock);
      // With no lost volume found, the job turns to a full scan of the same disk, as FItemID is
      // left unchanged.
      FQuickScan = false;
      FScanMode = 0;
    }
    SetPosition(jpScan);
  }
}

void TKWClientThread::StepLostVolumesPage() {
  if (!PageWait(jpLostVolumesPage)) return;
  if (!FAnswer) {
    // Turning down the found volumes removes them from the list before the drives are enumerated
    // again, and the job then returns to the devices page.
    FEngine->Drives()->ClearLostVolumes();
    FNext = jpDevicesPage;
    SetPosition(jpEnumerateDevices);
    return;
  }
  TItemID Id;
  {
    std::lock_guard<std::recursive_mutex> L(FLock);
    Id = FItemID;
  }
  if (DevicePresent(Id)) {
    SetPosition(jpScan);
  } else {
    RaiseError(ERROR_DRIVE_NOT_FOUND);
    SetPosition(jpLostVolumesPage);
  }
}

}  // namespace kw
