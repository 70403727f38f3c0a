// The Mac edition's form continuing a saving into the local server's storage, as a user does after the
// program was closed in the middle of it: the continued session has not signed in, so choosing the server's
// storage signs in with the host's stored account and the page judges the account the server then tells of;
// with "Skip files saved previously." a file the storage holds whole, which the server never recorded as
// saved (it was stopped between the two), is found there and not saved again under a numbered name.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "contract/KWModulesCommon.h"
#include "engine/jobs/KWClient.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/devices/UfrHddDrives.h"
#include "recovery-ui/files/UfrFiles.h"
#include "recovery-ui/forms/UfmMacMain.h"
#include "recovery-ui/saving/UfrDone.h"
#include "recovery-ui/saving/UfrPath.h"
#include "tests/common/Files.h"
#include "tests/common/OpenDialogs.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"
#include "tests/recovery-ui/DrisketTestSupport.h"
#include "tests/recovery-ui/OpenImageSupport.h"
#include "tests/server/LocalServer.h"

namespace {

using namespace kw;
using namespace kw::drisket;
using kwdrisket::WaitFor;
namespace fs = std::filesystem;

std::string Numbers(int From, int Step, int To) {
  std::string S;
  for (int N = From; N <= To; N += Step) S += std::to_string(N) + "\n";
  return S;
}

// The regular files below Root by their path there, with their bytes.
std::map<std::string, std::string> FilesBelow(const fs::path& Root) {
  std::map<std::string, std::string> Out;
  for (const auto& E : fs::recursive_directory_iterator(Root))
    if (E.is_regular_file() && !E.is_symlink())
      Out[E.path().lexically_relative(Root).string()] = kwtest::ReadTextFile(E.path());
  return Out;
}

// The host's side of a sign-in with the account it stored (the local server's): its progress dialog stays
// until the module closes it, on the module's question thread.
struct TStoredAccountHost {
  TConnectionProperties Stored;
  std::mutex Lock;
  std::condition_variable Closed;
  bool Open = false, Cancelled = false;
  int SignIns = 0;

  void Fill(TPluginEntriesTable& T) {
    T = TPluginEntriesTable{};
    T.EntriesVersion = ENTRIES_VERSION;
    T.OnPluginGetLastConnectionProperties = {[](void* D, TConnectionProperties* P) {
                                               *P = Self(D).Stored;
                                               return true;
                                             },
                                             this};
    T.OnPluginShowConnectionProgress = {[](void* D) {
                                          auto& H = Self(D);
                                          std::unique_lock L(H.Lock);
                                          ++H.SignIns;
                                          H.Open = true;
                                          H.Closed.wait(L, [&] { return !H.Open; });
                                          return int32_t(H.Cancelled ? 2 : 1);
                                        },
                                        this};
    T.OnPluginCloseConnectionProgress = {[](void* D, bool Cancel) {
                                           auto& H = Self(D);
                                           {
                                             std::lock_guard L(H.Lock);
                                             H.Open = false;
                                             H.Cancelled = Cancel;
                                           }
                                           H.Closed.notify_all();
                                         },
                                         this};
  }
  static TStoredAccountHost& Self(void* D) { return *static_cast<TStoredAccountHost*>(D); }
};

struct TStorageSaving {
  kwdrisket::TDrisketUnits Units;
  kwtest::TLocalServer Server{"kw-ui-storage-server"};
  fs::path Folder = kwdrisket::ScratchFolder("storage-continue");
  TStoredAccountHost Host;
  TPluginEntriesTable Table{};
  std::unique_ptr<TfmMacMain> Form;
  std::vector<QString> Boxes, Errors;
  // Any message box is counted and answered as the user would (OK, else Yes).
  kwtest::TBoxAnswers Told{[this](const QMessageBox& Box) {
    Boxes.push_back(Box.text());
    return Box.standardButtons().testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::Yes;
  }};

  TStorageSaving() {
    fs::create_directories(Folder / "sessions");
    Host.Stored.Host = "127.0.0.1";
    Host.Stored.Port = Server.Port();
    Host.Stored.UserEmail = Server.Account().Email;
    Host.Stored.UserName = Server.Account().UserName;
    Host.Stored.UserPassword = Server.Account().Password;
    Host.Stored.SavePassword = true;
    Host.Stored.BranchId = 1;
    Host.Fill(Table);
  }
  ~TStorageSaving() { Form.reset(); }  // before the host it may still tell

  void Start() {
    Form = std::make_unique<TfmMacMain>();
    Form->SetHostIniFileName((Folder / "halvorn.ini").string());
    Form->InitEntriesTable(Table);
    Form->ErrorQuestion = [this](const QString& Text) {
      Errors.push_back(Text);
      return false;
    };
    // The saver's questions (a name taken, a file that cannot be made) are answered with skip.
    Form->SaveErrorQuestion = [this](const std::string& Msg, const std::string& Path, std::u16string& Name, bool,
                                     int64_t, int64_t, TOnErrorActions) {
      Errors.push_back(QString::fromStdString(Msg + " " + Path) + QString::fromStdU16String(Name));
      return TOnErrorAction::eaSkip;
    };
    Form->GetClient()->EnumOptions.DiscoverDrives = false;
    Form->SetSessionFolderName((Folder / "sessions").string() + "/");
    Form->resize(860, 600);
    Form->show();
    Form->FormCreate();
  }
  TfrHddDrives* Devices() const { return qobject_cast<TfrHddDrives*>(Form->Frame()); }
  TfrPath* Target() const { return qobject_cast<TfrPath*>(Form->Frame()); }
  TfrFiles* Files() const { return qobject_cast<TfrFiles*>(Form->Frame()); }
  bool WaitTarget() {
    return WaitFor([&] { return Target() && Target()->StartButton->isEnabled() && Target()->MainPanel->isEnabled(); });
  }
  bool WaitDevices(int Rows) {
    return WaitFor([&] {
      return Devices() && Devices()->StartButton->isEnabled() && Devices()->DrivesList->topLevelItemCount() >= Rows;
    });
  }
  // Every file chosen, or every file but those of DOCS.
  void Choose(bool Docs) {
    for (TSR_Volume* V : Form->GetClient()->GetEngine()->Files()->Volumes())
      for (Integer i = 0; i < V->ChildrensCount(); ++i)
        if (auto* F = dynamic_cast<TST_Folder*>(V->Childrens(i))) {
          F->ChangeSelection(true, false);
          for (Integer j = 0; j < F->ChildrensCount(); ++j)
            if (auto* Sub = dynamic_cast<TST_Folder*>(F->Childrens(j)); Sub && Sub->GetName() == u"DOCS")
              Sub->ChangeSelection(Docs, false);
        }
  }
  // The server's storage chosen on the target page, Start Saving clicked.
  void SaveToStorage(bool SkipSaved) {
    TfrPath* P = Target();
    P->SetIniFileName((Folder / "drisket.ini").string());
    P->SkipSavedCheckBox->setChecked(SkipSaved);
    P->FTCRadioButton->click();
    P->StartButtonClick();
  }
  // The done page reached with nothing asked or told on the way.
  bool WaitDone() {
    return WaitFor([&] { return qobject_cast<TfrDone*>(Form->Frame()) || !Errors.empty() || !Boxes.empty(); },
                   60000) &&
           Errors.empty() && Boxes.empty();
  }
  std::string Said() const {
    std::string Out = "position " + std::to_string(Form ? Form->GetClient()->GetJobPosition() : -1);
    for (const QString& T : Boxes) Out += "; box: " + T.toStdString();
    for (const QString& T : Errors) Out += "; error: " + T.toStdString();
    return Out;
  }
};

TEST(StorageTargetContinue, AContinuedSavingSignsInForTheStorageAndSavesNoStoredFileAgain) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd");
  TStorageSaving S;
  S.Start();
  // The first run: signed in, A.TXT saved into the storage.
  S.Server.SetUp(*S.Form->Connection());
  S.Form->Connection()->Open();
  ASSERT_TRUE(S.WaitDevices(0));
  kwdrisket::OpenImageThroughWizard(S.Devices(), kwdrisket::TwoFilesVolume());
  ASSERT_TRUE(S.WaitDevices(1));
  S.Devices()->DrivesList->setCurrentItem(S.Devices()->DrivesList->topLevelItem(0));
  ASSERT_TRUE(WaitFor([&] { return S.Form->Connection()->GetClientConnected(); }, 20000));
  S.Devices()->StartButtonClick();
  ASSERT_TRUE(WaitFor([&] { return S.Files() && S.Files()->BackButton->isEnabled(); }, 300000));
  S.Choose(false);
  S.Form->SaveFilesRequested();
  ASSERT_TRUE(S.WaitTarget());
  S.SaveToStorage(false);
  ASSERT_TRUE(S.WaitDone()) << S.Said();
  const fs::path Storage = S.Server.StorageFolder();
  auto Stored = FilesBelow(Storage);
  ASSERT_EQ(Stored.size(), 1u);
  const fs::path A = Stored.begin()->first;
  ASSERT_EQ(A.filename(), "A.TXT");

  // On to the target again with both files; the program closes there. B.TXT is in the storage whole, as a
  // server stopped after it stored the file and before it recorded it leaves it.
  auto* Done = qobject_cast<TfrDone*>(S.Form->Frame());
  ASSERT_TRUE(WaitFor([&] { return Done->BackButton->isEnabled(); }));
  Done->BackButtonClick();
  ASSERT_TRUE(WaitFor([&] { return S.Files() && S.Files()->BackButton->isEnabled(); }));
  S.Choose(true);
  S.Form->SaveFilesRequested();
  ASSERT_TRUE(S.WaitTarget());
  S.Form.reset();
  const std::string B = Numbers(7, 7, 70000);
  fs::create_directories(Storage / A.parent_path() / "DOCS");
  std::ofstream(Storage / A.parent_path() / "DOCS" / "B.TXT", std::ios::binary) << B;

  // The next start continues the session at the target page, not signed in.
  S.Start();
  ASSERT_TRUE(S.WaitDevices(1));
  S.Devices()->DrivesList->setCurrentItem(S.Devices()->DrivesList->topLevelItem(0));
  ASSERT_EQ(S.Devices()->StartButton->text(), QStringLiteral("Continue..."));
  S.Devices()->StartButtonClick();
  ASSERT_TRUE(S.WaitTarget()) << "position " << S.Form->GetClient()->GetJobPosition();
  EXPECT_FALSE(S.Form->Connection()->GetAuthenticated());
  S.SaveToStorage(true);
  ASSERT_TRUE(S.WaitDone()) << S.Said();
  EXPECT_EQ(S.Host.SignIns, 1);

  // Each file once, under its own name.
  Stored = FilesBelow(Storage);
  EXPECT_EQ(Stored, (std::map<std::string, std::string>{{A.string(), Numbers(1, 1, 3000)},
                                                        {(A.parent_path() / "DOCS" / "B.TXT").string(), B}}));
}

}  // namespace
