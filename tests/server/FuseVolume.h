// A small volume made by a real tool and mounted through FUSE on a folder (as root) until the end of the scope:
// NTFS by mkntfs and ntfs-3g, FAT by mkfs.fat and fusefat (the kernel here may have no vfat), exFAT by
// mkfs.exfat and exfat-fuse over a loop device. None makes a file without a name, as FAT, exFAT, NFS and most
// FUSE file systems do not. Plain ntfs-3g keeps no owners
// and checks nothing (everything is root's, mode 0777); with its permissions option it keeps each file's
// owner and mode and every user of the machine may write its top folder (mode 0777), as on a shared disk.
#pragma once

#include <filesystem>
#include <string>

#include "tests/common/Files.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"

namespace kwtest {

class TFuseVolume {
public:
  enum TKind { fvNTFS, fvNTFSOwners, fvFAT, fvExFAT };
  static const char* Name(TKind Kind) {
    return Kind == fvNTFS         ? "NTFS through ntfs-3g"
           : Kind == fvNTFSOwners ? "NTFS through ntfs-3g keeping owners"
           : Kind == fvFAT        ? "FAT through fusefat"
                                  : "exFAT through exfat-fuse";
  }

  // Options: further ntfs-3g options, such as "uid=1000", with which a desktop shows every file of the volume
  // as its user's.
  TFuseVolume(TKind Kind, const std::filesystem::path& At, const std::string& Options = {})
      : FKind(Kind), FOptions(Options) {
    const std::string Image = Quote(ImagePath());
    const std::string Make = "truncate -s 32M " + Image + " && " +
                             (Kind == fvFAT     ? "mkfs.fat -F 16 " + Image + " >/dev/null"
                              : Kind == fvExFAT ? "mkfs.exfat " + Image + " >/dev/null"
                                                : "mkntfs -Q -F -q " + Image);
    const TShellResult R = ShellRun(Make);
    if (R.Status != 0) {
      FWhy = FailureText(Make, R);
      return;
    }
    // exfat-fuse mounts block devices only.
    if (Kind == fvExFAT) {
      const std::string Attach = "losetup -f --show " + Image;
      const TShellResult L = ShellRun(Attach);
      FDevice = L.Output.substr(0, L.Output.find('\n'));
      if (L.Status != 0 || !FDevice.starts_with("/dev/loop")) {
        FDevice.clear();
        FWhy = FailureText(Attach, L);
        return;
      }
    }
    Mount(At);
  }
  // Unmounted whatever the test did; a busy volume is let go of lazily.
  ~TFuseVolume() {
    Unmount();
    if (!FDevice.empty()) ShellRun("losetup -d " + Quote(FDevice));
  }
  TFuseVolume(const TFuseVolume&) = delete;
  TFuseVolume& operator=(const TFuseVolume&) = delete;
  bool Ok() const { return FMounted; }
  const std::string& Why() const { return FWhy; }
  // Unmounted and mounted again at At, as a stick pulled out and plugged in again comes back: the driver makes
  // its inode numbers anew, and the desktop may mount it elsewhere.
  bool MountAgain(const std::filesystem::path& At) {
    Unmount();
    return Mount(At);
  }

private:
  std::string ImagePath() const { return (FImage.Path() / "volume.img").string(); }
  bool Mount(const std::filesystem::path& At) {
    FAt = At;
    std::error_code ec;
    std::filesystem::create_directories(At, ec);
    const std::string Image = Quote(ImagePath()), Folder = Quote(At.string());
    std::string Ntfs = FKind == fvNTFSOwners ? "permissions" : "";
    if (!FOptions.empty()) Ntfs += (Ntfs.empty() ? "" : ",") + FOptions;
    const std::string Cmd =
        (FKind == fvFAT     ? "fusefat -o rw+ " + Image + " " + Folder + " >/dev/null"
         : FKind == fvExFAT ? "mount.exfat-fuse " + Quote(FDevice) + " " + Folder + " >/dev/null"
                            : "ntfs-3g " + (Ntfs.empty() ? std::string() : "-o " + Quote(Ntfs) + " ") + Image + " " +
                                  Folder) +
        " && for i in $(seq 200); do mountpoint -q " + Folder + " && break; sleep 0.05; done; mountpoint -q " + Folder;
    const TShellResult R = ShellRun(Cmd);
    FMounted = ShellRun("mountpoint -q " + Folder).Status == 0;
    if (!FMounted) FWhy = FailureText(Cmd, R);
    return FMounted;
  }
  void Unmount() {
    if (FMounted && ShellRun("umount " + Quote(FAt.string())).Status != 0) ShellRun("umount -l " + Quote(FAt.string()));
    FMounted = false;
  }

  TempDir FImage{"kw-fuse-volume"};
  TKind FKind;
  std::string FOptions;
  std::string FDevice;  // the loop device exFAT is mounted from
  std::filesystem::path FAt;
  bool FMounted = false;
  std::string FWhy;
};

}  // namespace kwtest
