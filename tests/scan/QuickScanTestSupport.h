// Support of the classifier and quick-scan tests: the scan images made by real tools, a stream over a window
// of an image file, the state of a running scan, and The Sleuth Kit's answers on the same images.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/foundation/KWBaseClasses.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/scan/KWScanResult.h"
#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"
#include "tests/scan/ScanResultTestAccess.h"

namespace kw {

// The saved scan with its scan id blanked: two scans that found the same save the same bytes.
inline std::vector<uint8_t> SavedWithoutId(const TScanResult& R) {
  TMemoryStream s;
  TStaticWriter(s).Write(R);
  std::vector<uint8_t> bytes = s.Data();
  const auto* id = reinterpret_cast<const uint8_t*>(&R.ScanId());
  const auto at = std::search(bytes.begin(), bytes.end(), id, id + sizeof(TGUID));
  if (at != bytes.end()) std::fill(at, at + sizeof(TGUID), uint8_t(0));
  return bytes;
}

// An image file through a stream of a class of its own, which the scan reads with one thread as it reads a
// stream no positional reads reach.
class TOneReaderFileStream : public TStream64 {
public:
  explicit TOneReaderFileStream(const std::string& Path) : FFile(Path, fmOpenRead | fmShareDenyNone) {}
  Int64 Read64(void* Buffer, Int64 Count) override { return FFile.Read64(Buffer, Count); }
  Int64 Write64(const void*, Int64) override { return 0; }
  Int64 Seek64(Int64 Offset, Word Origin) override { return FFile.Seek64(Offset, Origin); }

private:
  TFileStream64 FFile;
};

}  // namespace kw

namespace scantest {

using namespace kw;

// Read-only stream over Size bytes of a file from byte Offset: one volume of a disk image.
class TFileWindowStream : public TStream64 {
public:
  TFileWindowStream(const std::string& Path, Int64 Offset, Int64 Size) : FOffset(Offset), FSize(Size) {
    FFd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFd < 0) throw std::runtime_error("cannot open " + Path);
    if (FSize < 0) FSize = Int64(std::filesystem::file_size(Path)) - Offset;
  }
  ~TFileWindowStream() override { ::close(FFd); }
  Int64 Read64(void* Buffer, Int64 Count) override {
    const Int64 n = std::max<Int64>(0, std::min(Count, FSize - FPos));
    const ssize_t got = n > 0 ? ::pread(FFd, Buffer, size_t(n), FOffset + FPos) : 0;
    if (got < 0) return 0;
    FPos += got;
    return got;
  }
  Int64 Write64(const void*, Int64) override { return 0; }
  Int64 Seek64(Int64 Offset, Word Origin) override {
    const Int64 to = Origin == soFromBeginning ? Offset : Origin == soFromCurrent ? FPos + Offset : FSize + Offset;
    if (to < 0) return -1;
    FPos = to;
    return FPos;
  }

private:
  int FFd;
  Int64 FOffset, FSize, FPos = 0;
};

// One of the scan images of tests/fixtures/make_scan_images.sh; a failed build fails the test with its output.
inline std::string ScanImage(const std::string& Kind) {
  const std::string script = std::string(KW_SOURCE_DIR) + "/tests/fixtures/make_scan_images.sh";
  std::string error;
  const auto path = kwtest::CachedFixture(
      KW_FIXTURE_DIR, "scan-" + Kind + ".img", kwtest::ReadTextFile(script) + "|" + Kind,
      [&](const std::filesystem::path&, const std::filesystem::path& Out, std::string& Why) {
        return kwtest::ShellStep("bash " + kwtest::Quote(script) + " " + kwtest::Quote(Out.string()) + " " + Kind, Why);
      },
      &error);
  if (path.empty()) throw std::runtime_error("fixture " + Kind + " failed: " + error);
  return path.string();
}

// The volumes of the "disk" image: first sector and size in 512-byte sectors.
struct TVolume {
  const char* Name;
  Cardinal Start, Sectors;
};
inline constexpr TVolume kFAT12{"FAT12", 2048, 8192};
inline constexpr TVolume kFAT16{"FAT16", 10240, 65536};
inline constexpr TVolume kFAT32{"FAT32", 75776, 139264};
inline constexpr TVolume kNTFS{"NTFS", 215040, 32768};

inline std::string Sh(const std::string& Command) { return kwtest::ShellOut(Command + " 2>/dev/null"); }

inline std::string Tsk(const std::string& Image, Cardinal Start) {
  return (Start ? "-o " + std::to_string(Start) + " " : std::string()) + kwtest::Quote(Image);
}

// Allocated units of a volume by `blkls -a -l` (clusters on NTFS, sectors on FAT).
inline std::set<Cardinal> AllocatedUnits(const std::string& Image, Cardinal Start) {
  std::set<Cardinal> out;
  std::istringstream in(Sh("blkls -a -l " + Tsk(Image, Start)));
  std::string line;
  while (std::getline(in, line)) {
    const auto bar = line.find('|');
    if (bar == std::string::npos || line.compare(bar, 2, "|a") != 0 || !isdigit(static_cast<unsigned char>(line[0])))
      continue;
    out.insert(Cardinal(std::stoul(line.substr(0, bar))));
  }
  return out;
}

// Numbers of a block of istat lines (clusters or sectors) under the header line that starts with Header.
inline std::vector<Cardinal> IstatNumbers(const std::string& Image, Cardinal Start, const std::string& Inode,
                                          const std::string& Header) {
  std::istringstream in(Sh("istat " + Tsk(Image, Start) + " " + Inode));
  std::string line;
  std::vector<Cardinal> out;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line.rfind(Header, 0) == 0;
      continue;
    }
    if (line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) break;
    std::istringstream nums(line);
    std::string tok;
    while (nums >> tok)
      if (isdigit(static_cast<unsigned char>(tok[0]))) out.push_back(Cardinal(std::stoul(tok)));
  }
  return out;
}

// `ifind -d`: the owner of a unit, as "inode-type-id" on NTFS.
inline std::string Owner(const std::string& Image, Cardinal Start, Cardinal Unit) {
  std::string s = Sh("ifind -d " + std::to_string(Unit) + " " + Tsk(Image, Start));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The inode of a path by `ifind -n`.
inline std::string InodeOf(const std::string& Image, Cardinal Start, const std::string& Path) {
  std::string s = Sh("ifind -n " + kwtest::Quote(Path) + " " + Tsk(Image, Start));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Runs expanded to one number per unit (sectors / UnitSectors), holes as zeros.
inline std::vector<Cardinal> Units(const TRunList& Runs, Cardinal UnitSectors, Cardinal Base = 0) {
  std::vector<Cardinal> out;
  for (const auto& r : Runs)
    for (Cardinal i = 0; i < r.Size; i += UnitSectors) out.push_back(r.LCN == 0 ? 0 : (r.LCN + i - Base) / UnitSectors);
  return out;
}

// One map event.
struct TMapRuns {
  TFileRunListType Kind;
  TRunList Runs;
};

}  // namespace scantest
