// A client of the local server written from the wire layout, for what the real client never sends: it
// exchanges keys and signs in like the session client, then sends whatever a test gives it and reads the
// server's answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "net/HugeNumbers.h"
#include "net/KWCommonClientConnection.h"
#include "server/KWPacketPeer.h"

namespace kwtest {

using kw::server::Bytes;

class THostileClient {
public:
  explicit THostileClient(int Port) {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(uint16_t(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FConnected = connect(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
    FPeer = std::make_unique<kw::server::TPacketPeer>(FFd);
  }
  // A connection made elsewhere (by another user, say); the client closes it.
  struct TAdopt {};
  THostileClient(TAdopt, int Fd)
      : FFd(Fd), FConnected(Fd >= 0), FPeer(std::make_unique<kw::server::TPacketPeer>(Fd)) {}
  ~THostileClient() { close(FFd); }
  kw::server::TPacketPeer& Peer() { return *FPeer; }

  // The key exchange and the sign-in: 0, or the error code the server answered with.
  kw::TErrorCode SignIn(const std::string& Email, const std::string& Password) {
    if (const kw::TErrorCode rc = Hello()) return rc;
    return SendSignIn(Email, Password);
  }

  // The key exchange alone: 0, or the error code the server answered with.
  kw::TErrorCode Hello() {
    if (!FConnected) return kw::ERROR_CONNECTION_CLOSED;
    kw::net::TRSAKeys Keys;
    if (!kw::net::RSAGenerateKeys(65, Keys)) return kw::ERROR_UNEXPECTED_FAILURE;
    kw::net::TConnectionFirstPacket2 H{};
    H.Version = kw::net::PROTOCOL_VERSION;
    kw::net::HugeWriteToBuffer(Keys.PublicExponent, H.RSA130Key, 17);
    kw::net::HugeWriteToBuffer(Keys.Modulus, H.RSA130Modulus, 17);
    if (!FPeer->Send(0, Bytes(reinterpret_cast<kw::Byte*>(&H), reinterpret_cast<kw::Byte*>(&H) + sizeof H)))
      return kw::ERROR_CONNECTION_CLOSED;
    kw::server::TFrame F;
    if (const kw::TErrorCode rc = Answer(0, F)) return rc;
    if (F.Payload.size() < 37) return kw::ERROR_AUTH_BAD_KEY_PACKET;
    kw::Byte D[20] = {}, N[20] = {};
    kw::net::HugeWriteToBuffer(Keys.PrivateExponent, D, 17);
    kw::net::HugeWriteToBuffer(Keys.Modulus, N, 17);
    kw::net::RSADecrypt65(F.Payload.data() + 3, D, 17, 17, N);
    return FPeer->SetKey(F.Payload.data() + 3) ? 0 : kw::ERROR_CIPHER_UNAVAILABLE;
  }

  // The sign-in packet after the key exchange: 0, or the error code the server answered with.
  kw::TErrorCode SendSignIn(const std::string& Email, const std::string& Password) {
    kw::net::TKWAuthenticationPacket A{};
    A.CS_Version = kw::net::CS_VERSION;
    kw::net::PutText(A.UserEMail, sizeof A.UserEMail, Email);
    kw::net::PutText(A.UserPass, sizeof A.UserPass, Password);
    if (!FPeer->Send(0, Bytes(reinterpret_cast<kw::Byte*>(&A), reinterpret_cast<kw::Byte*>(&A) + sizeof A)))
      return kw::ERROR_CONNECTION_CLOSED;
    kw::server::TFrame F;
    return Answer(0, F);
  }

  // Whether the signed-in session still answers (it is asked for the storage's figures).
  bool Answers() {
    kw::server::TFrame F;
    return FPeer->Send(kw::net::PACKET_FTC_INFO, {}) && Answer(kw::net::PACKET_FTC_INFO, F) == 0;
  }

  // Signs in, then connects a client: 0 or the server's error.
  kw::TErrorCode Connect(const std::string& Email, const std::string& Password) {
    if (const kw::TErrorCode rc = SignIn(Email, Password)) return rc;
    if (!FPeer->Send(7, {8, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) return kw::ERROR_CONNECTION_CLOSED;
    kw::server::TFrame F;
    return Answer(7, F);
  }

  // The next frame of Type, skipping others; the code of an error packet, or 40042 when the link ends.
  kw::TErrorCode Answer(kw::Word Type, kw::server::TFrame& F) {
    for (;;) {
      if (!FPeer->Read(F, 20000)) return kw::ERROR_CONNECTION_CLOSED;
      if (F.Type() == 1 && F.Payload.size() == 4) {
        kw::Cardinal C;
        std::memcpy(&C, F.Payload.data(), 4);
        return kw::TErrorCode(C);
      }
      if (F.Type() == Type) return 0;
    }
  }

  // A stream of the client: its start with Info, then Data in packets, then (with End) its end.
  bool Stream(kw::Cardinal Id, kw::Integer Kind, const Bytes& Info, const Bytes& Data, bool End = true) {
    Bytes S = Le(Id, 4);
    Append(S, Le(kw::Cardinal(Kind), 4));
    Append(S, Le(Info.size(), 2));
    Append(S, Info);
    if (!FPeer->Send(3, S)) return false;
    for (size_t At = 0; At < Data.size(); At += 60000) {
      Bytes P = Le(Id, 4);
      P.insert(P.end(), Data.begin() + long(At), Data.begin() + long(std::min(Data.size(), At + 60000)));
      if (!FPeer->Send(4, P)) return false;
    }
    return !End || FPeer->Send(5, Le(Id, 4));
  }

  static Bytes Le(uint64_t V, int N) {
    Bytes B;
    for (int i = 0; i < N; ++i) B.push_back(kw::Byte(V >> (8 * i)));
    return B;
  }
  static void Append(Bytes& B, const Bytes& More) { B.insert(B.end(), More.begin(), More.end()); }

private:
  int FFd = -1;
  bool FConnected = false;
  std::unique_ptr<kw::server::TPacketPeer> FPeer;
};

}  // namespace kwtest
