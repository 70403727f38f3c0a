#include "platform/KWFileSafety.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kw {

namespace {

std::string ErrnoText(int Err) { return std::strerror(Err); }

int OpenRetrying(const char* Path, int Flags, mode_t Mode) {
  int fd;
  do {
    fd = ::open(Path, Flags, Mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool KindAllowed(const struct stat& St, bool AllowBlockDevice) {
  return S_ISREG(St.st_mode) || (AllowBlockDevice && S_ISBLK(St.st_mode));
}

const char* KindRefusal(bool AllowBlockDevice) {
  return AllowBlockDevice ? "Not a regular file or block device" : "Not a regular file";
}

int Fail(int Fd, std::string& ErrorText, std::string Text) {
  if (Fd >= 0) ::close(Fd);
  ErrorText = std::move(Text);
  return -1;
}

}  // namespace

int CreateOutputFile(const std::string& Path, TCreateDisposition Disposition, mode_t Mode, std::string& ErrorText) {
  const int base = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = OpenRetrying(Path.c_str(), base | O_CREAT | O_EXCL, Mode);
  if (fd < 0 && errno == EEXIST && Disposition == TCreateDisposition::ReplaceExisting)
    fd = OpenRetrying(Path.c_str(), base, 0);
  if (fd < 0) {
    const int e = errno;
    return Fail(-1, ErrorText, e == ELOOP ? "The path is a symbolic link" : ErrnoText(e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fd, ErrorText, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Fail(fd, ErrorText, "Not a regular file");
  // A second name of the file may be a link planted to make us empty someone else's data.
  if (st.st_nlink > 1) return Fail(fd, ErrorText, "The file has more than one link");
  if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) return Fail(fd, ErrorText, ErrnoText(errno));
  if ((st.st_mode & 07777 & ~Mode) != 0 && ::fchmod(fd, st.st_mode & Mode & 07777) != 0)
    return Fail(fd, ErrorText, ErrnoText(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(fd, ErrorText, ErrnoText(errno));
  return fd;
}

int OpenInputFile(const std::string& Path, bool AllowBlockDevice, std::string& ErrorText) {
  int fd = OpenRetrying(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return Fail(-1, ErrorText, ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fd, ErrorText, ErrnoText(errno));
  if (!KindAllowed(st, AllowBlockDevice)) return Fail(fd, ErrorText, KindRefusal(AllowBlockDevice));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(fd, ErrorText, ErrnoText(errno));
  return fd;
}

bool IsReadableInputPath(const std::string& Path, bool AllowBlockDevice, std::string& ErrorText) {
  struct stat st {};
  if (::stat(Path.c_str(), &st) != 0) {
    ErrorText = ErrnoText(errno);
    return false;
  }
  if (!KindAllowed(st, AllowBlockDevice)) {
    ErrorText = KindRefusal(AllowBlockDevice);
    return false;
  }
  return true;
}

// ---- Files named only once whole ----

namespace {

// The random part of a hidden name: lowercase hex digits, two a byte.
constexpr size_t UNFINISHED_DIGITS = 16;

std::string HiddenName() {
  unsigned char R[UNFINISHED_DIGITS / 2] = {};
  if (::getrandom(R, sizeof R, 0) != ssize_t(sizeof R)) {
    // Without the kernel's randomness the name still differs by process and time; O_EXCL keeps it new.
    const unsigned long long V = (unsigned long long)::getpid() * 1000003ull ^ (unsigned long long)::time(nullptr);
    std::memcpy(R, &V, sizeof R);
  }
  char Text[2 * sizeof R + 1];
  for (size_t i = 0; i < sizeof R; ++i) std::snprintf(Text + 2 * i, 3, "%02x", R[i]);
  return std::string(UNFINISHED_PREFIX) + Text;
}

bool SameFile(const struct stat& A, const struct stat& B) { return A.st_dev == B.st_dev && A.st_ino == B.st_ino; }

// Whether Hidden in Dir is still the file Fd.
bool StillThere(int Dir, int Fd, const std::string& Hidden) {
  struct stat Mine {}, There {};
  return ::fstat(Fd, &Mine) == 0 && ::fstatat(Dir, Hidden.c_str(), &There, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(Mine, There);
}

}  // namespace

bool IsUnfinishedName(std::string_view Name) {
  const std::string_view Prefix = UNFINISHED_PREFIX;
  if (Name.size() != Prefix.size() + UNFINISHED_DIGITS || !Name.starts_with(Prefix)) return false;
  for (const char C : Name.substr(Prefix.size()))
    if (!((C >= '0' && C <= '9') || (C >= 'a' && C <= 'f'))) return false;
  return true;
}

std::string ApartFromUnfinishedNames(std::string Name) {
  if (IsUnfinishedName(Name)) Name += '_';
  return Name;
}

// Through /proc, which needs no privilege.
bool LinkUnnamed(int Fd, int Dir, const std::string& To) {
  const std::string Self = "/proc/self/fd/" + std::to_string(Fd);
  return ::linkat(AT_FDCWD, Self.c_str(), Dir, To.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool RenameWithoutReplacing(int FromDir, const std::string& From, int ToDir, const std::string& To) {
  if (::renameat2(FromDir, From.c_str(), ToDir, To.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  if (::linkat(FromDir, From.c_str(), ToDir, To.c_str(), 0) == 0) {
    ::unlinkat(FromDir, From.c_str(), 0);
    return true;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOSYS) return false;
  struct stat St {};
  if (::fstatat(ToDir, To.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return ::renameat(FromDir, From.c_str(), ToDir, To.c_str()) == 0;
}

namespace {

// The lock the sweeps test. Where the file system has no locks, no sweep can take one either: that is no
// failure. Taken already means a sweep holds the file and is about to remove it.
bool HoldAgainstSweeps(int Fd) {
  int R;
  do R = ::flock(Fd, LOCK_EX | LOCK_NB);
  while (R != 0 && errno == EINTR);
  return R == 0 || errno != EWOULDBLOCK;
}

}  // namespace

bool ReplaceWithUnnamed(int Fd, int Dir, const std::string& To) {
  // Held while it stands beside, so that a sweep meanwhile leaves it alone.
  if (!HoldAgainstSweeps(Fd)) return false;
  std::string Beside;
  for (int Tries = 0;; ++Tries) {
    Beside = HiddenName();
    if (LinkUnnamed(Fd, Dir, Beside)) break;
    if (errno != EEXIST || Tries >= 100) return false;
  }
  if (::renameat(Dir, Beside.c_str(), Dir, To.c_str()) == 0) return true;
  const int E = errno;
  ::unlinkat(Dir, Beside.c_str(), 0);
  errno = E;
  return false;
}

int CreateUnfinishedFile(int Dir, mode_t Mode, std::string& Hidden, std::string& ErrorText) {
  Hidden.clear();
  int Fd;
  do Fd = ::openat(Dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, Mode);
  while (Fd < 0 && errno == EINTR);
  if (Fd >= 0) return Fd;
  // EOPNOTSUPP: a file system that makes no unnamed file (FAT, FUSE); EISDIR or EINVAL: a kernel that knows
  // no O_TMPFILE.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fail(-1, ErrorText, ErrnoText(errno));
  for (int Tries = 0; Tries < 100; ++Tries) {
    Hidden = HiddenName();
    do Fd = ::openat(Dir, Hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode);
    while (Fd < 0 && errno == EINTR);
    if (Fd >= 0) {
      // Held while written, so that another run's clean-up leaves it alone; a clean-up that took it first
      // removes it, so another name is tried.
      if (HoldAgainstSweeps(Fd)) return Fd;
      ::close(Fd);
      continue;
    }
    if (errno != EEXIST) break;
  }
  const int E = errno;
  Hidden.clear();
  return Fail(-1, ErrorText, ErrnoText(E));
}

bool NameFinishedFile(int Dir, int Fd, const std::string& Hidden, const std::string& Name, bool Replace,
                      std::string& ErrorText) {
  auto Failed = [&](int E) {
    ErrorText = ErrnoText(E);
    errno = E;
    return false;
  };
  if (!Replace) {
    if (Hidden.empty() ? LinkUnnamed(Fd, Dir, Name) : RenameWithoutReplacing(Dir, Hidden, Dir, Name)) return true;
    return Failed(errno);
  }
  // Only a file or a link gives way: a folder, a FIFO or a device at the name stays.
  struct stat St {};
  if (::fstatat(Dir, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(St.st_mode) && !S_ISLNK(St.st_mode)) {
    if (S_ISDIR(St.st_mode)) return Failed(EISDIR);
    ErrorText = "not a regular file";
    errno = EEXIST;
    return false;
  }
  if (Hidden.empty() ? ReplaceWithUnnamed(Fd, Dir, Name) : ::renameat(Dir, Hidden.c_str(), Dir, Name.c_str()) == 0)
    return true;
  return Failed(errno);
}

void DropUnfinishedFile(int Dir, int Fd, const std::string& Hidden) {
  if (Fd < 0) return;
  if (!Hidden.empty() && StillThere(Dir, Fd, Hidden)) ::unlinkat(Dir, Hidden.c_str(), 0);
  ::close(Fd);
}

int SweepUnfinishedFiles(int Dir, bool (*Ours)(std::string_view Name), bool AndLinks) {
  const int Copy = ::openat(Dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Copy < 0) return 0;
  DIR* D = ::fdopendir(Copy);
  if (!D) {
    ::close(Copy);
    return 0;
  }
  int Removed = 0;
  while (const dirent* E = ::readdir(D)) {
    if (!Ours(E->d_name)) continue;
    if (E->d_type != DT_REG && E->d_type != DT_UNKNOWN && !(AndLinks && E->d_type == DT_LNK)) continue;
    // The owner shown says nothing: a volume mounted for the desktop's user shows every file as theirs. The
    // name and the lock tell the saver's own.
    struct stat Named {};
    if (::fstatat(Dir, E->d_name, &Named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (AndLinks && S_ISLNK(Named.st_mode)) {
      Removed += ::unlinkat(Dir, E->d_name, 0) == 0;
      continue;
    }
    if (!S_ISREG(Named.st_mode)) continue;
    const int Fd = ::openat(Dir, E->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (Fd < 0) continue;
    struct stat Opened {};
    // A part whose writer still lives holds its lock.
    if (::fstat(Fd, &Opened) == 0 && SameFile(Named, Opened) && ::flock(Fd, LOCK_EX | LOCK_NB) == 0 &&
        StillThere(Dir, Fd, E->d_name) && ::unlinkat(Dir, E->d_name, 0) == 0)
      ++Removed;
    ::close(Fd);
  }
  ::closedir(D);
  return Removed;
}

}  // namespace kw
