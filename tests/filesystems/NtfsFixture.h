// Test-side helpers: NTFS disk images made by real tools and cached in the build tree, raw reads of them, and
// The Sleuth Kit as the independent oracle.
#pragma once

#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"

namespace ntfstest {

using kwtest::Fnv1a;
using kwtest::HaveTool;
using kwtest::ReadTextFile;

// Runs a shell command; returns its standard output, or sets ok false on a non-zero exit.
inline std::string Run(const std::string& cmd, bool* ok = nullptr) {
  int status = 0;
  std::string out = kwtest::ShellOut(cmd, &status);
  if (ok) *ok = status == 0;
  return out;
}

struct NtfsImage {
  std::string path;
  uint32_t sectorSize = 512;
  uint32_t clusterSize = 4096;
  uint32_t startSector = 0;  // in device sectors
  std::string error;         // why path is empty: what is missing, or the builder's output
  uint64_t VolumeOffset() const { return uint64_t(startSector) * sectorSize; }
  // TSK arguments that address the volume inside the disk image.
  std::string Tsk() const {
    return "-f ntfs -b " + std::to_string(sectorSize) + " -o " + std::to_string(startSector) + " '" + path + "'";
  }
};

// Builds (once per recipe) a disk image with one NTFS volume; an empty path when a tool or root is missing or
// the build failed (error and the fixture note tell which; see KW_REQUIRE_BUILT).
inline NtfsImage MakeNtfsImage(uint32_t sectorSize, uint32_t clusterSize, uint32_t startSector, uint32_t mib = 48) {
  NtfsImage img;
  img.sectorSize = sectorSize;
  img.clusterSize = clusterSize;
  img.startSector = startSector;
  const std::string script = std::string(KW_SOURCE_DIR) + "/tests/fixtures/make_ntfs.sh";
  const std::string args = std::to_string(sectorSize) + " " + std::to_string(clusterSize) + " " +
                           std::to_string(startSector) + " " + std::to_string(mib);
  char name[96];
  snprintf(name, sizeof name, "ntfs-%u-%u-%u.img", sectorSize, clusterSize, startSector);
  const std::string missing = kwtest::MissingTools({"mkntfs", "ntfs-3g", "sfdisk", "mountpoint", "python3"});
  if (!missing.empty()) {
    img.error = "not installed: " + missing;
    kwtest::NoteFixtureMissing(img.error);
    return img;
  }
  // The volume is filled through an ntfs-3g mount, which needs root (or a FUSE the user may mount).
  std::string notRoot;
  const std::filesystem::path path = kwtest::CachedFixture(
      KW_FIXTURE_DIR, name, ReadTextFile(script) + "|" + args,
      [&](const std::filesystem::path&, const std::filesystem::path& Out, std::string& Error) {
        notRoot = kwtest::MissingRoot();
        return kwtest::ShellStep("bash " + kwtest::Quote(script) + " " + kwtest::Quote(Out.string()) + " " + args, Error);
      },
      &img.error);
  if (path.empty() && !notRoot.empty()) {
    img.error = notRoot + " (ntfs-3g mounts the volume): " + img.error;
    kwtest::NoteFixtureMissing(img.error);
  }
  img.path = path.string();
  return img;
}

// The volume layouts the NTFS tests run on: sector size, cluster size, partition start, volume size in MiB.
struct NtfsConfig {
  uint32_t ss, cs, start, mib;
};
inline constexpr NtfsConfig kNtfsConfigs[] = {{512, 4096, 2048, 48}, {512, 512, 63, 32}, {512, 65536, 2048, 96},
                                              {4096, 4096, 256, 48}, {4096, 16384, 256, 64}};
// A layout's part of a test name: "s<sector size>c<cluster size>".
inline std::string NtfsConfigName(const NtfsConfig& c) {
  return "s" + std::to_string(c.ss) + "c" + std::to_string(c.cs);
}

inline std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t count) {
  return kwtest::ReadFileAt(path, offset, count);
}

inline std::vector<uint8_t> Icat(const NtfsImage& img, const std::string& addr) {
  const std::string s = Run("icat " + img.Tsk() + " " + addr + " 2>/dev/null");
  return std::vector<uint8_t>(s.begin(), s.end());
}

// One line of `fls -r -p`: type, inode address (e.g. "82-128-2"), deleted flag, path.
struct FlsEntry {
  std::string type, addr, path;
  bool deleted = false;
  uint32_t Inode() const { return static_cast<uint32_t>(std::stoul(addr)); }
};

inline std::vector<FlsEntry> Fls(const NtfsImage& img) {
  std::vector<FlsEntry> out;
  std::istringstream in(Run("fls -r -p " + img.Tsk() + " 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::istringstream head(line.substr(0, tab));
    FlsEntry e;
    std::string tok;
    head >> e.type;
    while (head >> tok) {
      if (tok == "*") e.deleted = true;
      else e.addr = tok;
    }
    if (!e.addr.empty() && e.addr.back() == ':') e.addr.pop_back();
    e.path = line.substr(tab + 1);
    out.push_back(e);
  }
  return out;
}

}  // namespace ntfstest
