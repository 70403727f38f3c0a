#include "server/KWRemoteStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "engine/foundation/KWUtils.h"
#include "net/KWFileTransfereClientConnection.h"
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

// From takes the name To unless something is there: a name taken meanwhile is never replaced. File systems
// without an exclusive rename take a hard link; those without either are checked just before the rename.
bool NameWithoutReplacing(const fs::path& From, const fs::path& To) {
  if (renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (link(From.c_str(), To.c_str()) == 0) return true;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return false;
  struct stat St {};
  return lstat(To.c_str(), &St) != 0 && errno == ENOENT && rename(From.c_str(), To.c_str()) == 0;
}

// Whether A and B are folders of one mount, so that a rename between them never crosses file systems.
bool OnOneMount(const fs::path& A, const fs::path& B) {
  struct statx SA {}, SB {};
  unsigned Mask = STATX_INO;
#ifdef STATX_MNT_ID
  Mask |= STATX_MNT_ID;
#endif
  if (statx(AT_FDCWD, A.c_str(), AT_SYMLINK_NOFOLLOW, Mask, &SA) != 0 || statx(AT_FDCWD, B.c_str(), 0, Mask, &SB) != 0)
    return false;
  if (!S_ISDIR(SA.stx_mode) || SA.stx_dev_major != SB.stx_dev_major || SA.stx_dev_minor != SB.stx_dev_minor)
    return false;
#ifdef STATX_MNT_ID
  // One file system mounted twice (a bind mount) still refuses a rename from one mount to the other.
  if ((SA.stx_mask & SB.stx_mask & STATX_MNT_ID) && SA.stx_mnt_id != SB.stx_mnt_id) return false;
#endif
  return true;
}

// Names the unnamed file Fd To, never replacing what is there (linkat through /proc needs no privilege).
bool LinkUnnamed(int Fd, const fs::path& To) {
  const std::string Self = "/proc/self/fd/" + std::to_string(Fd);
  return linkat(AT_FDCWD, Self.c_str(), AT_FDCWD, To.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Numbers the unfinished files of this process.
std::atomic<unsigned> NextPartial{0};

// A new file of Folder named by this process (its path in Partial); false when none can be made.
bool CreateIn(const fs::path& Folder, fs::path& Partial, int& Fd) {
  while (Fd < 0) {
    Partial = Folder / (std::to_string(getpid()) + "-" + std::to_string(++NextPartial));
    Fd = open(Partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (Fd < 0 && errno != EEXIST) {
      Partial.clear();
      return false;
    }
  }
  return true;
}

// Removes the files and links of Folder (links never followed, folders left); the count removed.
size_t RemoveFilesIn(const fs::path& Folder) {
  const int Dir = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (Dir < 0) return 0;
  DIR* D = fdopendir(Dir);
  if (!D) {
    close(Dir);
    return 0;
  }
  size_t Removed = 0;
  while (const dirent* E = readdir(D)) {
    struct stat St {};
    // A link goes as a name only; what it points at stays.
    if (fstatat(Dir, E->d_name, &St, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(St.st_mode) || S_ISLNK(St.st_mode)))
      Removed += unlinkat(Dir, E->d_name, 0) == 0;
  }
  closedir(D);
  return Removed;
}

// The name of the server's folder for unfinished files on a file system other than that of PartialFolder. It
// carries the number of PartialFolder on its disk, so that a name recovered from elsewhere (another server's
// storage) is not taken for it; empty when PartialFolder is not there.
std::string OwnFolderName(const fs::path& PartialFolder) {
  struct stat St {};
  if (PartialFolder.empty() || stat(PartialFolder.c_str(), &St) != 0) return {};
  return ".kw-unfinished-" + std::to_string(St.st_ino);
}

// The server's folders on other file systems in use by this process, by path, with their counts of files on
// their way: a folder goes when its last file has.
struct TOwnFolders {
  std::mutex Lock;
  std::map<fs::path, int> Users;
};

TOwnFolders& OwnFolders() {
  static TOwnFolders O;
  return O;
}

// One more file in the server's folder Own, made when missing; one a killed server left is emptied first.
bool UseOwnFolder(const fs::path& Own) {
  TOwnFolders& O = OwnFolders();
  std::lock_guard L(O.Lock);
  int& N = O.Users[Own];
  if (N == 0 && mkdir(Own.c_str(), 0700) != 0) {
    struct stat St {};
    if (errno != EEXIST || lstat(Own.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) {
      O.Users.erase(Own);
      return false;
    }
    RemoveFilesIn(Own);
  }
  ++N;
  return true;
}

void LeaveOwnFolder(const fs::path& Own) {
  TOwnFolders& O = OwnFolders();
  std::lock_guard L(O.Lock);
  const auto It = O.Users.find(Own);
  if (It == O.Users.end() || --It->second > 0) return;
  O.Users.erase(It);
  rmdir(Own.c_str());
}

// Empties and removes the server's folder Own that a killed server left, unless a file of this process is
// on its way there; the count of files removed.
size_t RemoveOwnFolder(const fs::path& Own) {
  TOwnFolders& O = OwnFolders();
  std::lock_guard L(O.Lock);
  struct stat St {};
  if (O.Users.count(Own) || lstat(Own.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) return 0;
  const size_t Removed = RemoveFilesIn(Own);
  rmdir(Own.c_str());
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

}  // namespace

size_t TRemoteStorage::RemovePartials(const fs::path& PartialFolder) {
  size_t Removed = RemoveFilesIn(PartialFolder);
  // The server's folders on the file systems mounted inside its own folder (the storage's).
  if (const std::string Own = OwnFolderName(PartialFolder); !Own.empty())
    for (const fs::path& M : MountsBelow(PartialFolder.parent_path())) Removed += RemoveOwnFolder(M / Own);
  return Removed;
}

bool TRemoteStorage::PlainName(const std::string& Name) {
  if (Name.empty() || Name.size() > MAX_NAME_BYTES || Name == "." || Name == "..") return false;
  for (char c : Name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

TRemoteStorage::TRemoteStorage(fs::path Root, TSend Send, fs::path PartialFolder)
    : FRoot(std::move(Root)), FSend(std::move(Send)), FPartialFolder(std::move(PartialFolder)),
      FOwnName(OwnFolderName(FPartialFolder)) {
  FreeSpace = [this]() -> UInt64 {
    struct statvfs S {};
    if (statvfs(FRoot.c_str(), &S) != 0) return 0;
    return UInt64(S.f_bavail) * S.f_frsize;
  };
}

TRemoteStorage::~TRemoteStorage() {
  // Files the client never closed are not whole: none of them takes its name.
  for (auto& [Id, F] : FFiles) Drop(F);
}

void TRemoteStorage::Drop(TOpenFile& F) {
  if (F.Fd >= 0) close(F.Fd);
  F.Fd = -1;
  if (!F.Partial.empty()) unlink(F.Partial.c_str());
  F.Partial.clear();
  LeaveOwn(F);
}

void TRemoteStorage::LeaveOwn(TOpenFile& F) {
  if (!F.Own.empty()) LeaveOwnFolder(F.Own);
  F.Own.clear();
}

bool TRemoteStorage::Create(TOpenFile& F) {
  if (!FPartialFolder.empty() && OnOneMount(FPartialFolder, F.Dir)) return CreateIn(FPartialFolder, F.Partial, F.Fd);
  // A folder on another file system (one mounted inside the storage): a file of it without a name, which a
  // crash leaves nowhere.
  F.Fd = open(F.Dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  F.Unnamed = F.Fd >= 0;
  if (F.Unnamed || FOwnName.empty()) return F.Unnamed;
  // A file system that makes none (FAT, exFAT, NTFS through FUSE, NFS): the server's own folder at the top of
  // the storage's part on it, from where the whole file takes its name by a rename within that file system.
  fs::path Top = FRoot;
  for (const fs::path& Part : F.Dir.lexically_relative(FRoot)) {
    if (OnOneMount(Top, F.Dir)) break;
    Top /= Part;
  }
  F.Own = Top / FOwnName;
  if (UseOwnFolder(F.Own) && CreateIn(F.Own, F.Partial, F.Fd)) return true;
  Drop(F);
  return false;
}

bool TRemoteStorage::NameUnnamed(TOpenFile& F) {
  const fs::path To = F.Dir / F.Name;
  if (LinkUnnamed(F.Fd, To)) return true;
  if (errno != EEXIST || !F.Replace) return false;
  // Over an existing file: named beside it first (a name nothing holds), then renamed over it in one step.
  struct stat St {};
  if (lstat(To.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) return false;
  for (;;) {
    const fs::path Beside = F.Dir / (".kw-replacing-" + std::to_string(getpid()) + "-" + std::to_string(++NextPartial));
    if (LinkUnnamed(F.Fd, Beside)) {
      if (rename(Beside.c_str(), To.c_str()) == 0) return true;
      unlink(Beside.c_str());
      return false;
    }
    if (errno != EEXIST) return false;
  }
}

bool TRemoteStorage::Finish(TOpenFile& F) {
  // On disk before the client hears that the file is saved.
  const bool Written = fsync(F.Fd) == 0;
  bool Named = F.Unnamed && Written && NameUnnamed(F);  // named while still open
  const bool Closed = close(F.Fd) == 0;
  F.Fd = -1;
  if (F.Partial.empty() && !F.Unnamed) return Written && Closed;
  if (!F.Unnamed) {
    const fs::path To = F.Dir / F.Name;
    if (Written && Closed) {
      if (F.Replace) {
        struct stat St {};
        // Only a file gives way; a folder or anything else at the name stays.
        Named = (lstat(To.c_str(), &St) != 0 || S_ISREG(St.st_mode)) && rename(F.Partial.c_str(), To.c_str()) == 0;
      } else {
        Named = NameWithoutReplacing(F.Partial, To);
      }
    }
    unlink(F.Partial.c_str());
    F.Partial.clear();
    LeaveOwn(F);
  }
  if (Named) {
    const int D = open(F.Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (D >= 0) {
      Named = fsync(D) == 0;
      close(D);
    }
  }
  return Named;
}

bool TRemoteStorage::Reply(Byte Code, const Bytes& Payload) {
  Bytes B = {Code};
  const Cardinal L = Cardinal(Payload.size());
  Append(B, &L, 4);
  B.insert(B.end(), Payload.begin(), Payload.end());
  return FSend(B);
}

bool TRemoteStorage::Resolve(const std::vector<std::string>& Parts, fs::path& Out) const {
  Out = FRoot;
  for (const std::string& P : Parts) {
    if (P == FOwnName) return false;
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
  while (Pos < FIn.size() && rc == 0) {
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
      case net::FTC_READ_CREDIT:  // no file is ever open for reading
        break;
      default:
        rc = ERROR_FTC_UNEXPECTED_CHUNK;
    }
  }
  FIn.erase(FIn.begin(), FIn.begin() + long(Pos));
  return rc;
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
    if (Name == FOwnName || lstat(It->path().c_str(), &St) != 0 || !(S_ISDIR(St.st_mode) || S_ISREG(St.st_mode)))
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
  fs::path Dir;
  if (!PlainName(Name) || Name == FOwnName || !Resolve(Folder, Dir)) {
    Reply(net::FTC_OPEN_FILE, Result(ERROR_FTC_INVALID_FILE_NAME));
    return;
  }
  if (Q.OpenMode != 1 || Q.StreamId >= net::FTC_MAX_OPEN_FILES) {
    Reply(net::FTC_OPEN_FILE, Result(ERROR_FTC_OPEN_FILE_FAILED));
    return;
  }
  const fs::path Target = Dir / Name;
  struct stat St {};
  const bool Exists = lstat(Target.c_str(), &St) == 0;
  if (Exists && !S_ISREG(St.st_mode)) {
    Reply(net::FTC_OPEN_FILE, Result(ERROR_FTC_OPEN_FILE_FAILED));
    return;
  }
  if (Exists && (Q.WriteFlags & 2)) {
    Reply(net::FTC_OPEN_FILE, Result(ERROR_FTC_FILE_EXISTS));
    return;
  }
  if (!Exists && !(Q.WriteFlags & 1)) {
    Reply(net::FTC_OPEN_FILE, Result(ERROR_FTC_FILE_NOT_FOUND));
    return;
  }
  TOpenFile F;
  F.Dir = Dir;
  F.Name = Name;
  F.Replace = !(Q.WriteFlags & 2);
  if (Q.StartPosition == 0) {
    // A new file apart from the storage; what is at the name stays untouched until the file is whole.
    if (Create(F) && fstat(F.Fd, &St) != 0) Drop(F);
  } else {
    // Going on with a file: written where it is, never cut.
    F.Fd = open(Target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (F.Fd >= 0 && (fstat(F.Fd, &St) != 0 || Q.StartPosition > UInt64(St.st_size) ||
                      lseek(F.Fd, off_t(Q.StartPosition), SEEK_SET) < 0))
      Drop(F);
  }
  if (F.Fd < 0) {
    Reply(net::FTC_OPEN_FILE, Result(ERROR_FTC_CREATE_FILE_FAILED));
    return;
  }
  if (auto Old = FFiles.find(Q.StreamId); Old != FFiles.end()) Drop(Old->second);
  FFiles[Q.StreamId] = F;
  net::TFileOpenResponse A{};
  A.Result = 0;
  A.StartPosition = Q.StartPosition;
  A.FileSize = UInt64(St.st_size);
  A.LastWrite = FileTimeOf(St.st_mtim);
  Bytes R;
  Append(R, &A, sizeof A);
  Reply(net::FTC_OPEN_FILE, R);
}

void TRemoteStorage::Handle(Byte Code, const Bytes& D) {
  std::string N;
  switch (Code) {
    case net::FTC_LIST:
      List();
      break;
    case net::FTC_CREATE_DIR: {
      fs::path Dir;
      const bool Ok = CountedName(D, N) && PlainName(N) && N != FOwnName && Resolve(FCur, Dir) &&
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
