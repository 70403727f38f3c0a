// A raw image of files with junk between them, and a scan of it through the identifier the way the
// device scan offers sectors: each sector with the look-ahead behind it, then the end of the scan.
#pragma once

#include <algorithm>
#include <random>

#include "tests/carving/CarvingTestSupport.h"

namespace kwtest {

// Junk for the gaps between files. Without 0xFF bytes it holds no MPEG sync, so no false audio start
// lies across the sectors of a file that follows.
inline Bytes Junk(size_t Size, uint32_t Seed, bool NoSync = true) {
  std::mt19937 Random(Seed);
  Bytes B(Size);
  for (uint8_t& C : B) C = uint8_t(Random() & (NoSync ? 0x7F : 0xFF));
  return B;
}

class TImage {
public:
  explicit TImage(uint32_t BytesPerSector) : FSector(BytesPerSector) {}

  // Appends junk sectors.
  void AddJunk(size_t Sectors, uint32_t Seed = 1) { Append(Junk(Sectors * FSector, Seed + FSeed++)); }
  // Appends a file from a sector boundary, its last sector filled with junk; answers its first sector.
  uint32_t AddFile(const Bytes& File) {
    const uint32_t At = uint32_t(FData.size() / FSector);
    Append(File);
    if (File.size() % FSector) Append(Junk(FSector - File.size() % FSector, 99 + FSeed++));
    return At;
  }
  void Append(const Bytes& B) { FData.insert(FData.end(), B.begin(), B.end()); }
  const Bytes& Data() const { return FData; }
  uint32_t BytesPerSector() const { return FSector; }
  uint32_t Sectors() const { return uint32_t(FData.size() / FSector); }

private:
  uint32_t FSector;
  Bytes FData;
  uint32_t FSeed = 0;
};

// One file the identifier handed out.
struct TCarved {
  std::string Description;
  kw::TRawItemKind Kind;
  uint32_t Beginning;
  int64_t FileSize;
  std::vector<kw::TRawItemRunListRecord> Runs;
};

// Every file found in the image, in the order handed out. Checkers: the registered ones by default.
inline std::vector<TCarved> ScanImage(const TImage& Image, std::vector<kw::TRawFileChecker*> Checkers = {},
                                      uint32_t LookAhead = 128) {
  if (Checkers.empty()) Checkers = kw::RawFileCheckers();
  kw::TRawFileIdentifier Identifier;
  for (kw::TRawFileChecker* C : Checkers) Identifier.AddChecker(C, nullptr);
  Identifier.Prepare();
  kw::TMemoryStream Disk(Image.Data());
  std::vector<TCarved> Found;
  const auto Take = [&](const kw::TIdentifiedFileType& F) {
    TCarved C{F.Checker->Description(), F.Item.Kind, F.Item.Beginning, F.Item.FileSize, {}};
    if (F.Item.RunList) C.Runs.assign(F.Item.RunList, F.Item.RunList + F.Item.RunsCount);
    Found.push_back(std::move(C));
  };
  const uint32_t S = Image.BytesPerSector();
  kw::TIdentifiedFileType F;
  for (uint32_t Sector = 0; Sector < Image.Sectors(); ++Sector) {
    const size_t From = size_t(Sector) * S;
    const size_t Length = std::min<size_t>(Image.Data().size() - From, size_t(LookAhead + 1) * S);
    // An exact-size copy, so that a read past the look-ahead is caught.
    const Bytes Buffer(Image.Data().begin() + From, Image.Data().begin() + From + Length);
    if (Identifier.IdentifyFileType(Sector, Buffer.data(), int32_t(Length), Image.Sectors(), S, &Disk, F)) Take(F);
  }
  while (Identifier.Finalize(F)) Take(F);
  return Found;
}

// The found files of one format.
inline std::vector<TCarved> OfFormat(const std::vector<TCarved>& Found, const std::string& Description) {
  std::vector<TCarved> R;
  std::copy_if(Found.begin(), Found.end(), std::back_inserter(R),
               [&](const TCarved& C) { return C.Description == Description; });
  return R;
}

// The bytes of a carved file read through its runs (the rest up to its size from the sectors that follow
// the last run), as the raw files processor would save it.
inline Bytes ReadCarved(const TImage& Image, const TCarved& C) {
  const uint32_t S = Image.BytesPerSector();
  Bytes Out;
  if (C.Runs.empty()) {
    const size_t From = size_t(C.Beginning) * S;
    Out.assign(Image.Data().begin() + From, Image.Data().begin() + std::min(Image.Data().size(), From + size_t(C.FileSize)));
    return Out;
  }
  uint32_t Next = 0;
  for (const kw::TRawItemRunListRecord& R : C.Runs) {
    const size_t From = size_t(R.Sector) * S;
    Out.insert(Out.end(), Image.Data().begin() + From, Image.Data().begin() + From + size_t(R.Count) * S);
    Next = R.Sector + R.Count;
  }
  while (Out.size() < size_t(C.FileSize) && size_t(Next) * S < Image.Data().size()) {
    const size_t From = size_t(Next++) * S;
    Out.insert(Out.end(), Image.Data().begin() + From, Image.Data().begin() + From + S);
  }
  Out.resize(std::min(Out.size(), size_t(C.FileSize)));
  return Out;
}

}  // namespace kwtest
