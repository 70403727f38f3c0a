// Reading back the DMG images the writer makes, by the published HFS+ layout: the volume header, the
// catalog B-tree's header and its leaf chain, and the nodes of every level.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KWUtils.h"
#include "engine/jobs/KWDMGWriter.h"
#include "engine/jobs/KWSavingInfo.h"
#include "tests/common/Files.h"

namespace dmgtest {

// Whether a continued saving knows for certain the file in Folder it was told it may replace: only where the
// kernel gives each mount an id that no later mount is given (Linux 6.8 and later). Elsewhere it asks again
// through the window, or keeps the file and saves beside it. The test's output and its XML say which the kernel
// did, so that a run on an older kernel shows that an agreement holding was not tested.
inline bool AgreedFileKnownForCertain(const std::filesystem::path& Folder) {
  const int Dir = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Dir < 0) return false;
  const auto Here = kw::TDMGSavingRecord::TFileAt::Of(Dir, ".");
  ::close(Dir);
  const bool Certain = Here && Here->Mount != 0;
  static bool Told = false;
  if (!std::exchange(Told, true))
    std::printf("[ kernel   ] %s\n", Certain ? "mounts have ids no later mount gets: a continued agreement is tested held"
                                           : "mounts have no ids no later mount gets (before Linux 6.8): a continued "
                                             "agreement is never certain, and only that is tested");
  ::testing::Test::RecordProperty("unique_mount_ids", Certain ? "yes" : "no");
  return Certain;
}

// The regular files of `fls -r -p` output: path -> inode, the volume's own metadata files left out.
inline std::map<std::string, std::string> FlsFileInodes(const std::string& FlsOutput) {
  std::map<std::string, std::string> files;
  std::istringstream out(FlsOutput);
  for (std::string line; std::getline(out, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.compare(0, 4, "r/r ") != 0) continue;
    const std::string path = line.substr(tab + 1);
    if (path.starts_with("$")) continue;
    files[path] = line.substr(4, tab - 5);
  }
  return files;
}

inline uint16_t Be16(const uint8_t* P) { return uint16_t(P[0] << 8 | P[1]); }
inline uint32_t Be32(const uint8_t* P) { return uint32_t(Be16(P)) << 16 | Be16(P + 2); }
inline uint64_t Be64(const uint8_t* P) { return uint64_t(Be32(P)) << 32 | Be32(P + 4); }

constexpr size_t kVolume = 64 * 512;
constexpr size_t kNode = 4096;

struct TFork {
  uint64_t Size = 0;
  uint32_t TotalBlocks = 0, Start = 0, Count = 0;
};
inline TFork ForkAt(const uint8_t* P) { return {Be64(P), Be32(P + 12), Be32(P + 16), Be32(P + 20)}; }

struct TRecord {
  uint32_t Parent = 0;
  std::u16string Name;
  uint16_t KeyLength = 0;
  uint16_t Type = 0;
  std::vector<uint8_t> Data;  // the record after the key
  uint32_t Node = 0;          // leaf node number
};

struct TNodeInfo {
  uint32_t FLink = 0, BLink = 0;
  int8_t Kind = 0;
  uint8_t Height = 0;
  uint16_t Records = 0;
};

// The image's volume and catalog as the bytes say.
class TImage {
public:
  explicit TImage(const std::filesystem::path& Path) : Bytes(kwtest::ReadFile(Path)) {
    if (Bytes.size() < kVolume + 1536) return;
    VH = &Bytes[kVolume + 1024];
    Catalog = ForkAt(VH + 272);
    Extents = ForkAt(VH + 192);
    Allocation = ForkAt(VH + 112);
    const uint8_t* h = CatalogNode(0);
    if (!h) return;
    Depth = Be16(h + 14);
    Root = Be32(h + 16);
    LeafRecords = Be32(h + 20);
    FirstLeaf = Be32(h + 24);
    LastLeaf = Be32(h + 28);
    NodeSize = Be16(h + 32);
    MaxKeyLength = Be16(h + 34);
    NodesCount = Be32(h + 36);
    FreeNodes = Be32(h + 40);
    CompareType = h[14 + 37];
    Attributes = Be32(h + 14 + 38);
    for (uint32_t n = FirstLeaf; n != 0 && Leaves.size() <= NodesCount;) {
      const uint8_t* p = CatalogNode(n);
      if (!p) break;
      const TNodeInfo info = Info(n);
      for (uint16_t i = 0; i < info.Records; ++i) {
        const uint16_t at = Be16(p + kNode - 2 * (i + 1));
        const uint16_t next = Be16(p + kNode - 2 * (i + 2));
        TRecord r;
        r.KeyLength = Be16(p + at);
        r.Parent = Be32(p + at + 2);
        const uint16_t n16 = Be16(p + at + 6);
        for (uint16_t k = 0; k < n16; ++k) r.Name.push_back(char16_t(Be16(p + at + 8 + 2 * k)));
        const size_t data = at + 2 + r.KeyLength;
        r.Type = Be16(p + data);
        r.Data.assign(p + data, p + next);
        r.Node = n;
        Records.push_back(std::move(r));
      }
      Leaves.push_back(n);
      n = info.FLink;
    }
  }

  bool Valid() const { return VH != nullptr; }
  uint32_t VH32(size_t Offset) const { return Be32(VH + Offset); }
  const uint8_t* Block(uint64_t VolumeBlock) const {
    const uint64_t at = kVolume + VolumeBlock * 512;
    return at + 512 <= Bytes.size() ? &Bytes[at] : nullptr;
  }
  const uint8_t* CatalogNode(uint32_t N) const {
    if (uint64_t(N + 1) * kNode > Catalog.Size) return nullptr;
    const uint64_t at = kVolume + uint64_t(Catalog.Start) * 512 + uint64_t(N) * kNode;
    return at + kNode <= Bytes.size() ? &Bytes[at] : nullptr;
  }
  TNodeInfo Info(uint32_t N) const {
    const uint8_t* p = CatalogNode(N);
    if (!p) return {};
    return {Be32(p), Be32(p + 4), int8_t(p[8]), p[9], Be16(p + 10)};
  }
  // The leaf record under a key, or none.
  const TRecord* Find(uint32_t Parent, const std::u16string& Name) const {
    for (const TRecord& r : Records)
      if (r.Parent == Parent && r.Name == Name) return &r;
    return nullptr;
  }
  const TRecord* Thread(uint32_t ID) const { return Find(ID, u""); }

  std::vector<uint8_t> Bytes;
  const uint8_t* VH = nullptr;
  TFork Catalog, Extents, Allocation;
  uint16_t Depth = 0, NodeSize = 0, MaxKeyLength = 0;
  uint32_t Root = 0, LeafRecords = 0, FirstLeaf = 0, LastLeaf = 0, NodesCount = 0, FreeNodes = 0;
  uint8_t CompareType = 0;
  uint32_t Attributes = 0;
  std::vector<TRecord> Records;
  std::vector<uint32_t> Leaves;
};

// The CNID in a folder or file record.
inline uint32_t RecordID(const TRecord& R) { return Be32(&R.Data[8]); }

// Writes one fork in pieces of at most Piece bytes; answers the bytes the stream took.
inline int64_t WriteFork(kw::TDMGWriter& Writer, const std::u16string& Name, kw::TForkType Fork,
                         const std::vector<uint8_t>& Data, size_t Piece = 65536, kw::Cardinal Creator = 0,
                         kw::Cardinal FileType = 0, kw::PHFSCommonInfo Info = nullptr) {
  auto s = Writer.CreateFileStream(Name, Fork, Creator, FileType, Info);
  int64_t done = 0;
  for (size_t at = 0; at < Data.size(); at += Piece)
    done += s->Write64(Data.data() + at, int64_t(std::min(Piece, Data.size() - at)));
  return done;
}

// Deterministic bytes of one file.
inline std::vector<uint8_t> Content(size_t Size, uint32_t Seed) {
  std::vector<uint8_t> v(Size);
  uint32_t x = Seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return v;
}

inline std::u16string W(const std::string& Utf8) { return kw::Utf8ToWide(Utf8); }

}  // namespace dmgtest
