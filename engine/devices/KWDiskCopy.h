// A copy of a range of a disk kept from sector 0 of a carrier (a drive or an opened disk image): a
// signed header sector, then the copied sectors masked with a fixed table, one of them possibly kept
// compressed in the header. Read only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/foundation/KWBaseClasses.h"

namespace kw {

inline constexpr Word DISK_COPY_VERSION = 1;
inline constexpr Cardinal DISK_COPY_COMPRESSED_MAX = 371;  // bytes of CompressedSectorData in the header
extern const uint8_t DiskCopySignature[16];
// The fixed mask of the data sectors (128 words).
extern const std::array<uint32_t, 128> SectorMask;

#pragma pack(push, 1)
struct TDiskCopyHeader {
  uint8_t HeaderGUID[16];
  TGUID DiskCopyGUID;
  Word Version;
  Byte Complete;
  char DiskFriendlyName[64];
  Int64 DiskSectorsCount;
  Cardinal DiskHeads;
  Cardinal DiskSectorsPerTrack;
  Int64 StartSector;
  Int64 SectorsCount;
  Int64 CompressedSector;
  Word CompressedSectorSize;
  Byte CompressedSectorData[DISK_COPY_COMPRESSED_MAX];
};
#pragma pack(pop)
static_assert(sizeof(TDiskCopyHeader) == 512);

class TST_DiskCopy : public TStaticTree {
public:
  static const TStaticClass Class;
  explicit TST_DiskCopy(TStaticTree* Owner = nullptr) : TStaticTree(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

  // Reads and checks the header on the carrier. A CompressedSectorSize above the 371 bytes the header
  // holds is refused.
  // Refusal, when given, names the header check that failed.
  [[nodiscard]] bool Initialize(TDrives* Drives, Integer ParentDiskIndex, std::string* Refusal = nullptr);
  [[nodiscard]] bool ReadSectors(Int64 Sector, Cardinal Count, void* Buffer, bool* pCancel);
  static void UnmaskSector(std::span<uint8_t, 512> Sector);

  const std::string& FriendlyName() const { return FFriendlyName; }
  Int64 SectorsCount() const { return FSectorsCount; }
  Int64 DataStartSector() const { return FDataStartSector; }
  Int64 DataSectorsCount() const { return FDataSectorsCount; }
  Cardinal C() const { return FC; }
  Cardinal H() const { return FH; }
  Cardinal S() const { return FS; }
  const TGUID& DiskCopyGUID() const { return FDiskCopyGUID; }
  bool ParentDiskAssigned() const { return FParentDiskAssigned; }
  Integer ParentDiskIndex() const { return FParentDiskIndex; }
  const std::string& LastReadError() const { return FLastReadError; }
  Int64 LastReadErrorSector() const { return FLastReadErrorSector; }

  Integer InternalIndex = -1;
  bool ValidMBR = false;
  Cardinal Signature = 0;
  TDynamicInfo DynInfo;

private:
  bool TransferSectors(Int64 CarrierSector, Cardinal Count, uint8_t* Buffer, bool* pCancel);
  bool Fail(const std::string& Text, Int64 Sector);

  std::unique_ptr<TDiskCopyHeader> FHeader;
  std::string FFriendlyName;
  Int64 FSectorsCount = 0;
  Int64 FDataStartSector = 0;
  Int64 FDataSectorsCount = 0;
  Cardinal FC = 0, FH = 0, FS = 0;
  TGUID FDiskCopyGUID{};
  bool FParentDiskAssigned = false;
  Integer FParentDiskIndex = -1;
  TDrives* FDrives = nullptr;
  bool FHasCompressedSector = false;
  Int64 FUpperSector = 0;
  std::string FLastReadError;
  Int64 FLastReadErrorSector = 0;
};

// Whether a carrier's sector 0 begins with the disk-copy signature.
bool HasDiskCopySignature(std::span<const uint8_t> Sector0);

void RegisterKWDiskCopy();
void UnregisterKWDiskCopy();

}  // namespace kw
