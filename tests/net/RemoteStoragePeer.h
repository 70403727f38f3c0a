// The server's side of a session with remote storage, for the tests and the benchmark: signs the client
// in, confirms its client connect, and answers the file-transfer requests of a type -1 stream from a
// folder on disk (listing, folders, files written by chunks, free space).
#pragma once

#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "net/KWFileTransfereClientConnection.h"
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
        P.Send(7, {1, 0, 0, 0});
      } else if (F.Type() == 3 && F.Payload.size() >= 10) {
        kw::Integer Type;
        std::memcpy(&Type, F.Payload.data() + 4, 4);
        if (Type == -1) {
          std::memcpy(&FClientStream, F.Payload.data(), 4);
          Bytes S = {0xF4, 0x01, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
          P.Send(3, S);
        }
      } else if (F.Type() == 4 && F.Payload.size() > 4 && Id(F) == FClientStream) {
        FIn.insert(FIn.end(), F.Payload.begin() + 4, F.Payload.end());
        if (!Parse()) return true;
      } else if (F.Type() == 5 && Id(F) == FClientStream) {
        P.Send(5, {0xF4, 0x01, 0, 0});
      }
      if (DropAfterRequests && Requests >= DropAfterRequests) return true;
    }
    return true;
  }

  int DropAfterRequests = 0;
  int UnsolicitedReplyAfter = 0;  // sends a reply nobody asked for after this many requests  // ends the session once this many requests came (0: never)
  int Requests = 0;
  size_t ChunkCount = 0;

private:
  static kw::Cardinal Id(const TFrame& F) {
    kw::Cardinal V;
    std::memcpy(&V, F.Payload.data(), 4);
    return V;
  }
  void Reply(Byte Code, const Bytes& Payload) {
    Bytes B = {0xF4, 0x01, 0, 0, Code};
    const kw::Cardinal L = kw::Cardinal(Payload.size());
    B.insert(B.end(), reinterpret_cast<const Byte*>(&L), reinterpret_cast<const Byte*>(&L) + 4);
    B.insert(B.end(), Payload.begin(), Payload.end());
    P.Send(4, B);
  }
  static Bytes Result(kw::Cardinal R) { return Bytes{Byte(R), Byte(R >> 8), Byte(R >> 16), Byte(R >> 24)}; }
  static std::string Name(const Byte* D, size_t N) {
    std::u16string W(N, 0);
    std::memcpy(W.data(), D, N * 2);
    return kw::WideToUtf8(W);
  }
  std::filesystem::path Cur() const { return FRoot / FCur; }
  // Names stay inside the storage folder.
  static bool Safe(const std::string& N) { return N.find("..") == std::string::npos && N.find('/') == std::string::npos; }

  bool Parse() {
    size_t Pos = 0;
    while (Pos < FIn.size()) {
      const Byte Code = FIn[Pos];
      if (Code & 0x80) {
        if (FIn.size() - Pos < 4) break;
        const size_t L = size_t(FIn[Pos + 1] | (FIn[Pos + 2] << 8)) + 1;
        if (FIn.size() - Pos - 3 < L) break;
        auto It = FFiles.find(Byte(Code & 0x7F));
        if (It != FFiles.end()) It->second->write(reinterpret_cast<const char*>(&FIn[Pos + 3]), std::streamsize(L));
        ++ChunkCount;
        Pos += 3 + L;
        continue;
      }
      if (FIn.size() - Pos < 5) break;
      kw::Cardinal L;
      std::memcpy(&L, &FIn[Pos + 1], 4);
      if (FIn.size() - Pos - 5 < L) break;
      Handle(Code, Bytes(FIn.begin() + long(Pos) + 5, FIn.begin() + long(Pos + 5 + L)));
      Pos += 5 + L;
      if (++Requests == UnsolicitedReplyAfter) Reply(15, Result(0));
    }
    FIn.erase(FIn.begin(), FIn.begin() + long(Pos));
    return true;
  }

  void Handle(Byte Code, const Bytes& D) {
    namespace fs = std::filesystem;
    auto NameAt = [&](size_t Off) {
      const size_t N = size_t(D[Off] | (D[Off + 1] << 8));
      return Name(D.data() + Off + 2, N);
    };
    switch (Code) {
      case 10: {
        Bytes R = Result(0);
        for (auto& E : fs::directory_iterator(Cur())) {
          kw::net::TListFileEntryHeader H{};
          H.Attributes = E.is_directory() ? 0x10 : 0x80;
          H.FileSize = E.is_directory() ? 0 : E.file_size();
          const std::u16string W = kw::Utf8ToWide(E.path().filename().string());
          H.NameLength = kw::Word(W.size());
          R.insert(R.end(), reinterpret_cast<const Byte*>(&H), reinterpret_cast<const Byte*>(&H) + sizeof H);
          R.insert(R.end(), reinterpret_cast<const Byte*>(W.data()), reinterpret_cast<const Byte*>(W.data()) + W.size() * 2);
        }
        Reply(10, R);
        break;
      }
      case 14: {
        const std::string N = NameAt(0);
        std::error_code ec;
        Reply(14, Result(Safe(N) && fs::create_directory(Cur() / N, ec) ? 0 : 40110));
        break;
      }
      case 15: {
        const std::string N = NameAt(0);
        if (N == "..") FCur = FCur.parent_path();
        else if (N != "." && Safe(N) && fs::is_directory(Cur() / N)) FCur /= N;
        else if (N != ".") {
          Reply(15, Result(40110));
          break;
        }
        Reply(15, Result(0));
        break;
      }
      case 25: {
        std::string N = NameAt(0);
        std::replace(N.begin(), N.end(), '\\', '/');
        if (N.find("..") != std::string::npos || !fs::is_directory(FRoot / N)) {
          Reply(25, Result(40110));
          break;
        }
        FCur = N;
        Reply(25, Result(0));
        break;
      }
      case 18: {
        kw::net::TFileOpenRequest Q;
        std::memcpy(&Q, D.data(), sizeof Q);
        std::string N = Name(D.data() + sizeof Q, Q.NameLength);
        fs::path Target = Cur() / N;
        if (N.rfind("*:", 0) == 0) {
          N = N.substr(2);
          std::replace(N.begin(), N.end(), '\\', '/');
          Target = FRoot / N;
        } else if (!Safe(N)) {
          Reply(18, Result(40110));
          break;
        }
        if ((Q.WriteFlags & 2) && fs::exists(Target)) {
          Reply(18, Result(40112));
          break;
        }
        auto F = std::make_unique<std::ofstream>(Target, std::ios::binary | std::ios::trunc);
        FFiles[Q.StreamId] = std::move(F);
        Bytes R(28, 0);
        Reply(18, R);
        break;
      }
      case 19: {
        const Byte Id = D.at(0);
        FFiles.erase(Id);
        Reply(19, Bytes{Id});
        break;
      }
      case 23: {
        Bytes R = Result(0);
        R.resize(16);
        const kw::UInt64 Free = 123456789;
        std::memcpy(R.data() + 8, &Free, 8);
        Reply(23, R);
        break;
      }
      default:
        break;
    }
  }

  TPacketPeer& P;
  std::filesystem::path FRoot, FCur;
  kw::Cardinal FClientStream = 0;
  Bytes FIn;
  std::map<Byte, std::unique_ptr<std::ofstream>> FFiles;
};

}  // namespace kwtest
