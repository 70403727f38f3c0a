// The recovery job with the local server in place of the maker's: signed in with the local account, the
// job runs its server exchanges against it and saves what the server's save log asks for, byte for byte; a
// second saving that skips saved files saves nothing again; a saving to the server's storage lands in its
// folder; and the files saver writes into that folder.
#include <gtest/gtest.h>

#include <future>

#include "engine/jobs/KWClientThreadExchanges.h"
#include "jobs/SaverTestSupport.h"
#include "net/KWCommonClientConnection.h"
#include "net/KWFileTransfereClientConnection.h"
#include "tests/common/Require.h"
#include "tests/jobs/JobTestSupport.h"
#include "tests/server/LocalServer.h"

using namespace kwjobtest;

TEST(LocalServerJob, AJobSavesThroughTheLocalServerAndASecondSavingSkipsWhatItSaved) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "mkntfs", "ntfscp", "sfdisk");
  kwtest::TLocalServer S;
  TTestDispatcher D;
  kw::net::TKWCommonClientConnection Conn(D);
  S.SetUp(Conn);
  Conn.Open();
  ASSERT_TRUE(D.RunUntil([&] { return Conn.GetAuthenticated(); }, 20000));

  // One session serves three savings in a row. The second depends on what the server recorded from
  // the first, and the third is compared with the first's files, so their order matters.
  const fs::path Folder = SessionFolder("local-server");
  kwtest::TempDir First("kw-local-first"), Second("kw-local-second");
  auto C = std::make_unique<TKWClient>(D, &Conn);
  auto X = std::make_shared<TKWServerExchanges>();
  C->SetJobExchanges(X);
  THeadlessDriver Pages(*C, D);
  // A failed ASSERT returns from the test at once, so this guard stops the job thread on that path
  // too. It holds a reference to the pointer itself: after the C.reset() at the end it finds null
  // and does nothing.
  struct TStopJob {
    std::unique_ptr<TKWClient>& C;
    ~TStopJob() {
      if (C) C->StopThread();
    }
  } Stop{C};
  ASSERT_TRUE(C->StartSession(Folder.string() + "/"));
  ASSERT_TRUE(Pages.ChooseDevice(JobDisk(), 0));
  // The job may stop at the partitions page or go straight on to the files page, so either ends
  // the wait.
  ASSERT_TRUE(D.RunUntil([&] { return Pages.WaitingAt == jpPartitionsPage || Pages.WaitingAt == jpFilesPage; }, 180000));
  if (Pages.WaitingAt == jpPartitionsPage) Pages.AcceptPartitions();
  ASSERT_TRUE(Pages.WaitPage(jpFilesPage));
  EXPECT_NE(C->GetSessionId(), 0) << "the server numbered the session";
  TEngine& E = *C->GetEngine();
  // Nothing is saved unless selected: this checks the folders directly under each volume.
  for (TSR_Volume* V : E.Files()->Volumes())
    for (Integer i = 0; i < V->ChildrensCount(); ++i)
      if (auto* F = dynamic_cast<TST_Folder*>(V->Childrens(i))) F->ChangeSelection(true, false);
  C->ProceedToSaving();
  ASSERT_TRUE(Pages.WaitPage(jpSaveTargetPage));
  // The first argument asks to skip files already saved. Nothing has been saved yet, so here it
  // leaves nothing out.
  C->StartSaving(true, true, false, sdDisk, First.Path().string());
  ASSERT_TRUE(Pages.WaitPage(jpDonePage)) << X->LastError();
  EXPECT_TRUE(Pages.Errors.empty());

  const auto Saved = kwtest::SavedTree(First.Path());
  // Matches the end of a path, whatever folders the saver puts in front. Case matters:
  // "/DOCS/NUMBERS.TXT" is the FAT file and "/numbers.txt" the NTFS one.
  auto Find = [&](const std::string& Tail) -> const std::string* {
    for (const auto& [P, B] : Saved)
      if (P.ends_with(Tail)) return &B;
    return nullptr;
  };
  // The same text that seq wrote into the disk image: Numbers is 1 to 30000, 168894 bytes, and Odd
  // runs 5, 12, 19 up to 89997.
  std::string Numbers, Odd;
  for (int i = 1; i <= 30000; ++i) Numbers += std::to_string(i) + "\n";
  for (int i = 5; i <= 90000; i += 7) Odd += std::to_string(i) + "\n";
  const std::pair<const char*, const std::string*> Files[] = {
      {"/DOCS/NUMBERS.TXT", &Numbers}, {"/DOCS/OLD/ODD.TXT", &Odd}, {"/numbers.txt", &Numbers}};
  for (const auto& [Tail, Original] : Files) {
    ASSERT_NE(Find(Tail), nullptr) << Tail;
    EXPECT_TRUE(*Find(Tail) == *Original) << Tail;
  }
  ASSERT_NE(Find("/NOTE.TXT"), nullptr);
  EXPECT_EQ(*Find("/NOTE.TXT"), "short note\n");
  EXPECT_EQ(X->SavingInfo().GetTotalFilesToSave(), Integer(E.Files()->GetCFilesCount()));
  EXPECT_EQ(X->SavingInfo().GetTotalSizeToSave(), E.Files()->GetCFilesSize());
  // The next saving skips by the server's record, so it must not start until that record holds
  // every file saved here.
  ASSERT_TRUE(D.RunUntil([&] { return S.Server().Saving().SavedCount(E.Files()->FilesId()) == Saved.size(); }, 20000))
      << S.Server().Saving().SavedCount(E.Files()->FilesId()) << " of " << Saved.size();

  // Back at the save target: the same files again, skipping what was saved, into another folder.
  C->GoBack();
  ASSERT_TRUE(Pages.WaitPage(jpSaveTargetPage));
  C->StartSaving(true, true, false, sdDisk, Second.Path().string());
  ASSERT_TRUE(Pages.WaitPage(jpDonePage)) << X->LastError();
  // The second folder starts out empty, so the skipping cannot come from files found at the
  // target.
  EXPECT_TRUE(kwtest::SavedTree(Second.Path()).empty()) << "nothing saved again";
  EXPECT_EQ(X->SavingInfo().GetTotalFilesToSave(), 0);

  // Into the server's own storage, everything again: the files land in its folder.
  C->GoBack();
  ASSERT_TRUE(Pages.WaitPage(jpSaveTargetPage));
  // With skipping off, the whole selection is saved again, which lets the stored tree be compared
  // with the first one.
  C->StartSaving(false, true, false, sdFTC, "");
  ASSERT_TRUE(Pages.WaitPage(jpDonePage)) << X->LastError();
  EXPECT_TRUE(Pages.Errors.empty());
  const auto Stored = kwtest::SavedTree(S.StorageFolder());
  EXPECT_EQ(Stored.size(), Saved.size());
  EXPECT_TRUE(Stored == Saved) << "the same tree, byte for byte";
  // The client uses Conn, so its thread is stopped and the client destroyed before the connection
  // closes.
  C->StopThread();
  C.reset();
  Conn.Close();
}

TEST(LocalServerJob, TheFilesSaverWritesIntoTheServersStorage) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel");
  kwtest::TSaverBuild B;
  ASSERT_NE(B.V, nullptr);
  kwtest::TLocalServer S;
  TTestDispatcher D;
  kw::net::TKWCommonClientConnection Conn(D);
  S.SetUp(Conn);
  Conn.Open();
  ASSERT_TRUE(D.RunUntil([&] { return Conn.GetAuthenticated(); }, 20000));
  ASSERT_TRUE(Conn.ClientConnect(12, 4, nullptr, 0));
  ASSERT_TRUE(D.RunUntil([&] { return Conn.GetClientConnected(); }, 20000));
  std::unique_ptr<kw::net::TKWFileTransfereClientConnection> FTC;
  ASSERT_EQ(Conn.OpenFTConnection(FTC), 0);
  // Runs a blocking call on a second thread while this one keeps the dispatcher's loop running for
  // the connection. The async policy is needed: a deferred call would never report ready.
  auto Off = [&](auto Call) {
    auto Fut = std::async(std::launch::async, Call);
    D.RunUntil([&] { return Fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120000);
    return Fut.get();
  };
  ASSERT_EQ(Off([&] { return FTC->Open(false); }), 0);
  kwtest::TSaveTo T;
  T.Saver.SetRemoteStorage(FTC.get());
  const kwtest::TSaveRun Run = Off([&] {
    // EXPECT, since ASSERT cannot be used in a lambda that returns a value.
    EXPECT_EQ(T.Saver.StartSaving(&B.Disk, 512, &T.Info, &B.B.Files(), "", false, "", sdFTC), 0);
    return kwtest::RunSaveLog(T.Saver, kwtest::ObviousSaveLog(kwtest::ToSaveItems(B.B.Files())));
  });
  EXPECT_EQ(Run.Error, 0) << T.Saver.LastError();
  const auto Saved = kwtest::SavedTree(S.StorageFolder());
  size_t Count = 0;
  for (const auto& [Path, File] : B.Tree) {
    const kwtest::TFATTreeEntry* Entry = kwtest::EntryOf(File);
    // Entries without file data are not counted.
    if (!Entry) continue;
    ++Count;
    const std::string P = B.Root + "/" + Path;
    ASSERT_TRUE(Saved.count(P)) << P;
    EXPECT_TRUE(Saved.at(P) == kwtest::FATTreeBytes(size_t(Entry->Size), Entry->Seed)) << P;
  }
  EXPECT_GT(Count, 0u);
  // Each counted path was found above, so equal sizes mean that nothing else was stored.
  EXPECT_EQ(Saved.size(), Count);
  // The transfer connection goes before the connection that opened it.
  FTC.reset();
  Conn.Close();
}
