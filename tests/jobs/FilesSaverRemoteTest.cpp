// The files saver writing to the server's remote storage: a signed-in session to a loopback server whose
// storage is a temporary folder; the tree arrives byte for byte, and a server that goes away is answered
// "connection lost".
#include <gtest/gtest.h>

#include <future>

#include "jobs/SaverTestSupport.h"
#include "net/KWCommonClientConnection.h"
#include "tests/common/Require.h"
#include "tests/net/RemoteStoragePeer.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

// Holds both ends of one session: the loopback server serving Root as its storage, and the client
// connection that the dispatcher D drives.
struct TRemote {
  // DropAfter goes to the storage peer as its request limit; the test that needs a lasting server
  // leaves it at 0. It is also part of the folder name, next to the process id, so two runs or two
  // limits do not share a folder.
  explicit TRemote(int DropAfter = 0)
      : Root(fs::path(testing::TempDir()) / ("saver-remote-" + std::to_string(getpid()) + "-" + std::to_string(DropAfter))),
        Server([this, DropAfter](int Fd) {
          TPacketPeer P(Fd);
          TRemoteStoragePeer S(P, Root);
          S.DropAfterRequests = DropAfter;
          S.Serve();
        }),
        Conn(D) {
    fs::remove_all(Root);
    fs::create_directories(Root / "in");
    Conn.SetHost("127.0.0.1");
    Conn.SetPort(Server.Port());
    Conn.SetAutoProxy(false);
    Conn.OnError = [this](auto*, TErrorCode Code) { Error = Code; };
  }
  // Signs in and opens the file-transfer connection; a test goes on only once both are there.
  void Connect() {
    // Each wait also ends on an error, so a refused sign-in fails at the next assertion with the
    // connection's log instead of waiting on. An ASSERT here leaves only this method, which is why
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    Conn.Open();
    ASSERT_TRUE(D.RunUntil([&] { return Conn.GetAuthenticated() || Error != 0; }));
    ASSERT_TRUE(Conn.GetAuthenticated()) << "error " << Error << ": " << Conn.GetConnectionLog();
    Conn.ClientConnect(12, 4, nullptr, 0);
    ASSERT_TRUE(D.RunUntil([&] { return Conn.GetClientConnected() || Error != 0; }));
    ASSERT_TRUE(Conn.GetClientConnected()) << "error " << Error << ": " << Conn.GetConnectionLog();
    ASSERT_EQ(Conn.OpenFTConnection(FTC), 0);
    ASSERT_NE(FTC, nullptr);
  }
  ~TRemote() {
    FTC.reset();
    Conn.Close();
    fs::remove_all(Root);
  }
  // Runs Call on a second thread while this one keeps the dispatcher going, and returns its
  // result. Call may capture locals by reference, because get() does not return before it has
  // ended.
  template <class F>
  auto Off(F Call) {
    // The async policy matters: a deferred call would never report ready to wait_for.
    auto Fut = std::async(std::launch::async, Call);
    D.RunUntil([&] { return Fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120000);
    return Fut.get();
  }
  // Members are built in this order and destroyed in reverse: Root comes before the server whose
  // handler uses it, D and Error before the connection that uses them.
  fs::path Root;
  kwtest::TTestDispatcher D;
  TErrorCode Error = 0;  // the connection's, which may report one until it is gone
  TLoopbackServer Server;
  net::TKWCommonClientConnection Conn;
  std::unique_ptr<net::TKWFileTransfereClientConnection> FTC;
};

}  // namespace

TEST(FilesSaverRemote, TheTreeArrivesInTheServersStorage) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TRemote R;
  ASSERT_NO_FATAL_FAILURE(R.Connect());
  ASSERT_EQ(R.Off([&] { return R.FTC->Open(false); }), 0);
  // The target path given to StartSaving is empty, so the storage's current folder decides where
  // the tree lands.
  ASSERT_TRUE(R.Off([&] { return R.FTC->ChangeDir(u"in"); }));
  TSaveTo T;
  T.Saver.SetRemoteStorage(R.FTC.get());
  const TSaveRun Run = R.Off([&] {
    EXPECT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), "", false, "", sdFTC), 0) << T.Saver.LastError();
    EXPECT_EQ(Utf8(T.Saver.CurrentPath()), "in\\");
    return RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files())));
  });
  EXPECT_EQ(Run.Error, 0) << T.Saver.LastError();
  for (const auto& r : Run.Replies) EXPECT_EQ(r.Result, SLR_DONE);
  const auto Saved = SavedTree(R.Root / "in");
  size_t Files = 0;
  for (const auto& [path, file] : S.Tree) {
    const TFATTreeEntry* e = EntryOf(file);
    // Files without a recipe entry are not counted, so the final size comparison fails if anything
    // beyond the counted files was saved.
    if (!e) continue;
    ++Files;
    const std::string p = S.Root + "/" + path;
    ASSERT_TRUE(Saved.count(p)) << p;
    EXPECT_TRUE(Saved.at(p) == FATTreeBytes(size_t(e->Size), e->Seed)) << p;
  }
  EXPECT_GT(Files, 0u);
  EXPECT_EQ(Saved.size(), Files);
}

TEST(FilesSaverRemote, WithoutAnOpenStorageTheTargetIsRefused) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TSaveTo T;
  EXPECT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), "", false, "", sdFTC), ERROR_FTC_NOT_CONNECTED);
}

TEST(FilesSaverRemote, AServerThatGoesAwayIsConnectionLost) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TRemote R(4);  // listing, one folder or file request, then gone
  ASSERT_NO_FATAL_FAILURE(R.Connect());
  ASSERT_EQ(R.Off([&] { return R.FTC->Open(false); }), 0);
  TSaveTo T;
  T.Saver.SetRemoteStorage(R.FTC.get());
  const TSaveRun Run = R.Off([&] {
    // Starting still succeeds; the loss has to show up while the log runs.
    EXPECT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), "", false, "", sdFTC), 0);
    return RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files())));
  });
  EXPECT_EQ(Run.Error, ERROR_FTC_CONNECTION_LOST);
  bool Lost = false;
  for (const auto& r : Run.Replies) {
    // Tested before Lost is updated, so the reply that reports the loss is exempt: after done,
    // lost, the third reply is the first that must not be done.
    if (Lost) EXPECT_NE(r.Result, SLR_DONE) << "nothing counts as saved after the loss: command " << int(r.Command);
    Lost = Lost || r.Result == SLR_FTC_CONNECTION_LOST;
  }
  EXPECT_TRUE(Lost);
}
