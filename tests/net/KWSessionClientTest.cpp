/*
 * Plays the server's part of a session over loopback and checks how the client connection
 * responds: its handshake, stage events, error codes, client confirmation, streams, closing and
 * log. Typically a test gives a handler to the server's thread, opens the connection, and runs the
 * dispatcher until an expected event or state appears. Handler and test run on different threads,
 * so what they share is an atomic or is guarded by a mutex or a flag. The remaining tests need no
 * server and check default settings, the session-list parser and the copying of connection
 * settings.
 */
#include "net/KWCommonClientConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/net/PacketPeer.h"

using namespace kw;
using namespace kw::net;
using namespace kwtest;

namespace {

// Turns the connection's callbacks into text in the order they arrive, so a test can compare a
// whole exchange at once. Lock is needed because the session's thread makes the calls while the
// test's thread reads them. Connection_Exception leaves no trace in the list.
class TRecordingClient : public TCustomKWClient {
public:
  Integer Connection_ClientConnected(const void* Data, Integer Size) override {
    std::lock_guard L(Lock);
    // The explicit size keeps zero bytes in the text: a four-byte id of 42 is recorded as "*" and
    // three zeros.
    Calls.push_back("connected " + std::string(static_cast<const char*>(Data), size_t(Size)));
    return 0;
  }
  void Connection_ClientDisconnected() override {
    std::lock_guard L(Lock);
    Calls.push_back("disconnected");
  }
  Integer Connection_InStreamStart(Cardinal, Integer Kind, Integer, const void*) override {
    std::lock_guard L(Lock);
    Calls.push_back("start " + std::to_string(Kind));
    return 0;
  }
  Integer Connection_InStreamRead(Cardinal, const void* Data, Integer Size) override {
    std::lock_guard L(Lock);
    Calls.push_back("read " + std::string(static_cast<const char*>(Data), size_t(Size)));
    return 0;
  }
  Integer Connection_InStreamClosed(Cardinal) override {
    std::lock_guard L(Lock);
    Calls.push_back("closed");
    return 0;
  }
  Integer Connection_ProcessPacket(const TKWPacket& P) override {
    std::lock_guard L(Lock);
    Calls.push_back("packet " + std::to_string(P.Type));
    return 0;
  }
  void Connection_Error() override {
    std::lock_guard L(Lock);
    Calls.push_back("error");
  }
  void Connection_Exception() override {}
  // Returns a copy, so the caller can compare it without holding Lock while further callbacks
  // arrive.
  std::vector<std::string> Snapshot() {
    std::lock_guard L(Lock);
    return Calls;
  }
  std::mutex Lock;
  std::vector<std::string> Calls;
};

// The engine client's use of the connection: the confirmation wakes the job, which looks at the connection
// holding the client's lock, and the callback then sends the job's position under that same lock. The job
// takes the lock right when the callback runs, as a job polling for its connection may.
class TJobLikeClient : public TRecordingClient {
public:
  Integer Connection_ClientConnected(const void* Data, Integer Size) override {
    TRecordingClient::Connection_ClientConnected(Data, Size);
    {
      // This scope ends before FConnectionLock is taken, so the callback does not hold both locks.
      // The wait releases JobLock, which lets JobLooks in, and returns once the job holds
      // FConnectionLock. The next lock below then has to wait for the job's look to finish, which
      // is the overlap the test wants.
      std::unique_lock L(JobLock);
      Woken = true;
      JobChanged.notify_all();
      JobChanged.wait_for(L, std::chrono::seconds(10), [&] { return JobHolds; });
    }
    std::lock_guard L(FConnectionLock);
    const int32_t Position = 5;
    if (FConnection && FConnection->GetClientConnected())
      EXPECT_TRUE(FConnection->PostPacket(CreatePacket(PACKET_JOB_POSITION, &Position, 4)));
    return 0;
  }
  // The job thread's look once woken.
  bool JobLooks() {
    // Takes JobLock first and FConnectionLock second, and sets JobHolds only with both held, so
    // the callback goes on knowing that the job has the client's lock.
    std::unique_lock L(JobLock);
    JobChanged.wait_for(L, std::chrono::seconds(10), [&] { return Woken; });
    std::lock_guard C(FConnectionLock);
    JobHolds = true;
    JobChanged.notify_all();
    // The callback must take JobLock again to leave its wait, so it is released before the look.
    // FConnectionLock stays held until IsClientConnected has returned.
    L.unlock();
    return IsClientConnected();
  }
  // Guards Woken and JobHolds, the two steps of the meeting between callback and job: first the
  // callback reports in, then the job reports that it holds the client's lock.
  std::mutex JobLock;
  std::condition_variable JobChanged;
  bool Woken = false;
  bool JobHolds = false;
};

// A component pointed at a loopback server whose handler plays the server's part of one session.
struct TSession {
  explicit TSession(TLoopbackServer::THandler Handler) : Server(std::move(Handler)), Conn(Dispatcher) {
    Conn.SetHost("127.0.0.1");
    Conn.SetPort(Server.Port());
    Conn.SetAutoProxy(false);
    Conn.SetTimeOut(5000);
    Conn.SetUserName("ann");
    Conn.SetUserEmail("ann@example.org");
    Conn.SetUserPassword("s3cret-pass");
    // The listeners append to Events without a lock because they run on the test's thread, from
    // the dispatcher or from within Close.
    Conn.OnConnection = [this](auto*, TkwConnectEvent E) { Events.push_back("stage " + std::to_string(int(E))); };
    Conn.OnError = [this](auto*, TErrorCode C) { Events.push_back("error " + std::to_string(C)); };
    Conn.OnDisconnected = [this](auto*) { Events.push_back("disconnected"); };
    Conn.OnClientConnected = [this](auto*) { Events.push_back("client connected"); };
    Conn.OnGotFTCAccountInfo = [this](auto*, const TFTCAccountInfo& I) {
      Events.push_back("ftc " + std::to_string(I.GetInfoResult) + " " + std::to_string(I.DiskQuota));
    };
    Conn.OnGotSessionsList = [this](auto*, const TSessionsList& L) {
      Events.push_back("sessions " + std::to_string(L.Sessions.size()));
    };
  }
  // Searches the whole history for the exact text, so an event that has already arrived counts at
  // once. To wait for a second occurrence, clear Events first or look for a different text.
  bool WaitFor(const std::string& Event) {
    return Dispatcher.RunUntil([&] { return std::find(Events.begin(), Events.end(), Event) != Events.end(); });
  }
  // The order matters at the end: Conn is destroyed first, which ends the session and lets the
  // server's handler return, then Server, and last the events and the dispatcher that Conn refers
  // to.
  TCountingDispatcher Dispatcher;
  std::vector<std::string> Events;  // outlives the component, whose end still raises events
  TLoopbackServer Server;
  TKWCommonClientConnection Conn;
};

// The server's side of a successful sign-in.
bool SignIn(TPacketPeer& P, TKWAuthenticationPacket* Request = nullptr) {
  TFrame Hello;
  TKWAuthenticationPacket A;
  // The hello has to be answered before the sign-in can arrive. False means the client broke off,
  // and the handler should then simply return.
  if (!P.AnswerHello(Hello) || !P.AnswerSignIn(A)) return false;
  if (Request) *Request = A;
  return true;
}

// Waits until the client has closed its end (or 10 s).
void Drain(TPacketPeer& P) {
  TFrame F;
  while (P.Read(F)) {
  }
}

}  // namespace

TEST(SessionClient, SignsInInStageOrderWithScrambledHelloAndEncryptedSignIn) {
  // Declared before S, so they still exist when the server's thread writes to them, even if an
  // assertion leaves the test early.
  std::atomic<Word> HelloFlags{0}, SignInFlags{0};
  std::atomic<bool> Seen{false};
  std::string Password, Name;
  Cardinal CSVersion = 0;
  TSession S([&](int Fd) {
    TPacketPeer P(Fd);
    TFrame Hello;
    TKWAuthenticationPacket A;
    if (!P.AnswerHello(Hello) || !P.AnswerSignIn(A)) return;
    HelloFlags = Hello.Header.TypeWord;
    SignInFlags = P.LastSignInFlags;
    Password = GetText(A.UserPass, sizeof A.UserPass);
    Name = GetText(A.UserName, sizeof A.UserName);
    CSVersion = A.CS_Version;
    // Set last: the plain strings and CSVersion above are read by the test only after it has seen
    // this flag, which makes their values visible to its thread.
    Seen = true;
    Drain(P);
  });
  S.Conn.Open();
  ASSERT_TRUE(S.Dispatcher.RunUntil([&] { return S.Conn.GetAuthenticated(); }));
  // GetAuthenticated can turn true before the last stage event has been delivered, and the stage
  // list below needs that event.
  ASSERT_TRUE(S.WaitFor("stage 11"));
  ASSERT_TRUE(S.Dispatcher.RunUntil([&] { return Seen.load(); }));
  EXPECT_EQ(S.Conn.GetUserRights(), 5u);
  EXPECT_EQ(S.Conn.GetUserId(), 77u);
  EXPECT_EQ(S.Conn.GetConnectionIdStr(), "conn-1");
  EXPECT_EQ(HelloFlags.load(), 0x2000);
  // Only two flag bits are compared: 0x4000 must be set and 0x2000, which the hello carried, must
  // be clear. Other bits, such as the one for compression, are left open.
  EXPECT_EQ(SignInFlags.load() & 0x6000, 0x4000) << "encrypted (and compressed, which the zeros allow)";
  EXPECT_EQ(Password, "s3cret-pass");
  EXPECT_EQ(Name, "ann");
  EXPECT_EQ(CSVersion, 11u);
  // Stages: start, the socket's own (lookup .. connect), keys, sign-in, signed in, end.
  std::vector<std::string> Stages;
  for (auto& E : S.Events)
    if (E.rfind("stage ", 0) == 0) Stages.push_back(E);
  // Guards the step back of five from the end. The stages between the first and the last five are
  // not fixed here, because they belong to the socket.
  ASSERT_GE(Stages.size(), 6u);
  EXPECT_EQ(Stages.front(), "stage 0");
  EXPECT_EQ(std::vector<std::string>(Stages.end() - 5, Stages.end()),
            (std::vector<std::string>{"stage 7", "stage 8", "stage 9", "stage 10", "stage 11"}));
  S.Conn.Close();
  EXPECT_FALSE(S.Conn.GetActive());
  // Close delivers the final events before it returns, so no further wait is needed.
  EXPECT_EQ(S.Events.back(), "disconnected");
  EXPECT_EQ(S.Conn.GetConnectionLog().find("s3cret"), std::string::npos);
}

// Each case breaks the exchange at a different point and names the code the client must report.
// For each one the error has to come before "disconnected", the end stage must occur once, and the
// log must carry the code.
TEST(SessionClient, ServerErrorsAndBrokenHandshakesEndTheSessionWithTheirCode) {
  struct {
    const char* Name;
    std::function<void(TPacketPeer&)> Server;
    TErrorCode Code;
  } Cases[] = {
      {"wrong password",
       [](TPacketPeer& P) {
         TFrame H;
         if (!P.AnswerHello(H)) return;
         TFrame F;
         (void)P.Read(F);
         (void)P.Send(1, {0x50, 0x9C, 0, 0});  // 40016
       },
       ERROR_USER_NOT_FOUND},
      {"hello reply of 36 bytes",
       [](TPacketPeer& P) {
         TFrame H;
         // One byte less than the 37 that a complete reply has, as in the time-out test further
         // down.
         P.AnswerHello(H, 36);
       },
       ERROR_AUTH_BAD_KEY_PACKET},
      {"other type in the handshake",
       [](TPacketPeer& P) {
         TFrame H;
         (void)P.Read(H);
         (void)P.Send(2, {1});  // ignored
         (void)P.Send(6, {1});
       },
       ERROR_MUST_BE_AUTH_PACKET},
      {"sign-in reply of the wrong size",
       [](TPacketPeer& P) {
         TFrame H, F;
         // The hello is answered properly, so the client gets as far as its sign-in. Only the size
         // of the reply to that is wrong.
         if (!P.AnswerHello(H) || !P.Read(F)) return;
         (void)P.Send(0, Bytes(178, 0));
       },
       ERROR_AUTH_BAD_PACKET},
      {"header CRC",
       [](TPacketPeer& P) {
         TFrame H;
         (void)P.Read(H);
         Bytes F = MakeFrame(0x2000, Bytes(40, 0));
         // Flipping a single bit after the frame was built leaves its stored checksum out of step
         // with the header.
         F[9] ^= 1;
         (void)P.SendRaw(F);
       },
       ERROR_BAD_PACKET_HEADER_CRC},
      {"error packet of the wrong length",
       [](TPacketPeer& P) {
         // An error packet carries a four-byte code, as in the first case, so three bytes cannot
         // be read as one.
         TFrame H;
         (void)P.Read(H);
         (void)P.Send(1, {1, 2, 3});
       },
       ERROR_BAD_PACKET_RECEIVED},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSession S([&](int Fd) {
      TPacketPeer P(Fd);
      C.Server(P);
      // Keeps the server's part running until the client closes, so the reported code comes from
      // the client's own check and not from a connection that was cut.
      Drain(P);
    });
    S.Conn.Open();
    ASSERT_TRUE(S.WaitFor("disconnected"));
    const std::string Err = "error " + std::to_string(C.Code);
    auto It = std::find(S.Events.begin(), S.Events.end(), Err);
    // Stops the case if the error is missing, since the position compared next would otherwise be
    // that of the end.
    ASSERT_NE(It, S.Events.end());
    EXPECT_LT(It - S.Events.begin(), std::find(S.Events.begin(), S.Events.end(), "disconnected") - S.Events.begin());
    EXPECT_EQ(std::count(S.Events.begin(), S.Events.end(), "stage 11"), 1) << "the end stage after the error";
    const std::string Log = S.Conn.GetConnectionLog();
    EXPECT_NE(Log.find("(" + std::to_string(C.Code) + ")\r\n"), std::string::npos) << Log;
    EXPECT_EQ(Log.find("s3cret"), std::string::npos);
    S.Conn.Close();
  }
}

TEST(SessionClient, ErrorPacketZeroIsIgnoredAndServerCloseEndsQuietly) {
  TSession S([&](int Fd) {
    TPacketPeer P(Fd);
    if (!SignIn(P)) return;
    (void)P.Send(1, {0, 0, 0, 0});
    // Gives the client time to handle the zero error packet by itself before the connection is
    // shut down.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shutdown(Fd, SHUT_RDWR);
  });
  S.Conn.Open();
  ASSERT_TRUE(S.WaitFor("disconnected"));
  // rfind with position 0 matches only at the start of the text, so this checks that no event
  // begins with "error".
  for (auto& E : S.Events) EXPECT_NE(E.rfind("error", 0), 0u) << E;
  S.Conn.Close();
}

// Two requests are sent before the server confirms either. The client may count as connected only
// after the second confirmation, and it is told once, with the data of that one. The test then
// follows a stream in each direction, the account information and the disconnect.
TEST(SessionClient, ClientConnectNeedsAConfirmationPerRequestAndStreamsReachTheClient) {
  std::mutex M;
  std::vector<std::string> ServerSaw;
  TSession S([&](int Fd) {
    TPacketPeer P(Fd);
    if (!SignIn(P)) return;
    TFrame F;
    int Requests = 0;
    while (P.Read(F)) {
      // Held while the frame is handled, because the test's thread polls ServerSaw during the
      // session.
      std::lock_guard L(M);
      if (F.Type() == 7) {
        Cardinal Type, Ver;
        // The request starts with the type and the version, four bytes each. The four bytes after
        // them are passed over here, and the client's own data begins at offset 12.
        std::memcpy(&Type, F.Payload.data(), 4);
        std::memcpy(&Ver, F.Payload.data() + 4, 4);
        ServerSaw.push_back("connect " + std::to_string(Type) + " v" + std::to_string(Ver) + " " +
                            std::string(F.Payload.begin() + 12, F.Payload.end()));
        // Holding back every answer until the second request makes sure both are pending when the
        // first confirmation arrives.
        if (++Requests == 2) {
          (void)P.Send(8, {});                 // ignored: a request is pending
          (void)P.Send(7, {'o', 'n', 'e'});    // first confirmation
          (void)P.Send(7, {'t', 'w', 'o'});    // second: now connected
          (void)P.Send(3, {9, 0, 0, 0, 4, 0, 0, 0, 0, 0});
          (void)P.Send(4, {9, 0, 0, 0, 'l', 'o', 'g'});
          (void)P.Send(5, {9, 0, 0, 0});
          (void)P.Send(131, {1, 2});
          (void)P.Send(14, Bytes(28, 0));
        }
      } else if (F.Type() == 3 || F.Type() == 4 || F.Type() == 5) {
        // The first four bytes are the stream's id. A close frame has nothing after them, which is
        // why "stream 5 " ends in a space.
        ServerSaw.push_back("stream " + std::to_string(F.Type()) + " " +
                            std::string(F.Payload.begin() + 4, F.Payload.end()));
      } else if (F.Type() == 14) {
        Bytes R(28, 0);
        R[0] = 3;  // a non-zero result: only the result is handed on
        // Makes the bytes after the result non-zero, so the expected "ftc 3 0" shows that they are
        // not handed on when the result reports a failure.
        R[4] = 1;
        (void)P.Send(14, R);
      } else {
        ServerSaw.push_back("type " + std::to_string(F.Type()));
      }
    }
  });
  TRecordingClient Client;
  Client.SetConnection(&S.Conn);
  EXPECT_EQ(S.Conn.GetClient(), &Client);
  // Posting before the sign-in is refused with false, and the packet is not kept for later: type
  // 130 is absent from what the server saw.
  EXPECT_FALSE(S.Conn.PostPacket(CreatePacket(130, "x", 1))) << "not signed in";
  S.Conn.Open();
  ASSERT_TRUE(S.Dispatcher.RunUntil([&] { return S.Conn.GetAuthenticated(); }));
  EXPECT_TRUE(Client.DoClientConnect(8, "ab", 2));
  EXPECT_TRUE(S.Conn.ClientConnect(9, 4, "cd", 2));
  ASSERT_TRUE(S.WaitFor("client connected"));
  ASSERT_TRUE(S.WaitFor("ftc 0 0"));
  EXPECT_TRUE(S.Conn.GetClientConnected());
  // Five calls are the full exchange. The exact comparison also shows that the first confirmation
  // and the early packet of type 8 did not reach the client.
  ASSERT_TRUE(S.Dispatcher.RunUntil([&] { return Client.Snapshot().size() >= 5; }));
  EXPECT_EQ(Client.Snapshot(), (std::vector<std::string>{"connected two", "start 4", "read log", "closed", "packet 131"}));
  {
    // The inner scope matters: destroying Out at its end sends the close frame, which the server
    // must see before the disconnect.
    auto Out = S.Conn.CreateOutStream(true, false, 1000, "i", 1, 1);
    ASSERT_NE(Out, nullptr);
    EXPECT_EQ(Out->Write("session part", 12), 12);
  }
  S.Conn.RequestFTCInfo();
  // The text differs from the earlier "ftc 0 0", so this wait cannot be met by the answer that
  // came before the request.
  ASSERT_TRUE(S.WaitFor("ftc 3 0"));
  Client.DoClientDisconnect();
  EXPECT_FALSE(S.Conn.GetClientConnected());
  // The disconnect takes effect on this side at once, but its packet still has to travel, so the
  // server's list is polled under its lock.
  ASSERT_TRUE(S.Dispatcher.RunUntil([&] {
    std::lock_guard L(M);
    return std::find(ServerSaw.begin(), ServerSaw.end(), "type 8") != ServerSaw.end();
  }));
  {
    std::lock_guard L(M);
    // After the id, the start frame holds the kind in four bytes, the length of the extra data in
    // two, and that data: 1, 1 and "i". The length of 7 is given because the text contains zeros.
    EXPECT_EQ(ServerSaw, (std::vector<std::string>{"connect 8 v4 ab", "connect 9 v4 cd", "stream 3 " + std::string("\x01\0\0\0\x01\0i", 7),
                                                   "stream 4 session part", "stream 5 ", "type 8"}));
  }
  S.Conn.Close();
  // Detached while both objects exist, since Client is declared after S and is destroyed before
  // it.
  Client.SetConnection(nullptr);
  EXPECT_EQ(S.Conn.GetClient(), nullptr);
}

// A reconnect confirmed while the job looks at the connection: the session thread calls the client with
// none of the connection's locks held, so neither waits for the other and the position follows the
// confirmation. A hang fails the test at once instead of leaving it to the test runner's time-out.
TEST(SessionClient, ConfirmationCallsTheClientWhileTheJobLooksAtTheConnection) {
  std::mutex M;
  std::vector<std::string> ServerSaw;
  TSession S([&](int Fd) {
    TPacketPeer P(Fd);
    if (!SignIn(P)) return;
    TFrame F;
    while (P.Read(F)) {
      std::lock_guard L(M);
      if (F.Type() == 7) {
        ServerSaw.push_back("connect");
        (void)P.Send(7, {42, 0, 0, 0});
      } else if (F.Type() == PACKET_JOB_POSITION && F.Payload.size() == 4) {
        // The position is sent as four bytes, low byte first, so the value 5 is found in the first
        // one.
        ServerSaw.push_back("position " + std::to_string(F.Payload[0]));
      }
    }
  });
  TJobLikeClient Client;
  Client.SetConnection(&S.Conn);
  S.Conn.Open();
  ASSERT_TRUE(S.Dispatcher.RunUntil([&] { return S.Conn.GetAuthenticated(); }));
  std::atomic<bool> Looked{false}, Connected{false};
  std::thread Job([&] {
    // Stored before Looked, so whoever sees Looked as true also sees the result of the look.
    Connected = Client.JobLooks();
    Looked = true;
  });
  const int32_t Id = 42;
  EXPECT_TRUE(Client.DoClientConnect(8, &Id, 4));
  // The limit of 30 seconds is longer than the 10 seconds that the client's own waits may take, so
  // running out of it points to a hang and not to a slow meeting.
  if (!S.Dispatcher.RunUntil([&] { return Looked.load(); }, 30000)) {
    ADD_FAILURE() << "the session thread and the job wait for each other's lock";
    std::fflush(stdout);
    // Threads stuck on locks cannot be joined, and destroying a joinable std::thread would end the
    // process through terminate. _Exit skips all destructors but flushes no streams, hence the
    // fflush before it.
    std::_Exit(EXIT_FAILURE);
  }
  Job.join();
  EXPECT_TRUE(Connected);
  ASSERT_TRUE(S.WaitFor("client connected"));
  ASSERT_TRUE(S.Dispatcher.RunUntil([&] {
    std::lock_guard L(M);
    return ServerSaw.size() >= 2;
  }));
  {
    std::lock_guard L(M);
    EXPECT_EQ(ServerSaw, (std::vector<std::string>{"connect", "position 5"}));
  }
  // The id 42 is the character "*", followed by the three zero bytes of the integer.
  EXPECT_EQ(Client.Snapshot(), (std::vector<std::string>{"connected " + std::string("*\0\0\0", 4)}));
  S.Conn.Close();
  Client.SetConnection(nullptr);
}

// A close runs the ending session's last events itself, waiting on what the session's thread reports: it
// never pumps the dispatcher in a loop of short sleeps. Closed from inside one of its own events, the
// session ends once that event has returned.
TEST(SessionClient, CloseDeliversTheLastEventsWithoutPumping) {
  TSession S([&](int Fd) {
    TPacketPeer P(Fd);
    if (!SignIn(P)) return;
    Drain(P);
  });
  S.Conn.Open();
  ASSERT_TRUE(S.Dispatcher.RunUntil([&] { return S.Conn.GetAuthenticated(); }));
  // Empties the queue before the count is taken, so that any later increase can only come from
  // Close.
  S.Dispatcher.ProcessPending();
  const int Pumped = S.Dispatcher.Pumped.load();
  S.Conn.Close();
  EXPECT_EQ(S.Dispatcher.Pumped.load(), Pumped);
  EXPECT_FALSE(S.Conn.GetActive());
  ASSERT_FALSE(S.Events.empty());
  EXPECT_EQ(S.Events.back(), "disconnected");

  // Again, closed by a listener of the session's own event.
  S.Events.clear();
  S.Conn.OnClientConnected = nullptr;
  bool ClosedInside = false;
  S.Conn.OnConnection = [&](auto*, TkwConnectEvent E) {
    S.Events.push_back("stage " + std::to_string(int(E)));
    // The flag limits the listener to one Close and tells the loop below that it was really called
    // from inside an event.
    if (E == TkwConnectEvent::kwceAuthenticated && !ClosedInside) {
      ClosedInside = true;
      S.Conn.Close();
    }
  };
  S.Conn.Open();
  // GetActive alone would not do, as it is also false for a session that has not started or has
  // failed before the listener closed it.
  ASSERT_TRUE(S.Dispatcher.RunUntil([&] { return ClosedInside && !S.Conn.GetActive(); }, 20000));
  ASSERT_TRUE(S.WaitFor("disconnected"));
}

TEST(SessionClient, CloseDuringTheHandshakeReturnsWithoutAnError) {
  TSession S([&](int Fd) {
    TPacketPeer P(Fd);
    Drain(P);  // never answers the hello
  });
  S.Conn.Open();
  // Stage 8 is the one for the keys. The client cannot get past it here, so Close is certain to
  // meet an unfinished handshake.
  ASSERT_TRUE(S.WaitFor("stage 8"));
  S.Conn.Close();
  EXPECT_FALSE(S.Conn.GetActive());
  for (auto& E : S.Events) EXPECT_NE(E.rfind("error", 0), 0u) << E;
}

// The handshake has the TimeOut setting in all: a server that stays silent, cuts a frame and leaves it
// open, or drips its reply byte by byte ends the session with the time-out's code; a server that closes
// before the sign-in ends it with "Connection closed", never quietly.
TEST(SessionClient, HandshakeEndsWithinTheTimeOutOrWithTheServersClose) {
  // The first three cases must run into the time-out, the last two into the server's close. A
  // reply of 37 bytes has the size the client expects, so where it is used only its arrival is at
  // fault.
  struct {
    const char* Name;
    std::function<void(TPacketPeer&)> Server;
    TErrorCode Code;
  } Cases[] = {
      {"silent after the hello",
       [](TPacketPeer& P) {
         TFrame H;
         (void)P.Read(H);
       },
       ERROR_AUTH_TIMEOUT},
      {"a frame cut and left open",
       [](TPacketPeer& P) {
         TFrame H;
         if (!P.Read(H)) return;
         const Bytes F = MakeFrame(0x2000, Scrambled(Bytes(37, 0)));
         (void)P.SendRaw(Bytes(F.begin(), F.begin() + 20));
       },
       ERROR_AUTH_TIMEOUT},
      {"reply dripping a byte every 300 ms",
       [](TPacketPeer& P) {
         TFrame H;
         if (!P.Read(H)) return;
         const Bytes F = MakeFrame(0x2000, Scrambled(Bytes(37, 0)));
         // Each byte arrives well within the 1.5 seconds, so a limit that restarted with every
         // read would not fire. The payload alone takes over 11 seconds (37 times 0.3), so only a
         // limit on the whole handshake ends it in time.
         for (const Byte B : F) {
           if (!P.SendRaw({B})) return;
           std::this_thread::sleep_for(std::chrono::milliseconds(300));
         }
       },
       ERROR_AUTH_TIMEOUT},
      {"closed after the hello",
       [](TPacketPeer& P) {
         TFrame H;
         (void)P.Read(H);
         shutdown(P.Fd(), SHUT_RDWR);
       },
       ERROR_CONNECTION_CLOSED},
      {"closed after the sign-in request",
       [](TPacketPeer& P) {
         TFrame H, F;
         // Reads the sign-in request and leaves it unanswered, so the close falls between request
         // and reply.
         if (!P.AnswerHello(H) || !P.Read(F)) return;
         shutdown(P.Fd(), SHUT_RDWR);
       },
       ERROR_CONNECTION_CLOSED},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSession S([&](int Fd) {
      TPacketPeer P(Fd);
      C.Server(P);
      Drain(P);
    });
    S.Conn.SetTimeOut(1500);
    const auto Start = std::chrono::steady_clock::now();
    S.Conn.Open();
    ASSERT_TRUE(S.Dispatcher.RunUntil(
        [&] { return std::find(S.Events.begin(), S.Events.end(), "disconnected") != S.Events.end(); }, 8000))
        << "still connecting";
    // Three times the 1.5 seconds set above: room for a busy machine, yet far less than the
    // dripping reply would need to finish.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count(), 4.5);
    const std::string Err = "error " + std::to_string(C.Code);
    const auto It = std::find(S.Events.begin(), S.Events.end(), Err);
    ASSERT_NE(It, S.Events.end());
    // Exactly one error may be raised, so neither the time-out nor the close that follows it is
    // reported a second time.
    EXPECT_EQ(std::count_if(S.Events.begin(), S.Events.end(), [](auto& E) { return E.rfind("error", 0) == 0; }), 1);
    EXPECT_LT(It - S.Events.begin(), std::find(S.Events.begin(), S.Events.end(), "stage 11") - S.Events.begin())
        << "the error before the end stage";
    EXPECT_FALSE(S.Conn.GetAuthenticated());
    const std::string Log = S.Conn.GetConnectionLog();
    EXPECT_NE(Log.find("(" + std::to_string(C.Code) + ")\r\n"), std::string::npos) << Log;
    S.Conn.Close();
  }
}

// A busy server on this machine takes its time to accept: the client goes on with its hello meanwhile
// (the kernel holds it), and asks who runs the server only once it has answered. Here the server accepts
// only after the client has gone on to its keys, or given up.
TEST(SessionClient, AServerSlowToAcceptGetsTheSignInOnceItAnswers) {
  int Port = 0;
  const int Listener = ListenLoopback(Port);
  std::mutex Lock;
  std::condition_variable Changed;
  bool Accept = false;
  // May be called more than once, by the test and again by the clean-up below. The flag stays set,
  // so it does not matter whether the server's thread is already waiting.
  const auto LetAccept = [&] {
    {
      std::lock_guard L(Lock);
      Accept = true;
    }
    Changed.notify_all();
  };
  std::thread Server([&] {
    {
      std::unique_lock L(Lock);
      Changed.wait(L, [&] { return Accept; });
    }
    // Fails once the listener has been shut down, and the thread then ends without a session.
    const int Fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0) return;
    TPacketPeer P(Fd);
    if (SignIn(P)) Drain(P);
    close(Fd);
  });
  // However the test ends, the server's thread ends with it: an accept that waits is woken by the shutdown.
  const std::unique_ptr<std::thread, std::function<void(std::thread*)>> Joined(&Server, [&](std::thread* T) {
    LetAccept();
    shutdown(Listener, SHUT_RDWR);
    T->join();
    close(Listener);
  });
  TCountingDispatcher D;
  std::vector<std::string> Events;
  {
    TKWCommonClientConnection C(D);
    C.SetHost("127.0.0.1");
    C.SetPort(Port);
    C.SetAutoProxy(false);
    C.SetUserEmail("ann@example.org");
    C.SetUserPassword("s3cret-pass");
    C.OnConnection = [&](auto*, TkwConnectEvent E) { Events.push_back("stage " + std::to_string(int(E))); };
    C.OnError = [&](auto*, TErrorCode Code) { Events.push_back("error " + std::to_string(Code)); };
    // Compares only the start, so "error" stands for an error of any code.
    const auto Seen = [&](const std::string& Prefix) {
      return std::any_of(Events.begin(), Events.end(), [&](const std::string& E) { return E.starts_with(Prefix); });
    };
    C.Open();
    // Reaching the key stage before anyone has accepted shows that the client did not wait for the
    // accept. An error also ends the loop, so a failure is reported without using up the whole
    // minute.
    const bool Went = D.RunUntil(
        [&] { return Seen("stage " + std::to_string(int(TkwConnectEvent::kwceGenKeys))) || Seen("error"); }, 60000);
    // Comes before the assertion, so the server's thread is released whether or not the client got
    // this far.
    LetAccept();
    ASSERT_TRUE(Went) << C.GetConnectionLog();
    EXPECT_TRUE(D.RunUntil([&] { return C.GetAuthenticated() || Seen("error"); }, 60000));
    EXPECT_TRUE(C.GetAuthenticated()) << C.GetConnectionLog();
    EXPECT_FALSE(Seen("error")) << C.GetConnectionLog();
    C.Close();
  }
}

// A component without settings has an empty host, while the port and the kind of proxy do start
// with values.
TEST(SessionClient, NoServerIsBuiltIn) {
  TTestDispatcher D;
  TKWCommonClientConnection C(D);
  EXPECT_EQ(C.GetHost(), "");
  EXPECT_EQ(C.GetPort(), 443);
  EXPECT_EQ(C.GetPROXYVersion(), TPROXYVersion::HTTP_PROXY);
}

TEST(SessionsList, CountsAreCheckedAgainstThePayload) {
  // Builds a list from N records of 12 zero bytes, each group led by its count, and then the count
  // M with the given number of real entries. M and Entries are separate, so the count can promise
  // more than follows.
  auto Make = [](Cardinal N, Cardinal M, size_t Entries) {
    Bytes B(4);
    std::memcpy(B.data(), &N, 4);
    B.resize(B.size() + N * 12);
    B.resize(B.size() + 4);
    std::memcpy(B.data() + B.size() - 4, &M, 4);
    for (size_t i = 0; i < Entries; ++i) {
      TSessionsListEntry E{};
      E.SessionId = Cardinal(i + 1);
      E.Expired = 1;
      const Byte* p = reinterpret_cast<const Byte*>(&E);
      B.insert(B.end(), p, p + sizeof E);
    }
    return B;
  };
  TSessionsList L;
  Bytes Good = Make(2, 3, 3);
  ASSERT_EQ(ParseSessionsList(Good.data(), Good.size(), L), 0);
  ASSERT_EQ(L.Sessions.size(), 3u);
  EXPECT_EQ(L.Sessions[2].SessionId, 3u);
  EXPECT_TRUE(L.Sessions[0].Expired);
  // In turn: four entries claimed and three present; a first count whose size, times 12, does not
  // fit in 32 bits; seven bytes, one short of the two counts; and a huge second count with a
  // single entry behind it.
  for (Bytes Bad : {Make(2, 4, 3), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, Bytes(7, 0), Make(0, 0x7FFFFFFF, 1)})
    EXPECT_EQ(ParseSessionsList(Bad.data(), Bad.size(), L), ERROR_WRONG_PACKET);
}

// The settings travel from A to P, on to B, and back out into Q, so a field lost in either
// direction shows up in Q.
TEST(ConnectionProperties, RoundTripAndRememberLast) {
  TTestDispatcher D;
  TKWCommonClientConnection A(D), B(D);
  A.SetHost("h.example");
  A.SetPort(8443);
  A.SetUseProxy(true);
  A.SetProxyHost("proxy");
  A.SetProxyPort(3128);
  A.SetProxyUserName("pu");
  A.SetProxyUserPassword("pp");
  A.SetPROXYVersion(TPROXYVersion::SOCKS_5);
  A.SetUserName("u");
  A.SetBranchId(3);
  A.SetAutoProxyUser("au");
  A.SetAutoProxyPwd("ap");
  TConnectionProperties P;
  // Set beforehand to show that storing a component's settings leaves this choice as it was.
  P.SavePassword = true;
  StoreConnectionProperties(A, P);
  EXPECT_TRUE(P.SavePassword);
  EXPECT_EQ(P.ProxyHost.Str(), "proxy");
  RetrieveConnectionProperties(B, P);
  TConnectionProperties Q;
  StoreConnectionProperties(B, Q);
  EXPECT_EQ(Q.Host, "h.example");
  EXPECT_EQ(Q.Port, 8443);
  EXPECT_EQ(Q.ProxyUserPassword.Str(), "pp");
  EXPECT_EQ(Q.PROXYVersion, TPROXYVersion::SOCKS_5);
  EXPECT_EQ(Q.BranchId, 3);
  EXPECT_EQ(Q.AutoProxyPwd, "ap");
  // P still holds the user and password, and B received them in the first round. With this flag
  // off, retrieving must clear them in B and not just leave them alone.
  P.AutoProxyRemember = false;
  RetrieveConnectionProperties(B, P);
  EXPECT_EQ(B.GetAutoProxyUser(), "");
  EXPECT_EQ(B.GetAutoProxyPwd(), "");
}

// Runs once per kind of proxy, each a running program that asks for a login. The host is this
// machine, so the client goes to it directly, and the checks are that it signs in, logs that
// decision, and keeps both passwords out of the log.
TEST(SessionClient, SignsInThroughRealProxiesWithoutLoggingTheirPasswords) {
  struct {
    TRealProxy::TKind Kind;
    TPROXYVersion Version;
  } Cases[] = {{TRealProxy::MicroSocks, TPROXYVersion::SOCKS_5}, {TRealProxy::TinyProxy, TPROXYVersion::HTTP_PROXY}};
  for (auto& C : Cases) {
    SCOPED_TRACE(int(C.Version));
    std::atomic<bool> SignedIn{false};
    TSession S([&](int Fd) {
      TPacketPeer P(Fd);
      if (SignIn(P)) SignedIn = true;
      Drain(P);
    });
    TRealProxy Proxy(C.Kind, S.Server.Port(), "carol", "proxy-secret-9");
    ASSERT_TRUE(Proxy.Ready()) << Proxy.Log();
    S.Conn.SetUseProxy(true);
    S.Conn.SetProxyHost("127.0.0.1");
    S.Conn.SetProxyPort(Proxy.Port());
    S.Conn.SetPROXYVersion(C.Version);
    S.Conn.SetProxyUserName("carol");
    S.Conn.SetProxyUserPassword("proxy-secret-9");
    S.Conn.Open();
    ASSERT_TRUE(S.Dispatcher.RunUntil([&] { return S.Conn.GetAuthenticated(); })) << S.Conn.GetConnectionLog();
    // The client can be signed in slightly before the handler has stored its flag, so this side is
    // waited for as well.
    EXPECT_TRUE(S.Dispatcher.RunUntil([&] { return SignedIn.load(); }));
    const std::string Log = S.Conn.GetConnectionLog();
    // The server is on this machine: it is reached directly, so that who runs it can be checked.
    EXPECT_NE(Log.find("Host 127.0.0.1 is on this machine: the proxy server is not used"), std::string::npos) << Log;
    EXPECT_EQ(Log.find("proxy-secret-9"), std::string::npos) << Log;
    EXPECT_EQ(Log.find("s3cret"), std::string::npos);
    S.Conn.Close();
  }
}
