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
// Empty when the sample data, ldmtool or python3 is missing or the layout fails (Error and the fixture note
// tell which; see KW_REQUIRE_BUILT). Cached by recipe in the build tree.
inline fs::path LdmFixture(std::string* Error = nullptr) {
  const fs::path archive = fs::path(KW_TESTDATA_DIR) / "ldm" / "ldm-data.tar.xz";
  std::string missing = MissingSample(archive);
  if (missing.empty() && !HaveTool("ldmtool")) missing = "not installed: ldmtool";
  if (missing.empty() && !fs::exists(kPython)) missing = std::string("not installed: ") + kPython;
  if (!missing.empty()) {
    NoteFixtureMissing(missing);
    if (Error) *Error = missing;
    return {};
  }
  const fs::path dir = fs::path(KW_FIXTURE_DIR) / "ldm-v1";
  if (fs::exists(dir / "ldm.json")) return dir;
  const fs::path tmp = fs::path(KW_FIXTURE_DIR) / ("ldm-building-" + std::to_string(getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  std::string why;
  if (!ShellStep("tar -xJf " + Quote(archive.string()) + " -C " + Quote(tmp.string()), why) ||
      !ShellStep(std::string(kPython) + " " + Quote(LayoutTool()) + " ldm " + Quote(tmp.string()) + " " +
                     Quote(tmp.string()),
                 why)) {
    fs::remove_all(tmp);
    NoteFixtureFailed("the dynamic-disk fixture: " + why);
    if (Error) *Error = why;
    return {};
  }
  std::error_code ec;
  fs::rename(tmp, dir, ec);  // another test program may have won the race
  if (ec) fs::remove_all(tmp);
  if (fs::exists(dir / "ldm.json")) return dir;
  NoteFixtureFailed("the dynamic-disk fixture has no ldm.json");
  if (Error) *Error = "the dynamic-disk fixture has no ldm.json";
  return {};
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
