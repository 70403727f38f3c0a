// The To Save List as the local server reads it and the save log it answers with: every selected file
// saved whatever its name (the client makes names safe at its target, so the counts cover every selected
// file), the replies followed so that a second
// saving that skips saved files saves nothing again, a session in the middle of a saving never ended to make
// room for a sign-in however long it is silent, and broken lists refused wherever they break.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>

#include "engine/foundation/KWStreams64.h"
#include "engine/jobs/KWClientToSaveList.h"
#include "engine/jobs/KWFilesSaver.h"
#include "server/KWServerSession.h"
#include "server/KWToSaveListReader.h"
#include "tests/server/HostileClient.h"
#include "tests/server/LocalServer.h"

using namespace kw;
using namespace kwtest;

namespace {

const TGUID FilesId{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

struct TItem {
  TToSaveListItemKind Kind;
  std::u16string Name;
  Int64 Size = 0;
};

std::vector<Byte> List(const std::vector<TItem>& Items, bool WithEnd = true) {
  TMemoryStream M;
  TKWToSaveListWriter W;
  EXPECT_EQ(W.StartList(M, false, 0, 0, FilesId), 0);
  for (const TItem& I : Items) EXPECT_EQ(W.WriteItem(I.Kind, I.Name, I.Size), 0);
  EXPECT_EQ(W.CloseList(WithEnd), 0);
  return M.Data();
}

// docs { a.txt, ../evil } .. { x } ok/../../up { y } fine { b..c } skipped-folder; the writer adds the end.
std::vector<TItem> Climbing() {
  auto File = [](const std::u16string& N, Int64 S) {
    return std::vector<TItem>{{sikFile, {}}, {sikFileStream, N, S}, {sikFileEnd, {}}};
  };
  std::vector<TItem> L;
  auto Add = [&](std::vector<TItem> More) { L.insert(L.end(), More.begin(), More.end()); };
  Add({{sikFolder, u"docs"}});
  Add(File(u"a.txt", 3));
  Add(File(u"../evil", 4));
  Add({{sikFolderEnd, {}}, {sikFolder, u".."}});
  Add(File(u"x", 1));
  Add({{sikFolderEnd, {}}, {sikFolder, u"ok/../../up"}});
  Add(File(u"y", 1));
  Add({{sikFolderEnd, {}}, {sikFolder, u"fine"}});
  Add(File(u"b..c", 2));
  Add({{sikFileNotSelected, {}}, {sikFolderEnd, {}}, {sikFolderNotSelected, {}}});
  return L;
}

std::vector<Byte> SaveLogInfo(bool SkipSaved) {
  std::vector<Byte> Info(44, 0);
  const std::string G = server::FilesIdText(FilesId);
  Info[0] = Byte(G.size());
  std::memcpy(&Info[1], G.data(), G.size());
  Info[43] = SkipSaved ? 1 : 0;
  return Info;
}

// The save log stream the server answers a reply stream's start with: the totals and the records.
struct TLog {
  Int64 Bytes = 0;
  int32_t Files = 0;
  std::vector<TSaveLogRecord> Records;
  bool Ended = false;
};

TLog ReadLogStream(THostileClient& H) {
  TLog L;
  Cardinal Id = 0;
  std::vector<Byte> Data;
  server::TFrame F;
  while (H.Peer().Read(F, 20000)) {
    const auto& D = F.Payload;
    if (F.Type() == 3 && D.size() == 22 && D[4] == STREAM_KIND_SAVE_LOG) {
      std::memcpy(&Id, D.data(), 4);
      std::memcpy(&L.Bytes, D.data() + 10, 8);
      std::memcpy(&L.Files, D.data() + 18, 4);
    } else if (F.Type() == 4 && Id && D.size() > 4 && std::memcmp(D.data(), &Id, 4) == 0) {
      Data.insert(Data.end(), D.begin() + 4, D.end());
    } else if (F.Type() == 5 && Id && D.size() == 4 && std::memcmp(D.data(), &Id, 4) == 0) {
      L.Ended = true;
      break;
    } else if (F.Type() == 1) {
      break;
    }
  }
  for (size_t At = 0; At < Data.size();) {
    TSaveLogRecord R{};
    const Integer N = TSaveLogReader::ReadLogRecordFromBuffer(Data.data() + At, Integer(Data.size() - At), R);
    if (N <= 0) break;
    L.Records.push_back(R);
    At += size_t(N);
  }
  return L;
}

std::vector<Byte> Commands(const TLog& L) {
  std::vector<Byte> C;
  for (const auto& R : L.Records) C.push_back(R.Command);
  return C;
}

// Replies to every record: saved streams are done, everything else done as well.
std::vector<Byte> Replies(const TLog& L, Byte StreamResult = SLR_DONE) {
  std::vector<Byte> B;
  for (TSaveLogRecord R : L.Records) {
    R.Result = R.Command == slcSaveStream ? StreamResult : SLR_DONE;
    Byte P[SAVE_LOG_RECORD_MAX_PACKED];
    B.insert(B.end(), P, P + PackSaveLogRecord(R, P));
  }
  return B;
}

}  // namespace

TEST(SaveLog, EverySelectedFileIsPlannedWhateverItsName) {
  TLocalServer S;
  THostileClient H(S.Port());
  ASSERT_EQ(H.Connect(S.Account().Email, S.Account().Password), 0);
  ASSERT_TRUE(H.Stream(31, STREAM_KIND_TOSAVE_LIST, std::vector<Byte>(51, 0), List(Climbing())));
  ASSERT_TRUE(H.Stream(32, STREAM_KIND_SAVE_LOG_REPLY, SaveLogInfo(false), {}, false));
  const TLog L = ReadLogStream(H);
  ASSERT_TRUE(L.Ended);
  // docs: enter, a.txt and ../evil saved, leave; ".." and "ok/../../up" entered and their files saved;
  // fine: b..c saved, the unselected file skipped; the unselected folder skipped; the end.
  EXPECT_EQ(Commands(L), (std::vector<Byte>{3, 4, 8, 5, 4, 8, 5, 6, 3, 4, 8, 5, 6, 3, 4, 8, 5, 6, 3, 4, 8, 5, 2, 6, 1, 9}));
  EXPECT_EQ(L.Files, 5);
  EXPECT_EQ(L.Bytes, 11);
  for (size_t i = 0; i < L.Records.size(); ++i) EXPECT_EQ(Int64(L.Records[i].ServerValue), Int64(i));

  // The client answers every command; the saved files are kept for a saving that skips them.
  (void)H.Peer().Send(4, [&] {
    Bytes B = THostileClient::Le(32, 4);
    THostileClient::Append(B, Replies(L));
    return B;
  }());
  (void)H.Peer().Send(5, THostileClient::Le(32, 4));
  ASSERT_TRUE(H.Stream(33, STREAM_KIND_SAVE_LOG_REPLY, SaveLogInfo(true), {}, false));
  const TLog Again = ReadLogStream(H);
  ASSERT_TRUE(Again.Ended);
  EXPECT_EQ(Commands(Again), (std::vector<Byte>{3, 2, 2, 6, 3, 2, 6, 3, 2, 6, 3, 2, 2, 6, 1, 9}));
  EXPECT_EQ(Again.Files, 0);
  EXPECT_EQ(S.Server().Saving().SavedCount(FilesId), 5u);

  // Without skipping, everything goes again; a stream that failed leaves its file unsaved.
  (void)H.Peer().Send(5, THostileClient::Le(33, 4));
  ASSERT_TRUE(H.Stream(34, STREAM_KIND_SAVE_LOG_REPLY, SaveLogInfo(false), {}, false));
  const TLog Third = ReadLogStream(H);
  EXPECT_EQ(Third.Files, 5);

  // A reply record with impossible byte counts ends the session; the server goes on.
  (void)H.Peer().Send(4, {34, 0, 0, 0, 0x51, 0x99});
  server::TFrame F;
  EXPECT_EQ(H.Answer(99, F), ERROR_INCORRECT_SAVELOG_FORMAT);
  THostileClient Next(S.Port());
  EXPECT_EQ(Next.Connect(S.Account().Email, S.Account().Password), 0);
}

// A session in the middle of a saving may be silent for a long while (its client reads a slow disk and
// speaks about once a minute): a full server never ends it to make room for a sign-in, while the other
// silent sessions still give way; once its saving has ended it is a session like any other.
TEST(SaveLog, ASilentSessionInTheMiddleOfASavingKeepsItsSlot) {
  const auto StartSaving = [](THostileClient& H, const server::TServerAccount& A) {
    return H.Connect(A.Email, A.Password) == 0 &&
           H.Stream(31, STREAM_KIND_TOSAVE_LIST, std::vector<Byte>(51, 0), List(Climbing())) &&
           H.Stream(32, STREAM_KIND_SAVE_LOG_REPLY, SaveLogInfo(false), {}, false) && ReadLogStream(H).Ended;
  };
  {
    SCOPED_TRACE("every slot taken");
    // A session silent for no time at all may give way.
    TLocalServer S("kw-server", [](server::TServerOptions& O) { O.ReclaimMs = 0; });
    const auto& A = S.Account();
    const size_t Slots = server::TServerOptions{}.MaxSessions;
    THostileClient Saving(S.Port());
    ASSERT_TRUE(StartSaving(Saving, A));
    // The other slots, each taken by a session that went silent after the saving's did.
    std::vector<std::unique_ptr<THostileClient>> Silent;
    for (size_t i = 1; i < Slots; ++i) {
      Silent.push_back(std::make_unique<THostileClient>(S.Port()));
      ASSERT_EQ(Silent.back()->SignIn(A.Email, A.Password), 0) << i;
    }
    // As many sign-ins again: each takes the slot of the session silent the longest, never the saving's.
    std::vector<std::unique_ptr<THostileClient>> Next;
    for (size_t i = 0; i < Slots; ++i) {
      Next.push_back(std::make_unique<THostileClient>(S.Port()));
      ASSERT_EQ(Next.back()->SignIn(A.Email, A.Password), 0) << i;
    }
    EXPECT_TRUE(Saving.Answers()) << "the saving's session was ended";
    EXPECT_EQ(S.Log().With("saving ended").size(), 0u);
  }
  {
    SCOPED_TRACE("one slot");
    TLocalServer S("kw-server", [](server::TServerOptions& O) {
      O.MaxSessions = 1;
      O.ReclaimMs = 0;
    });
    const auto& A = S.Account();
    THostileClient Saving(S.Port());
    ASSERT_TRUE(StartSaving(Saving, A));
    THostileClient Refused(S.Port());
    EXPECT_EQ(Refused.SignIn(A.Email, A.Password), ERROR_TOO_MANY_CONNECTIONS);
    // The saving ends; the silent session then makes room.
    ASSERT_TRUE(Saving.Peer().Send(5, THostileClient::Le(32, 4)));
    ASSERT_TRUE(WaitFor([&] { return !S.Log().With("saving ended").empty(); }));
    std::unique_ptr<THostileClient> Later;
    EXPECT_TRUE(WaitFor([&] {
      Later = std::make_unique<THostileClient>(S.Port());
      return Later->SignIn(A.Email, A.Password) == 0;
    }));
    EXPECT_FALSE(Saving.Answers());
  }
}

TEST(SaveLog, SavedFilesAreRememberedAcrossServers) {
  TempDir Dir("kw-saved");
  const server::TServerAccount A{"ann@localhost", "ann", "0123456789abcdef"};
  for (int Run = 0; Run < 2; ++Run) {
    SCOPED_TRACE(Run);
    server::TServerOptions O;
    O.Folder = Dir.Path() / "server";
    O.Account = A;
    auto S = server::StartServer(O);
    THostileClient H(S->Port());
    ASSERT_EQ(H.Connect(A.Email, A.Password), 0);
    ASSERT_TRUE(H.Stream(41, STREAM_KIND_TOSAVE_LIST, std::vector<Byte>(51, 0), List(Climbing())));
    ASSERT_TRUE(H.Stream(42, STREAM_KIND_SAVE_LOG_REPLY, SaveLogInfo(true), {}, false));
    const TLog L = ReadLogStream(H);
    // The second server has only the first one's folder to know what was saved.
    EXPECT_EQ(L.Files, Run == 0 ? 5 : 0);
    if (Run == 0) {
      (void)H.Peer().Send(4, [&] {
        Bytes B = THostileClient::Le(42, 4);
        THostileClient::Append(B, Replies(L));
        return B;
      }());
      for (int i = 0; i < 500 && S->Saving().SavedCount(FilesId) < 5; ++i) usleep(20000);
      EXPECT_EQ(S->Saving().SavedCount(FilesId), 5u) << "kept once answered, before the stream ends";
    }
  }
}

// The log of saved files when the disk takes only part of an entry (here a file-size limit, in a child
// process): the failure is reported and the log keeps whole lines, so the entries after it are read back.
TEST(SaveLog, AnEntryTheDiskRefusesIsReportedAndLeavesTheLogWhole) {
  TempDir Dir("kw-saved-refused");
  const std::string K1(64, 'a'), K2(64, 'b'), K3(64, 'c');
  const pid_t Pid = fork();
  if (Pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    server::TSavingState St(Dir.Path());
    int Rc = St.MarkSaved(FilesId, {K1}) ? 0 : 1;
    rlimit L{};
    getrlimit(RLIMIT_FSIZE, &L);
    const rlimit Small{65 + 20, L.rlim_max};  // room for the first line and a part of the second
    setrlimit(RLIMIT_FSIZE, &Small);
    Rc |= St.MarkSaved(FilesId, {K2}) ? 2 : 0;
    setrlimit(RLIMIT_FSIZE, &L);
    Rc |= St.MarkSaved(FilesId, {K3}) ? 0 : 4;
    _exit(Rc);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "1: the first entry failed, 2: the cut one was not reported, 4: the third failed";
  server::TSavingState Again(Dir.Path());
  EXPECT_EQ(Again.SavedCount(FilesId), 2u) << "the entries before and after the refused one";
}

TEST(ToSaveListReader, BrokenListsAreRefusedWhereverTheyBreak) {
  const std::vector<Byte> Good = List(Climbing());
  server::TToSaveListInfo Info;
  std::vector<TToSaveListItem> Items;
  ASSERT_EQ(server::ReadToSaveList(Good, Info, Items), 0);
  EXPECT_EQ(Items.size(), Climbing().size() + 1);
  EXPECT_EQ(Info.FilesId, FilesId);
  for (size_t Cut = 0; Cut < Good.size(); ++Cut)
    EXPECT_NE(server::ReadToSaveList(std::vector<Byte>(Good.begin(), Good.begin() + long(Cut)), Info, Items), 0) << Cut;

  // Item records deflated by hand after a good header.
  auto WithItems = [&](const std::vector<Byte>& Raw) {
    std::vector<Byte> L(Good.begin(), Good.begin() + 59);
    const auto Z = server::Deflated(Raw);
    L.insert(L.end(), Z.begin(), Z.end());
    return L;
  };
  const struct {
    const char* What;
    std::vector<Byte> Raw;
    TErrorCode Want;
  } Cases[] = {
      {"a name of 600 characters", [] {
         std::vector<Byte> B = {3, 0x58, 0x02};
         B.resize(B.size() + 600, 'a');
         B.insert(B.end(), {4, 7});
         return B;
       }(), ERROR_INCORRECT_TOSAVELIST_FORMAT},
      {"a name count past the end", {3, 0x10, 0x00, 'a', 'b'}, ERROR_INCORRECT_TOSAVELIST_FORMAT},
      {"a size of nine bytes", {1, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 2, 7}, ERROR_INCORRECT_TOSAVELIST_FORMAT},
      {"a negative size", {1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0x80, 2, 7}, ERROR_INCORRECT_TOSAVELIST_FORMAT},
      {"a folder end without a folder", {4, 7}, ERROR_INCORRECT_TOSAVELIST_FORMAT},
      {"a folder that never ends", {3, 0, 0, 7}, ERROR_INCORRECT_TOSAVELIST_FORMAT},
      {"a stream outside a file", {0, 0, 0, 0, 7}, ERROR_INCORRECT_TOSAVELIST_FORMAT},
      {"bytes after the end", {7, 7}, ERROR_INCORRECT_TOSAVELIST_FORMAT},
      {"a tag that is none", {9, 7}, ERROR_INCORRECT_TOSAVELIST_FORMAT},
      {"no end record (an abandoned list)", {6}, ERROR_INCORRECT_TOSAVELIST_FORMAT},
      {"folders nested deeper than any tree", [] {
         std::vector<Byte> B;
         for (int i = 0; i < 5000; ++i) B.insert(B.end(), {3, 0, 0});
         for (int i = 0; i < 5000; ++i) B.push_back(4);
         B.push_back(7);
         return B;
       }(), ERROR_INCORRECT_TOSAVELIST_FORMAT},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(server::ReadToSaveList(WithItems(C.Raw), Info, Items), C.Want);
    EXPECT_TRUE(Items.empty());
  }
  std::vector<Byte> NotZlib(Good.begin(), Good.begin() + 59);
  NotZlib.insert(NotZlib.end(), {1, 2, 3, 4});
  EXPECT_EQ(server::ReadToSaveList(NotZlib, Info, Items), ERROR_UNKNOWN_TOSAVELIST_COMPRESSION);
  // A small list that inflates past the limit (a bomb) stops at the limit.
  EXPECT_EQ(server::ReadToSaveList(WithItems(std::vector<Byte>(1 << 20, 5)), Info, Items, 1 << 16),
            ERROR_TOSAVE_LIST_TOO_BIG);
}
