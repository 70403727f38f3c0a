/*
 * Finds InDesign documents, libraries and books in raw sectors and follows each one page by page.
 * CheckBuffer is the entry: a sector flagged First goes to StartAtMasterPage, which takes the page
 * count, and later ones go to WalkPages, which accepts pages while their checksums hold. Both keep
 * their progress in the checker's fields, so sectors must arrive in disk order. DropFile turns
 * those fields into the reported item, either when the walk stops, when another master page
 * interrupts it, or from Finalize.
 */
#include "engine/carving/RInDesign.h"

#include <cstring>

#include "engine/carving/KWRawRecoveryCheckers.h"

namespace kw {

using namespace rawcheck;

namespace {

const Byte InDesignMasterPageGUID[16] = {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5,
                                         0xBD, 0x31, 0xEF, 0xE7, 0xFE, 0x74, 0xB7, 0x1D};
constexpr Cardinal MasterPageSequence = 264;  // bit 0: the page's sequence number is odd
constexpr Cardinal MasterPagePages = 280;
// 40000 pages of 4096 bytes. A longer stated length counts as no object stream, and the file then
// ends with its last page.
constexpr Cardinal MaxObjectStreamSize = 163840000;

}  // namespace

const Byte InDesignObjectStreamGUID[16] = {0xDE, 0x39, 0x39, 0x79, 0x51, 0x88, 0x4B, 0x6C,
                                           0x8E, 0x63, 0xEE, 0xF8, 0xAE, 0xE0, 0xDD, 0x38};

// Reads 4096 bytes without a length check, so the caller must hold a whole page. The sum cannot
// overflow: 4092 * 255 is 1043460. A sum of 70000, for example, must be stored as 4479, low byte
// first. The second checksum is not compared.
bool IsInDesignClusterValid(const Byte* Cluster) {
  Cardinal Sum = 0;
  for (size_t I = 0; I < sizeof(TInDesignCluster::Data); ++I) Sum += Cluster[I];
  return Sum % 0xFFF1 == Cardinal(Cluster[4092] | (Cluster[4093] << 8));
}

const TRawFileCheckerClass TAdobeInDesignDocument::Class{"TAdobeInDesignDocument", &TRawFileChecker::Class};
const TRawFileCheckerClass TAdobeInDesignLibrary::Class{"TAdobeInDesignLibrary", &TAdobeInDesignDocument::Class};
const TRawFileCheckerClass TAdobeInDesignBook::Class{"TAdobeInDesignBook", &TAdobeInDesignDocument::Class};

// The signature is built in a member because the result only points at it, so the checker must
// outlive its use. KindSignature is virtual and must supply at least 8 bytes, which is how the
// library and book checkers differ.
TRawFileSignature TAdobeInDesignDocument::GetSignature(Integer Index) {
  if (Index != 0) return {nullptr, 0};
  std::memcpy(FSignature, InDesignMasterPageGUID, 16);
  std::memcpy(FSignature + 16, KindSignature(), 8);
  return {FSignature, Integer(sizeof FSignature)};
}

void TAdobeInDesignDocument::Prepare() {
  if (!FBuffer) FBuffer = std::make_unique<TInDesignCluster>();
  FParsingFile = false;
  FBytesInBuffer = 0;
  FSkipSectors = 0;
  FCurFileStartSector = FCurFileBodySizeTotal = FCurFileBodySize = FCurFileTailSize = 0;
  FBytesPerSector = 512;
}

// One page, or one sector when a sector holds more than a page.
Cardinal TAdobeInDesignDocument::PageOrSector() const {
  return FBytesPerSector >= IN_DESIGN_FILE_BLOCK_SIZE ? FBytesPerSector : IN_DESIGN_FILE_BLOCK_SIZE;
}

// The sectors of a page after its first, already checked through the look-ahead.
Cardinal TAdobeInDesignDocument::SkipAfterPage() const {
  return FBytesPerSector >= IN_DESIGN_FILE_BLOCK_SIZE ? 0
                                                       : (IN_DESIGN_FILE_BLOCK_SIZE - FBytesPerSector) / FBytesPerSector;
}

void TAdobeInDesignDocument::DropFile(TRawItem& Item) {
  const UInt64 Tail = (UInt64(FCurFileTailSize) + IN_DESIGN_FILE_BLOCK_SIZE - 1) / IN_DESIGN_FILE_BLOCK_SIZE *
                      IN_DESIGN_FILE_BLOCK_SIZE;
  FTempRL = {0, FCurFileStartSector, FBytesPerSector ? FCurFileBodySize / FBytesPerSector : 0};
  Item.Kind = rikRunListAndLength;
  Item.Beginning = FCurFileStartSector;
  Item.FileSize = Int64(FCurFileBodySizeTotal) + Int64(Tail);
  Item.RunsCount = 1;
  Item.RunList = &FTempRL;
  FParsingFile = false;
}

void TAdobeInDesignDocument::StartAtMasterPage(const TCheckerInData& InData, TCheckerOutData& OutData) {
  if (!Has(InData, 0, MasterPagePages + 4)) return;
  const Cardinal Pages = L(InData, MasterPagePages);
  const UInt64 Total = UInt64(Pages) * IN_DESIGN_FILE_BLOCK_SIZE;
  const bool Odd = InData.Buffer[MasterPageSequence] & 1;
  // The total must fit the 32-bit size fields, which allows at most 1048575 pages, and must not
  // exceed the sectors of the disk.
  if (Pages == 0 || Total > 0xFFFFFFFF ||
      UInt64(InData.DiskSectorsCount) < (Total + InData.BytesPerSector - 1) / InData.BytesPerSector)
    return;
  if (FParsingFile) {
    // A body of exactly one page means that only the odd master page has been counted. An even one
    // with the same total therefore continues this file instead of starting another.
    if (FCurFileBodySize == IN_DESIGN_FILE_BLOCK_SIZE && !Odd && Total == FCurFileBodySizeTotal) {
      // The second master page of the file in progress.
      FCurFileBodySize += PageOrSector();
      FSkipSectors = SkipAfterPage();
      OutData.WantNextSector = true;
      return;
    }
    // The old file is reported before the fields below are overwritten, since DropFile reads them.
    DropFile(OutData.Item);
    OutData.ItemRecognized = true;
  }
  const Cardinal SectorsPerPage = IN_DESIGN_FILE_BLOCK_SIZE / InData.BytesPerSector;
  if (Odd) {
    FCurFileStartSector = InData.Sector;
    // With 8192-byte sectors both master pages lie in this sector, so the body starts at 8192
    // rather than 4096.
    FCurFileBodySize = PageOrSector();
  } else {
    // The second master page: the file began one page earlier.
    if (InData.BytesPerSector > IN_DESIGN_FILE_BLOCK_SIZE || InData.Sector < SectorsPerPage) return;
    FCurFileStartSector = InData.Sector - SectorsPerPage;
    FCurFileBodySize = 2 * IN_DESIGN_FILE_BLOCK_SIZE;
  }
  FCurFileBodySizeTotal = Cardinal(Total);
  FSkipSectors = SkipAfterPage();
  FParsingFile = true;
  FBytesInBuffer = 0;
  FCurFileTailSize = 0;
  OutData.WantNextSector = true;
}

void TAdobeInDesignDocument::WalkPages(const TCheckerInData& InData, TCheckerOutData& OutData) {
  const Cardinal BPS = InData.BytesPerSector;
  const UInt64 Available = InData.BufferSize > 0 ? UInt64(InData.BufferSize) : 0;
  const auto Drop = [&] {
    DropFile(OutData.Item);
    OutData.ItemRecognized = true;
    OutData.WantNextSector = false;
  };
  UInt64 Pos = 0;
  while (Pos < BPS) {
    // The body is complete, so this position can only hold the object stream. Without its GUID, or
    // with a length that is too large for the limit or the disk, the tail stays 0.
    if (FCurFileBodySize >= FCurFileBodySizeTotal) {
      if (BytesAre(InData, Pos, InDesignObjectStreamGUID, 16) && Has(InData, Pos + 24, 4)) {
        const Cardinal Length = L(InData, Pos + 24);
        const bool Fits = (UInt64(Length) + FCurFileBodySize) / BPS <= UInt64(InData.DiskSectorsCount);
        FCurFileTailSize = Length <= MaxObjectStreamSize && Fits ? Length : 0;
      }
      Drop();
      return;
    }
    // Once gathering has begun it must go on, even if this look-ahead is long enough, because the
    // page started in an earlier sector. The std::min keeps the unsigned subtraction from wrapping
    // when Pos lies past the data.
    if (FBytesInBuffer > 0 || Available - std::min(Pos, Available) < IN_DESIGN_FILE_BLOCK_SIZE) {
      // A page that the look-ahead does not hold whole is gathered sector by sector.
      const Cardinal Count = std::min<Cardinal>(BPS, IN_DESIGN_FILE_BLOCK_SIZE - Cardinal(FBytesInBuffer));
      if (BPS > IN_DESIGN_FILE_BLOCK_SIZE || !Has(InData, Pos, Count)) {
        Drop();
        return;
      }
      std::memcpy(reinterpret_cast<Byte*>(FBuffer.get()) + FBytesInBuffer, InData.Buffer + Pos, Count);
      FBytesInBuffer += Integer(Count);
      if (Cardinal(FBytesInBuffer) == IN_DESIGN_FILE_BLOCK_SIZE) {
        FBytesInBuffer = 0;
        if (!IsInDesignClusterValid(reinterpret_cast<const Byte*>(FBuffer.get()))) {
          Drop();
          return;
        }
        FCurFileBodySize += IN_DESIGN_FILE_BLOCK_SIZE;
      }
      OutData.WantNextSector = true;
      Pos += BPS;
      continue;
    }
    if (!IsInDesignClusterValid(InData.Buffer + Pos)) {
      Drop();
      return;
    }
    FCurFileBodySize += IN_DESIGN_FILE_BLOCK_SIZE;
    OutData.WantNextSector = true;
    Pos += IN_DESIGN_FILE_BLOCK_SIZE;
    // The whole page was checked from its first sector, so with 512-byte sectors the next seven
    // calls only count down. Sectors of 4096 bytes or more skip nothing, and larger ones go round
    // the loop for their next page.
    FSkipSectors = SkipAfterPage();
  }
}

void TAdobeInDesignDocument::CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) {
  OutData.ItemRecognized = false;
  if (!InData.Buffer || InData.BufferSize <= 0 || InData.BytesPerSector == 0) return;
  // Finalize may have released the buffer, so it is created again here.
  if (!FBuffer) FBuffer = std::make_unique<TInDesignCluster>();
  FBytesPerSector = InData.BytesPerSector;
  if (First) {
    OutData.WantNextSector = false;
    StartAtMasterPage(InData, OutData);
    return;
  }
  if (!FParsingFile) return;
  if (FSkipSectors > 0) {
    --FSkipSectors;
    OutData.WantNextSector = true;
    return;
  }
  WalkPages(InData, OutData);
}

// Returns true once for a file still in progress. The buffer is kept on that call and freed by one
// that finds nothing to report.
bool TAdobeInDesignDocument::Finalize(TRawItem& Item) {
  if (FParsingFile) {
    DropFile(Item);
    return true;
  }
  FBuffer.reset();
  return false;
}

void RegisterRInDesign() {
  RegisterRawFileChecker(std::make_unique<TAdobeInDesignDocument>());
  RegisterRawFileChecker(std::make_unique<TAdobeInDesignLibrary>());
  RegisterRawFileChecker(std::make_unique<TAdobeInDesignBook>());
}

}  // namespace kw
