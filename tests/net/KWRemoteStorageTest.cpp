/*
 * Drives the file-transfer side of a client connection against a peer that serves a real temporary
 * folder over a loopback socket, and feeds hand-built byte strings to the listing and change
 * parsers. The session tests sign in, have the client confirmed, obtain a file-transfer connection
 * and open it, in that order, because each step needs the one before. Requests that wait for the
 * server run on a worker thread while the test's own thread runs the dispatcher. Written files are
 * then compared on disk, outside the client.
 */
#include "net/KWFileTransfereClientConnection.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "tests/net/RemoteStoragePeer.h"

using namespace kw;
using namespace kw::net;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

// Members are destroyed in reverse order of declaration, so the connection goes before the server,
// and the folder is removed after both. The constructor uses EXPECT, which does not stop it: a
// failed sign-in is recorded and the test body still runs.
struct TStorageSession {
  explicit TStorageSession(int DropAfter = 0, int Unsolicited = 0)
      : Root(fs::path(testing::TempDir()) / ("remote-" + std::to_string(getpid()) + "-" + std::to_string(++Count))),
        Server([this, DropAfter, Unsolicited](int Fd) {
          TPacketPeer P(Fd);
          TRemoteStoragePeer S(P, Root);
          S.DropAfterRequests = DropAfter;
          S.UnsolicitedReplyAfter = Unsolicited;
          S.Serve();
          Chunks = S.ChunkCount;
        }),
        Conn(Dispatcher) {
    fs::remove_all(Root);
    fs::create_directories(Root);
    Conn.SetHost("127.0.0.1");
    Conn.SetPort(Server.Port());
    Conn.SetAutoProxy(false);
    Conn.SetTimeOut(5000);
    Conn.OnError = [this](auto*, TErrorCode C) { Errors.push_back(C); };
    Conn.Open();
    EXPECT_TRUE(Dispatcher.RunUntil([&] { return Conn.GetAuthenticated(); }));
    // The request can go out only once signed in, and it counts only when the server confirms it,
    // hence a wait on either side.
    EXPECT_TRUE(Conn.ClientConnect(12, 4, nullptr, 0));
    EXPECT_TRUE(Dispatcher.RunUntil([&] { return Conn.GetClientConnected(); }));
  }
  ~TStorageSession() { Conn.Close(); }
  // Runs Call off the main thread while this one serves the session's synchronised events.
  template <class F>
  auto Off(F Call) {
    // Run on the dispatcher's own thread, Call could wait for events that only this thread can
    // deliver. The loop gives up after 60 seconds, but get() still blocks until Call ends, and it
    // rethrows whatever Call threw.
    auto Fut = std::async(std::launch::async, Call);
    Dispatcher.RunUntil([&] { return Fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
    return Fut.get();
  }
  static inline int Count = 0;
  fs::path Root;
  // Removes the storage only after the server's thread has ended: the server drops its partial files as
  // the session closes.
  struct TRemoveLast {
    const fs::path& P;
    ~TRemoveLast() {
      std::error_code E;
      fs::remove_all(P, E);
    }
  } RemoveRoot{Root};
  TTestDispatcher Dispatcher;
  TLoopbackServer Server;
  TKWCommonClientConnection Conn;
  std::atomic<size_t> Chunks{0};
  std::vector<TErrorCode> Errors;
};

std::string ReadWhole(const fs::path& P) {
  std::ifstream F(P, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(F), {});
}

}  // namespace

TEST(RemoteStorage, FilesWrittenThroughTheSessionLandByteForByte) {
  TStorageSession S;
  std::unique_ptr<TKWFileTransfereClientConnection> FTC, Second;
  ASSERT_EQ(S.Conn.OpenFTConnection(FTC), 0);
  // One connection holds at most one file-transfer connection at a time. The refusal lasts until
  // FTC is destroyed, as the end of the test shows.
  EXPECT_EQ(S.Conn.OpenFTConnection(Second), ERROR_FTC_ALREADY_CONNECTED);
  ASSERT_EQ(S.Off([&] { return FTC->Open(false); }), 0);
  EXPECT_TRUE(FTC->GetActive());
  EXPECT_TRUE(FTC->Items().empty());
  EXPECT_FALSE(FTC->DirExists(u"docs"));

  // The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
  std::mt19937 R(5);
  std::string Data(300000, '\0');
  for (auto& c : Data) c = char(R());
  S.Off([&] {
    EXPECT_TRUE(FTC->CreateDir(u"docs"));
    EXPECT_TRUE(FTC->DirExists(u"docs"));
    EXPECT_TRUE(FTC->ChangeDir(u"docs"));
    EXPECT_EQ(FTC->CurPath(), u"docs\\");
    auto F = FTC->OpenFile_Write(u"a.bin", true, 0);
    EXPECT_EQ(F->Write64(Data.data(), 32751), 32751);
    // The remaining 267,249 bytes are far more than the 32,751 that fit in one chunk, so a wrong
    // offset between pieces would show in the comparison with the file on disk.
    EXPECT_EQ(F->Write64(Data.data() + 32751, Int64(Data.size()) - 32751), Int64(Data.size()) - 32751);
    // Moving by 0 from the current position returns that position, here 300,000 after both writes.
    EXPECT_EQ(F->Seek64(0, 1), Int64(Data.size()));
    EXPECT_TRUE(F->CloseGracefully());
    // The "*:" prefix makes the path start at the root. The current folder is docs, so a relative
    // reading would have looked for docs\docs.
    auto G = FTC->OpenFile_Write(u"*:docs\\b.txt", true, 0);
    EXPECT_EQ(G->Write64("hello", 5), 5);
    EXPECT_TRUE(G->CloseGracefully());
    EXPECT_TRUE(FTC->UpdateItemsList());
    Int64 Size = 0;
    EXPECT_TRUE(FTC->FileExistsEx(u"a.bin", Size));
    EXPECT_EQ(Size, Int64(Data.size()));
    EXPECT_FALSE(FTC->DirExists(u"a.bin"));
    EXPECT_TRUE(FTC->ChangeDir(u".."));
    EXPECT_EQ(FTC->CurPath(), u"");
    EXPECT_EQ(FTC->GetFreeSpaceOnServer(), 123456789);
    // A refused change of folder returns false and leaves its code in LastError instead of
    // throwing.
    EXPECT_FALSE(FTC->ChangeDir(u"missing"));
    EXPECT_EQ(FTC->LastError(), 40110);
    return 0;
  });
  EXPECT_EQ(ReadWhole(S.Root / "docs" / "a.bin"), Data);
  EXPECT_EQ(ReadWhole(S.Root / "docs" / "b.txt"), "hello");
  FTC.reset();
  EXPECT_EQ(S.Conn.OpenFTConnection(Second), 0) << "the first one has gone";
}

TEST(RemoteStorage, ASessionThatEndsDuringARequestFailsItWithConnectionLost) {
  TStorageSession S(2);  // the server leaves after the listing and one more request
  std::unique_ptr<TKWFileTransfereClientConnection> FTC;
  ASSERT_EQ(S.Conn.OpenFTConnection(FTC), 0);
  ASSERT_EQ(S.Off([&] { return FTC->Open(false); }), 0);
  const TErrorCode Code = S.Off([&] {
    // Open spends the first of the two requests and the first call here the second, so the failure
    // must show by the second call. If neither throws, the 0 fails the comparison below.
    try {
      FTC->GetFreeSpaceOnServer();
      FTC->GetFreeSpaceOnServer();
      return TErrorCode(0);
    } catch (const EFTCException& E) {
      EXPECT_NE(std::string(E.what()).find("(40035)"), std::string::npos) << E.what();
      return E.ErrorCode;
    }
  });
  EXPECT_EQ(Code, ERROR_CONNECTION_LOST);
  EXPECT_FALSE(FTC->GetActive());
}

TEST(RemoteStorage, ListingEntriesRunningPastTheReplyAreNotRead) {
  // Claimed goes into the header independently of the real name, counted in 16-bit units, so an
  // entry can announce more than it holds.
  auto Entry = [](const std::u16string& Name, Word Claimed) {
    TListFileEntryHeader H{};
    H.Attributes = 0x10;
    H.NameLength = Claimed;
    Bytes B(reinterpret_cast<const Byte*>(&H), reinterpret_cast<const Byte*>(&H) + sizeof H);
    B.insert(B.end(), reinterpret_cast<const Byte*>(Name.data()), reinterpret_cast<const Byte*>(Name.data()) + Name.size() * 2);
    return B;
  };
  Bytes Reply = Entry(u"one", 3);
  // Announces 300 units, 600 bytes, where only 6 follow. The parser has to stop here and still
  // return the entry before it.
  Bytes Bad = Entry(u"two", 300);
  Reply.insert(Reply.end(), Bad.begin(), Bad.end());
  const auto Items = ParseListing(Reply.data(), Reply.size());
  ASSERT_EQ(Items.size(), 1u);
  EXPECT_EQ(Items[0].Name, u"one");
  EXPECT_TRUE(ParseListing(Reply.data(), 38).empty()) << "38 bytes or fewer hold no entry";
}

TEST(RemoteStorage, OpenNeedsAConnectedClient) {
  TTestDispatcher D;
  TKWCommonClientConnection C(D);
  std::unique_ptr<TKWFileTransfereClientConnection> FTC;
  EXPECT_EQ(C.OpenFTConnection(FTC), ERROR_NOT_CONNECTED);
}

TEST(RemoteStorage, ChunksOfAWriteAndTheLimitOfOpenFiles) {
  TStorageSession S;
  std::unique_ptr<TKWFileTransfereClientConnection> FTC;
  ASSERT_EQ(S.Conn.OpenFTConnection(FTC), 0);
  ASSERT_EQ(S.Off([&] { return FTC->Open(false); }), 0);
  const std::string Data(32752, 'd');
  TErrorCode Refused = 0;
  S.Off([&] {
    auto F = FTC->OpenFile_Write(u"one.bin", true, 0);
    F->Write64(Data.data(), 32751);
    auto G = FTC->OpenFile_Write(u"two.bin", true, 0);
    // One byte over the limit of a chunk, so this write takes a second chunk.
    G->Write64(Data.data(), 32752);
    EXPECT_TRUE(F->CloseGracefully());
    EXPECT_TRUE(G->CloseGracefully());
    std::vector<std::unique_ptr<TKWFTCStream>> Open;
    // Two files were opened and closed before these, so 128 more fit into 0..127 only if their ids
    // are used again. No data is written to them, so they add nothing to the chunk count.
    for (int i = 0; i < 128; ++i) Open.push_back(FTC->OpenFile_Write(Utf8ToWide("f" + std::to_string(i)), true, 0));
    std::set<Byte> Ids;
    for (auto& O : Open) Ids.insert(O->Id());
    EXPECT_EQ(Ids.size(), 128u) << "ids wrap within 0..127 and skip the ones in use";
    try {
      FTC->OpenFile_Write(u"one-too-many", true, 0);
    } catch (const EFTCException& E) {
      Refused = E.ErrorCode;
    }
    return 0;
  });
  EXPECT_EQ(Refused, ERROR_FTC_TOO_MANY_FILES_OPENED);
  FTC.reset();
  S.Conn.Close();
  // The server counts once the session has ended.
  EXPECT_TRUE(S.Dispatcher.RunUntil([&] { return S.Chunks.load() == 3u; })) << "32,751 bytes in one chunk, 32,752 in two";
  EXPECT_EQ(ReadWhole(S.Root / "two.bin"), Data);
}

TEST(RemoteStorage, AReplyNobodyAskedForEndsTheSession) {
  TStorageSession S(0, 1);  // an extra reply right after the first listing
  std::unique_ptr<TKWFileTransfereClientConnection> FTC;
  ASSERT_EQ(S.Conn.OpenFTConnection(FTC), 0);
  S.Off([&] { return FTC->Open(false); });
  // The error arrives through the dispatcher, possibly after Open has returned, so the test waits
  // for it and leaves Open's result unchecked.
  ASSERT_TRUE(S.Dispatcher.RunUntil([&] { return !S.Errors.empty(); }));
  EXPECT_EQ(S.Errors, std::vector<TErrorCode>{ERROR_FTC_UNEXPECTED_CHUNK});
  EXPECT_FALSE(FTC->GetActive());
}

TEST(RemoteStorage, ChangeMessagesNameTheItemAndItsFolder) {
  // A name is a 16-bit count of UTF-16 units, low byte first, followed by the units: "docs" gives
  // 4, 0 and 8 bytes.
  auto Name = [](const std::u16string& S) {
    Bytes B = {Byte(S.size()), Byte(S.size() >> 8)};
    B.insert(B.end(), reinterpret_cast<const Byte*>(S.data()), reinterpret_cast<const Byte*>(S.data()) + S.size() * 2);
    return B;
  };
  auto Cat = [](std::initializer_list<Bytes> Parts) {
    Bytes B;
    for (auto& P : Parts) B.insert(B.end(), P.begin(), P.end());
    return B;
  };
  Bytes Entry(36, 0);
  Entry[0] = 0x80;
  Entry[28] = 42;  // size
  // root { docs: created, size 99 { a.bin: deleted } }
  const Bytes Msg = Cat({{1, 1}, {1}, Name(u""), {0}, {1}, Name(u"docs"), {2}, {2, 36, 0}, Entry, {5, 99, 0, 0, 0, 0, 0, 0, 0},
                         {1}, Name(u"a.bin"), {1}, {1}, {2}, {2}, {2}});
  const auto C = ParseChanges(Msg.data(), Msg.size());
  ASSERT_EQ(C.size(), 4u);
  EXPECT_EQ(C[0].Kind, TFTChange::chSubItems) << "the whole account changed";
  EXPECT_EQ(C[1].Kind, TFTChange::chItemCreated);
  EXPECT_EQ(C[1].Entry.Name, u"docs");
  EXPECT_TRUE(C[1].Path.empty());
  EXPECT_EQ(C[1].Entry.FileSize, 42u);
  EXPECT_EQ(C[2].Kind, TFTChange::chFileSize);
  EXPECT_EQ(C[2].Entry.FileSize, 99u);
  EXPECT_EQ(C[3].Kind, TFTChange::chItemDeleted);
  // Path holds the folders above the item and not the item itself, so it is empty for docs and
  // {docs} for a.bin.
  EXPECT_EQ(C[3].Path, std::vector<std::u16string>{u"docs"});
  EXPECT_EQ(C[3].Entry.Name, u"a.bin");
  for (size_t Cut = 0; Cut < Msg.size(); ++Cut) EXPECT_LE(ParseChanges(Msg.data(), Cut).size(), 4u);
  // 21 bytes precede Entry, so a cut at 30 leaves 9 of its 36 bytes. The creation is dropped, and
  // the root's change, already complete, remains.
  EXPECT_EQ(ParseChanges(Msg.data(), 30).size(), 1u) << "a record that does not fit ends the parse";
  Bytes Deep = {0, 1};
  // Every four bytes open another item with an empty name inside the last one and none is closed.
  // At 100,000 levels, a parser recursing without a bound could exhaust the stack.
  for (int i = 0; i < 100000; ++i) Deep.insert(Deep.end(), {1, 0, 0, 0});
  EXPECT_TRUE(ParseChanges(Deep.data(), Deep.size()).empty());
}
