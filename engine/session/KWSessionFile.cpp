/*
 * Saves a recovery session to disk and brings it back. A save writes header, engine tree and
 * optional record into a temporary file and renames it over the previous session, so a save that
 * fails before the rename leaves the old file untouched. Loading goes header, position check,
 * tree, then the trees the resume point cannot use are dropped and the record is fetched from the
 * file's end. Between saves the position and session id are patched in place at their fixed
 * offsets. Errors leave as codes or result values: exceptions from the streams are caught here.
 */
#include "engine/session/KWSessionFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/scan/KWEngineProgress.h"
#include "engine/session/KWZLibStreams.h"

namespace kw {

namespace {

// The tree writer's and reader's progress as the job's progress of one step.
TProgressEvent TreeProgress(const TEngineProgress& Progress, Integer Step) {
  if (!Progress) return {};
  // Progress is captured by reference, so the event must not outlive the caller's object; both
  // users keep it within their own call.
  return [&Progress, Step](Int64 Total, Int64 Current, bool& Cancel) { Progress(Step, Total, Current, u"", Cancel); };
}

bool IsSessionMagic(const char* Magic) {
  return std::memcmp(Magic, SESSION_FILE_MAGIC_V5, SESSION_FILE_MAGIC_SIZE) == 0 ||
         std::memcmp(Magic, SESSION_FILE_MAGIC_V4, SESSION_FILE_MAGIC_SIZE) == 0;
}

// Writes Value at Offset of an existing session file whose magic is known; every error is ignored.
void PatchHeaderField(const std::string& FileName, Int64 Offset, int32_t Value) {
  try {
    if (FileName.empty()) return;
    TFileStream64 F(FileName, fmOpenReadWrite | fmShareDenyNone);
    char Magic[SESSION_FILE_MAGIC_SIZE];
    // Without this check a wrong path could get four bytes overwritten in an unrelated file. Both
    // versions keep the two fields at the same offsets, so one patch serves v4.0 and v5.0.
    if (F.Read64(Magic, sizeof Magic) != Int64(sizeof Magic) || !IsSessionMagic(Magic)) return;
    if (F.Seek64(Offset, soFromBeginning) != Offset) return;
    F.Write64(&Value, sizeof Value);
  } catch (...) {
  }
}

void RemoveQuietly(const std::string& FileName) { ::unlink(FileName.c_str()); }

// Makes a rename in Folder durable. Some file systems refuse fsync on a folder; the rename stands anyway.
void SyncFolder(const std::string& Folder) {
  // A session name without a slash has an empty parent path, which stands for the current folder.
  const int Fd = ::open(Folder.empty() ? "." : Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return;
  ::fsync(Fd);
  ::close(Fd);
}

}  // namespace

// ---- Header and tree -------------------------------------------------------------------------------------

TErrorCode ReadSessionHeader(TStream& Stream, Integer& JobPosition, Integer& SessionId, std::string& Description) {
  // The outputs are cleared first, so a file rejected at its magic leaves zeros and an empty text,
  // not the caller's old values.
  JobPosition = 0;
  SessionId = 0;
  Description.clear();
  char Magic[SESSION_FILE_MAGIC_SIZE];
  try {
    if (Stream.Read(Magic, SESSION_FILE_MAGIC_SIZE) != SESSION_FILE_MAGIC_SIZE) return ERROR_INVALID_SESSION_FILE;
  } catch (...) {
    return ERROR_INVALID_SESSION_FILE;
  }
  const bool V5 = std::memcmp(Magic, SESSION_FILE_MAGIC_V5, SESSION_FILE_MAGIC_SIZE) == 0;
  if (!V5 && std::memcmp(Magic, SESSION_FILE_MAGIC_V4, SESSION_FILE_MAGIC_SIZE) != 0) return ERROR_INVALID_SESSION_FILE;
  // From here the file is known to be a session, so a failed read counts as a load failure, not as
  // an invalid file.
  try {
    JobPosition = StreamReadInteger(Stream);
    SessionId = StreamReadInteger(Stream);
    if (V5) Description = StreamReadString(Stream);
  } catch (...) {
    return ERROR_LOAD_JOB_FILE_FAILED;
  }
  return 0;
}

TErrorCode WriteSessionHeader(TStream& Stream, Integer JobPosition, const std::string& Description,
                              Integer SessionId) {
  try {
    // Writes 28 bytes: the array's terminating null is left out, as the reader expects the
    // position right after the magic.
    Stream.WriteBuffer(SESSION_FILE_MAGIC_V5, SESSION_FILE_MAGIC_SIZE);
    StreamWriteInteger(Stream, JobPosition);
    StreamWriteInteger(Stream, SessionId);
    StreamWriteString(Stream, Description);
  } catch (...) {
    return ERROR_SAVE_JOB_FILE_FAILED;
  }
  return 0;
}

TErrorCode ReadSessionTree(TStream& Stream, std::unique_ptr<TEngine>& Engine, const TEngineProgress& Progress,
                           bool* Cancelled) {
  // The caller's previous engine is freed before reading, so any failure leaves the pointer empty.
  Engine.reset();
  if (Cancelled) *Cancelled = false;
  try {
    const Byte Flag = StreamReadByte(Stream);
    // Declared ahead of the buffer and reader that draw on it, so it is destroyed after them. It
    // stays empty for a plainly stored tree, and the buffer then reads the stream itself.
    std::unique_ptr<TZDecompressionStream> Z;
    if (Flag == SESSION_TREE_DEFLATED) Z = std::make_unique<TZDecompressionStream>(Stream);
    TBufferedFileStream Buffered(Z ? static_cast<TStream&>(*Z) : Stream);
    TStaticReader Reader(Buffered, TreeProgress(Progress, EP_LOADING_STATE));
    std::unique_ptr<TStaticTree> Root = Reader.Read();
    // Tested before the root, because a cancelled read may have no usable root and must still be
    // told apart from a damaged file.
    if (Reader.Cancelled()) {
      if (Cancelled) *Cancelled = true;
      return ERROR_LOAD_JOB_FILE_FAILED;
    }
    if (!Root || &Root->GetStaticClass() != &TEngine::Class) return ERROR_LOAD_JOB_FILE_FAILED;
    auto* E = dynamic_cast<TEngine*>(Root.get());
    if (!E || !E->Drives() || !E->ScanResult() || !E->Partitions() || !E->Files())
      return ERROR_LOAD_JOB_FILE_FAILED;  // the job relies on all four trees
    // Ownership passes from the base-class pointer to the engine pointer; nothing between the two
    // statements can throw, so the object is neither lost nor freed twice.
    Root.release();
    Engine.reset(E);
  } catch (...) {
    Engine.reset();
    return ERROR_LOAD_JOB_FILE_FAILED;
  }
  return 0;
}

TErrorCode WriteSessionTree(TStream& Stream, const TEngine& Engine, const TEngineProgress& Progress,
                            bool* Cancelled) {
  if (Cancelled) *Cancelled = false;
  try {
    // The flag goes to the outer stream uncompressed, since the reader needs it before it knows
    // whether to inflate.
    StreamWriteByte(Stream, SESSION_TREE_DEFLATED);
    TZCompressionStream Z(Stream, SESSION_TREE_ZLIB_LEVEL);
    bool WasCancelled = false;
    {
      TBufferedWriteStream Buffered(Z);
      TStaticWriter Writer(Buffered, TreeProgress(Progress, EP_SAVING_STATE));
      Writer.Write(Engine);
      WasCancelled = Writer.Cancelled();
      if (WasCancelled)
        Buffered.DiscardBufferedData();
      else if (!Buffered.Flush())
        return ERROR_SAVE_JOB_FILE_FAILED;
    }
    // A cancel returns 0, the same code as success, so a caller that can be cancelled must pass
    // Cancelled and test it. The deflate stream is not finished on this path.
    if (WasCancelled) {
      if (Cancelled) *Cancelled = true;
      return 0;
    }
    // Finish comes after the inner block has flushed the buffer; ending the deflate stream earlier
    // would cut off the last part of the tree.
    if (!Z.Finish()) return ERROR_SAVE_JOB_FILE_FAILED;
  } catch (...) {
    return ERROR_SAVE_JOB_FILE_FAILED;
  }
  return 0;
}

TErrorCode ReadSessionFileHeader(const std::string& FileName, Integer& JobPosition, Integer& SessionId,
                                 std::string& Description) {
  JobPosition = 0;
  SessionId = 0;
  Description.clear();
  try {
    TFileStream64 F(FileName, fmOpenRead | fmShareDenyNone);
    // A file that cannot be opened gives 40027 through the catch, while one that opens with an
    // unknown magic gives 40029.
    return ReadSessionHeader(F, JobPosition, SessionId, Description);
  } catch (...) {
    return ERROR_LOAD_JOB_FILE_FAILED;
  }
}

// ---- Names -----------------------------------------------------------------------------------------------

std::string SessionFileNameFor(const std::string& FileOrFolder, Integer SessionId) {
  // With session id 7, "/a/b/" becomes "/a/b/7.kwb" and an empty name becomes "7.kwb"; "/a/b" is
  // taken as the file itself.
  if (!FileOrFolder.empty() && FileOrFolder.back() != '/') return FileOrFolder;
  return FileOrFolder + std::to_string(SessionId) + SESSION_FILE_EXT;
}

// "/a/s.kwb" becomes "/a/~s.kwb". Staying in the same folder matters because rename cannot move a
// file across file systems.
std::string SessionTempFileName(const std::string& SessionFile) {
  const size_t Slash = SessionFile.rfind('/');
  if (Slash == std::string::npos) return "~" + SessionFile;
  return SessionFile.substr(0, Slash + 1) + "~" + SessionFile.substr(Slash + 1);
}

// ---- The saving's record ---------------------------------------------------------------------------------

namespace {

constexpr size_t RECORD_MAGIC_SIZE = sizeof SESSION_RECORD_MAGIC - 1;

// Lays out record, count in four bytes with the lowest first, then the magic. The count follows
// the record so that a reader can start from the file's end: a 258-byte record gives the count
// bytes 2, 1, 0, 0 and a trailer of 258 + 4 + 8 = 270 bytes.
std::string RecordTrailer(const std::string& Record) {
  std::string Out = Record;
  const UInt64 N = Record.size();
  for (int i = 0; i < 4; ++i) Out += char(Byte(N >> (8 * i)));
  Out.append(SESSION_RECORD_MAGIC, RECORD_MAGIC_SIZE);
  return Out;
}

bool WriteAll(int Fd, const std::string& Bytes) {
  // write may take fewer bytes than asked, so the loop continues from Done. An interrupted call is
  // repeated; a result of zero counts as failure, which keeps the loop from spinning.
  for (size_t Done = 0; Done < Bytes.size();) {
    const ssize_t W = ::write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (W < 0 && errno == EINTR) continue;
    if (W <= 0) return false;
    Done += size_t(W);
  }
  return true;
}

}  // namespace

bool AppendSessionRecord(const std::string& FileName, const std::string& Record) {
  // There is no O_CREAT, so the session file must already exist. O_APPEND puts the bytes at the
  // current end, and a symbolic link as the last path part is refused.
  const int Fd = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0) return false;
  // One write: a process killed meanwhile leaves the earlier record last, or this one.
  const bool Ok = WriteAll(Fd, RecordTrailer(Record)) && ::fsync(Fd) == 0;
  // close stands first so that the descriptor is released even when the write or flush failed.
  return ::close(Fd) == 0 && Ok;
}

std::string ReadSessionRecord(const std::string& FileName) {
  const int Fd = ::open(FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0) return {};
  std::string Out;
  struct stat St {};
  char Tail[4 + RECORD_MAGIC_SIZE];
  // The smallest file that can hold a trailer: 36 header bytes plus 12 for count and magic, 48 in
  // all.
  const off_t Least = off_t(sizeof(TSessionFileHeader) + sizeof Tail);
  if (::fstat(Fd, &St) == 0 && St.st_size >= Least &&
      ::pread(Fd, Tail, sizeof Tail, St.st_size - off_t(sizeof Tail)) == ssize_t(sizeof Tail) &&
      std::memcmp(Tail + 4, SESSION_RECORD_MAGIC, RECORD_MAGIC_SIZE) == 0) {
    UInt64 N = 0;
    for (int i = 0; i < 4; ++i) N |= UInt64(Byte(Tail[i])) << (8 * i);
    // Keeps a damaged count from reaching into the header or asking for a huge buffer. In a
    // 1000-byte file N may be at most 952, which starts the record at 1000 - 12 - 952 = 36, right
    // behind the header.
    if (N <= UInt64(St.st_size - Least)) {
      Out.resize(size_t(N));
      if (::pread(Fd, Out.data(), Out.size(), St.st_size - off_t(sizeof Tail) - off_t(N)) != ssize_t(N)) Out.clear();
    }
  }
  ::close(Fd);
  return Out;
}

// ---- Saving ----------------------------------------------------------------------------------------------

void SessionHeaderFor(const TEngine& Engine, Integer Position, const std::string& Description,
                      Integer& StoredPosition, std::string& StoredDescription) {
  const TDrives* Drives = Engine.Drives();
  const TAbstractRAIDReconstruction* Raid = Drives ? Drives->FindRAIDReconstruction() : nullptr;
  // Just position 5 is replaced; a RAID session saved at another stage keeps its own position and
  // description.
  if (Position == 5 && Drives && (Drives->GetHaveUserItems() || (Raid && Raid->GetConfigsCount() > 0))) {
    StoredPosition = SESSION_POSITION_RAID;
    StoredDescription = SESSION_RAID_DESCRIPTION;
    return;
  }
  StoredPosition = Position;
  StoredDescription = Description;
}

TSessionSaveResult SaveSessionFile(const TEngine& Engine, const TSessionSave& Save) {
  if (Save.FileName.empty()) return TSessionSaveResult::Failed;
  const std::string Temp = SessionTempFileName(Save.FileName);
  // Tells the catch block whether this call made the temporary file; if creating it failed,
  // nothing is removed.
  bool Created = false;
  try {
    bool Cancelled = false;
    TErrorCode Rc = 0;
    {
      TFileStream64 F(Temp, fmCreate, TFileRights::Private);
      Created = true;
      {
        // The lock is released at the end of this block, before the tree is written. Being
        // recursive, it may already be held by the calling thread.
        std::unique_lock<std::recursive_mutex> Lock;
        if (Save.Lock) Lock = std::unique_lock<std::recursive_mutex>(*Save.Lock);
        Integer Position = 0;
        std::string Description;
        SessionHeaderFor(Engine, Save.Position, Save.Description, Position, Description);
        Rc = WriteSessionHeader(F, Position, Description, Save.SessionId);
      }
      if (Rc == 0) Rc = WriteSessionTree(F, Engine, Save.Progress, &Cancelled);
      if (Rc == 0 && !Cancelled && !Save.Record.empty()) {
        const std::string Trailer = RecordTrailer(Save.Record);
        // The trailer must be the last thing in the file, since it is looked up from the end.
        F.Seek64(0, soFromEnd);
        if (F.Write64(Trailer.data(), Int64(Trailer.size())) != Int64(Trailer.size())) Rc = ERROR_SAVE_JOB_FILE_FAILED;
      }
      if (!Cancelled && Save.IsCancelled) Cancelled = Save.IsCancelled();
      // Only a file that reached the disk may replace the previous session.
      if (Rc == 0 && !Cancelled && ::fsync(F.Handle()) != 0) Rc = ERROR_SAVE_JOB_FILE_FAILED;
    }
    // The file is closed by now. A cancel takes precedence over an error, so a save that was both
    // reports Cancelled.
    if (Cancelled || Rc != 0) {
      RemoveQuietly(Temp);
      return Cancelled ? TSessionSaveResult::Cancelled : TSessionSaveResult::Failed;
    }
    // On POSIX systems rename replaces the target in one step, so another process opening the name
    // finds the old session or the new one, never a mixture.
    if (std::rename(Temp.c_str(), Save.FileName.c_str()) != 0) {
      RemoveQuietly(Temp);
      return TSessionSaveResult::Failed;
    }
    SyncFolder(std::filesystem::path(Save.FileName).parent_path().string());
    return TSessionSaveResult::Saved;
  } catch (...) {
    if (Created) RemoveQuietly(Temp);
    return TSessionSaveResult::Failed;
  }
}

void UpdateSessionPosition(const std::string& FileName, const TEngine& Engine, Integer Position) {
  Integer Stored = 0;
  std::string Description;
  // The description chosen here is discarded: its length varies, so it cannot be patched in place,
  // and the file keeps the one from its last save.
  SessionHeaderFor(Engine, Position, {}, Stored, Description);
  PatchHeaderField(FileName, offsetof(TSessionFileHeader, JobPosition), Stored);
}

void UpdateSessionId(const std::string& FileName, Integer SessionId) {
  PatchHeaderField(FileName, offsetof(TSessionFileHeader, SessionId), SessionId);
}

// ---- Loading ---------------------------------------------------------------------------------------------

bool ChooseSessionResume(Integer StoredPosition, bool HasLostVolumes, Integer ClientType, TSessionResume& Resume) {
  Resume = {};
  // Both values mean the devices page; 22 is taken when the session has lost volumes.
  const Integer DevicesPage = HasLostVolumes ? 22 : 5;
  auto Restart = [&] {
    Resume.Position = DevicesPage;
    Resume.DropFiles = Resume.ClearPartitions = Resume.ClearScanResult = true;
  };
  if (StoredPosition < 0 || StoredPosition > SESSION_POSITION_RAID) return false;
  switch (StoredPosition) {
    // The scan result survives, while partitions and files, which later stages build, are dropped.
    case 8:
      Resume.Position = 8;
      Resume.DropFiles = Resume.ClearPartitions = true;
      break;
    case 9:
    case 10:
      Resume.Position = 9;
      Resume.DropFiles = Resume.ClearPartitions = true;
      break;
    // Partitions are kept as well here; the files tree alone is rebuilt.
    case 11:
      Resume.Position = 11;
      Resume.DropFiles = true;
      break;
    case 12:
    case 13:
    case 14:
      // This edition goes to 5 even when there are lost volumes, unlike Restart, which would
      // choose 22.
      if (ClientType == 8) {
        Resume.Position = 5;
        Resume.DropFiles = Resume.ClearPartitions = Resume.ClearScanResult = true;
      } else {
        Resume.Position = 12;
        Resume.DropFiles = true;
      }
      break;
    // From here to 19 no tree is dropped, so the finished files tree is used as loaded.
    case 15:
    case 16:
    case 17:
    case 20:
      Resume.Position = 15;
      break;
    case 18:
    case 19:
      Resume.Position = 18;
      break;
    default:  // 0 to 7, 21, 22, 23
      Restart();
      break;
  }
  return true;
}

TSessionLoadResult LoadSessionFile(const TSessionLoad& Load) {
  TSessionLoadResult R;
  try {
    TFileStream64 F(Load.FileName, fmOpenRead | fmShareDenyNone);
    R.ErrorCode = ReadSessionHeader(F, R.StoredPosition, R.SessionId, R.Description);
    if (R.ErrorCode != 0) return R;
    TSessionResume Resume;
    // The first call merely validates the position, before the costly tree read. Whether there are
    // lost volumes is not known yet, so false is passed and the resulting Resume is replaced by
    // the second call below.
    if (!ChooseSessionResume(R.StoredPosition, false, Load.ClientType, Resume)) {
      // A position the job never writes: resuming there would load the file again and again.
      R.ErrorCode = ERROR_INVALID_SESSION_FILE;
      R.StartAtDevicesPage = true;
      return R;
    }
    std::unique_ptr<TEngine> Engine;
    bool Cancelled = false;
    const TErrorCode Rc = ReadSessionTree(F, Engine, Load.Progress, &Cancelled);
    if (!Cancelled && Load.IsCancelled) Cancelled = Load.IsCancelled();
    if (Cancelled || Rc != 0) {
      // ReadSessionTree reports a cancel as 40027; it is turned into 40031 here so the caller can
      // tell it from a damaged file. The header fields already read stay in the result.
      R.ErrorCode = Cancelled ? ERROR_SESSION_FILE_LOAD_CANCELED : Rc;
      return R;
    }
    Engine->SetOnDiskSectorReadError(Load.OnDiskSectorReadError);
    // Now the device tree can answer the lost-volume question: a stored 5 resumes at 22 with lost
    // volumes and at 5 without.
    ChooseSessionResume(R.StoredPosition, Engine->Drives()->GetLostVolumesCount() > 0, Load.ClientType, Resume);
    if (Resume.DropFiles) R.DetachedFiles = Engine->RecreateFiles();
    if (Resume.ClearPartitions) Engine->Partitions()->Clear();
    if (Resume.ClearScanResult) Engine->ScanResult()->Clear();
    R.ResumePosition = Resume.Position;
    // Engine is empty after the move, so the handler and the tree clearing have to come before it.
    R.Engine = std::move(Engine);
    R.Record = ReadSessionRecord(Load.FileName);
  } catch (...) {
    // A fresh result is returned, so no half-prepared engine or detached files tree gets out with
    // the error.
    TSessionLoadResult Failed;
    Failed.ErrorCode = ERROR_LOAD_JOB_FILE_FAILED;
    return Failed;
  }
  return R;
}

}  // namespace kw
