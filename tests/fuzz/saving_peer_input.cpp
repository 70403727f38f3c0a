// What the peers of saving send: an FTP server's folder listing (MLSD and LIST) and the server's save-log
// records, read from exact-size copies so that a read past the bytes is caught.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/jobs/KWClientToSaveList.h"
#include "engine/jobs/WinFTP.h"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  for (const bool mlsd : {true, false})
    for (const TFileDescription& d : ParseFtpListing(text, mlsd))
      if (d.RealName.empty() || d.RealName == "." || d.RealName == "..") __builtin_trap();
  std::vector<Byte> in(Data, Data + Size);
  size_t pos = 0;
  for (;;) {
    std::vector<Byte> rest(in.begin() + pos, in.end());
    TSaveLogRecord r;
    const Integer n = TSaveLogReader::ReadLogRecordFromBuffer(rest.data(), Integer(rest.size()), r);
    if (n <= 0) break;
    if (n < 2 || n > SAVE_LOG_RECORD_MAX_PACKED || size_t(n) > rest.size()) __builtin_trap();
    Byte again[SAVE_LOG_RECORD_MAX_PACKED];
    // A record read back packs to no more bytes than it came from.
    if (PackSaveLogRecord(r, again) > n) __builtin_trap();
    pos += size_t(n);
  }
  return 0;
}
