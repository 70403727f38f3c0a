#include "engine/jobs/KWAgreedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kw {

std::shared_ptr<TFileHold> TFileHold::Take(int Dir, const std::string& Name) {
  int Fd = -1;
  do Fd = ::openat(Dir, Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  while (Fd < 0 && errno == EINTR);
  if (Fd < 0) return nullptr;
  struct stat St {};
  if (::fstat(Fd, &St) != 0) {
    const int Err = errno;
    ::close(Fd);
    errno = Err;
    return nullptr;
  }
  return std::shared_ptr<TFileHold>(new TFileHold(Fd, UInt64(St.st_dev), UInt64(St.st_ino)));
}

TFileHold::~TFileHold() { LetGo(); }

bool TFileHold::Holds(const TDMGSavingRecord::TFileAt& There) const {
  // While it is held no other file of its file system can have its number.
  return There.Device == FDevice && There.Inode == FInode;
}

void TFileHold::LetGo() {
  if (const int Fd = FFd.exchange(-1); Fd >= 0) ::close(Fd);
}

TAgreedLook LookAgain(int Dir, const TDMGSavingRecord::TFileAt& Agreed, const TFileHold* Held) {
  TAgreedLook L;
  const auto There = TDMGSavingRecord::TFileAt::Of(Dir, Agreed.Name, &L.Seen);
  if (!There) {
    if (errno == ENOENT) return L;
    L.Now = TAgreedNow::Unseen;
    L.Why = std::strerror(errno);
    return L;
  }
  L.There = *There;
  // Which file the name gives: the one held, and, on its mount and in its folder, the one agreed.
  const bool SameFile = (!Held || Held->Holds(*There)) && There->Device == Agreed.Device &&
                        There->Inode == Agreed.Inode && There->FolderDevice == Agreed.FolderDevice &&
                        There->FolderInode == Agreed.FolderInode && There->Mount == Agreed.Mount &&
                        There->Name == Agreed.Name;
  if (!SameFile) {
    L.Now = TAgreedNow::Other;
  } else if (Agreed.Same(*There)) {
    L.Now = TAgreedNow::Still;
  } else if (Agreed.Content == 0 || There->Content == 0) {
    // Whether what it holds changed cannot be told.
    L.Now = TAgreedNow::Unseen;
    L.Why = Agreed.Content == 0 ? "it could not be read when you agreed to replace it" : L.Seen.Unread;
  } else {
    L.Now = TAgreedNow::Changed;
  }
  return L;
}

}  // namespace kw
