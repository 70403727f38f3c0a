// Disk images for the search, undo and boot-record tests: volumes made by mkfs.fat, mkntfs and mke2fs,
// placed by sfdisk scripts, cached in the build tree by their recipe.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "partaccess/SectorDrive.h"
#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"

namespace pa2 {

namespace fs = std::filesystem;

// Builds disk images with the system's own tools and lets tests work on them as files or as sector
// drives. Volume makes one file system, and Disk writes a partition table and copies volumes into
// it; both results are cached and shared between test programs. CopyOf therefore gives each test a
// copy in the scratch folder, which TFileDrive can open as a drive and SfdiskEntries can read back
// independently of the tested code. A build, copy or open that fails throws std::runtime_error.
inline int Sh(const std::string& sCmd) { return kwtest::Shell(sCmd); }
inline std::string ShOut(const std::string& sCmd) { return kwtest::ShellOut(sCmd); }

inline fs::path FixtureDir() {
  fs::path p = fs::path(KW_FIXTURE_DIR) / "partaccess2";
  fs::create_directories(p);
  return p;
}

// A private scratch folder per test program run, removed when the program ends.
inline fs::path ScratchDir() {
  // The static makes the folder and registers its removal once, at the first call. The process
  // number in the name keeps test programs running in parallel apart.
  static fs::path p = [] {
    fs::path d = FixtureDir() / ("scratch-" + std::to_string(getpid()));
    fs::create_directories(d);
    // The handler works out the path again because atexit takes a plain function, which can't
    // capture. A forked child that ends through exit() runs it too, but getpid() then answers the
    // child's number, so the parent's folder stays. The error code keeps a failed removal from
    // throwing during exit.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(FixtureDir() / ("scratch-" + std::to_string(getpid())), ec);
    });
    return d;
  }();
  return p;
}

inline std::vector<uint8_t> ReadAt(const fs::path& p, uint64_t iOffset, size_t n) {
  return kwtest::ReadFileAt(p, iOffset, n);
}

inline void WriteAt(const fs::path& p, uint64_t iOffset, const void* pData, size_t n) {
  kwtest::WriteFileAt(p, iOffset, pData, n);
}

// One file system made by its own tool on a file of iSectors sectors; iHidden is the partition start.
inline fs::path Volume(const std::string& sKind, uint64_t iSectors, uint64_t iHidden) {
  // The cache key, for example "ntfs:32768:2048:v1". The tool commands are not part of it, so a
  // change to them needs a new version suffix, or images already cached would still be used.
  const std::string sRecipe = sKind + ":" + std::to_string(iSectors) + ":" + std::to_string(iHidden) + ":v1";
  std::string sError;
  const fs::path p = kwtest::CachedFixture(
      FixtureDir(), "vol-" + sKind + ".img", sRecipe,
      [&](const fs::path&, const fs::path& t, std::string& sWhy) {
        const std::string q = kwtest::Quote(t.string());
        // The tools take the size of the file system from the file, so it gets its full length
        // first: 32768 sectors make 16,777,216 bytes.
        std::string sCmd = "truncate -s " + std::to_string(iSectors * 512) + " " + q + " && ";
        if (sKind == "fat12")
          sCmd += "mkfs.fat -F 12 -h " + std::to_string(iHidden) + " " + q;
        else if (sKind == "fat16")
          sCmd += "mkfs.fat -F 16 -h " + std::to_string(iHidden) + " " + q;
        else if (sKind == "fat32")
          sCmd += "mkfs.fat -F 32 -s 1 -h " + std::to_string(iHidden) + " " + q;
        else if (sKind == "ntfs")
          sCmd += "mkntfs -F -Q -q -p " + std::to_string(iHidden) + " -H 255 -S 63 " + q;
        else if (sKind == "ext2")
          sCmd += "mke2fs -q -F -t ext2 " + q;
        else
          throw std::runtime_error("unknown volume kind " + sKind);
        return kwtest::ShellStep(sCmd, sWhy);
      },
      &sError);
  if (p.empty()) throw std::runtime_error(sError);
  return p;
}

struct TVolumePlace {
  std::string sKind;
  // In sectors from the start of the disk; it is both the place of the copy and the hidden sector
  // count given to Volume.
  uint64_t iStart;
  uint64_t iSectors;
};

// A disk image: sfdisk writes the table from the script, each volume is copied to its place.
inline fs::path Disk(const std::string& sName, uint64_t iSectors, const std::string& sScript,
                     const std::vector<TVolumePlace>& oVolumes) {
  std::string sRecipe = sName + ":" + std::to_string(iSectors) + ":" + sScript + ":v1";
  // Each volume adds its kind, start and size, as in "ntfs@2048+32768". Volume's version suffix
  // isn't included, so new volume commands need a new suffix here as well.
  for (const auto& v : oVolumes) sRecipe += v.sKind + "@" + std::to_string(v.iStart) + "+" + std::to_string(v.iSectors);
  std::string sError;
  const fs::path p = kwtest::CachedFixture(
      FixtureDir(), "disk-" + sName + ".img", sRecipe,
      [&](const fs::path&, const fs::path& t, std::string& sWhy) {
        const std::string q = kwtest::Quote(t.string());
        if (!kwtest::ShellStep("truncate -s " + std::to_string(iSectors * 512) + " " + q, sWhy)) return false;
        // The '%s' format makes printf pass the script on unchanged, even with percent signs or
        // backslashes in it.
        if (!kwtest::ShellStep("printf '%s' " + kwtest::Quote(sScript) + " | sfdisk -q " + q, sWhy)) return false;
        for (const auto& v : oVolumes) {
          const fs::path vol = Volume(v.sKind, v.iSectors, v.iStart);
          // Without notrunc, dd would cut the image off at the seek position before writing.
          // Skipping zero blocks is correct only because the image was just created and reads as
          // zeros there.
          if (!kwtest::ShellStep("dd if=" + kwtest::Quote(vol.string()) + " of=" + q + " bs=512 seek=" +
                                     std::to_string(v.iStart) + " conv=notrunc,sparse status=none",
                                 sWhy))
            return false;
        }
        return true;
      },
      &sError);
  if (p.empty()) throw std::runtime_error(sError);
  return p;
}

// A working copy of a cached image (tests change their copies only).
inline fs::path CopyOf(const fs::path& oSource, const std::string& sName) {
  const fs::path p = ScratchDir() / sName;
  fs::remove(p);
  if (Sh("cp --sparse=always " + kwtest::Quote(oSource.string()) + " " + kwtest::Quote(p.string())) != 0) throw std::runtime_error("cp");
  return p;
}

inline void ZeroSectorZero(const fs::path& p) {
  Sh("dd if=/dev/zero of=" + kwtest::Quote(p.string()) + " bs=512 count=1 conv=notrunc status=none");
}

// An image file as a drive.
class TFileDrive : public kw::tessivar::ISectorDrive {
 public:
  explicit TFileDrive(const fs::path& p, uint64_t iLastHead = 254, uint64_t iSpt = 63)
      : m_sPath(p), m_iLastHead(iLastHead), m_iSpt(iSpt) {
    m_fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fd < 0) throw std::runtime_error("open " + p.string());
    // A partial sector at the end is not counted: a file of 1000 bytes has one sector.
    m_iSize = uint64_t(lseek(m_fd, 0, SEEK_END)) / 512;
  }
  ~TFileDrive() override { close(m_fd); }
  std::string DriveText() const override { return "Test image, [" + std::to_string(m_iSize * 512) + " Bytes]"; }
  uint64_t SizeInSectors() const override { return m_iSize; }
  uint64_t LastHead() const override { return m_iLastHead; }
  uint64_t SectorsPerTrack() const override { return m_iSpt; }
  bool ReadSectors(uint64_t iStart, uint64_t iCount, uint8_t* pOut) override {
    // Counted before the range check, so refused reads are included.
    ++m_iReads;
    if (iStart + iCount > m_iSize) return false;
    // A short read counts as a failure; the caller gets the full count or false.
    return pread(m_fd, pOut, iCount * 512, off_t(iStart * 512)) == ssize_t(iCount * 512);
  }
  bool WriteSectors(uint64_t iStart, uint64_t iCount, const uint8_t* pData) override {
    ++m_iWrites;
    // Also keeps the image at its size, since pwrite past the end would make the file longer.
    if (iStart + iCount > m_iSize) return false;
    return pwrite(m_fd, pData, iCount * 512, off_t(iStart * 512)) == ssize_t(iCount * 512);
  }
  int m_iReads = 0;
  int m_iWrites = 0;

 private:
  fs::path m_sPath;
  uint64_t m_iLastHead, m_iSpt, m_iSize = 0;
  int m_fd = -1;
};

// Partition starts, sizes and types as sfdisk reports them ("start size type" per line).
struct TSfdiskEntry {
  uint64_t iStart, iSize;
  unsigned iType;
};
inline std::vector<TSfdiskEntry> SfdiskEntries(const fs::path& p) {
  std::vector<TSfdiskEntry> v;
  std::istringstream in(ShOut("sfdisk -d " + kwtest::Quote(p.string()) + " 2>/dev/null | grep start= | sed -E "
                              "'s/.*start= *([0-9]+), size= *([0-9]+), type=([0-9a-fA-F]+).*/\\1 \\2 \\3/'"));
  std::string sType;
  TSfdiskEntry e{};
  // The type is read as text because sfdisk prints it in hexadecimal without a prefix: "83" must
  // become 131, and "e" is no decimal number at all. Without any output the list stays empty.
  while (in >> e.iStart >> e.iSize >> sType) {
    e.iType = unsigned(std::stoul(sType, nullptr, 16));
    v.push_back(e);
  }
  return v;
}

}  // namespace pa2
