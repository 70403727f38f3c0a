// The server's end of one link: frames read and written byte by byte from the wire layout (header CRC16,
// payload CRC32, flag bits, scramble, Blowfish, zlib), and the server's side of the key exchange and the
// sign-in. Every length read from the peer is checked against the bytes really there before it is used.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/foundation/KWErrors.h"
#include "engine/foundation/KWTypes.h"
#include "net/KWCommonClientConnection.h"
#include "net/KWConnection.h"

namespace kw::server {

using Bytes = std::vector<Byte>;

// A field of N bytes at P as the wire holds it, little-endian whatever the host's order.
template <class T>
T GetLE(const Byte* P) {
  using U = std::make_unsigned_t<T>;
  U V = 0;
  for (size_t i = sizeof(T); i > 0; --i) V = U(V << 8) | U(P[i - 1]);
  return T(V);
}

struct TFrame {
  net::TDataPacket Header{};
  Bytes Raw;      // payload as on the wire
  Bytes Payload;  // decoded
  Word Type() const { return Header.TypeWord & net::PACKET_TYPE_MASK; }
};

// A whole frame around Payload as given (no scramble or cipher); BadDataCRC breaks its payload CRC.
Bytes MakeFrame(Word TypeWord, const Bytes& Payload, bool BadDataCRC = false);
Bytes Scrambled(Bytes B);
Bytes Deflated(const Bytes& B);
// Writes all bytes; false when the peer is gone.
[[nodiscard]] bool WriteAll(int Fd, const void* Data, size_t Size);

class TPacketPeer {
public:
  // Fd stays the caller's.
  explicit TPacketPeer(int Fd) : FFd(Fd) {}

  [[nodiscard]] bool SendRaw(const Bytes& B);
  // Encrypted once a key is set (type 1 stays scrambled), else scrambled; Compress deflates first.
  [[nodiscard]] bool Send(Word Type, Bytes Payload, bool Compress = false);
  // A refusal the client reads as an error code (packet 1, always scrambled).
  [[nodiscard]] bool SendError(TErrorCode Code);

  // The next frame, checked and decoded. 0, 40042 when the peer closed or went silent within the frame,
  // 40007 when no frame began within IdleMs (-1: wait for ever), or the code of the broken part.
  [[nodiscard]] TErrorCode ReadFrame(TFrame& F, int IdleMs = -1, int WithinFrameMs = 60000);
  // The same as a Boolean, with one limit for both waits.
  [[nodiscard]] bool Read(TFrame& F, int TimeoutMs = 10000) { return ReadFrame(F, TimeoutMs, TimeoutMs) == 0; }

  // False when the cipher is not there (OpenSSL without Blowfish): nothing may be sent then.
  [[nodiscard]] bool SetKey(const Byte* Key);

  // The server's side of the key exchange: answers the hello with a fresh session key encrypted with the
  // client's public key. ReplySize other than 37 gives a broken answer (for tests of the client).
  bool AnswerHello(TFrame& Hello, size_t ReplySize = 37) {
    return ReadHello(Hello) == 0 && ReplyToHello(Hello, ReplySize);
  }
  // Its two halves: the hello read (0, the code of ReadFrame, or 40010 for a frame that is no hello) and
  // answered.
  [[nodiscard]] TErrorCode ReadHello(TFrame& Hello);
  [[nodiscard]] bool ReplyToHello(const TFrame& Hello, size_t ReplySize = 37);
  // Reads the sign-in packet into Request; false when none came or it has the wrong size.
  [[nodiscard]] bool ReadSignIn(net::TKWAuthenticationPacket& Request) { return ReadSignInPacket(Request) == 0; }
  // The same with the reason: 0, the code of ReadFrame, or 40010 for a frame that is no sign-in.
  [[nodiscard]] TErrorCode ReadSignInPacket(net::TKWAuthenticationPacket& Request);
  // Answers a sign-in with the account's fields.
  [[nodiscard]] bool AcceptSignIn(const net::TKWAuthenticationPacket& Request, Cardinal Rights = 5, Cardinal UserId = 77);
  // Both of the above: every account is taken (the tests' peers).
  bool AnswerSignIn(net::TKWAuthenticationPacket& Request, Cardinal Rights = 5, Cardinal UserId = 77) {
    return ReadSignIn(Request) && AcceptSignIn(Request, Rights, UserId);
  }

  int Fd() const { return FFd; }
  Word LastSignInFlags = 0;
  // Set when the hello asked for compressed packets.
  bool ClientCompresses = false;

private:
  // N bytes within LimitMs (-1: no limit); 40007 when nothing came in time, 40042 when the peer closed or
  // stopped within them.
  [[nodiscard]] TErrorCode ReadExactly(size_t N, std::string& Out, int LimitMs);
  int FFd;
  std::mutex FSendLock;
  net::TBlowfishCTS FIn, FOut;
};

}  // namespace kw::server
