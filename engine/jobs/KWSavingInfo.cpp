/*
 * Holds a saving's running totals, capped path lists and image results behind one mutex, and turns
 * them into the closing text. It also takes the identity of a file on disk and packs it, with the
 * names of the images made, into a byte record that a continued saving reads back. Identity flows
 * from TFileAt::Of through FromStatx to ContentOf, which reads the file's two ends; Bytes and
 * FromBytes then carry it between runs. The writer and the reader share one layout, so a change to
 * either must be matched in the other and needs a new mark.
 */
#include "engine/jobs/KWSavingInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <openssl/sha.h>
#include <unistd.h>

#include "engine/foundation/KWUtils.h"

// The mount id that no later mount is given (Linux 6.8), which older C library headers do not name.
#ifdef STATX_MNT_ID_UNIQUE
#define KW_STATX_MNT_ID_UNIQUE STATX_MNT_ID_UNIQUE
#else
// A kernel that does not know this bit leaves it out of the answered mask, which is what FromStatx
// tests before it takes the mount id.
#define KW_STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace kw {

namespace {

// The path lists stop growing here while their counters go on, so memory stays bounded and
// SavingSummary can still tell how many paths it leaves out.
constexpr size_t LISTED_FILES = 1000;

// The page names each image once, in the order the saving came to it.
void AddOnce(std::vector<std::string>& List, const std::string& Path) {
  if (std::find(List.begin(), List.end(), Path) == List.end()) List.push_back(Path);
}

}  // namespace

// Resets every field under the one lock, so no reader sees half of an old saving. A field added to
// the class has to be reset here too, or it leaks into the next saving.
void TSavingInfo::Clear() {
  std::lock_guard<std::mutex> L(FLock);
  FTotalSizeToSave = FTotalSavedSize = 0;
  FTotalFilesToSave = FTotalFilesSaved = FTotalFilesDamaged = FTotalFilesNotSaved = FTotalFilesFoundSaved = 0;
  FDamagedFiles.clear();
  FNotSavedFiles.clear();
  FImage.clear();
  FKeptImage.clear();
  FImageFailure.clear();
  FStopped.clear();
  FImageParts.clear();
  FEarlierImages.clear();
  FKeptWhy = TKept::WasThere;
  FKeptDetail.clear();
  FReplacedUnsynced = {};
}

// Like the other methods, this takes the lock itself, and the mutex is not recursive: a method
// that holds it must not call another one of the class.
Int64 TSavingInfo::GetTotalSizeToSave() const {
  std::lock_guard<std::mutex> L(FLock);
  return FTotalSizeToSave;
}
Int64 TSavingInfo::GetTotalSavedSize() const {
  std::lock_guard<std::mutex> L(FLock);
  return FTotalSavedSize;
}
Integer TSavingInfo::GetTotalFilesToSave() const {
  std::lock_guard<std::mutex> L(FLock);
  return FTotalFilesToSave;
}
Integer TSavingInfo::GetTotalFilesSaved() const {
  std::lock_guard<std::mutex> L(FLock);
  return FTotalFilesSaved;
}
// The new total is returned from under the same lock, so the caller gets the sum as its own
// addition left it, not one another thread changed since.
Int64 TSavingInfo::IncTotalSizeToSave(Int64 V) {
  std::lock_guard<std::mutex> L(FLock);
  return FTotalSizeToSave += V;
}
Int64 TSavingInfo::IncTotalSavedSize(Int64 V) {
  std::lock_guard<std::mutex> L(FLock);
  return FTotalSavedSize += V;
}
Integer TSavingInfo::IncTotalFilesToSave(Integer V) {
  std::lock_guard<std::mutex> L(FLock);
  return FTotalFilesToSave += V;
}
Integer TSavingInfo::IncTotalFilesSaved(Integer V) {
  std::lock_guard<std::mutex> L(FLock);
  return FTotalFilesSaved += V;
}
Integer TSavingInfo::GetTotalFilesFoundSaved() const {
  std::lock_guard<std::mutex> L(FLock);
  return FTotalFilesFoundSaved;
}
// Raises the found count alone. A found file must also be counted through IncTotalFilesSaved,
// since Unsave takes it out of both.
Integer TSavingInfo::IncTotalFilesFoundSaved(Integer V) {
  std::lock_guard<std::mutex> L(FLock);
  return FTotalFilesFoundSaved += V;
}

Integer TSavingInfo::GetTotalFilesDamaged() const {
  std::lock_guard<std::mutex> L(FLock);
  return FTotalFilesDamaged;
}
// Returns a copy made under the lock, so the caller can walk it while the saving goes on adding.
std::vector<std::u16string> TSavingInfo::GetDamagedFiles() const {
  std::lock_guard<std::mutex> L(FLock);
  return FDamagedFiles;
}
void TSavingInfo::AddDamagedFile(const std::u16string& Path) {
  std::lock_guard<std::mutex> L(FLock);
  ++FTotalFilesDamaged;
  if (FDamagedFiles.size() < LISTED_FILES) FDamagedFiles.push_back(Path);
}

Integer TSavingInfo::GetTotalFilesNotSaved() const {
  std::lock_guard<std::mutex> L(FLock);
  return FTotalFilesNotSaved;
}
std::vector<std::u16string> TSavingInfo::GetNotSavedFiles() const {
  std::lock_guard<std::mutex> L(FLock);
  return FNotSavedFiles;
}
void TSavingInfo::AddNotSavedFile(const std::u16string& Path) {
  std::lock_guard<std::mutex> L(FLock);
  ++FTotalFilesNotSaved;
  if (FNotSavedFiles.size() < LISTED_FILES) FNotSavedFiles.push_back(Path);
}

// Moves one file from the count it was in to the files not saved, in one locked step, so the
// totals never show it twice or not at all. Found matters only for an undamaged file, as a damaged
// one was never among the saved. The number of files to save stays as it is.
void TSavingInfo::Unsave(const std::u16string& Path, Int64 Size, bool Damaged, bool Found, const std::u16string& Why) {
  std::lock_guard<std::mutex> L(FLock);
  FTotalSavedSize -= Size;
  if (Damaged) {
    --FTotalFilesDamaged;
    // Path must be spelled as it was given to AddDamagedFile. It may be absent, because the list
    // stops at its limit; the counter is lowered all the same.
    if (auto It = std::find(FDamagedFiles.begin(), FDamagedFiles.end(), Path); It != FDamagedFiles.end())
      FDamagedFiles.erase(It);
  } else {
    --FTotalFilesSaved;
    if (Found) --FTotalFilesFoundSaved;
  }
  ++FTotalFilesNotSaved;
  if (FNotSavedFiles.size() < LISTED_FILES) FNotSavedFiles.push_back(Path + Why);
}

// Sets all four values together, replacing what an earlier call left: a call without a reason puts
// WasThere and an empty detail back.
void TSavingInfo::SetImage(const std::string& Made, const std::string& Kept, TKept Why, const std::string& Detail) {
  std::lock_guard<std::mutex> L(FLock);
  FImage = Made;
  FKeptImage = Kept;
  FKeptWhy = Why;
  FKeptDetail = Detail;
}
std::string TSavingInfo::GetImage() const {
  std::lock_guard<std::mutex> L(FLock);
  return FImage;
}
std::string TSavingInfo::GetKeptImage() const {
  std::lock_guard<std::mutex> L(FLock);
  return FKeptImage;
}
// Means something only while GetKeptImage is not empty, since WasThere is also the value when no
// file was kept.
TSavingInfo::TKept TSavingInfo::GetKeptWhy() const {
  std::lock_guard<std::mutex> L(FLock);
  return FKeptWhy;
}
std::string TSavingInfo::GetKeptDetail() const {
  std::lock_guard<std::mutex> L(FLock);
  return FKeptDetail;
}
void TSavingInfo::AddImagePart(const std::string& Made) {
  std::lock_guard<std::mutex> L(FLock);
  FImageParts.push_back(Made);
}
std::vector<std::string> TSavingInfo::GetImageParts() const {
  std::lock_guard<std::mutex> L(FLock);
  return FImageParts;
}
void TSavingInfo::SetImageFailure(const std::string& Why) {
  std::lock_guard<std::mutex> L(FLock);
  FImageFailure = Why;
}
std::string TSavingInfo::GetImageFailure() const {
  std::lock_guard<std::mutex> L(FLock);
  return FImageFailure;
}
void TSavingInfo::SetReplacedUnsynced(const TUnsynced& Unsynced) {
  std::lock_guard<std::mutex> L(FLock);
  FReplacedUnsynced = Unsynced;
}
TSavingInfo::TUnsynced TSavingInfo::GetReplacedUnsynced() const {
  std::lock_guard<std::mutex> L(FLock);
  return FReplacedUnsynced;
}
void TSavingInfo::AddEarlierImage(const std::string& Path) {
  std::lock_guard<std::mutex> L(FLock);
  AddOnce(FEarlierImages, Path);
}
std::vector<std::string> TSavingInfo::GetEarlierImages() const {
  std::lock_guard<std::mutex> L(FLock);
  return FEarlierImages;
}
void TSavingInfo::SetStopped(const std::string& Why) {
  std::lock_guard<std::mutex> L(FLock);
  FStopped = Why;
}
std::string TSavingInfo::GetStopped() const {
  std::lock_guard<std::mutex> L(FLock);
  return FStopped;
}

namespace {

// A record's bytes: its layout's mark, then "I" for an image with its volume identifier, "R" for the file to
// replace with its size, modification and status-change times, device, inode, folder's device and inode, mount
// id and content's fingerprint; each value in 8 bytes little-endian, then its name (4 bytes of length, then the
// name). Older layouts: the third's "R" held no fingerprint; the second's held the inode, size and time; the
// first held paths, one value an entry, and inodes for images and the file to replace alike.
constexpr char RECORD_MAGIC[] = "KWDMGREC4";
constexpr char RECORD_MAGIC_MOUNTS[] = "KWDMGREC3";
constexpr char RECORD_MAGIC_TIMES[] = "KWDMGREC2";
constexpr char RECORD_MAGIC_PATHS[] = "KWDMGREC1";
// Without the terminating zero, which the record does not hold: 9 bytes.
constexpr size_t MAGIC_SIZE = sizeof RECORD_MAGIC - 1;
// FromBytes compares and skips the same MAGIC_SIZE bytes for each layout, so the marks must all be
// of one length.
static_assert(sizeof RECORD_MAGIC == sizeof RECORD_MAGIC_MOUNTS && sizeof RECORD_MAGIC == sizeof RECORD_MAGIC_TIMES &&
              sizeof RECORD_MAGIC == sizeof RECORD_MAGIC_PATHS);
// The first also sizes the array FromBytes reads values into, so it has to stay the largest count
// of any layout.
constexpr size_t REPLACES_VALUES = 9, REPLACES_VALUES_MOUNTS = 8;

// Lowest byte first, whatever the machine's own order: 0x0102 gives 02 01 and six zero bytes.
void PutValue(std::string& Out, UInt64 Value) {
  for (int i = 0; i < 8; ++i) Out += char(Byte(Value >> (8 * i)));
}

// The number of values is not written. The reader derives it from Kind and the record's mark, so
// another value in an entry calls for another mark.
void PutEntry(std::string& Out, char Kind, std::initializer_list<UInt64> Values, const std::string& Name) {
  Out += Kind;
  for (const UInt64 V : Values) PutValue(Out, V);
  for (int i = 0; i < 4; ++i) Out += char(Byte(UInt64(Name.size()) >> (8 * i)));
  Out += Name;
}

// The caller must have checked that 8 bytes follow At. The cast to Byte comes first because a
// signed char above 127 would otherwise spread ones over the higher bits.
UInt64 GetValue(const std::string& Bytes, size_t At) {
  UInt64 V = 0;
  for (int i = 0; i < 8; ++i) V |= UInt64(Byte(Bytes[At + size_t(i)])) << (8 * i);
  return V;
}

// A name the record may hold: one entry of a folder, never a path.
bool PlainName(const std::string& Name) {
  return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string::npos &&
         Name.find('\0') == std::string::npos;
}

// Widened before the multiplication, so the product is made in 64 bits: 2 s and 5 ns give
// 2000000005.
Int64 Nanoseconds(const statx_timestamp& T) { return Int64(T.tv_sec) * 1000000000 + T.tv_nsec; }

// What the file at Name in Dir holds, by its size and its first and last MiB: SHA-256's first 8 bytes, never 0.
// 0 when it cannot be read there whole, or is no longer the file At was taken of: Why says which.
UInt64 ContentOf(int Dir, const TDMGSavingRecord::TFileAt& At, std::string& Why) {
  constexpr Int64 END = Int64(1) << 20;
  int Fd = -1;
  // The name may have changed hands since it was looked at: a link put there fails to open instead
  // of being followed, and a FIFO does not block the saving until a writer comes.
  do Fd = ::openat(Dir, At.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (Fd < 0 && errno == EINTR);
  if (Fd < 0) {
    Why = std::strerror(errno);
    return 0;
  }
  struct stat St {};
  // Checks the opened descriptor, not the name, against At, so the bytes read below belong to the
  // same file as the values already taken.
  bool Read = ::fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && UInt64(St.st_dev) == At.Device &&
              UInt64(St.st_ino) == At.Inode && Int64(St.st_size) == At.Size;
  if (!Read) Why = "it changed while it was looked at";
  std::string Bytes;
  // The size goes in front of the content, so two files with equal ends but different lengths hash
  // differently.
  for (int i = 0; i < 8; ++i) Bytes += char(Byte(UInt64(At.Size) >> (8 * i)));
  // The two ranges never overlap. A file of 1.5 MiB gives a head of 1 MiB and a tail of 0.5 MiB,
  // thus is read whole; one of 3 MiB gives 1 MiB and 1 MiB, the tail from offset 2 MiB, and its
  // middle is not looked at.
  const Int64 Head = std::min(At.Size, END), Tail = std::min(At.Size - Head, END);
  Bytes.resize(Bytes.size() + size_t(Head + Tail));
  // Loops because pread may give less than asked. Once Read is false it does nothing, so after a
  // failed check or a failed head the tail is skipped and the first reason in Why stands.
  auto ReadAt = [&](char* Into, Int64 Count, Int64 From) {
    while (Read && Count > 0) {
      const ssize_t N = ::pread(Fd, Into, size_t(Count), From);
      if (N < 0 && errno == EINTR) continue;
      // Shorter than it was a moment ago: not the file looked at.
      if (N <= 0) {
        Read = false;
        Why = N < 0 ? std::strerror(errno) : "it changed while it was looked at";
      }
      // A failed read gives N of 0 or -1; taken as 0, it moves nothing, and the loop ends on Read.
      Into += std::max<ssize_t>(N, 0);
      Count -= std::max<ssize_t>(N, 0);
      From += std::max<ssize_t>(N, 0);
    }
  };
  ReadAt(Bytes.data() + 8, Head, 0);
  ReadAt(Bytes.data() + 8 + Head, Tail, At.Size - Tail);
  ::close(Fd);
  if (!Read) return 0;
  unsigned char Digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(Bytes.data()), Bytes.size(), Digest);
  UInt64 V = 0;
  for (int i = 0; i < 8; ++i) V |= UInt64(Digest[i]) << (8 * i);
  // 0 is kept for content that could not be read, so a digest that happens to give 0 becomes 1.
  return V != 0 ? V : 1;
}

}  // namespace

// Takes the folder's own values first, then the file's by statx, or by fstatat where statx is not
// to be had, and leaves the rest to FromStatx. An empty result leaves errno from the call that
// failed.
std::optional<TDMGSavingRecord::TFileAt> TDMGSavingRecord::TFileAt::Of(int Dir, const std::string& Name,
                                                                        TSeen* Seen) {
  struct stat Folder {};
  if (::fstat(Dir, &Folder) != 0) return std::nullopt;
  struct statx X {};
  if (::statx(Dir, Name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | KW_STATX_MNT_ID_UNIQUE, &X) != 0) {
    // Any other error, such as ENOENT, is about the file itself, and a second look would not help.
    if (errno != ENOSYS && errno != EPERM) return std::nullopt;
    // No statx (an old kernel, or a sandbox that refuses it): no mount id, so never certain for a later run.
    struct stat St {};
    if (::fstatat(Dir, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    X = {};
    // Claims the basic values but not the mount id bit, so Mount stays 0: Same can still hold
    // within this run, while Is cannot.
    X.stx_mask = STATX_BASIC_STATS;
    X.stx_mode = uint16_t(St.st_mode);
    X.stx_uid = St.st_uid;
    X.stx_ino = St.st_ino;
    X.stx_size = UInt64(St.st_size);
    X.stx_mtime = {St.st_mtim.tv_sec, uint32_t(St.st_mtim.tv_nsec), 0};
    X.stx_ctime = {St.st_ctim.tv_sec, uint32_t(St.st_ctim.tv_nsec), 0};
    // Split here because FromStatx joins the halves again with makedev, and ContentOf compares the
    // result with st_dev.
    X.stx_dev_major = major(St.st_dev);
    X.stx_dev_minor = minor(St.st_dev);
  }
  return FromStatx(Dir, Name, Folder, X, Seen);
}

// Copies the values into At before it calls ContentOf, which checks the opened file against At's
// device, inode and size. Content stays 0 unless the whole way succeeds, and Seen then tells why.
TDMGSavingRecord::TFileAt TDMGSavingRecord::TFileAt::FromStatx(int Dir, const std::string& Name,
                                                               const struct ::stat& Folder, const struct ::statx& X,
                                                               TSeen* Seen) {
  TFileAt At;
  At.Name = Name;
  At.FolderDevice = UInt64(Folder.st_dev);
  At.FolderInode = UInt64(Folder.st_ino);
  At.Size = Int64(X.stx_size);
  At.Modified = Nanoseconds(X.stx_mtime);
  At.Changed = Nanoseconds(X.stx_ctime);
  At.Device = UInt64(makedev(X.stx_dev_major, X.stx_dev_minor));
  At.Inode = UInt64(X.stx_ino);
  // Only an id no later mount gets: the older one (STATX_MNT_ID) comes round once its mount is gone.
  if (X.stx_mask & KW_STATX_MNT_ID_UNIQUE) At.Mount = X.stx_mnt_id;
  // Gives the lines below a place to write when the caller passed no Seen.
  TSeen Own;
  TSeen& S = Seen ? *Seen : Own;
  S = {X.stx_mode, X.stx_uid, {}};
  // Each value the file is told by; a file whose values the kernel did not all give is never certain.
  constexpr unsigned int NEEDED = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_SIZE | STATX_MTIME |
                                  STATX_CTIME;
  // The mask is tested before the type, because a mode the kernel did not give says nothing about
  // what the file is.
  if ((X.stx_mask & NEEDED) != NEEDED)
    S.Unread = "its file system does not give every value that tells it from another file";
  else if (!S_ISREG(X.stx_mode))
    S.Unread = "it is not a regular file";
  else
    At.Content = ContentOf(Dir, At, S.Unread);
  return At;
}

// 0 is the value of an image without an identifier, so it matches none, even one stored with 0.
bool TDMGSavingRecord::Holds(UInt64 VolumeIdentifier) const {
  return VolumeIdentifier != 0 &&
         std::any_of(Images.begin(), Images.end(), [&](const TImage& I) { return I.VolumeIdentifier == VolumeIdentifier; });
}

// A record of one image named "a.dmg" takes 27 bytes: 9 of mark, then 1 for the kind, 8 for the
// identifier, 4 for the length and 5 for the name.
std::string TDMGSavingRecord::Bytes() const {
  std::string Out = RECORD_MAGIC;
  for (const TImage& I : Images) PutEntry(Out, 'I', {I.VolumeIdentifier}, I.Name);
  const TFileAt& R = Replaces;
  // An empty name means nothing is to be replaced. Its entry must be left out, as FromBytes
  // refuses an empty name and would drop the whole record.
  if (!R.Name.empty())
    PutEntry(Out, 'R',
             {UInt64(R.Size), UInt64(R.Modified), UInt64(R.Changed), R.Device, R.Inode, R.FolderDevice, R.FolderInode,
              R.Mount, R.Content},
             R.Name);
  return Out;
}

// Reads entry by entry until the bytes end exactly. A cut entry, an unknown kind or a name that is
// not plain gives an empty record, without the images read before it, so a damaged record is never
// half believed.
TDMGSavingRecord TDMGSavingRecord::FromBytes(const std::string& Bytes) {
  TDMGSavingRecord R;
  const bool Paths = Bytes.compare(0, MAGIC_SIZE, RECORD_MAGIC_PATHS) == 0;
  const bool Times = Bytes.compare(0, MAGIC_SIZE, RECORD_MAGIC_TIMES) == 0;
  const bool Mounts = Bytes.compare(0, MAGIC_SIZE, RECORD_MAGIC_MOUNTS) == 0;
  // Empty or too short input matches no mark and ends here, so the loop can start right after the
  // mark.
  if (!Paths && !Times && !Mounts && Bytes.compare(0, MAGIC_SIZE, RECORD_MAGIC) != 0) return {};
  for (size_t At = MAGIC_SIZE; At < Bytes.size();) {
    const char Kind = Bytes[At];
    if (Kind != 'I' && Kind != 'R') return {};
    // An "I" entry has one value in each layout. An "R" entry has 1, 3, 8 or 9, from the first
    // layout to the present one.
    const size_t Values = Kind == 'I' || Paths ? 1 : Times ? 3 : Mounts ? REPLACES_VALUES_MOUNTS : REPLACES_VALUES;
    // Room for the kind, the values and the name's length is checked before any is read. At is
    // below the size here, so the subtraction cannot wrap.
    if (Bytes.size() - At < 1 + 8 * Values + 4) return {};
    UInt64 Value[REPLACES_VALUES] = {};
    for (size_t v = 0; v < Values; ++v) Value[v] = GetValue(Bytes, At + 1 + 8 * v);
    At += 1 + 8 * Values;
    UInt64 Length = 0;
    for (int i = 0; i < 4; ++i) Length |= UInt64(Byte(Bytes[At + size_t(i)])) << (8 * i);
    At += 4;
    // Compared with what is left rather than added to At, so a huge length cannot run past the
    // end.
    if (Length > Bytes.size() - At) return {};
    std::string Name = Bytes.substr(At, size_t(Length));
    At += size_t(Length);
    // Keeps what follows the last slash: "/mnt/a.dmg" gives "a.dmg". Without a slash, rfind gives
    // npos, and adding 1 wraps to 0, which keeps the whole name.
    if (Paths) Name = Name.substr(Name.rfind('/') + 1);
    if (!PlainName(Name)) return {};
    // An older record's image is known by an inode, which says nothing once its disk was mounted again; an
    // older agreement to replace did not know its file for certain.
    if (Paths || ((Times || Mounts) && Kind == 'R')) continue;
    // Images of the second and third layouts arrive here too, since they already carried a volume
    // identifier.
    if (Kind == 'I') {
      R.Images.push_back({std::move(Name), Value[0]});
    } else {
      // Filled by position: the order must be that of TFileAt's fields and of the values Bytes
      // writes.
      R.Replaces = {std::move(Name), Int64(Value[0]), Int64(Value[1]), Int64(Value[2]), Value[3], Value[4],
                    Value[5], Value[6], Value[7], Value[8]};
    }
  }
  return R;
}

// Each getter locks by itself, so the figures agree with one another only when nothing is still
// changing Info.
std::string SavingSummary(const TSavingInfo& Info) {
  std::string s = "Saved " + std::to_string(Info.GetTotalFilesSaved()) + " of " +
                  std::to_string(Info.GetTotalFilesToSave()) + " files.";
  const Integer Damaged = Info.GetTotalFilesDamaged(), NotSaved = Info.GetTotalFilesNotSaved();
  if (const Integer Found = Info.GetTotalFilesFoundSaved(); Found > 0)
    s += " " + std::to_string(Found) + (Found == 1 ? " of them was" : " of them were") +
         " found already saved in the target.";
  if (Damaged > 0)
    s += " " + std::to_string(Damaged) + (Damaged == 1 ? " file was" : " files were") +
         " saved damaged: sectors that could not be read were written as zeros.";
  if (NotSaved > 0) s += " " + std::to_string(NotSaved) + (NotSaved == 1 ? " file was" : " files were") + " not saved.";
  // Count is the full number of files and Paths the capped list: 1200 files not saved give 1000
  // lines and then "... and 200 more".
  auto List = [&](const std::vector<std::u16string>& Paths, Integer Count, const std::string& Prefix) {
    for (const auto& p : Paths) s += "\n" + Prefix + WideToUtf8(p);
    if (Integer(Paths.size()) < Count) s += "\n... and " + std::to_string(Count - Integer(Paths.size())) + " more";
  };
  // Damaged files are listed bare and the others with a prefix, which is what tells the two kinds
  // apart in the text.
  List(Info.GetDamagedFiles(), Damaged, "");
  List(Info.GetNotSavedFiles(), NotSaved, NOT_SAVED_PREFIX);
  return s;
}

}  // namespace kw
