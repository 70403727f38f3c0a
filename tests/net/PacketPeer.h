// The far end of the server link for the tests: frames written and read byte by byte from the wire
// layout (header CRC16, payload CRC32, flag bits, scramble, Blowfish, zlib), the server's side of the key
// exchange and sign-in, and a main-thread loop for the session's synchronised events.
#pragma once

#include <sys/socket.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/TestDispatcher.h"
#include "engine/foundation/KWUtils.h"
#include "net/HugeNumbers.h"
#include "net/KWCommonClientConnection.h"
#include "net/KWConnection.h"
#include "net/KWMainThread.h"
#include "net/KWScramble.h"
#include "tests/net/NetTestSupport.h"

namespace kwtest {

using kw::Byte;
using kw::Word;
using Bytes = std::vector<Byte>;

// A socket over an already connected descriptor.
class TAdoptedSocket : public kw::TSocketReaderWriter {
public:
  explicit TAdoptedSocket(int Fd) { FSocket = Fd; }
};

struct TFrame {
  kw::net::TDataPacket Header{};
  Bytes Raw;      // payload as on the wire
  Bytes Payload;  // decoded
  Word Type() const { return Header.TypeWord & 0x0FFF; }
};

// Builds a frame; Corrupt* let a test break a CRC.
inline Bytes MakeFrame(Word TypeWord, const Bytes& Payload, bool BadDataCRC = false) {
  kw::net::TDataPacket H{};
  H.TypeWord = TypeWord;
  H.Length = Word(Payload.size());
  H.DataCRC = Payload.empty() ? 0 : kw::CRC32(Payload.data(), kw::Integer(Payload.size()));
  if (BadDataCRC) H.DataCRC ^= 1;
  Bytes F(sizeof H);
  std::memcpy(F.data(), &H, sizeof H);
  H.HeaderCRC = kw::CRC16(F.data() + 2, 8);
  std::memcpy(F.data(), &H.HeaderCRC, 2);
  F.insert(F.end(), Payload.begin(), Payload.end());
  return F;
}

inline Bytes Scrambled(Bytes B) {
  kw::net::EncodeBuffer(B.data(), B.size());
  return B;
}

inline Bytes Deflated(const Bytes& B) {
  uLongf n = compressBound(uLong(B.size()));
  Bytes Out(n);
  compress2(Out.data(), &n, B.data(), uLong(B.size()), Z_DEFAULT_COMPRESSION);
  Out.resize(n);
  return Out;
}

class TPacketPeer {
public:
  explicit TPacketPeer(int Fd) : FFd(Fd) {}

  bool SendRaw(const Bytes& B) { return WriteAll(FFd, B.data(), B.size()); }

  // Encrypted once a key is set (type 1 stays scrambled), else scrambled.
  bool Send(Word Type, Bytes Payload, bool Compress = false) {
    Word TW = Type;
    if (Compress) {
      Payload = Deflated(Payload);
      TW |= 0x8000;
    }
    if (!Payload.empty()) {
      if (FOut.Keyed() && TW != 1) {
        FOut.EncodeBuffer(Payload.data(), Payload.size());
        TW |= 0x4000;
      } else {
        kw::net::EncodeBuffer(Payload.data(), Payload.size());
        TW |= 0x2000;
      }
    }
    return SendRaw(MakeFrame(TW, Payload));
  }

  // The next frame, checked and decoded; false when the peer closed or sent a broken frame.
  bool Read(TFrame& F, int TimeoutMs = 10000) {
    std::string H = ReadExactlyWithin(sizeof(kw::net::TDataPacket), TimeoutMs);
    if (H.size() != sizeof(kw::net::TDataPacket)) return false;
    std::memcpy(&F.Header, H.data(), H.size());
    if (kw::CRC16(H.data() + 2, 8) != F.Header.HeaderCRC) return false;
    std::string P = ReadExactlyWithin(F.Header.Length, TimeoutMs);
    if (P.size() != F.Header.Length) return false;
    F.Raw.assign(P.begin(), P.end());
    if ((F.Raw.empty() ? 0u : kw::CRC32(F.Raw.data(), kw::Integer(F.Raw.size()))) != F.Header.DataCRC) return false;
    F.Payload = F.Raw;
    if (!F.Payload.empty()) {
      if (F.Header.TypeWord & 0x4000) {
        if (!FIn.Keyed()) return false;
        FIn.DecodeBuffer(F.Payload.data(), F.Payload.size());
      } else if (F.Header.TypeWord & 0x2000) {
        kw::net::DecodeBuffer(F.Payload.data(), F.Payload.size());
      }
      if (F.Header.TypeWord & 0x8000) {
        Bytes Out(65536 * 2);
        uLongf n = Out.size();
        if (uncompress(Out.data(), &n, F.Payload.data(), uLong(F.Payload.size())) != Z_OK) return false;
        Out.resize(n);
        F.Payload = Out;
      }
    }
    return true;
  }

  void SetKey(const Byte* Key) {
    FIn.Init(Key, 16);
    FOut.Init(Key, 16);
  }

  // The server's side of the key exchange: answers the hello with a fresh session key encrypted with
  // the client's public key. Returns the hello's frame.
  bool AnswerHello(TFrame& Hello, size_t ReplySize = 37) {
    if (!Read(Hello) || Hello.Type() != 0 || Hello.Payload.size() != 181) return false;
    Byte Key[16];
    std::random_device rd;
    for (auto& k : Key) k = Byte(rd());
    Byte Block[20] = {};
    std::memcpy(Block, Key, 16);
    kw::net::RSAEncrypt65(Block, Hello.Payload.data() + 3, 17, 17, Hello.Payload.data() + 20);
    Bytes Reply(ReplySize, 0);
    if (ReplySize >= 20) std::memcpy(Reply.data() + 3, Block, 17);
    if (!Send(0, Reply)) return false;
    if (ReplySize >= 37) SetKey(Key);
    return true;
  }

  // Reads the sign-in packet and answers it with the account's fields.
  bool AnswerSignIn(kw::net::TKWAuthenticationPacket& Request, kw::Cardinal Rights = 5, kw::Cardinal UserId = 77) {
    TFrame F;
    if (!Read(F) || F.Type() != 0 || F.Payload.size() != sizeof Request) return false;
    LastSignInFlags = F.Header.TypeWord;
    std::memcpy(&Request, F.Payload.data(), sizeof Request);
    kw::net::TKWAuthenticationReply R{};
    std::memcpy(R.UserName, Request.UserName, sizeof R.UserName);
    std::memcpy(R.UserEMail, Request.UserEMail, sizeof R.UserEMail);
    R.UserRights = Rights;
    R.QMUserId = 9;
    R.UserId = UserId;
    kw::net::PutText(R.ConnectionIdStr, sizeof R.ConnectionIdStr, "conn-1");
    Bytes B(sizeof R);
    std::memcpy(B.data(), &R, sizeof R);
    return Send(0, B);
  }

  int Fd() const { return FFd; }
  Word LastSignInFlags = 0;

private:
  std::string ReadExactlyWithin(size_t N, int TimeoutMs) {
    std::string r;
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (r.size() < N && std::chrono::steady_clock::now() < End) {
      pollfd p{FFd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      const ssize_t n = recv(FFd, buf, std::min(sizeof buf, N - r.size()), 0);
      if (n <= 0) break;
      r.append(buf, size_t(n));
    }
    return r;
  }
  int FFd;
  kw::net::TBlowfishCTS FIn, FOut;
};


}  // namespace kwtest
