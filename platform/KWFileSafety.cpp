#include "platform/KWFileSafety.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

int RenameNoReplace(int FromDir, const std::string& From, int ToDir, const std::string& To) {
  if (::renameat2(FromDir, From.c_str(), ToDir, To.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return e;
  if (::linkat(FromDir, From.c_str(), ToDir, To.c_str(), 0) == 0) {
    ::unlinkat(FromDir, From.c_str(), 0);
    return 0;
  }
  e = errno;
  if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS) return e;
  // FAT and some FUSE file systems: no flag and no second link; the window between check and rename stays.
  struct stat st {};
  if (::fstatat(ToDir, To.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(FromDir, From.c_str(), ToDir, To.c_str()) == 0 ? 0 : errno;
}

}  // namespace kw
