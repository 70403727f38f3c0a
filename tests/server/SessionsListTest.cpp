// What the local server tells a client about sessions: the sessions list right after every sign-in, the
// connect confirmation each kind of client reads, a named session that goes on, and a log line for every
// job position.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "net/KWCommonClientConnection.h"
#include "tests/server/HostileClient.h"
#include "tests/server/LocalServer.h"

using namespace kw;
using namespace kwtest;

namespace {

// The server's log lines, waited on as they come.
struct TServerLog {
  void Add(const std::string& Line) {
    std::lock_guard L(Lock);
    Lines.push_back(Line);
    Changed.notify_all();
  }
  bool WaitFor(const std::string& Line) {
    std::unique_lock L(Lock);
    return Changed.wait_for(L, std::chrono::seconds(20), [&] {
      for (const auto& S : Lines)
        if (S == Line) return true;
      return false;
    });
  }
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::string> Lines;
};

// Signs in and reads the sessions list the server sends next.
net::TSessionsList SignInAndReadList(THostileClient& H, const TLocalServer& S) {
  net::TSessionsList List;
  EXPECT_EQ(H.SignIn(S.Account().Email, S.Account().Password), 0);
  server::TFrame F;
  EXPECT_TRUE(H.Peer().Read(F, 20000));
  EXPECT_EQ(F.Type(), net::PACKET_SESSIONS_LIST);
  EXPECT_EQ(net::ParseSessionsList(F.Payload.data(), F.Payload.size(), List), 0);
  return List;
}

// A client connect of ClientType naming Session (0: a new one): the confirmation's payload.
Bytes ConnectClient(THostileClient& H, Cardinal ClientType, Cardinal Session) {
  Bytes Request = THostileClient::Le(ClientType, 4);
  THostileClient::Append(Request, THostileClient::Le(1, 4));
  THostileClient::Append(Request, THostileClient::Le(0, 4));
  THostileClient::Append(Request, THostileClient::Le(Session, 4));
  server::TFrame F;
  if (!H.Peer().Send(7, Request) || H.Answer(7, F) != 0) return {};
  return F.Payload;
}

Cardinal SessionOf(const Bytes& Confirmation) {
  Cardinal Id = 0;
  if (Confirmation.size() >= 4) std::memcpy(&Id, Confirmation.data(), 4);
  return Id;
}

}  // namespace

TEST(SessionsList, EverySignInIsToldTheKnownSessionsAndEachClientKindGetsTheConfirmationItReads) {
  TServerLog Log;
  TLocalServer S("kw-sessions", [&](server::TServerOptions& O) { O.Log = [&](const std::string& L) { Log.Add(L); }; });

  // A fresh server knows no session: the list is empty, and a client that reads it starts a new one.
  THostileClient Tools(S.Port());
  const net::TSessionsList Empty = SignInAndReadList(Tools, S);
  EXPECT_EQ(Empty.ReservedCount, 0u);
  EXPECT_TRUE(Empty.Sessions.empty());

  // The tools module's clients (2, 5) read 48 bytes of account figures after the id; the recovery clients
  // only the id.
  const struct {
    Cardinal ClientType;
    size_t Size;
  } Kinds[] = {{2, 52}, {5, 52}, {1, 4}, {8, 4}};
  std::vector<Cardinal> Started;
  for (const auto& K : Kinds) {
    THostileClient C(S.Port());
    SignInAndReadList(C, S);
    const Bytes Confirmation = ConnectClient(C, K.ClientType, 0);
    EXPECT_EQ(Confirmation.size(), K.Size) << K.ClientType;
    Started.push_back(SessionOf(Confirmation));
    EXPECT_TRUE(Log.WaitFor("session " + std::to_string(Started.back()) + " started (client " +
                            std::to_string(K.ClientType) + ")"));
  }

  // Each job position a connected client tells is a line of the server's log, with its session.
  const Cardinal Own = SessionOf(ConnectClient(Tools, 2, 0));
  ASSERT_NE(Own, 0u);
  for (const int32_t Code : {3, 12}) {
    ASSERT_TRUE(Tools.Peer().Send(129, THostileClient::Le(Cardinal(Code), 4)));
    EXPECT_TRUE(Log.WaitFor("session " + std::to_string(Own) + ": job position " + std::to_string(Code)));
  }

  // The next sign-in hears of every session so far, open, with its kind and times; a named one goes on.
  THostileClient Again(S.Port());
  const net::TSessionsList Known = SignInAndReadList(Again, S);
  ASSERT_EQ(Known.Sessions.size(), Started.size() + 1);
  for (size_t i = 0; i < Started.size(); ++i) {
    const net::TSessionInfo& I = Known.Sessions[i];
    EXPECT_EQ(I.SessionId, Started[i]);
    EXPECT_EQ(I.ClientId, Kinds[i].ClientType);
    EXPECT_FALSE(I.Expired);
    EXPECT_LE(I.CreatedAt, I.LastAccess);
    EXPECT_GT(I.ExpiresAt, I.LastAccess + 6);  // a week on
  }
  EXPECT_EQ(Known.Sessions.back().SessionId, Own);
  EXPECT_EQ(SessionOf(ConnectClient(Again, 2, Started[0])), Started[0]);
  EXPECT_TRUE(Log.WaitFor("session " + std::to_string(Started[0]) + " continued (client 2)"));
}

// The recovery module's own session client signs in as before: the list it is sent changes nothing for it.
TEST(SessionsList, TheSessionClientWithoutAListHandlerStaysSignedIn) {
  TLocalServer S("kw-sessions-client");
  TTestDispatcher D;
  net::TKWCommonClientConnection C(D);
  S.SetUp(C);
  C.SetTimeOut(20000);
  int Lists = 0;
  TErrorCode Error = 0;
  C.OnError = [&](auto*, TErrorCode Code) { Error = Code; };
  C.Open();
  ASSERT_TRUE(D.RunUntil([&] { return C.GetAuthenticated() || Error != 0; }, 30000));
  ASSERT_TRUE(C.GetAuthenticated()) << Error;
  // The storage figures it asks for come after the list.
  bool Figures = false;
  C.OnGotFTCAccountInfo = [&](auto*, const net::TFTCAccountInfo&) { Figures = true; };
  C.RequestFTCInfo();
  ASSERT_TRUE(D.RunUntil([&] { return Figures || Error != 0; }, 30000));
  EXPECT_TRUE(C.GetAuthenticated());
  EXPECT_EQ(Error, 0);
  // With a handler, the list arrives at the next sign-in.
  C.Close();
  C.OnGotSessionsList = [&](auto*, const net::TSessionsList& L) { Lists += L.Sessions.empty() ? 1 : 100; };
  C.Open();
  ASSERT_TRUE(D.RunUntil([&] { return Lists != 0 || Error != 0; }, 30000));
  EXPECT_EQ(Lists, 1);
  EXPECT_TRUE(C.GetAuthenticated());
  EXPECT_EQ(Error, 0);
  C.Close();
}
