/*
 * Builds SCSI and MMC command blocks for CD and DVD drives and hands them to one replaceable
 * sender, which falls back to SendSptiCommand. Discovery lists the kernel's sr devices, opens each
 * for an inquiry and again for a capabilities query, and passes those that answer both to a
 * callback, logging its progress. The other routines work on a descriptor the caller has opened
 * and keeps. Public command routines run inside a wrapper that turns exceptions into false, and
 * the two parsers for capabilities and format capacities work on plain byte buffers. The sender
 * and the log are process-wide state, each behind its own mutex.
 */
#include "partaccess/OpticalDrive.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "partaccess/LogTrace.h"
#include "partaccess/Spti.h"

namespace kw::tessivar {

namespace {

std::mutex g_senderLock;
OpticalSender g_sender;  // empty: SendSptiCommand

std::mutex g_logLock;
std::string g_oInquiryLog;

void AppendLog(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_logLock);
  g_oInquiryLog += text;
}

// Copies the sender under the lock but calls it after the lock is released, so a slow command does
// not hold up SetOpticalSender and a sender may replace itself without deadlock.
bool Send(int fd, const uint8_t cdb[16], void* data, uint32_t length, uint8_t direction, bool checkSense) {
  OpticalSender sender;
  {
    std::lock_guard<std::mutex> lock(g_senderLock);
    sender = g_sender;
  }
  if (sender) return sender(fd, cdb, data, length, direction, checkSense);
  return SendSptiCommand(fd, cdb, data, length, direction, checkSense);
}

void PutBe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t GetBe32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Allocation lengths are 16 bits wide.
uint32_t Cap16(uint32_t length) { return std::min<uint32_t>(length, 65535); }

// A failed command of the identification and reading routines leaves the drive seeking back to block 0.
bool SeekAfterFailure(int fd, bool ok) {
  if (!ok) {
    uint8_t cdb[16] = {0x2B};
    // Goes straight to Send and drops the result: the caller still gets the outcome of its own
    // command, and a failing seek cannot trigger another.
    Send(fd, cdb, nullptr, 0, kNoData, false);
  }
  return ok;
}

// Runs a public routine; an exception is reported and gives false.
template <class F>
bool Guarded(const char* name, F&& body) {
  try {
    return body();
  } catch (...) {
    // Nothing is rethrown, so callers see an exception as an ordinary false.
    ReportException("Exception at:", name, 0, 0);
  }
  return false;
}

// An open handle is kept as it is and device is then not looked at. Otherwise the path and its
// last component are stored, so "/dev/sr0" gives root "sr0"; both are cut to fit their arrays.
bool OpenIfClosed(const char* device, tag_sptidriveinfo* info) {
  if (info->handle >= 0) return true;
  // O_NONBLOCK lets the open succeed with no disc in the drive, which identification needs.
  info->handle = open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (info->handle < 0) {
    AppendLog("GetDriveInfo: Can't get handle. \n");
    return false;
  }
  snprintf(info->device, sizeof info->device, "%s", device);
  const char* base = strrchr(device, '/');
  snprintf(info->root, sizeof info->root, "%s", base ? base + 1 : device);
  return true;
}

// Setting -1 makes a second call harmless and lets OpenIfClosed open the device again.
void CloseHandle(tag_sptidriveinfo* info) {
  if (info->handle >= 0) close(info->handle);
  info->handle = -1;
}

// The target needs n + 1 bytes. Padding spaces in the drive's answer are kept.
void CopyField(char* to, const uint8_t* from, size_t n) {
  memcpy(to, from, n);
  to[n] = '\0';
}

}  // namespace

void SetOpticalSender(OpticalSender sender) {
  std::lock_guard<std::mutex> lock(g_senderLock);
  g_sender = std::move(sender);
}

// Returns a copy, so the text stays valid while other threads append or clear.
std::string OpticalInquiryLog() {
  std::lock_guard<std::mutex> lock(g_logLock);
  return g_oInquiryLog;
}

void ClearOpticalInquiryLog() {
  std::lock_guard<std::mutex> lock(g_logLock);
  g_oInquiryLog.clear();
}

// Gives 0 both for an answer too short to hold the page and for a drive with none of the listed
// capabilities.
uint32_t ParseCapabilitiesPage(const uint8_t* answer, uint32_t length) {
  if (length < 8) return 0;
  // With 8 bytes of block descriptors the page starts at 16, and the bytes tested are 18, 19 and
  // 20.
  const uint32_t page = 8 + ((uint32_t(answer[6]) << 8) | answer[7]);  // after the block descriptors
  // Byte page + 4 is the last one read, so page + 5 bytes must be there: in a 512-byte answer the
  // page may start at 507 at the latest.
  if (page + 5 > length) return 0;
  const uint8_t b2 = answer[page + 2], b3 = answer[page + 3], b4 = answer[page + 4];
  struct Bit {
    uint8_t Byte, Mask;
    uint32_t Cap;
  };
  static constexpr Bit kBits[] = {
      {2, 0x20, kCapDvdRamRead}, {2, 0x10, kCapDvdRRead},   {2, 0x08, kCapDvdRomRead},  {2, 0x01, kCapCdRRead},
      {2, 0x02, kCapCdRwRead},   {4, 0x04, kCapCdRwRead},   {3, 0x20, kCapDvdRamWrite}, {3, 0x10, kCapDvdRWrite},
      {3, 0x01, kCapCdRWrite},   {3, 0x02, kCapCdRwWrite},  {2, 0x04, kCapMethod2},     {4, 0x40, kCapMultiSession},
  };
  uint32_t caps = 0;
  for (const Bit& bit : kBits) {
    const uint8_t value = bit.Byte == 2 ? b2 : bit.Byte == 3 ? b3 : b4;
    if (value & bit.Mask) caps |= bit.Cap;
  }
  return caps;
}

bool GetOpticalDriveInfo(const char* device, tag_sptidriveinfo* info) {
  return Guarded("GetDriveInfo", [&] {
    if (!OpenIfClosed(device, info)) return false;
    uint8_t answer[512] = {};
    uint8_t cdb[16] = {0x12};
    // The allocation length of this command is a single byte here, so 255 is the most it can ask
    // for; the buffer is larger.
    cdb[4] = 255;
    const bool ok = SeekAfterFailure(info->handle, Send(info->handle, cdb, answer, sizeof answer, kDataIn, false));
    if (ok) {
      CopyField(info->vendor, answer + 8, 8);
      CopyField(info->product, answer + 16, 16);
      CopyField(info->revision, answer + 32, 4);
    }
    info->flags[0] = info->flags[1] = 0;
    // Closes the handle on success and on failure, even one that was open on entry, so
    // GetDriveCapability opens the device anew.
    CloseHandle(info);
    return ok;
  });
}

bool GetDriveCapability(const char* device, tag_sptidriveinfo* info) {
  return Guarded("GetDriveCapability", [&] {
    if (!OpenIfClosed(device, info)) return false;
    uint8_t answer[512] = {};
    uint8_t cdb[16] = {0x5A};
    cdb[2] = 0x80 | 0x2A;  // default values of the capabilities page
    PutBe16(cdb + 7, 256);
    const bool ok = SeekAfterFailure(info->handle, Send(info->handle, cdb, answer, sizeof answer, kDataIn, false));
    // The length passed is that of the buffer, not of the data received; the buffer starts zeroed,
    // so bytes the drive did not send count as absent capabilities.
    if (ok) info->capabilities = ParseCapabilitiesPage(answer, sizeof answer);
    info->value = 0;
    info->flags[0] = info->flags[1] = 0;
    CloseHandle(info);
    return ok;
  });
}

// Returns true even when no drive is found, the folder cannot be opened or an exception was
// caught; the callback and the log tell the outcome.
bool SCSI_InquiryDrives(const std::function<void(tag_sptidriveinfo*)>& callback, const char* sysBlock) {
  Guarded("SCSI_InquiryDrives", [&] {
    AppendLog("Inquiry drives.\n");
    std::vector<std::string> names;
    if (DIR* dir = opendir(sysBlock)) {
      while (const dirent* e = readdir(dir))
        if (strncmp(e->d_name, "sr", 2) == 0) names.emplace_back(e->d_name);
      closedir(dir);
    }
    // Directory order is not defined, so sorting makes the callback order repeatable. It compares
    // text: sr10 comes before sr2.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string device = "/dev/" + name;
      AppendLog("Detected drive: " + device + "\n");
      // Lives for one pass of the loop, so a callback must copy what it wants to keep.
      tag_sptidriveinfo info{};
      const bool identified = GetOpticalDriveInfo(device.c_str(), &info);
      if (!identified) AppendLog("GetDriveInfo failed for " + device + "\n");
      // Runs even after a failed identification, so the log shows the result of both queries.
      const bool capable = GetDriveCapability(device.c_str(), &info);
      if (!capable) AppendLog("GetDriveCapability failed for " + device + "\n");
      if (identified && capable) {
        if (callback)
          callback(&info);
        else
          AppendLog("Can't send the drive info \n");
      }
    }
    return true;
  });
  return true;
}

// False means a negative descriptor or an exception; a command the drive rejects still returns
// true with state 0.
bool SCSI_GetDriveState(int fd, uint32_t* state) {
  return Guarded("SCSI_GetDriveState", [&] {
    if (fd < 0) return false;
    uint8_t answer[256] = {};
    uint8_t cdb[16] = {0x4A};
    cdb[1] = 1;     // polled
    cdb[4] = 0x10;  // media class
    PutBe16(cdb + 7, sizeof answer);
    // No answer, or one of another class, reports state 0 (no media event).
    *state = 0;
    // The answer counts only if the drive supports the media class (bit 4 of byte 3), has an event
    // to report (top bit of byte 2 clear) and reports class 4. Bytes 2, 3 and 5 of 0x04, 0x10 and
    // 0x02 give state 2.
    if (SeekAfterFailure(fd, Send(fd, cdb, answer, sizeof answer, kDataIn, false)) && (answer[3] & 0x10) &&
        !(answer[2] & 0x80) && (answer[2] & 0x0F) == 4)
      *state = answer[5];
    return true;
  });
}

bool SCSI_GetMediaInfo(int fd, void* buffer, uint32_t length) {
  return Guarded("SCSI_GetMediaInfo", [&] {
    if (fd < 0) return false;
    // The capped value goes into both the command block and the sender's length, so the two agree:
    // 70,000 becomes 65,535 in both.
    length = Cap16(length);
    uint8_t cdb[16] = {0x43};
    cdb[1] = 2;  // MSF
    cdb[2] = 2;  // full TOC
    PutBe16(cdb + 7, length);
    return SeekAfterFailure(fd, Send(fd, cdb, buffer, length, kDataIn, false));
  });
}

bool RawBlockUserData(const uint8_t* raw, uint8_t* out) {
  // Byte 15 follows 12 sync bytes and a 3-byte address; the mask drops its upper bits.
  const uint8_t mode = raw[15] & 3;
  if (mode == 3) return false;
  // Mode 2 has an 8-byte subheader after the 16 bytes of sync and header, so its data starts at
  // 24. The copy reads up to raw byte 2,072, and out needs 2,048 bytes.
  memcpy(out, raw + (mode == 2 ? 24 : 16), 2048);
  return true;
}

bool SCSI_ReadBlock(int32_t depth, int fd, uint32_t start, uint32_t count, uint8_t* out) {
  CallTracer tracer(&depth, "SCSI_ReadBlock");
  return Guarded("SCSI_ReadBlock", [&] {
    if (fd < 0) {
      LogPrintf(depth | kTraceForce, "Invalid handle to the drive. \n");
      return false;
    }
    // One raw block per command: a raw block nearly fills the work buffer.
    for (uint32_t k = 0; k < count; ++k) {
      uint8_t work[kReadCdBufferSize];
      // Bytes the sender leaves unfilled read as 0xAA, not as stack leftovers.
      memset(work, 0xAA, sizeof work);
      uint8_t cdb[16] = {0xBE};
      PutBe32(cdb + 2, start + k);
      PutBe16(cdb + 7, 1);
      cdb[9] = 0xF8;  // sync, headers, user data, EDC and ECC
      if (!SeekAfterFailure(fd, Send(fd, cdb, work, kRawBlockSize, kDataIn, true))) {
        // Blanks the failed block and those after it, while earlier ones stay: failing at k = 2 of
        // 5 zeroes 6,144 bytes from offset 4,096.
        memset(out + size_t(k) * 2048, 0, size_t(count - k) * 2048);
        return false;
      }
      if (!RawBlockUserData(work, out + size_t(k) * 2048)) return false;
    }
    return true;
  });
}

bool SCSI_GetFeaturesList(int32_t depth, int fd, bool current, void* buffer, uint32_t length) {
  CallTracer tracer(&depth, "SCSI_GetFeaturesList");
  return Guarded("SCSI_GetFeaturesList", [&] {
    if (fd < 0) {
      LogPrintf(depth | kTraceForce, "Invalid handle to the dirve. \n");
      return false;
    }
    length = Cap16(length);
    uint8_t cdb[16] = {0x46};
    // 1 limits the list to features that are current, 0 asks for all the drive supports.
    cdb[1] = current ? 1 : 0;
    PutBe16(cdb + 7, length);
    return Send(fd, cdb, buffer, length, kDataIn, false);
  });
}

// The command block has no allocation length, so length goes to the sender alone and needs no
// 16-bit cap.
bool SCSI_GetMeidaCapacity(int32_t depth, int fd, void* buffer, uint32_t length) {
  CallTracer tracer(&depth, "SCSI_GetMeidaCapacity");
  return Guarded("SCSI_GetMeidaCapacity", [&] {
    uint8_t cdb[16] = {0x25};
    return Send(fd, cdb, buffer, length, kDataIn, true);
  });
}

bool SCSI_GetMeidaInformation(int32_t depth, int fd, void* buffer, uint32_t length) {
  CallTracer tracer(&depth, "SCSI_GetMeidaInformation");
  return Guarded("SCSI_GetMeidaInformation", [&] {
    length = Cap16(length);
    uint8_t cdb[16] = {0x51};
    PutBe16(cdb + 7, length);
    return Send(fd, cdb, buffer, length, kDataIn, true);
  });
}

bool SCSI_ModeSense(int32_t depth, int fd, uint8_t pageControl, uint8_t pageCode, void* buffer, uint32_t length) {
  CallTracer tracer(&depth, "SCSI_ModeSense");
  return Guarded("SCSI_ModeSense", [&] {
    length = Cap16(length);
    uint8_t cdb[16] = {0x5A};
    // Page control fills the top two bits and the page code the low six, so they must stay within
    // 0..3 and 0..63. Control 2 with page 0x2A gives 0xAA, the byte GetDriveCapability sends.
    cdb[2] = uint8_t(pageControl * 64 + pageCode);
    PutBe16(cdb + 7, length);
    return Send(fd, cdb, buffer, length, kDataIn, true);
  });
}

bool SCSI_ModeSelect(int32_t depth, int fd, void* buffer, uint32_t length) {
  CallTracer tracer(&depth, "SCSI_ModeSelect");
  return Guarded("SCSI_ModeSelect", [&] {
    length = Cap16(length);
    uint8_t cdb[16] = {0x55};
    cdb[1] = 0x10;  // page format
    PutBe16(cdb + 7, length);
    return Send(fd, cdb, buffer, length, kDataOut, true);
  });
}

bool SCSI_FlashCacheBuffers(int32_t depth, int fd) {
  CallTracer tracer(&depth, "SCSI_FlashCacheBuffers");
  return Guarded("SCSI_FlashCacheBuffers", [&] {
    // Start and block count left at zero cover the whole medium, and with the immediate bit clear
    // the command ends only when the cache is written.
    uint8_t cdb[16] = {0x35};
    return Send(fd, cdb, nullptr, 0, kNoData, false);
  });
}

bool SCSI_Write(int32_t depth, int fd, uint32_t start, const void* buffer, uint16_t count, uint32_t sectorType) {
  CallTracer tracer(&depth, "SCSI_Write");
  return Guarded("SCSI_Write", [&] {
    // Sets only the transfer size; the command block does not carry the sector type. 16 blocks of
    // type 1 make 32,768 bytes.
    const uint32_t blockSize = sectorType == 0 ? 2352 : sectorType <= 2 ? 2048 : sectorType == 3 ? 2448 : 1;
    uint8_t cdb[16] = {0x2A};
    PutBe32(cdb + 2, start);
    PutBe16(cdb + 7, count);
    return Send(fd, cdb, const_cast<void*>(buffer), uint32_t(count) * blockSize, kDataOut, false);
  });
}

// With the immediate bit set, true means the drive accepted the command, not that blanking is
// complete.
bool SCSI_BlankMedia(int32_t depth, int fd) {
  CallTracer tracer(&depth, "SCSI_BlankMedia");
  return Guarded("SCSI_BlankMedia", [&] {
    uint8_t cdb[16] = {0xA1};
    cdb[1] = 0x11;  // immediate, minimal blank
    return Send(fd, cdb, nullptr, 0, kNoData, false);
  });
}

bool SCSI_RequestSense(int32_t depth, int fd, void*, uint8_t length) {
  CallTracer tracer(&depth, "SCSI_RequestSense");
  return Guarded("SCSI_RequestSense", [&] {
    uint8_t cdb[16] = {0x03};
    cdb[4] = length;
    return Send(fd, cdb, nullptr, 0, kNoData, false);
  });
}

bool SCSI_TrayControl(int32_t depth, int fd, bool eject) {
  CallTracer tracer(&depth, "SCSI_TrayControl");
  return Guarded("SCSI_TrayControl", [&] {
    uint8_t cdb[16] = {0x1B};
    cdb[4] = uint8_t(1 * 2 + (eject ? 0 : 1));  // load/eject with start 0 ejects, start 1 loads
    return Send(fd, cdb, nullptr, 0, kNoData, false);
  });
}

// An answer without descriptors succeeds with 0 blocks; one shorter than its 4-byte header fails
// and leaves *blocks alone.
bool ParseFormatCapacities(const uint8_t* answer, uint32_t length, uint32_t* blocks) {
  if (length < 4) return false;
  // Byte 3 is the length of the descriptor list, cut to the buffer. A value of 16 gives end 20, so
  // descriptors at 4 and 12 are read; a partial one at the end is ignored.
  const uint32_t end = std::min<uint32_t>(length, 4 + answer[3]);
  uint32_t best = 0;
  for (uint32_t at = 4; at + 8 <= end; at += 8) {
    const uint32_t n = GetBe32(answer + at);
    // Type 1 marks an unformatted medium: its count wins at once, even over a larger one seen
    // earlier.
    if (answer[at + 4] == 1) {
      best = n;
      break;
    }
    best = std::max(best, n);
  }
  *blocks = best;
  return true;
}

// blocks may be null to test only whether the drive answers; it is written on success alone.
bool SCSI_ReadMediaCapacity(int32_t depth, int fd, uint32_t* blocks) {
  CallTracer tracer(&depth, "SCSI_ReadMediaCapacity");
  return Guarded("SCSI_ReadMediaCapacity", [&] {
    uint8_t answer[256] = {};
    uint8_t cdb[16] = {0x23};
    PutBe16(cdb + 7, sizeof answer);
    if (!Send(fd, cdb, answer, sizeof answer, kDataIn, false)) return false;
    uint32_t n = 0;
    if (!ParseFormatCapacities(answer, sizeof answer, &n)) return false;
    if (blocks) *blocks = n;
    return true;
  });
}

}  // namespace kw::tessivar
