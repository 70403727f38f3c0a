// Savings into a DMG image through the real kwserver that do not end well. One whose job process is killed
// (SIGKILL) once a third of the files are in the image, or whose server ends, then continued from the session
// file with "Skip files saved previously.": the files count as saved only once an image that holds them can be
// read, so every file ends readable exactly once from the named images, no image without files looks
// finished, and nothing hidden is left. One whose image cannot be finished ends at the done page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>

#include "engine/jobs/KWClientThreadExchanges.h"
#include "engine/jobs/KWFilesSaver.h"
#include "net/KWCommonClientConnection.h"
#include "net/KWConnectionSettings.h"
#include "tests/common/Require.h"
#include "tests/jobs/JobOnLink.h"

using namespace kwjobtest;

namespace {

// The files in the image when the job's process dies: more than a third of the ten.
constexpr int KILLED_AFTER = 4;

// The job's process: signed in, a session started in Sessions, the ten files saved into Image. Once
// KILLED_AFTER files are counted as saved it says so on Told and waits to be killed. Its exit code says
// where it stopped otherwise.
[[noreturn]] void SaveUntilKilled(const kwtest::TServerProgram& S, const fs::path& Sessions, const fs::path& Image,
                                  int Told) {
  TTestDispatcher D;
  kw::net::TKWCommonClientConnection Conn(D);
  if (!SignIn(D, Conn, S)) ::_exit(10);
  TJobOnLink Job(D, Conn);
  if (!Job.ChooseTheTenFiles(Sessions)) ::_exit(15);
  Job.C->ProceedToSaving();
  if (!Job.Pages.WaitPage(jpSaveTargetPage)) ::_exit(16);
  Job.Pages.OnProgress = [&](Integer, Int64, Int64) {
    if (Job.X->SavingInfo().GetTotalFilesSaved() < KILLED_AFTER) return;
    (void)!::write(Told, "k", 1);
    for (;;) ::pause();
  };
  Job.C->StartSaving(false, true, false, sdDMG, Image.string());
  D.RunUntil([] { return false; }, 120000);
  ::_exit(17);  // the saving ended before it was killed
}

// Every file's copies in the named images, by number; the named images with no file.
struct TImages {
  std::map<int, int> Copies;
  std::vector<std::string> Empty, Hidden;
};

TImages ReadImages(const fs::path& Folder) {
  TImages Out;
  for (const auto& Entry : fs::directory_iterator(Folder)) {
    const std::string Name = Entry.path().filename().string();
    if (Name.starts_with(".")) {
      Out.Hidden.push_back(Name);
      continue;
    }
    if (!Name.ends_with(".dmg")) continue;
    // An image fls cannot read holds no file.
    const auto Files = dmgtest::FlsFileInodes(
        kwtest::ShellOut("fls -r -p -o 64 " + kwtest::Quote(Entry.path().string()) + " 2>/dev/null"));
    if (Files.empty()) Out.Empty.push_back(Name);
    for (const auto& [Path, Inode] : Files)
      for (int I = 1; I <= 10; ++I)
        if (Path.ends_with("/TEN/" + NameOf(I)) && kwtest::Icat(Entry.path(), Inode) == Original(I)) ++Out.Copies[I];
  }
  return Out;
}

// Every one of the ten files is in exactly one named image, no named image is empty and nothing hidden is left.
void ExpectEachFileInOneImage(const fs::path& Target) {
  const TImages After = ReadImages(Target);
  for (int I = 1; I <= 10; ++I)
    EXPECT_EQ(After.Copies.contains(I) ? After.Copies.at(I) : 0, 1) << NameOf(I) << ": in exactly one image";
  EXPECT_TRUE(After.Empty.empty()) << After.Empty.front() << " looks finished and holds no file";
  EXPECT_TRUE(After.Hidden.empty()) << After.Hidden.front() << " is left";
}

// The user continues the session from its file in Sessions, choosing the same image with "Skip files saved
// previously." ticked: the saving reaches the done page with every file saved; Done checks its counts.
void ContinueInto(TTestDispatcher& D, kw::net::TKWCommonClientConnection& Conn, const fs::path& Sessions,
                  const fs::path& Image, const std::function<void(const TSavingInfo&)>& Done = {}) {
  fs::path File;
  for (const auto& F : fs::directory_iterator(Sessions))
    if (F.path().extension() == ".kwb" && F.path().filename() != "continued.kwb") File = F.path();
  Integer Position = 0, SessionId = 0;
  std::string Description;
  ASSERT_TRUE(GetSessionFileInfo(File.string(), Position, SessionId, Description)) << File;
  EXPECT_EQ(Position, jpSaving);
  const fs::path Copy = Sessions / "continued.kwb";
  fs::copy_file(File, Copy, fs::copy_options::overwrite_existing);
  TJobOnLink Resumed(D, Conn);
  ASSERT_TRUE(Resumed.C->ResumeSession(SessionId, Copy.string()));
  ASSERT_TRUE(Resumed.Pages.WaitPage(jpSaveTargetPage));
  Resumed.Pages.WaitingAt = 0;
  Resumed.C->StartSaving(true, true, false, sdDMG, Image.string());
  ASSERT_TRUE(D.RunUntil(
      [&] {
        return Resumed.Pages.WaitingAt == jpDonePage || Resumed.Pages.WaitingAt == jpSaveTargetPage ||
               !Resumed.Pages.Errors.empty();
      },
      120000));
  ASSERT_EQ(Resumed.Pages.WaitingAt, jpDonePage)
      << Resumed.X->LastError() << "; errors " << ::testing::PrintToString(Resumed.Pages.Errors);
  EXPECT_TRUE(Resumed.Asked.empty()) << Resumed.Asked.front();
  EXPECT_EQ(Resumed.X->SavingInfo().GetTotalFilesNotSaved(), 0);
  if (Done) Done(Resumed.X->SavingInfo());
}

// A saving of the ten files into Image (replacing what is there with Replace) by Job, whose server S is killed
// once KILLED_AFTER files are counted as saved: the job then waits for a new link.
void SaveUntilTheServerDies(TJobOnLink& Job, kw::net::TKWCommonClientConnection& Conn, TProgram& S,
                            const fs::path& Sessions, const fs::path& Image, bool Replace) {
  ASSERT_TRUE(Job.ChooseTheTenFiles(Sessions));
  Job.C->ProceedToSaving();
  ASSERT_TRUE(Job.Pages.WaitPage(jpSaveTargetPage));
  bool Killed = false;
  // The job waits on this report: the server dies at once.
  Job.Pages.OnProgress = [&](Integer, Int64, Int64) {
    if (Killed || Job.X->SavingInfo().GetTotalFilesSaved() < KILLED_AFTER) return;
    Killed = true;
    S.Program->Kill();
    EXPECT_TRUE(SpinUntil([&] { return !Conn.GetClientConnected(); }));
  };
  // Agreed as the page does: for the file there now.
  Job.C->StartSaving(false, true, false, sdDMG, Image.string(),
                     Replace ? kw::HoldTypedFile(Image.string()) : kw::TAgreedFile{});
  const bool Waits = Job.Pages.WaitNeedConnection();
  Job.Pages.OnProgress = nullptr;  // the job may go on over a new link
  ASSERT_TRUE(Waits) << Job.X->LastError();
  ASSERT_TRUE(Killed);
  EXPECT_FALSE(Job.Pages.Errors.empty()) << "the lost link was not told";
}

// A test's local server and its link, the folder its images go into and its session folder.
struct TServerAndTarget : TSignedIn {
  explicit TServerAndTarget(const std::string& Name)
      : TSignedIn(Name), Dir(Name + "-target"), Target(Dir.Path() / "target"), Sessions(SessionFolder(Name)) {
    fs::create_directories(Target);
  }
  ~TServerAndTarget() { fs::remove_all(Sessions); }

  kwtest::TempDir Dir;
  fs::path Target, Sessions;
};

}  // namespace

TEST(DmgSavingKilled, EveryFileIsReadableOnceFromTheNamedImagesAfterTheResume) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "fls", "icat");
  kwtest::TempDir Dir("kw-dmg-killed");
  kwtest::TServerProgram S(Dir.Path(), Dir.Path() / "halvorn.ini");
  ASSERT_NE(S.Port(), 0);
  const fs::path Target = Dir.Path() / "target";
  fs::create_directories(Target);
  const fs::path Image = Target / "backup.dmg";
  const fs::path Sessions = SessionFolder("dmg-killed");
  TenFilesDevice();  // made before the fork, so that the job's process only reads it

  int Pipe[2];
  ASSERT_EQ(::pipe2(Pipe, O_CLOEXEC), 0);
  const pid_t Job = ::fork();
  ASSERT_GE(Job, 0);
  if (Job == 0) {
    ::close(Pipe[0]);
    SaveUntilKilled(S, Sessions, Image, Pipe[1]);
  }
  ::close(Pipe[1]);
  pollfd P{Pipe[0], POLLIN, 0};
  char Byte = 0;
  const bool Told = ::poll(&P, 1, 300000) == 1 && ::read(Pipe[0], &Byte, 1) == 1;
  ::close(Pipe[0]);
  ::kill(Job, SIGKILL);
  int St = 0;
  ASSERT_EQ(::waitpid(Job, &St, 0), Job);
  ASSERT_TRUE(Told) << "the job's process ended before the files were saved, status " << St;
  ASSERT_TRUE(WIFSIGNALED(St) && WTERMSIG(St) == SIGKILL);
  const TImages Killed = ReadImages(Target);
  EXPECT_TRUE(Killed.Empty.empty()) << Killed.Empty.front() << " looks finished and holds no file";

  TTestDispatcher D;
  kw::net::TKWCommonClientConnection Conn(D);
  ASSERT_TRUE(SignIn(D, Conn, S));
  ASSERT_NO_FATAL_FAILURE(ContinueInto(D, Conn, Sessions, Image));
  Conn.Close();

  const TImages After = ReadImages(Target);
  for (int I = 1; I <= 10; ++I)
    EXPECT_EQ(After.Copies.contains(I) ? After.Copies.at(I) : 0, 1) << NameOf(I) << ": readable from the named images";
  EXPECT_TRUE(After.Empty.empty()) << After.Empty.front() << " looks finished and holds no file";
  EXPECT_TRUE(After.Hidden.empty()) << After.Hidden.front() << " is left";
  fs::remove_all(Sessions);
}

// The server killed while the image is written: the lost link is told, the window closes, and the image is
// named with the files it holds, which the server never heard of. The continued saving finds them there and
// saves only the others, into an image beside it; the done page names both.
TEST(DmgSavingKilled, AServerLostMidImageLeavesEveryFileInOneImageAfterTheResume) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "fls", "icat");
  TServerAndTarget T("kw-dmg-link-lost");
  const fs::path Image = T.Target / "backup.dmg";
  ASSERT_TRUE(T.StartAndSignIn());
  {
    TJobOnLink Job(T.D, T.Conn);
    ASSERT_NO_FATAL_FAILURE(SaveUntilTheServerDies(Job, T.Conn, T.S, T.Sessions, Image, false));
  }
  T.Conn.Close();
  const TImages Cut = ReadImages(T.Target);
  ASSERT_GE(Cut.Copies.size(), size_t(KILLED_AFTER)) << "the image holds the files it had whole";
  EXPECT_TRUE(fs::exists(Image));

  ASSERT_TRUE(T.StartAndSignIn());
  ASSERT_NO_FATAL_FAILURE(ContinueInto(T.D, T.Conn, T.Sessions, Image, [&](const TSavingInfo& Info) {
    EXPECT_EQ(Info.GetTotalFilesFoundSaved(), Integer(Cut.Copies.size()));
    EXPECT_EQ(Info.GetTotalFilesSaved(), 10);
    EXPECT_EQ(Info.GetKeptImage(), "") << "the saving's own image is not a stranger's file";
    EXPECT_EQ(Info.GetEarlierImages(), std::vector<std::string>{Image.string()});
    EXPECT_NE(Info.GetImage(), Image.string()) << "the rest went into an image beside it";
  }));
  T.Conn.Close();
  ExpectEachFileInOneImage(T.Target);
}

// An earlier recovery's complete image lies at backup.dmg; a new saving of the same files into it, with its
// replacement agreed, is cut off by the server's end; the continued saving ("Skip files saved previously.")
// never takes that old file for one of its own images: it replaces it once it ends, every file is in exactly
// one image the saving made, and the done page names each of them.
TEST(DmgSavingKilled, AnAgreedReplacementIsHonouredByTheContinuedSaving) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "fls", "icat");
  TServerAndTarget T("kw-dmg-replace-lost");
  const fs::path Image = T.Target / "backup.dmg", Beside = T.Target / "backup1.dmg";
  const fs::path OldSessions = SessionFolder("dmg-replace-old");
  ASSERT_TRUE(T.StartAndSignIn());
  {
    // The earlier recovery: every file, whole, in backup.dmg.
    TJobOnLink Old(T.D, T.Conn);
    ASSERT_TRUE(Old.ChooseTheTenFiles(OldSessions));
    Old.C->ProceedToSaving();
    ASSERT_TRUE(Old.Pages.WaitPage(jpSaveTargetPage));
    Old.C->StartSaving(false, true, false, sdDMG, Image.string());
    ASSERT_TRUE(Old.Pages.WaitPage(jpDonePage)) << Old.X->LastError();
  }
  fs::remove_all(OldSessions);
  ASSERT_EQ(ReadImages(T.Target).Copies.size(), 10u);
  struct stat OldSt {};
  ASSERT_EQ(::stat(Image.c_str(), &OldSt), 0);
  {
    TJobOnLink Job(T.D, T.Conn);
    ASSERT_NO_FATAL_FAILURE(SaveUntilTheServerDies(Job, T.Conn, T.S, T.Sessions, Image, true));
  }
  T.Conn.Close();
  ASSERT_TRUE(fs::exists(Beside)) << "the files of the saving cut off are beside the old image";

  // Where the kernel cannot tell one mount from the next, the continued saving cannot be sure of the file
  // agreed, and keeps it.
  const bool Certain = dmgtest::AgreedFileKnownForCertain(T.Target);
  ASSERT_TRUE(T.StartAndSignIn());
  ASSERT_NO_FATAL_FAILURE(ContinueInto(T.D, T.Conn, T.Sessions, Image, [&](const TSavingInfo& Info) {
    EXPECT_EQ(Info.GetTotalFilesSaved(), 10);
    EXPECT_EQ(Info.GetImage() == Image.string(), Certain) << "replaced: " << Info.GetImage();
    EXPECT_EQ(Info.GetKeptImage(), Certain ? "" : Image.string());
    EXPECT_EQ(Info.GetEarlierImages(), std::vector<std::string>{Beside.string()});
  }));
  T.Conn.Close();
  struct stat NowSt {};
  ASSERT_EQ(::stat(Image.c_str(), &NowSt), 0);
  EXPECT_EQ(NowSt.st_ino != OldSt.st_ino, Certain) << "the old image replaced, where it is certain";
  // The earlier recovery's image, kept, holds its own copies of the files.
  if (!Certain) fs::remove(Image);
  ExpectEachFileInOneImage(T.Target);
}

// The user agreed to replace backup.dmg, and the server's end cut the saving off; before the link comes back the
// file at the typed name is swapped for another of the same size and times. The saving resumed over the new
// link, where no one can be asked, cannot be sure it is the file agreed: it keeps it as it is and saves the rest
// beside it, every file in exactly one image the saving made.
TEST(DmgSavingKilled, AResumeAfterALostLinkKeepsAFileSwappedAtTheTypedName) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "fls", "icat");
  TServerAndTarget T("kw-dmg-swapped");
  const fs::path Image = T.Target / "backup.dmg";
  ASSERT_TRUE(kwtest::WriteFile(Image, std::string(4096, 'o')));
  ASSERT_TRUE(T.StartAndSignIn());
  TJobOnLink Job(T.D, T.Conn);
  ASSERT_NO_FATAL_FAILURE(SaveUntilTheServerDies(Job, T.Conn, T.S, T.Sessions, Image, true));
  struct stat Agreed {};
  ASSERT_EQ(::stat(Image.c_str(), &Agreed), 0);
  const std::string Swapped(size_t(Agreed.st_size), 'n');
  ASSERT_TRUE(kwtest::WriteFile(T.Target / "swapped", Swapped));
  const timespec Times[2] = {Agreed.st_atim, Agreed.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (T.Target / "swapped").c_str(), Times, 0), 0);
  fs::rename(T.Target / "swapped", Image);

  // As the shell does: signed in again, it asks for the job's session, and the saving goes on.
  T.Conn.Close();
  T.Conn.OnConnection = [&](kw::net::TKWCommonClientConnection*, kw::TkwConnectEvent E) {
    if (E == kw::TkwConnectEvent::kwceAuthenticated) EXPECT_TRUE(Job.C->ReconnectSession());
  };
  Job.Pages.WaitingAt = 0;
  ASSERT_TRUE(T.StartAndSignIn());
  ASSERT_TRUE(T.D.RunUntil([&] { return Job.Pages.WaitingAt == jpDonePage || Job.Pages.WaitingAt == jpSaveTargetPage; },
                           120000));
  ASSERT_EQ(Job.Pages.WaitingAt, jpDonePage) << Job.X->LastError();
  const TSavingInfo& Info = Job.X->SavingInfo();
  EXPECT_EQ(Info.GetTotalFilesSaved(), 10);
  EXPECT_EQ(Info.GetKeptImage(), Image.string());
  EXPECT_NE(Info.GetImage(), Image.string());
  T.Conn.OnConnection = nullptr;
  T.Conn.Close();
  EXPECT_TRUE(kwtest::ReadTextFile(Image) == Swapped) << "the file swapped in was replaced";
  const TImages After = ReadImages(T.Target);
  for (int I = 1; I <= 10; ++I)
    EXPECT_EQ(After.Copies.contains(I) ? After.Copies.at(I) : 0, 1) << NameOf(I) << ": in exactly one image";
  EXPECT_EQ(After.Empty, std::vector<std::string>{"backup.dmg"}) << "only the file kept holds no file";
  EXPECT_TRUE(After.Hidden.empty()) << After.Hidden.front() << " is left";
}

// An image that took its name but whose folder could not be synced: the box tells it, then the done page
// (not the target page) says that no file was saved and why, and the counts hold no file as saved.
TEST(DmgSavingKilled, AnImageThatCannotBeFinishedEndsAtTheDonePage) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd");
  TServerAndTarget T("kw-dmg-unfinished");
  const fs::path Image = T.Target / "backup.dmg";
  ASSERT_TRUE(T.StartAndSignIn());
  {
    TJobOnLink Job(T.D, T.Conn);
    Job.X->SetOnSaverMade([](TFilesSaver& Saver) {
      Saver.SetSyncImageFolder([](int) {
        errno = EIO;
        return -1;
      });
    });
    ASSERT_TRUE(Job.ChooseTheTenFiles(T.Sessions));
    Job.C->ProceedToSaving();
    ASSERT_TRUE(Job.Pages.WaitPage(jpSaveTargetPage));
    Job.Pages.WaitingAt = 0;
    Job.C->StartSaving(false, true, false, sdDMG, Image.string());
    ASSERT_TRUE(T.D.RunUntil(
        [&] { return Job.Pages.WaitingAt == jpDonePage || Job.Pages.WaitingAt == jpSaveTargetPage; }, 120000));
    EXPECT_EQ(Job.Pages.WaitingAt, jpDonePage);
    EXPECT_EQ(Job.Pages.Errors, std::vector<Integer>{ERROR_DMG_WRITE_FAILED}) << "the box";
    const TSavingInfo& Info = Job.X->SavingInfo();
    EXPECT_EQ(Info.GetTotalFilesSaved(), 0);
    EXPECT_EQ(Info.GetTotalFilesNotSaved(), 10);
    EXPECT_EQ(Info.GetImage(), "");
    EXPECT_NE(Info.GetImageFailure().find("could not be synced"), std::string::npos) << Info.GetImageFailure();
  }
  T.Conn.Close();
}

// The user agreed to replace backup.dmg, and the saving ends before the replacement: cancelled, never started
// (the source drive gone when the user answered, or the job without its link to the saving), or with an image that
// could not be finished. Once the job waits on a page again nothing holds the file agreed, so its stick can be
// unmounted: not the job, nor the page's own copy of the hold (kept here, as a box's answer may keep it a while).
TEST(DmgSavingKilled, ASavingThatEndsBeforeTheReplacementLetsTheFileAgreedGo) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd");
  struct TRow {
    const char* Name;
    std::function<void(TJobOnLink&)> Before;  // at the target page, before the user's answer
    Integer Page;                             // where the job waits once the saving ended
    Integer Error;                            // the one error told, or 0
  };
  const TRow Rows[] = {
      {"cancelled at its first report",
       [](TJobOnLink& Job) { Job.Pages.OnProgress = [&Job](Integer, Int64, Int64) { Job.C->CancelJob(); }; },
       jpSaveTargetPage, 0},
      {"never started: the source drive gone when the user answered",
       [](TJobOnLink& Job) {
         TEngine& E = *Job.C->GetEngine();
         auto* Source = dynamic_cast<TST_DiskImage*>(E.Drives()->GetItem(E.Drives()->GetItemIndexById(E.Files()->DiskId())));
         ASSERT_NE(Source, nullptr);
         Source->FOpened = false;
       },
       jpSaveTargetPage, ERROR_DRIVE_NOT_FOUND},
      {"never started: the job without its link to the saving", [](TJobOnLink& Job) { Job.C->SetJobExchanges(nullptr); },
       jpSaveTargetPage, ERROR_NOT_CONNECTED},
      {"its image could not be finished",
       [](TJobOnLink& Job) {
         Job.X->SetOnSaverMade([](TFilesSaver& Saver) {
           Saver.SetSyncImage([](int) {
             errno = EIO;
             return -1;
           });
         });
       },
       jpDonePage, ERROR_DMG_WRITE_FAILED},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    TServerAndTarget T("kw-dmg-let-go");
    const fs::path Image = T.Target / "backup.dmg";
    const std::string Old(4096, 'o');
    ASSERT_TRUE(kwtest::WriteFile(Image, Old));
    ASSERT_TRUE(T.StartAndSignIn());
    {
      TJobOnLink Job(T.D, T.Conn);
      ASSERT_TRUE(Job.ChooseTheTenFiles(T.Sessions));
      Job.C->ProceedToSaving();
      ASSERT_TRUE(Job.Pages.WaitPage(jpSaveTargetPage));
      const TAgreedFile Agreed = HoldTypedFile(Image.string());
      ASSERT_EQ(kwtest::DescriptorsOn(Image), 1);
      ASSERT_NO_FATAL_FAILURE(R.Before(Job));
      Job.Pages.Errors.clear();
      Job.Pages.WaitingAt = 0;
      Job.C->StartSaving(false, true, false, sdDMG, Image.string(), Agreed);
      ASSERT_TRUE(T.D.RunUntil([&] { return Job.Pages.WaitingAt != 0; }, 120000));
      Job.Pages.OnProgress = nullptr;
      EXPECT_EQ(Job.Pages.WaitingAt, R.Page);
      EXPECT_EQ(Job.Pages.Errors, R.Error ? std::vector<Integer>{R.Error} : std::vector<Integer>{});
      EXPECT_EQ(kwtest::DescriptorsOn(Image), 0) << "the file agreed is still held";
    }
    T.Conn.Close();
    EXPECT_TRUE(kwtest::ReadTextFile(Image) == Old) << "the file agreed changed";
  }
}
