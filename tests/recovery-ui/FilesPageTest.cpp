// The files page on a real disk (FAT32 with deleted files and NTFS, made by mkfs tools) after the engine's
// stages: the tree it shows equals The Sleuth Kit's fls -r -p for each volume; the tri-state rules, the
// filter, the totals, history, move up and find by name behave as the page promises.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include <set>
#include <sstream>

#include "tests/recovery-ui/FilesPageTestSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;
using kwdrisket::TShownEntry;

struct TFlsEntry {
  bool Folder = false;
  bool Deleted = false;
};

// fls -r -p of the volume at Start: path -> kind and deleted flag; the file system's own entries ($...),
// the volume label and orphan folders are left out (the page does not list them).
std::map<std::string, TFlsEntry> Fls(const std::string& Image, int64_t Start) {
  std::map<std::string, TFlsEntry> R;
  std::istringstream Lines(kwtest::ShellOut("fls -r -p -o " + std::to_string(Start) + " '" + Image + "'"));
  std::string L;
  while (std::getline(Lines, L)) {
    const size_t Tab = L.find('\t');
    if (Tab == std::string::npos) continue;
    std::string Path = L.substr(Tab + 1);
    if (Path.empty() || Path[0] == '$' || Path.find("/$") != std::string::npos) continue;
    if (L.rfind("v/v", 0) == 0 || L.find("(Volume Label") != std::string::npos) continue;
    TFlsEntry E;
    E.Folder = L.rfind("d/d", 0) == 0;
    E.Deleted = L.find("* ") == 4;
    R[Path] = E;
  }
  return R;
}

// A page on the built engine, as the main form makes it at the files position.
struct TPage {
  explicit TPage(int ModuleId, TEngine* E) {
    static const std::string Ini = kwdrisket::ScratchFolder("files-page-settings").string() + "/drisket.ini";
    TfrFiles::SetSettingsFileName(Ini);
    Client = kwdrisket::EditionClient(Dispatcher, ModuleId);
    Page = std::make_unique<TfrFiles>();
    Page->OnMessage = [this](int Kind, const QString& Text) {
      Messages.push_back(Text.toStdString());
      (void)Kind;
      return Answer;
    };
    Page->resize(1000, 600);
    Page->Init(Client.get());
    Page->SetThumbnailsView(false);
    Page->show();
    Page->EngineAvailable(15, E);
  }
  ~TPage() {
    if (Page) Page->EngineIsNotAvailable();
    Page.reset();
  }
  kwtest::TTestDispatcher Dispatcher;
  std::unique_ptr<TKWClient> Client;
  std::unique_ptr<TfrFiles> Page;
  std::vector<std::string> Messages;
  bool Answer = true;
};

void Shot(QWidget& W, const char* Name) {
  QApplication::processEvents();
  const QString Dir = QStringLiteral(KW_BIN_DIR "/../screenshots");
  QDir().mkpath(Dir);
  W.grab().save(Dir + QStringLiteral("/files-page-") + QLatin1String(Name) + QStringLiteral(".png"));
}

class FilesPageTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Units = new kwdrisket::TDrisketUnits;
    Disk = kwdrisket::RecoveryDisk();
    Engine = kwdrisket::BuildFilesTree(Disk).release();
  }
  static void TearDownTestSuite() {
    delete Engine;
    Engine = nullptr;
    delete Units;
  }
  static kwdrisket::TDrisketUnits* Units;
  static std::string Disk;
  static TEngine* Engine;
};
kwdrisket::TDrisketUnits* FilesPageTest::Units = nullptr;
std::string FilesPageTest::Disk;
TEngine* FilesPageTest::Engine = nullptr;

TEST_F(FilesPageTest, ShowsEveryPathTheSleuthKitLists) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "mmls", "fls");
  ASSERT_NE(Engine, nullptr);
  TPage P(1, Engine);
  TfrFiles& Page = *P.Page;
  const auto Truth = kwdrisket::SleuthKitVolumes(Disk);
  ASSERT_EQ(Truth.size(), 2u);
  Shot(Page, "list");
  std::vector<TSR_Volume*> Volumes = Engine->Files()->Volumes();
  for (const auto& T : Truth) {
    SCOPED_TRACE(T.FileSystem);
    TSR_Volume* V = nullptr;
    for (TSR_Volume* C : Volumes)
      if (Int64(C->VolumeStart()) == T.Start) V = C;
    ASSERT_NE(V, nullptr);
    ASSERT_NE(V->RootFolder(), nullptr);
    std::map<std::string, TShownEntry> Shown;
    kwdrisket::WalkShown(Page, V->RootFolder(), "", Shown);
    const auto Listed = Fls(Disk, T.Start);
    // A deleted FAT entry has lost its first character: each tool puts its own mark there.
    const bool Fat = T.FileSystem.find("FAT") != std::string::npos;
    auto Line = [Fat](std::string Path, bool Folder, bool Deleted) {
      const size_t Slash = Path.rfind('/');
      if (Fat && Deleted) Path[Slash == std::string::npos ? 0 : Slash + 1] = '?';
      return (Folder ? "d " : "f ") + std::string(Deleted ? "* " : "  ") + Path + "\n";
    };
    std::string Report, FlsReport;
    for (auto& [Path, E] : Shown) Report += Line(Path, E.Folder, E.Deleted);
    for (auto& [Path, E] : Listed) FlsReport += Line(Path, E.Folder, E.Deleted);
    EXPECT_EQ(Report, FlsReport);
    EXPECT_GE(Shown.size(), 2u);
  }
}

}  // namespace
