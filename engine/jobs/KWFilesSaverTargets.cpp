// The files saver at its targets: folders and files in a local folder (through open directories, never the
// process's current folder), on an FTP server, in the server's remote storage and in a DMG image.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "engine/devices/KWFilesStreams.h"
#include "engine/foundation/KWUtils.h"
#include "engine/hfs/structures/KWHFS.h"
#include "engine/hfs/files/KWHFSFiles.h"
#include "engine/hfs/structures/KWHFSUnicode.h"
#include "engine/jobs/KWDMGWriter.h"
#include "engine/jobs/KWFilesSaver.h"
#include "engine/jobs/WinFTP.h"
#include "platform/KWFileSafety.h"
#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"

namespace kw {

namespace {

// File systems that refuse some names (the kernel's FAT, exFAT and NTFS drivers; FUSE ones may).
constexpr long kExFatMagic = 0x2011BAB0;
constexpr long kFuseMagic = 0x65735546;
constexpr long kNtfs3Magic = 0x7366746E;

constexpr Integer EP_SAVING_FILE_STREAM = 37;
constexpr Integer EP_CREATE_FOLDER = 40;

std::string ErrnoText(int E) { return std::strerror(E); }

timespec HostTime(TDateTime T) {
  if (T == 0) return {0, UTIME_OMIT};
  FILETIME FT{};
  DateTimeToUTCFileTime(FT, T);
  const UInt64 V = FileTimeToUInt64(FT);
  if (V == 0) return {0, UTIME_OMIT};
  return {time_t(Int64(V / 10000000) - SecsFileTimeToUnix), long((V % 10000000) * 100)};
}

// An image keeps UTC in HFS seconds, as HFS+ does; the nodes give local time. No date stays none.
Cardinal ImageDate(TDateTime Local) { return Local == 0 ? 0 : DateTimeToHFSDate(UTCTimeFromLocalTime(Local)); }

// Only an HFS source has dates and Finder flags of its own to give an image's folder or file.
template <class TNode>
THFSCommonInfo ImageInfo(const TNode& Node) {
  return {ImageDate(Node.GetCTime()), ImageDate(Node.GetMTime()), Node.GetfinderFlags(), Node.GetfinderExFlags()};
}

// The file that becomes Name in the folder Dir once whole: made unnamed (or under a hidden name, Hidden), so
// that a saving cut off leaves nothing under the name. Nothing found at the name is ever opened or written
// into: with Replace, a regular file or link there gives way to the whole file in one step (a hard link
// planted there never carries the data out of the folder); a folder, FIFO, socket or device is refused now,
// before anything is written.
int CreateFileForName(int Dir, const std::string& Name, bool Replace, std::string& Hidden, std::string& Reason) {
  struct stat st{};
  if (Replace && ::fstatat(Dir, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      Reason = ErrnoText(EISDIR);
      return -1;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      Reason = "not a regular file";
      return -1;
    }
  }
  return CreateUnfinishedFile(Dir, KW_MODE_USER, Hidden, Reason);
}

// A name on the FTP server, in the bytes sent.
std::string FtpName(const std::u16string& Name) { return FtpSafeName(WideToUtf8(Name)); }

}  // namespace

// ---- Names at the target ----------------------------------------------------------------------------

std::u16string TFilesSaver::TargetName(const std::u16string& Name) const {
  switch (FDirection) {
    case sdDisk: return Utf8ToWide(KeptHostName(Name));
    case sdFTP: return FtpFileName(Name);
    case sdFTC: return StorageFileName(Name);
    case sdDMG: return DMGFileName(Name);
  }
  return Name;
}

std::u16string TFilesSaver::NumberedName(const std::u16string& Name, Integer N) const {
  switch (FDirection) {
    case sdDisk:
    case sdFTC: return Utf8ToWide(NumberedHostFileName(HostFileName(Name), N));
    // The image keeps names decomposed, and cuts them there.
    case sdDMG: return NumberedFileName(HFSPlusDecompose(Name), N, size_t(kDMGMaxNameLength));
    case sdFTP: break;
  }
  return NumberedFileName(Name, N);
}

TFilesSaver::TFolderNames& TFilesSaver::NamesHere() {
  // The top folders of every volume go into the chosen folder itself.
  const bool Top = !FCurParentItem || FCurParentItem == FFiles || FCurParentItem->Owner() == FFiles;
  const void* Key = Top ? static_cast<const void*>(FFiles) : FCurParentItem;
  const auto Made = FFolderNames.try_emplace(Key);
  TFolderNames& Names = Made.first->second;
  if (Made.second) {
    auto Add = [&](const TStaticTree* Folder) {
      for (Integer i = 0; Folder && i < Folder->ChildrensCount(); ++i) {
        const TStaticLeaf* C = Folder->Childrens(i);
        if (const auto* F = dynamic_cast<const TSL_File*>(C)) Names.Own.insert(TargetName(F->GetName()));
        else if (const auto* D = dynamic_cast<const TST_Folder*>(C)) Names.Own.insert(TargetName(D->GetName()));
      }
    };
    if (!Top) Add(FCurParentItem);
    else if (FFiles)
      for (Integer v = 0; v < FFiles->ChildrensCount(); ++v) Add(dynamic_cast<const TStaticTree*>(FFiles->Childrens(v)));
  }
  return Names;
}

bool TFilesSaver::NameTaken(const std::u16string& Candidate, const std::u16string& Own) {
  TFolderNames& Here = NamesHere();
  return Here.Given.count(Candidate) > 0 || (Candidate != Own && Here.Own.count(Candidate) > 0);
}

bool TFilesSaver::FreeOfOthers(std::u16string& Name, const std::u16string& Own) {
  if (!NameTaken(Name, Own)) return true;
  for (Integer N = 1; N <= MAX_DUPLICATE_NUMBER; ++N) {
    const std::u16string Candidate = NumberedName(Name, N);
    if (!NameTaken(Candidate, Own)) {
      Name = Candidate;
      return true;
    }
  }
  return false;
}

bool TFilesSaver::NextMappedName(const std::u16string& RawName, Integer& Stage, std::u16string& Name) {
  const std::u16string Own = TargetName(RawName);
  while (++Stage <= NAME_MAPPINGS) {
    const std::u16string Form = FDirection == sdFTP ? FtpMappedName(RawName, Stage)
                                                    : Utf8ToWide(MappedHostName(RawName, Stage));
    if (Form.empty()) continue;
    Name = FDirection == sdFTC ? StorageFileName(Form) : Form;
    return FreeOfOthers(Name, Own);
  }
  return false;
}

// ---- Folders -------------------------------------------------------------------------------------

TCreateFolderResult TFilesSaver::CreateFolder(const TST_Folder& Folder) {
  const std::u16string RawName = Folder.GetName();
  const std::u16string Own = TargetName(RawName);
  std::u16string Name = Own;
  // A folder of the same name made by this saving in the same folder is another folder: numbered.
  if (!FreeOfOthers(Name, Own)) {
    Fail("Cannot create folder", Name, "no free name");
    return crFailed;
  }
  Integer Stage = 0;  // the forms tried where the target refused the name
  // The folder was made or found under Name: the folder's others never take it.
  auto Given = [&] { NamesHere().Given.insert(Name); };
  if (!Report(EP_CREATE_FOLDER, Name, 1, 0)) return crAborted;
  // The cannot-create question: nothing to try again, else how the folder ends (skipped as a file is, or the
  // saving aborted).
  auto Ask = [&](const std::string& Reason) -> std::optional<TCreateFolderResult> {
    Fail("Cannot create folder", Name, Reason);
    if (FCrSkipAll) return crSkipped;
    std::u16string Asked = Name;
    const TOnErrorAction A = FOnCreateError ? FOnCreateError(FCurrentPath, Asked, ceFolderFailed, 0, 0, Reason)
                                            : eaAbort;
    switch (A) {
      case eaRetry: Name = TargetName(Asked); return std::nullopt;
      case eaSkipAll: FCrSkipAll = true; return crSkipped;
      case eaSkip: return crSkipped;
      default: return crAborted;
    }
  };
  switch (FDirection) {
    case sdDisk: {
      for (;;) {
        const std::string H = HostFileName(Name);
        const int Cur = FDirs.back();
        if (::mkdirat(Cur, H.c_str(), 0777) != 0 && errno != EEXIST) {
          const int Error = errno;
          if (NameRefused(Error) && NextMappedName(RawName, Stage, Name)) continue;
          if (const auto R = Ask(ErrnoText(Error))) return *R;
          continue;
        }
        // O_NOFOLLOW: a link planted at the name never leads the saving out of the chosen folder.
        const int fd = ::openat(Cur, H.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          if (const auto R = Ask(ErrnoText(errno))) return *R;
          continue;
        }
        FDirs.push_back(fd);
        WatchFileSystem(fd);
        SweepUnfinishedFiles(fd);  // what a killed run left unfinished here
        FDirNames.push_back(H);
        FParsedPath.push_back(Utf8ToWide(H));
        UpdateCurrentPath();
        Given();
        return crOk;
      }
    }
    case sdFTP: {
      for (;;) {
        const std::string N = FtpName(Name);
        try {
          if (!FFtpObj->FolderExists(N)) FFtpObj->CreateFolder(N);
        } catch (const std::exception& E) {
          if (!FFtpObj->Active()) {
            Fail("Cannot create folder", Name, "the FTP connection is lost");
            return Cancelled() ? crOk : crFTPConnectionLost;
          }
          // A server that refuses the name gets its cleaned forms before the user is asked.
          if (NextMappedName(RawName, Stage, Name)) continue;
          if (const auto R = Ask(E.what())) return *R;
          continue;
        }
        try {
          FFtpObj->SetCurrentFolder(N);
        } catch (const std::exception& E) {
          Fail("Cannot enter folder", Name, E.what());
          return FFtpObj->Active() && !Cancelled() ? crFailed : crFTPConnectionLost;
        }
        FParsedPath.push_back(Utf8ToWide(N));
        UpdateCurrentPath();
        Given();
        return crOk;
      }
    }
    case sdFTC: {
      for (;;) {
        try {
          if (!FFTC->DirExists(Name) && !FFTC->CreateDir(Name)) {
            if (const auto R = Ask(GetErrorString(FFTC->LastError()))) return *R;
            continue;
          }
          if (!FFTC->ChangeDir(Name)) {
            Fail("Cannot enter folder", Name, GetErrorString(FFTC->LastError()));
            return crFailed;
          }
        } catch (const std::exception&) {
          Fail("Cannot create folder", Name, "the connection to the server is lost");
          return Cancelled() ? crOk : crFTCConnectionLost;
        }
        FParsedPath.push_back(Name);
        UpdateCurrentPath();
        Given();
        return crOk;
      }
    }
    case sdDMG: {
      const auto* Hfs = dynamic_cast<const TST_HFSFolder*>(&Folder);
      const THFSCommonInfo Info = Hfs ? ImageInfo(*Hfs) : THFSCommonInfo{};
      for (;;) {
        bool ok = false;
        try {
          ok = FDMG->FolderExists(Name) || FDMG->CreateFolder(Name, Hfs ? &Info : nullptr);
          ok = ok && FDMG->SetCurrentFolder(Name);
        } catch (const std::exception& E) {
          if (const auto R = Ask(E.what())) return *R;
          continue;
        }
        if (!ok) {
          if (const auto R = Ask("the image refused the folder")) return *R;
          continue;
        }
        FParsedPath.push_back(Name);
        Given();
        return crOk;
      }
    }
  }
  return crFailed;
}

TErrorCode TFilesSaver::MoveUpFromCurFolder() {
  switch (FDirection) {
    case sdDisk:
      if (FDirs.size() > 1) {
        ::close(FDirs.back());
        FDirs.pop_back();
        // An empty folder is not kept; a folder with anything in it stays.
        ::unlinkat(FDirs.back(), FDirNames.back().c_str(), AT_REMOVEDIR);
        FDirNames.pop_back();
        if (!FParsedPath.empty()) FParsedPath.pop_back();
        UpdateCurrentPath();
      }
      return 0;
    case sdFTP:
      try {
        FFtpObj->SetCurrentFolder("..");
      } catch (const std::exception& E) {
        if (!FFtpObj->Active() && !Cancelled()) {
          Fail("Cannot leave folder", {}, E.what());
          return ERROR_FTP_CONNECTION_LOST;
        }
        return 0;
      }
      if (!FParsedPath.empty()) FParsedPath.pop_back();
      UpdateCurrentPath();
      return 0;
    case sdFTC:
      try {
        FFTC->ChangeDir(u"..");
      } catch (const std::exception&) {
        if (!Cancelled()) {
          Fail("Cannot leave folder", {}, "the connection to the server is lost");
          return ERROR_FTC_CONNECTION_LOST;
        }
        return 0;
      }
      if (!FParsedPath.empty()) FParsedPath.pop_back();
      UpdateCurrentPath();
      return 0;
    case sdDMG:
      try {
        if (FDMG && FDMG->SetCurrentFolder(u"..") && !FParsedPath.empty()) {
          const std::u16string Left = FParsedPath.back();
          FParsedPath.pop_back();
          // An empty folder is not kept; one with anything in it stays, which the writer says by refusing.
          (void)FDMG->RemoveFolder(Left);
        }
      } catch (const std::exception& E) {
        FLastError = std::string("Cannot write to DMG file: ") + E.what();
        return ERROR_DMG_WRITE_FAILED;
      }
      return 0;
  }
  return 0;
}

// ---- DMG parts -----------------------------------------------------------------------------------

TErrorCode TFilesSaver::GoingToSaveFile(TSL_File& File) {
  if (FDirection != sdDMG || !FDMG || (!FTargetIsFAT && !FDMGSplitForced)) return 0;
  Int64 Size = 0;
  for (Integer s = 0; s < File.GetStreamsCount(); ++s) Size += File.GetDataStreamSize(s);
  if (FDMG->EstimateSize(Size) <= FDMGPartLimit) return 0;
  if (const TErrorCode E = FinalizeDMG(ieSplit)) return E;
  ++FDMGPartNumber;
  return StartDMGPart();
}

TErrorCode TFilesSaver::StartDMGPart() {
  const std::filesystem::path P = std::filesystem::path(FDMGFileName).filename();
  const std::string Part = P.stem().string() + ".part" + std::to_string(FDMGPartNumber), Ext = P.extension().string();
  FDMGImage = TDMGImageFile{};
  FDMGImage.Part = FDMGPartNumber;
  FDMGImage.NameOf = [Part, Ext](Integer N) { return Part + (N ? "." + std::to_string(N) : std::string()) + Ext; };
  FDMGFileMark = 0;
  std::string Name;
  const int Fd = CreateFreeImageFile(FDMGImage, Name);
  if (Fd < 0) {
    FLastError = "Cannot create DMG file \"" + ImagePath(Name) + "\": " + ErrnoText(errno);
    return ERROR_CANNOT_CREATE_DMG_FILE;
  }
  try {
    FDMG = std::make_unique<TDMGWriter>(Fd, "Recovered Files #" + std::to_string(FDMGPartNumber));
    FDMGImage.VolumeIdentifier = FDMG->VolumeIdentifier();
  } catch (const std::exception& E) {
    RemoveImage(FDMGImage, {});
    FLastError = "Cannot create DMG file \"" + ImagePath(Name) + "\": " + E.what();
    return ERROR_CANNOT_CREATE_DMG_FILE;
  }
  try {
    for (const auto& F : FParsedPath)
      if (!(FDMG->FolderExists(F) || FDMG->CreateFolder(F)) || !FDMG->SetCurrentFolder(F))
        throw Exception("the folder could not be made again");
  } catch (const std::exception& E) {
    FLastError = "Cannot write to DMG file \"" + ImagePath(Name) + "\": " + E.what();
    return ERROR_DMG_WRITE_FAILED;
  }
  return 0;
}

// ---- The image file ------------------------------------------------------------------------------

namespace {

// Name with N before its extension, as the page names images in a folder: Orchardine1.dmg. A number may make
// a name one a sweep takes for an unfinished file: it is kept apart as a typed one is.
std::string ImageNameNumbered(const std::string& Name, Integer N) {
  const std::filesystem::path P(Name);
  return ApartFromUnfinishedNames(P.stem().string() + std::to_string(N) + P.extension().string());
}

}  // namespace

int TFilesSaver::CreateImageFile(const std::string& Name, TDMGImageFile& Image) {
  // A name the folder cannot hold is told now rather than when the image is complete.
  const long Limit = ::fpathconf(FDMGDir, _PC_NAME_MAX);
  if (Name.size() > (Limit > 0 ? size_t(Limit) : size_t(255))) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::string Error;
  const int Fd = CreateUnfinishedFile(FDMGDir, KW_MODE_USER, Image.Hidden, Error);
  if (Fd < 0) return -1;
  Image.Fd = ::fcntl(Fd, F_DUPFD_CLOEXEC, 0);
  if (Image.Fd < 0) {
    const int Err = errno;
    DropUnfinishedFile(FDMGDir, Fd, Image.Hidden);
    errno = Err;
  }
  return Image.Fd < 0 ? -1 : Fd;
}

int TFilesSaver::CreateFreeImageFile(TDMGImageFile& Image, std::string& Name) {
  // A name taken by anyone is passed over now; one taken before the image is named, then.
  for (Integer N = Image.First; N <= MAX_DUPLICATE_NUMBER; ++N) {
    Name = Image.NameOf(N);
    struct stat St {};
    if (::fstatat(FDMGDir, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return -1;
    Image.First = N;
    return CreateImageFile(Name, Image);
  }
  errno = EEXIST;
  return -1;
}

TErrorCode TFilesSaver::OpenDMGImage(const std::string& Target) {
  FDMGPartNumber = 0;
  FDMGReplaced.clear();
  FDMGKept.clear();
  FDMGKeptDetail.clear();
  FDMGKeptWhy = TSavingInfo::TKept::WasThere;
  FDMGEnded = false;
  if (FDMGHeld) std::exchange(FDMGHeld, nullptr)->LetGo();
  FDMGFileMark = 0;
  if (FDMGDir >= 0) ::close(FDMGDir);
  FDMGDir = -1;
  const TDMGTargetPlace Place = DMGTargetPlace(Target);
  const std::string &Folder = Place.Folder, &Typed = Place.Typed;
  const bool InFolder = Typed.empty();
  // A folder, or a name typed as one, holds the image under the first free name; it is made when missing.
  std::error_code E;
  if (InFolder) std::filesystem::create_directories(Folder, E);
  FDMGFolder = Folder.empty() || Folder.back() != '/' ? Folder + '/' : Folder;
  FDMGImage = TDMGImageFile{};
  if (InFolder)
    FDMGImage.NameOf = [](Integer N) { return "Orchardine" + (N ? std::to_string(N) : std::string()) + ".dmg"; };
  else
    FDMGImage.NameOf = [Typed](Integer N) { return N ? ImageNameNumbered(Typed, N) : Typed; };
  FDMGFileName = ImagePath(FDMGImage.NameOf(0));
  auto Refuse = [&](const std::string& Reason) {
    FLastError = "Cannot create DMG file \"" + FDMGFileName + "\": " + Reason;
    return ERROR_CANNOT_CREATE_DMG_FILE;
  };
  do FDMGDir = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (FDMGDir < 0 && errno == EINTR);
  if (FDMGDir < 0) return Refuse(ErrnoText(errno));
  // A new saving starts its record; a continued one goes on with its earlier runs'.
  if (!FSkipSaved) FDMGRecord = {};
  const TDMGSavingRecord::TFileAt Before = std::exchange(FDMGRecord.Replaces, {});
  SweepUnfinishedFiles(FDMGDir);
  CloseEarlierImages();
  if (FSkipSaved) ReadEarlierImages();
  if (!InFolder) {
    // Held before it is looked at, so that the look and the hold are of one file: the page's hold, taken when it
    // showed the file, or one taken now.
    std::shared_ptr<TFileHold> Held = FAgreedNow.Held ? FAgreedNow.Held : TFileHold::Take(FDMGDir, Typed);
    // The page agreed for the file at this name.
    const bool Asked = FAgreedNow.At.Name == Typed;
    TAgreedLook Look;
    if (Asked) {
      Look = LookAgain(FDMGDir, FAgreedNow.At, Held.get());
    } else if (const auto There = TDMGSavingRecord::TFileAt::Of(FDMGDir, Typed, &Look.Seen)) {
      Look.There = *There;
    } else if (errno != ENOENT) {
      Look.Why = ErrnoText(errno);
    }
    if (!Look.There.Name.empty()) {
      const TDMGSavingRecord::TFileAt& There = Look.There;
      const bool Earlier = std::ranges::any_of(FEarlierImages, [&](const TEarlierImage& I) { return I.Name == Typed; });
      // Agreed at this start for the file the page showed, or by an earlier run of this saving for this very
      // file, which it knows for certain only on the same mount; never an image this saving made.
      const bool AgreedNow = Asked && Look.Now == TAgreedNow::Still;
      const bool AgreedBefore = FSkipSaved && Before.Is(There) && (!Held || Held->Holds(There));
      if (!Earlier && !ImageOfThisSaving(Typed) && (AgreedNow || AgreedBefore)) {
        // Replaced by a new file once the saving ended, never written into; only a file of the user's own.
        if (!S_ISREG(Look.Seen.Mode)) return Refuse("it is not a regular file, and is not replaced");
        if (Look.Seen.Owner != ::geteuid()) return Refuse("the file belongs to another user, and is not replaced");
        FDMGReplaced = Typed;
        FDMGImage.Replaces = true;
        FDMGRecord.Replaces = There;
        FDMGHeld = Held;  // until the image takes its place
      } else if (!Earlier) {
        // A file the user did not agree to lose: kept, the image beside it. An image an earlier run made is
        // not a stranger's file: the page lists it with the saving's own. The user agreed to replace the file
        // the page showed, which changed or went since: the page says which.
        if (Asked && !AgreedNow) KeepAgreed(Typed, Look);
        else FDMGKept = ImagePath(Typed);
      }
      FDMGImage.First = 1;
    } else if (!Look.Why.empty()) {
      return Refuse(Look.Why);
    }
    if (Held && Held != FDMGHeld) Held->LetGo();
  }
  if (FRecordDMG) FRecordDMG(FDMGRecord);
  std::string Name = Typed;
  const int Fd = FDMGImage.Replaces ? CreateImageFile(Typed, FDMGImage) : CreateFreeImageFile(FDMGImage, Name);
  if (Fd < 0) {
    const int Err = errno;
    if (!FDMGImage.Replaces) FDMGFileName = ImagePath(Name);
    return Refuse(ErrnoText(Err));
  }
  if (!FDMGImage.Replaces) FDMGFileName = ImagePath(Name);
  try {
    FDMG = std::make_unique<TDMGWriter>(Fd, "Recovered Files");
    FDMGImage.VolumeIdentifier = FDMG->VolumeIdentifier();
  } catch (const std::exception& Ex) {
    RemoveImage(FDMGImage, {});
    FDMGReplaced.clear();
    return Refuse(Ex.what());
  }
  if (FSavingInfo) FSavingInfo->SetImage(FDMGFileName, FDMGKept, FDMGKeptWhy);
  return 0;
}

// ---- Files ---------------------------------------------------------------------------------------

bool TFilesSaver::IsFileExistsEx(const std::u16string& Name, Int64& Size) {
  Size = 0;
  switch (FDirection) {
    case sdDisk: {
      struct stat st{};
      if (::fstatat(FDirs.back(), HostFileName(Name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (S_ISREG(st.st_mode)) Size = st.st_size;
      return true;
    }
    case sdFTP: {
      const std::string N = FtpSafeName(WideToUtf8(Name));
      if (FFtpObj->FolderExists(N)) return true;
      return FFtpObj->FileExistsEx(N, Size);
    }
    case sdDMG: return FDMG->FolderExists(Name) || FDMG->FileExistsEx(Name, Size);
    case sdFTC: return FFTC->DirExists(Name) || FFTC->FileExistsEx(Name, Size);
  }
  return false;
}

TSaveFileResult TFilesSaver::RemoteWriteFailure(Int64 FileSize, std::string& Reason) {
  if (!FFTC->GetActive()) {
    Reason = "the connection to the server is lost";
    return srFTCConnectionLost;
  }
  // The server dropped the file (it keeps no part of it): its storage is full when the whole file does not fit.
  try {
    FFTC->UpdateItemsList();  // the name is free again
    if (FFTC->GetFreeSpaceOnServer() < FileSize) {
      Reason = "the server's storage is full";
      return srFTCNotEnoughFreeSpace;
    }
  } catch (const std::exception&) {
    Reason = "the connection to the server is lost";
    return srFTCConnectionLost;
  }
  Reason = "the server did not take the whole file";
  return srOk;
}

int TFilesSaver::FindStoredCopy(TKWFileStream& Src, Int64 Size, std::u16string& Name) {
  const std::string Own = HostFileName(Name);
  FCompareBuffer.resize(FBuffer.size());
  for (Integer N = 0; N <= MAX_DUPLICATE_NUMBER; ++N) {
    const std::u16string At = N == 0 ? Name : Utf8ToWide(NumberedHostFileName(Own, N));
    Int64 Stored = -1;
    // Numbered names are taken in order: none is saved past the first free one.
    if (!FFTC->FileExistsEx(At, Stored) && !FFTC->DirExists(At)) return 0;
    std::unique_ptr<net::TKWFTCStream> Copy;
    try {
      if (Stored == Size) Copy = FFTC->OpenFile_Read(At);
    } catch (const std::exception&) {
      // Gone meanwhile, or the link is lost: the saving finds that out when it writes.
    }
    bool Same = Copy && Copy->FileSize() == Size, Stopped = false;
    Src.Seek64(0, 0);
    for (Int64 Done = 0; Same && Done < Size;) {
      const Integer Want = Integer(std::min<Int64>(Size - Done, Integer(FBuffer.size())));
      if (Src.Read64(FBuffer.data(), Want) != Want) {
        Stopped = Cancelled();
        Same = false;
      } else if (Copy->Read64(FCompareBuffer.data(), Want) != Want ||
                 std::memcmp(FBuffer.data(), FCompareBuffer.data(), size_t(Want)) != 0) {
        Same = false;
      } else if ((Done += Want) < Size && !Report(EP_SAVING_FILE_STREAM, At, Size, Done)) {
        Stopped = true;
        Same = false;
      }
    }
    if (Copy) (void)Copy->CloseGracefully();  // only read: nothing of the storage depends on it
    if (Stopped) return -1;
    if (Same) {
      Name = At;
      return 1;
    }
    if (!FResolveDupNames) return 0;
  }
  return 0;
}

bool TFilesSaver::MayRefuseNames(int Dir) {
  struct statfs Sf {};
  return ::fstatfs(Dir, &Sf) == 0 && (Sf.f_type == MSDOS_SUPER_MAGIC || Sf.f_type == kExFatMagic ||
                                      Sf.f_type == kFuseMagic || Sf.f_type == kNtfs3Magic);
}

bool TFilesSaver::HoldsName(const std::u16string& Name) {
  const std::string H = HostFileName(Name);
  const int Dir = FDirs.back();
  struct stat St {};
  if (::fstatat(Dir, H.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // An empty folder made and removed at once: nothing of a file is ever at its name before it is whole.
  if (::mkdirat(Dir, H.c_str(), 0700) == 0) {
    ::unlinkat(Dir, H.c_str(), AT_REMOVEDIR);
    return true;
  }
  return errno == EEXIST || !NameRefused(errno);
}

int TFilesSaver::FindSavedCopy(TSL_File& File, TKWFileStream& Src, Int64 Size, std::u16string& Name) {
  // A file system that refuses some names holds the file, when saved before, under its mapped forms.
  const bool Refuses = MayRefuseNames(FDirs.back());
  for (Integer Stage = 0; Stage <= (Refuses ? NAME_MAPPINGS : 0); ++Stage) {
    std::u16string At = Name;
    if (Stage > 0) {
      At = Utf8ToWide(MappedHostName(File.GetName(), Stage));
      if (At.empty()) continue;
    }
    if (const int Found = FindSavedCopyAt(Src, Size, At); Found != 0) {
      if (Found > 0) Name = At;
      return Found;
    }
  }
  return 0;
}

int TFilesSaver::FindSavedCopyAt(TKWFileStream& Src, Int64 Size, std::u16string& Name) {
  const std::string Own = HostFileName(Name);
  for (Integer N = 0; N <= MAX_DUPLICATE_NUMBER; ++N) {
    const std::string H = N == 0 ? Own : NumberedHostFileName(Own, N);
    // A name another item of the folder has is that one's.
    if (N > 0 && NameTaken(Utf8ToWide(H), {})) continue;
    struct stat St {};
    // Numbered names are taken in order: none is saved past the first free one.
    if (::fstatat(FDirs.back(), H.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (S_ISREG(St.st_mode) && St.st_size == Size) {
      const int Fd = ::openat(FDirs.back(), H.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (Fd >= 0) {
        bool Stopped = false;
        const bool Same = OnTheDisk(Fd) && SameBytes(Fd, Src, Size, Utf8ToWide(H), Stopped);
        ::close(Fd);
        if (Stopped) return -1;
        if (Same) {
          if (N > 0) Name = Utf8ToWide(H);
          return 1;
        }
      }
    }
    if (!FResolveDupNames) return 0;
  }
  return 0;
}

void TFilesSaver::ReadEarlierImages() {
  // Only the images an earlier run of this saving named, found by name in the folder chosen now (a stick
  // mounted again may come back elsewhere, its inodes made anew), and each only while it carries the
  // identifier recorded with that name: never a file that lay at a name before the saving began.
  for (const TDMGSavingRecord::TImage& Recorded : FDMGRecord.Images) {
    if (Recorded.VolumeIdentifier == 0 ||
        std::ranges::any_of(FEarlierImages, [&](const TEarlierImage& I) { return I.Name == Recorded.Name; }))
      continue;
    TEarlierImage Image;
    Image.Fd = ::openat(FDMGDir, Recorded.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    std::string Why;
    UInt64 Id = 0;
    // Only an image of this saving (a stranger's file at the name is not written out nor dropped from the
    // cache), whose bytes are on the disk and whose catalog reads, counts (see OnTheDisk).
    if (Image.Fd >= 0 && TDMGImageFiles::ReadVolumeIdentifier(Image.Fd, Id) && Id == Recorded.VolumeIdentifier &&
        OnTheDisk(Image.Fd) && Image.Files.Read(Image.Fd, Why) &&
        Image.Files.VolumeIdentifier() == Recorded.VolumeIdentifier) {
      Image.Name = Recorded.Name;
      if (FSavingInfo) FSavingInfo->AddEarlierImage(ImagePath(Image.Name));
      FEarlierImages.push_back(std::move(Image));
    } else if (Image.Fd >= 0) {
      ::close(Image.Fd);
    }
  }
}

bool TFilesSaver::ImageOfThisSaving(const std::string& Name) { return ImageOfSaving(FDMGRecord, FDMGDir, Name); }

bool ImageOfSaving(const TDMGSavingRecord& Record, int Dir, const std::string& Name) {
  if (Record.Images.empty()) return false;
  const int Fd = ::openat(Dir, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (Fd < 0) return false;
  UInt64 Id = 0;
  const bool Ours = TDMGImageFiles::ReadVolumeIdentifier(Fd, Id) && Record.Holds(Id);
  ::close(Fd);
  return Ours;
}

TDMGTargetPlace DMGTargetPlace(const std::string& Target) {
  std::error_code E;
  const std::string Path = std::filesystem::absolute(Target.empty() ? std::string(".") : Target, E).string();
  if (Target.empty() || Target.back() == '/' || std::filesystem::is_directory(Path, E)) return {Path, {}};
  const std::filesystem::path P(Path);
  // Never a name the sweep of a folder, or a later saving's, takes for an unfinished image.
  return {P.parent_path().string(), ApartFromUnfinishedNames(P.filename().string())};
}

namespace {

// Runs Look on the open folder of a DMG target with the typed name; Otherwise for a folder target or a
// folder that cannot be opened.
template <class R, class F>
R AtTypedName(const std::string& Target, R Otherwise, F&& Look) {
  const auto [Folder, Typed] = DMGTargetPlace(Target);
  if (Typed.empty()) {
    errno = EISDIR;
    return Otherwise;
  }
  int Dir = -1;
  do Dir = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (Dir < 0 && errno == EINTR);
  if (Dir < 0) return Otherwise;
  R Result = Look(Dir, Typed);
  const int Err = errno;
  ::close(Dir);
  errno = Err;
  return Result;
}

}  // namespace

TAgreedFile HoldTypedFile(const std::string& Target, TDMGSavingRecord::TFileAt::TSeen* Seen) {
  return AtTypedName(Target, TAgreedFile{}, [&](int Dir, const std::string& Name) {
    // Held first, then looked at: the values are those of the file held, or it is not held.
    TAgreedFile Agreed;
    std::shared_ptr<TFileHold> Held = TFileHold::Take(Dir, Name);
    if (const auto At = TDMGSavingRecord::TFileAt::Of(Dir, Name, Seen)) {
      Agreed.At = *At;
      if (Held && Held->Holds(*At)) Agreed.Held = std::move(Held);
    }
    return Agreed;
  });
}

TTypedImage TypedImageOf(const TDMGSavingRecord& Record, const std::string& Path) {
  return AtTypedName(Path, TTypedImage::Other, [&](int Dir, const std::string& Name) {
    const auto There = TDMGSavingRecord::TFileAt::Of(Dir, Name);
    return There && Record.Replaces.Is(*There) ? TTypedImage::Agreed
           : ImageOfSaving(Record, Dir, Name)  ? TTypedImage::OwnImage
                                               : TTypedImage::Other;
  });
}

void TFilesSaver::CloseEarlierImages() {
  for (TEarlierImage& I : FEarlierImages) ::close(I.Fd);
  FEarlierImages.clear();
  FDMGFoundEarlier = 0;
}

int TFilesSaver::FindInEarlierImages(TSL_File& File, TKWFileStream& Data, Int64 Size, std::u16string& Name) {
  if (FEarlierImages.empty() || File.GetStreamsCount() > 2) return 0;
  // The resource fork the file has, opened once its data matched.
  const Int64 ResourceSize = File.GetStreamsCount() > 1 ? File.GetDataStreamSize(1) : 0;
  std::vector<std::u16string> Folders;
  for (const auto& F : FParsedPath) Folders.push_back(HFSPlusDecompose(F).substr(0, size_t(kDMGMaxNameLength)));
  const std::u16string Own = HFSPlusDecompose(Name).substr(0, size_t(kDMGMaxNameLength));
  for (TEarlierImage& Image : FEarlierImages)
    for (Integer N = 0; N <= MAX_DUPLICATE_NUMBER; ++N) {
      const std::u16string At = N == 0 ? Own : NumberedFileName(Own, N, size_t(kDMGMaxNameLength));
      const TDMGImageFiles::TFile* F = Image.Files.Find(Folders, At);
      if (!F) break;  // numbered names are taken in order
      bool Stopped = false, Same = F->Data.Whole && F->Resource.Whole && F->Data.Size == Size &&
                                   F->Resource.Size == ResourceSize &&
                                   SameBytesAt(Image.Fd, F->Data.Extents, Data, Size, At, Stopped);
      if (Same && ResourceSize > 0) {
        std::unique_ptr<TKWFileStream> Resource;
        try {
          Resource = File.GetDataStream(1, FDiskStream, false, 0, 0, FDiskBytesPerSector);
        } catch (const std::exception&) {
        }
        Same = Resource && SameBytesAt(Image.Fd, F->Resource.Extents, *Resource, ResourceSize, At, Stopped);
      }
      if (Stopped) return -1;
      if (Same) {
        Name = At;
        ++FDMGFoundEarlier;
        return 1;
      }
      if (!FResolveDupNames) break;
    }
  return 0;
}

// An earlier run's file is compared with what the disk holds, not with pages the cache kept after the disk
// failed to write them: its pages are written out (a failure says the disk does not keep it), then dropped,
// so the comparison reads them back from the disk.
bool TFilesSaver::OnTheDisk(int Fd) {
  if (::fdatasync(Fd) != 0 && errno != EINVAL) return false;
  ::posix_fadvise(Fd, 0, 0, POSIX_FADV_DONTNEED);
  return true;
}

// The bytes themselves: a size and a time can agree by chance (FAT keeps times to 2 seconds).
bool TFilesSaver::SameBytes(int Fd, TKWFileStream& Src, Int64 Size, const std::u16string& Name, bool& Stopped) {
  struct stat St {};
  if (::fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode) || St.st_size != Size) return false;
  return SameBytesAt(Fd, {{0, Size}}, Src, Size, Name, Stopped);
}

bool TFilesSaver::SameBytesAt(int Fd, const std::vector<std::pair<Int64, Int64>>& Extents, TKWFileStream& Src,
                              Int64 Size, const std::u16string& Name, bool& Stopped) {
  FCompareBuffer.resize(FBuffer.size());
  Src.Seek64(0, 0);
  size_t Extent = 0;
  Int64 ExtentStart = 0;  // the first byte of the file that Extents[Extent] holds
  for (Int64 Done = 0; Done < Size;) {
    while (Extent < Extents.size() && Done >= ExtentStart + Extents[Extent].second)
      ExtentStart += Extents[Extent++].second;
    if (Extent == Extents.size()) return false;
    const Int64 InExtent = ExtentStart + Extents[Extent].second - Done;
    const Integer Want = Integer(std::min<Int64>({Size - Done, Integer(FBuffer.size()), InExtent}));
    if (Src.Read64(FBuffer.data(), Want) != Want) {
      Stopped = Cancelled();
      return false;
    }
    const Int64 At = Extents[Extent].first + (Done - ExtentStart);
    for (size_t Got = 0; Got < size_t(Want);) {
      const ssize_t R = ::pread(Fd, FCompareBuffer.data() + Got, size_t(Want) - Got, off_t(At + Int64(Got)));
      if (R < 0 && errno == EINTR) continue;
      if (R <= 0) return false;
      Got += size_t(R);
    }
    if (std::memcmp(FBuffer.data(), FCompareBuffer.data(), size_t(Want)) != 0) return false;
    Done += Want;
    if (Done < Size && !Report(EP_SAVING_FILE_STREAM, Name, Size, Done)) {
      Stopped = true;
      return false;
    }
  }
  return true;
}

bool TFilesSaver::NumberDuplicate(std::u16string& Name) {
  for (Integer N = 1; N <= MAX_DUPLICATE_NUMBER; ++N) {
    const std::u16string Candidate = NumberedName(Name, N);
    Int64 Size = 0;
    if (!NameTaken(Candidate, {}) && !IsFileExistsEx(Candidate, Size)) {
      Name = Candidate;
      return true;
    }
  }
  return false;
}

// Where a stream goes: a file of a folder (unnamed or hidden until whole), or a stream of the FTP server, of
// the image or of the server's storage.
struct TFilesSaver::TDestination {
  int Fd = -1;
  std::string HostName, Hidden;
  bool Replace = false;  // the file takes the place of what is at its name
  std::unique_ptr<TFtpStream> Ftp;
  std::unique_ptr<TDMGFileStream> Dmg;
  std::unique_ptr<net::TKWFTCStream> Ftc;
  bool Open() const { return Fd >= 0 || Ftp || Dmg || Ftc; }
};

TSaveFileResult TFilesSaver::SaveFileStream(TSL_File& File, Integer StreamIndex, Int64& SourceSize,
                                            Int64& SavedSize) {
  SourceSize = SavedSize = 0;
  FStreamDamaged = FStreamNotKept = false;
  std::u16string Name = TargetName(File.GetName());
  if (StreamIndex > 0) {
    // Only a target that keeps alternate streams (an NTFS folder, which Linux does not give) or an image's
    // resource fork takes them.
    if (FDirection == sdDisk && FTargetIsNTFS)
      Name = AlternateStreamFileName(File.GetName(), File.GetDataStreamName(StreamIndex));
    else if (FDirection != sdDMG) {
      FStreamNotKept = true;
      return srSkiped;
    }
  }
  std::unique_ptr<TKWFileStream> Src;
  std::string OpenFailure = "the file's data cannot be found";
  try {
    Src = File.GetDataStream(StreamIndex, FDiskStream, false, 0, 0, FDiskBytesPerSector);
  } catch (const std::exception& E) {
    OpenFailure = E.what();
    Src.reset();
  }
  if (!Src) {
    Fail("Cannot read", Name, OpenFailure);
    return srSkiped;
  }
  SourceSize = File.GetDataStreamSize(StreamIndex);
  if (!Report(EP_SAVING_FILE_STREAM, Name, 10, 0)) {
    SetCancelled();
    return srCanceled;
  }
  // Skipping files saved before: one an earlier run wrote whole into this folder or the server's storage is
  // there already, whether or not the server heard of it.
  if (FSkipSaved && FDirection == sdDMG && StreamIndex > 0 && FFileFoundSaved) {
    // Its resource fork was found with its data in the earlier image.
    SavedSize = SourceSize;
    return srOk;
  }
  if (FSkipSaved && FDirection != sdFTP && StreamIndex == 0)
    switch (FDirection == sdFTC   ? FindStoredCopy(*Src, SourceSize, Name)
            : FDirection == sdDMG ? FindInEarlierImages(File, *Src, SourceSize, Name)
                                  : FindSavedCopy(File, *Src, SourceSize, Name)) {
      case 1:
        SavedSize = SourceSize;
        FStreamDamaged = Src->Damaged();
        FSavedName = Name;
        NamesHere().Given.insert(Name);
        FFileFoundSaved = true;
        Report(EP_SAVING_FILE_STREAM, Name, SourceSize, SourceSize);
        return srOk;
      case -1:
        SetCancelled();
        return srCanceled;
      default: break;
    }

  for (;;) {  // repeated only when a write failure is answered with retry
    SavedSize = 0;
    Src->Seek64(0, 0);
    TDestination D;
    if (const TSaveFileResult Opened = OpenDestination(File, StreamIndex, SourceSize, Name, D); Opened != srOk)
      return Opened;
    std::string Reason;
    TSaveFileResult Hard = srOk;  // a failure that ends the stream without a question
    bool Ok = CopyStream(*Src, D, Name, SourceSize, SavedSize, Reason, Hard);
    Ok = CloseDestination(File, D, Name, SourceSize, Ok, Reason, Hard);
    if (Ok) {
      // Written to the end, but what could not be read went out as zeros: the reply says so.
      FStreamDamaged = Src->Damaged();
      if (StreamIndex == 0) {
        FSavedName = Name;
        NamesHere().Given.insert(Name);
      }
      return srOk;
    }
    Fail("Cannot save", Name, Reason);
    if (Hard != srOk) return Hard;
    // Once a sync failed, the file's failure is the disk's, asked about or not: no retry brings it back.
    if (DiskFailed()) return srDiskFailed;
    if (FSvSkipAll) return srSkiped;
    const TOnErrorAction A = FOnSaveError ? FOnSaveError(FCurrentPath, Name, Reason) : eaAbort;
    if (DiskFailed()) return srDiskFailed;
    if (A == eaSkip) return srSkiped;
    if (A == eaSkipAll) {
      FSvSkipAll = true;
      return srSkiped;
    }
    if (A == eaAbort) return srCanceled;
  }
}

TSaveFileResult TFilesSaver::OpenDestination(TSL_File& File, Integer StreamIndex, Int64 SourceSize,
                                             std::u16string& Name, TDestination& D) {
  Integer Taken = 0;  // times the storage found the name taken after the listing said it was free
  Integer Stage = 0;  // the forms tried where the target refused the name
  // A folder whose file system may refuse names is asked first: a FUSE FAT driver loses the file it was asked
  // to rename to a name it refuses.
  if (FDirection == sdDisk && StreamIndex == 0 && MayRefuseNames(FDirs.back()))
    while (!HoldsName(Name) && NextMappedName(File.GetName(), Stage, Name)) {
    }
  for (;;) {
    std::string Reason;
    bool NoFreeName = false;
    bool Overwrite = false;  // answered: what is at the name gives way
    if (StreamIndex == 0) {
      Int64 Existing = 0;
      while (!Overwrite && IsFileExistsEx(Name, Existing)) {
        if (FResolveDupNames) {
          if (!NumberDuplicate(Name)) {
            NoFreeName = true;
            Reason = "no free name: the numbered names up to " + std::to_string(MAX_DUPLICATE_NUMBER) +
                     " are all taken";
          }
          break;
        }
        if (FExOverwriteAll) {
          Overwrite = true;
          break;
        }
        if (FExSkipAll) return srSkiped;
        std::u16string Asked = Name;
        const TOnErrorAction A =
            FOnCreateError ? FOnCreateError(FCurrentPath, Asked, ceFileExists, SourceSize, Existing, "file exists")
                           : eaAbort;
        switch (A) {
          case eaSkip: return srSkiped;
          case eaSkipAll: FExSkipAll = true; return srSkiped;
          case eaOverwrite: Overwrite = true; break;
          case eaOverwriteAll: FExOverwriteAll = true; Overwrite = true; break;
          case eaRetry: Name = TargetName(Asked); break;
          case eaAbort: return srCanceled;
        }
      }
    }
    if (!NoFreeName) switch (FDirection) {
      case sdDisk:
        D.HostName = HostFileName(Name);
        D.Fd = CreateFileForName(FDirs.back(), D.HostName, Overwrite, D.Hidden, Reason);
        D.Replace = Overwrite;
        break;
      case sdFTP:
        try {
          D.Ftp = FFtpObj->CreateFileStream(FtpSafeName(WideToUtf8(Name)), FTP_GENERIC_WRITE, SourceSize);
        } catch (const std::exception& E) {
          if (!FFtpObj->Active()) {
            Fail("Cannot create file", Name, "the FTP connection is lost");
            return srFTPConnectionLost;
          }
          if (StreamIndex == 0 && NextMappedName(File.GetName(), Stage, Name)) continue;
          Reason = E.what();
        }
        break;
      case sdDMG:
        try {
          if (const auto* Hfs = dynamic_cast<const TSL_HFSFile*>(&File)) {
            const THFSCommonInfo Info = ImageInfo(*Hfs);
            D.Dmg = FDMG->CreateFileStream(Name, StreamIndex == 0 ? fkData : fkResource, Hfs->GetfileCreator(),
                                           Hfs->GetfileType(), &Info);
          } else {
            D.Dmg = FDMG->CreateFileStream(Name, StreamIndex == 0 ? fkData : fkResource, 0, 0, nullptr);
          }
        } catch (const std::exception& E) {
          Reason = E.what();
        }
        break;
      case sdFTC:
        try {
          // Only a file the user chose to overwrite may replace what is at its name.
          D.Ftc = FFTC->OpenFile_Write(Name, true, 0, !Overwrite);
        } catch (const std::exception& E) {
          if (!FFTC->GetActive()) {
            Fail("Cannot create file", Name, "the connection to the server is lost");
            return srFTCConnectionLost;
          }
          const auto* Refusal = dynamic_cast<const net::EFTCException*>(&E);
          if (Refusal && Refusal->ErrorCode == ERROR_FTC_FILE_EXISTS && ++Taken <= 3) {
            // Taken meanwhile: the listing again, and the name asked for or numbered as any taken one.
            try {
              FFTC->UpdateItemsList();
            } catch (const std::exception&) {
            }
            continue;
          }
          Reason = E.what();
        }
        break;
    }
    if (D.Open()) return srOk;
    Fail("Cannot create file", Name, Reason);
    if (DiskFailed()) return srDiskFailed;
    if (FCrSkipAll) return srSkiped;
    std::u16string Asked = Name;
    const TOnErrorAction A =
        FOnCreateError ? FOnCreateError(FCurrentPath, Asked, ceFileFailed, SourceSize, 0, Reason) : eaAbort;
    if (DiskFailed()) return srDiskFailed;
    if (A == eaSkip) return srSkiped;
    if (A == eaSkipAll) {
      FCrSkipAll = true;
      return srSkiped;
    }
    if (A == eaAbort) return srCanceled;
    Name = TargetName(Asked);
  }
}

bool TFilesSaver::CopyStream(TKWFileStream& Src, TDestination& D, const std::u16string& Name, Int64 SourceSize,
                             Int64& SavedSize, std::string& Reason, TSaveFileResult& Hard) {
  for (Int64 Left = SourceSize; Left > 0;) {
    const Integer Want = Integer(std::min<Int64>(Left, Integer(FBuffer.size())));
    if (Src.Read64(FBuffer.data(), Want) != Want) {
      // An abort at the device's read-error question comes back as a short read with the cancel flag set.
      if (Cancelled()) Hard = srCanceled;
      Reason = Cancelled() ? "cancelled while reading the source" : "the source could not be read";
      return false;
    }
    switch (FDirection) {
      case sdDisk:
        for (size_t Done = 0; Done < size_t(Want);) {
          const ssize_t w = ::write(D.Fd, FBuffer.data() + Done, size_t(Want) - Done);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            Reason = w < 0 ? ErrnoText(errno) : "short write";
            return false;
          }
          Done += size_t(w);
        }
        break;
      case sdFTP:
        if (D.Ftp->Write(FBuffer.data(), Want) != Want) {
          if (!FFtpObj->Active()) Hard = srFTPConnectionLost;
          Reason = FFtpObj->Active() ? "the server refused the data" : "the FTP connection is lost";
          return false;
        }
        break;
      case sdDMG:
        if (D.Dmg->Write64(FBuffer.data(), Want) != Want) {
          Hard = srDMGWriteFailed;
          Reason = "the image could not be written";
          return false;
        }
        break;
      case sdFTC:
        if (D.Ftc->Write64(FBuffer.data(), Want) != Want) {
          Hard = RemoteWriteFailure(SourceSize, Reason);
          return false;
        }
        break;
    }
    Left -= Want;
    SavedSize += Want;
    if (Left > 0 && !Report(EP_SAVING_FILE_STREAM, Name, SourceSize, SavedSize)) {
      SetCancelled();
      Hard = srCanceled;
      Reason = "cancelled";
      return false;
    }
  }
  if (Cancelled()) {
    Hard = srCanceled;
    Reason = "cancelled";
    return false;
  }
  Report(EP_SAVING_FILE_STREAM, Name, SourceSize, SourceSize);
  return true;
}

bool TFilesSaver::CloseDestination(TSL_File& File, TDestination& D, std::u16string& Name, Int64 SourceSize, bool Ok,
                                   std::string& Reason, TSaveFileResult& Hard) {
  if (D.Fd >= 0) {
    if (Ok) {
      const timespec Times[2] = {HostTime(File.GetATime()), HostTime(File.GetMTime())};
      ::futimens(D.Fd, Times);
      // What the close would report (a network file system's late write errors), before the file is named.
      const int Check = ::dup(D.Fd);
      if (Check < 0 || ::close(Check) != 0) {
        Ok = false;
        Reason = ErrnoText(errno);
      }
    }
    // Whole: the file takes its name. A name taken meanwhile is never replaced: the next numbered one.
    std::u16string Wanted = Name;
    Integer Stage = 0;  // the forms tried where the target refused the name
    for (Integer Tries = 0; Ok; ++Tries) {
      if (NameFinishedFile(FDirs.back(), D.Fd, D.Hidden, D.HostName, D.Replace, Reason)) break;
      const int Error = errno;
      std::u16string Next = Wanted;
      Int64 Existing = 0;
      if (Tries < 100 && NameRefused(Error) && NextMappedName(File.GetName(), Stage, Next)) {
        // Only a name the target cannot hold is mapped, and the mapped one replaces nothing there.
        Wanted = Next;
        D.Replace = false;
        if (IsFileExistsEx(Next, Existing) && !NumberDuplicate(Next)) Ok = false;
      } else if (Error != EEXIST || D.Replace || Tries >= 100 || !NumberDuplicate(Next)) {
        Ok = false;
      }
      Name = Next;
      D.HostName = HostFileName(Name);
    }
    // A file that did not become whole leaves nothing.
    if (Ok) CloseWritten(D.Fd, D.Hidden.empty());
    else DropUnfinishedFile(FDirs.back(), D.Fd, D.Hidden);
    D.Fd = -1;
  }
  if (D.Ftp) {
    if (Ok && !D.Ftp->Finish()) {
      Ok = false;
      if (!FFtpObj->Active()) Hard = srFTPConnectionLost;
      Reason = FFtpObj->Active() ? "the server did not take the whole file" : "the FTP connection is lost";
    }
    D.Ftp.reset();
    if (Cancelled() && !Ok) Hard = srFTPConnectionLost;
  }
  if (D.Ftc) {
    if (Ok && !D.Ftc->CloseGracefully()) {
      Ok = false;
      Hard = RemoteWriteFailure(SourceSize, Reason);
    }
    D.Ftc.reset();
  }
  D.Dmg.reset();
  return Ok;
}

}  // namespace kw
