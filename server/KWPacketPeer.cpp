/*
 * Carries the server's side of a framed protocol over a connected socket. Send compresses, then
 * encodes, then puts a header with checksums in front; ReadFrame checks and undoes this in
 * reverse. A session runs ReadHello, ReplyToHello, ReadSignInPacket, AcceptSignIn, and
 * ReplyToHello hands over the session key and turns the cipher on. The send lock keeps the frames
 * of several senders whole, while reading has no lock and needs a single reader at a time.
 */
#include "server/KWPacketPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "engine/foundation/KWUtils.h"
#include "net/HugeNumbers.h"
#include "net/KWScramble.h"

namespace kw::server {

// Payload must already be compressed and encoded, since DataCRC covers the bytes as they travel.
// Its size must fit the 16-bit Length: 65536 would be stored as 0. BadDataCRC flips one bit before
// the header's checksum is taken, so only the data check fails at the receiver.
Bytes MakeFrame(Word TypeWord, const Bytes& Payload, bool BadDataCRC) {
  net::TDataPacket H{};
  H.TypeWord = TypeWord;
  H.Length = Word(Payload.size());
  H.DataCRC = Payload.empty() ? 0 : CRC32(Payload.data(), Integer(Payload.size()));
  if (BadDataCRC) H.DataCRC ^= 1;
  Bytes F(sizeof H);
  std::memcpy(F.data(), &H, sizeof H);
  // Covers the 8 header bytes after its own two, so it comes after all the other fields are final
  // and is then patched in.
  H.HeaderCRC = CRC16(F.data() + 2, 8);
  std::memcpy(F.data(), &H.HeaderCRC, 2);
  F.insert(F.end(), Payload.begin(), Payload.end());
  return F;
}

Bytes Scrambled(Bytes B) {
  net::EncodeBuffer(B.data(), B.size());
  return B;
}

Bytes Deflated(const Bytes& B) {
  // compressBound gives the worst case, so the output has room; compress2 sets n to the real
  // length.
  uLongf n = compressBound(uLong(B.size()));
  Bytes Out(n);
  compress2(Out.data(), &n, B.data(), uLong(B.size()), Z_DEFAULT_COMPRESSION);
  Out.resize(n);
  return Out;
}

bool WriteAll(int Fd, const void* Data, size_t Size) {
  const char* p = static_cast<const char*>(Data);
  while (Size > 0) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE, which
    // would by default end the process. One call may take only part of the data, hence the loop.
    const ssize_t n = send(Fd, p, Size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    Size -= size_t(n);
  }
  return true;
}

bool TPacketPeer::SendRaw(const Bytes& B) {
  std::lock_guard L(FSendLock);
  return WriteAll(FFd, B.data(), B.size());
}

bool TPacketPeer::Send(Word Type, Bytes Payload, bool Compress) {
  if (Payload.size() > size_t(net::MAX_PAYLOAD)) return false;
  // The caller's flag bits are dropped; the flags set below tell what was really done to the
  // payload.
  Word TW = Type & net::PACKET_TYPE_MASK;
  if (Compress) {
    Bytes Z = Deflated(Payload);
    // Data that does not shrink goes out as it was, without the flag.
    if (Z.size() < Payload.size()) {
      Payload = std::move(Z);
      TW |= net::PACKET_FLAG_COMPRESSED;
    }
  }
  // Held from encoding to writing, so that SetKey cannot change the key in between and frames
  // leave in the order they were encoded.
  std::lock_guard L(FSendLock);
  if (!Payload.empty()) {
    // Type 1 is scrambled even when a key is set. An empty payload gets neither flag.
    if (FOut.Keyed() && (TW & net::PACKET_TYPE_MASK) != 1) {
      FOut.EncodeBuffer(Payload.data(), Payload.size());
      TW |= net::PACKET_FLAG_ENCRYPTED;
    } else {
      net::EncodeBuffer(Payload.data(), Payload.size());
      TW |= net::PACKET_FLAG_SCRAMBLED;
    }
  }
  const Bytes F = MakeFrame(TW, Payload);
  return WriteAll(FFd, F.data(), F.size());
}

bool TPacketPeer::SendError(TErrorCode Code) {
  const Cardinal C = Cardinal(Code);
  return Send(net::PACKET_ERROR, Bytes{Byte(C), Byte(C >> 8), Byte(C >> 16), Byte(C >> 24)});
}

// A negative LimitMs waits without end. When time runs out, nothing received gives
// ERROR_AUTH_TIMEOUT but a part gives ERROR_CONNECTION_CLOSED. Waits are cut to the time left:
// with a limit of 500 and 450 spent, poll gets 50 instead of 200.
TErrorCode TPacketPeer::ReadExactly(size_t N, std::string& Out, int LimitMs) {
  using Clock = std::chrono::steady_clock;
  Out.clear();
  const auto Start = Clock::now();
  while (Out.size() < N) {
    int Wait = 200;
    if (LimitMs >= 0) {
      const auto Spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
      if (Spent >= LimitMs) return Out.empty() ? ERROR_AUTH_TIMEOUT : ERROR_CONNECTION_CLOSED;
      Wait = int(std::min<long long>(Wait, LimitMs - Spent));
    }
    pollfd p{FFd, POLLIN, 0};
    const int r = poll(&p, 1, Wait);
    if (r < 0 && errno != EINTR) return ERROR_CONNECTION_CLOSED;
    if (r <= 0) continue;
    char buf[65536];
    // Asks for no more than is missing, so the bytes of the next frame stay in the socket.
    const ssize_t n = recv(FFd, buf, std::min(sizeof buf, N - Out.size()), 0);
    if (n <= 0) return ERROR_CONNECTION_CLOSED;
    Out.append(buf, size_t(n));
  }
  return 0;
}

TErrorCode TPacketPeer::ReadFrame(TFrame& F, int IdleMs, int WithinFrameMs) {
  std::string H;
  // The first byte may take IdleMs; the rest of the frame must follow within WithinFrameMs.
  if (const TErrorCode rc = ReadExactly(1, H, IdleMs)) return rc;
  std::string Rest;
  if (ReadExactly(sizeof(net::TDataPacket) - 1, Rest, WithinFrameMs)) return ERROR_CONNECTION_CLOSED;
  H += Rest;
  const auto* HB = reinterpret_cast<const Byte*>(H.data());
  F.Header.HeaderCRC = GetLE<Word>(HB);
  F.Header.DataCRC = GetLE<Cardinal>(HB + 2);
  F.Header.TypeWord = GetLE<Word>(HB + 6);
  F.Header.Length = GetLE<Word>(HB + 8);
  // Checked before Length is used: a damaged length would make the next read swallow bytes of
  // later frames.
  if (CRC16(H.data() + 2, 8) != F.Header.HeaderCRC) return ERROR_BAD_PACKET_HEADER_CRC;
  std::string P;
  // The limit starts afresh here, so header and payload may each take WithinFrameMs.
  if (ReadExactly(F.Header.Length, P, WithinFrameMs)) return ERROR_CONNECTION_CLOSED;
  F.Raw.assign(P.begin(), P.end());
  if ((F.Raw.empty() ? 0u : CRC32(F.Raw.data(), Integer(F.Raw.size()))) != F.Header.DataCRC)
    return ERROR_BAD_PACKET_DATA_CRC;
  // Raw keeps the bytes as received while Payload is decoded, the cipher or scrambling first and
  // inflation last.
  F.Payload = F.Raw;
  if (F.Payload.empty()) return 0;
  if (F.Header.TypeWord & net::PACKET_FLAG_ENCRYPTED) {
    if (!FIn.Keyed()) return ERROR_ENC_KEY_NOT_ASSIGNED;
    FIn.DecodeBuffer(F.Payload.data(), F.Payload.size());
  } else if (F.Header.TypeWord & net::PACKET_FLAG_SCRAMBLED) {
    net::DecodeBuffer(F.Payload.data(), F.Payload.size());
  }
  if (F.Header.TypeWord & net::PACKET_FLAG_COMPRESSED) {
    // The same limit as the client's: no payload inflates past the largest one a frame carries.
    Bytes Out;
    if (!net::InflateLimited(F.Payload.data(), F.Payload.size(), size_t(net::MAX_PAYLOAD), Out))
      return ERROR_DECOMPRESS_FAILED;
    F.Payload = std::move(Out);
  }
  return 0;
}

// Both directions share one 16-byte key, and both are set up even if the first fails. The lock
// holds off senders only, so no ReadFrame may be running.
bool TPacketPeer::SetKey(const Byte* Key) {
  std::lock_guard L(FSendLock);
  const bool In = FIn.Init(Key, 16);
  return FOut.Init(Key, 16) && In;
}

TErrorCode TPacketPeer::ReadHello(TFrame& Hello) {
  if (const TErrorCode rc = ReadFrame(Hello, 30000, 30000)) return rc;
  if (Hello.Type() != 0 || Hello.Payload.size() != sizeof(net::TConnectionFirstPacket2)) return ERROR_AUTH_BAD_PACKET;
  return 0;
}

bool TPacketPeer::ReplyToHello(const TFrame& Hello, size_t ReplySize) {
  if (Hello.Payload.size() != sizeof(net::TConnectionFirstPacket2)) return false;
  net::TConnectionFirstPacket2 H;
  std::memcpy(&H, Hello.Payload.data(), sizeof H);  // only its byte fields are read
  ClientCompresses = H.UseCompression != 0;
  Byte Key[16];
  std::random_device rd;
  for (auto& k : Key) k = Byte(rd());
  Byte Block[20] = {};
  std::memcpy(Block, Key, 16);
  net::RSAEncrypt65(Block, H.RSA130Key, 17, 17, H.RSA130Modulus);
  Bytes Reply(ReplySize, 0);
  // The encrypted key fills bytes 3 to 19, hence at least 20. A reply of 20 to 36 bytes carries it
  // without turning the cipher on; that takes 37.
  if (ReplySize >= 20) std::memcpy(Reply.data() + 3, Block, 17);
  // Must come before SetKey: once keyed, Send would encrypt this reply with the very key the
  // client is to learn from it.
  if (!Send(0, Reply)) return false;
  // Without the cipher nothing more may be sent: the session ends here.
  const bool Keyed = ReplySize < 37 || SetKey(Key);
  std::memset(Key, 0, sizeof Key);
  return Keyed;
}

TErrorCode TPacketPeer::ReadSignInPacket(net::TKWAuthenticationPacket& Request) {
  TFrame F;
  if (const TErrorCode rc = ReadFrame(F, 30000, 30000)) return rc;
  if (F.Type() != 0 || F.Payload.size() != sizeof Request) return ERROR_AUTH_BAD_PACKET;
  LastSignInFlags = F.Header.TypeWord;
  std::memcpy(&Request, F.Payload.data(), sizeof Request);
  std::memset(F.Payload.data(), 0, F.Payload.size());
  return 0;
}

bool TPacketPeer::AcceptSignIn(const net::TKWAuthenticationPacket& Request, Cardinal Rights, Cardinal UserId) {
  net::TKWAuthenticationReply R{};
  R.CS_Version = Request.CS_Version;
  // The copies take the reply's field sizes, so the request's fields must be at least as long.
  std::memcpy(R.UserName, Request.UserName, sizeof R.UserName);
  std::memcpy(R.UserEMail, Request.UserEMail, sizeof R.UserEMail);
  R.UserRights = Rights;
  R.QMUserId = 9;
  R.UserId = UserId;
  net::PutText(R.ConnectionIdStr, sizeof R.ConnectionIdStr, "conn-1");
  Bytes B(sizeof R);
  std::memcpy(B.data(), &R, sizeof R);
  return Send(0, B);
}

}  // namespace kw::server
