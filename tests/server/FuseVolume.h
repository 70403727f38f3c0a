// A small volume made by a real tool and mounted through FUSE on a folder (as root) until the end of the scope:
// NTFS by mkntfs and ntfs-3g, FAT by mkfs.fat and fusefat (the kernel here may have no vfat). Neither makes
// a file without a name, as FAT, exFAT, NFS and most FUSE file systems do not. Plain ntfs-3g keeps no owners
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
  enum TKind { fvNTFS, fvNTFSOwners, fvFAT };
  static const char* Name(TKind Kind) {
    return Kind == fvNTFS        ? "NTFS through ntfs-3g"
           : Kind == fvNTFSOwners ? "NTFS through ntfs-3g keeping owners"
                                  : "FAT through fusefat";
  }

  // Options: further ntfs-3g options, such as "uid=1000", with which a desktop shows every file of the volume
  // as its user's.
  TFuseVolume(TKind Kind, const std::filesystem::path& At, const std::string& Options = {}) : FAt(At) {
    std::error_code ec;
    std::filesystem::create_directories(At, ec);
    const std::string Image = Quote((FImage.Path() / "volume.img").string()), Folder = Quote(At.string());
    std::string Ntfs = Kind == fvNTFSOwners ? "permissions" : "";
    if (!Options.empty()) Ntfs += (Ntfs.empty() ? "" : ",") + Options;
    const std::string Cmd =
        "truncate -s 32M " + Image + " && " +
        (Kind != fvFAT ? "mkntfs -Q -F -q " + Image + " && ntfs-3g " +
                             (Ntfs.empty() ? std::string() : "-o " + Quote(Ntfs) + " ") + Image + " " + Folder
                       : "mkfs.fat -F 16 " + Image + " >/dev/null && fusefat -o rw+ " + Image + " " + Folder +
                              " >/dev/null") +
        " && for i in $(seq 200); do mountpoint -q " + Folder + " && break; sleep 0.05; done; mountpoint -q " + Folder;
    const TShellResult R = ShellRun(Cmd);
    FMounted = ShellRun("mountpoint -q " + Folder).Status == 0;
    if (!FMounted) FWhy = FailureText(Cmd, R);
  }
  // Unmounted whatever the test did; a busy volume is let go of lazily.
  ~TFuseVolume() {
    if (FMounted && ShellRun("umount " + Quote(FAt.string())).Status != 0) ShellRun("umount -l " + Quote(FAt.string()));
  }
  TFuseVolume(const TFuseVolume&) = delete;
  TFuseVolume& operator=(const TFuseVolume&) = delete;
  bool Ok() const { return FMounted; }
  const std::string& Why() const { return FWhy; }

private:
  TempDir FImage{"kw-fuse-volume"};
  std::filesystem::path FAt;
  bool FMounted = false;
  std::string FWhy;
};

}  // namespace kwtest
