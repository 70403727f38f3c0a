// What the local server keeps across a restart: the sessions it knows and each files tree's To Save List,
// in private files written whole or not at all, through a new file of the server's whatever lies at its
// temporary name. A damaged file is set aside with a log line and the server starts without it, a session
// record that fails its own check is dropped alone, and a file that cannot be read just then stays as it is
// for the next request; what is kept is bounded in count and age.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

#include "engine/foundation/KWStreams64.h"
#include "engine/jobs/KWClientToSaveList.h"
#include "server/KWServerSession.h"
#include "server/KWSessionStore.h"
#include "server/KWStoreFile.h"
#include "server/KWToSaveListReader.h"
#include "tests/common/Fifo.h"
#include "tests/server/HostileClient.h"
#include "tests/server/LocalServer.h"

using namespace kw;
using namespace kw::server;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

TGUID TreeId(uint32_t N) { return TGUID{N, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}}; }

// Three selected files in a folder, as the client's writer sends them.
std::vector<Byte> ThreeFilesList(const TGUID& Id) {
  TMemoryStream M;
  TKWToSaveListWriter W;
  EXPECT_EQ(W.StartList(M, false, 0, 0, Id), 0);
  EXPECT_EQ(W.WriteItem(sikFolder, u"docs", 0), 0);
  for (const char16_t* Name : {u"a.txt", u"b.txt", u"c.txt"}) {
    EXPECT_EQ(W.WriteItem(sikFile, {}, 0), 0);
    EXPECT_EQ(W.WriteItem(sikFileStream, Name, 10), 0);
    EXPECT_EQ(W.WriteItem(sikFileEnd, {}, 0), 0);
  }
  EXPECT_EQ(W.WriteItem(sikFolderEnd, {}, 0), 0);
  EXPECT_EQ(W.CloseList(true), 0);
  return M.Data();
}

void PutList(TSavingState& Saving, const TGUID& Id) {
  const std::vector<Byte> Raw = ThreeFilesList(Id);
  TToSaveListInfo Info;
  std::vector<TToSaveListItem> Items;
  ASSERT_EQ(ReadToSaveList(Raw, Info, Items), 0);
  Saving.PutList(Id, std::move(Items), Raw);
}

// Signs in and reads the sessions list the server sends next.
net::TSessionsList SignInAndReadList(const TLocalServer& S) {
  THostileClient H(S.Port());
  net::TSessionsList List;
  EXPECT_EQ(H.SignIn(S.Account().Email, S.Account().Password), 0);
  TFrame F;
  EXPECT_TRUE(H.Peer().Read(F, 20000));
  EXPECT_EQ(F.Type(), net::PACKET_SESSIONS_LIST);
  EXPECT_EQ(net::ParseSessionsList(F.Payload.data(), F.Payload.size(), List), 0);
  return List;
}

// Signs in and connects a recovery client to Session (0: a new one); the session it got.
Cardinal ConnectClient(const TLocalServer& S, Cardinal Session = 0) {
  THostileClient H(S.Port());
  EXPECT_EQ(H.SignIn(S.Account().Email, S.Account().Password), 0);
  Bytes Request = THostileClient::Le(1, 4);
  THostileClient::Append(Request, THostileClient::Le(1, 4));
  THostileClient::Append(Request, THostileClient::Le(0, 4));
  THostileClient::Append(Request, THostileClient::Le(Session, 4));
  TFrame F;
  if (!H.Peer().Send(7, Request) || H.Answer(7, F) != 0 || F.Payload.size() < 4) return 0;
  Cardinal Id = 0;
  std::memcpy(&Id, F.Payload.data(), 4);
  return Id;
}

int ModeOf(const fs::path& P) {
  struct stat St {};
  return lstat(P.c_str(), &St) == 0 ? int(St.st_mode & 07777) : -1;
}

constexpr UInt64 DAY = 86400ull * 10000000ull;

TStoredSession Session(Cardinal Id, UInt64 LastAccess) {
  return {Id, 1, LastAccess - DAY, LastAccess, LastAccess + 7 * DAY};
}

// The sessions a list payload of the server tells.
std::vector<net::TSessionInfo> Listed(TKnownSessions& K) {
  const std::vector<Byte> P = K.ListPayload();
  net::TSessionsList L;
  EXPECT_EQ(net::ParseSessionsList(P.data(), P.size(), L), 0);
  return L.Sessions;
}

// Whether L holds session Id.
bool Lists(const std::vector<net::TSessionInfo>& L, Cardinal Id) {
  return std::any_of(L.begin(), L.end(), [Id](const net::TSessionInfo& I) { return I.SessionId == Id; });
}

// Every descriptor the process may open is taken while it lives: an open fails with EMFILE, as in a server
// that a flood of connections has run out of them.
class TNoDescriptorsLeft {
public:
  TNoDescriptorsLeft() {
    getrlimit(RLIMIT_NOFILE, &FWas);
    rlimit Low = FWas;
    Low.rlim_cur = std::min<rlim_t>(FWas.rlim_cur, 1024);
    setrlimit(RLIMIT_NOFILE, &Low);
    for (int Fd; (Fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) FHeld.push_back(Fd);
    FFull = errno == EMFILE;
  }
  ~TNoDescriptorsLeft() {
    for (int Fd : FHeld) close(Fd);
    setrlimit(RLIMIT_NOFILE, &FWas);
  }
  bool Full() const { return FFull; }

private:
  rlimit FWas{};
  std::vector<int> FHeld;
  bool FFull = false;
};

}  // namespace

TEST(SessionStore, SessionsAndListsLastAcrossARestart) {
  TLocalServer S("kw-store-restart");
  const Cardinal First = ConnectClient(S), Second = ConnectClient(S);
  ASSERT_NE(First, 0u);
  ASSERT_NE(Second, First);
  PutList(S.Server().Saving(), TreeId(1));
  TSavePlan Before;
  ASSERT_TRUE(S.Server().Saving().Plan(TreeId(1), true, Before));
  ASSERT_EQ(Before.FilesToSave, 3);
  ASSERT_TRUE(S.Server().Saving().MarkSaved(TreeId(1), {Before.Keys[1]}));
  const net::TSessionsList Known = SignInAndReadList(S);
  ASSERT_EQ(Known.Sessions.size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return S.Server().Running() == 0; }));

  S.Restart();
  // Private: the folder is the user's alone, and so is every file kept in it.
  EXPECT_EQ(ModeOf(S.Folder()), 0700);
  EXPECT_EQ(ModeOf(S.Folder() / "sessions"), 0600);
  for (const auto& F : fs::directory_iterator(S.Folder() / "saved")) EXPECT_EQ(ModeOf(F.path()), 0600) << F.path();
  const net::TSessionsList After = SignInAndReadList(S);
  ASSERT_EQ(After.Sessions.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(After.Sessions[i].SessionId, Known.Sessions[i].SessionId);
    EXPECT_EQ(After.Sessions[i].ClientId, Known.Sessions[i].ClientId);
    EXPECT_EQ(After.Sessions[i].CreatedAt, Known.Sessions[i].CreatedAt);
    EXPECT_EQ(After.Sessions[i].ExpiresAt, Known.Sessions[i].ExpiresAt);
    EXPECT_FALSE(After.Sessions[i].Expired);
  }
  // The list is there for a saving that skips what the first run saved; a new session gets a number of its
  // own, and a named one goes on.
  TSavePlan Resumed;
  ASSERT_TRUE(S.Server().Saving().Plan(TreeId(1), true, Resumed));
  EXPECT_EQ(Resumed.FilesToSave, 2);
  EXPECT_EQ(Resumed.Commands.size(), Before.Commands.size() - 2) << "one file's begin, stream and end become a skip";
  const Cardinal Third = ConnectClient(S);
  EXPECT_NE(Third, First);
  EXPECT_NE(Third, Second);
  EXPECT_EQ(ConnectClient(S, First), First);
  EXPECT_TRUE(S.Log().With("is damaged").empty());
  EXPECT_EQ(SignInAndReadList(S).Sessions.size(), 3u);
}

TEST(SessionStore, ADamagedFileIsSetAsideWithALogLineAndTheServerStarts) {
  const UInt64 Now = TKnownSessions::Now();
  const std::vector<Byte> Good = EncodeStoreFile(TStoreKind::Sessions, EncodeSessions({Session(1234, Now)}));
  auto Changed = [&](size_t At, Byte Value) {
    std::vector<Byte> B = Good;
    B[At] = Value;
    return B;
  };
  auto Payload = [](std::vector<Byte> P) { return EncodeStoreFile(TStoreKind::Sessions, P); };
  std::vector<Byte> ShortCount = EncodeSessions({Session(1234, Now), Session(1235, Now)});
  ShortCount[0] = 3;
  std::vector<Byte> OverBound = EncodeSessions({});
  OverBound[0] = 0xE9, OverBound[1] = 0x03;  // 1001
  const struct {
    const char* What;
    std::vector<Byte> Bytes;
    const char* Why;  // in the log line
  } Cases[] = {
      {"cut inside the header", {Good.begin(), Good.begin() + 20}, "20 bytes, fewer than the header's 56"},
      {"cut inside the records", {Good.begin(), Good.end() - 5}, "payload of 36 bytes, 31 there"},
      {"a changed byte", Changed(Good.size() - 1, Good.back() ^ 1), "digest does not match"},
      {"not a store file", Changed(0, 'X'), "no store file's magic"},
      {"a later version", Changed(8, 2), "version 2, not 1"},
      {"a list in its place", EncodeStoreFile(TStoreKind::SaveList, {1, 0, 0, 0}), "kind 2, not 1"},
      {"over the file's bound", std::vector<Byte>(56 + 4 + 1000 * 32 + 1, 0), "more than the bound of 32060"},
      {"a count over the bound", Payload(OverBound), "count 1001, more than the bound of 1000"},
      {"a count beyond the records", Payload(ShortCount), "count 3 needs 96 bytes, 64 there"},
  };
  TLocalServer S("kw-store-damaged");
  const fs::path File = S.Folder() / "sessions";
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    ASSERT_TRUE(WaitFor([&] { return S.Server().Running() == 0; }));
    ASSERT_TRUE(WriteFile(File, C.Bytes));
    S.Restart();
    const auto Lines = S.Log().With("sessions is damaged (");
    ASSERT_FALSE(Lines.empty());
    EXPECT_NE(Lines.back().find(C.Why), std::string::npos) << Lines.back();
    EXPECT_NE(Lines.back().find("set aside as sessions.damaged"), std::string::npos) << Lines.back();
    EXPECT_EQ(ReadFile(S.Folder() / "sessions.damaged"), C.Bytes) << "the bytes stay for a look";
    EXPECT_TRUE(SignInAndReadList(S).Sessions.empty());
    // The server goes on and keeps its new sessions.
    ASSERT_NE(ConnectClient(S), 0u);
    std::vector<Byte> Kept;
    std::string Why;
    ASSERT_EQ(ReadStoreFile(File, TStoreKind::Sessions, 1 << 20, Kept, Why), TStoreRead::Read) << Why;
    EXPECT_EQ(Kept.size(), 4u + SESSION_RECORD_SIZE);
  }
  // Not a file at all.
  ASSERT_TRUE(WaitFor([&] { return S.Server().Running() == 0; }));
  fs::remove(File);
  fs::remove(S.Folder() / "sessions.damaged");
  fs::create_directory(File);
  S.Restart();
  EXPECT_EQ(S.Log().With("sessions is damaged (not a regular file): set aside").size(), 1u);
  EXPECT_TRUE(fs::is_directory(S.Folder() / "sessions.damaged"));

  // A damaged list: the saving has no list to go on with (the client hears 40057 and sends it again), and the
  // file is out of the way.
  PutList(S.Server().Saving(), TreeId(1));
  PutList(S.Server().Saving(), TreeId(2));
  PutList(S.Server().Saving(), TreeId(3));
  const fs::path Saved = S.Folder() / "saved";
  const std::string Name1 = FilesIdText(TreeId(1)).substr(1, 36) + ".list";
  const std::string Name2 = FilesIdText(TreeId(2)).substr(1, 36) + ".list";
  const std::string Name3 = FilesIdText(TreeId(3)).substr(1, 36) + ".list";
  std::vector<Byte> Flipped = ReadFile(Saved / Name1);
  Flipped[Flipped.size() / 2] ^= 0x40;
  ASSERT_TRUE(WriteFile(Saved / Name1, Flipped));
  fs::copy_file(Saved / Name3, Saved / Name2, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(WriteFile(Saved / Name3, EncodeStoreFile(TStoreKind::SaveList, {'n', 'o', 't'})));
  S.Restart();
  for (const auto& [Tree, Name, Why] :
       {std::tuple{1u, Name1, "digest does not match"}, std::tuple{2u, Name2, "the list is of files tree {00000003-"},
        std::tuple{3u, Name3, "the list does not read"}}) {
    TSavePlan P;
    EXPECT_FALSE(S.Server().Saving().Plan(TreeId(Tree), true, P)) << Name;
    EXPECT_FALSE(fs::exists(Saved / Name));
    EXPECT_TRUE(fs::exists(Saved / (Name + ".damaged")));
    const auto Lines = S.Log().With(Name + " is damaged (");
    ASSERT_EQ(Lines.size(), 1u) << Name;
    EXPECT_NE(Lines[0].find(Why), std::string::npos) << Lines[0];
  }
}

TEST(SessionStore, WhatIsKeptIsBoundedInCountAndAge) {
  TLocalServer S("kw-store-bounds");
  const fs::path File = S.Folder() / "sessions";
  const UInt64 Now = TKnownSessions::Now();
  // Open, expired two days ago (still listed, as expired), expired eight days ago (forgotten).
  ASSERT_TRUE(WaitFor([&] { return S.Server().Running() == 0; }));
  std::string Why;
  ASSERT_TRUE(WriteStoreFile(File, TStoreKind::Sessions,
                             EncodeSessions({Session(2001, Now), Session(2002, Now - 9 * DAY),
                                             Session(2003, Now - 15 * DAY)}),
                             Why))
      << Why;
  S.Restart();
  net::TSessionsList L = SignInAndReadList(S);
  ASSERT_EQ(L.Sessions.size(), 2u);
  EXPECT_EQ(L.Sessions[0].SessionId, 2001u);
  EXPECT_FALSE(L.Sessions[0].Expired);
  EXPECT_EQ(L.Sessions[1].SessionId, 2002u);
  EXPECT_TRUE(L.Sessions[1].Expired);

  // A full file: a new session takes the place of the one used longest ago, and the file stays full.
  std::vector<TStoredSession> Full;
  for (Cardinal i = 0; i < MAX_KNOWN_SESSIONS; ++i) Full.push_back(Session(3000 + i, Now - (i == 500 ? DAY : 0)));
  ASSERT_TRUE(WaitFor([&] { return S.Server().Running() == 0; }));
  ASSERT_TRUE(WriteStoreFile(File, TStoreKind::Sessions, EncodeSessions(Full), Why)) << Why;
  S.Restart();
  const Cardinal New = ConnectClient(S);
  L = SignInAndReadList(S);
  ASSERT_EQ(L.Sessions.size(), MAX_KNOWN_SESSIONS);
  EXPECT_EQ(L.Sessions.back().SessionId, New);
  for (const auto& I : L.Sessions) EXPECT_NE(I.SessionId, 3500u);

  // Lists: one a week old goes at the start, and so does what an interrupted write left; of the rest the
  // most recently used stay, up to the bound.
  const fs::path Saved = S.Folder() / "saved";
  auto ListOf = [&](uint32_t i) { return Saved / (FilesIdText(TreeId(i)).substr(1, 36) + ".list"); };
  const uint32_t Bound = uint32_t(TSavingState::MAX_STORED_LISTS);
  for (uint32_t i = 1; i <= Bound; ++i) {
    PutList(S.Server().Saving(), TreeId(i));
    // Used in the order of their numbers, a minute apart.
    fs::last_write_time(ListOf(i), fs::file_time_type::clock::now() - std::chrono::minutes(Bound + 10 - i));
  }
  PutList(S.Server().Saving(), TreeId(Bound + 1));
  PutList(S.Server().Saving(), TreeId(Bound + 2));
  auto ListsThere = [&] {
    size_t N = 0;
    for (const auto& F : fs::directory_iterator(Saved)) N += F.path().extension() == ".list";
    return N;
  };
  EXPECT_EQ(ListsThere(), TSavingState::MAX_STORED_LISTS);
  EXPECT_FALSE(fs::exists(ListOf(1)));
  EXPECT_FALSE(fs::exists(ListOf(2)));
  fs::last_write_time(ListOf(3), fs::file_time_type::clock::now() - std::chrono::hours(24 * 7 + 1));
  ASSERT_TRUE(WriteFile(Saved / (ListOf(4).filename().string() + ".new"), std::string("half")));
  S.Restart();
  EXPECT_FALSE(fs::exists(ListOf(3)));
  EXPECT_FALSE(fs::exists(Saved / (ListOf(4).filename().string() + ".new")));
  EXPECT_EQ(ListsThere(), TSavingState::MAX_STORED_LISTS - 1);
  TSavePlan P;
  EXPECT_TRUE(S.Server().Saving().Plan(TreeId(4), false, P));
  EXPECT_FALSE(S.Server().Saving().Plan(TreeId(3), false, P));
}

TEST(SessionStore, ParsingSessionsReadsEveryRecordWhateverTheErrorStringHeld) {
  const UInt64 Now = TKnownSessions::Now();
  const std::vector<Byte> P = EncodeSessions({Session(1001, Now), Session(1002, Now), Session(1003, Now)});
  std::vector<TStoredSession> Sessions;
  std::vector<std::string> Dropped = {"left by an earlier call"};
  std::string Why = "left by an earlier call";
  ASSERT_TRUE(ParseSessions(P.data(), P.size(), MAX_KNOWN_SESSIONS, Sessions, Dropped, Why)) << Why;
  ASSERT_EQ(Sessions.size(), 3u);
  EXPECT_TRUE(Dropped.empty());
  for (Cardinal i = 0; i < 3; ++i) EXPECT_EQ(Sessions[i].Id, 1001 + i);
}

TEST(SessionStore, ARecordThatFailsItsCheckIsDroppedAloneAndTheOthersLoad) {
  const UInt64 Now = TKnownSessions::Now();
  const auto Bad = [&](auto Change) {
    TStoredSession S = Session(4002, Now);
    Change(S);
    return S;
  };
  const struct {
    const char* What;
    TStoredSession Record;
    const char* Why;  // in the log line
  } Cases[] = {
      {"created after its last access", Bad([](auto& S) { S.CreatedAt = S.LastAccess + 1; }),
       "session 1: created after its last access"},
      {"expires before its last access", Bad([](auto& S) { S.ExpiresAt = S.LastAccess - 1; }),
       "session 1: expires before its last access"},
      {"an id twice", Bad([](auto& S) { S.Id = 4001; }), "session 1: id 4001 twice"},
      {"id 0", Bad([](auto& S) { S.Id = 0; }), "session 1: id 0 out of range"},
      {"an id out of range", Bad([](auto& S) { S.Id = 0x80000000u; }), "session 1: id 2147483648 out of range"},
  };
  TLocalServer S("kw-store-dropped");
  const fs::path File = S.Folder() / "sessions";
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    ASSERT_TRUE(WaitFor([&] { return S.Server().Running() == 0; }));
    std::string Why;
    ASSERT_TRUE(WriteStoreFile(File, TStoreKind::Sessions,
                               EncodeSessions({Session(4001, Now), C.Record, Session(4003, Now)}), Why))
        << Why;
    S.Restart();
    const auto Lines = S.Log().With(C.Why);
    ASSERT_FALSE(Lines.empty());
    EXPECT_NE(Lines.back().find("dropped"), std::string::npos) << Lines.back();
    EXPECT_TRUE(S.Log().With("is damaged").empty());
    EXPECT_FALSE(fs::exists(S.Folder() / "sessions.damaged"));
    const net::TSessionsList L = SignInAndReadList(S);
    ASSERT_EQ(L.Sessions.size(), 2u);
    EXPECT_EQ(L.Sessions[0].SessionId, 4001u);
    EXPECT_EQ(L.Sessions[1].SessionId, 4003u);
  }
}

TEST(SessionStore, ASessionTakenAfterTheClockSteppedBackLastsARoundTrip) {
  TempDir D("kw-store-clock");
  const fs::path File = D.Path() / "sessions";
  TLogLines Log;
  const auto ToLog = [&](const std::string& Line) { Log.Add(Line); };
  UInt64 T = TKnownSessions::Now();
  Cardinal Id = 0;
  {
    TKnownSessions Known;
    Known.KeepIn(File, ToLog);
    Known.SetClock([&] { return T; });
    std::atomic<Cardinal> Next{1000};
    bool Continued = true;
    Id = Known.Take(0, 1, Next, Continued);
    EXPECT_FALSE(Continued);
    // The wall clock steps back (at a boot, or as a virtual machine resumes) before the session goes on.
    T -= 2 * 60 * 10000000ull;
    ASSERT_EQ(Known.Take(Id, 1, Next, Continued), Id);
    EXPECT_TRUE(Continued);
  }
  TKnownSessions Again;
  Again.KeepIn(File, ToLog);
  const auto L = Listed(Again);
  ASSERT_EQ(L.size(), 1u);
  EXPECT_EQ(L[0].SessionId, Id);
  EXPECT_FALSE(L[0].Expired);
  EXPECT_TRUE(Log.Lines().empty()) << Log.Lines().front();
}

TEST(SessionStore, APassingErrorFailsTheReadAndKeepsTheFile) {
  TempDir D("kw-store-passing");
  const fs::path Sessions = D.Path() / "sessions", Saved = D.Path() / "saved";
  fs::create_directory(Saved);
  const UInt64 Now = TKnownSessions::Now();
  std::string Why;
  ASSERT_TRUE(WriteStoreFile(Sessions, TStoreKind::Sessions,
                             EncodeSessions({Session(5001, Now), Session(5002, Now)}), Why))
      << Why;
  TLogLines Log;
  const auto ToLog = [&](const std::string& Line) { Log.Add(Line); };
  const fs::path List = Saved / (FilesIdText(TreeId(7)).substr(1, 36) + ".list");
  {
    TSavingState First(Saved, ToLog);
    PutList(First, TreeId(7));
  }
  ASSERT_TRUE(fs::exists(List));
  // A later start: the list is read from its file when a saving asks for it, the sessions as it starts.
  TSavingState Saving(Saved, ToLog);
  TKnownSessions Known;
  std::atomic<Cardinal> Next{1000};
  bool Continued = true;
  Cardinal New = 0;
  {
    TNoDescriptorsLeft Flood;
    ASSERT_TRUE(Flood.Full());
    std::vector<Byte> Payload;
    EXPECT_EQ(ReadStoreFile(List, TStoreKind::SaveList, TSavingState::MAX_STORED_LIST_BYTES, Payload, Why),
              TStoreRead::Failed);
    TSavePlan P;
    EXPECT_FALSE(Saving.Plan(TreeId(7), true, P));
    Known.KeepIn(Sessions, ToLog);
    New = Known.Take(0, 1, Next, Continued);
  }
  for (const fs::path& F : {List, Sessions}) {
    EXPECT_TRUE(fs::exists(F)) << F;
    EXPECT_FALSE(fs::exists(F.string() + ".damaged")) << F;
  }
  EXPECT_TRUE(Log.With("is damaged").empty()) << Log.With("is damaged").front();
  EXPECT_EQ(Log.With("cannot be read now").size(), 2u) << "the list's request and the sessions' start say why";
  // The next requests read them, and what was taken meanwhile joins them.
  TSavePlan P;
  ASSERT_TRUE(Saving.Plan(TreeId(7), true, P));
  EXPECT_EQ(P.FilesToSave, 3);
  const auto L = Listed(Known);
  EXPECT_TRUE(Lists(L, 5001));
  EXPECT_TRUE(Lists(L, 5002));
  EXPECT_TRUE(Lists(L, New));
  ASSERT_EQ(Known.Take(New, 1, Next, Continued), New);
  std::vector<Byte> Payload;
  std::vector<TStoredSession> Kept;
  std::vector<std::string> Dropped;
  ASSERT_EQ(ReadStoreFile(Sessions, TStoreKind::Sessions, 1 << 20, Payload, Why), TStoreRead::Read) << Why;
  ASSERT_TRUE(ParseSessions(Payload.data(), Payload.size(), MAX_KNOWN_SESSIONS, Kept, Dropped, Why)) << Why;
  EXPECT_EQ(Kept.size(), 3u);
}

TEST(SessionStore, TheTemporaryFileIsAlwaysANewFileOfTheServers) {
  enum TLeft { Fifo, HardLink, SymLink, Leftover, EmptyFolder };
  const struct {
    const char* What;
    TLeft Left;
  } Kinds[] = {{"a FIFO", Fifo},
               {"a hard link to another file", HardLink},
               {"a symbolic link to another file", SymLink},
               {"a file an earlier run left", Leftover},
               {"an empty folder", EmptyFolder}};
  const std::string Bytes = "another file's bytes";
  for (const bool IsList : {false, true})
    for (const auto& K : Kinds) {
      SCOPED_TRACE(std::string(IsList ? "a list's" : "the sessions'") + " temporary name holds " + K.What);
      TempDir D("kw-store-temp");
      const fs::path Folder = D.Path() / "server", Saved = Folder / "saved", Other = D.Path() / "other";
      fs::create_directories(Saved);
      ASSERT_TRUE(WriteFile(Other, Bytes));
      fs::permissions(Other, fs::perms(0644));
      TSavingState Saving(Saved, {});
      TKnownSessions Known;
      Known.KeepIn(Folder / "sessions", {});
      const fs::path File = IsList ? Saved / (FilesIdText(TreeId(9)).substr(1, 36) + ".list") : Folder / "sessions";
      const fs::path Temp = File.string() + ".new";
      switch (K.Left) {
        case Fifo: ASSERT_EQ(mkfifo(Temp.c_str(), 0600), 0); break;
        case HardLink: fs::create_hard_link(Other, Temp); break;
        case SymLink: fs::create_symlink(Other, Temp); break;
        case Leftover:
          ASSERT_TRUE(WriteFile(Temp, std::string("half")));
          fs::permissions(Temp, fs::perms(0644));
          break;
        case EmptyFolder: fs::create_directory(Temp); break;
      }
      // Beside a watchdog: a FIFO opened for writing waits for a reader for ever.
      auto Write = std::async(std::launch::async, [&] {
        if (IsList) return PutList(Saving, TreeId(9));
        std::atomic<Cardinal> Next{1000};
        bool Continued = true;
        Known.Take(0, 1, Next, Continued);
      });
      if (Write.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the write still waits after 60 s";
        // A reader lets it go on, so that the test can end.
        const int Reader = open(Temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        Write.wait();
        if (Reader >= 0) close(Reader);
        continue;
      }
      std::vector<Byte> Payload;
      std::string Why;
      EXPECT_EQ(ReadStoreFile(File, IsList ? TStoreKind::SaveList : TStoreKind::Sessions,
                              TSavingState::MAX_STORED_LIST_BYTES, Payload, Why),
                TStoreRead::Read)
          << Why;
      EXPECT_EQ(ModeOf(File), 0600);
      EXPECT_FALSE(fs::exists(fs::symlink_status(Temp))) << "nothing stays at the temporary name";
      EXPECT_EQ(ReadFile(Other), std::vector<Byte>(Bytes.begin(), Bytes.end())) << "the other file keeps its bytes";
      EXPECT_EQ(ModeOf(Other), 0644) << "and its mode";
    }
}

// The files a saving wrote are read from their log on disk when a later run first needs them. A request made
// while the log cannot be read fails and leaves it as it is; the next one skips the files.
TEST(SessionStore, ARequestThatCannotReadTheSavedFilesFailsAndTheNextSkipsThem) {
  for (const bool ListSentMeanwhile : {false, true}) {
    SCOPED_TRACE(ListSentMeanwhile ? "the list is sent again while no descriptor is left"
                                   : "the list is read from its file");
    TempDir D("kw-store-saved");
    const fs::path Saved = D.Path() / "saved";
    fs::create_directory(Saved);
    const fs::path SavedLog = Saved / (FilesIdText(TreeId(7)).substr(1, 36) + ".saved");
    {
      TSavingState First(Saved, {});
      PutList(First, TreeId(7));
      TSavePlan P;
      ASSERT_TRUE(First.Plan(TreeId(7), true, P));
      ASSERT_EQ(P.Keys.size(), 3u);
      ASSERT_TRUE(First.MarkSaved(TreeId(7), {P.Keys[0], P.Keys[2]}));
    }
    const std::vector<Byte> Before = ReadFile(SavedLog);
    ASSERT_FALSE(Before.empty());
    TLogLines Log;
    TSavingState Saving(Saved, [&](const std::string& Line) { Log.Add(Line); });
    {
      TNoDescriptorsLeft Flood;
      ASSERT_TRUE(Flood.Full());
      if (ListSentMeanwhile) PutList(Saving, TreeId(7));
      TSavePlan P;
      EXPECT_FALSE(Saving.Plan(TreeId(7), true, P)) << "a plan that would save " << P.FilesToSave << " files";
    }
    EXPECT_EQ(ReadFile(SavedLog), Before) << "the log stays as it was";
    EXPECT_FALSE(Log.With("the saved files of").empty());
    TSavePlan P;
    ASSERT_TRUE(Saving.Plan(TreeId(7), true, P));
    EXPECT_EQ(P.FilesToSave, 1);
    EXPECT_EQ(Saving.SavedCount(TreeId(7)), 2u);
  }
}

// A FIFO left where the files saved from a list are logged holds up nothing: they are not recorded, and the
// savings go on.
TEST(SessionStore, AFifoAtTheSavedFilesLogHoldsUpNothing) {
  TempDir D("kw-store-saved-fifo");
  const fs::path Saved = D.Path() / "saved";
  fs::create_directory(Saved);
  TSavingState Saving(Saved, {});
  PutList(Saving, TreeId(7));
  TSavePlan P;
  ASSERT_TRUE(Saving.Plan(TreeId(7), true, P));
  ASSERT_EQ(P.Keys.size(), 3u);
  const fs::path SavedLog = Saved / (FilesIdText(TreeId(7)).substr(1, 36) + ".saved");
  ASSERT_EQ(mkfifo(SavedLog.c_str(), 0600), 0);
  bool Marked = true;
  EXPECT_TRUE(FinishesWithoutBlocking(SavedLog, [&] { Marked = Saving.MarkSaved(TreeId(7), {P.Keys[0]}); }));
  EXPECT_FALSE(Marked);
  EXPECT_TRUE(Saving.Plan(TreeId(7), true, P));
}
