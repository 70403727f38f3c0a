// Command layer for CD and DVD drives over the SCSI sender: identification, capabilities, media state,
// table of contents, raw sector reads, capacities, mode pages, writing, blanking, cache flush and tray.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kw::tessivar {

// Capability bits from the CD capabilities and mechanical status mode page (0x2A).
enum : uint32_t {
  kCapDvdRamRead = 0x001,
  kCapDvdRRead = 0x002,
  kCapDvdRomRead = 0x004,
  kCapCdRRead = 0x008,
  kCapCdRwRead = 0x010,
  kCapDvdRamWrite = 0x020,
  kCapDvdRWrite = 0x040,
  kCapCdRWrite = 0x080,
  kCapCdRwWrite = 0x100,
  kCapMethod2 = 0x200,
  kCapMultiSession = 0x400,
};

// One optical drive.
struct tag_sptidriveinfo {
  uint32_t capabilities = 0;
  char letter = 0;          // unused on this system: drives are named by their device node
  char root[16] = {};       // device node name, such as "sr0"
  char vendor[50] = {};
  char product[50] = {};
  char revision[50] = {};
  uint8_t flags[2] = {};
  uint32_t value = 0;
  int handle = -1;          // open device, -1 when closed
  char device[64] = {};     // device path, such as "/dev/sr0"
};

constexpr uint32_t kRawBlockSize = 2838;     // sync, headers, user data, EDC and ECC as READ CD returns them
constexpr uint32_t kReadCdBufferSize = 4096;

// Every command goes through this sender; tests replace it to see the command blocks and give answers.
using OpticalSender = std::function<bool(int fd, const uint8_t cdb[16], void* data, uint32_t length,
                                         uint8_t direction, bool checkSense)>;
void SetOpticalSender(OpticalSender sender);  // an empty sender restores SendSptiCommand

// Status lines of the discovery routines.
std::string OpticalInquiryLog();
void ClearOpticalInquiryLog();

// Capability bits from a MODE SENSE(10) answer holding page 0x2A (8-byte header first).
uint32_t ParseCapabilitiesPage(const uint8_t* answer, uint32_t length);

[[nodiscard]] bool GetOpticalDriveInfo(const char* device, tag_sptidriveinfo* info);
[[nodiscard]] bool GetDriveCapability(const char* device, tag_sptidriveinfo* info);
// Calls back with every optical drive that identifies itself; sysBlock is the folder of block devices.
bool SCSI_InquiryDrives(const std::function<void(tag_sptidriveinfo*)>& callback,
                        const char* sysBlock = "/sys/block");
bool SCSI_GetDriveState(int fd, uint32_t* state);
bool SCSI_GetMediaInfo(int fd, void* buffer, uint32_t length);
// Reads count raw blocks from start, one READ CD each, into out (count x 2,048 bytes of user data).
bool SCSI_ReadBlock(int32_t depth, int fd, uint32_t start, uint32_t count, uint8_t* out);
bool SCSI_GetFeaturesList(int32_t depth, int fd, bool current, void* buffer, uint32_t length);
bool SCSI_GetMeidaCapacity(int32_t depth, int fd, void* buffer, uint32_t length);
bool SCSI_GetMeidaInformation(int32_t depth, int fd, void* buffer, uint32_t length);
bool SCSI_ModeSense(int32_t depth, int fd, uint8_t pageControl, uint8_t pageCode, void* buffer, uint32_t length);
bool SCSI_ModeSelect(int32_t depth, int fd, void* buffer, uint32_t length);
bool SCSI_FlashCacheBuffers(int32_t depth, int fd);
bool SCSI_Write(int32_t depth, int fd, uint32_t start, const void* buffer, uint16_t count, uint32_t sectorType);
bool SCSI_BlankMedia(int32_t depth, int fd);
bool SCSI_RequestSense(int32_t depth, int fd, void* buffer, uint8_t length);
bool SCSI_TrayControl(int32_t depth, int fd, bool eject);
bool SCSI_ReadMediaCapacity(int32_t depth, int fd, uint32_t* blocks);

// User data of one raw block by its sector mode: false for mode 3.
bool RawBlockUserData(const uint8_t* raw, uint8_t* out);
// Largest block count of a READ FORMAT CAPACITIES answer, or that of an unformatted medium.
[[nodiscard]] bool ParseFormatCapacities(const uint8_t* answer, uint32_t length, uint32_t* blocks);

}  // namespace kw::tessivar
