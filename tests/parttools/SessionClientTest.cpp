// The module's session client against a peer that plays the server's part: the client connect it asks
// for, its job positions, the saving reports it follows, and the engine log it streams as zlib blocks.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/KWErrors.h"
#include "parttools/UndClient.h"
#include "parttools/UndEngine.h"
#include "tests/net/PacketPeer.h"

using namespace kw;
using namespace kw::net;
using namespace kw::morrowcap;
using namespace kwtest;

namespace {

Bytes Figures(Byte First) {
  Bytes B(kAccountFiguresSize);
  for (size_t i = 0; i < B.size(); ++i) B[i] = Byte(First + i);
  return B;
}

uint32_t Le32(const Byte* B) { return uint32_t(B[0]) | uint32_t(B[1]) << 8 | uint32_t(B[2]) << 16 | uint32_t(B[3]) << 24; }

Bytes Le32Bytes(uint32_t V) { return {Byte(V), Byte(V >> 8), Byte(V >> 16), Byte(V >> 24)}; }

Bytes Report(uint32_t ItemId, Byte Kind, bool Done) {
  Bytes R(kFileSavedReportSize, 0);
  std::memcpy(R.data(), Le32Bytes(ItemId).data(), 4);
  R[4] = Kind;
  R[1037] = Done ? 1 : 0;
  return R;
}

// The events of a client, in the order the main thread received them.
struct TEvents {
  explicit TEvents(TDividedeClient& C) {
    C.OnCanSaveNext = [this] { Seen.push_back("can save next"); };
    C.OnStartSaving = [this] { Seen.push_back("start saving"); };
    C.OnSavingError = [this] { Seen.push_back("saving error"); };
    C.OnStopSaving = [this] { Seen.push_back("stop saving"); };
    C.OnAccountUpdate = [this] { Seen.push_back("account"); };
  }
  std::vector<std::string> Seen;
};

TKWPacket Packet(Word Type, Bytes Data) { return TKWPacket{Type, std::move(Data)}; }

}  // namespace

TEST(SessionClient, SavingReportsRemoveTheirItemsAndRaiseTheirEventsInOrder) {
  TTestDispatcher Dispatcher;
  TDividedeClient C(Dispatcher);
  TEvents E(C);
  const uint32_t First = C.AddToSaveList("a.txt"), Second = C.AddToSaveList("b.txt");
  ASSERT_EQ(Second, First + 1);
  struct TCase {
    const char* What;
    TKWPacket Packet;
    Integer Result;
    std::vector<std::string> Events;
  };
  const std::vector<TCase> Cases = {
      {"account figures", Packet(130, Figures(1)), 0, {"account"}},
      {"short account figures", Packet(130, Bytes(47)), ERROR_BAD_PACKET, {}},
      {"a report before saving started", Packet(132, Report(First, 0, true)), 0, {}},
      {"saving starts", Packet(131, Figures(2)), 0, {"start saving", "can save next"}},
      {"a report of another length", Packet(132, Bytes(1055)), ERROR_BAD_PACKET, {}},
      {"a saved item", Packet(132, Report(First, 0, true)), 0, {"can save next"}},
      {"the same item again", Packet(132, Report(First, 0, true)), 0, {"saving error"}},
      {"kind 4 changes nothing", Packet(132, Report(Second, 4, true)), 0, {}},
      {"kind 6 changes nothing", Packet(132, Report(Second, 6, true)), 0, {}},
      {"an unknown packet", Packet(140, Bytes(3)), 0, {}},
      {"a failed save", Packet(132, Report(Second, 0, false)), 0, {"saving error", "stop saving", "can save next"}},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.What);
    E.Seen.clear();
    EXPECT_EQ(C.Connection_ProcessPacket(T.Packet), T.Result);
    // Each event is delivered on the main thread; the last expected one ends the wait.
    Dispatcher.RunUntil([&] { return E.Seen.size() >= T.Events.size(); }, 2000);
    Dispatcher.RunUntil([] { return false; }, 50);
    EXPECT_EQ(E.Seen, T.Events);
  }
  // The second item stays listed (kinds 4 and 6 and a failed save keep it); the first was removed.
  EXPECT_FALSE(C.RemoveFromToSaveList(First));
  EXPECT_TRUE(C.RemoveFromToSaveList(Second));
  // A failed save spends the account amount (the first figure) and leaves the rest.
  const auto Kept = C.AccountFigures();
  EXPECT_EQ(Bytes(Kept.begin(), Kept.begin() + 8), Bytes(8, 0));
  const Bytes Started = Figures(2);
  EXPECT_EQ(Bytes(Kept.begin() + 8, Kept.end()), Bytes(Started.begin() + 8, Started.end()));
  // A disconnect while saving stops it; once stopped, a second one raises nothing.
  E.Seen.clear();
  C.Connection_ProcessPacket(Packet(131, Figures(3)));
  C.Connection_ClientDisconnected();
  Dispatcher.RunUntil([&] { return E.Seen.size() >= 4; }, 2000);
  C.Connection_ClientDisconnected();
  Dispatcher.RunUntil([] { return false; }, 50);
  EXPECT_EQ(E.Seen, (std::vector<std::string>{"start saving", "can save next", "stop saving", "can save next"}));
  EXPECT_TRUE(C.SavingStopped());
}

TEST(SessionClient, ConnectsAsItsClientTypeTellsJobPositionsAndStreamsTheEngineLogAsZlibBlocks) {
  std::mutex M;
  std::vector<std::string> ServerSaw;
  std::map<uint32_t, Bytes> Streams;  // stream id -> bytes received
  std::map<uint32_t, Bytes> StreamStarts;
  std::atomic<bool> ConfirmShort{false};
  TTestDispatcher Dispatcher;
  TLoopbackServer Server([&](int Fd) {
    TPacketPeer P(Fd);
    TFrame Hello;
    TKWAuthenticationPacket A;
    if (!P.AnswerHello(Hello) || !P.AnswerSignIn(A)) return;
    TFrame F;
    while (P.Read(F)) {
      std::lock_guard L(M);
      const Word Type = F.Type();
      if (Type == 7 && F.Payload.size() >= 12) {
        uint32_t ClientType, Version;
        std::memcpy(&ClientType, F.Payload.data(), 4);
        std::memcpy(&Version, F.Payload.data() + 4, 4);
        ServerSaw.push_back("connect " + std::to_string(ClientType) + " v" + std::to_string(Version) + " session " +
                            std::to_string(F.Payload.size() == 16 ? Le32(F.Payload.data() + 12) : 0xFFFFFFFF));
        Bytes Confirm = Le32Bytes(4711);
        const Bytes Fig = Figures(10);
        Confirm.insert(Confirm.end(), Fig.begin(), Fig.end());
        if (ConfirmShort) Confirm.resize(20);
        (void)P.Send(7, Confirm);
      } else if (Type == 129 && F.Payload.size() == 4) {
        ServerSaw.push_back("job " + std::to_string(Le32(F.Payload.data())));
      } else if (Type == 3 && F.Payload.size() >= 4) {
        StreamStarts[Le32(F.Payload.data())] = Bytes(F.Payload.begin() + 4, F.Payload.end());
      } else if (Type == 4 && F.Payload.size() >= 4) {
        Bytes& S = Streams[Le32(F.Payload.data())];
        S.insert(S.end(), F.Payload.begin() + 4, F.Payload.end());
      }
    }
  });
  TKWCommonClientConnection Conn(Dispatcher);
  Conn.SetHost("127.0.0.1");
  Conn.SetPort(Server.Port());
  Conn.SetAutoProxy(false);
  Conn.SetTimeOut(5000);
  Conn.SetUserName("ann");
  Conn.SetUserEmail("ann@example.org");
  Conn.SetUserPassword("s3cret-pass");
  EngineLog().Clear();
  {
    TSkerrowClient C(Dispatcher);
    TEvents E(C);
    C.SetConnection(&Conn);
    Conn.Open();
    ASSERT_TRUE(Dispatcher.RunUntil([&] { return Conn.GetAuthenticated(); }));
    EXPECT_FALSE(C.SaveJobPostion(2)) << "no client connected yet";
    ASSERT_TRUE(C.StartNewSession());
    ASSERT_TRUE(Dispatcher.RunUntil([&] { return Conn.GetClientConnected() && !E.Seen.empty(); }));
    EXPECT_EQ(C.SessionId(), 4711);
    EXPECT_EQ(E.Seen, std::vector<std::string>{"account"});
    const auto Fig = C.AccountFigures();
    EXPECT_EQ(Bytes(Fig.begin(), Fig.end()), Figures(10));
    EXPECT_TRUE(C.HasLogSender());
    EXPECT_TRUE(C.SaveJobPostion(5));

    // Lines of the engine log: a flush byte ends each block; a piece past 64 KiB flushes by itself.
    const std::string Big(70000, 'x');
    for (const std::string& Line : {std::string("first line\r\n"), std::string("second line\r\n"), std::string(1, '\xFF'),
                                    std::string("third line\r\n"), Big, std::string("tail\r\n"), std::string(1, '\xFF')})
      EngineLog().Add(Line);
    const auto Received = [&] {
      std::lock_guard L(M);
      size_t N = 0;
      for (auto& [Id, B] : Streams) N += B.size();
      return N;
    };
    // Blocks are parsed as they arrive: three are expected.
    std::vector<std::string> Blocks;
    ASSERT_TRUE(Dispatcher.RunUntil([&] {
      if (Received() == 0) return false;
      std::lock_guard L(M);
      Blocks.clear();
      for (auto& [Id, B] : Streams) {
        size_t At = 0;
        while (At + 8 <= B.size()) {
          const uint32_t Packed = Le32(B.data() + At), Plain = Le32(B.data() + At + 4);
          if (At + 8 + Packed > B.size()) break;
          std::string Text(Plain, '\0');
          uLongf Size = Plain;
          if (uncompress(reinterpret_cast<Bytef*>(Text.data()), &Size, B.data() + At + 8, Packed) != Z_OK || Size != Plain)
            Text = "<not zlib>";
          Blocks.push_back(Text);
          At += 8 + Packed;
        }
      }
      return Blocks.size() >= 3;
    }, 10000));
    EXPECT_EQ(Blocks, (std::vector<std::string>{"first line\r\nsecond line\r\n", "third line\r\n" + Big, "tail\r\n"}));
    {
      std::lock_guard L(M);
      ASSERT_EQ(StreamStarts.size(), 1u);
      EXPECT_EQ(Bytes(StreamStarts.begin()->second.begin(), StreamStarts.begin()->second.begin() + 4),
                Le32Bytes(uint32_t(STREAM_KIND_CLIENT_LOG)));
    }
    C.Close();
    EXPECT_FALSE(C.HasLogSender());
    EXPECT_FALSE(Conn.GetClientConnected());
    C.SetConnection(nullptr);
  }
  {
    // A confirmation of another length is answered with the bad-packet error; the sender is made all the same.
    ConfirmShort = true;
    TSkerrowClient C(Dispatcher);
    C.SetConnection(&Conn);
    EXPECT_EQ(C.Connection_ClientConnected(Figures(0).data(), 20), ERROR_BAD_PACKET);
    EXPECT_EQ(C.SessionId(), 0);
    EXPECT_TRUE(C.HasLogSender());
    C.SetConnection(nullptr);
  }
  Conn.Close();
  std::lock_guard L(M);
  EXPECT_EQ(ServerSaw, (std::vector<std::string>{"connect 2 v1 session 0", "job 5"}));
}
