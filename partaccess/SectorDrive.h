// One opened drive as the search, undo and boot-record modules see it: sectors at explicit positions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kw::tessivar {

class ISectorDrive {
 public:
  virtual ~ISectorDrive() = default;
  virtual std::string DriveText() const = 0;  // "%s, [%s]": display name and size text
  virtual uint64_t SizeInSectors() const = 0;
  virtual uint64_t LastHead() const { return 254; }
  virtual uint64_t SectorsPerTrack() const { return 63; }
  // Whole 512-byte sectors; false on an I/O error or a short transfer.
  [[nodiscard]] virtual bool ReadSectors(uint64_t iStart, uint64_t iCount, uint8_t* pOut) = 0;
  [[nodiscard]] virtual bool WriteSectors(uint64_t iStart, uint64_t iCount, const uint8_t* pData) = 0;
};

// Opens a row of the drive table: read-only unless bWritable. Null with the reason in sWhy, and
// bRefused set when the device was refused for its sector size (its own message for the caller).
std::unique_ptr<ISectorDrive> OpenRowDrive(int32_t iDriveId, bool bWritable, std::string& sWhy,
                                           bool* pRefused = nullptr);

}  // namespace kw::tessivar
