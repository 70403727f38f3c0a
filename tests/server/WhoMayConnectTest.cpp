// Who may use the local server: a second local user of the machine cannot connect, sign in or hold the
// session slots, and does not get the account by taking the port of a server that stopped; a signed-in
// client that goes silent gives its slot back; connections that never sign in, even through a relay that
// makes them all the user's, neither end a signed-in session nor keep a sign-in out, nor do connections
// that finish their key exchange and say no more; telling who connected costs the same whatever another user
// runs, and a process on an id that came round is not the one that had it; and refusals are counted in the
// log, each connection once, not written one line each.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "net/HugeNumbers.h"
#include "net/KWConnectionSettings.h"
#include "platform/KWIniFile.h"
#include "tests/common/OtherUser.h"
#include "tests/common/TestDispatcher.h"
#include "tests/server/HostileClient.h"
#include "tests/server/LocalServer.h"
#include "tests/server/TcpRelay.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

sockaddr_in Loopback(int Port) {
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(uint16_t(Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return A;
}

// Whether the server ended the connection Fd (end of stream or a reset) within TimeoutMs; what it sent
// before is read and dropped.
bool EndedByServer(int Fd, int TimeoutMs) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
    pollfd P{Fd, POLLIN, 0};
    if (poll(&P, 1, int(std::max<int64_t>(Left.count(), 0))) <= 0) return false;
    char B[4096];
    if (recv(Fd, B, sizeof B, MSG_DONTWAIT) <= 0) return true;
  }
}

// Connections to Port at about PerSecond, each sending its hello at once and nothing after, as a client that
// stops after its key exchange; the newest Keep stay open, those the server ends are closed. Answered counts
// the connections the server answered, whenever the answer came and whichever the server closed first.
class TGreetedFlood {
public:
  TGreetedFlood(int Port, int PerSecond, size_t Keep) {
    net::TRSAKeys Keys;
    if (!net::RSAGenerateKeys(65, Keys)) return;
    net::TConnectionFirstPacket2 H{};
    H.Version = net::PROTOCOL_VERSION;
    net::HugeWriteToBuffer(Keys.PublicExponent, H.RSA130Key, 17);
    net::HugeWriteToBuffer(Keys.Modulus, H.RSA130Modulus, 17);
    FHello.assign(reinterpret_cast<Byte*>(&H), reinterpret_cast<Byte*>(&H) + sizeof H);
    FThread = std::thread([this, Port, PerSecond, Keep] { Run(Port, PerSecond, Keep); });
  }
  ~TGreetedFlood() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  int Made() const { return FMade; }
  int Answered() const { return FAnswered; }

private:
  struct TOpen {
    int Fd;
    bool Answered;
  };
  void Run(int Port, int PerSecond, size_t Keep) {
    using namespace std::chrono;
    std::deque<TOpen> Open;
    const auto Every = microseconds(1000000 / PerSecond);
    auto Next = steady_clock::now();
    while (!FStop) {
      if (steady_clock::now() >= Next) {
        const sockaddr_in To = Loopback(Port);
        const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (Fd >= 0 && connect(Fd, reinterpret_cast<const sockaddr*>(&To), sizeof To) == 0 &&
            server::TPacketPeer(Fd).Send(0, FHello)) {
          Open.push_back({Fd, false});
          ++FMade;
        } else if (Fd >= 0) {
          close(Fd);
        }
        // Late (a loaded machine): on from now, without a burst to catch up.
        Next = std::max(Next + Every, steady_clock::now());
      }
      while (Open.size() > Keep) {
        close(Open.front().Fd);
        Open.pop_front();
      }
      // The answers that come until the next connection is due.
      std::vector<pollfd> P;
      for (const TOpen& O : Open) P.push_back({O.Fd, POLLIN, 0});
      const auto Left = duration_cast<nanoseconds>(Next - steady_clock::now());
      const timespec Wait{0, long(std::max<int64_t>(Left.count(), 0))};
      if (ppoll(P.data(), P.size(), &Wait, nullptr) <= 0) continue;
      std::deque<TOpen> Kept;
      for (size_t i = 0; i < Open.size(); ++i) {
        char B[4096];
        const ssize_t n = P[i].revents ? recv(Open[i].Fd, B, sizeof B, MSG_DONTWAIT) : -1;
        if (n > 0 && !Open[i].Answered) {
          Open[i].Answered = true;
          ++FAnswered;
        }
        if (n == 0 || (n < 0 && P[i].revents)) close(Open[i].Fd);
        else Kept.push_back(Open[i]);
      }
      Open = std::move(Kept);
    }
    for (const TOpen& O : Open) close(O.Fd);
  }

  server::Bytes FHello;
  std::atomic<bool> FStop{false};
  std::atomic<int> FMade{0}, FAnswered{0};
  std::thread FThread;
};

// Whether the process Pid has ended and been reaped, so that its id is free.
bool Gone(pid_t Pid) { return kill(Pid, 0) != 0 && errno == ESRCH; }

int64_t MsSince(std::chrono::steady_clock::time_point T) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T).count();
}

// A signed-in client that speaks (a frame the session ignores) every 100 ms until it is destroyed. The longest
// gap between its frames tells a failure whether this process was starved.
class TKeepSpeaking {
public:
  explicit TKeepSpeaking(THostileClient& C) : FThread([this, &C] { Run(C); }) {}
  ~TKeepSpeaking() {
    FStop = true;
    FThread.join();
  }
  int64_t LongestGapMs() const { return FGap; }

private:
  void Run(THostileClient& C) {
    auto Last = std::chrono::steady_clock::now();
    while (!FStop && C.Peer().Send(net::PACKET_IGNORED, {})) {
      FGap = std::max<int64_t>(FGap, MsSince(Last));
      Last = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::atomic<bool> FStop{false};
  std::atomic<int64_t> FGap{0};
  std::thread FThread;
};

// Writes the server's log, each line with its time, when the test has failed: one failed run shows what the
// server did and when.
class TLogOnFailure {
public:
  explicit TLogOnFailure(const TLocalServer& S) : FServer(S) {}
  ~TLogOnFailure() {
    if (::testing::Test::HasFailure())
      for (const std::string& L : FServer.Log().Timed()) std::fprintf(stderr, "kwserver: %s\n", L.c_str());
  }

private:
  const TLocalServer& FServer;
};

}  // namespace

TEST(WhoMayConnect, AnotherUserCannotConnectSignInOrHoldTheSessionSlots) {
  TOtherUser Other;
  KW_REQUIRE(Other.Why());
  TLocalServer S;
  const TLogOnFailure Report(S);
  const auto& A = S.Account();
  // More connections than the server has slots, made by the other user, who knows the account even.
  std::vector<int> Theirs = Other.Make(
      +[](int* Fds, int Max, int Port) {
        int N = 0;
        for (; N < 40 && N < Max; ++N) {
          const sockaddr_in To = Loopback(Port);
          Fds[N] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (Fds[N] < 0 || connect(Fds[N], reinterpret_cast<const sockaddr*>(&To), sizeof To) != 0) break;
        }
        return N;
      },
      S.Port());
  ASSERT_EQ(Theirs.size(), 40u);
  {
    THostileClient H(THostileClient::TAdopt{}, Theirs.front());
    Theirs.erase(Theirs.begin());
    EXPECT_NE(H.SignIn(A.Email, A.Password), 0) << "no sign-in, not even with the account";
  }
  // The owner signs in while the other user still holds every connection open.
  EXPECT_EQ(SignInAt("127.0.0.1", S.Port(), A.Email, A.Password), 0);
  for (size_t i = 0; i < Theirs.size(); ++i) {
    EXPECT_TRUE(EndedByServer(Theirs[i], 30000)) << "connection " << i << " of the other user";
    close(Theirs[i]);
  }
  EXPECT_EQ(S.Server().Strangers(), 40);
  EXPECT_EQ(S.Server().Accepted(), 1) << "only the owner's connection was served";
}

TEST(WhoMayConnect, TheAccountNeverGoesToAnotherUserOnThePortOfAStoppedServer) {
  TOtherUser Other;
  KW_REQUIRE(Other.Why());
  TempDir Dir("kw-stale-port");
  const fs::path Ini = Dir.Path() / "halvorn.ini";
  int Port = 0;
  {
    TServerProgram P(Dir.Path(), Ini);
    ASSERT_NE(P.Port(), 0);
    Port = P.Port();
    ASSERT_EQ(P.Stop(), 0);
  }
  // The shell's settings still name the server and hold its account.
  const TIniFile F(Ini.string());
  ASSERT_EQ(F.ReadString("USER", "9"), std::to_string(Port));
  const std::string Email = net::proDecodeString(F.ReadString("USER", "3"));
  const std::string Password = net::proDecodeString(F.ReadString("USER", "2"));
  ASSERT_FALSE(Password.empty());

  // The other user takes the port and hands each connection it accepts to this test, which plays the
  // server's part on it.
  const int Control = Other.Start(
      +[](int Port, int Out) {
        const int L = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int One = 1;
        setsockopt(L, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
        const sockaddr_in At = Loopback(Port);
        // Another program's connection may hold the freed port as its own end for a while.
        int Bound = -1;
        for (int Try = 0; Try < 300; ++Try) {
          if ((Bound = bind(L, reinterpret_cast<const sockaddr*>(&At), sizeof At)) == 0 || errno != EADDRINUSE) break;
          usleep(100000);
        }
        if (Bound != 0 || listen(L, 8) != 0) {
          const int Error = errno;
          (void)!write(Out, "E", 1);
          (void)!write(Out, &Error, sizeof Error);
          return;
        }
        if (write(Out, "L", 1) != 1) return;
        for (int Fd; (Fd = accept4(L, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          TOtherUser::SendFd(Out, Fd);
          close(Fd);
        }
      },
      Port);
  const std::string Listening = TOtherUser::ReadFrom(Control, 1, 60000);
  if (Listening == "E") {
    const std::string Error = TOtherUser::ReadFrom(Control, sizeof(int), 1000);
    int Code = 0;
    std::memcpy(&Code, Error.data(), std::min(Error.size(), sizeof Code));
    FAIL() << "the other user could not listen on port " << Port << ": " << std::strerror(Code);
  }
  ASSERT_EQ(Listening, "L") << "the other user listens on port " << Port;
  std::string Captured;
  std::thread StandIn([&] {
    pollfd P{Control, POLLIN, 0};
    if (poll(&P, 1, 20000) <= 0) return;
    const int Fd = TOtherUser::ReceiveFd(Control);
    if (Fd < 0) return;
    server::TPacketPeer Peer(Fd);
    server::TFrame Hello;
    net::TKWAuthenticationPacket A{};
    if (Peer.AnswerHello(Hello) && Peer.ReadSignIn(A))
      Captured = net::GetText(A.UserEMail, sizeof A.UserEMail) + " " + net::GetText(A.UserPass, sizeof A.UserPass);
    close(Fd);
  });
  std::string Log;
  EXPECT_EQ(SignInAt(F.ReadString("USER", "4"), Port, Email, Password, &Log), ERROR_KW_ACCESS_DENIED);
  StandIn.join();
  EXPECT_EQ(Captured, "") << "the other user got the account";
  EXPECT_NE(Log.find("does not run as this user"), std::string::npos) << Log;
  close(Control);
}

TEST(WhoMayConnect, ASilentSessionEndsAndGivesItsSlotBack) {
  // Seconds more than the talking client's 100 ms between frames: a starved machine holds a thread up that long.
  constexpr int IDLE_MS = 3000;
  TLocalServer S("kw-server", [](server::TServerOptions& O) {
    O.MaxSessions = 2;
    O.IdleMs = IDLE_MS;
  });
  const TLogOnFailure Report(S);
  const auto& A = S.Account();
  // Two clients take both slots: one signs in and goes silent, the other keeps talking.
  THostileClient Silent(S.Port()), Talking(S.Port());
  const auto SilentFrom = std::chrono::steady_clock::now();  // its idle time begins later
  ASSERT_EQ(Silent.SignIn(A.Email, A.Password), 0);
  const auto TalkingFrom = std::chrono::steady_clock::now();  // the silent one's idle time has begun
  ASSERT_EQ(Talking.SignIn(A.Email, A.Password), 0);
  {
    const TKeepSpeaking Speaking(Talking);
    EXPECT_TRUE(EndedByServer(Silent.Peer().Fd(), IDLE_MS + 30000)) << "the silent session ended";
    EXPECT_GE(MsSince(SilentFrom), IDLE_MS) << "not before its idle time";
    // Nor much after it, by the server's own line: late by no more than a few times the longest this process's
    // threads were held up.
    const auto Ended = S.Log().WhenFirst("session ended: idle");
    ASSERT_TRUE(Ended.has_value()) << "the server did not say the session ended idle";
    const int64_t Late =
        std::chrono::duration_cast<std::chrono::milliseconds>(*Ended - TalkingFrom).count() - IDLE_MS;
    EXPECT_LE(Late, 4 * std::max<int64_t>(Speaking.LongestGapMs(), 250))
        << "the talking one's longest gap between frames: " << Speaking.LongestGapMs() << " ms";
    // The talking one goes on past an idle time of its own.
    std::this_thread::sleep_until(TalkingFrom + std::chrono::milliseconds(IDLE_MS + 1000));
    EXPECT_TRUE(Talking.Answers()) << "the talking one goes on; its longest gap between frames: "
                                   << Speaking.LongestGapMs() << " ms";
  }
  // The slot is free again for a new sign-in of the owner.
  EXPECT_EQ(SignInAt("127.0.0.1", S.Port(), A.Email, A.Password), 0);
  EXPECT_EQ(S.Server().Refused(), 0) << "an idle end is no refusal";
}

TEST(WhoMayConnect, StuckClientsOfTheUserNeverLockANewSignInOut) {
  // Seconds more than the 100 ms between the frames of the sessions that speak below.
  constexpr int RECLAIM_MS = 3000;
  TLocalServer S("kw-server", [](server::TServerOptions& O) {
    O.MaxSessions = 2;
    O.ReclaimMs = RECLAIM_MS;
  });
  const TLogOnFailure Report(S);
  const auto& A = S.Account();
  // One connects and never says a word, one signs in and goes silent: every slot is taken.
  THostileClient Mute(S.Port()), Silent(S.Port());
  ASSERT_EQ(Silent.SignIn(A.Email, A.Password), 0);
  // Silent long enough to give way, were the mute one holding a slot (if the server noted its silence late,
  // that fault shows as a refusal instead).
  std::this_thread::sleep_for(std::chrono::milliseconds(RECLAIM_MS + 500));
  EXPECT_EQ(SignInAt("127.0.0.1", S.Port(), A.Email, A.Password), 0);
  EXPECT_TRUE(EndedByServer(Mute.Peer().Fd(), 30000)) << "the one that never signed in is let go";
  EXPECT_FALSE(EndedByServer(Silent.Peer().Fd(), 0)) << "the mute one held no slot";
  ASSERT_TRUE(WaitFor([&] { return S.Server().Running() == 1; }, 30000))
      << S.Server().Running() << " connections, not the silent one's alone";
  // Every slot taken again; the silent one makes room once more, the sessions that speak keep theirs, and the
  // refusal reaches the real client as the server said it.
  THostileClient Working(S.Port()), Next(S.Port());
  ASSERT_EQ(Working.SignIn(A.Email, A.Password), 0);
  const TKeepSpeaking WorkingSpeaks(Working);
  ASSERT_EQ(Next.SignIn(A.Email, A.Password), 0);
  const TKeepSpeaking NextSpeaks(Next);
  EXPECT_TRUE(EndedByServer(Silent.Peer().Fd(), 30000));
  EXPECT_EQ(SignInAt("127.0.0.1", S.Port(), A.Email, A.Password), ERROR_TOO_MANY_CONNECTIONS)
      << "longest gaps between the frames of the sessions that speak: " << WorkingSpeaks.LongestGapMs() << " and "
      << NextSpeaks.LongestGapMs() << " ms";
}

// Connections of the user that send nothing wait for their own sign-in: they never make a signed-in session
// give way, however long it has been silent, and a sign-in still gets in beside them.
TEST(WhoMayConnect, ConnectionsThatNeverSignInNeverEndASignedInSession) {
  TLocalServer S("kw-server", [](server::TServerOptions& O) {
    O.MaxSessions = 2;
    O.ReclaimMs = 0;  // a signed-in session that waits for its client may give way at once
  });
  const TLogOnFailure Report(S);
  const auto& A = S.Account();
  THostileClient Owner(S.Port());
  ASSERT_EQ(Owner.Connect(A.Email, A.Password), 0);
  std::vector<std::unique_ptr<THostileClient>> Mute;
  for (int i = 0; i < 6; ++i) Mute.push_back(std::make_unique<THostileClient>(S.Port()));
  ASSERT_TRUE(WaitFor([&] { return S.Server().Accepted() == 7; }, 60000)) << S.Server().Accepted() << " accepted";
  EXPECT_TRUE(Owner.Answers()) << "the signed-in session goes on";
  EXPECT_EQ(SignInAt("127.0.0.1", S.Port(), A.Email, A.Password), 0);
  EXPECT_TRUE(Owner.Answers());
  // A sign-in may still take the place of a silent signed-in session: both slots taken, the next one gets in.
  THostileClient Second(S.Port()), Third(S.Port());
  ASSERT_EQ(Second.SignIn(A.Email, A.Password), 0);
  EXPECT_EQ(Third.SignIn(A.Email, A.Password), 0);
  auto GaveWay = [&] { return EndedByServer(Owner.Peer().Fd(), 0) || EndedByServer(Second.Peer().Fd(), 0); };
  EXPECT_TRUE(WaitFor(GaveWay, 30000)) << "a silent signed-in session gave way";
}

// A relay run by another user (a CONNECT proxy run by root, say) makes every connection it forwards that
// user's. Silent connections through it hold no place for long: the oldest make room for new ones, each is
// closed when it has not signed in within the sign-in time, and a client of the user that has begun its
// sign-in finishes it while more of them arrive.
TEST(WhoMayConnect, ARelayOfSilentConnectionsCannotHoldTheServer) {
  // The late client's key exchange and the second flood fit in it on a starved machine.
  constexpr int SIGN_IN_MS = 6000;
  TLocalServer S("kw-server", [](server::TServerOptions& O) {
    O.MaxSessions = 4;
    O.SignInMs = SIGN_IN_MS;
  });
  const TLogOnFailure Report(S);
  const auto& A = S.Account();
  TTcpRelay Relay(S.Port());
  ASSERT_NE(Relay.Port(), 0);
  THostileClient Owner(S.Port());
  ASSERT_EQ(Owner.Connect(A.Email, A.Password), 0);
  std::vector<int> Junk;
  auto Flood = [&](int N) {
    const int Before = S.Server().Accepted();
    for (int i = 0; i < N; ++i) {
      const sockaddr_in To = Loopback(Relay.Port());
      const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(connect(Fd, reinterpret_cast<const sockaddr*>(&To), sizeof To), 0);
      Junk.push_back(Fd);
    }
    ASSERT_TRUE(WaitFor([&] { return S.Server().Accepted() >= Before + N; }, 60000))
        << S.Server().Accepted() - Before << " of " << N << " accepted";
  };
  Flood(40);
  // A client through the relay gets its key exchange answered although silent ones took every place...
  const auto LateFrom = std::chrono::steady_clock::now();
  THostileClient Late(Relay.Port());
  ASSERT_EQ(Late.Hello(), 0) << "after " << MsSince(LateFrom) << " ms";
  // ...and finishes its sign-in while more of them arrive.
  Flood(40);
  EXPECT_EQ(Late.SendSignIn(A.Email, A.Password), 0) << "sent " << MsSince(LateFrom) << " ms after its connection";
  EXPECT_TRUE(Late.Answers());
  EXPECT_TRUE(Owner.Answers());
  // Every silent connection ends: the oldest to make room, the rest at the end of the sign-in time.
  for (size_t i = 0; i < Junk.size(); ++i) {
    EXPECT_TRUE(EndedByServer(Junk[i], SIGN_IN_MS + 30000)) << "silent connection " << i;
    close(Junk[i]);
  }
  EXPECT_TRUE(WaitFor([&] { return S.Server().Running() == 2; }, 30000)) << S.Server().Running() << " connections";
  EXPECT_EQ(SignInAt("127.0.0.1", Relay.Port(), A.Email, A.Password), 0);
  EXPECT_FALSE(S.Log().With("did not sign in within 6 s").empty());
}

// A flood of connections that finish their key exchange and say no more, through a relay process as a
// relay run by root for another user forwards it (the server sees root's process at the other end, as it
// sees any other process of the owner): the owner's real client still signs in each time it tries, while
// the flood goes on and the server answers some of its connections.
TEST(WhoMayConnect, TheOwnerSignsInWhileGreetedConnectionsFloodThroughARelay) {
  TempDir Dir("kw-greeted-flood");
  const fs::path Ini = Dir.Path() / "halvorn.ini";
  TServerProgram Program(Dir.Path(), Ini);
  ASSERT_NE(Program.Port(), 0);
  const TIniFile F(Ini.string());
  const std::string Email = net::proDecodeString(F.ReadString("USER", "3"));
  const std::string Password = net::proDecodeString(F.ReadString("USER", "2"));
  TTcpRelayProcess Relay(Program.Port());
  ASSERT_NE(Relay.Port(), 0);

  // About 160 connections a second; the newest 200 stay open.
  TGreetedFlood Flood(Relay.Port(), 160, 200);
  ASSERT_TRUE(WaitFor([&] { return Flood.Answered() > 0; }, 60000))
      << "the flood's connections have their key exchange";
  const int Answered = Flood.Answered();
  for (int Try = 0; Try < 10; ++Try) {
    const int Made = Flood.Made();
    std::string Log;
    EXPECT_EQ(SignInAt("127.0.0.1", Program.Port(), Email, Password, &Log), 0) << "try " << Try << "\n" << Log;
    ASSERT_TRUE(WaitFor([&] { return Flood.Made() > Made + 10; }, 60000)) << "the flood goes on after try " << Try;
  }
  EXPECT_TRUE(WaitFor([&] { return Flood.Answered() > Answered; }, 60000)) << "the server still answers the flood";
}

// Process ids come round: an owner's process that gets the id one of a relay's processes had is a peer of its
// own, not that relay, whose key exchanges are spent and whose connections flood the waiting places.
TEST(WhoMayConnect, AProcessOnTheIdOfARelaysProcessIsNotTheRelay) {
  KW_REQUIRE(MissingRoot());  // the ids are chosen with clone3
  // What is shown is whose a connection is, not how fast: on a loaded machine looking for the processes of the
  // test's user (every test running beside it) may take more than the usual sign-in time.
  TLocalServer S("kw-server", [](server::TServerOptions& O) { O.SignInMs = 30000; });
  const TLogOnFailure Report(S);
  const auto& A = S.Account();
  TTcpRelayProcess Relay(S.Port(), TRelayShape::ProcessPerConnection);
  ASSERT_NE(Relay.Port(), 0);
  // Connections through the relay, each answered by the server (which has looked at the process at its other
  // end), then ended; an owner's process takes the id of each at once, before the machine's other programs
  // come round to it (an id one of them took first is left, and another connection made).
  constexpr size_t IDS = 4;
  std::vector<std::unique_ptr<TTcpRelayProcess>> Owners;
  std::vector<pid_t> Taken;
  for (size_t i = 0; Owners.size() < IDS && i < 4 * IDS; ++i) {
    {
      THostileClient C(Relay.Port());
      ASSERT_EQ(C.Hello(), 0) << "connection " << i << " through the relay";
    }
    const std::vector<pid_t>& Kids = Relay.Children(i + 1, 20000);
    ASSERT_GT(Kids.size(), i) << "the relay's process for connection " << i;
    const pid_t Id = Kids[i];
    ASSERT_TRUE(WaitFor([&] { return Gone(Id); })) << Id;
    auto Owner = std::make_unique<TTcpRelayProcess>(S.Port(), TRelayShape::OneProcess, Id);
    if (Owner->Port() == 0) {
      Taken.push_back(Id);
      continue;
    }
    ASSERT_EQ(Owner->Pid(), Id);
    Owners.push_back(std::move(Owner));
  }
  ASSERT_EQ(Owners.size(), IDS) << "ids taken by other programs first: " << ::testing::PrintToString(Taken);
  // The relay's flood spends its key exchanges and holds the waiting places.
  TGreetedFlood Flood(Relay.Port(), 64, 400);
  ASSERT_TRUE(WaitFor([&] { return Flood.Answered() >= 40; }, 120000))
      << "the relay has spent its key exchanges: " << Flood.Answered() << " of " << Flood.Made() << " answered";
  for (const auto& Owner : Owners) {
    const pid_t Id = Owner->Pid();
    std::string Log;
    EXPECT_EQ(SignInAt("127.0.0.1", Owner->Port(), A.Email, A.Password, &Log), 0) << "on id " << Id << "\n" << Log;
    // And one that takes its time, while the relay's connections come and go.
    THostileClient Slow(Owner->Port());
    const int Made = Flood.Made();
    WaitFor([&] { return Flood.Made() > Made + 32; }, 2000);
    EXPECT_EQ(Slow.SignIn(A.Email, A.Password), 0) << "slowly on id " << Id;
  }
}

// Who connected is told from the processes of the server's own user: another user's process that holds many
// idle descriptors does not slow the sign-in of the owner's new processes, and beside it a relay that forks a
// process for each connection does not keep the owner's client out.
TEST(WhoMayConnect, TellingWhoConnectedCostsTheSameWhateverAnotherUserHolds) {
  TOtherUser Other;
  KW_REQUIRE(Other.Why());
  // What is measured is the work, not the clock: on a loaded machine the sign-ins beside the flood below may
  // take more than the usual sign-in time.
  TLocalServer S("kw-server", [](server::TServerOptions& O) { O.SignInMs = 30000; });
  const TLogOnFailure Report(S);
  const auto& A = S.Account();
  // The other user's processes hold as many idle descriptors in all as they are told (a count; they answer
  // with a byte): each as many as its limit allows, as a process of that user may.
  const int Holder = Other.Start(
      +[](int, int Io) {
        constexpr int FIRST = 256, MOST = 64;
        rlimit Files{};
        getrlimit(RLIMIT_NOFILE, &Files);
        Files.rlim_cur = Files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &Files);
        const uint32_t Each = uint32_t(Files.rlim_cur < (1u << 20) ? Files.rlim_cur : (1u << 20)) - FIRST - 16;
        pid_t Kids[MOST];
        int NKids = 0;
        auto EndKids = [&] {
          for (; NKids > 0; --NKids) {
            kill(Kids[NKids - 1], SIGKILL);
            waitpid(Kids[NKids - 1], nullptr, 0);
          }
        };
        const pid_t Self = getpid();
        for (uint32_t Want; read(Io, &Want, sizeof Want) == sizeof Want;) {
          EndKids();
          bool Ok = true;
          for (uint32_t Left = Want; Left > 0 && Ok; ) {
            const uint32_t Mine = Left < Each ? Left : Each;
            int Ready[2];
            Ok = NKids < MOST && pipe2(Ready, O_CLOEXEC) == 0;
            const pid_t P = Ok ? fork() : -1;
            if (P == 0) {
              prctl(PR_SET_PDEATHSIG, SIGKILL);
              if (getppid() != Self) _exit(0);
              const int Base = open("/dev/null", O_RDONLY | O_CLOEXEC);
              uint32_t Held = 0;
              for (; Held < Mine && dup2(Base, FIRST + int(Held)) >= 0; ++Held) {
              }
              (void)!write(Ready[1], Held == Mine ? "R" : "F", 1);
              for (;;) pause();
            }
            char B = 0;
            if (Ok) {
              close(Ready[1]);
              Ok = P > 0 && read(Ready[0], &B, 1) == 1 && B == 'R';
              close(Ready[0]);
            }
            if (P > 0) Kids[NKids++] = P;
            Left -= Mine;
          }
          if (write(Io, Ok ? "R" : "F", 1) != 1) break;
        }
        EndKids();
      },
      0);
  ASSERT_GE(Holder, 0);
  auto Hold = [&](uint32_t N) {
    ASSERT_EQ(write(Holder, &N, sizeof N), ssize_t(sizeof N));
    ASSERT_EQ(TOtherUser::ReadFrom(Holder, 1, 60000), "R") << N << " descriptors";
  };
  // What the owner's sign-in from a new process of the owner's (a relay started for it) costs: the processor
  // time of this process, which holds both the server and the client. Work done for another user's
  // descriptors shows there; a machine loaded by other work (CI beside other tests) only stretches the wall
  // time, which would make the comparison a measure of the load.
  using TMs = std::chrono::duration<double, std::milli>;
  auto Cpu = [] {
    rusage U{};
    getrusage(RUSAGE_SELF, &U);
    auto Ms = [](const timeval& T) { return TMs(double(T.tv_sec) * 1e3 + double(T.tv_usec) / 1e3); };
    return Ms(U.ru_utime) + Ms(U.ru_stime);
  };
  auto SignInTime = [&] {
    TTcpRelayProcess Own(S.Port());
    EXPECT_NE(Own.Port(), 0);
    const TMs Begin = Cpu();
    EXPECT_EQ(SignInAt("127.0.0.1", Own.Port(), A.Email, A.Password), 0);
    return Cpu() - Begin;
  };
  SignInTime();  // the first sign-in's one-time set-up is not a sign-in's cost
  // Each count against the quiet machine, by turns, the least of each. The owner's other processes (other
  // tests run as root beside this one) are looked into too, and what they hold comes and goes: more turns are
  // taken while the least times differ, up to a bound. Work done for each of the other user's descriptors
  // shows in every turn.
  for (const uint32_t N : {100000u, 400000u}) {
    TMs Quiet = TMs::max(), Busy = TMs::max();
    for (int Turn = 0; Turn < 3 || (Turn < 10 && Busy > 2 * Quiet); ++Turn) {
      Hold(0);
      Quiet = std::min(Quiet, SignInTime());
      Hold(N);
      Busy = std::min(Busy, SignInTime());
    }
    EXPECT_LE(Busy.count(), 2 * Quiet.count()) << N << " descriptors held by another user";
  }
  // Still beside them, a relay's greeted flood with a process for each connection.
  TTcpRelayProcess Relay(S.Port(), TRelayShape::ProcessPerConnection);
  ASSERT_NE(Relay.Port(), 0);
  TGreetedFlood Flood(Relay.Port(), 64, 400);
  ASSERT_TRUE(WaitFor([&] { return Flood.Answered() > 0; }, 60000));
  for (int Try = 0; Try < 5; ++Try) {
    const int Made = Flood.Made();
    std::string Log;
    EXPECT_EQ(SignInAt("127.0.0.1", S.Port(), A.Email, A.Password, &Log), 0) << "try " << Try << "\n" << Log;
    ASSERT_TRUE(WaitFor([&] { return Flood.Made() > Made + 10; }, 60000)) << "the flood goes on after try " << Try;
  }
}

// What the log says of connections that never signed in and of wrong passwords that stay connected: each
// connection once, under the reason the server had.
TEST(WhoMayConnect, EachConnectionIsCountedOnceInTheLogUnderTheServersReason) {
  // Far more than the ten connections below take on a starved machine: all ten wait before the first's time is up.
  constexpr int SIGN_IN_MS = 6000;
  TLocalServer S("kw-server", [](server::TServerOptions& O) {
    O.MaxWaiting = 4;
    O.SignInMs = SIGN_IN_MS;
    O.RefusalLogMs = 600000;
  });
  const TLogOnFailure Report(S);
  const auto& A = S.Account();
  std::string Wrong = A.Password;
  Wrong.back() = Wrong.back() == 'x' ? 'y' : 'x';
  // Two wrong passwords whose clients stay, then ten connections that say nothing: six make room for the
  // newer ones, four are closed when their sign-in time is over.
  THostileClient First(S.Port()), Second(S.Port());
  ASSERT_EQ(First.SignIn(A.Email, Wrong), ERROR_USER_NOT_FOUND);
  ASSERT_EQ(Second.SignIn(A.Email, Wrong), ERROR_USER_NOT_FOUND);
  std::vector<int> Silent;
  for (int i = 0; i < 10; ++i) {
    const sockaddr_in To = Loopback(S.Port());
    Silent.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(Silent.back(), reinterpret_cast<const sockaddr*>(&To), sizeof To), 0);
    ASSERT_TRUE(WaitFor([&] { return S.Server().Accepted() == 3 + i; }, 60000)) << S.Server().Accepted() << " accepted";
  }
  for (int Fd : Silent) {
    EXPECT_TRUE(EndedByServer(Fd, SIGN_IN_MS + 30000));
    close(Fd);
  }
  EXPECT_TRUE(EndedByServer(First.Peer().Fd(), 30000));
  EXPECT_TRUE(EndedByServer(Second.Peer().Fd(), 30000));
  ASSERT_TRUE(WaitFor([&] { return S.Server().Running() == 0; }, 30000)) << S.Server().Running() << " connections";
  S.Server().Stop();
  // A kind's first line stands for one connection, each later line gives its count.
  auto Counted = [&](const std::string& Kind) {
    int N = 0;
    for (const std::string& L : S.Log().With(Kind)) {
      const size_t Space = L.find(' ');
      N += std::isdigit(static_cast<unsigned char>(L[Space + 1])) ? std::stoi(L.substr(Space + 1)) : 1;
    }
    return N;
  };
  EXPECT_EQ(Counted("to make room"), 6);
  EXPECT_EQ(Counted("did not sign in within 6 s"), 4);
  EXPECT_EQ(Counted("(40016"), 2);
  for (const std::string& L : S.Log().Lines())
    EXPECT_TRUE(L.find("refused") == std::string::npos || L.find("(40016") != std::string::npos) << L;
}

// Another user's reconnect loop: each of its connections is refused, and the log says so in one line and a
// count, not a line each.
TEST(WhoMayConnect, RefusalsAreCountedInTheLogNotWrittenOneLineEach) {
  TOtherUser Other;
  KW_REQUIRE(Other.Why());
  constexpr int N = 400;
  TLocalServer S("kw-server", [](server::TServerOptions& O) { O.RefusalLogMs = 600000; });
  const TLogOnFailure Report(S);
  // Each connection waits for the server to close it, so that each is looked at while it is there.
  const int Done = Other.Start(
      +[](int Port, int Out) {
        for (int i = 0; i < N; ++i) {
          const sockaddr_in To = Loopback(Port);
          const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (Fd < 0 || connect(Fd, reinterpret_cast<const sockaddr*>(&To), sizeof To) != 0) break;
          char B;
          while (recv(Fd, &B, 1, 0) > 0) {
          }
          close(Fd);
        }
        (void)!write(Out, "D", 1);
      },
      S.Port());
  ASSERT_EQ(TOtherUser::ReadFrom(Done, 1, 60000), "D");
  close(Done);
  ASSERT_TRUE(WaitFor([&] { return S.Server().Strangers() == N; }, 60000)) << S.Server().Strangers();
  const std::string Who = "of user " + std::to_string(Other.Uid());
  EXPECT_EQ(S.Log().With(Who).size(), 1u) << "one line within the interval";
  S.Server().Stop();
  const std::vector<std::string> Lines = S.Log().With(Who);
  ASSERT_EQ(Lines.size(), 2u) << "and the count of the rest when the server stops";
  EXPECT_EQ(Lines[0], "refused a connection " + Who);
  EXPECT_TRUE(Lines[1].starts_with("refused " + std::to_string(N - 1) + " connection(s) " + Who + " in the last "))
      << Lines[1];
}
