// The counters of a saving, shared with the pages, and its closing words. A file counts as saved only while
// the target keeps it: one counted at its end that the disk then lost (a failed sync, an image that could
// not be finished) goes back to the files not saved.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/foundation/KWTypes.h"

namespace kw {

class TSavingInfo {
public:
  void Clear();
  Int64 GetTotalSizeToSave() const;
  Int64 GetTotalSavedSize() const;
  Integer GetTotalFilesToSave() const;
  Integer GetTotalFilesSaved() const;
  Int64 IncTotalSizeToSave(Int64 V);
  Int64 IncTotalSavedSize(Int64 V);
  Integer IncTotalFilesToSave(Integer V);
  Integer IncTotalFilesSaved(Integer V);
  // Files found whole in the target from an earlier run of the saving, not written again: counted among the
  // saved too.
  Integer GetTotalFilesFoundSaved() const;
  Integer IncTotalFilesFoundSaved(Integer V);
  // Files saved to their end but with parts that could not be read, written as zeros: not counted as saved.
  Integer GetTotalFilesDamaged() const;
  std::vector<std::u16string> GetDamagedFiles() const;  // their paths at the target, the first 1,000
  void AddDamagedFile(const std::u16string& Path);
  // Files the saving began and could not write whole (refused, failed, skipped at a question): their paths
  // at the target, the first 1,000.
  Integer GetTotalFilesNotSaved() const;
  std::vector<std::u16string> GetNotSavedFiles() const;
  void AddNotSavedFile(const std::u16string& Path);
  // A file counted at its end (saved, damaged, found) that the target did not keep: it is listed as not
  // saved at Path with Why, and its bytes leave the saved size.
  void Unsave(const std::u16string& Path, Int64 Size, bool Damaged, bool Found, const std::u16string& Why);
  // Why a file at a DMG target's typed name was kept: it was there and the user did not agree to lose it (or a
  // continued saving could not be certain it was the file agreed). The user agreed, but: the saving did not end;
  // the image could not be finished; the image could not take its place (the system's reason in the detail);
  // another file took its name; it was changed; it could not be looked at or read again to tell (the detail says
  // why).
  enum class TKept { WasThere, SavingNotEnded, ImageNotFinished, NotReplaced, OtherFile, Changed, NotLookedAt };
  // A DMG target: the image the saving writes (once it has its name, the name it took; "" when it was
  // removed unnamed), and an existing file of the typed name that was kept as it was (the image then went
  // beside it), or "", and why.
  void SetImage(const std::string& Made, const std::string& Kept, TKept Why = TKept::WasThere,
                const std::string& Detail = {});
  std::string GetImage() const;
  std::string GetKeptImage() const;
  TKept GetKeptWhy() const;
  std::string GetKeptDetail() const;
  // The further parts of a split image, by the names they took.
  void AddImagePart(const std::string& Made);
  std::vector<std::string> GetImageParts() const;
  // Why the first image could not be finished, when it was removed for that ("" when it was not).
  void SetImageFailure(const std::string& Why);
  std::string GetImageFailure() const;
  // The image that took the place of the file agreed, whose folder then could not be synced (Why, the system's
  // reason): after a power loss the disk may hold either at that name, so none of its files counts as saved.
  struct TUnsynced {
    std::string Image, Why;  // Image "" when there is none
  };
  void SetReplacedUnsynced(const TUnsynced& Unsynced);
  TUnsynced GetReplacedUnsynced() const;
  // Every image an earlier run of this saving named that is still there: what it saved before is in them.
  void AddEarlierImage(const std::string& Path);
  std::vector<std::string> GetEarlierImages() const;
  // Why the saving stopped before its end while what it saved is still counted ("" when it ran to its end).
  void SetStopped(const std::string& Why);
  std::string GetStopped() const;

private:
  mutable std::mutex FLock;
  Int64 FTotalSizeToSave = 0, FTotalSavedSize = 0;
  Integer FTotalFilesToSave = 0, FTotalFilesSaved = 0, FTotalFilesDamaged = 0, FTotalFilesNotSaved = 0,
          FTotalFilesFoundSaved = 0;
  std::vector<std::u16string> FDamagedFiles, FNotSavedFiles;
  std::string FImage, FKeptImage, FImageFailure, FStopped;
  std::vector<std::string> FImageParts, FEarlierImages;
  TKept FKeptWhy = TKept::WasThere;
  std::string FKeptDetail;
  TUnsynced FReplacedUnsynced;
};

// What a DMG saving leaves for its continuation, kept with the session: each image it named, by its name in
// its folder and the volume identifier written into it, and the file at the typed name the user agreed to
// replace. Images by name and identifier: a stick mounted again comes back at a new place with its inode
// numbers made anew, and the continued saving looks in the folder chosen then. The file to replace by all that
// tells it apart on the mount it lay on: a continued saving replaces it only while it is certainly that very
// file, which it can know only on that same mount.
struct TDMGSavingRecord {
  struct TImage {
    std::string Name;
    UInt64 VolumeIdentifier = 0;
    bool operator==(const TImage&) const = default;
  };
  // A file at a name in a folder: its size and modification time, and who it is on its mount: its device and
  // inode, its status-change time, its folder's device and inode (the same file linked into another folder is
  // not it), the id of the mount itself, which no later mount is given (a stick plugged in again, whose driver
  // may give another file the inode), and a fingerprint of its bytes. No one value tells a file on every file
  // system: FAT, exFAT and many FUSE file systems keep no status-change time of their own (they give the
  // modification time, which a copy keeps), and a rewrite in place keeps the inode; the fingerprint tells such
  // a rewrite or copy by what it holds at both ends.
  struct TFileAt {
    std::string Name;
    Int64 Size = 0;
    Int64 Modified = 0, Changed = 0;  // nanoseconds since 1970
    UInt64 Device = 0, Inode = 0;
    UInt64 FolderDevice = 0, FolderInode = 0;
    UInt64 Mount = 0;  // 0 where the kernel gives mounts no such id (before Linux 6.8)
    // Of its size and its first and last MiB; 0 when a value could not be read (the kernel did not give it,
    // the file could not be read): then it is never the same file as any.
    UInt64 Content = 0;
    bool operator==(const TFileAt&) const = default;
    // Whether There, the file at the name now, is this one by every value, all of them read: what a saving
    // checks within one run, from the user's agreement to the replacement.
    bool Same(const TFileAt& There) const { return !Name.empty() && Content != 0 && *this == There; }
    // Whether it is certainly this one for a later run too: only on the same mount, by its id.
    bool Is(const TFileAt& There) const { return Mount != 0 && Same(There); }
    // What a look at a file saw besides: its type and owner, and why its Content is 0 ("" when it is not).
    struct TSeen {
      mode_t Mode = 0;
      uid_t Owner = 0;
      std::string Unread;
    };
    // The file at Name in the open folder Dir, a link not followed; none (errno says why) when it cannot be
    // looked at.
    [[nodiscard]] static std::optional<TFileAt> Of(int Dir, const std::string& Name, TSeen* Seen = nullptr);
    // The same from what statx(2) answered of it (X, its mask telling the values given), the file's bytes read
    // at Name in Dir, whose own values are Folder's.
    [[nodiscard]] static TFileAt FromStatx(int Dir, const std::string& Name, const struct ::stat& Folder,
                                           const struct ::statx& X, TSeen* Seen = nullptr);
  };
  std::vector<TImage> Images;
  TFileAt Replaces;  // Name "" when nothing is to be replaced
  bool Holds(UInt64 VolumeIdentifier) const;
  bool operator==(const TDMGSavingRecord&) const = default;
  std::string Bytes() const;
  // The record of Bytes; an empty one for bytes that are not a record. An older record is read for the images
  // it names by identifier, but never agrees to replace a file: it did not know the file for certain.
  static TDMGSavingRecord FromBytes(const std::string& Bytes);
};

// The closing words of a saving: how many files were saved whole, each file saved damaged and each file not
// saved.
std::string SavingSummary(const TSavingInfo& Info);
// The start of a not-saved file's line in the summary and on the done page.
inline constexpr const char* NOT_SAVED_PREFIX = "Not saved: ";

}  // namespace kw
