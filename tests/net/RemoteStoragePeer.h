// The server's side of a session with remote storage, for the tests and the benchmark: signs the client
// in, confirms its client connect, and answers the file-transfer requests of a type -1 stream with the
// local server's storage (server/KWRemoteStorage.h) over a folder on disk. Knobs end the session or send a
// reply nobody asked for after a number of requests.
#pragma once

#include <cstring>
#include <filesystem>
#include <memory>

#include "net/KWFileTransfereClientConnection.h"
#include "server/KWRemoteStorage.h"
#include "tests/net/PacketPeer.h"

namespace kwtest {

class TRemoteStoragePeer {
public:
  TRemoteStoragePeer(TPacketPeer& Peer, std::filesystem::path Root) : P(Peer), FRoot(std::move(Root)) {}

  // Serves until the client closes; false when the sign-in failed.
  bool Serve() {
    TFrame Hello;
    kw::net::TKWAuthenticationPacket A;
    if (!P.AnswerHello(Hello) || !P.AnswerSignIn(A)) return false;
    TFrame F;
    while (P.Read(F)) {
      if (F.Type() == 7) {
        (void)P.Send(7, {1, 0, 0, 0});
      } else if (F.Type() == 3 && F.Payload.size() >= 10) {
        kw::Integer Type;
        std::memcpy(&Type, F.Payload.data() + 4, 4);
        if (Type == -1) {
          std::memcpy(&FClientStream, F.Payload.data(), 4);
          FStorage = std::make_unique<kw::server::TRemoteStorage>(FRoot, [this](const Bytes& Payload) {
            Bytes B = {0xF4, 0x01, 0, 0};
            B.insert(B.end(), Payload.begin(), Payload.end());
            return P.Send(4, B);
          });
          FStorage->FreeSpace = [] { return kw::UInt64(123456789); };
          FStorage->OnRequest = [this] {
            Requests = FStorage->Requests();
            if (Requests == UnsolicitedReplyAfter) FStorage->Reply(15, {0, 0, 0, 0});
          };
          Bytes S = {0xF4, 0x01, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
          (void)P.Send(3, S);
        }
      } else if (F.Type() == 4 && F.Payload.size() > 4 && Id(F) == FClientStream && FStorage) {
        if (FStorage->Feed(F.Payload.data() + 4, F.Payload.size() - 4) != 0) return true;
        ChunkCount = FStorage->ChunkCount();
      } else if (F.Type() == 5 && Id(F) == FClientStream) {
        (void)P.Send(5, {0xF4, 0x01, 0, 0});
      }
      if (DropAfterRequests && Requests >= DropAfterRequests) return true;
    }
    return true;
  }

  int DropAfterRequests = 0;      // ends the session once this many requests came (0: never)
  int UnsolicitedReplyAfter = 0;  // sends a reply nobody asked for after this many requests
  int Requests = 0;
  size_t ChunkCount = 0;

private:
  static kw::Cardinal Id(const TFrame& F) {
    kw::Cardinal V;
    std::memcpy(&V, F.Payload.data(), 4);
    return V;
  }

  TPacketPeer& P;
  std::filesystem::path FRoot;
  kw::Cardinal FClientStream = 0;
  std::unique_ptr<kw::server::TRemoteStorage> FStorage;
};

}  // namespace kwtest
