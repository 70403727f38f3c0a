// Random sectors offered to every registered checker through the identifier, then to each checker
// directly: the input's first byte picks the sector size and how much look-ahead each sector has; every
// buffer is an exact-size copy, so a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/carving/KWRawRecovery.h"
#include "engine/carving/OleDoc.h"
#include "engine/carving/RCanonCRW.h"
#include "engine/carving/RFujiRAF.h"
#include "engine/carving/RISOMedia.h"
#include "engine/carving/RInDesign.h"
#include "engine/carving/RJPG.h"
#include "engine/carving/RMP3.h"
#include "engine/carving/RMinoltaMRW.h"
#include "engine/carving/RPPM.h"
#include "engine/carving/RTIFFFiles.h"
#include "engine/carving/RWinRar.h"
#include "engine/carving/RX3F.h"
#include "engine/foundation/KWStreams64.h"

using namespace kw;

namespace {

// Prepared once: compiling the signatures costs far more than a run.
TRawFileIdentifier& PreparedIdentifier() {
  static TRawFileIdentifier* Identifier = [] {
    RegisterKWRawRecovery();
    RegisterRWinRar();
    RegisterRCanonCRW();
    RegisterRTIFFFiles();
    RegisterRJPG();
    RegisterRMP3();
    RegisterOleDoc();
    RegisterRInDesign();
    RegisterRISOMedia();
    RegisterRFujiRAF();
    RegisterRMinoltaMRW();
    RegisterRPPM();
    RegisterRX3F();
    auto* I = new TRawFileIdentifier;
    for (TRawFileChecker* C : RawFileCheckers()) I->AddChecker(C, C);
    I->Prepare();
    return I;
  }();
  return *Identifier;
}

void Check(const TIdentifiedFileType& F, Cardinal Sector) {
  if (!F.Checker) std::abort();
  if (F.Item.Kind == rikBeginningOnly && F.Item.FileSize != 0) std::abort();
  if (F.Item.Beginning > Sector || F.Item.FileSize < 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TRawFileIdentifier& Identifier = PreparedIdentifier();
  if (Size < 2) return 0;
  const Cardinal BytesPerSector = (Data[0] & 1) ? 512 : 64;  // small sectors let short inputs span several
  const Cardinal LookAhead = (Data[0] >> 1) & 7;            // sectors behind the examined one
  const Int64 DiskSectors = (Data[0] & 0x80) ? 8 : Int64(1) << 30;
  const uint8_t* Body = Data + 1;
  const size_t BodySize = Size - 1;

  // The device: the input's sectors, for checkers that read past their buffer.
  TMemoryStream Device(std::vector<Byte>(Body, Body + BodySize));
  TIdentifiedFileType Found;
  Cardinal Sector = 0;
  for (size_t At = 0; At < BodySize; At += BytesPerSector, ++Sector) {
    const size_t Length = std::min<size_t>(BodySize - At, size_t(BytesPerSector) * (LookAhead + 1));
    auto Buffer = std::make_unique<uint8_t[]>(Length);
    std::memcpy(Buffer.get(), Body + At, Length);
    if (Identifier.IdentifyFileType(Sector, Buffer.get(), Integer(Length), DiskSectors, BytesPerSector, &Device, Found))
      Check(Found, Sector);
  }
  while (Identifier.Finalize(Found)) Check(Found, Sector);

  // Each checker on the whole input, whatever its signature.
  auto Whole = std::make_unique<uint8_t[]>(BodySize);
  std::memcpy(Whole.get(), Body, BodySize);
  for (TRawFileChecker* C : RawFileCheckers())
    for (const bool First : {true, false}) {
      TCheckerInData In{0, Whole.get(), Integer(BodySize), DiskSectors, BytesPerSector, false, &Device};
      TCheckerOutData Out{};
      C->Prepare();
      C->CheckBuffer(First, In, Out);
    }
  // No file in progress is carried into the next input.
  for (TRawFileChecker* C : RawFileCheckers()) C->Prepare();
  // Checkers that follow files keep them between calls: drain them.
  for (TRawFileChecker* C : RawFileCheckers()) {
    TRawItem Item{};
    for (int Left = 1000; Left > 0 && C->Finalize(Item); --Left)
      if (Item.FileSize < 0) std::abort();
  }
  return 0;
}
