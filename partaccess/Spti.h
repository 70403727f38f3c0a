// SCSI pass-through (SG_IO, sent through the platform layer) and drive identification by INQUIRY and READ CAPACITY.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kw::tessivar {

constexpr uint8_t kDataIn = 1;
constexpr uint8_t kDataOut = 0;
constexpr uint8_t kNoData = 2;

// Sends one command block; false when the device refuses the pass-through or, with sense checking,
// when the device answers with sense data. 6-byte commands go out with their real length.
[[nodiscard]] bool SendSptiCommand(int fd, const uint8_t cdb[16], void* data, uint32_t length, uint8_t direction, bool checkSense);

// Text of fixed-format sense data (32 bytes).
std::string GetSenseText(const uint8_t* sense);

void DumpBuffer(int32_t depth, const char* title, const void* data, uint32_t length);

// Model text from an INQUIRY answer: vendor, product and revision, each without trailing blanks,
// joined by ", " (a field with at least one byte before its first NUL counts as present).
std::string InquiryModelText(const uint8_t* answer, size_t length);

// Capacity in bytes from a READ CAPACITY(10) answer; false for a zero block address or length.
// needs16 is set when the answer is all ones (the device is too large for the 10-byte command).
[[nodiscard]] bool ParseReadCapacity10(int32_t depth, const uint8_t* answer, size_t length, uint64_t& bytes, bool& needs16);
// Capacity in bytes from a READ CAPACITY(16) answer.
[[nodiscard]] bool ParseReadCapacity16(const uint8_t* answer, size_t length, uint64_t& bytes, uint32_t& blockLength);

bool Spti_Cmd_Inquiry(int32_t depth, int fd, char* text, uint32_t size);
bool Spti_Cmd_ReadCapacity(int32_t depth, int fd, uint64_t& bytes);
bool Spti_Cmd_GetDriveInfo(int32_t depth, int fd, uint64_t& bytes, char* text, uint32_t size);

}  // namespace kw::tessivar
