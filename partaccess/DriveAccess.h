// The drive table and sector I/O on its rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kw::tessivar {

constexpr uint32_t kSectorSize = 512;

// One row of the drive table; the row index is the drive id of every export.
struct tag_localdriveinfo {
  int32_t iIndex = 0;
  uint8_t iObjectType = 0;  // 1 physical drive, 2 logical drive, 3 partition
  char oExtName[100] = {};  // display name
  char oIntName[100] = {};  // device (or image file) opened for sector I/O; a partition row names its drive
  char oDriveKey[100] = {}; // identification text
  int32_t iStatus = 1;
  uint64_t iOffset = 0;     // a partition's first byte on its drive
  uint64_t iLength = 0;     // size in bytes
  uint8_t bFlag = 0;
  // Linux additions: the sysfs name of the whole disk ("" for image rows) and its logical sector size.
  char oSysName[64] = {};
  uint32_t iLogicalSectorSize = 0;
};

// One opened drive.
struct tag_driveinfo {
  char name[100] = {};
  int handle = -1;
  uint64_t iSizeBytes = 0;
  uint64_t iLastCylinder = 0;
  uint64_t iLastHead = 0;
  uint64_t iSectorsPerTrack = 0;
  uint32_t iBytesPerSector = kSectorSize;
  uint64_t iSizeSectors = 0;
  uint64_t iCurrentSector = 0;
  int32_t iProgress = 0;
};

struct ChsTriple {
  uint64_t Cylinder = 0, Head = 0, Sector = 0;
};

// Drive table access. Initialize fills it once from the machine's block devices.
[[nodiscard]] bool Initialize(int32_t depth);
bool AddObjectInfo(const tag_localdriveinfo& row);
size_t DriveCount();
const tag_localdriveinfo* DriveRow(int64_t id);
void ClearDriveTable();  // for the library's unload and for tests

// Kept for the trace: reads use buffers of their own, so there is nothing to align.
void AllignBuffer(int32_t depth);

// Opens a row's device: read-only unless writable is asked. Refuses devices whose logical sector is
// not 512 bytes, since every sector number of the library counts 512-byte sectors. why gets the reason.
int OpenDriveRow(const tag_localdriveinfo& row, bool writable, std::string& why, bool* sectorSizeRefused = nullptr);

[[nodiscard]] bool InitDriveInfo(int32_t depth, int32_t id, tag_driveinfo* d);
void CloseDriveInfo(int32_t depth, tag_driveinfo* d);
uint64_t GetDriveSize(const tag_driveinfo* d);
[[nodiscard]] bool MoveHeadsTo(int32_t depth, tag_driveinfo* d, uint64_t sector);
// Reads four sectors at the current sector into out (2,048 bytes).
[[nodiscard]] bool ReadBlocks(int32_t depth, tag_driveinfo* d, uint8_t* out);
[[nodiscard]] bool ReadSectors(int32_t depth, tag_driveinfo* d, uint64_t start, uint64_t count, uint8_t* out);
// Positioned read and write of whole 512-byte sectors on an open descriptor.
[[nodiscard]] bool ReadSectorsAt(int fd, uint64_t start, uint64_t count, uint8_t* out);
[[nodiscard]] bool WriteSectors(int fd, uint64_t start, uint64_t count, const uint8_t* data);

uint64_t ChsToLba(uint32_t c, int32_t h, int32_t s, const tag_driveinfo* d);
void LbaToChs(const tag_driveinfo* d, uint64_t x, ChsTriple* out);
int FormatSizeText(const uint64_t* size, char* buffer, int length);
std::string FormatSizeText(uint64_t size);

// Reads one sector of a row with the texts of the exports.
[[nodiscard]] bool ReadHddSector(int32_t id, uint64_t sector, uint8_t* out, char* msg, int32_t capacity);

}  // namespace kw::tessivar
