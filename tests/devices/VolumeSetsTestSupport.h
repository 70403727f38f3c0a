// Helpers of the volume-set tests: the real dynamic disks unpacked once into the build tree, the layout
// tool that lays volumes out independently, and a tree of raw image devices.
#pragma once

#include "devices/DevicesTestSupport.h"
#include "engine/devices/KWDrivesVolumeSets.h"

#include <fstream>
#include <map>
#include <sstream>

namespace kwtest {

inline const char* kPython = "/usr/bin/python3";

inline std::string LayoutTool() { return std::string(KW_SOURCE_DIR) + "/tests/fixtures/raid_layout.py"; }

// Runs a command, answering its exit status 0 as true.
inline bool RunOk(const std::string& Command) { return Shell(Command) == 0; }

inline bool SameFiles(const fs::path& A, const fs::path& B) {
  return RunOk("cmp -s " + Quote(A.string()) + " " + Quote(B.string()));
}

// The real dynamic disks and, per volume, the bytes that ldmtool's mapping gives, with its summary.
// Empty when the sample data or ldmtool is missing. Cached by recipe in the build tree.
inline fs::path LdmFixture() {
  const fs::path archive = fs::path(KW_TESTDATA_DIR) / "ldm" / "ldm-data.tar.xz";
  if (!fs::exists(archive) || Shell("command -v ldmtool >/dev/null 2>&1") != 0 || !fs::exists(kPython)) return {};
  const fs::path dir = fs::path(KW_FIXTURE_DIR) / "ldm-v1";
  if (fs::exists(dir / "ldm.json")) return dir;
  const fs::path tmp = fs::path(KW_FIXTURE_DIR) / ("ldm-building-" + std::to_string(getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  if (!RunOk("tar -xJf " + Quote(archive.string()) + " -C " + Quote(tmp.string())) ||
      !RunOk(std::string(kPython) + " " + Quote(LayoutTool()) + " ldm " + Quote(tmp.string()) + " " +
           Quote(tmp.string()) + " 2>/dev/null")) {
    fs::remove_all(tmp);
    return {};
  }
  std::error_code ec;
  fs::rename(tmp, dir, ec);  // another test program may have won the race
  if (ec) fs::remove_all(tmp);
  return fs::exists(dir / "ldm.json") ? dir : fs::path{};
}

// Opens every file of Files as a raw image device; answers their index positions.
inline std::vector<int> OpenRawImages(kw::TDrives& Drives, const std::vector<fs::path>& Files) {
  std::vector<int> r;
  for (const auto& f : Files) r.push_back(OpenImage(Drives, kw::TRawDiskImageReader::DeviceNameFor(f.string())));
  return r;
}

inline std::string DeviceFileOf(kw::TDrives& Drives, int Index) {
  auto* img = dynamic_cast<kw::TST_DiskImage*>(Drives.GetItem(Index));
  if (!img) return {};
  const std::string name = img->FMainFile;
  const auto slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Reads a whole device through TDrives::ReadSectors into a file.
inline bool DumpBySectors(kw::TDrives& Drives, int Index, const fs::path& Out, uint32_t Chunk = 2048) {
  const int64_t n = Drives.GetSectorsCount(Index);
  const uint32_t bps = Drives.GetSectorSize(Index);
  std::ofstream f(Out, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> buf(size_t(Chunk) * bps);
  for (int64_t s = 0; s < n; s += Chunk) {
    const uint32_t k = uint32_t(std::min<int64_t>(Chunk, n - s));
    if (!Drives.ReadSectors(Index, uint32_t(s), k, buf.data(), nullptr)) return false;
    f.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(size_t(k) * bps));
  }
  return bool(f);
}

}  // namespace kwtest
