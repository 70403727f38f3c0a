#include "engine/jobs/KWClientThreadExchanges.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/jobs/KWClient.h"
#include "engine/jobs/KWClientToSaveList.h"
#include "engine/files/KWFilesProcessing.h"
#include "engine/session/KWZLibStreams.h"
#include "net/KWFileTransfereClientConnection.h"

namespace kw {

namespace {

constexpr Integer SESSION_PART_BUFFER = 65535;
constexpr Integer TOSAVE_LIST_BUFFER = 4086;
constexpr Integer SAVE_LOG_REPLY_BUFFER = 65536;
constexpr Integer SESSION_PART_ZLIB_LEVEL = 9;
constexpr Integer SAVE_LOG_WAIT_MS = 500;

bool ClientConnected(TKWClientThread& Job) { return Job.Client().IsClientConnected(); }

TKWClientConnection* Connection(TKWClientThread& Job) { return Job.Client().GetConnection(); }

std::unique_ptr<TOutStream> OpenOutStream(TKWClientThread& Job, bool DoNotCompress, Integer BufferSize,
                                          const void* Info, Integer InfoSize, Integer Kind) {
  if (!ClientConnected(Job)) return nullptr;
  Job.Client().LockConnection();
  std::unique_ptr<TOutStream> Out;
  try {
    if (TKWClientConnection* C = Connection(Job)) Out = C->CreateOutStream(true, DoNotCompress, BufferSize, Info, InfoSize, Kind);
  } catch (...) {
    Job.Client().UnlockConnection();
    throw;
  }
  Job.Client().UnlockConnection();
  return Out;
}

}  // namespace

// ---- Pieces --------------------------------------------------------------------------------------

std::string GuidText(const TGUID& Id) {
  char s[39];
  std::snprintf(s, sizeof s, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(Id.D1), unsigned(Id.D2),
                unsigned(Id.D3), Id.D4[0], Id.D4[1], Id.D4[2], Id.D4[3], Id.D4[4], Id.D4[5], Id.D4[6], Id.D4[7]);
  return s;
}

TGuidField MakeGuidField(const TGUID& Id) {
  TGuidField F;
  std::memset(&F, 0, sizeof F);
  const std::string s = GuidText(Id);
  F.Length = Byte(s.size());
  std::memcpy(F.Text, s.data(), s.size());
  return F;
}

std::vector<Byte> SessionPartBody(Byte Content, const std::vector<Byte>& Data) {
  if (Data.size() > 0xFFFFFFFFu) throw EStreamError("Session part too large");
  TMemoryStream Body;
  TSessionPartHeader H{0, Content, 1, 0, 0};
  Body.WriteBuffer(&H, sizeof H);
  {
    TZCompressionStream Z(Body, SESSION_PART_ZLIB_LEVEL);
    for (size_t at = 0; at < Data.size();) {
      const Integer n = Integer(std::min<size_t>(Data.size() - at, 1 << 20));
      if (Z.Write(Data.data() + at, n) != n) throw EStreamError("Write Error");
      at += size_t(n);
    }
    if (!Z.Finish()) throw EStreamError("Write Error");
  }
  std::vector<Byte> B = Body.Data();
  if (B.size() - sizeof H > 0xFFFFFFFFu) throw EStreamError("Session part too large");
  H.ZLength = Cardinal(B.size() - sizeof H);
  H.Length = Cardinal(Data.size());
  std::memcpy(B.data(), &H, sizeof H);
  return B;
}

bool SendStream(std::unique_ptr<TOutStream> Out, const std::vector<Byte>& Body, Integer Step,
                const TEngineProgress& Progress, const std::function<bool()>& Terminated) {
  const Int64 Total = Int64(Body.size()) + 1;
  auto Report = [&](Int64 Pos) {
    bool Cancel = false;
    if (Progress) Progress(Step, Total, Pos, {}, Cancel);
    return !Cancel;
  };
  auto Send = [&](const Byte* P, Integer N) {
    return Out->Write(P, N) == N && Out->FlushBuffers() && !(Terminated && Terminated());
  };
  if (!Report(0)) return false;
  size_t at = 0;
  while (Body.size() - at > size_t(SESSION_PART_CHUNK - 1)) {
    if (!Send(Body.data() + at, SESSION_PART_CHUNK)) return false;
    at += SESSION_PART_CHUNK;
    if (!Report(Total - Int64(Body.size() - at))) return false;
  }
  if (at < Body.size() && !Send(Body.data() + at, Integer(Body.size() - at))) return false;
  if (!Report(Total - 1)) return false;
  Out.reset();  // ends the stream
  return Report(Total);
}

// ---- Session parts -------------------------------------------------------------------------------

TErrorCode TKWServerExchanges::UploadPart(TKWClientThread& Job, Integer Part) {
  static constexpr Integer Steps[] = {0, 31, 32, 33, 34};
  if (Part < 1 || Part > 4) return ERROR_WRITE_REPORT_FAILED;
  Job.ClearCancel();
  TEngine* E = Job.GetEngine();
  const TStaticLeaf* Node = nullptr;
  if (E) Node = Part == 1 ? static_cast<const TStaticLeaf*>(E->Drives())
                : Part == 2 ? static_cast<const TStaticLeaf*>(E->ScanResult())
                : Part == 3 ? static_cast<const TStaticLeaf*>(E->Partitions())
                            : static_cast<const TStaticLeaf*>(E->Files());
  const Byte Content = (Part == 1 || Part == 3) ? 1 : 2;
  const TSessionPartInfo Info{Content, Part};
  std::unique_ptr<TOutStream> Out = OpenOutStream(Job, true, SESSION_PART_BUFFER, &Info, sizeof Info,
                                                  STREAM_KIND_SESSION_PART);
  if (!Out) return ERROR_NOT_CONNECTED;
  std::vector<Byte> Body;
  try {
    if (!Node) throw Exception("no such part");
    TMemoryStream Data;
    if (Content == 1) {
      TStaticWriter W(Data);
      W.Write(*Node);
    } else {
      TStaticReport R;
      Node->WriteReport(R);
      R.SaveToStream(Data);
    }
    Body = SessionPartBody(Content, Data.Data());
  } catch (const std::exception&) {
    return ERROR_WRITE_REPORT_FAILED;
  }
  if (!SendStream(std::move(Out), Body, Steps[Part], Job.Progress(), [&] { return Job.Terminated(); }))
    return ERROR_CONNECTION_LOST;
  return 0;
}

// ---- To Save List --------------------------------------------------------------------------------

TKWJobExchanges::TOutcome TKWServerExchanges::SendToSaveList(TKWClientThread& Job) {
  Job.ClearCancel();
  TEngine* E = Job.GetEngine();
  TFiles* Files = E ? E->Files() : nullptr;
  if (!Files) {
    Job.RaiseError(ERROR_STORING_TO_SAVE_LIST);
    return TOutcome::Failed;
  }
  TToSaveListInfo Info;
  std::memset(&Info, 0, sizeof Info);
  Info.FilesId = MakeGuidField(Files->FilesId());
  Info.FilesSize = Files->GetCFilesSize();
  std::unique_ptr<TOutStream> Out = OpenOutStream(Job, true, TOSAVE_LIST_BUFFER, &Info, sizeof Info,
                                                  STREAM_KIND_TOSAVE_LIST);
  if (!Out) return TOutcome::NeedConnection;
  TOutStreamAdapter S(*Out);
  TKWToSaveListWriter W;
  TErrorCode R = W.StoreList(S, *Files, Job.Progress(), false);
  if (R != 0) {
    Out.reset();
    if (Job.Cancelled()) return TOutcome::Cancelled;
    if (!ClientConnected(Job)) R = ERROR_CONNECTION_LOST;
    Job.RaiseError(R);
    return R == ERROR_CONNECTION_LOST ? TOutcome::NeedConnection : TOutcome::Failed;
  }
  if (!Out->FlushBuffers()) {
    Out.reset();
    Job.RaiseError(ERROR_CONNECTION_LOST);
    return TOutcome::NeedConnection;
  }
  if (W.Canceled() || Job.Cancelled()) {
    // The list was abandoned: the server drops what it received, as it does when the link that did not take
    // this packet ends.
    if (ClientConnected(Job))
      if (TKWClientConnection* C = Connection(Job))
        (void)C->PostPacket(CreatePacket(PACKET_TOSAVE_LIST_ABANDONED, nullptr, 0));
    Out.reset();
    return TOutcome::Cancelled;
  }
  Out.reset();
  return TOutcome::Done;
}

// ---- Saving --------------------------------------------------------------------------------------

void TKWServerExchanges::AddSaveLogBytes(const void* Data, Integer Size) {
  if (Size <= 0) return;
  {
    std::lock_guard<std::recursive_mutex> L(FSaverLock);
    FSaveLogIn.insert(FSaveLogIn.end(), static_cast<const Byte*>(Data), static_cast<const Byte*>(Data) + Size);
  }
  std::lock_guard<std::mutex> L(FWaitLock);
  FMoreBytes = true;
  FContinue.notify_all();
}

void TKWServerExchanges::AddSavingTotals(Int64 Size, Integer Files) {
  FSavingInfo.IncTotalSizeToSave(Size);
  FSavingInfo.IncTotalFilesToSave(Files);
}

void TKWServerExchanges::ForceClose() {
  std::lock_guard<std::recursive_mutex> L(FSaverLock);
  if (FSaver) FSaver->ForceClose();
}

std::string TKWServerExchanges::LastError() {
  std::lock_guard<std::recursive_mutex> L(FSaverLock);
  return FSaver ? FSaver->LastError() : FLastError;
}

// The replies to the server's save log. Those from the first ended file not yet durable on are held, in
// order, each with the number of files ended when it was made: the server records a file as saved from its
// reply, so none goes out before the file is on the disk (in a named image). Held here, never in the
// writer's buffer, which may flush by itself. A reply the link did not take is one the server never
// records: from then on the saving goes on only over a new link.
class TKWServerExchanges::TReplies {
public:
  explicit TReplies(TOutStream& Out) : FOut(Out), FAdapter(Out) { FLost = FWriter.CreateSaveLog(FAdapter) != 0; }
  void Add(const TSaveLogRecord& Rec, Byte Command, Integer FilesEnded) {
    if (Command == slcEndFile || !FHeld.empty()) FHeld.push_back({Rec, FilesEnded});
    else Send(Rec);
  }
  // Sends the replies of the first Durable files ended, and what follows them up to the next file's end.
  void Release(Integer Durable) {
    if (FHeld.empty() || FHeld.front().FilesEnded > Durable) return;
    for (; !FHeld.empty() && FHeld.front().FilesEnded <= Durable; FHeld.pop_front()) Send(FHeld.front().Rec);
    Flush();
  }
  void Flush() {
    if (!FWriter.FlushBuffers() || !FOut.FlushBuffers()) FLost = true;
  }
  void Close() {
    Flush();
    FWriter.CloseSaveLog();
  }
  // Some reply did not reach the link.
  bool Lost() const { return FLost; }

private:
  struct THeld {
    TSaveLogRecord Rec;
    Integer FilesEnded;
  };
  TOutStream& FOut;
  TOutStreamAdapter FAdapter;
  void Send(const TSaveLogRecord& Rec) {
    if (!FLost && !FWriter.WriteLogRecord(Rec)) FLost = true;
  }

  TSaveLogWriter FWriter;
  std::deque<THeld> FHeld;
  bool FLost = false;
};

void TKWServerExchanges::MakeSaver(TKWClientThread& Job, const TKWSaveTarget& Target, const TEngineProgress& Progress) {
  std::lock_guard<std::recursive_mutex> L(FSaverLock);
  FSaver = std::make_unique<TFilesSaver>();
  FSaver->SetCanceled(&FSaverCancel);
  FSaver->SetResolveDupNames(Target.ResolveDupNames);
  FSaver->SetSkipSaved(Target.SkipSaved);
  FSaver->SetReplaceImage(Job.HandOverAgreedFile());
  FSaver->SetOnCreateError(FOnCreateError);
  FSaver->SetOnSaveError(FOnSaveError);
  FSaver->SetOnProgress([this, Progress](Integer Step, Int64 Max, Int64 Pos, const std::u16string& Text,
                                         bool& Cancel) {
    Progress(Step, Max, Pos, Text, Cancel);
    if (Cancel) FSaverCancel = true;
  });
  // A continued saving goes on with what the earlier runs recorded in the session.
  if (Target.Direction == sdDMG)
    FSaver->SetDMGRecord(TDMGSavingRecord::FromBytes(Job.SavingRecord()),
                         [&Job](const TDMGSavingRecord& R) { Job.RecordSaving(R.Bytes()); });
  if (FOnSaverMade) FOnSaverMade(*FSaver);
}

void TKWServerExchanges::FreeSaver() {
  std::lock_guard<std::recursive_mutex> L(FSaverLock);
  if (FSaver) FLastError = FSaver->LastError();
  FSaver.reset();
}

TErrorCode TKWServerExchanges::OpenStorage(TKWClientThread& Job,
                                           std::unique_ptr<net::TKWFileTransfereClientConnection>& Storage) {
  TErrorCode rc = ERROR_NOT_CONNECTED;
  if (ClientConnected(Job)) {
    Job.Client().LockConnection();
    if (TKWClientConnection* C = Connection(Job)) rc = C->OpenFTConnection(Storage);
    Job.Client().UnlockConnection();
  }
  if (rc == 0) rc = Storage->Open(false);
  if (rc == 0) FSaver->SetRemoteStorage(Storage.get());
  return rc;
}

Integer TKWServerExchanges::NextCommand(TSaveLogRecord& Rec) {
  std::lock_guard<std::recursive_mutex> L(FSaverLock);
  if (FSaveLogInPos >= FSaveLogIn.size()) return 0;
  const Integer N = TSaveLogReader::ReadLogRecordFromBuffer(FSaveLogIn.data() + FSaveLogInPos,
                                                            Integer(FSaveLogIn.size() - FSaveLogInPos), Rec);
  if (N > 0) {
    FSaveLogInPos += size_t(N);
  } else if (N == 0 && FSaveLogInPos > 0) {
    FSaveLogIn.erase(FSaveLogIn.begin(), FSaveLogIn.begin() + std::ptrdiff_t(FSaveLogInPos));
    FSaveLogInPos = 0;
  }
  return N;
}

bool TKWServerExchanges::ImageNotFinished(const TKWSaveTarget& Target, TErrorCode Result) {
  if (Target.Direction != sdDMG || Result != ERROR_DMG_WRITE_FAILED) return false;
  // The page says why when no image took a name; else the images named are listed, and this says why the
  // saving stopped.
  if (FSavingInfo.GetImageFailure().empty()) FSavingInfo.SetStopped(FSaver->LastError());
  return true;
}

void TKWServerExchanges::Interrupted(TErrorCode Result, bool DiskFailed, bool Cancelled) {
  // Every chosen file ends counted or listed, whatever stopped the saving.
  std::lock_guard<std::recursive_mutex> L(FSaverLock);
  FSaver->SavingInterrupted(Result == ERROR_CONNECTION_LOST ? std::string("the connection to the server was lost")
                            : DiskFailed                   ? std::string("the target's disk failed")
                            : Cancelled                    ? std::string("the saving was cancelled")
                                                           : "the saving stopped: " + GetErrorString(Result));
}

TKWJobExchanges::TOutcome TKWServerExchanges::SaveFiles(TKWClientThread& Job) {
  FSavingInfo.Clear();
  {
    std::lock_guard<std::recursive_mutex> L(FSaverLock);
    FSaveLogIn.clear();
    FSaveLogInPos = 0;
  }
  TEngine* E = Job.GetEngine();
  TFiles* Files = E ? E->Files() : nullptr;
  const Integer Index = Files ? E->Drives()->GetItemIndexById(Files->DiskId()) : -1;
  if (Index < 0 || !E->Drives()->IsDeviceAvailableForRead(Files->DiskId())) {
    Job.RaiseError(ERROR_DRIVE_NOT_FOUND);
    return TOutcome::Failed;
  }
  Job.ClearCancel();
  FSaverCancel = false;
  TDiskStream Disk(E->Drives(), Index);
  Disk.pCancel = &FSaverCancel;
  const TKWSaveTarget Target = Job.SaveTarget();
  // A saving to the server's storage goes through the session's remote-storage connection, opened here and
  // freed after the saver.
  std::unique_ptr<net::TKWFileTransfereClientConnection> Storage;
  if (const std::optional<TOutcome> NotStarted = StartSaver(Job, Target, Disk, *Files, Storage)) return *NotStarted;
  Job.Client().BeginSaving();
  std::unique_ptr<TOutStream> Out = OpenReplies(Job, *Files, Target);
  if (!Out) {
    Job.Client().EndSaving();
    FreeSaver();
    return TOutcome::NeedConnection;
  }
  TReplies Replies(*Out);
  TSavingRun Run;
  FollowSaveLog(Job, Replies, Run);
  return EndSaving(Job, Target, Replies, std::move(Out), Run);
}

std::optional<TKWJobExchanges::TOutcome> TKWServerExchanges::StartSaver(
    TKWClientThread& Job, const TKWSaveTarget& Target, TDiskStream& Disk, TFiles& Files,
    std::unique_ptr<net::TKWFileTransfereClientConnection>& Storage) {
  MakeSaver(Job, Target, Job.Progress());
  if (Target.Direction == sdFTC)
    if (const TErrorCode rc = OpenStorage(Job, Storage)) {
      FreeSaver();
      Storage.reset();
      Job.RaiseError(rc);
      return TOutcome::Failed;
    }
  if (const TErrorCode S = FSaver->StartSaving(&Disk, Disk.BytesPerSector(), &FSavingInfo, &Files, Target.Target,
                                               Target.Passive, Target.Target, Target.Direction)) {
    const bool Cancelled = FSaverCancel || Job.Cancelled();
    if (!Cancelled) Job.RaiseError(S);
    FreeSaver();
    return Cancelled ? TOutcome::Cancelled : TOutcome::Failed;
  }
  return std::nullopt;
}

std::unique_ptr<TOutStream> TKWServerExchanges::OpenReplies(TKWClientThread& Job, TFiles& Files,
                                                            const TKWSaveTarget& Target) {
  TSaveLogInfo Info;
  std::memset(&Info, 0, sizeof Info);
  Info.FilesId = MakeGuidField(Files.FilesId());
  Info.SkipSaved = Target.SkipSaved ? 1 : 0;
  std::unique_ptr<TOutStream> Out =
      OpenOutStream(Job, false, SAVE_LOG_REPLY_BUFFER, &Info, sizeof Info, STREAM_KIND_SAVE_LOG_REPLY);
  if (!Out) return nullptr;
  bool Cancel = false;
  Job.Progress()(EP_KW_SERVER_PREPARING_FOR_SAVING_STEP, 100, 0, {}, Cancel);
  return Out;
}

bool TKWServerExchanges::Commit(TKWClientThread& Job, TReplies& Replies, TSavingRun& Run, bool Wait) {
  Integer Durable = 0;
  const TErrorCode Kept = Wait ? FSaver->WaitDurable(Durable) : FSaver->AskDurable(Durable);
  if (ClientConnected(Job)) Replies.Release(Durable);
  if (Kept != 0 && !Run.DiskFailed) {
    Run.DiskFailed = true;
    Run.Result = Kept;
    Job.RaiseError(Kept);
  }
  return Kept == 0;
}

void TKWServerExchanges::FollowSaveLog(TKWClientThread& Job, TReplies& Replies, TSavingRun& Run) {
  for (;;) {
    if (Job.Cancelled()) FSaverCancel = true;
    TSaveLogRecord Rec{};
    const Integer N = NextCommand(Rec);
    if (!ClientConnected(Job) || Replies.Lost()) {
      Run.Result = ERROR_CONNECTION_LOST;
      Job.RaiseError(Run.Result);
      return;
    }
    if (N == 0) {
      if (!Commit(Job, Replies, Run, true)) return;
      Replies.Flush();
      if (Job.Terminated() || FSaverCancel) return;
      std::unique_lock<std::mutex> L(FWaitLock);
      FContinue.wait_for(L, std::chrono::milliseconds(SAVE_LOG_WAIT_MS), [&] { return FMoreBytes; });
      FMoreBytes = false;
      continue;
    }
    if (N < 0) {
      Run.Result = ERROR_READING_SAVELOGRECORD;
      Job.RaiseError(Run.Result);
      return;
    }
    const Byte Command = Rec.Command;
    Run.Result = FSaver->PerformCommand(Command, Rec, Rec.ServerValue);
    Replies.Add(Rec, Command, FSaver->FilesEnded());
    if (Run.Result != 0 && !FSaverCancel) {
      // On a disk known to have failed, the failure is the disk's: told once, as any failed sync.
      if (Commit(Job, Replies, Run, false)) Job.RaiseError(Run.Result);
      return;
    }
    if (Command == slcEndOfSaving) {
      Run.Ended = true;
      return;
    }
    // Files that ended are confirmed once durable, so that a link lost later does not make a saving that
    // skips saved files save them again, and the server never records a file the disk may not keep.
    if (!Commit(Job, Replies, Run, false)) return;
    if (FSaverCancel || Job.Cancelled() || Job.Terminated()) return;
  }
}

TKWJobExchanges::TOutcome TKWServerExchanges::EndSaving(TKWClientThread& Job, const TKWSaveTarget& Target,
                                                        TReplies& Replies, std::unique_ptr<TOutStream> Out,
                                                        TSavingRun& Run) {
  const bool Cancelled = FSaverCancel || Job.Cancelled();
  if (!Run.Ended) Interrupted(Run.Result, Run.DiskFailed, Cancelled);
  // Whatever ended the saving, its counts say only what is on the disk. Outside FSaverLock: the wait for the
  // disk may be long, and a Cancel meanwhile takes that lock.
  (void)Commit(Job, Replies, Run, true);
  FSaver->EndSyncs();
  Replies.Close();
  Out.reset();
  // The server did not get every reply: what it lacks is found saved when the saving goes on over a new link.
  if (Replies.Lost() && Run.Result == 0 && !Run.DiskFailed && !Cancelled) {
    Run.Result = ERROR_CONNECTION_LOST;
    Run.Ended = false;
    Job.RaiseError(Run.Result);
  }
  Job.Client().EndSaving();
  if (Run.DiskFailed) FSavingInfo.SetStopped(FSaver->LastError());
  const bool ImageFailed = ImageNotFinished(Target, Run.Result);
  FreeSaver();
  if (Job.Terminated()) return TOutcome::Terminated;
  // A failed disk, or an image not finished, was told at once; the done page then says what the target kept.
  if ((Run.DiskFailed || ImageFailed) && !Cancelled) return TOutcome::Done;
  if (Run.Result == 0 && Run.Ended && !Cancelled) return TOutcome::Done;
  if (Cancelled) return TOutcome::Cancelled;
  return Run.Result == ERROR_CONNECTION_LOST ? TOutcome::NeedConnection : TOutcome::Failed;
}

}  // namespace kw
