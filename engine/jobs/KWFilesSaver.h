// The files saver: carries out the server's save-log commands, which walk the selected files tree, against
// a local folder, an FTP server or a DMG image. It keeps its own cursor in the tree in step with the
// commands, recreates the folders at the target, names files safely and asks through callbacks when a file
// exists or cannot be created or written.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "contract/KWModulesCommon.h"
#include "engine/foundation/KWErrors.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWTypes.h"
#include "engine/jobs/KWAgreedFile.h"
#include "engine/jobs/KWClientToSaveList.h"
#include "engine/jobs/KWDMGImageFiles.h"
#include "engine/jobs/KWSavingInfo.h"
#include "engine/jobs/KWSavingTypes.h"
#include "engine/jobs/KWSavedNames.h"
#include "net/KWFileTransfereClientConnection.h"

namespace kw {

class TFiles;
class TSL_File;
class TST_Folder;
class TStaticLeaf;
class TStaticTree;
class TFtpConnection;
class TDMGWriter;
class TKWFileStream;

enum TCreateError : Integer { ceFileFailed = 0, ceFolderFailed = 1, ceFileExists = 2, cePathFailed = 3 };
// The answers of the save-error questions are the plug-in contract's, so the host's dialog answers them.
using enum TOnErrorAction;
enum TCreateFolderResult : Integer {
  crOk = 0,
  crAborted = 1,
  crFailed = 2,
  crFTPConnectionLost = 3,
  crFTCConnectionLost = 4,
  crSkipped = 5  // the user skipped a folder that could not be made: its items are answered as skipped
};
enum TSaveFileResult : Integer {
  srOk = 0,
  srCanceled = 1,
  srSkiped = 2,
  srFTPConnectionLost = 3,
  srFTCConnectionLost = 4,
  srFTCNotEnoughFreeSpace = 5,
  srDMGWriteFailed = 6,
  srDiskFailed = 7  // the folder target's syncs failed (LastError says why): the saving stops
};

// The questions. Path is the current target folder, Name the file or folder; Reason says what failed (the
// system's error text), so that every failure names the file and the cause. The answer may change Name.
using TOnCreateError = std::function<TOnErrorAction(const std::u16string& Path, std::u16string& Name,
                                                    TCreateError Kind, Int64 FileSize, Int64 DestinationSize,
                                                    const std::string& Reason)>;
using TOnSaveError =
    std::function<TOnErrorAction(const std::u16string& Path, const std::u16string& Name, const std::string& Reason)>;

// Save-log commands.
enum TSaveLogCommand : Byte {
  slcSkipFolder = 1,
  slcSkipFile = 2,
  slcEnterFolder = 3,
  slcBeginFile = 4,
  slcEndFile = 5,
  slcLeaveFolder = 6,
  slcSkipStream = 7,
  slcSaveStream = 8,
  slcEndOfSaving = 9
};

// Reply results.
inline constexpr Byte SLR_WRONG_ITEM = 0;
inline constexpr Byte SLR_DONE = 1;
inline constexpr Byte SLR_STREAM_FAILED = 2;
inline constexpr Byte SLR_STREAM_SKIPPED = 3;
inline constexpr Byte SLR_FOLDER_FAILED = 4;
inline constexpr Byte SLR_STREAM_SKIPPED_BY_COMMAND = 5;
inline constexpr Byte SLR_FTP_CONNECTION_LOST = 6;
inline constexpr Byte SLR_FTC_CONNECTION_LOST = 8;
inline constexpr Byte SLR_FTC_FULL = 9;
// The stream was saved to its end, but sectors of it could not be read and were written as zeros.
inline constexpr Byte SLR_STREAM_DAMAGED = 10;

// The first free image name in Folder, as the save-target page suggests it: Orchardine.dmg, then
// Orchardine1.dmg, Orchardine2.dmg ...
std::string DMGFileNameInFolder(const std::string& Folder);

// Where a DMG target's image goes: its folder (absolute, from the process's working folder for a relative
// target) and, for a typed file, its name there as the saver takes it ("" for a folder target: a target
// that is a folder, ends in "/" or is empty).
struct TDMGTargetPlace {
  std::string Folder, Typed;
};
[[nodiscard]] TDMGTargetPlace DMGTargetPlace(const std::string& Target);
// The file at a DMG target's typed name, as the saver will look at it, held from now on: what the user is asked
// about and agrees to lose, which the page hands the saving (At.Name "" for a folder target, or where no file can
// be looked at).
[[nodiscard]] TAgreedFile HoldTypedFile(const std::string& Target, TDMGSavingRecord::TFileAt::TSeen* Seen = nullptr);
// What the file at the typed path of a DMG target is to a saving continued with Record: the very file the user
// agreed to replace (known for certain only on the mount it was found on), an image this saving made (its header
// carries an identifier the record holds), or another file (or none, or one that cannot be looked at).
enum class TTypedImage { Other, Agreed, OwnImage };
[[nodiscard]] TTypedImage TypedImageOf(const TDMGSavingRecord& Record, const std::string& Path);
// Whether the file at Name in the open folder Dir carries the identifier of an image Record names.
[[nodiscard]] bool ImageOfSaving(const TDMGSavingRecord& Record, int Dir, const std::string& Name);

// Images on a FAT target are split before they pass this size.
inline constexpr Int64 DMG_PART_LIMIT = 4000000000LL;

class TFilesSaver {
public:
  TFilesSaver();
  ~TFilesSaver();
  TFilesSaver(const TFilesSaver&) = delete;
  TFilesSaver& operator=(const TFilesSaver&) = delete;

  // Prepares the target and places the cursor on the first item: 0 or an error code. Folder is the local
  // folder (sdDisk) or the image file (sdDMG); FtpAddress the ftp:// address (sdFTP). The remote storage of
  // the server (sdFTC) is the connection given by SetRemoteStorage, opened, at its current folder; without
  // one the answer is 40106.
  [[nodiscard]] TErrorCode StartSaving(TStream64* DiskStream, Cardinal BytesPerSector, TSavingInfo* SavingInfo, TFiles* Files,
                         const std::string& Folder, bool Passive, const std::string& FtpAddress,
                         TSavingDirection Direction);
  // One command; fills Record (Command, Result, SavedSize; ServerValue kept): 0 or an error code.
  [[nodiscard]] TErrorCode PerformCommand(Byte Command, TSaveLogRecord& Record, Int64 ServerValue);
  // The saving ended before the server's last command (the link was lost, an error, a cancel): the file
  // under way counts as saved when it is whole on the target, else it is listed as not saved, and so is
  // every chosen file the commands did not reach; each listed one with Reason.
  void SavingInterrupted(const std::string& Reason);
  // Closes the FTP connection so that a blocking transfer fails at once, and counts as a cancel; any thread.
  void ForceClose();
  // A file counts as saved to the server only once durable: a folder's file system synced, an image's files
  // once the image that holds them is named. The files ended so far (the saving loop tags its replies with
  // this number):
  Integer FilesEnded() const { return FFilesEnded; }
  // Into a folder, asks for a sync when one is due (syncs run one after another on a thread of their own, asked
  // at most ten a second, each for the files ended before it began); Durable: how many ended files are durable
  // now. 0, or ERROR_CREATE_SAVE_PATH_FAILED once a sync failed (or a folder could not be kept open for them):
  // the files the good syncs covered before it are durable, the disk may have lost the rest, which are counted
  // as not saved, none is durable after it, and LastError names the target and the reason.
  [[nodiscard]] TErrorCode AskDurable(Integer& Durable);
  // The same after waiting until every file ended so far into a folder is on the disk.
  [[nodiscard]] TErrorCode WaitDurable(Integer& Durable);
  // Ends the syncs' thread, after the sync under way: the saving's loop calls it at its end, outside its locks.
  void EndSyncs();

  void SetCanceled(bool* P) { FpCanceled = P; }
  // The server's remote storage for sdFTC (owned by the caller, opened, outliving the saving).
  void SetRemoteStorage(net::TKWFileTransfereClientConnection* FTC) { FFTC = FTC; }
  void SetResolveDupNames(bool V) { FResolveDupNames = V; }
  // The server skips the files saved before: the images an earlier run of this saving named (SetDMGRecord),
  // which may hold them, are kept as they are and looked in, and the rest go into a new image; in a folder, a
  // file found there whole (an earlier run's, which the server may never have heard of) is not written again.
  void SetSkipSaved(bool V) { FSkipSaved = V; }
  // The user agreed to replace Agreed, the file at the image's typed name as the page saw it and held since
  // (HoldTypedFile): the image is written as a new file beside it and takes the name once the saving ended, while
  // the file there is still that one, held from the saving's start, by every value, when the saving starts and
  // again right before it is replaced; else it is kept and the image goes beside it. Never another user's file,
  // nor an image of this saving's earlier runs.
  void SetReplaceImage(const TAgreedFile& Agreed) { FAgreedNow = Agreed; }
  // A DMG target: what the earlier runs of this saving left (used when it skips files saved before; a file the
  // user agreed to replace then is replaced still, while it is certainly that very file), and where the saver
  // records its own record anew: once the image is opened and before each image takes a name.
  void SetDMGRecord(TDMGSavingRecord Earlier, std::function<void(const TDMGSavingRecord&)> Record) {
    FDMGRecord = std::move(Earlier);
    FRecordDMG = std::move(Record);
  }
  // Runs with each name just before a finished image takes it (tests plant files at it).
  void SetBeforeImageNamed(std::function<void(const std::string& Name)> F) { FBeforeImageNamed = std::move(F); }
  // Runs instead of syncfs(2) of a folder target's file system, on the syncs' thread (tests make it wait or fail).
  void SetSyncFs(std::function<int(int Fd)> F) { FSyncFs = std::move(F); }
  // Runs instead of fsync(2) of a finished image, before it takes its name (tests make it fail).
  void SetSyncImage(std::function<int(int Fd)> F) { FSyncImage = std::move(F); }
  // Runs instead of fsync(2) of an image's folder once the image took its name (tests make it fail).
  void SetSyncImageFolder(std::function<int(int Fd)> F) { FSyncImageFolder = std::move(F); }
  void SetOnCreateError(TOnCreateError E) { FOnCreateError = std::move(E); }
  void SetOnSaveError(TOnSaveError E) { FOnSaveError = std::move(E); }
  void SetOnProgress(TEngineProgress E) { FOnProgress = std::move(E); }
  // Lowers the size at which an image is split and applies it on any target (tests).
  void SetDMGPartLimit(Int64 Limit) { FDMGPartLimit = Limit; FDMGSplitForced = true; }

  // The current target folder: the absolute folder path (sdDisk) or host and path (sdFTP), with a separator.
  const std::u16string& CurrentPath() const { return FCurrentPath; }
  // The text of the last failure: what failed, on which file, and why. Never holds a password.
  const std::string& LastError() const { return FLastError; }

private:
  // A forced close counts as a cancel: only the job's cancel closes the connection.
  bool Cancelled() const { return (FpCanceled && *FpCanceled) || FForceClosed; }
  void SetCancelled() {
    if (FpCanceled) *FpCanceled = true;
  }
  bool Report(Integer Code, const std::u16string& Text, Int64 Total, Int64 Pos);
  void TotalProgress();
  void Fail(const std::string& What, const std::u16string& Name, const std::string& Reason);

  void FindFirstItem();
  void FindNextItem();
  void MoveDeep();
  void MoveUp();
  [[nodiscard]] TErrorCode MoveUpFromCurFolder();
  TCreateFolderResult CreateFolder(const TST_Folder& Folder);
  [[nodiscard]] TErrorCode GoingToSaveFile(TSL_File& File);
  // The steps of PerformCommand: a command inside a folder the user skipped (none when it is one that
  // does not care), a file's end, a stream saved.
  [[nodiscard]] std::optional<TErrorCode> PerformSkipped(Byte Command, TSaveLogRecord& Record);
  // A command the cursor's item does not fit.
  [[nodiscard]] TErrorCode WrongItem(Byte Command, TSaveLogRecord& Record);
  void EndFile();
  [[nodiscard]] TErrorCode SaveStream(TSL_File& File, TSaveLogRecord& Record);
  TSaveFileResult SaveFileStream(TSL_File& File, Integer StreamIndex, Int64& SourceSize, Int64& SavedSize);
  // The steps of SaveFileStream, tried again when a failure is answered with retry: the destination opened
  // (the questions about a name taken or a file that cannot be made asked; srOk once open), the bytes
  // copied, the destination closed (a folder's file named once whole). The last two answer whether the
  // stream is whole there; Reason says why not, Hard a failure that ends it without a question.
  struct TDestination;
  // The name as the target will hold it.
  std::u16string TargetName(const std::u16string& Name) const;
  TSaveFileResult OpenDestination(TSL_File& File, Integer StreamIndex, Int64 SourceSize, std::u16string& Name,
                                  TDestination& D);
  [[nodiscard]] bool CopyStream(TKWFileStream& Src, TDestination& D, const std::u16string& Name, Int64 SourceSize,
                  Int64& SavedSize, std::string& Reason, TSaveFileResult& Hard);
  [[nodiscard]] bool CloseDestination(TSL_File& File, TDestination& D, std::u16string& Name, Int64 SourceSize, bool Ok,
                        std::string& Reason, TSaveFileResult& Hard);
  bool IsFileExistsEx(const std::u16string& Name, Int64& Size);
  // A folder target: a regular file at Name, or where duplicates are numbered at one of its numbered names,
  // with the bytes of Src (Size of them): Name becomes its name. 1 found, 0 not, -1 cancelled.
  int FindSavedCopy(TSL_File& File, TKWFileStream& Src, Int64 Size, std::u16string& Name);
  // Whether the folder Dir's file system may refuse some names (FAT, exFAT, NTFS drivers, FUSE ones).
  static bool MayRefuseNames(int Dir);
  // Whether the current folder holds Name: a folder made there and removed at once tells.
  bool HoldsName(const std::u16string& Name);
  // The same at Name and its numbered names only.
  int FindSavedCopyAt(TKWFileStream& Src, Int64 Size, std::u16string& Name);
  bool SameBytes(int Fd, TKWFileStream& Src, Int64 Size, const std::u16string& Name, bool& Stopped);
  // The same for a file whose bytes lie in Extents of Fd (offset and length each, in order).
  bool SameBytesAt(int Fd, const std::vector<std::pair<Int64, Int64>>& Extents, TKWFileStream& Src, Int64 Size,
                   const std::u16string& Name, bool& Stopped);
  // A DMG target of a continued saving: the file (Data, its first stream, Size bytes, and its resource fork)
  // whole in an image an earlier run of the saving made, at Name or, where duplicates are numbered, at one of
  // its numbered names: Name becomes its name. 1 found, 0 not, -1 cancelled.
  int FindInEarlierImages(TSL_File& File, TKWFileStream& Data, Int64 Size, std::u16string& Name);
  // Opens and reads the images that an earlier run of this saving named (FDMGRecord), by their names in the
  // images' folder, each only while it carries the identifier recorded with its name: those a continued
  // saving looks in.
  void ReadEarlierImages();
  void CloseEarlierImages();
  // Whether the file's bytes are on the disk, dropping its cached pages so that a read comes from there.
  static bool OnTheDisk(int Fd);
  // A write or close of the server's storage that failed: the connection lost, the storage full (the file
  // does not fit), or srOk for a failure the user is asked about. Reason says which.
  TSaveFileResult RemoteWriteFailure(Int64 FileSize, std::string& Reason);
  // The same as FindSavedCopy in the server's storage: the listing gives the name and size, the bytes are
  // read back over the link.
  int FindStoredCopy(TKWFileStream& Src, Int64 Size, std::u16string& Name);
  // Name becomes its first numbered form that is free at the target and takes no name of the folder's own
  // (NamesHere); false when none up to the limit is.
  bool NumberDuplicate(std::u16string& Name);
  // Name numbered as the target numbers it.
  std::u16string NumberedName(const std::u16string& Name, Integer N) const;
  // The names of the tree's current folder at the target: those its items have there (the top folders of all
  // volumes share the chosen folder), and those the saving gave in it so far. A mapped, cut or numbered name
  // takes neither, so it never becomes another item's; and two folders are never merged.
  struct TFolderNames {
    std::unordered_set<std::u16string> Own, Given;
  };
  TFolderNames& NamesHere();
  // Whether Candidate, a name for the item whose own name is Own, is another item's of the folder.
  bool NameTaken(const std::u16string& Candidate, const std::u16string& Own);
  // Name becomes its first numbered form that NameTaken lets it have (itself when free); false when none is.
  bool FreeOfOthers(std::u16string& Name, const std::u16string& Own);
  // The next form of the item's name RawName where the target refused Name (Stage counts the forms tried),
  // kept free of the others' names: false when no form is left.
  bool NextMappedName(const std::u16string& RawName, Integer& Stage, std::u16string& Name);
  void UpdateCurrentPath();
  // Counts the current file as saved (or damaged) when Whole, else lists it as not saved with Why. A file
  // counted into a folder or an image stays among the files not yet durable until a sync or its image's name
  // makes it so.
  void CountFile(const std::u16string& Where, bool Whole, const std::u16string& Why);
  // The files not yet durable that Lost picks go back to the files not saved, with Why; those Durable picks
  // are durable and leave the list.
  void FilesLost(const std::function<bool(Integer Number, Integer Part)>& Lost, const std::string& Why);
  void FilesKept(const std::function<bool(Integer Number, Integer Part)>& Kept);
  // AskDurable and WaitDurable, and a look at what the syncs told so far without asking for one.
  enum TLook { lkNow, lkAsk, lkWait };
  [[nodiscard]] TErrorCode LookAtSyncs(TLook How, Integer& Durable);
  // A folder target whose disk is known to have failed (the look at the syncs failed, LastError says why): a
  // file's failure there is the disk's, whatever the user answers about the file.
  [[nodiscard]] bool DiskFailed();
  // An image file of the saving: made unnamed in the image's folder (or, where the file system cannot, under
  // a hidden name of the saver's own, locked), and named once it can be read.
  struct TDMGImageFile {
    int Fd = -1;          // the saver's descriptor of it (the writer has its own): the sync, the naming
    std::string Hidden;   // its hidden name until it is named; "" for an unnamed file
    std::function<std::string(Integer N)> NameOf;  // the names it may take, NameOf(First) first
    Integer First = 0;
    Integer Part = 0;     // 0 for the first image of the saving
    bool Replaces = false;  // it replaces FDMGReplaced when the saving ends
    bool HoldsFiles = false;
    bool HoldsCutOff = false;  // a file cut off could not be taken out of it: it is never named
    Integer FilesEnded = 0;  // files ended whole into it
    UInt64 VolumeIdentifier = 0;  // written into it, and kept in the saving's record with its name
  };
  // How the current image ends: the saving goes on into a next part, the saving ended, or it stopped
  // before its end (a cancel, an error, the link lost).
  enum TImageEnd { ieSplit, ieEnded, ieStopped };
  // Completes the current image and names it: a new image takes its planned name, or the next free one if
  // that was taken meanwhile, never over anything; the replacing image replaces the file only when the
  // saving ended (in a split saving it waits for that end unnamed) and the file there is still the one agreed,
  // else it goes beside the file. An image
  // that could not be completed, or that holds no file when the saving did not end, is removed.
  [[nodiscard]] TErrorCode FinalizeDMG(TImageEnd End);
  [[nodiscard]] TErrorCode NameImage(TDMGImageFile& Image, bool Replace);
  // The steps of NameImage: the image takes Name (over what is there with Over), recorded first; false with
  // Error and errno.
  [[nodiscard]] bool TakeName(TDMGImageFile& Image, const std::string& Name, bool Over, std::string& Error);
  // The name in the saving's record, before the image takes it; and out of it again when it did not.
  void RecordName(const TDMGImageFile& Image, const std::string& Name);
  void UnrecordName();
  // The image takes the place of the file agreed (FDMGRecord.Replaces), recorded first, only while the file at
  // the name is still that one, the file held, by every value read again right before; false when it did not:
  // the file is kept (the saving's page told why; NotReplaced says why the image could not take its place) or,
  // when there is none, the name is free.
  [[nodiscard]] bool ReplaceAgreed(TDMGImageFile& Image, std::string& NotReplaced);
  // The image took the place of the file agreed, but its folder could not be synced (Reason): none of its files
  // counts, and the page is told that either may be at the name.
  [[nodiscard]] TErrorCode ReplacedUnsynced(TDMGImageFile& Image, const std::string& Reason);
  // A file at the typed name kept, after a look that did not find it still the file agreed.
  void KeepAgreed(const std::string& Name, const TAgreedLook& Look);
  // Lets go of the file agreed: it is no longer needed, or the image took its place.
  void LetGoAgreed();
  // Why an image that was to replace the file agreed did not: the saving did not end, or its image not whole.
  TSavingInfo::TKept NotEnded() const {
    return FDMGEnded ? TSavingInfo::TKept::ImageNotFinished : TSavingInfo::TKept::SavingNotEnded;
  }
  // The image takes its first free name; Name ends as the last one tried.
  [[nodiscard]] bool TakeFreeName(TDMGImageFile& Image, std::string& Name, std::string& Error);
  // An image left without a name (Why says what failed), and one named Name: its files count.
  [[nodiscard]] TErrorCode ImageNotNamed(TDMGImageFile& Image, const std::string& Why);
  [[nodiscard]] TErrorCode ImageNamed(TDMGImageFile& Image, const std::string& Name, bool Replaced,
                                      const std::string& NotReplaced);
  // Whether the file at Name in the images' folder carries the identifier of an image this saving named.
  bool ImageOfThisSaving(const std::string& Name);
  // Removes an image unnamed; Why says what failed ("" for an image that holds nothing).
  void RemoveImage(TDMGImageFile& Image, const std::string& Why);
  // The files ended into an image that gets no name go back to the files not saved.
  void ImageLost(TDMGImageFile& Image, const std::string& Why);
  // Takes the file under way out of the image when a stream of it was begun: a file that did not end
  // whole is never in an image under its name. It counts as not saved.
  void DropFileCutOff();
  // The file system of a folder the saving entered joins those its syncs cover.
  void WatchFileSystem(int Dir);
  // Closes a file written whole into a folder, named by now: one that was made without a name (MadeUnnamed)
  // only once a sync has written it, when the syncs can still tell that.
  void CloseWritten(int Fd, bool MadeUnnamed);
  // The thread of a folder target's syncs, started once: false when it cannot be.
  [[nodiscard]] bool StartSyncs();
  [[nodiscard]] TErrorCode StartDMGPart();
  // The image of a DMG target, always a new file: the target itself, or, when it is a folder (or typed as
  // one, ending in "/"), the first free name in it (the folder is made when missing). An existing file of
  // the typed name is kept, the image made beside it, unless the user agreed to replace it. 0, or
  // ERROR_CANNOT_CREATE_DMG_FILE with the file and the reason. Hidden files that an earlier saving left in
  // the folder unnamed (a killed run's) are removed first.
  [[nodiscard]] TErrorCode OpenDMGImage(const std::string& Target);
  // Creates the file of an image to be named Name (in FDMGDir) into Image: the writer's descriptor, or -1
  // with errno.
  int CreateImageFile(const std::string& Name, TDMGImageFile& Image);
  // The same for the first of Image.NameOf(Image.First), NameOf(First + 1) ... that is free now; Name ends
  // as the last one tried.
  int CreateFreeImageFile(TDMGImageFile& Image, std::string& Name);
  std::string ImagePath(const std::string& Name) const { return FDMGFolder + Name; }

  TSavingDirection FDirection = sdDisk;
  TStream64* FDiskStream = nullptr;
  Cardinal FDiskBytesPerSector = 512;
  std::mutex FFtpObjLock;
  std::atomic<bool> FForceClosed{false};
  std::unique_ptr<TFtpConnection> FFtpObj;
  std::unique_ptr<TDMGWriter> FDMG;
  net::TKWFileTransfereClientConnection* FFTC = nullptr;
  Integer FDMGPartNumber = 0;
  // The first image's planned path (parts are named after it); the images' folder, open, and its path with
  // a separator; the image being written, and the finished first image that waits for the saving's end to
  // replace FDMGReplaced (a name in the folder; "" when nothing is to be replaced); the typed file kept.
  std::string FDMGFileName;
  int FDMGDir = -1;
  std::string FDMGFolder;
  TDMGImageFile FDMGImage, FDMGReplacing;
  std::string FDMGReplaced, FDMGKept, FDMGKeptDetail;
  TSavingInfo::TKept FDMGKeptWhy = TSavingInfo::TKept::WasThere;
  // The file agreed, held from the saving's start to its replacement; and whether the saving reached its end.
  std::shared_ptr<TFileHold> FDMGHeld;
  bool FDMGEnded = false;
  // The writer's count of streams created when the current file began.
  Integer FDMGFileMark = 0;
  Int64 FDMGPartLimit = DMG_PART_LIMIT;
  // A continued saving's earlier images: open, with what they hold; and how many files were found in them.
  struct TEarlierImage {
    int Fd = -1;
    std::string Name;  // in the images' folder
    TDMGImageFiles Files;
  };
  std::vector<TEarlierImage> FEarlierImages;
  Integer FDMGFoundEarlier = 0;
  // Files ended whole into images that have no name yet, which cannot be read before they are named: those
  // of an image that never gets its name stay here, so they are never reported as saved.
  Integer FDMGFilesNotFinalized = 0;
  bool FDMGSplitForced = false;
  bool FExSkipAll = false, FExOverwriteAll = false, FCrSkipAll = false, FSvSkipAll = false;
  bool FResolveDupNames = false;
  bool FSkipSaved = false;
  TAgreedFile FAgreedNow;
  std::function<void(const std::string&)> FBeforeImageNamed;
  bool* FpCanceled = nullptr;
  std::u16string FCurrentPath;
  bool FTargetIsNTFS = false;
  bool FTargetIsFAT = false;
  TSavingInfo* FSavingInfo = nullptr;
  Int64 FCurTotalProgress = 0;
  TOnCreateError FOnCreateError;
  TOnSaveError FOnSaveError;
  TEngineProgress FOnProgress;
  TFiles* FFiles = nullptr;
  TStaticTree* FCurParentItem = nullptr;
  TStaticLeaf* FCurItem = nullptr;
  Integer FCurItemIndex = 0;
  std::vector<Integer> FIndexStack;  // the index of each entered item in its owner
  Integer FCurStream = 0;
  bool FFileStreamSaveAttempt = false;
  // The current file: a stream was not written whole (skipped, failed), or was written with zeros for
  // sectors that could not be read. Set by the last SaveFileStream: its stream was damaged, or is one the
  // target keeps no place for; the name it was saved under.
  bool FFileIncomplete = false, FFileDamaged = false;
  bool FFileFoundSaved = false;  // the current file was found whole in the target, not written
  bool FFileBegun = false;  // between the commands that begin and end a file
  bool FStreamDamaged = false, FStreamNotKept = false;
  Int64 FFileSavedSize = 0;  // the current file's bytes written by streams that ended well
  std::u16string FSavedName;
  // Depth of the cursor inside a folder the user skipped: its commands walk the tree and save nothing.
  Integer FSkipDepth = 0;
  std::vector<std::u16string> FParsedPath;
  std::unordered_map<const void*, TFolderNames> FFolderNames;
  std::u16string FBasePath;
  // Local target: the chosen folder and every folder entered below it, as open directories, so that the
  // process-wide current folder is never touched. Names in FDirNames are those used on the disk.
  std::vector<int> FDirs;
  std::vector<std::string> FDirNames;
  std::string FLastError;
  std::vector<Byte> FBuffer, FCompareBuffer;
  Integer FFilesEnded = 0, FFilesCommitted = 0;  // files ended, and of them those known to be durable
  // A file counted at its end and not yet durable: its number among the files ended, the image part it went
  // into, and what undoing its count needs.
  struct TEndedFile {
    Integer Number = 0, Part = 0;
    std::u16string Path;
    Int64 Size = 0;
    bool Damaged = false, Found = false;
  };
  std::deque<TEndedFile> FNotDurable;  // in the order the files ended
  // Set once no more file can count as durable (a sync failed, or a folder could not be kept open for them):
  // what the box says after the target's name, and why each file not yet durable is listed as not saved.
  struct TDiskFailure {
    std::string Told, Why;
    bool Failed() const { return !Told.empty(); }
  };
  TDiskFailure FDiskFailure;
  class TSyncs;
  std::unique_ptr<TSyncs> FSyncs;  // a folder target's syncs
  // Each file system the saving entered a folder of, by device, with a folder of it held open for the syncs.
  std::vector<std::pair<dev_t, int>> FFileSystems;
  bool FSyncsEnded = false;
  std::function<int(int Fd)> FSyncFs;
  std::function<int(int Fd)> FSyncImage, FSyncImageFolder;
  TDMGSavingRecord FDMGRecord;
  std::function<void(const TDMGSavingRecord&)> FRecordDMG;
};

}  // namespace kw
