// Shared helpers of the carving tests: the registry set up once per process, little byte builders, and
// a run of the identifier over one file placed at a sector the way a scan sees it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/carving/KWRawRecovery.h"
#include "engine/carving/RCanonCRW.h"
#include "engine/carving/RJPG.h"
#include "engine/carving/RTIFFFiles.h"
#include "engine/carving/OleDoc.h"
#include "engine/carving/RInDesign.h"
#include "engine/carving/RMP3.h"
#include "engine/carving/RWinRar.h"
#include "engine/carving/RFujiRAF.h"
#include "engine/carving/RISOMedia.h"
#include "engine/carving/RMinoltaMRW.h"
#include "engine/carving/RPPM.h"
#include "engine/carving/RX3F.h"
#include "tests/common/Fixture.h"
#include "tests/common/Files.h"

namespace kwtest {

using Bytes = std::vector<uint8_t>;

// The registry as a program has it: the built-in checkers, the RAR checker, then the checkers of the
// other units.
inline void SetUpCheckers() {
  kw::UnregisterKWRawRecovery();
  kw::RegisterKWRawRecovery();
  kw::RegisterRWinRar();
  kw::RegisterRCanonCRW();
  kw::RegisterRTIFFFiles();
  kw::RegisterRJPG();
  kw::RegisterRMP3();
  kw::RegisterOleDoc();
  kw::RegisterRInDesign();
  kw::RegisterRISOMedia();
  kw::RegisterRFujiRAF();
  kw::RegisterRMinoltaMRW();
  kw::RegisterRPPM();
  kw::RegisterRX3F();
}

inline void PutW(Bytes& B, size_t At, uint16_t V) {
  if (B.size() < At + 2) B.resize(At + 2);
  B[At] = uint8_t(V);
  B[At + 1] = uint8_t(V >> 8);
}
inline void PutL(Bytes& B, size_t At, uint32_t V) {
  PutW(B, At, uint16_t(V));
  PutW(B, At + 2, uint16_t(V >> 16));
}
inline void PutQ(Bytes& B, size_t At, uint64_t V) {
  PutL(B, At, uint32_t(V));
  PutL(B, At + 4, uint32_t(V >> 32));
}
inline void PutLBE(Bytes& B, size_t At, uint32_t V) {
  if (B.size() < At + 4) B.resize(At + 4);
  for (int I = 0; I < 4; ++I) B[At + I] = uint8_t(V >> (24 - 8 * I));
}
inline void PutBytes(Bytes& B, size_t At, const void* Data, size_t Count) {
  if (B.size() < At + Count) B.resize(At + Count);
  std::memcpy(B.data() + At, Data, Count);
}
inline void PutText(Bytes& B, size_t At, const std::string& Text) { PutBytes(B, At, Text.data(), Text.size()); }

// One file reported by the identifier.
struct TFound {
  std::string Description;
  kw::TRawItemKind Kind;
  uint32_t Beginning;
  int64_t FileSize;
  bool operator==(const TFound&) const = default;
};
inline std::ostream& operator<<(std::ostream& Out, const TFound& F) {
  return Out << "{" << F.Description << ", kind " << int(F.Kind) << ", sector " << F.Beginning << ", size " << F.FileSize
             << "}";
}

constexpr uint32_t kSector = 512;
constexpr uint32_t kLookAhead = 128;      // sectors a scan has read behind the examined one
constexpr int64_t kDiskSectors = 1 << 21;  // a 1 GiB device
constexpr uint32_t kAt = 1000;             // the sector the file starts at

// Every file the registered checkers report for File starting at sector kAt, with the look-ahead a scan
// has (the rest of the file, then junk), then a few empty sectors, then the end of the scan.
inline std::vector<TFound> CarveFile(const Bytes& File, int64_t DiskSectors = kDiskSectors) {
  kw::TRawFileIdentifier Identifier;
  for (kw::TRawFileChecker* C : kw::RawFileCheckers()) Identifier.AddChecker(C, nullptr);
  Identifier.Prepare();
  std::vector<TFound> Found;
  const auto Take = [&](const kw::TIdentifiedFileType& F) {
    Found.push_back({F.Checker->Description(), F.Item.Kind, F.Item.Beginning, F.Item.FileSize});
  };
  Bytes Buffer(size_t(kLookAhead + 1) * kSector);
  uint32_t Seed = 12345;
  for (size_t I = 0; I < Buffer.size(); ++I)
    Buffer[I] = I < File.size() ? File[I] : uint8_t((Seed = Seed * 1103515245 + 12345) >> 16);
  kw::TIdentifiedFileType F;
  if (Identifier.IdentifyFileType(kAt, Buffer.data(), int32_t(Buffer.size()), DiskSectors, kSector, nullptr, F)) Take(F);
  const Bytes Empty(Buffer.size());
  for (uint32_t S = 1; S <= 4; ++S)
    if (Identifier.IdentifyFileType(kAt + S, Empty.data(), int32_t(Empty.size()), DiskSectors, kSector, nullptr, F))
      Take(F);
  while (Identifier.Finalize(F)) Take(F);
  return Found;
}

// A file made by real tools, cached by its recipe: Command runs in a scratch folder and writes "$OUT".
inline std::filesystem::path ToolFile(const std::string& Name, const std::string& Command) {
  const std::filesystem::path Dir = std::filesystem::path(KW_FIXTURE_DIR) / "carving";
  std::filesystem::create_directories(Dir);
  return CachedFixture(Dir, Name, Command,
                       [&](const std::filesystem::path& Work, const std::filesystem::path& Out, std::string& Error) {
                         return ShellStep("cd " + Quote(Work.string()) + " && OUT=" + Quote(Out.string()) + " && " +
                                              Command,
                                          Error);
                       });
}

}  // namespace kwtest
