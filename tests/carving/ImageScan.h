// A scan's view of a raw image for the carving tests: files laid one after another at sector
// boundaries with junk between them, and the identifier offered every sector with the look-ahead a
// scan has, then finalized.
#pragma once

#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/carving/CarvingTestSupport.h"

namespace kwtest {

// One carved file with its runs.
struct TCarved {
  std::string Description;
  kw::TRawItemKind Kind;
  uint32_t Beginning;
  int64_t FileSize;
  std::vector<kw::TRawItemRunListRecord> Runs;
  int64_t ReportedAt;  // the sector whose call handed it out; -1 for the end of the scan
};

// An image under construction: each file starts at a sector; junk fills the rest of its last sector and
// JunkSectors more sectors after it.
class TImageBuilder {
public:
  explicit TImageBuilder(uint32_t BytesPerSector = kSector, uint32_t Seed = 2024) : FSector(BytesPerSector), FRandom(Seed) {}

  // Appends junk sectors, then the file; returns the file's first sector.
  uint32_t Add(const Bytes& File, uint32_t JunkSectors = 2) {
    Junk(size_t(JunkSectors) * FSector);
    const uint32_t Sector = uint32_t(FImage.size() / FSector);
    FImage.insert(FImage.end(), File.begin(), File.end());
    Junk((FSector - FImage.size() % FSector) % FSector);
    return Sector;
  }
  // Appends Count bytes of junk.
  void Junk(size_t Count) {
    for (size_t I = 0; I < Count; ++I) FImage.push_back(uint8_t(FRandom()));
  }
  const Bytes& Image() const { return FImage; }

private:
  uint32_t FSector;
  std::mt19937 FRandom;
  Bytes FImage;
};

// Every file the registered checkers report over Image, in the order the identifier hands them out.
// Only the descriptions in Only are kept when it is not empty.
inline std::vector<TCarved> ScanImage(const Bytes& Image, const std::set<std::string>& Only = {},
                                      uint32_t BytesPerSector = kSector) {
  kw::TRawFileIdentifier Identifier;
  for (kw::TRawFileChecker* C : kw::RawFileCheckers()) Identifier.AddChecker(C, nullptr);
  Identifier.Prepare();
  std::vector<TCarved> Found;
  const auto Take = [&](const kw::TIdentifiedFileType& F, int64_t At) {
    const std::string Name = F.Checker->Description();
    if (!Only.empty() && !Only.count(Name)) return;
    TCarved C{Name, F.Item.Kind, F.Item.Beginning, F.Item.FileSize, {}, At};
    if (F.Item.Kind == kw::rikRunListAndLength && F.Item.RunList)
      C.Runs.assign(F.Item.RunList, F.Item.RunList + F.Item.RunsCount);
    Found.push_back(std::move(C));
  };
  const uint64_t Sectors = Image.size() / BytesPerSector;
  // The device is a little larger than the image, as a partition's free space is.
  const int64_t DiskSectors = int64_t(Sectors) + 64;
  kw::TIdentifiedFileType F;
  for (uint64_t S = 0; S < Sectors; ++S) {
    const size_t From = size_t(S * BytesPerSector);
    const size_t Length = std::min<size_t>(Image.size() - From, size_t(kLookAhead + 1) * BytesPerSector);
    if (Identifier.IdentifyFileType(uint32_t(S), Image.data() + From, int32_t(Length), DiskSectors, BytesPerSector,
                                    nullptr, F))
      Take(F, int64_t(S));
  }
  while (Identifier.Finalize(F)) Take(F, -1);
  return Found;
}

// The bytes of a carved file, taken from its runs (or from its first sector when it has none).
inline Bytes CarvedBytes(const Bytes& Image, const TCarved& C, uint32_t BytesPerSector = kSector) {
  Bytes Out;
  if (C.Runs.empty() || C.Kind != kw::rikRunListAndLength) {
    const size_t From = size_t(C.Beginning) * BytesPerSector;
    Out.assign(Image.begin() + std::min(From, Image.size()),
               Image.begin() + std::min(From + size_t(C.FileSize), Image.size()));
    return Out;
  }
  for (const kw::TRawItemRunListRecord& R : C.Runs) {
    const size_t From = size_t(R.Sector) * BytesPerSector;
    const size_t To = std::min(Image.size(), From + size_t(R.Count) * BytesPerSector);
    if (From < To) Out.insert(Out.end(), Image.begin() + From, Image.begin() + To);
  }
  // The file's tail lies behind its last run when the runs stop short of its size.
  const size_t Tail = size_t(C.Runs.back().Sector + C.Runs.back().Count) * BytesPerSector;
  if (Out.size() < size_t(C.FileSize) && Tail < Image.size())
    Out.insert(Out.end(), Image.begin() + Tail,
               Image.begin() + std::min(Image.size(), Tail + size_t(C.FileSize) - Out.size()));
  if (Out.size() > size_t(C.FileSize)) Out.resize(size_t(C.FileSize));
  return Out;
}

}  // namespace kwtest
