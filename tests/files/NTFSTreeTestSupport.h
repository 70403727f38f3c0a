// Support of the real-image tests of the NTFS files tree: the fixture images, The Sleuth Kit's and ntfsundelete's
// views of them, an editor of MFT records in a copy of an image, and the whole chain from the device scan to the
// built files tree.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/files/KWFilesProcessing.h"
#include "partitions/PartitionsTestSupport.h"
#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"
#include "tests/common/Text.h"

namespace ntfstree {

using namespace kw;

// ---- MD5 of bytes (RFC 1321) ----------------------------------------------------------------------------------
inline std::string TreeMd5(const std::vector<uint8_t>& Data) {
  static const uint32_t K[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static const int R[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
  std::vector<uint8_t> m(Data);
  const uint64_t bits = uint64_t(Data.size()) * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 0; i < 8; ++i) m.push_back(uint8_t(bits >> (8 * i)));
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (size_t at = 0; at < m.size(); at += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) std::memcpy(&w[i], &m[at + 4 * size_t(i)], 4);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) f = (b & c) | (~b & d), g = i;
      else if (i < 32) f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
      else if (i < 48) f = b ^ c ^ d, g = (3 * i + 5) % 16;
      else f = c ^ (b | ~d), g = (7 * i) % 16;
      const uint32_t t = d;
      d = c;
      c = b;
      const uint32_t x = a + f + K[i] + w[g];
      const int s = R[(i / 16) * 4 + i % 4];
      b = b + ((x << s) | (x >> (32 - s)));
      a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint32_t v : h)
    for (int i = 0; i < 4; ++i) out += hex[(v >> (8 * i + 4)) & 15], out += hex[(v >> (8 * i)) & 15];
  return out;
}

// ---- A read-only stream over an image file -----------------------------------------------------------------
class TTreeImageStream : public TStream64 {
public:
  explicit TTreeImageStream(const std::string& Path) {
    FFd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFd < 0) throw std::runtime_error("cannot open " + Path);
    FSize = Int64(std::filesystem::file_size(Path));
  }
  ~TTreeImageStream() override { ::close(FFd); }
  Int64 Read64(void* Buffer, Int64 Count) override {
    const Int64 n = std::max<Int64>(0, std::min(Count, FSize - FPos));
    const ssize_t got = n > 0 ? ::pread(FFd, Buffer, size_t(n), FPos) : 0;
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
  int FFd = -1;
  Int64 FSize = 0, FPos = 0;
};

// ---- Fixtures -------------------------------------------------------------------------------------------------
// A folder made by tests/fixtures/make_ntfs_tree.sh: disk.img and manifest.txt; empty when the build failed.
inline std::filesystem::path TreeFixture(const std::string& Kind) {
  const std::string script = std::string(KW_SOURCE_DIR) + "/tests/fixtures/make_ntfs_tree.sh";
  return kwtest::CachedFixture(
      KW_FIXTURE_DIR, "ntfs-tree-" + Kind, kwtest::ReadTextFile(script) + "|" + Kind,
      [&](const std::filesystem::path&, const std::filesystem::path& Out, std::string& Why) {
        return kwtest::ShellStep("bash " + kwtest::Quote(script) + " " + kwtest::Quote(Out.string()) + " " + Kind, Why);
      });
}

// The 4096-byte-sector NTFS volume of the scan tests (the same cached file).
inline std::filesystem::path Tree4kImage() {
  const std::string script = std::string(KW_SOURCE_DIR) + "/tests/fixtures/make_scan_images.sh";
  return kwtest::CachedFixture(
      KW_FIXTURE_DIR, "scan-ntfs4k.img", kwtest::ReadTextFile(script) + "|ntfs4k",
      [&](const std::filesystem::path&, const std::filesystem::path& Out, std::string& Why) {
        return kwtest::ShellStep("bash " + kwtest::Quote(script) + " " + kwtest::Quote(Out.string()) + " ntfs4k", Why);
      });
}

inline std::filesystem::path DfttSample(const std::string& Zip, const std::string& Member, const std::string& Name) {
  return kwtest::UnpackedSample(std::string(KW_TESTDATA_DIR) + "/dftt/" + Zip, Member, KW_FIXTURE_DIR, Name);
}

// A copy of an image for edits, removed with the object.
struct TTreeImageCopy {
  std::filesystem::path Path;
  explicit TTreeImageCopy(const std::filesystem::path& From, const std::string& Name) {
    Path = std::filesystem::temp_directory_path() / ("kw-ntfstree-" + std::to_string(getpid()) + "-" + Name);
    std::filesystem::copy_file(From, Path, std::filesystem::copy_options::overwrite_existing);
  }
  ~TTreeImageCopy() {
    std::error_code ec;
    std::filesystem::remove(Path, ec);
  }
  TTreeImageCopy(const TTreeImageCopy&) = delete;
  TTreeImageCopy& operator=(const TTreeImageCopy&) = delete;
};

inline void ZeroBytes(const std::filesystem::path& Image, uint64_t Offset, size_t Count) {
  const std::vector<uint8_t> zeros(Count, 0);
  const int fd = ::open(Image.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << Image;
  ASSERT_EQ(::pwrite(fd, zeros.data(), Count, off_t(Offset)), ssize_t(Count));
  ::close(fd);
}

// "md5<TAB>size<TAB>path" lines of a fixture's manifest, by path.
struct TTreeOriginal {
  std::string Md5;
  Int64 Size = 0;
};
inline std::map<std::string, TTreeOriginal> ReadTreeManifest(const std::filesystem::path& Dir) {
  std::map<std::string, TTreeOriginal> out;
  std::istringstream in(kwtest::ReadTextFile(Dir / "manifest.txt"));
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    out[line.substr(b + 1)] = {line.substr(0, a), std::stoll(line.substr(a + 1, b - a - 1))};
  }
  return out;
}

// ---- The Sleuth Kit and ntfsundelete --------------------------------------------------------------------------
// One line of `fls -r -p -l`: "r/r * 64-128-2:<TAB>path[:stream]<TAB>times...<TAB>size<TAB>uid<TAB>gid".
struct TFlsRow {
  char Meta = '-';  // 'r' file, 'd' folder, 'v'/'V' virtual
  bool Deleted = false;
  uint32_t Inode = 0;
  std::string Attr;    // "128-2" or empty (orphan entries without attribute)
  std::string Path;    // without the stream
  std::string Stream;  // empty for the default stream
  Int64 Size = 0;
  std::string Address() const { return std::to_string(Inode) + (Attr.empty() ? "" : "-" + Attr); }
  bool System() const { return Path.empty() || Path[0] == '$'; }
  bool Orphan() const { return Path.rfind("$OrphanFiles/", 0) == 0; }
};

inline std::string TskOffset(uint64_t OffsetSectors) {
  return OffsetSectors ? "-o " + std::to_string(OffsetSectors) + " " : std::string();
}

inline std::vector<TFlsRow> FlsRows(const std::filesystem::path& Image, uint64_t OffsetSectors) {
  const std::string cmd = "fls -r -p -l " + TskOffset(OffsetSectors) + kwtest::Quote(Image.string());
  const std::string text = kwtest::ToolOut(cmd);
  std::vector<TFlsRow> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    for (size_t at = 0;;) {
      const size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (f.size() < 7 || f[0].size() < 5) continue;
    TFlsRow r;
    r.Meta = f[0][2];
    r.Deleted = f[0].find(" * ") != std::string::npos;
    const std::string addr = f[0].substr(f[0].rfind(' ') + 1, f[0].size() - f[0].rfind(' ') - 2);
    r.Inode = uint32_t(std::stoul(addr));
    if (addr.find('-') != std::string::npos) r.Attr = addr.substr(addr.find('-') + 1);
    r.Path = f[1];
    // A stream suffix is the text after the last ':' of the last path component.
    const size_t slash = r.Path.rfind('/');
    const size_t colon = r.Path.find(':', slash == std::string::npos ? 0 : slash);
    if (colon != std::string::npos && r.Attr.rfind("128-", 0) == 0) {
      r.Stream = r.Path.substr(colon + 1);
      r.Path.resize(colon);
    }
    r.Size = std::stoll(f[6]);
    rows.push_back(r);
  }
  EXPECT_FALSE(rows.empty()) << cmd << "\n" << text;
  return rows;
}

// What icat reads for an address; kept for the process, since several builds of one image compare with it.
inline std::vector<uint8_t> IcatBytes(const std::filesystem::path& Image, uint64_t OffsetSectors,
                                      const std::string& Address) {
  static std::mutex lock;
  static std::map<std::string, std::vector<uint8_t>> known;
  const std::string cmd = "icat " + TskOffset(OffsetSectors) + kwtest::Quote(Image.string()) + " " + Address;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (const auto it = known.find(cmd); it != known.end()) return it->second;
  }
  int status = 0;
  const std::string out = kwtest::ShellOut(cmd + " 2>/dev/null", &status);
  EXPECT_EQ(status, 0) << cmd;
  std::vector<uint8_t> bytes(out.begin(), out.end());
  std::lock_guard<std::mutex> guard(lock);
  return known[cmd] = bytes;
}

// One named line of `ntfsundelete -s`: "Inode Flags %age Date Time Size Filename".
struct TUndeleteRow {
  uint32_t Inode = 0;
  std::string Flags;
  int Percent = 0;
  Int64 Size = 0;
  std::string Name;
};

// ntfsundelete reads a volume file: the volume is cut out of the disk image into a temporary file first.
inline std::vector<TUndeleteRow> UndeleteRows(const std::filesystem::path& Image, uint64_t OffsetSectors,
                                              uint64_t Sectors) {
  const std::string vol = (std::filesystem::temp_directory_path() /
                           ("kw-ntfstree-undelete-" + std::to_string(getpid()) + ".img")).string();
  kwtest::ToolOut("dd if=" + kwtest::Quote(Image.string()) + " of=" + kwtest::Quote(vol) + " bs=512 skip=" +
                  std::to_string(OffsetSectors) + " count=" + std::to_string(Sectors) + " status=none");
  const std::string text = kwtest::ShellOut("ntfsundelete -s " + kwtest::Quote(vol) + " 2>&1");
  std::filesystem::remove(vol);
  std::vector<TUndeleteRow> rows;
  std::istringstream in(text);
  bool header = false;
  for (std::string line; std::getline(in, line);) {
    header = header || line.rfind("Inode", 0) == 0;
    TUndeleteRow r;
    char flags[16] = {}, date[16] = {}, time[16] = {};
    long long size = 0;
    unsigned inode = 0;
    int n = 0;
    if (std::sscanf(line.c_str(), "%u %15s %d%% %15s %15s %lld %n", &inode, flags, &r.Percent, date, time, &size, &n) <
            6 ||
        n == 0)
      continue;
    r.Inode = inode;
    r.Flags = flags;
    r.Size = size;
    r.Name = line.substr(size_t(n));
    if (r.Name != "<none>") rows.push_back(r);
  }
  EXPECT_TRUE(header) << text;
  return rows;
}

// ---- MFT records of an image ----------------------------------------------------------------------------------
// Finds records through the $MFT's own runs, reads them with their fix-ups undone and writes them back with new
// fix-ups: the edits a damaged disk would show.
class TNtfsRecordEditor {
public:
  TNtfsRecordEditor(const std::filesystem::path& Image, uint64_t VolumeOffset) : FImage(Image), FBase(VolumeOffset) {
    const auto boot = kwtest::ReadFileAt(Image, VolumeOffset, 512);
    if (boot.size() < 512 || std::memcmp(&boot[3], "NTFS    ", 8) != 0) return;
    FSectorSize = Get(boot, 0x0B, 2);
    FClusterSize = FSectorSize * boot[0x0D];
    const int8_t perRecord = int8_t(boot[0x40]);
    FRecordSize = perRecord > 0 ? uint32_t(perRecord) * FClusterSize : 1u << -perRecord;
    const uint64_t mft = Get(boot, 0x30, 8);
    FMirror = VolumeOffset + Get(boot, 0x38, 8) * FClusterSize;
    FRuns = {{mft, 1}};  // enough to read record 0
    std::vector<uint8_t> r0 = ReadRecord(0);
    FRuns.clear();
    if (r0.empty()) return;
    ForAttributes(r0, 0x80, [&](size_t At) {
      if (!FRuns.empty() || r0[At + 8] == 0 || r0[At + 9] != 0) return;
      for (size_t p = At + Get(r0, At + 0x20, 2); p < r0.size() && r0[p] != 0;) {
        const int lenBytes = r0[p] & 15, offBytes = r0[p] >> 4;
        const uint64_t len = Get(r0, p + 1, lenBytes);
        int64_t delta = int64_t(Get(r0, p + 1 + lenBytes, offBytes));
        if (offBytes > 0 && offBytes < 8 && (r0[p + lenBytes + offBytes] & 0x80)) delta -= int64_t(1) << (8 * offBytes);
        const uint64_t lcn = uint64_t((FRuns.empty() ? 0 : int64_t(FRuns.back().first)) + delta);
        FRuns.push_back({lcn, len});
        p += 1 + size_t(lenBytes) + size_t(offBytes);
      }
    });
  }
  bool Ok() const { return !FRuns.empty(); }
  uint32_t SectorSize() const { return FSectorSize; }
  uint32_t RecordSize() const { return FRecordSize; }
  // Byte offset of the $MFTMirr's copy of record 0 in the image.
  uint64_t MirrorOffset() const { return FMirror; }

  // Byte offset of a record in the image; 0 outside the $MFT.
  uint64_t RecordOffset(uint32_t No) const {
    uint64_t at = uint64_t(No) * FRecordSize;
    for (const auto& [lcn, count] : FRuns) {
      if (at < count * FClusterSize) return FBase + lcn * FClusterSize + at;
      at -= count * FClusterSize;
    }
    return 0;
  }
  // The record number that starts at a byte offset of the image; -1 when none does.
  int64_t NumberAt(uint64_t Offset) const {
    uint64_t vcnBytes = 0;
    for (const auto& [lcn, count] : FRuns) {
      const uint64_t start = FBase + lcn * FClusterSize, end = start + count * FClusterSize;
      if (Offset >= start && Offset < end && (Offset - start) % FRecordSize == 0)
        return int64_t((vcnBytes + Offset - start) / FRecordSize);
      vcnBytes += count * FClusterSize;
    }
    return -1;
  }

  std::vector<uint8_t> ReadRecord(uint32_t No) const {
    const uint64_t at = RecordOffset(No);
    std::vector<uint8_t> r = at ? kwtest::ReadFileAt(FImage, at, FRecordSize) : std::vector<uint8_t>();
    if (r.size() != FRecordSize || std::memcmp(r.data(), "FILE", 4) != 0) return {};
    const size_t usa = Get(r, 4, 2), count = Get(r, 6, 2);
    if (count < 2 || usa + 2 * count > r.size() || FRecordSize % (count - 1) != 0) return {};
    const size_t stride = FRecordSize / (count - 1);
    for (size_t i = 1; i < count; ++i) {
      if (std::memcmp(&r[i * stride - 2], &r[usa], 2) != 0) return {};
      std::memcpy(&r[i * stride - 2], &r[usa + 2 * i], 2);
    }
    return r;
  }
  void WriteRecord(uint32_t No, std::vector<uint8_t> R) const {
    const size_t usa = Get(R, 4, 2), count = Get(R, 6, 2), stride = FRecordSize / (count - 1);
    const uint16_t usn = uint16_t(Get(R, usa, 2) % 0xFFFE + 1);
    Put(R, usa, 2, usn);
    for (size_t i = 1; i < count; ++i) {
      std::memcpy(&R[usa + 2 * i], &R[i * stride - 2], 2);
      Put(R, i * stride - 2, 2, usn);
    }
    kwtest::WriteFileAt(FImage, RecordOffset(No), R.data(), R.size());
  }

  uint16_t Sequence(uint32_t No) const {
    const auto r = ReadRecord(No);
    return r.empty() ? 0 : uint16_t(Get(r, 0x10, 2));
  }
  // Every $FILE_NAME of the record names this parent.
  void SetParent(uint32_t No, uint64_t Parent, uint16_t Seq) const {
    Edit(No, [&](std::vector<uint8_t>& R) {
      ForAttributes(R, 0x30, [&](size_t At) { Put(R, At + Get(R, At + 0x14, 2), 8, Parent | uint64_t(Seq) << 48); });
    });
  }
  // Every $FILE_NAME of the record keeps its parent but loses its name (length 0).
  void DropNames(uint32_t No) const {
    Edit(No, [&](std::vector<uint8_t>& R) { ForAttributes(R, 0x30, [&](size_t At) { R[At + Get(R, At + 0x14, 2) + 0x40] = 0; }); });
  }
  void SetInUse(uint32_t No, bool InUse) const {
    Edit(No, [&](std::vector<uint8_t>& R) { R[0x16] = uint8_t(InUse ? (R[0x16] | 1) : (R[0x16] & ~1)); });
  }
  void Wipe(uint32_t No) const { ZeroBytes(FImage, RecordOffset(No), FRecordSize); }

private:
  template <class F>
  void Edit(uint32_t No, F Change) const {
    std::vector<uint8_t> r = ReadRecord(No);
    ASSERT_FALSE(r.empty()) << "record " << No;
    Change(r);
    WriteRecord(No, std::move(r));
  }
  template <class F>
  static void ForAttributes(const std::vector<uint8_t>& R, uint32_t Type, F Visit) {
    for (size_t at = Get(R, 0x14, 2); at + 16 <= R.size();) {
      const uint32_t type = uint32_t(Get(R, at, 4)), len = uint32_t(Get(R, at + 4, 4));
      if (type == 0xFFFFFFFF || len < 16 || at + len > R.size()) break;
      if (type == Type) Visit(at);
      at += len;
    }
  }
  static uint64_t Get(const std::vector<uint8_t>& B, size_t At, int Bytes) {
    uint64_t v = 0;
    for (int i = Bytes - 1; i >= 0; --i) v = v << 8 | (At + size_t(i) < B.size() ? B[At + size_t(i)] : 0);
    return v;
  }
  static void Put(std::vector<uint8_t>& B, size_t At, int Bytes, uint64_t V) {
    for (int i = 0; i < Bytes; ++i) B[At + size_t(i)] = uint8_t(V >> (8 * i));
  }

  std::filesystem::path FImage;
  uint64_t FBase;
  uint64_t FMirror = 0;
  uint32_t FSectorSize = 512, FClusterSize = 0, FRecordSize = 0;
  std::vector<std::pair<uint64_t, uint64_t>> FRuns;  // $MFT runs: LCN, clusters
};

// ---- The chain: device scan, analysis, the NTFS partitions chosen, the files tree -----------------------------
// The size limit for carved files the tests build with (not the default, so that a cleared root shows).
inline constexpr Int64 kTreeMaxRawFileSize = 4000000;

struct TTreeReport {
  Integer Code;
  Int64 Total, Position;
};

struct TTreeBuild {
  std::filesystem::path Image;
  Cardinal BytesPerSector = 512;
  std::unique_ptr<kwtest::TImageDrive> Drive;
  std::unique_ptr<TTreeImageStream> Disk;  // the whole image, for reading the files back
  TScanResult Scan;
  TPartitions Partitions;
  TFiles Files;
  std::vector<TSR_NTFSPartition*> Chosen;
  std::vector<TTreeReport> Reports;
  bool Cancel = false;
  bool Present = false;
  // Cancels the build at the Nth report (from 1) of this code; 0 for none.
  Integer CancelCode = 0;
  int CancelAt = 0;
};

// Scans the image (through the device tree for 512-byte sectors, over a stream for others) and analyses it;
// chooses every NTFS partition of the first layer.
inline std::unique_ptr<TTreeBuild> ScanAndChoose(const std::filesystem::path& Image, Cardinal BytesPerSector = 512) {
  auto b = std::make_unique<TTreeBuild>();
  b->Image = Image;
  b->BytesPerSector = BytesPerSector;
  b->Disk = std::make_unique<TTreeImageStream>(Image.string());
  if (BytesPerSector == 512) {
    b->Drive = std::make_unique<kwtest::TImageDrive>(Image.string());
    EXPECT_GE(b->Drive->Index, 0) << Image;
    bool cancelled = true;
    EXPECT_TRUE(b->Scan.ScanDrive(b->Drive->Drives, b->Drive->Id(), true, true, nullptr, cancelled, {}, {}));
    EXPECT_FALSE(cancelled);
  } else {
    b->Scan.Scan(b->Disk->GetSize() / BytesPerSector, BytesPerSector, {1}, "image", 0xF8, false, *b->Disk, true, true,
                 nullptr, {}, {}, 0, 0xFFFFFFFF);
  }
  EXPECT_TRUE(b->Scan.WholeDiskScanned());
  b->Partitions.SearchPartitions(&b->Scan, TPartitionsOptions{}, nullptr, nullptr, {});
  if (auto* list = b->Partitions.PartitionsList())
    for (Integer i = 0; i < list->ChildrensCount(); ++i) {
      auto* n = dynamic_cast<TSR_NTFSPartition*>(list->GetPartitions(i));
      if (n && !dynamic_cast<TSR_RAWPartition*>(n) && (n->GetLayer() & LayerBit(plLayer1))) {
        n->SetSelected(true);
        b->Chosen.push_back(n);
      }
    }
  return b;
}

// Builds the files tree of the chosen partitions into B's files root or into Into, recording the progress reports.
inline void BuildFilesTree(TTreeBuild& B, TFiles* Into = nullptr) {
  TFiles& files = Into ? *Into : B.Files;
  int seen = 0;
  const TEngineProgress progress = [&](Integer Code, Int64 Total, Int64 Position, const std::u16string&, bool& Cancel) {
    B.Reports.push_back({Code, Total, Position});
    if (Code == B.CancelCode && ++seen == B.CancelAt) Cancel = true;
  };
  B.Cancel = false;
  B.Reports.clear();
  if (B.Drive) {
    B.Present = files.ExtractFiles(B.Drive->Drives, &B.Scan, &B.Partitions, true, true, true, false, kTreeMaxRawFileSize,
                                   progress, B.Cancel);
  } else {
    files.ExtractFiles_Streamed({1}, *B.Disk, &B.Scan, &B.Partitions, true, true, true, false, kTreeMaxRawFileSize, progress);
    B.Present = true;
    B.Cancel = files.Cancel();
  }
}

inline std::unique_ptr<TTreeBuild> BuildTreeOf(const std::filesystem::path& Image, Cardinal BytesPerSector = 512) {
  auto b = ScanAndChoose(Image, BytesPerSector);
  BuildFilesTree(*b);
  return b;
}

// A build that does not end (a walk going round for ever) stops the test program with a message instead of
// waiting for the test's time limit.
class TTreeWatchdog {
public:
  TTreeWatchdog(std::string What, std::chrono::seconds Limit) : FWhat(std::move(What)) {
    FThread = std::thread([this, Limit] {
      std::unique_lock<std::mutex> lock(FLock);
      if (!FDone.wait_for(lock, Limit, [this] { return FFinished; })) {
        std::fprintf(stderr, "FATAL: %s did not end within %lld s\n", FWhat.c_str(), (long long)Limit.count());
        std::abort();
      }
    });
  }
  ~TTreeWatchdog() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FFinished = true;
    }
    FDone.notify_all();
    FThread.join();
  }

private:
  std::string FWhat;
  std::mutex FLock;
  std::condition_variable FDone;
  bool FFinished = false;
  std::thread FThread;
};

// ---- The built tree, flattened --------------------------------------------------------------------------------
struct TTreeItem {
  std::string Path;  // below the volume's root folder, joined by '/'
  const TSL_NTFSFile* File = nullptr;
  const TST_NTFSFolder* Folder = nullptr;
  bool Deleted() const { return File ? File->Deleted() : Folder->GetDeleted(); }
  bool Unknown() const { return File ? File->Unknown() : Folder->GetUnknown(); }
  TSector Sector() const { return File ? File->GetSector() : Folder->GetSector(); }
  std::string Name() const { return Path.substr(Path.rfind('/') + 1); }
};

inline void FlattenFolder(const TST_Folder& Folder, const std::string& Prefix, std::vector<TTreeItem>& Out) {
  for (Integer i = 0; i < Folder.GetChildrensCount(); ++i) {
    TStaticLeaf* c = Folder.GetChildren(i);
    TTreeItem item;
    if (auto* f = dynamic_cast<const TSL_NTFSFile*>(c)) {
      item.File = f;
      item.Path = Prefix + kwtest::Utf8(f->GetName());
      Out.push_back(item);
    } else if (auto* d = dynamic_cast<const TST_NTFSFolder*>(c)) {
      item.Folder = d;
      item.Path = Prefix + kwtest::Utf8(d->GetName());
      Out.push_back(item);
      FlattenFolder(*d, item.Path + "/", Out);
    } else {
      ADD_FAILURE() << "a node that is no NTFS file or folder under " << Prefix;
    }
  }
}

// The items below a volume's root folder, in tree order.
inline std::vector<TTreeItem> FlattenVolume(const TSR_Volume& Volume) {
  std::vector<TTreeItem> out;
  if (Volume.RootFolder()) FlattenFolder(*Volume.RootFolder(), "", out);
  return out;
}

inline const TTreeItem* FindItem(const std::vector<TTreeItem>& Items, const std::string& Path) {
  for (const auto& i : Items)
    if (i.Path == Path) return &i;
  return nullptr;
}

// Every byte of one stream of a found file (DEFAULT_STREAM or an index), through the found-file streams.
inline std::vector<uint8_t> StreamBytes(const TSL_NTFSFile& File, Integer Stream, TStream64& Disk,
                                        Cardinal BytesPerSector) {
  std::unique_ptr<TKWFileStream> s = File.GetDataStream(Stream, &Disk, false, 0, 0, BytesPerSector);
  std::vector<uint8_t> out;
  if (!s) return out;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    const Int64 n = s->Read64(buf.data(), Int64(buf.size()));
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

// The stream names and sizes of a found file, the unnamed stream as "".
inline std::map<std::string, Int64> StreamSizes(const TSL_NTFSFile& File) {
  std::map<std::string, Int64> out;
  for (Integer i = 0; i < File.GetStreamsRealCount(); ++i)
    out[kwtest::Utf8(File.GetRealDataStreamName(i))] = File.GetRealDataStreamSize(i);
  return out;
}

}  // namespace ntfstree
