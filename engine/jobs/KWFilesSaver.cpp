#include "engine/jobs/KWFilesSaver.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cerrno>
#include <deque>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/devices/KWFilesStreams.h"
#include "engine/foundation/KWUtils.h"
#include "engine/jobs/KWDMGWriter.h"
#include "engine/jobs/WinFTP.h"
#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"
#include "platform/KWFileSafety.h"

namespace kw {

namespace {

constexpr Integer COPY_BLOCK = 65536;
// The least time between two syncs of a folder target: a tenth of a second keeps the disk busy without a
// journal commit and a cache flush for every few files.
constexpr std::chrono::milliseconds SYNC_SPACING{100};
constexpr Integer EP_FTP_CONNECTING = 38;
constexpr Integer EP_FTP_CONNECT = 39;
constexpr Integer EP_TOTAL_SAVING_PROGRESS = 41;

std::string ErrnoText(int E) { return std::strerror(E); }

std::string AddressPassword(const std::string& Address) {
  const size_t scheme = Address.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = Address.find('@', start);
  const size_t slash = Address.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return {};
  const size_t colon = Address.find(':', start);
  if (colon == std::string::npos || colon > at) return {};
  return Address.substr(colon + 1, at - colon - 1);
}

std::string Scrub(std::string Text, const std::string& Secret) {
  if (Secret.empty()) return Text;
  for (size_t p; (p = Text.find(Secret)) != std::string::npos;) Text.replace(p, Secret.size(), "****");
  return Text;
}

}  // namespace

std::string DMGFileNameInFolder(const std::string& Folder) {
  std::string Base = Folder;
  if (Base.empty() || Base.back() != '/') Base += '/';
  std::error_code E;
  std::string Name = Base + "Orchardine.dmg";
  for (int N = 1; std::filesystem::exists(Name, E) || std::filesystem::is_symlink(Name, E); ++N)
    Name = Base + "Orchardine" + std::to_string(N) + ".dmg";
  return Name;
}

// ---- The saver -----------------------------------------------------------------------------------

// The syncs of the file systems a folder target's files go into, on a thread of their own so that the saving
// never waits for the disk while it goes on: each covers the files ended before it began, in every file system
// known then (a recovered folder's name may be a mount point in the target). A failed sync may have lost
// written pages that a later one would not report, so after it no file counts as durable any more.
// Syncs follow one another while files end, asked at most once every SYNC_SPACING: the disk then writes the
// saved files while the saving reads the next ones, where syncs a second apart left it idle until a last sync
// as long as the copying itself. A slow disk spaces its syncs by their own length.
// The files a sync wrote are dropped from the page cache after it, those the saver held open till then: the
// saving then writes into the pages it freed instead of ever new ones (under a hypervisor the first touch of a
// page costs as much as the copy into it). It holds only files made without a name, so none where the file
// system makes no such file (FAT, exFAT, most FUSE file systems: there a file is written under a hidden name and
// let go of once named), and at most a quarter of the descriptors the process may open (256 of a desktop
// session's usual 1024), at most 4096. Files past that, and those, are closed at once and stay in the cache as
// any written file does, until the kernel takes their pages back.
class TFilesSaver::TSyncs {
public:
  // What the syncs done so far tell: the files the good ones covered, and the errno of the one that failed (0
  // while none did). A failed sync is the last: what the good ones covered before it stays covered.
  struct TSynced {
    Integer Covered = 0;
    int Error = 0;
  };
  // Dir: an open folder of the first file system, which the saver keeps open as long as this lives.
  TSyncs(int Dir, std::function<int(int Fd)> SyncFs)
      : FFileSystems{Dir}, FSyncFs(SyncFs ? std::move(SyncFs) : [](int Fd) { return ::syncfs(Fd); }),
        FThread([this] { Run(); }) {}
  ~TSyncs() {
    {
      std::lock_guard<std::mutex> L(FLock);
      FStop = true;
    }
    FWake.notify_all();
    FThread.join();
    for (const auto& [File, Fd] : FHeld) ::close(Fd);
  }
  // Takes a whole file's descriptor until a sync covering File succeeded, then drops its pages and closes it;
  // false when too many are held (the caller closes it) or a sync failed.
  bool Hold(int Fd, Integer File) {
    std::lock_guard<std::mutex> L(FLock);
    if (FFailed || FHeld.size() >= FHeldMax) return false;
    FHeld.emplace_back(File, Fd);
    return true;
  }
  // Another file system, before any file is written into it (the same holding).
  void Add(int Dir) {
    std::lock_guard<std::mutex> L(FLock);
    FFileSystems.push_back(Dir);
  }
  // Asks for a sync covering Files, unless one was asked within SYNC_SPACING.
  TSynced Ask(Integer Files) {
    std::lock_guard<std::mutex> L(FLock);
    if (std::chrono::steady_clock::now() - FAsked >= SYNC_SPACING) Want(Files);
    return State();
  }
  // Waits for a sync covering Files, or one that failed.
  TSynced Wait(Integer Files) {
    std::unique_lock<std::mutex> L(FLock);
    Want(Files);
    FWake.wait(L, [&] { return FDone >= Files || FFailed; });
    return State();
  }
  TSynced Now() {
    std::lock_guard<std::mutex> L(FLock);
    return State();
  }

private:
  // Under FLock: the covered count and the failure taken together, so that no good sync is missed before one
  // that failed.
  TSynced State() const { return {FDone, FFailed ? FError : 0}; }
  // A sync covering Files is wanted (under FLock).
  void Want(Integer Files) {
    if (Files <= FWanted) return;
    FWanted = Files;
    FAsked = std::chrono::steady_clock::now();
    FWake.notify_all();
  }

  void Run() {
    std::unique_lock<std::mutex> L(FLock);
    for (;;) {
      FWake.wait(L, [&] { return FStop || (FWanted > FDone && !FFailed); });
      if (FStop) return;
      // Every file system a covered file went into was added before that file ended.
      const Integer Covering = FWanted;
      const std::vector<int> FileSystems = FFileSystems;
      L.unlock();
      int Error = 0;
      for (const int Dir : FileSystems)
        if (FSyncFs(Dir) != 0) {
          Error = errno ? errno : EIO;
          break;
        }
      L.lock();
      std::vector<int> Written;
      if (Error == 0) {
        FDone = Covering;
        for (; !FHeld.empty() && FHeld.front().first <= Covering; FHeld.pop_front())
          Written.push_back(FHeld.front().second);
      } else {
        FFailed = true;
        FError = Error;
      }
      FWake.notify_all();
      if (Written.empty()) continue;
      L.unlock();
      for (const int Fd : Written) {
        ::posix_fadvise(Fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(Fd);
      }
      L.lock();
    }
  }

  // A quarter of the descriptors the process may open, at most 4096: a sync spans a few thousand files.
  static size_t HeldMax() {
    struct rlimit R {};
    if (::getrlimit(RLIMIT_NOFILE, &R) != 0 || R.rlim_cur == RLIM_INFINITY) return 4096;
    return std::min<size_t>(4096, size_t(R.rlim_cur / 4));
  }

  std::vector<int> FFileSystems;  // a folder of each, held open by the saver
  const std::function<int(int Fd)> FSyncFs;
  std::mutex FLock;
  std::condition_variable FWake;
  Integer FWanted = 0, FDone = 0;
  bool FFailed = false, FStop = false;
  int FError = 0;
  std::chrono::steady_clock::time_point FAsked{};
  // Whole files not yet covered by a sync, in the order they ended: the number each ends as, its descriptor.
  std::deque<std::pair<Integer, int>> FHeld;
  const size_t FHeldMax = HeldMax();
  std::thread FThread;  // last: starts once the rest is there
};

TFilesSaver::TFilesSaver() : FBuffer(COPY_BLOCK) {}

TFilesSaver::~TFilesSaver() {
  FSyncs.reset();
  for (const auto& [Device, Fd] : FFileSystems) ::close(Fd);
  {
    std::lock_guard<std::mutex> L(FFtpObjLock);
    FFtpObj.reset();
  }
  // A saving that did not reach its end: its image is named when it holds files, else removed.
  if (FDMG || FDMGReplacing.Fd >= 0) {
    try {
      // No page is left to tell (what failed is in the counts, its files listed as not saved): the log says.
      if (FinalizeDMG(ieStopped) != 0)
        std::fprintf(stderr, "saving ended with an image that could not be finished: %s\n", FLastError.c_str());
    } catch (const std::exception& E) {
      std::fprintf(stderr, "saving ended with an image that could not be finished: %s\n", E.what());
    } catch (...) {
    }
    FDMG.reset();
  }
  LetGoAgreed();
  CloseEarlierImages();
  if (FDMGDir >= 0) ::close(FDMGDir);
  for (int fd : FDirs) ::close(fd);
}

void TFilesSaver::ForceClose() {
  FForceClosed = true;
  std::lock_guard<std::mutex> L(FFtpObjLock);
  if (FFtpObj) FFtpObj->Close();
}

bool TFilesSaver::Report(Integer Code, const std::u16string& Text, Int64 Total, Int64 Pos) {
  if (!FOnProgress) return true;
  bool Cancel = false;
  FOnProgress(Code, Total, Pos, Text, Cancel);
  return !Cancel;
}

void TFilesSaver::TotalProgress() {
  if (!FSavingInfo || !FOnProgress) return;
  if (!Report(EP_TOTAL_SAVING_PROGRESS, {}, FSavingInfo->GetTotalSizeToSave(), FCurTotalProgress)) SetCancelled();
}

void TFilesSaver::Fail(const std::string& What, const std::u16string& Name, const std::string& Reason) {
  FLastError = What + " \"" + WideToUtf8(FCurrentPath + Name) + "\": " + Reason;
}

void TFilesSaver::UpdateCurrentPath() {
  const char16_t Sep = FDirection == sdFTP ? u'/' : (FDirection == sdFTC ? u'\\' : u'/');
  FCurrentPath = FBasePath;
  for (const auto& n : FParsedPath) FCurrentPath += n + Sep;
}

TErrorCode TFilesSaver::StartSaving(TStream64* DiskStream, Cardinal BytesPerSector, TSavingInfo* SavingInfo,
                                    TFiles* Files, const std::string& Folder, bool Passive,
                                    const std::string& FtpAddress, TSavingDirection Direction) {
  // A file-size limit (RLIMIT_FSIZE) must fail the write with EFBIG, which is asked about as a full disk is,
  // instead of ending the program with SIGXFSZ and leaving a partial file.
  ::signal(SIGXFSZ, SIG_IGN);
  FDiskStream = DiskStream;
  FDiskBytesPerSector = BytesPerSector ? BytesPerSector : 512;
  FDirection = Direction;
  FSavingInfo = SavingInfo;
  FFiles = Files;
  FExSkipAll = FExOverwriteAll = FCrSkipAll = FSvSkipAll = false;
  FSkipDepth = 0;
  if (FSavingInfo) FSavingInfo->Clear();
  FCurTotalProgress = 0;
  if (FpCanceled) *FpCanceled = false;
  FForceClosed = false;
  FLastError.clear();
  FSyncs.reset();
  FSyncsEnded = false;
  for (const auto& [Device, Fd] : FFileSystems) ::close(Fd);
  FFileSystems.clear();
  FFilesEnded = FFilesCommitted = 0;
  FNotDurable.clear();
  FDiskFailure = {};
  for (int fd : FDirs) ::close(fd);
  FDirs.clear();
  FDirNames.clear();

  switch (Direction) {
    case sdDisk: {
      // Linux keeps no alternate streams and no raw encrypted import.
      FTargetIsNTFS = false;
      std::u16string Name = Utf8ToWide(Folder);
      for (;;) {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::absolute(WideToUtf8(Name), ec);
        std::string Reason;
        if (!ec) {
          std::filesystem::create_directories(p, ec);
          if (!ec || std::filesystem::is_directory(p)) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
              FDirs.push_back(fd);
              WatchFileSystem(fd);
              SweepUnfinishedFiles(fd);
              struct statfs sf{};
              FTargetIsFAT = ::fstatfs(fd, &sf) == 0 && sf.f_type == MSDOS_SUPER_MAGIC;
              std::string s = p.string();
              if (s.empty() || s.back() != '/') s += '/';
              FCurrentPath = Utf8ToWide(s);
              break;
            }
            Reason = ErrnoText(errno);
          } else {
            Reason = ec.message();
          }
        } else {
          Reason = ec.message();
        }
        FCurrentPath = Name;
        Fail("Cannot create folder", {}, Reason);
        std::u16string Asked = Name;
        const TOnErrorAction A =
            FOnCreateError ? FOnCreateError(u"", Asked, cePathFailed, 0, 0, Reason) : eaAbort;
        if (A != eaRetry) return ERROR_CREATE_SAVE_PATH_FAILED;
        Name = Asked;
      }
      break;
    }
    case sdFTP: {
      FTargetIsNTFS = false;
      Report(EP_FTP_CONNECTING, {}, 10, 0);
      try {
        auto C = std::make_unique<TFtpConnection>(FtpAddress);
        {
          std::lock_guard<std::mutex> L(FFtpObjLock);
          FFtpObj = std::move(C);
        }
        FFtpObj->Open(Passive);
      } catch (const std::exception& E) {
        FLastError = "Cannot connect to ftp host: " + Scrub(E.what(), AddressPassword(FtpAddress));
        return ERROR_FTP_CANT_CONNECT;
      }
      std::string s = FFtpObj->Host() + FFtpObj->Path();
      if (s.empty() || s.back() != '/') s += '/';
      FCurrentPath = Utf8ToWide(s);
      Report(EP_FTP_CONNECT, {}, 10, 10);
      break;
    }
    case sdFTC:
      if (!FFTC || !FFTC->GetActive()) {
        FLastError = "Remote storage: not connected";
        return ERROR_FTC_NOT_CONNECTED;
      }
      FCurrentPath = FFTC->CurPath();
      break;
    case sdDMG: {
      if (const TErrorCode E = OpenDMGImage(Folder)) return E;
      FTargetIsNTFS = false;
      struct statfs sf{};
      const std::string dir = std::filesystem::path(FDMGFileName).parent_path().string();
      FTargetIsFAT = ::statfs(dir.c_str(), &sf) == 0 && sf.f_type == MSDOS_SUPER_MAGIC;
      FCurrentPath.clear();
      break;
    }
  }
  FBasePath = FCurrentPath;
  FParsedPath.clear();
  FindFirstItem();
  return 0;
}

// ---- The cursor ----------------------------------------------------------------------------------

void TFilesSaver::FindFirstItem() {
  FIndexStack.clear();
  FFolderNames.clear();
  FCurParentItem = FFiles;
  FCurItem = nullptr;
  FCurItemIndex = -1;
  if (!FFiles) return;
  for (Integer v = 0; v < FFiles->ChildrensCount(); ++v) {
    auto* Vol = dynamic_cast<TStaticTree*>(FFiles->Childrens(v));
    if (Vol && Vol->ChildrensCount() > 0) {
      FIndexStack.push_back(v);
      FCurParentItem = Vol;
      FCurItemIndex = 0;
      FCurItem = Vol->Childrens(0);
      return;
    }
  }
}

void TFilesSaver::FindNextItem() {
  if (!FCurParentItem) return;
  if (FCurItemIndex + 1 < FCurParentItem->ChildrensCount()) {
    FCurItem = FCurParentItem->Childrens(++FCurItemIndex);
    return;
  }
  FCurItem = nullptr;
  if (FCurParentItem->Owner() != FFiles || FIndexStack.empty()) return;
  // After the last child of a volume: the first child of the next volume that has one.
  for (Integer v = FIndexStack.back() + 1; v < FFiles->ChildrensCount(); ++v) {
    auto* Vol = dynamic_cast<TStaticTree*>(FFiles->Childrens(v));
    if (Vol && Vol->ChildrensCount() > 0) {
      FIndexStack.back() = v;
      FCurParentItem = Vol;
      FCurItemIndex = 0;
      FCurItem = Vol->Childrens(0);
      return;
    }
  }
}

void TFilesSaver::MoveDeep() {
  auto* T = dynamic_cast<TStaticTree*>(FCurItem);
  if (!T) return;
  FIndexStack.push_back(FCurItemIndex);
  FCurParentItem = T;
  FCurItemIndex = 0;
  FCurItem = T->ChildrensCount() > 0 ? T->Childrens(0) : nullptr;
}

void TFilesSaver::MoveUp() {
  if (FIndexStack.empty() || !FCurParentItem) return;
  if (FCurParentItem->Owner() != FFiles) FFolderNames.erase(FCurParentItem);
  FCurItem = FCurParentItem;
  FCurParentItem = FCurParentItem->Owner();
  FCurItemIndex = FIndexStack.back();
  FIndexStack.pop_back();
}

// ---- Commands ------------------------------------------------------------------------------------

TErrorCode TFilesSaver::PerformCommand(Byte Command, TSaveLogRecord& Record, Int64 ServerValue) {
  Record.Command = Command;
  Record.ServerValue = ServerValue;
  Record.SavedSize = 0;
  Record.Result = SLR_DONE;
  auto* Folder = dynamic_cast<TST_Folder*>(FCurItem);
  auto* File = dynamic_cast<TSL_File*>(FCurItem);
  auto Wrong = [&] { return WrongItem(Command, Record); };
  TErrorCode E = 0;
  if (FDirection == sdDMG && !FDMG && FSkipDepth == 0 && (Command == slcEnterFolder || Command == slcSaveStream)) {
    // The image was completed already (a cancel or an error ended it): nothing more goes into it.
    Record.Result = Command == slcEnterFolder ? SLR_FOLDER_FAILED : SLR_STREAM_FAILED;
    FLastError = "The DMG image is closed";
    return ERROR_DMG_WRITE_FAILED;
  }
  if (FSkipDepth > 0)
    if (const std::optional<TErrorCode> Done = PerformSkipped(Command, Record)) return *Done;
  switch (Command) {
    case slcSkipFolder:
      if (!Folder) return Wrong();
      FindNextItem();
      break;
    case slcSkipFile:
      if (!File) return Wrong();
      FindNextItem();
      break;
    case slcEnterFolder:
      if (!Folder) return Wrong();
      switch (CreateFolder(*Folder)) {
        case crOk: MoveDeep(); break;
        case crSkipped:
          MoveDeep();
          FSkipDepth = 1;
          Record.Result = SLR_FOLDER_FAILED;
          break;
        case crAborted:
          SetCancelled();
          Record.Result = SLR_FOLDER_FAILED;
          E = ERROR_CREATE_FOLDER_FAILED;
          break;
        case crFailed:
          Record.Result = SLR_FOLDER_FAILED;
          E = ERROR_CREATE_FOLDER_FAILED;
          break;
        case crFTPConnectionLost:
          Record.Result = SLR_FTP_CONNECTION_LOST;
          E = ERROR_FTP_CONNECTION_LOST;
          break;
        case crFTCConnectionLost:
          Record.Result = SLR_FTC_CONNECTION_LOST;
          E = ERROR_FTC_CONNECTION_LOST;
          break;
      }
      break;
    case slcBeginFile:
      if (!File) return Wrong();
      FCurStream = 0;
      FFileStreamSaveAttempt = FFileIncomplete = FFileDamaged = FFileFoundSaved = false;
      FFileSavedSize = 0;
      FSavedName = File->GetName();
      FFileBegun = true;
      FDMGFileMark = FDMG ? FDMG->StreamsCreated() : 0;
      TotalProgress();
      E = GoingToSaveFile(*File);
      break;
    case slcEndFile:
      if (!File) return Wrong();
      EndFile();
      break;
    case slcLeaveFolder:
      if (FIndexStack.size() < 2) return Wrong();  // no folder was entered
      E = MoveUpFromCurFolder();
      MoveUp();
      FindNextItem();
      break;
    case slcSkipStream:
      if (File) Record.Result = SLR_STREAM_SKIPPED_BY_COMMAND;
      ++FCurStream;
      break;
    case slcSaveStream:
      if (!File) return Wrong();
      E = SaveStream(*File, Record);
      break;
    case slcEndOfSaving:
      if (FDirection == sdDMG) E = FinalizeDMG(ieEnded);
      break;
    default:
      FLastError = "Unknown save-log command " + std::to_string(Command);
      return 1;
  }
  // A cancel or any error ends the saving: the image is completed and named now, while the replies that say
  // its files are saved can still go to the server.
  if (FDirection == sdDMG && (FDMG || FDMGReplacing.Fd >= 0) && (Cancelled() || E != 0)) {
    const std::string Failure = E != 0 ? FLastError : std::string();
    const TErrorCode F = FinalizeDMG(ieStopped);
    if (E == 0) E = F;
    else if (F != 0 && !Failure.empty()) FLastError = Failure + "; " + FLastError;
  }
  return E;
}

TErrorCode TFilesSaver::WrongItem(Byte Command, TSaveLogRecord& Record) {
  Record.Result = SLR_WRONG_ITEM;
  FLastError = "Wrong item for saving (command " + std::to_string(Command) + ")";
  return ERROR_WRONG_TOSAVE_ITEM;
}

std::optional<TErrorCode> TFilesSaver::PerformSkipped(Byte Command, TSaveLogRecord& Record) {
  // Inside a skipped folder: the cursor follows, nothing is made or saved.
  auto* Folder = dynamic_cast<TST_Folder*>(FCurItem);
  auto* File = dynamic_cast<TSL_File*>(FCurItem);
  auto Wrong = [&] { return WrongItem(Command, Record); };
  switch (Command) {
    case slcEnterFolder:
      if (!Folder) return Wrong();
      MoveDeep();
      ++FSkipDepth;
      Record.Result = SLR_FOLDER_FAILED;
      return 0;
    case slcLeaveFolder:
      if (FIndexStack.size() < 2) return Wrong();
      MoveUp();
      FindNextItem();
      --FSkipDepth;
      return 0;
    case slcBeginFile:
      if (!File) return Wrong();
      FCurStream = 0;
      FFileStreamSaveAttempt = false;
      return 0;
    case slcSaveStream:
      if (!File) return Wrong();
      Record.Result = SLR_STREAM_SKIPPED;
      if (FOnProgress && FCurStream < File->GetStreamsCount()) {
        FCurTotalProgress += File->GetDataStreamSize(FCurStream);
        TotalProgress();
      }
      ++FCurStream;
      return 0;
    default: return std::nullopt;
  }
}

void TFilesSaver::EndFile() {
  FindNextItem();
  // Only a file written whole counts as saved; one written with zeros for what could not be read is
  // listed apart.
  const bool Whole = FFileStreamSaveAttempt && !FFileIncomplete;
  if (FDirection == sdDMG && !Whole) DropFileCutOff();
  if (FSavingInfo) {
    std::u16string Where = FCurrentPath;
    if (FDirection == sdDMG)
      for (const auto& n : FParsedPath) Where += n + u"/";
    CountFile(Where, Whole, {});
  }
  ++FFilesEnded;
  // A file found in an earlier image is on the disk already; the current image does not hold it.
  if (FDirection == sdDMG && FDMG && Whole && !FFileFoundSaved) {
    ++FDMGImage.FilesEnded;
    ++FDMGFilesNotFinalized;
  }
  FFileStreamSaveAttempt = FFileIncomplete = FFileDamaged = FFileFoundSaved = false;
  FFileBegun = false;
}

TErrorCode TFilesSaver::SaveStream(TSL_File& File, TSaveLogRecord& Record) {
  TErrorCode E = 0;
  Int64 Source = 0, Saved = 0;
  const TSaveFileResult R = SaveFileStream(File, FCurStream, Source, Saved);
  Record.SavedSize = Saved;
  if (R == srOk) {
    FFileStreamSaveAttempt = true;
    FFileSavedSize += Saved;
    if (FStreamDamaged) {
      FFileDamaged = true;
      Record.Result = SLR_STREAM_DAMAGED;
    }
  } else if (!FStreamNotKept) {
    FFileIncomplete = true;
  }
  switch (R) {
    case srOk: break;
    case srCanceled:
      SetCancelled();
      Record.Result = SLR_STREAM_FAILED;
      break;
    case srSkiped: Record.Result = SLR_STREAM_SKIPPED; break;
    case srFTPConnectionLost:
      Record.Result = Cancelled() ? SLR_STREAM_FAILED : SLR_FTP_CONNECTION_LOST;
      if (!Cancelled()) E = ERROR_FTP_CONNECTION_LOST;
      break;
    case srFTCConnectionLost:
      Record.Result = Cancelled() ? SLR_STREAM_FAILED : SLR_FTC_CONNECTION_LOST;
      if (!Cancelled()) E = ERROR_FTC_CONNECTION_LOST;
      break;
    case srFTCNotEnoughFreeSpace:
      Record.Result = SLR_FTC_FULL;
      E = ERROR_FTC_OUT_OF_DISK_SPACE;
      break;
    case srDMGWriteFailed:
      Record.Result = SLR_STREAM_FAILED;
      E = ERROR_DMG_WRITE_FAILED;
      break;
    case srDiskFailed:
      Record.Result = SLR_STREAM_FAILED;
      E = ERROR_CREATE_SAVE_PATH_FAILED;
      break;
  }
  ++FCurStream;
  if (FOnProgress) {
    FCurTotalProgress += Source;
    TotalProgress();
  }
  return E;
}

void TFilesSaver::WatchFileSystem(int Dir) {
  struct stat St {};
  const bool Known = ::fstat(Dir, &St) == 0;
  if (Known && std::any_of(FFileSystems.begin(), FFileSystems.end(),
                           [&](const auto& F) { return F.first == St.st_dev; }))
    return;
  // Kept open for the syncs: the cursor closes its folders as it leaves them.
  const int Fd = ::fcntl(Dir, F_DUPFD_CLOEXEC, 0);
  if (Fd < 0) {
    // Its files could never be shown durable: the saving stops at the next look at the syncs, saying why.
    const std::string Why = ErrnoText(errno);
    if (!FDiskFailure.Failed())
      FDiskFailure = {"a folder of it could not be kept open for its syncs (" + Why + ")",
                      "a folder of the target could not be kept open for the syncs: " + Why};
    return;
  }
  FFileSystems.emplace_back(Known ? St.st_dev : dev_t(-1), Fd);
  if (FSyncs) FSyncs->Add(Fd);
}

bool TFilesSaver::StartSyncs() {
  if (FSyncs) return true;
  if (FSyncsEnded || FFileSystems.empty()) return false;
  try {
    FSyncs = std::make_unique<TSyncs>(FFileSystems.front().second, FSyncFs);
  } catch (const std::system_error&) {
    // No thread for the syncs: nothing this saving writes is reported as durable.
    FSyncsEnded = true;
    return false;
  }
  for (size_t i = 1; i < FFileSystems.size(); ++i) FSyncs->Add(FFileSystems[i].second);
  return true;
}

void TFilesSaver::CloseWritten(int Fd, bool MadeUnnamed) {
  // A FUSE file system keeps a file unlinked while open as a hidden copy: the hidden name that gave way to the
  // file's own must be let go of at once. Once no file can count as durable any more, no sync is asked for
  // that would let a held one go. The file under way ends as the next one.
  if (!MadeUnnamed || FDiskFailure.Failed() || !StartSyncs() || !FSyncs->Hold(Fd, FFilesEnded + 1)) ::close(Fd);
}

void TFilesSaver::EndSyncs() {
  FSyncs.reset();
  FSyncsEnded = true;
}

TErrorCode TFilesSaver::AskDurable(Integer& Durable) { return LookAtSyncs(lkAsk, Durable); }

TErrorCode TFilesSaver::WaitDurable(Integer& Durable) { return LookAtSyncs(lkWait, Durable); }

bool TFilesSaver::DiskFailed() {
  Integer Durable = 0;
  return FDirection == sdDisk && LookAtSyncs(lkNow, Durable) != 0;
}

TErrorCode TFilesSaver::LookAtSyncs(TLook How, Integer& Durable) {
  if (FDirection == sdDisk) {
    const bool Sync = How != lkNow && FFilesCommitted < FFilesEnded && !FDiskFailure.Failed() && StartSyncs();
    const TSyncs::TSynced S = Sync ? (How == lkWait ? FSyncs->Wait(FFilesEnded) : FSyncs->Ask(FFilesEnded))
                              : FSyncs ? FSyncs->Now()
                                       : TSyncs::TSynced{};
    // What a good sync covered stays on the disk whatever a later one did, but once the failure is known the
    // files listed as not saved stay so: nothing more counts.
    if (!FDiskFailure.Failed()) {
      FFilesCommitted = std::max(FFilesCommitted, S.Covered);
      // Files end in order, and a sync covers a prefix of them.
      while (!FNotDurable.empty() && FNotDurable.front().Number <= FFilesCommitted) FNotDurable.pop_front();
      if (S.Error != 0)
        FDiskFailure = {"its disk failed to write them (" + ErrnoText(S.Error) + ")",
                        "the disk did not keep it: " + ErrnoText(S.Error)};
    }
    if (FDiskFailure.Failed()) {
      // What was written since the last good sync may be gone, and a later sync would not tell.
      FilesLost([](Integer, Integer) { return true; }, FDiskFailure.Why);
      FLastError = "Cannot save files to \"" + WideToUtf8(FBasePath) + "\": " + FDiskFailure.Told;
      Durable = FFilesCommitted;
      return ERROR_CREATE_SAVE_PATH_FAILED;
    }
  } else if (FDMGFilesNotFinalized == 0) {
    // Every image that holds a file ended whole is named; the server and the FTP server answer once they
    // hold the whole file.
    FFilesCommitted = FFilesEnded;
  }
  Durable = FFilesCommitted;
  return 0;
}

void TFilesSaver::FilesLost(const std::function<bool(Integer Number, Integer Part)>& Lost, const std::string& Why) {
  const std::u16string Reason = u" (" + Utf8ToWide(Why) + u")";
  std::erase_if(FNotDurable, [&](const TEndedFile& F) {
    if (!Lost(F.Number, F.Part)) return false;
    if (FSavingInfo) FSavingInfo->Unsave(F.Path, F.Size, F.Damaged, F.Found, Reason);
    return true;
  });
}

void TFilesSaver::FilesKept(const std::function<bool(Integer Number, Integer Part)>& Kept) {
  std::erase_if(FNotDurable, [&](const TEndedFile& F) { return Kept(F.Number, F.Part); });
}

void TFilesSaver::CountFile(const std::u16string& Where, bool Whole, const std::u16string& Why) {
  if (Whole) {
    // The saved bytes are those of files on the target whole, never the start of one that failed.
    FSavingInfo->IncTotalSavedSize(FFileSavedSize);
    if (FDirection == sdDisk || (FDirection == sdDMG && !FFileFoundSaved))
      FNotDurable.push_back({FFilesEnded + 1, FDMGImage.Part,
                             Where + FSavedName, FFileSavedSize, FFileDamaged,
                             FFileFoundSaved});
    if (FFileDamaged) {
      FSavingInfo->AddDamagedFile(Where + FSavedName);
    } else {
      FSavingInfo->IncTotalFilesSaved(1);
      if (FFileFoundSaved) FSavingInfo->IncTotalFilesFoundSaved(1);
    }
  } else {
    FSavingInfo->AddNotSavedFile(Where + FSavedName + Why);
  }
}

void TFilesSaver::SavingInterrupted(const std::string& Reason) {
  // The server never heard that the file under way ended: in an image it would be saved again by a resume.
  if (FDirection == sdDMG) DropFileCutOff();
  if (!FSavingInfo || !FFiles) return;
  const std::u16string Why = u" (" + Utf8ToWide(Reason) + u")";
  const char16_t Sep = FDirection == sdFTC ? u'\\' : u'/';
  // The target folder of each level the cursor is in: the folders made for it, then (inside a folder the
  // user skipped) the names the tree gives.
  std::vector<TStaticTree*> Levels;
  for (TStaticTree* T = FCurParentItem; T && T != FFiles; T = T->Owner()) Levels.insert(Levels.begin(), T);
  std::vector<std::u16string> Where(Levels.size() + 1, FBasePath);
  for (size_t k = 1; k < Levels.size(); ++k) {
    const auto* Folder = dynamic_cast<const TST_Folder*>(Levels[k]);
    const std::u16string Name =
        k - 1 < FParsedPath.size() ? FParsedPath[k - 1] : TargetName(Folder ? Folder->GetName() : u"_");
    Where[k] = Where[k - 1] + Name + Sep;
  }
  // The file under way is whole when every stream of it was handled and none failed; the server's end of
  // the file only moves its cursor.
  auto* File = dynamic_cast<TSL_File*>(FCurItem);
  if (FFileBegun && File && !Levels.empty()) {
    const bool Whole = FFileStreamSaveAttempt && !FFileIncomplete && FCurStream >= File->GetStreamsCount();
    CountFile(Where[Levels.size() - 1], Whole, Why);
    ++FFilesEnded;
    FFileBegun = FFileStreamSaveAttempt = FFileIncomplete = FFileDamaged = FFileFoundSaved = false;
    FindNextItem();
    Levels.clear();
    for (TStaticTree* T = FCurParentItem; T && T != FFiles; T = T->Owner()) Levels.insert(Levels.begin(), T);
  }
  // Every chosen file the commands did not reach.
  std::function<void(TStaticLeaf*, const std::u16string&)> Chosen = [&](TStaticLeaf* L, const std::u16string& At) {
    if (auto* F = dynamic_cast<TSL_File*>(L)) {
      if (F->GetSelected()) FSavingInfo->AddNotSavedFile(At + F->GetName() + Why);
    } else if (auto* D = dynamic_cast<TST_Folder*>(L)) {
      if (D->GetCFilesCount() == 0) return;
      const std::u16string Inside = At + TargetName(D->GetName()) + Sep;
      for (Integer i = 0; i < D->ChildrensCount(); ++i) Chosen(D->Childrens(i), Inside);
    }
  };
  if (Levels.empty()) return;
  Integer From = FCurItem ? FCurItemIndex : Levels.back()->ChildrensCount();
  for (size_t k = Levels.size(); k-- > 0;) {
    TStaticTree* T = Levels[k];
    for (Integer i = From; i < T->ChildrensCount(); ++i) Chosen(T->Childrens(i), Where[k]);
    if (k == 0) break;
    // The next item after the folder of this level, in its owner.
    From = k < FIndexStack.size() ? FIndexStack[k] + 1 : 0;
  }
  // The volumes after the one under way.
  for (Integer v = FIndexStack.empty() ? 0 : FIndexStack.front() + 1; v < FFiles->ChildrensCount(); ++v)
    if (auto* Vol = dynamic_cast<TStaticTree*>(FFiles->Childrens(v)))
      for (Integer i = 0; i < Vol->ChildrensCount(); ++i) Chosen(Vol->Childrens(i), FBasePath);
}

void TFilesSaver::DropFileCutOff() {
  if (!FFileBegun) return;
  // One that stays would be in the image under its name: the image is then not named at all.
  if (FDMG && FDMG->StreamsCreated() != FDMGFileMark && !FDMG->RemoveFile(FDMG->LastFileID()))
    FDMGImage.HoldsCutOff = true;
  FDMGFileMark = FDMG ? FDMG->StreamsCreated() : 0;
  FFileIncomplete = true;
}

TErrorCode TFilesSaver::FinalizeDMG(TImageEnd End) {
  TErrorCode E = 0;
  FDMGEnded = End == ieEnded;
  if (FDMG) {
    if (End != ieSplit) DropFileCutOff();
    TDMGImageFile Image = std::exchange(FDMGImage, TDMGImageFile{});
    try {
      if (Image.HoldsCutOff) throw Exception("a file cut off could not be taken out of it");
      FDMG->Finalize();
      // Named only once its bytes are on the disk.
      if ((FSyncImage ? FSyncImage(Image.Fd) : ::fsync(Image.Fd)) != 0) throw Exception(ErrnoText(errno));
      Image.HoldsFiles = FDMG->Catalog().TotalFilesCount() > 0;
    } catch (const std::exception& Ex) {
      FLastError = "Cannot write to DMG file \"" + ImagePath(Image.NameOf(Image.First)) + "\": " + Ex.what();
      E = ERROR_DMG_WRITE_FAILED;
    }
    FDMG.reset();
    if (E != 0) RemoveImage(Image, FLastError);  // unreadable, so none of its files is saved
    else if (Image.Replaces && End == ieSplit) FDMGReplacing = std::move(Image);
    else if (Image.Replaces && End == ieEnded) E = NameImage(Image, true);
    // A continued saving that found what it had to save in the earlier images makes no empty one beside them.
    else if (!Image.HoldsFiles && (End != ieEnded || FDMGFoundEarlier > 0)) RemoveImage(Image, {});
    else E = NameImage(Image, false);
  }
  if (FDMGReplacing.Fd >= 0 && End != ieSplit) {
    TDMGImageFile Waiting = std::exchange(FDMGReplacing, TDMGImageFile{});
    if (E == 0 && End == ieEnded) E = NameImage(Waiting, true);
    else if (!Waiting.HoldsFiles) RemoveImage(Waiting, {});
    else if (const TErrorCode F = NameImage(Waiting, false); E == 0) E = F;
  }
  return E;
}

TErrorCode TFilesSaver::NameImage(TDMGImageFile& Image, bool Replace) {
  std::string Error, NotReplaced;
  const bool Replaced = Replace && ReplaceAgreed(Image, NotReplaced);
  std::string Name = Replaced ? FDMGReplaced : std::string();
  if (!Replaced && !TakeFreeName(Image, Name, Error))
    return ImageNotNamed(Image, "Cannot name DMG file \"" + ImagePath(Name) + "\": " + Error);
  // The name is on the disk only once the folder is: until then none of its files counts. A continued
  // saving finds the image if the name was kept after all.
  if ((FSyncImageFolder ? FSyncImageFolder(FDMGDir) : ::fsync(FDMGDir)) != 0 && errno != EINVAL) {
    const std::string Reason = ErrnoText(errno);
    if (Replaced) return ReplacedUnsynced(Image, Reason);
    return ImageNotNamed(Image, "Cannot name DMG file \"" + ImagePath(Name) + "\": its folder could not be synced (" +
                                    Reason + ")");
  }
  ::close(std::exchange(Image.Fd, -1));
  return ImageNamed(Image, Name, Replaced, NotReplaced);
}

bool TFilesSaver::ReplaceAgreed(TDMGImageFile& Image, std::string& NotReplaced) {
  // Recorded before the last look, so that the replacement follows the look at once.
  RecordName(Image, FDMGReplaced);
  // The agreement holds for the very file agreed, which a run of hours leaves time to change: looked at again.
  const TAgreedLook Look = LookAgain(FDMGDir, FDMGRecord.Replaces, FDMGHeld.get());
  std::string Error;
  const bool Replaced =
      Look.Now == TAgreedNow::Still && NameFinishedFile(FDMGDir, Image.Fd, Image.Hidden, FDMGReplaced, true, Error);
  // Held through the rename, so the file looked at keeps its number until the image takes its name. A hold by the
  // path alone is no open to a FUSE file system, which keeps no hidden copy of the file replaced for it.
  LetGoAgreed();
  if (Replaced) return true;
  UnrecordName();
  Image.Replaces = false;
  if (Look.Now == TAgreedNow::Gone) {
    Image.First = 0;  // the name is free: taken as a new image's, over nothing
  } else if (Look.Now == TAgreedNow::Still) {
    NotReplaced = Error;
    FDMGKept = ImagePath(FDMGReplaced);
    FDMGKeptWhy = TSavingInfo::TKept::NotReplaced;
    FDMGKeptDetail = Error;
  } else {
    // Kept as any file the user did not agree to lose, the image beside it.
    KeepAgreed(FDMGReplaced, Look);
  }
  return false;
}

void TFilesSaver::KeepAgreed(const std::string& Name, const TAgreedLook& Look) {
  FDMGKept = ImagePath(Name);
  FDMGKeptWhy = Look.Now == TAgreedNow::Other     ? TSavingInfo::TKept::OtherFile
                : Look.Now == TAgreedNow::Changed ? TSavingInfo::TKept::Changed
                                                  : TSavingInfo::TKept::NotLookedAt;
  FDMGKeptDetail = Look.Now == TAgreedNow::Unseen ? Look.Why : std::string();
}

void TFilesSaver::LetGoAgreed() {
  if (FDMGHeld) std::exchange(FDMGHeld, nullptr)->LetGo();
  if (FAgreedNow.Held) std::exchange(FAgreedNow.Held, nullptr)->LetGo();
}

void TFilesSaver::RecordName(const TDMGImageFile& Image, const std::string& Name) {
  FDMGRecord.Images.push_back({Name, Image.VolumeIdentifier});
  if (FRecordDMG) FRecordDMG(FDMGRecord);
}

void TFilesSaver::UnrecordName() { FDMGRecord.Images.pop_back(); }

bool TFilesSaver::TakeName(TDMGImageFile& Image, const std::string& Name, bool Over, std::string& Error) {
  // In the saving's record before the image takes it, so that a continued saving finds the image whenever it
  // has the name; a name the image did not take leaves the record again.
  RecordName(Image, Name);
  const bool Done = NameFinishedFile(FDMGDir, Image.Fd, Image.Hidden, Name, Over, Error);
  const int Err = errno;
  if (!Done) UnrecordName();
  errno = Err;
  return Done;
}

bool TFilesSaver::TakeFreeName(TDMGImageFile& Image, std::string& Name, std::string& Error) {
  for (Integer N = Image.First; N <= MAX_DUPLICATE_NUMBER; ++N) {
    Name = Image.NameOf(N);
    if (FBeforeImageNamed) FBeforeImageNamed(ImagePath(Name));
    if (TakeName(Image, Name, false, Error)) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

TErrorCode TFilesSaver::ImageNotNamed(TDMGImageFile& Image, const std::string& Why) {
  // None of its files counts: an unnamed file goes with its descriptor, a hidden one with the next saving
  // into the folder.
  FLastError = Why;
  ::close(std::exchange(Image.Fd, -1));
  ImageLost(Image, FLastError);
  return ERROR_DMG_WRITE_FAILED;
}

TErrorCode TFilesSaver::ReplacedUnsynced(TDMGImageFile& Image, const std::string& Reason) {
  // The file agreed is gone from the name, not kept; but until the folder is on the disk a power loss may bring
  // it back, or take the image's name away: neither is promised.
  Image.Replaces = false;
  const std::string Path = ImagePath(FDMGReplaced);
  const TErrorCode E =
      ImageNotNamed(Image, "DMG file \"" + Path + "\" took the place of the file you agreed to replace, but its folder "
                           "could not be synced (" + Reason + "): after a power loss either of the two may be there");
  if (FSavingInfo && Image.Part == 0) FSavingInfo->SetReplacedUnsynced({Path, Reason});
  return E;
}

TErrorCode TFilesSaver::ImageNamed(TDMGImageFile& Image, const std::string& Name, bool Replaced,
                                   const std::string& NotReplaced) {
  FDMGFilesNotFinalized -= std::exchange(Image.FilesEnded, 0);
  FilesKept([Part = Image.Part](Integer, Integer P) { return P == Part; });
  if (FSavingInfo && Image.Part > 0) FSavingInfo->AddImagePart(ImagePath(Name));
  const std::string Old = ImagePath(FDMGReplaced);
  // The image was to replace the file agreed once the saving ended, and went beside it.
  const bool Waited = Image.Replaces && !Replaced;
  if (FSavingInfo && Image.Part == 0) {
    if (Waited) FSavingInfo->SetImage(ImagePath(Name), Old, NotEnded());
    else FSavingInfo->SetImage(ImagePath(Name), Replaced ? std::string() : FDMGKept, FDMGKeptWhy, FDMGKeptDetail);
  }
  if (!NotReplaced.empty()) {
    FLastError = "\"" + Old + "\" was not replaced (" + NotReplaced + "), the image is \"" + ImagePath(Name) + "\"";
    return ERROR_DMG_WRITE_FAILED;
  }
  if (!Waited) return 0;
  FLastError = (FLastError.empty() ? std::string() : FLastError + "; ") + "\"" + Old +
               "\" is left as it was, the files saved are in \"" + ImagePath(Name) + "\"";
  return 0;
}

void TFilesSaver::RemoveImage(TDMGImageFile& Image, const std::string& Why) {
  DropUnfinishedFile(FDMGDir, std::exchange(Image.Fd, -1), Image.Hidden);
  ImageLost(Image, Why);
}

void TFilesSaver::ImageLost(TDMGImageFile& Image, const std::string& Why) {
  FilesLost([Part = Image.Part](Integer, Integer P) { return P == Part; },
            Why.empty() ? std::string("the image was not finished") : "the image could not be finished: " + Why);
  if (!FSavingInfo || Image.Part != 0) return;
  if (Image.Replaces) FSavingInfo->SetImage({}, ImagePath(FDMGReplaced), NotEnded());
  else FSavingInfo->SetImage({}, FDMGKept, FDMGKeptWhy, FDMGKeptDetail);
  if (!Why.empty()) FSavingInfo->SetImageFailure(Why);
}

}  // namespace kw
