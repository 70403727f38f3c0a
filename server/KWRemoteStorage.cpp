#include "server/KWRemoteStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "engine/foundation/KWUtils.h"
#include "net/KWFileTransfereClientConnection.h"
#include "platform/KWFileSafety.h"
#include "server/KWPacketPeer.h"

namespace kw::server {

namespace fs = std::filesystem;
using Bytes = std::vector<Byte>;

namespace {

constexpr Cardinal ATTR_FOLDER = 0x10;
constexpr Cardinal ATTR_NORMAL = 0x80;
constexpr size_t MAX_NAME_BYTES = 255;
constexpr size_t MAX_PATH_PARTS = 256;

Bytes Result(Cardinal R) { return Bytes{Byte(R), Byte(R >> 8), Byte(R >> 16), Byte(R >> 24)}; }

void Append(Bytes& B, const void* P, size_t N) {
  B.insert(B.end(), static_cast<const Byte*>(P), static_cast<const Byte*>(P) + N);
}

// A name of Units UTF-16 units at Data; false when they are not all there.
bool WideAt(const Bytes& D, size_t Off, size_t Units, std::string& Out) {
  if (Off > D.size() || (D.size() - Off) / 2 < Units) return false;
  std::u16string W(Units, 0);
  for (size_t i = 0; i < Units; ++i) W[i] = char16_t(GetLE<Word>(D.data() + Off + 2 * i));
  Out = WideToUtf8(W);
  return true;
}

// A name with its 16-bit count in front.
bool CountedName(const Bytes& D, std::string& Out) {
  if (D.size() < 2) return false;
  return WideAt(D, 2, size_t(D[0] | (D[1] << 8)), Out);
}

FILETIME FileTimeOf(const timespec& T) {
  const UInt64 V = (UInt64(T.tv_sec) + SecsFileTimeToUnix) * 10000000ull + UInt64(T.tv_nsec) / 100;
  return UInt64ToFileTime(V);
}

// Splits a path of the client ('\' between names) into plain names; false for any other name.
bool SplitPath(const std::string& Path, std::vector<std::string>& Parts) {
  Parts.clear();
  size_t At = 0;
  while (At <= Path.size()) {
    const size_t Cut = Path.find('\\', At);
    const std::string Part = Path.substr(At, Cut == std::string::npos ? std::string::npos : Cut - At);
    if (!TRemoteStorage::PlainName(Part) || Parts.size() >= MAX_PATH_PARTS) return false;
    Parts.push_back(Part);
    if (Cut == std::string::npos) break;
    At = Cut + 1;
  }
  return true;
}

// Whether the name At of the folder Dir is the file Dev:Ino (a link there is not followed).
bool NameIs(int Dir, const char* At, dev_t Dev, ino_t Ino) {
  struct stat St {};
  return fstatat(Dir, At, &St, AT_SYMLINK_NOFOLLOW) == 0 && St.st_dev == Dev && St.st_ino == Ino;
}

// The folder Name of the open folder Dir, never reached through a link.
int OpenSubfolder(int Dir, const char* Name) {
  return openat(Dir, Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder Rel below the open folder Dir, opened name by name, no link followed; -1 when it cannot be.
int OpenBelow(int Dir, const fs::path& Rel) {
  int Fd = fcntl(Dir, F_DUPFD_CLOEXEC, 0);
  for (const fs::path& Part : Rel) {
    if (Fd < 0 || Part == ".") continue;
    const int Next = Part == ".." ? -1 : OpenSubfolder(Fd, Part.c_str());
    close(Fd);
    Fd = Next;
  }
  return Fd;
}

// Whether the open folders A and B are of one mount, so that a rename between them never crosses file systems.
bool OnOneMount(int A, int B) {
  struct statx SA {}, SB {};
  unsigned Mask = STATX_INO;
#ifdef STATX_MNT_ID
  Mask |= STATX_MNT_ID;
#endif
  if (statx(A, "", AT_EMPTY_PATH, Mask, &SA) != 0 || statx(B, "", AT_EMPTY_PATH, Mask, &SB) != 0) return false;
  if (SA.stx_dev_major != SB.stx_dev_major || SA.stx_dev_minor != SB.stx_dev_minor) return false;
#ifdef STATX_MNT_ID
  // One file system mounted twice (a bind mount) still refuses a rename from one mount to the other.
  if ((SA.stx_mask & SB.stx_mask & STATX_MNT_ID) && SA.stx_mnt_id != SB.stx_mnt_id) return false;
#endif
  return true;
}

// Numbers the unfinished files of this process.
std::atomic<unsigned> NextPartial{0};

// Whether Name is one the server gives an unfinished file: its process number and a count.
bool PartialName(std::string_view Name) {
  const auto Digits = [](std::string_view S) { return !S.empty() && S.find_first_not_of("0123456789") == S.npos; };
  const size_t Dash = Name.find('-');
  return Dash != Name.npos && Digits(Name.substr(0, Dash)) && Digits(Name.substr(Dash + 1));
}

// Any name: everything in the server's private folder is its own.
bool AnyName(std::string_view) { return true; }

// A new file of the server's open folder Folder named by this process (Name), checked as a regular file of
// its own (Dev:Ino); false when none can be made.
bool CreateIn(int Folder, std::string& Name, int& Fd, dev_t& Dev, ino_t& Ino) {
  while (Fd < 0) {
    Name = std::to_string(getpid()) + "-" + std::to_string(++NextPartial);
    Fd = openat(Folder, Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (Fd < 0 && errno != EEXIST) {
      Name.clear();
      return false;
    }
  }
  // Held while written, so that no sweep takes it meanwhile.
  flock(Fd, LOCK_EX | LOCK_NB);
  struct stat St {};
  if (fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && St.st_uid == geteuid()) {
    Dev = St.st_dev;
    Ino = St.st_ino;
    return true;
  }
  close(Fd);
  Fd = -1;
  Name.clear();
  return false;
}

// Removes from the open folder Dir what a killed server left there (files no one holds locked, links never
// followed, folders left): in the server's private folder its files and links; in its folder on a file system
// others may write only files under the names it gives unfinished files. The count removed.
size_t RemoveLeftIn(int Dir, bool OwnOnly) {
  return size_t(OwnOnly ? SweepUnfinishedFiles(Dir, PartialName) : SweepUnfinishedFiles(Dir, AnyName, true));
}

// The server's folders for unfinished files on file systems other than that of its folder PartialFolder are
// named after the number of PartialFolder on its disk (counting on where a name is taken), so that a name
// recovered from elsewhere (another server's storage) is not taken for one.
constexpr char OWN_PREFIX[] = ".kw-unfinished-";
constexpr unsigned OWN_NAMES = 16;

bool OwnNumber(const fs::path& PartialFolder, UInt64& Number) {
  struct stat St {};
  if (PartialFolder.empty() || stat(PartialFolder.c_str(), &St) != 0) return false;
  Number = St.st_ino;
  return true;
}

std::string OwnFolderName(UInt64 Number, unsigned K) { return OWN_PREFIX + std::to_string(Number + K); }

// A folder of the server's user that nobody else may enter.
bool OwnAndPrivate(const struct stat& St) {
  return S_ISDIR(St.st_mode) && St.st_uid == geteuid() && (St.st_mode & 07777) == 0700;
}

// The server's folder for unfinished files at the top of the storage's part on one file system, open, with
// the folder it is in and the count of files on their way in it: it goes when its last file has.
struct TOwnFolder {
  int Fd = -1;
  int TopFd = -1;
  std::string Name;
  int Users = 0;
};

using TTopKey = std::pair<dev_t, ino_t>;

struct TOwnFolders {
  std::mutex Lock;
  std::map<TTopKey, TOwnFolder> ByTop;
};

TOwnFolders& OwnFolders() {
  static TOwnFolders O;
  return O;
}

// One more file in the server's folder in the open folder Top (Key): the one in use, one made new, or one of
// its own and private that an earlier run left (emptied of what that run left first); never one another user
// made or could have put anything in, nor one reached through a link. Its descriptor (the caller's to close),
// or -1; Foreign gets the names that are another's.
int UseOwnFolder(int Top, UInt64 Number, TTopKey& Key, std::vector<std::string>& Foreign) {
  struct stat T {};
  if (fstat(Top, &T) != 0) return -1;
  Key = {T.st_dev, T.st_ino};
  TOwnFolders& O = OwnFolders();
  std::lock_guard L(O.Lock);
  if (const auto It = O.ByTop.find(Key); It != O.ByTop.end()) {
    const int Fd = fcntl(It->second.Fd, F_DUPFD_CLOEXEC, 0);
    It->second.Users += Fd >= 0;
    return Fd;
  }
  for (unsigned K = 0; K < OWN_NAMES; ++K) {
    const std::string Name = OwnFolderName(Number, K);
    const bool Made = mkdirat(Top, Name.c_str(), 0700) == 0;
    if (!Made && errno != EEXIST) return -1;
    const int Fd = OpenSubfolder(Top, Name.c_str());
    struct stat St {};
    // One it has just made is its own whatever mode the file system shows (plain ntfs-3g keeps none).
    if (Fd >= 0 && fstat(Fd, &St) == 0 && S_ISDIR(St.st_mode) && St.st_uid == geteuid() &&
        (Made || OwnAndPrivate(St))) {
      if (!Made) RemoveLeftIn(Fd, true);
      const int Copy = fcntl(Fd, F_DUPFD_CLOEXEC, 0), TopCopy = fcntl(Top, F_DUPFD_CLOEXEC, 0);
      if (Copy >= 0 && TopCopy >= 0) {
        O.ByTop[Key] = TOwnFolder{Fd, TopCopy, Name, 1};
        return Copy;
      }
      for (int D : {Fd, Copy, TopCopy})
        if (D >= 0) close(D);
      return -1;
    }
    if (Fd >= 0) close(Fd);
    Foreign.push_back(Name);
    // Made but shown as another's: a file system that keeps no owners of ours, where no other name does better.
    if (Made) {
      unlinkat(Top, Name.c_str(), AT_REMOVEDIR);
      return -1;
    }
  }
  return -1;
}

void LeaveOwnFolder(const TTopKey& Key) {
  TOwnFolders& O = OwnFolders();
  std::lock_guard L(O.Lock);
  const auto It = O.ByTop.find(Key);
  if (It == O.ByTop.end() || --It->second.Users > 0) return;
  const TOwnFolder& F = It->second;
  struct stat St {};
  // Removed (when empty) only where its name still holds it: a link or a folder of another's put there stays.
  if (fstat(F.Fd, &St) == 0 && NameIs(F.TopFd, F.Name.c_str(), St.st_dev, St.st_ino))
    unlinkat(F.TopFd, F.Name.c_str(), AT_REMOVEDIR);
  close(F.Fd);
  close(F.TopFd);
  O.ByTop.erase(It);
}

// Empties and removes the server's folders in the open folder Top that a killed server left: only its own and
// private ones, and not while a file of this process is on its way there; the count of files removed.
size_t RemoveOwnFolders(int Top, UInt64 Number) {
  TOwnFolders& O = OwnFolders();
  std::lock_guard L(O.Lock);
  struct stat T {};
  if (fstat(Top, &T) != 0 || O.ByTop.count({T.st_dev, T.st_ino})) return 0;
  size_t Removed = 0;
  for (unsigned K = 0; K < OWN_NAMES; ++K) {
    const std::string Name = OwnFolderName(Number, K);
    const int Fd = OpenSubfolder(Top, Name.c_str());
    struct stat St {};
    if (Fd >= 0 && fstat(Fd, &St) == 0 && OwnAndPrivate(St)) {
      Removed += RemoveLeftIn(Fd, true);
      if (NameIs(Top, Name.c_str(), St.st_dev, St.st_ino)) unlinkat(Top, Name.c_str(), AT_REMOVEDIR);
    }
    if (Fd >= 0) close(Fd);
  }
  return Removed;
}

// The mount points below Folder, from the kernel's table of this process's mounts.
std::vector<fs::path> MountsBelow(const fs::path& Folder) {
  std::vector<fs::path> Out;
  std::error_code ec;
  const std::string Base = fs::weakly_canonical(Folder, ec).string() + "/";
  if (ec) return Out;
  std::ifstream In("/proc/self/mountinfo");
  std::string Line;
  while (std::getline(In, Line)) {
    std::istringstream Fields(Line);
    std::string Field, Point;
    for (int i = 0; i < 5 && Fields >> Field; ++i)
      if (i == 4) Point = Field;
    // Spaces, tabs, line ends and backslashes come as octal escapes.
    std::string P;
    for (size_t i = 0; i < Point.size(); ++i) {
      if (Point[i] == '\\' && i + 3 < Point.size() && Point.find_first_not_of("01234567", i + 1) > i + 3) {
        P += char(std::stoi(Point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        P += Point[i];
      }
    }
    if (P.size() > Base.size() && P.starts_with(Base)) Out.emplace_back(P);
  }
  return Out;
}

// Sweeps the open folder Dir and the folders below it, Depth deep at most (no storage path is deeper); the
// count removed.
size_t SweepTree(int Dir, size_t Depth) {
  size_t Removed = size_t(SweepUnfinishedFiles(Dir));
  if (Depth == 0) return Removed;
  const int Copy = fcntl(Dir, F_DUPFD_CLOEXEC, 0);
  DIR* D = Copy < 0 ? nullptr : fdopendir(Copy);
  if (!D) {
    if (Copy >= 0) close(Copy);
    return Removed;
  }
  while (const dirent* E = readdir(D)) {
    if (E->d_type != DT_DIR && E->d_type != DT_UNKNOWN) continue;
    if (std::strcmp(E->d_name, ".") == 0 || std::strcmp(E->d_name, "..") == 0) continue;
    if (const int Sub = OpenSubfolder(Dir, E->d_name); Sub >= 0) {
      Removed += SweepTree(Sub, Depth - 1);
      close(Sub);
    }
  }
  closedir(D);
  return Removed;
}

}  // namespace

size_t TRemoteStorage::RemoveUnfinished(const fs::path& Root) {
  const int Dir = open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (Dir < 0) return 0;
  const size_t Removed = SweepTree(Dir, MAX_PATH_PARTS);
  close(Dir);
  return Removed;
}

size_t TRemoteStorage::RemovePartials(const fs::path& PartialFolder) {
  size_t Removed = 0;
  if (const int Partial = open(PartialFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); Partial >= 0) {
    Removed = RemoveLeftIn(Partial, false);
    close(Partial);
  }
  // The server's folders on the file systems mounted inside its own folder (the storage's).
  UInt64 Number = 0;
  const fs::path Base = PartialFolder.parent_path();
  const int BaseFd = open(Base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::error_code ec;
  const fs::path Canonical = fs::weakly_canonical(Base, ec);
  if (BaseFd >= 0 && !ec && OwnNumber(PartialFolder, Number))
    for (const fs::path& M : MountsBelow(Base))
      if (const int Top = OpenBelow(BaseFd, M.lexically_relative(Canonical)); Top >= 0) {
        Removed += RemoveOwnFolders(Top, Number);
        close(Top);
      }
  if (BaseFd >= 0) close(BaseFd);
  return Removed;
}

bool TRemoteStorage::PlainName(const std::string& Name) {
  if (Name.empty() || Name.size() > MAX_NAME_BYTES || Name == "." || Name == "..") return false;
  for (char c : Name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

bool TRemoteStorage::OwnName(const std::string& Name) const {
  if (!FHasOwn || !Name.starts_with(OWN_PREFIX)) return false;
  const std::string_view Digits = std::string_view(Name).substr(sizeof OWN_PREFIX - 1);
  UInt64 N = 0;
  const auto [End, Err] = std::from_chars(Digits.data(), Digits.data() + Digits.size(), N);
  return Err == std::errc() && End == Digits.data() + Digits.size() && std::to_string(N) == Digits &&
         N >= FOwnNumber && N - FOwnNumber < OWN_NAMES;
}

TRemoteStorage::TRemoteStorage(fs::path Root, TSend Send, fs::path PartialFolder)
    : FRoot(std::move(Root)), FSend(std::move(Send)), FPartialFolder(std::move(PartialFolder)) {
  if (!FPartialFolder.empty()) {
    FPartialFd = open(FPartialFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    FHasOwn = OwnNumber(FPartialFolder, FOwnNumber);
  }
  FreeSpace = [this]() -> UInt64 {
    struct statvfs S {};
    if (statvfs(FRoot.c_str(), &S) != 0) return 0;
    return UInt64(S.f_bavail) * S.f_frsize;
  };
}

TRemoteStorage::~TRemoteStorage() {
  // Files the client never closed are not whole: none of them takes its name.
  for (auto& [Id, F] : FFiles) Drop(F);
  for (auto& [Id, Fd] : FReads) close(Fd);
  if (FPartialFd >= 0) close(FPartialFd);
}

void TRemoteStorage::Drop(TOpenFile& F) {
  if (F.Fd >= 0) close(F.Fd);
  F.Fd = -1;
  // Only while the name still holds the file written.
  if (F.PartialDir >= 0 && !F.Partial.empty() && NameIs(F.PartialDir, F.Partial.c_str(), F.Dev, F.Ino))
    unlinkat(F.PartialDir, F.Partial.c_str(), 0);
  F.Partial.clear();
  Release(F);
}

void TRemoteStorage::Release(TOpenFile& F) {
  for (int* Fd : {&F.PartialDir, &F.DirFd}) {
    if (*Fd >= 0) close(*Fd);
    *Fd = -1;
  }
  if (F.InOwn) LeaveOwnFolder(F.Own);
  F.InOwn = false;
}

bool TRemoteStorage::OpenFolder(const std::vector<std::string>& Parts, int& Dir, int& Top, fs::path& TopPath) const {
  Dir = Top = -1;
  std::vector<int> Way = {open(FRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (const std::string& P : Parts) {
    if (Way.back() < 0 || OwnName(P)) break;
    Way.push_back(OpenSubfolder(Way.back(), P.c_str()));
  }
  const bool Ok = Way.back() >= 0 && Way.size() == Parts.size() + 1;
  if (Ok) {
    Dir = Way.back();
    TopPath = FRoot;
    for (size_t i = 0; i < Way.size(); TopPath /= Parts[i++])
      if (OnOneMount(Way[i], Dir)) {
        Top = Way[i];
        break;
      }
  }
  for (int Fd : Way)
    if (Fd >= 0 && Fd != Dir && Fd != Top) close(Fd);
  return Ok;
}

bool TRemoteStorage::Create(TOpenFile& F, int Top, const fs::path& TopPath) {
  if (FPartialFd >= 0 && OnOneMount(FPartialFd, F.DirFd)) {
    F.PartialDir = fcntl(FPartialFd, F_DUPFD_CLOEXEC, 0);
    return F.PartialDir >= 0 && CreateIn(F.PartialDir, F.Partial, F.Fd, F.Dev, F.Ino);
  }
  // A folder on another file system (one mounted inside the storage): a file of it without a name, which a
  // crash leaves nowhere.
  F.Fd = openat(F.DirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  F.Unnamed = F.Fd >= 0;
  if (F.Unnamed || !FHasOwn) return F.Unnamed;
  // A file system that makes none (FAT, exFAT, NTFS through FUSE, NFS): the server's own folder at the top of
  // the storage's part on it, from where the whole file takes its name by a rename within that file system.
  std::vector<std::string> Foreign;
  F.PartialDir = UseOwnFolder(Top, FOwnNumber, F.Own, Foreign);
  F.InOwn = F.PartialDir >= 0;
  for (const std::string& N : Foreign) {
    const std::string Path = (TopPath / N).string();
    if (std::find(FToldOf.begin(), FToldOf.end(), Path) != FToldOf.end()) continue;
    FToldOf.push_back(Path);
    if (Log) Log("unfinished files are kept out of " + Path + ": it is not a private folder of the server's own");
  }
  return F.InOwn && CreateIn(F.PartialDir, F.Partial, F.Fd, F.Dev, F.Ino);
}

bool TRemoteStorage::NameUnnamed(TOpenFile& F) {
  if (LinkUnnamed(F.Fd, F.DirFd, F.Name)) return true;
  if (errno != EEXIST || !F.Replace) return false;
  // Over an existing file in one step; a link or anything else at the name stays.
  struct stat St {};
  if (fstatat(F.DirFd, F.Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(St.st_mode)) return false;
  return ReplaceWithUnnamed(F.Fd, F.DirFd, F.Name);
}

bool TRemoteStorage::Finish(TOpenFile& F) {
  // On disk before the client hears that the file is saved.
  const bool Written = fsync(F.Fd) == 0;
  bool Named = F.Unnamed && Written && NameUnnamed(F);  // named while still open
  const bool Closed = close(F.Fd) == 0;
  F.Fd = -1;
  if (F.PartialDir < 0 && !F.Unnamed) {
    Release(F);
    return Written && Closed;
  }
  // The file written takes its name, and only while the server's name for it still holds it.
  if (!F.Unnamed && Written && Closed && NameIs(F.PartialDir, F.Partial.c_str(), F.Dev, F.Ino)) {
    const char* To = F.Name.c_str();
    if (F.Replace) {
      struct stat St {};
      // Only a file gives way; a folder or anything else at the name stays.
      Named = (fstatat(F.DirFd, To, &St, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(St.st_mode)) &&
              renameat(F.PartialDir, F.Partial.c_str(), F.DirFd, To) == 0;
    } else {
      Named = RenameWithoutReplacing(F.PartialDir, F.Partial, F.DirFd, F.Name);
    }
    Named = Named && NameIs(F.DirFd, To, F.Dev, F.Ino);
  }
  if (Named) Named = fsync(F.DirFd) == 0;
  Drop(F);  // the server's name of it, where a hard link gave it its name
  return Named;
}

bool TRemoteStorage::Send(const Bytes& B) {
  if (!FLinkLost && !FSend(B)) FLinkLost = true;
  return !FLinkLost;
}

void TRemoteStorage::Reply(Byte Code, const Bytes& Payload) {
  Bytes B = {Code};
  const Cardinal L = Cardinal(Payload.size());
  Append(B, &L, 4);
  B.insert(B.end(), Payload.begin(), Payload.end());
  (void)Send(B);  // a failure is told by Feed
}

bool TRemoteStorage::Resolve(const std::vector<std::string>& Parts, fs::path& Out) const {
  Out = FRoot;
  for (const std::string& P : Parts) {
    if (OwnName(P)) return false;
    Out /= P;
    std::error_code ec;
    const fs::file_status S = fs::symlink_status(Out, ec);
    if (ec || S.type() != fs::file_type::directory) return false;
  }
  return true;
}

TErrorCode TRemoteStorage::Feed(const Byte* Data, size_t Size) {
  FIn.insert(FIn.end(), Data, Data + Size);
  size_t Pos = 0;
  TErrorCode rc = 0;
  while (Pos < FIn.size() && rc == 0 && !FLinkLost) {
    const Byte Code = FIn[Pos];
    if (Code & 0x80) {
      if (FIn.size() - Pos < 3) break;
      const size_t L = size_t(GetLE<Word>(&FIn[Pos + 1])) + 1;
      if (FIn.size() - Pos - 3 < L) break;
      ++FChunks;
      const Byte Id = Byte(Code & 0x7F);
      auto It = FFiles.find(Id);
      if (It != FFiles.end()) {
        const Byte* P = &FIn[Pos + 3];
        size_t Left = L;
        while (Left > 0) {
          const ssize_t n = write(It->second.Fd, P, Left);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          P += n;
          Left -= size_t(n);
        }
        if (Left > 0) {  // a full disk or a refused write: the client's stream ends with an error
          Drop(It->second);
          FFiles.erase(It);
          Reply(net::FTC_STREAM_ERROR, Bytes{Id});
        }
      }
      Pos += 3 + L;
      continue;
    }
    if (FIn.size() - Pos < 5) break;
    const Cardinal L = GetLE<Cardinal>(&FIn[Pos + 1]);
    if (L > MAX_REQUEST) {
      rc = ERROR_FTC_UNEXPECTED_CHUNK;
      break;
    }
    if (FIn.size() - Pos - 5 < L) break;
    const Bytes D(FIn.begin() + long(Pos) + 5, FIn.begin() + long(Pos + 5 + L));
    Pos += 5 + L;
    switch (Code) {
      case net::FTC_LIST:
      case net::FTC_CREATE_DIR:
      case net::FTC_CHANGE_DIR:
      case net::FTC_OPEN_FILE:
      case net::FTC_CLOSE_FILE:
      case net::FTC_DISK_INFO:
      case net::FTC_SET_PATH:
        Handle(Code, D);
        ++FRequests;
        if (OnRequest) OnRequest();
        break;
      case net::FTC_READ_CREDIT:
        if (D.size() >= 5) SendRead(D[0], GetLE<Cardinal>(D.data() + 1));
        break;
      default:
        rc = ERROR_FTC_UNEXPECTED_CHUNK;
    }
  }
  FIn.erase(FIn.begin(), FIn.begin() + long(Pos));
  return rc == 0 && FLinkLost ? ERROR_CONNECTION_CLOSED : rc;
}

void TRemoteStorage::List() {
  Bytes R = Result(0);
  fs::path Dir;
  if (!Resolve(FCur, Dir)) {
    Reply(net::FTC_LIST, Result(ERROR_FTC_DIR_NOT_EXISTS));
    return;
  }
  std::error_code ec;
  for (auto It = fs::directory_iterator(Dir, ec); !ec && It != fs::directory_iterator(); It.increment(ec)) {
    struct stat St {};
    const std::string Name = It->path().filename().string();
    if (OwnName(Name) || lstat(It->path().c_str(), &St) != 0 || !(S_ISDIR(St.st_mode) || S_ISREG(St.st_mode)))
      continue;
    const std::u16string W = Utf8ToWide(Name);
    if (W.size() > 0xFFFF) continue;
    net::TListFileEntryHeader H{};
    H.Attributes = S_ISDIR(St.st_mode) ? ATTR_FOLDER : ATTR_NORMAL;
    H.FileSize = S_ISDIR(St.st_mode) ? 0 : UInt64(St.st_size);
    H.CreationTime = FileTimeOf(St.st_ctim);
    H.LastAccessTime = FileTimeOf(St.st_atim);
    H.LastWriteTime = FileTimeOf(St.st_mtim);
    H.NameLength = Word(W.size());
    Append(R, &H, sizeof H);
    Append(R, W.data(), W.size() * 2);
  }
  Reply(net::FTC_LIST, R);
}

void TRemoteStorage::OpenFile(const Bytes& D) {
  net::TFileOpenRequest Q;
  std::string N;
  if (D.size() < sizeof Q) {
    Reply(net::FTC_OPEN_FILE, Result(ERROR_FTC_INVALID_FILE_NAME));
    return;
  }
  Q.StreamId = D[0];
  Q.OpenMode = D[1];
  Q.WriteFlags = D[2];
  Q.StartPosition = GetLE<UInt64>(D.data() + 3);
  Q.PreReadCount = GetLE<Cardinal>(D.data() + 11);
  Q.NameLength = GetLE<Word>(D.data() + 15);
  if (!WideAt(D, sizeof Q, Q.NameLength, N)) {
    Reply(net::FTC_OPEN_FILE, Result(ERROR_FTC_INVALID_FILE_NAME));
    return;
  }
  std::vector<std::string> Folder = FCur, Parts;
  std::string Name = N;
  if (N.rfind("*:", 0) == 0) {
    if (!SplitPath(N.substr(2), Parts)) Parts.clear();
    Folder.assign(Parts.begin(), Parts.empty() ? Parts.end() : Parts.end() - 1);
    Name = Parts.empty() ? std::string() : Parts.back();
  }
  TOpenFile F;
  int Top = -1;
  fs::path TopPath;
  if (!PlainName(Name) || OwnName(Name) || !OpenFolder(Folder, F.DirFd, Top, TopPath)) {
    Reply(net::FTC_OPEN_FILE, Result(ERROR_FTC_INVALID_FILE_NAME));
    return;
  }
  // Top is a descriptor of its own unless it is the folder's.
  const bool TopApart = Top != F.DirFd;
  const auto Refuse = [&](Cardinal Code) {
    Drop(F);
    if (TopApart) close(Top);
    Reply(net::FTC_OPEN_FILE, Result(Code));
  };
  if (Q.OpenMode > 1 || Q.StreamId >= net::FTC_MAX_OPEN_FILES) return Refuse(ERROR_FTC_OPEN_FILE_FAILED);
  struct stat St {};
  if (Q.OpenMode == 0) {
    // Read back (a saving compares what it would write again): a file of the storage, no link followed.
    const int Fd = openat(F.DirFd, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const bool Ok = Fd >= 0 && fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && Q.StartPosition <= UInt64(St.st_size) &&
                    lseek(Fd, off_t(Q.StartPosition), SEEK_SET) >= 0;
    if (!Ok) {
      if (Fd >= 0) close(Fd);
      return Refuse(ERROR_FTC_OPEN_FILE_FAILED);
    }
    Release(F);
    if (TopApart) close(Top);
    CloseRead(Q.StreamId);
    FReads[Q.StreamId] = Fd;
    return Opened(Q.StartPosition, St);
  }
  // The start sweeps such names away: no file written is ever one (the client saves a recovered file so named
  // under the name with "_" after it).
  if (IsUnfinishedName(Name)) return Refuse(ERROR_FTC_INVALID_FILE_NAME);
  const bool Exists = fstatat(F.DirFd, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0;
  if (Exists && !S_ISREG(St.st_mode)) return Refuse(ERROR_FTC_OPEN_FILE_FAILED);
  if (Exists && (Q.WriteFlags & 2)) return Refuse(ERROR_FTC_FILE_EXISTS);
  if (!Exists && !(Q.WriteFlags & 1)) return Refuse(ERROR_FTC_FILE_NOT_FOUND);
  F.Name = Name;
  F.Replace = !(Q.WriteFlags & 2);
  if (Q.StartPosition == 0) {
    // A new file apart from the storage; what is at the name stays untouched until the file is whole.
    if (Create(F, Top, TopPath) && fstat(F.Fd, &St) != 0) Drop(F);
  } else {
    // Going on with a file: written where it is, never cut.
    F.Fd = openat(F.DirFd, Name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (F.Fd >= 0 && (fstat(F.Fd, &St) != 0 || !S_ISREG(St.st_mode) || Q.StartPosition > UInt64(St.st_size) ||
                      lseek(F.Fd, off_t(Q.StartPosition), SEEK_SET) < 0))
      Drop(F);
  }
  if (F.Fd < 0) return Refuse(ERROR_FTC_CREATE_FILE_FAILED);
  if (TopApart) close(Top);
  if (auto Old = FFiles.find(Q.StreamId); Old != FFiles.end()) Drop(Old->second);
  FFiles[Q.StreamId] = F;
  Opened(Q.StartPosition, St);
}

void TRemoteStorage::Opened(UInt64 StartPosition, const struct stat& St) {
  net::TFileOpenResponse A{};
  A.Result = 0;
  A.StartPosition = StartPosition;
  A.FileSize = UInt64(St.st_size);
  A.LastWrite = FileTimeOf(St.st_mtim);
  Bytes R;
  Append(R, &A, sizeof A);
  Reply(net::FTC_OPEN_FILE, R);
}

void TRemoteStorage::CloseRead(Byte Id) {
  if (auto It = FReads.find(Id); It != FReads.end()) {
    close(It->second);
    FReads.erase(It);
  }
}

void TRemoteStorage::SendRead(Byte Id, Cardinal Count) {
  auto It = FReads.find(Id);
  Byte Chunk[3 + net::FTC_MAX_CHUNK];
  while (It != FReads.end() && Count > 0) {
    const size_t Want = std::min<size_t>(Count, net::FTC_MAX_CHUNK);
    const ssize_t Got = read(It->second, Chunk + 3, Want);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) break;  // an error, or a file that shrank: the client must not wait for the rest
    Chunk[0] = Byte(0x80 | Id);
    const Word L = Word(Got - 1);
    std::memcpy(Chunk + 1, &L, 2);
    if (!Send(Bytes(Chunk, Chunk + 3 + Got))) return;
    Count -= Cardinal(Got);
  }
  if (Count == 0) return;
  CloseRead(Id);
  Reply(net::FTC_STREAM_ERROR, Bytes{Id});
}

void TRemoteStorage::Handle(Byte Code, const Bytes& D) {
  std::string N;
  switch (Code) {
    case net::FTC_LIST:
      List();
      break;
    case net::FTC_CREATE_DIR: {
      fs::path Dir;
      const bool Ok = CountedName(D, N) && PlainName(N) && !OwnName(N) && Resolve(FCur, Dir) &&
                      mkdir((Dir / N).c_str(), 0700) == 0;
      Reply(Code, Result(Ok ? 0 : ERROR_FTC_CREATE_DIR_FAILED));
      break;
    }
    case net::FTC_CHANGE_DIR: {
      if (!CountedName(D, N)) {
        Reply(Code, Result(ERROR_FTC_INVALID_DIR_NAME));
        break;
      }
      if (N == "..") {
        if (!FCur.empty()) FCur.pop_back();
      } else if (N != ".") {
        std::vector<std::string> Next = FCur;
        Next.push_back(N);
        fs::path Dir;
        if (!PlainName(N) || FCur.size() >= MAX_PATH_PARTS || !Resolve(Next, Dir)) {
          Reply(Code, Result(ERROR_FTC_CREATE_DIR_FAILED));
          break;
        }
        FCur = std::move(Next);
      }
      Reply(Code, Result(0));
      break;
    }
    case net::FTC_SET_PATH: {
      std::vector<std::string> Parts;
      fs::path Dir;
      if (!CountedName(D, N) || (!N.empty() && !SplitPath(N, Parts)) || !Resolve(Parts, Dir)) {
        Reply(Code, Result(ERROR_FTC_CREATE_DIR_FAILED));
        break;
      }
      FCur = std::move(Parts);
      Reply(Code, Result(0));
      break;
    }
    case net::FTC_OPEN_FILE:
      OpenFile(D);
      break;
    case net::FTC_CLOSE_FILE: {
      if (D.empty()) {
        Reply(Code, Result(ERROR_FTC_UNEXPECTED_CHUNK));
        break;
      }
      const Byte Id = D[0];
      if (auto It = FFiles.find(Id); It != FFiles.end()) {
        const bool Ok = Finish(It->second);
        FFiles.erase(It);
        // The client learns of the failure before the close it waits for.
        if (!Ok) Reply(net::FTC_STREAM_ERROR, Bytes{Id});
      }
      CloseRead(Id);
      Reply(Code, Bytes{Id});
      break;
    }
    case net::FTC_DISK_INFO: {
      Bytes R = Result(0);
      R.resize(16);
      const UInt64 Free = FreeSpace ? FreeSpace() : 0;
      std::memcpy(R.data() + 8, &Free, 8);
      Reply(Code, R);
      break;
    }
    default:
      break;
  }
}

}  // namespace kw::server
