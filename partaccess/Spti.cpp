/*
 * Sends SCSI commands to an open device and turns the answers into a model text, a capacity in
 * bytes and readable sense messages. Spti_Cmd_GetDriveInfo runs the inquiry and then the capacity
 * query, and both send through SendSptiCommand, which logs failures and can also judge the sense
 * data. The parsing functions work on plain buffers and need no device. Descriptors are borrowed
 * from the caller and are not closed here.
 */
#include "partaccess/Spti.h"

#include "partaccess/LogTrace.h"
#include "platform/KWSysBlock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kw::tessivar {

namespace {

// One row of the message table: sense key, additional sense code and its qualifier, with the text
// for that exact combination.
struct SenseCode {
  uint8_t Key, Asc, Ascq;
  const char* Text;
};

// Error conditions of the multi-media command set, by sense key; the first match wins.
constexpr SenseCode SenseCodesTable[] = {
    {0x00, 0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
    {0x01, 0x0B, 0x00, "WARNING"},
    {0x01, 0x0B, 0x01, "WARNING . SPECIFIED TEMPERATURE EXCEEDED"},
    {0x01, 0x0B, 0x02, "WARNING . ENCLOSURE DEGRADED"},
    {0x01, 0x17, 0x00, "RECOVERED DATA WITH NO ERROR CORRECTION APPLIED"},
    {0x01, 0x17, 0x01, "RECOVERED DATA WITH RETRIES"},
    {0x01, 0x17, 0x02, "RECOVERED DATA WITH POSITIVE HEAD OFFSET"},
    {0x01, 0x17, 0x03, "RECOVERED DATA WITH NEGATIVE HEAD OFFSET"},
    {0x01, 0x17, 0x04, "RECOVERED DATA WITH RETRIES AND/OR CIRC APPLIED"},
    {0x01, 0x17, 0x05, "RECOVERED DATA USING PREVIOUS SECTOR ID"},
    {0x01, 0x17, 0x07, "RECOVERED DATA WITHOUT ECC . RECOMMEND REASSIGNMENT"},
    {0x01, 0x17, 0x08, "RECOVERED DATA WITHOUT ECC . RECOMMEND REWRITE"},
    {0x01, 0x17, 0x09, "RECOVERED DATA WITHOUT ECC . DATA REWRITTEN"},
    {0x01, 0x18, 0x00, "RECOVERED DATA WITH ERROR CORRECTION APPLIED"},
    {0x01, 0x18, 0x01, "RECOVERED DATA WITH ERROR CORR. & RETRIES APPLIED"},
    {0x01, 0x18, 0x02, "RECOVERED DATA . DATA AUTO-REALLOCATED"},
    {0x01, 0x18, 0x03, "RECOVERED DATA WITH CIRC"},
    {0x01, 0x18, 0x04, "RECOVERED DATA WITH L-EC"},
    {0x01, 0x37, 0x00, "ROUNDED PARAMETER"},
    {0x01, 0x5D, 0x00, "FAILURE PREDICTION THRESHOLD EXCEEDED"},
    {0x01, 0x5D, 0xFF, "FAILURE PREDICTION THRESHOLD EXCEEDED (FALSE)"},
    {0x02, 0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE"},
    {0x02, 0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
    {0x02, 0x04, 0x02, "LOGICAL UNIT NOT READY, INITIALIZING CMD. REQUIRED"},
    {0x02, 0x04, 0x03, "LOGICAL UNIT NOT READY, MANUAL INTERVENTION REQUIRED"},
    {0x02, 0x04, 0x04, "LOGICAL UNIT NOT READY, FORMAT IN PROGRESS"},
    {0x02, 0x04, 0x07, "LOGICAL UNIT NOT READY, OPERATION IN PROGRESS"},
    {0x02, 0x04, 0x08, "LOGICAL UNIT NOT READY, LONG WRITE IN PROGRESS"},
    {0x02, 0x30, 0x00, "INCOMPATIBLE MEDIUM INSTALLED"},
    {0x02, 0x30, 0x01, "CANNOT READ MEDIUM . UNKNOWN FORMAT"},
    {0x02, 0x30, 0x02, "CANNOT READ MEDIUM . INCOMPATIBLE FORMAT"},
    {0x02, 0x30, 0x03, "CLEANING CARTRIDGE INSTALLED"},
    {0x02, 0x30, 0x04, "CANNOT WRITE MEDIUM . UNKNOWN FORMAT"},
    {0x02, 0x30, 0x05, "CANNOT WRITE MEDIUM . INCOMPATIBLE FORMAT"},
    {0x02, 0x30, 0x06, "CANNOT FORMAT MEDIUM . INCOMPATIBLE MEDIUM"},
    {0x02, 0x30, 0x07, "CLEANING FAILURE"},
    {0x02, 0x35, 0x02, "ENCLOSURE SERVICES UNAVAILABLE"},
    {0x02, 0x3A, 0x00, "MEDIUM NOT PRESENT"},
    {0x02, 0x3A, 0x01, "MEDIUM NOT PRESENT . TRAY CLOSED"},
    {0x02, 0x3A, 0x02, "MEDIUM NOT PRESENT . TRAY OPEN"},
    {0x02, 0x3E, 0x00, "LOGICAL UNIT HAS NOT SELF-CONFIGURED YET"},
    {0x03, 0x02, 0x00, "NO SEEK COMPLETE"},
    {0x03, 0x06, 0x00, "NO REFERENCE POSITION FOUND"},
    {0x03, 0x0C, 0x00, "WRITE ERROR"},
    {0x03, 0x0C, 0x07, "WRITE ERROR . RECOVERY NEEDED"},
    {0x03, 0x0C, 0x08, "WRITE ERROR . RECOVERY FAILED"},
    {0x03, 0x0C, 0x09, "WRITE ERROR . LOSS OF STREAMING"},
    {0x03, 0x0C, 0x0A, "WRITE ERROR . PADDING BLOCKS ADDED"},
    {0x03, 0x11, 0x00, "UNRECOVERED READ ERROR"},
    {0x03, 0x11, 0x01, "READ RETRIES EXHAUSTED"},
    {0x03, 0x11, 0x02, "ERROR TOO LONG TO CORRECT"},
    {0x03, 0x11, 0x05, "L-EC UNCORRECTABLE ERROR"},
    {0x03, 0x11, 0x06, "CIRC UNRECOVERED ERROR"},
    {0x03, 0x11, 0x0F, "ERROR READING UPC/EAN NUMBER"},
    {0x03, 0x11, 0x10, "ERROR READING ISRC NUMBER"},
    {0x03, 0x15, 0x00, "RANDOM POSITIONING ERROR"},
    {0x03, 0x15, 0x01, "MECHANICAL POSITIONING ERROR"},
    {0x03, 0x15, 0x02, "POSITIONING ERROR DETECTED BY READ OF MEDIUM"},
    {0x03, 0x31, 0x00, "MEDIUM FORMAT CORRUPTED"},
    {0x03, 0x31, 0x01, "FORMAT COMMAND FAILED"},
    {0x03, 0x31, 0x02, "ZONED FORMATTING FAILED DUE TO SPARE LINKING"},
    {0x03, 0x51, 0x00, "ERASE FAILURE"},
    {0x03, 0x51, 0x01, "ERASE FAILURE . INCOMPLETE ERASE OPERATION DETECTED"},
    {0x03, 0x57, 0x00, "UNABLE TO RECOVER TABLE-OF-CONTENTS"},
    {0x03, 0x72, 0x00, "SESSION FIXATION ERROR"},
    {0x03, 0x72, 0x01, "SESSION FIXATION ERROR WRITING LEAD-IN"},
    {0x03, 0x72, 0x02, "SESSION FIXATION ERROR WRITING LEAD-OUT"},
    {0x03, 0x73, 0x00, "CD CONTROL ERROR"},
    {0x04, 0x00, 0x17, "CLEANING REQUESTED"},
    {0x04, 0x05, 0x00, "LOGICAL UNIT DOES NOT RESPOND TO SELECTION"},
    {0x04, 0x08, 0x00, "LOGICAL UNIT COMMUNICATION FAILURE"},
    {0x04, 0x08, 0x01, "LOGICAL UNIT COMMUNICATION TIME-OUT"},
    {0x04, 0x08, 0x02, "LOGICAL UNIT COMMUNICATION PARITY ERROR"},
    {0x04, 0x08, 0x03, "LOGICAL UNIT COMMUNICATION CRC ERROR (ULTRA-DMA/32)"},
    {0x04, 0x09, 0x00, "TRACK FOLLOWING ERROR"},
    {0x04, 0x09, 0x01, "TRACKING SERVO FAILURE"},
    {0x04, 0x09, 0x02, "FOCUS SERVO FAILURE"},
    {0x04, 0x09, 0x03, "SPINDLE SERVO FAILURE"},
    {0x04, 0x1B, 0x00, "SYNCHRONOUS DATA TRANSFER ERROR"},
    {0x04, 0x3E, 0x01, "LOGICAL UNIT FAILURE"},
    {0x04, 0x3E, 0x02, "TIMEOUT ON LOGICAL UNIT"},
    {0x04, 0x44, 0x00, "INTERNAL TARGET FAILURE"},
    {0x04, 0x53, 0x00, "MEDIA LOAD OR EJECT FAILED"},
    {0x05, 0x1A, 0x00, "PARAMETER LIST LENGTH ERROR"},
    {0x05, 0x20, 0x00, "INVALID COMMAND OPERATION CODE"},
    {0x05, 0x21, 0x00, "LOGICAL BLOCK ADDRESS OUT OF RANGE"},
    {0x05, 0x21, 0x01, "INVALID ELEMENT ADDRESS"},
    {0x05, 0x21, 0x02, "INVALID ADDRESS FOR WRITE"},
    {0x05, 0x24, 0x00, "INVALID FIELD IN CDB"},
    {0x05, 0x25, 0x00, "LOGICAL UNIT NOT SUPPORTED"},
    {0x05, 0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
    {0x05, 0x26, 0x01, "PARAMETER NOT SUPPORTED"},
    {0x05, 0x26, 0x02, "PARAMETER VALUE INVALID"},
    {0x05, 0x27, 0x00, "WRITE PROTECTED"},
    {0x05, 0x2C, 0x00, "COMMAND SEQUENCE ERROR"},
    {0x05, 0x30, 0x00, "INCOMPATIBLE MEDIUM INSTALLED"},
    {0x05, 0x30, 0x02, "CANNOT READ MEDIUM . INCOMPATIBLE FORMAT"},
    {0x05, 0x39, 0x00, "SAVING PARAMETERS NOT SUPPORTED"},
    {0x05, 0x3D, 0x00, "INVALID BITS IN IDENTIFY MESSAGE"},
    {0x05, 0x43, 0x00, "MESSAGE ERROR"},
    {0x05, 0x53, 0x02, "MEDIUM REMOVAL PREVENTED"},
    {0x05, 0x55, 0x00, "SYSTEM RESOURCE FAILURE"},
    {0x05, 0x63, 0x00, "END OF USER AREA ENCOUNTERED ON THIS TRACK"},
    {0x05, 0x63, 0x01, "PACKET DOES NOT FIT IN AVAILABLE SPACE"},
    {0x05, 0x64, 0x00, "ILLEGAL MODE FOR THIS TRACK"},
    {0x05, 0x64, 0x01, "INVALID PACKET SIZE"},
    {0x05, 0x6F, 0x00, "COPY PROTECTION KEY EXCHANGE FAILURE . AUTHENTICATION FAILURE"},
    {0x05, 0x6F, 0x01, "COPY PROTECTION KEY EXCHANGE FAILURE . KEY NOT PRESENT"},
    {0x05, 0x6F, 0x02, "COPY PROTECTION KEY EXCHANGE FAILURE . KEY NOT ESTABLISHED"},
    {0x05, 0x6F, 0x03, "READ OF SCRAMBLED SECTOR WITHOUT AUTHENTICATION"},
    {0x05, 0x6F, 0x04, "MEDIA REGION CODE IS MISMATCHED TO LOGICAL UNIT REGION"},
    {0x05, 0x6F, 0x05, "DRIVE REGION MUST BE PERMANENT/REGION RESET COUNT ERROR"},
    {0x05, 0x72, 0x03, "SESSION FIXATION ERROR . INCOMPLETE TRACK IN SESSION"},
    {0x05, 0x72, 0x04, "EMPTY OR PARTIALLY WRITTEN RESERVED TRACK"},
    {0x05, 0x72, 0x05, "NO MORE TRACK RESERVATIONS ALLOWED"},
    {0x06, 0x28, 0x00, "NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED"},
    {0x06, 0x28, 0x01, "IMPORT OR EXPORT ELEMENT ACCESSED"},
    {0x06, 0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
    {0x06, 0x29, 0x01, "POWER ON OCCURRED"},
    {0x06, 0x29, 0x02, "SCSI BUS RESET OCCURRED"},
    {0x06, 0x29, 0x03, "BUS DEVICE RESET FUNCTION OCCURRED"},
    {0x06, 0x29, 0x04, "DEVICE INTERNAL RESET"},
    {0x06, 0x2A, 0x00, "PARAMETERS CHANGED"},
    {0x06, 0x2A, 0x01, "MODE PARAMETERS CHANGED"},
    {0x06, 0x2A, 0x02, "LOG PARAMETERS CHANGED"},
    {0x06, 0x2E, 0x00, "INSUFFICIENT TIME FOR OPERATION"},
    {0x06, 0x2F, 0x00, "COMMANDS CLEARED BY ANOTHER INITIATOR"},
    {0x06, 0x3B, 0x0D, "MEDIUM DESTINATION ELEMENT FULL"},
    {0x06, 0x3B, 0x0E, "MEDIUM SOURCE ELEMENT EMPTY"},
    {0x06, 0x3F, 0x00, "TARGET OPERATING CONDITIONS HAVE CHANGED"},
    {0x06, 0x3F, 0x01, "MICROCODE HAS BEEN CHANGED"},
    {0x06, 0x3F, 0x02, "CHANGED OPERATING DEFINITION"},
    {0x06, 0x3F, 0x03, "INQUIRY DATA HAS CHANGED"},
    {0x06, 0x5A, 0x00, "OPERATOR REQUEST OR STATE CHANGE INPUT"},
    {0x06, 0x5A, 0x01, "OPERATOR MEDIUM REMOVAL REQUEST"},
    {0x06, 0x5A, 0x02, "OPERATOR SELECTED WRITE PROTECT"},
    {0x06, 0x5A, 0x03, "OPERATOR SELECTED WRITE PERMIT"},
    {0x06, 0x5B, 0x00, "LOG EXCEPTION"},
    {0x06, 0x5B, 0x01, "THRESHOLD CONDITION MET"},
    {0x06, 0x5B, 0x02, "LOG COUNTER AT MAXIMUM"},
    {0x06, 0x5B, 0x03, "LOG LIST CODES EXHAUSTED"},
    {0x06, 0x5E, 0x00, "LOW POWER CONDITION ON"},
    {0x06, 0x5E, 0x01, "IDLE CONDITION ACTIVATED BY TIMER"},
    {0x06, 0x5E, 0x02, "STANDBY CONDITION ACTIVATED BY TIMER"},
    {0x06, 0x5E, 0x03, "IDLE CONDITION ACTIVATED BY COMMAND"},
    {0x06, 0x5E, 0x04, "STANDBY CONDITION ACTIVATED BY COMMAND"},
    {0x07, 0x27, 0x00, "WRITE PROTECTED"},
    {0x07, 0x27, 0x01, "HARDWARE WRITE PROTECTED"},
    {0x07, 0x27, 0x02, "LOGICAL UNIT SOFTWARE WRITE PROTECTED"},
    {0x07, 0x27, 0x03, "ASSOCIATED WRITE PROTECT"},
    {0x07, 0x27, 0x04, "PERSISTENT WRITE PROTECT"},
    {0x07, 0x27, 0x05, "PERMANENT WRITE PROTECT"},
    {0x0A, 0x1D, 0x00, "MISCOMPARE DURING VERIFY OPERATION"},
    {0x0B, 0x00, 0x06, "I/O PROCESS TERMINATED"},
    {0x0B, 0x11, 0x11, "READ ERROR . LOSS OF STREAMING"},
    {0x0B, 0x45, 0x00, "SELECT OR RESELECT FAILURE"},
    {0x0B, 0x47, 0x00, "SCSI PARITY ERROR"},
    {0x0B, 0x48, 0x00, "INITIATOR DETECTED ERROR MESSAGE RECEIVED"},
    {0x0B, 0x49, 0x00, "INVALID MESSAGE ERROR"},
    {0x0B, 0x4B, 0x00, "DATA PHASE ERROR"},
    {0x0B, 0x4E, 0x00, "OVERLAPPED COMMANDS ATTEMPTED"},
};

// Copies one field up to its first NUL, drops trailing blanks; present when a byte was copied.
bool InquiryField(const uint8_t* field, size_t n, std::string& out) {
  // The field needs no terminator: the scan ends at n bytes or at the first NUL, whichever comes
  // first.
  size_t len = 0;
  while (len < n && field[len] != 0) ++len;
  std::string text(reinterpret_cast<const char*>(field), len);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  out += text;
  // Judged by the length before trimming, so a field of blanks counts as present although it adds
  // no characters.
  return len > 0;
}

}  // namespace

// cdb is a full 16-byte buffer whatever the command; the length really sent follows from its first
// byte. With checkSense false, true means only that the request got through, and the caller has to
// judge the answer bytes itself.
bool SendSptiCommand(int fd, const uint8_t cdb[16], void* data, uint32_t length, uint8_t direction, bool checkSense) {
  static ExceptionInfo info{"SendSptiCommand", __LINE__};
  return RunFramed(info, false, [&] {
    // A direction other than the two data constants becomes None, a command without a data phase.
    const kw::TScsiDirection dir = direction == kDataIn    ? kw::TScsiDirection::FromDevice
                                   : direction == kDataOut ? kw::TScsiDirection::ToDevice
                                                           : kw::TScsiDirection::None;
    kw::TScsiReply reply;
    if (!kw::SendScsiCommand(fd, cdb, kw::ScsiCdbLength(cdb[0]), data, length, dir, 2000, reply)) {
      // Missing permission fails without a log line; other errors are logged with their errno.
      if (reply.Errno == EACCES || reply.Errno == EPERM) return false;
      LogPrintf(0, "\rSendSptiCommand: error: DeviceIoControl failed: %d \n", reply.Errno);
      return false;
    }
    // The request never reached the device (no such target, transport failure).
    if (reply.HostStatus != 0) {
      // Same wording as the errno message above, but the number printed here is the host status.
      LogPrintf(0, "\rSendSptiCommand: error: DeviceIoControl failed: %d \n", int(reply.HostStatus));
      return false;
    }
    // A first sense byte of zero means that no sense data came back, so the command counts as
    // successful.
    if (checkSense && reply.Sense[0] != 0) {
      const uint8_t* sense = reply.Sense;
      // Bytes 2, 12 and 13 are where fixed-format sense data holds the key, the additional code
      // and its qualifier. They are logged as raw numbers next to the text, so a combination
      // missing from the table can still be identified.
      LogPrintf(0,
                "! ->     SendSptiCommand: Error: Command '0x%.2x' failed, Code %.2x: Sense: %.2x, Asc: %.2x, AscQ: "
                "%.2x (%s) \n",
                cdb[0], sense[0], sense[2], sense[12], sense[13], GetSenseText(sense).c_str());
      return false;
    }
    return true;
  });
}

// Looks at the response code first and uses the table only for fixed-format data. The buffer must
// then reach at least byte 13.
std::string GetSenseText(const uint8_t* sense) {
  uint8_t code = sense[0];
  char text[256];
  if (code == 0) return "No Error";
  // 0x70 is a current and 0x71 a deferred error in fixed format; 0xF0 and 0xF1 are the same codes
  // with the top bit set.
  if (code == 0x70 || code == 0x71 || code == 0xF0 || code == 0xF1) {
    // A linear search in which all three bytes must agree. 02/3A/01 gives "MEDIUM NOT PRESENT .
    // TRAY CLOSED", while 02/3A/03 has no row and ends as "Unknown Sense Key:02, Acs:3a, AcsQ:03".
    for (const auto& row : SenseCodesTable)
      if (row.Key == sense[2] && row.Asc == sense[12] && row.Ascq == sense[13]) return row.Text;
    snprintf(text, sizeof text, "Unknown Sense Key:%.2x, Acs:%.2x, AcsQ:%.2x", sense[2], sense[12], sense[13]);
    return text;
  }
  // Other response codes, such as 0x72, place their fields elsewhere or are unknown, so only the
  // code itself is reported.
  snprintf(text, sizeof text, "Unknown Error code %.2x", code);
  return text;
}

void DumpBuffer(int32_t depth, const char* title, const void* data, uint32_t length) {
  // A local copy, because the tracer gets a pointer to the counter; the caller's depth stays as it
  // was.
  int32_t counter = depth;
  CallTracer scope(&counter, "DumpBuffer");
  LogPrintf(counter, "%s", title);
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string line;
  for (uint32_t i = 0; i < length; ++i) {
    // An item such as "0xFF, " takes six characters and a terminator, so it fits.
    char item[8];
    snprintf(item, sizeof item, "0x%.2X, ", bytes[i]);
    line += item;
    // Flushes after every 32nd byte: 40 bytes give one line of 32 and, after the loop, one of 8.
    if ((i + 1) % 32 == 0) {
      LogPrintf(counter, "%s \r\n", line.c_str());
      line.clear();
    }
  }
  // When the length is a multiple of 32 nothing is left over, and no blank line is logged. A
  // length of 0 logs the title alone.
  if (!line.empty()) LogPrintf(counter, "%s \r\n", line.c_str());
}

// Joins the vendor, product and revision fields of a standard inquiry answer, found at bytes 8, 16
// and 32. "ATA", "DISK A1" and "1.0", each padded with blanks, become "ATA, DISK A1, 1.0".
std::string InquiryModelText(const uint8_t* answer, size_t length) {
  // The zeroed copy lets a short answer be read at fixed positions: fields beyond its end begin
  // with NUL and are skipped.
  uint8_t buf[36] = {};
  memcpy(buf, answer, std::min<size_t>(length, sizeof buf));
  std::string text;
  if (InquiryField(buf + 8, 8, text)) text += ", ";
  if (InquiryField(buf + 16, 16, text)) text += ", ";
  InquiryField(buf + 32, 4, text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Gives the capacity from an 8-byte READ CAPACITY(10) answer. On failure bytes is 0 and needs16 is
// false; on success needs16 tells the caller to ask again with the 16-byte command, and bytes is
// then not the real size.
bool ParseReadCapacity10(int32_t depth, const uint8_t* answer, size_t length, uint64_t& bytes, bool& needs16) {
  bytes = 0;
  needs16 = false;
  uint64_t last = 0;
  uint32_t block = 0;
  if (!kw::ParseReadCapacity10(answer, length, last, block, needs16)) {
    needs16 = false;
    // An answer shorter than 8 bytes fails without this message.
    if (length >= 8) LogPrintf(depth, "Wrong Answer Condition 1\r\n");
    return false;
  }
  // A block length of zero would make any disk 0 bytes long, so it is treated as a wrong answer.
  if (block == 0) {
    needs16 = false;
    LogPrintf(depth, "Wrong Answer Condition 2\r\n");
    return false;
  }
  // The device reports the address of its last block, hence the 1: last 4194303 with 512-byte
  // blocks gives 2147483648 bytes. Both numbers are 32-bit in this answer, so the 64-bit product
  // cannot overflow.
  bytes = (last + 1) * block;
  LogPrintf(depth, "Length: %.8X \r\n", unsigned(last));
  return true;
}

// Counterpart for the 16-byte command, which also hands back the block length. bytes stays 0
// unless the result is true.
bool ParseReadCapacity16(const uint8_t* answer, size_t length, uint64_t& bytes, uint32_t& blockLength) {
  bytes = 0;
  uint64_t last = 0;
  if (!kw::ParseReadCapacity16(answer, length, last, blockLength) || blockLength == 0) return false;
  // The last address has 64 bits here, so the product is formed in 128. Last 7814037167 with
  // 512-byte blocks gives 4000787030016 bytes; 2^55 blocks of 512 would be 2^64 and are refused.
  const unsigned __int128 total = (unsigned __int128)(last + 1) * blockLength;
  if (total > UINT64_MAX) return false;
  bytes = uint64_t(total);
  return true;
}

// Fetches the inquiry data and writes the model text to the caller's buffer. A null text or zero
// size is accepted: the command still runs and its answer is logged.
bool Spti_Cmd_Inquiry(int32_t depth, int fd, char* text, uint32_t size) {
  static ExceptionInfo info{"Spti_Cmd_Inquiry", __LINE__};
  return RunFramed(info, false, [&] {
    int32_t counter = depth;
    CallTracer scope(&counter, "Spti_Cmd_Inquiry");
    // Cleared before the command is sent, so a failure leaves an empty string and not old
    // contents.
    if (text && size) memset(text, 0, size);
    // INQUIRY. Byte 4 is the allocation length and has to agree with the 255 bytes passed as the
    // transfer length below.
    uint8_t cdb[16] = {0x12, 0, 0, 0, 255};
    // Zeroed and larger than the transfer, so bytes the device did not send read as NUL in the
    // parser and in the dump.
    uint8_t answer[512] = {};
    if (!SendSptiCommand(fd, cdb, answer, 255, kDataIn, false)) {
      LogPrintf(counter, "SPTI Command Failed \r\n");
      return false;
    }
    DumpBuffer(counter, "SCSI Inquiry Result \r\n", answer, sizeof answer);
    char model[256] = {};
    std::string m = InquiryModelText(answer, sizeof answer);
    // Copies at most 255 characters into a zeroed array, which keeps the text terminated.
    memcpy(model, m.data(), std::min<size_t>(m.size(), sizeof model - 1));
    DumpBuffer(counter, "Drive Name After optimization \r\n", model, sizeof model);
    if (text && size) PutText(text, size, model);
    return true;
  });
}

// Asks with READ CAPACITY(10) and moves on to READ CAPACITY(16) only when the short answer cannot
// express the size. bytes is 0 whenever the result is false.
bool Spti_Cmd_ReadCapacity(int32_t depth, int fd, uint64_t& bytes) {
  static ExceptionInfo info{"Spti_Cmd_ReadCapacity", __LINE__};
  return RunFramed(info, false, [&] {
    int32_t counter = depth;
    CallTracer scope(&counter, "Spti_Cmd_ReadCapacity");
    bytes = 0;
    uint8_t cdb[16] = {0x25};
    uint8_t answer[1024] = {};
    // Sense data is not checked here. An answer left at zero has block length 0 and is rejected by
    // the parser below.
    if (!SendSptiCommand(fd, cdb, answer, 8, kDataIn, false)) {
      LogPrintf(counter, "SCSI Command Failed \r\n");
      return false;
    }
    bool needs16 = false;
    if (!ParseReadCapacity10(counter, answer, 8, bytes, needs16)) return false;
    if (!needs16) return true;
    // Beyond 2 TiB the 10-byte answer is all ones: ask READ CAPACITY(16).
    bytes = 0;
    // 0x9E with service action 0x10 is READ CAPACITY(16). Bytes 10 to 13 hold the allocation
    // length with the high byte first, so 32 goes into byte 13 and matches the size of answer16.
    uint8_t cdb16[16] = {0x9E, 0x10};
    cdb16[13] = 32;
    uint8_t answer16[32] = {};
    uint32_t block = 0;
    // Sense data is checked this time, so a device that reports an error for the long command
    // fails here. The answer is parsed only after a successful send.
    if (!SendSptiCommand(fd, cdb16, answer16, sizeof answer16, kDataIn, true) ||
        !ParseReadCapacity16(answer16, sizeof answer16, bytes, block)) {
      LogPrintf(counter, "SCSI Command Failed \r\n");
      bytes = 0;
      return false;
    }
    return true;
  });
}

// Collects name and size in one call. The result speaks for the size only: true can come with an
// empty text.
bool Spti_Cmd_GetDriveInfo(int32_t depth, int fd, uint64_t& bytes, char* text, uint32_t size) {
  static ExceptionInfo info{"Spti_Cmd_GetDriveInfo", __LINE__};
  return RunFramed(info, false, [&] {
    int32_t counter = depth;
    CallTracer scope(&counter, "Spti_Cmd_GetDriveInfo");
    // Returns before either query runs, so bytes and text keep what the caller had in them.
    if (fd < 0) return false;
    // The result is dropped on purpose of the flow: a drive that gives no name is still asked for
    // its capacity.
    Spti_Cmd_Inquiry(counter, fd, text, size);
    return Spti_Cmd_ReadCapacity(counter, fd, bytes);
  });
}

}  // namespace kw::tessivar
