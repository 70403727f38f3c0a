// The recovery job with the real server link: the engine client signs in through the session client to a
// loopback server that speaks the frames, confirms the client connect with a session id, answers the
// weights request with both tables and records the positions the job reports.
#include <gtest/gtest.h>

#include "net/KWCommonClientConnection.h"
#include "tests/jobs/JobTestSupport.h"
#include "tests/net/PacketPeer.h"

using namespace kwjobtest;

TEST(RecoveryJobWire, PositionsAndWeightsTravelOverTheSession) {
  std::mutex M;
  std::vector<Integer> Positions;
  std::vector<kw::Cardinal> ClientTypes;
  std::atomic<int> WeightRequests{0};
  kwtest::TLoopbackServer Server([&](int Fd) {
    kwtest::TPacketPeer P(Fd);
    kwtest::TFrame Hello, F;
    kw::net::TKWAuthenticationPacket A;
    if (!P.AnswerHello(Hello) || !P.AnswerSignIn(A)) return;
    while (P.Read(F)) {
      std::lock_guard L(M);
      if (F.Type() == PACKET_CLIENT_CONNECT && F.Payload.size() >= 12) {
        kw::Cardinal Type;
        std::memcpy(&Type, F.Payload.data(), 4);
        ClientTypes.push_back(Type);
        P.Send(PACKET_CLIENT_CONNECT, {0x67, 0x12, 0, 0});  // session 4711
      } else if (F.Type() == PACKET_GET_WEIGHTS) {
        ++WeightRequests;
        P.Send(PACKET_LOGICAL_WEIGHTS, {LOGICAL_NNF.begin(), LOGICAL_NNF.end()});
        P.Send(PACKET_PHYSICAL_WEIGHTS, {PHYSICAL_NNF.begin(), PHYSICAL_NNF.end()});
      } else if (F.Type() == PACKET_JOB_POSITION && F.Payload.size() == 4) {
        int32_t V;
        std::memcpy(&V, F.Payload.data(), 4);
        Positions.push_back(V);
      }
    }
  });
  TTestDispatcher D;
  kw::net::TKWCommonClientConnection Conn(D);
  Conn.SetHost("127.0.0.1");
  Conn.SetPort(Server.Port());
  Conn.SetAutoProxy(false);
  Conn.Open();
  ASSERT_TRUE(D.RunUntil([&] { return Conn.GetAuthenticated(); }, 20000));

  const fs::path Folder = SessionFolder("wire");
  auto C = std::make_unique<TKWClient>(D, &Conn);
  C->SetJobExchanges(std::make_shared<TFakeExchanges>());
  THeadlessDriver Pages(*C, D);
  ASSERT_TRUE(C->StartSession(Folder.string() + "/"));
  ASSERT_TRUE(Pages.ChooseDevice(JobVolumeDevice(), 1));
  ASSERT_TRUE(Pages.WaitPage(jpFilesPage));
  EXPECT_EQ(C->GetSessionId(), 4711);
  EXPECT_TRUE(Conn.GetClientConnected());
  EXPECT_EQ(WeightRequests.load(), 1);
  ASSERT_TRUE(D.RunUntil([&] {
    std::lock_guard L(M);
    return !Positions.empty() && Positions.back() == jpFilesPage;
  }, 20000));
  {
    std::lock_guard L(M);
    EXPECT_EQ(ClientTypes, std::vector<kw::Cardinal>{1});
    EXPECT_GE(Positions.size(), Pages.Positions.size() - 1) << "every position after the connection";
  }
  C->StopThread();
  C.reset();
  Conn.Close();
}
