// The file at a DMG target's typed name that the user agreed to lose, held from the page's question to the
// replacement. FAT and exFAT drivers, and FUSE file systems such as exfat-fuse, give a file a new inode number
// each time they read it in again; a run of hours lets the kernel forget a file no one holds, and the file
// nobody touched would then look like another. A file held keeps its inode, and so its number.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/jobs/KWSavingInfo.h"

namespace kw {

// A file held by its path alone (O_PATH): no right to read it is needed, and a FUSE file system sees no open, so
// it keeps no hidden copy of the file once the image is renamed over it.
class TFileHold {
public:
  // The file at Name in the open folder Dir, a link not followed; none (errno says why) when it cannot be held.
  [[nodiscard]] static std::shared_ptr<TFileHold> Take(int Dir, const std::string& Name);
  ~TFileHold();
  TFileHold(const TFileHold&) = delete;
  TFileHold& operator=(const TFileHold&) = delete;
  // Whether There, a file looked at by its name, is the file held.
  [[nodiscard]] bool Holds(const TDMGSavingRecord::TFileAt& There) const;
  // Lets the file go for every owner of the hold: the image took its name, or nothing will.
  void LetGo();

private:
  TFileHold(int Fd, UInt64 Device, UInt64 Inode) : FFd(Fd), FDevice(Device), FInode(Inode) {}
  std::atomic<int> FFd;
  const UInt64 FDevice, FInode;
};

// The file the user agreed to replace, as the page showed it, and held since (none when it could not be).
struct TAgreedFile {
  TDMGSavingRecord::TFileAt At;
  std::shared_ptr<TFileHold> Held;
};

// What the file at the agreed name is now to the file agreed: still that very file by every value; gone (nothing
// is lost by taking the name); another file at the name; the file agreed, changed; or not to be told (it could
// not be looked at or read: Why says why).
enum class TAgreedNow { Still, Gone, Other, Changed, Unseen };
struct TAgreedLook {
  TAgreedNow Now = TAgreedNow::Gone;
  TDMGSavingRecord::TFileAt There;  // the file at the name, when there is one
  TDMGSavingRecord::TFileAt::TSeen Seen;
  std::string Why;
};
// Looks at the file at Agreed.Name in the open folder Dir; Held, when not null, is the file agreed, held.
[[nodiscard]] TAgreedLook LookAgain(int Dir, const TDMGSavingRecord::TFileAt& Agreed, const TFileHold* Held);

}  // namespace kw
