// The server link's receive side: arbitrary bytes from the peer go through the frame receiver (CRCs,
// unscramble, decrypt, inflate, stream packet checks), the sessions-list parser, and the remote storage's
// listing and change parsers. The first byte picks the target (low two bits) and whether the frames'
// CRCs are mended first (bit 2).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "net/KWCommonClientConnection.h"
#include "net/KWConnection.h"
#include "net/KWFileTransfereClientConnection.h"

namespace {

class TAdopted : public kw::TSocketReaderWriter {
public:
  explicit TAdopted(int Fd) { FSocket = Fd; }
};

class TSink : public kw::net::TCustomKWConnection {
public:
  explicit TSink(int Fd) : TCustomKWConnection(std::make_unique<TAdopted>(Fd), 50) {
    const kw::Byte Key[16] = {1};
    SetOutPacketsOptions(false, 16, Key);
  }
  ~TSink() override {
    Terminate();
    WaitFor();
    StopSender();
  }
  kw::TErrorCode DoProcessPacket(kw::TKWPacket& P) override {
    volatile size_t n = P.Data.size();
    (void)n;
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // A few frames reach every check; longer inputs only repeat them more slowly.
  if (Size == 0 || Size > 16384) return 0;
  switch (Data[0] & 3) {
    case 1: {
      kw::net::TSessionsList L;
      (void)kw::net::ParseSessionsList(Data + 1, Size - 1, L);
      return 0;
    }
    case 2:
      kw::net::ParseListing(Data + 1, Size - 1);
      return 0;
    case 3:
      kw::net::ParseChanges(Data + 1, Size - 1);
      return 0;
    default:
      break;
  }
  std::vector<uint8_t> Wire(Data + 1, Data + Size);
  if (Data[0] & 4) {
    // Mend the CRCs of every frame, so that the input reaches the decoding behind the checks.
    size_t Pos = 0;
    while (Wire.size() - Pos >= 10) {
      uint16_t Len;
      std::memcpy(&Len, &Wire[Pos + 8], 2);
      const size_t Have = std::min<size_t>(Len, Wire.size() - Pos - 10);
      const uint32_t DataCRC = Have ? kw::CRC32(&Wire[Pos + 10], kw::Integer(Have)) : 0;
      std::memcpy(&Wire[Pos + 2], &DataCRC, 4);
      const uint16_t HeaderCRC = kw::CRC16(&Wire[Pos + 2], 8);
      std::memcpy(&Wire[Pos], &HeaderCRC, 2);
      Pos += 10 + Have;
    }
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // The whole input (far below the socket's buffer) waits in the socket before the receiver runs, on this
  // thread: no threads per input.
  const bool Whole = write(sv[1], Wire.data(), Wire.size()) == ssize_t(Wire.size());
  shutdown(sv[1], SHUT_WR);
  if (Whole) {
    TSink S(sv[0]);
    S.RunReceiverHere();
  } else {
    close(sv[0]);
  }
  close(sv[1]);
  return 0;
}
