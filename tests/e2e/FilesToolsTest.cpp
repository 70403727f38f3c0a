// The files page's tools as a user meets them, on a FAT32 volume of 200 JPEG pictures (some deleted, some
// only carved: written into free space without a directory entry). The photos row shows every picture as a
// thumbnail, each against the one Qt makes from the original file; then, in the same window, the deleted-files
// row: the thumbnails of its deleted pictures, the find box and the viewer's hex view of a deleted picture
// against icat, and the search dialog by name and by size against what fls lists. Every step is saved as a picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/XSession.h"
#include "engine/jobs/KWClientThread.h"
#include "tests/common/Require.h"
#include "tests/common/WindowSandbox.h"
#include "tests/recovery-ui/DrisketTestSupport.h"

namespace kwtest {
namespace {

const std::string Halvorn = std::string(KW_BIN_DIR) + "/halvorn";
const std::string Title = "Kestrelwyn\u2122";
constexpr int Pictures = 200, Named = 180;
// Window-relative places under the pinned font: the start page's Photos and the side bar's Deleted Files.
constexpr int HomeButtonsY = 185 + 38, PhotosHomeX = 535 + 45;
constexpr int DeletedFilesTabX = 101, DeletedFilesTabY = 149;
// The top of the shell's start page, painted.
constexpr unsigned PageTop = 0xEFEEEA;
// Thumbnails against Qt's of the original: mean difference per colour channel at most this.
constexpr double Close = 6.0;

// The size of picture I: distinct sizes, all larger than the largest thumbnail box.
int PictureWidth(int I) { return 150 + (I * 7) % 130; }
int PictureHeight(int I) { return 140 + (I * 11) % 90; }
std::string NamedFile(int I) {
  char B[16];
  std::snprintf(B, sizeof B, "IMG_%04d.JPG", I);
  return B;
}
bool Deleted(int I) { return I % 9 == 4; }

// The original pictures, made by ImageMagick, as one tar file.
std::string OriginalsTar() {
  std::string R;
  for (int I = 0; I < Pictures; ++I)
    R += "convert -size " + std::to_string(PictureWidth(I)) + "x" + std::to_string(PictureHeight(I)) + " -seed " +
         std::to_string(I + 1) + " plasma:fractal -quality 80 " + (I < Named ? NamedFile(I) : "C_" + std::to_string(I) + ".JPG") +
         "\n";
  R += "tar cf \"$OUT\" IMG_*.JPG C_*.JPG\n";
  return kwtest::Fixture("files-tools-pictures", R);
}

// A disk with one FAT32 volume (one sector a cluster): 180 pictures copied by mtools, 20 of them deleted,
// and 20 more written into free clusters far behind them with no directory entry.
std::string PicturesDisk(const std::string& Tar) {
  std::string R = "tar xf " + Quote(Tar) + "\n"
                  "truncate -s 48M \"$OUT\"\n"
                  "printf 'start=2048, type=c\\n' | sfdisk -q \"$OUT\"\n"
                  "truncate -s $(( (98304 - 2048) * 512 )) p1 && mkfs.fat -F 32 -s 1 -n PICTURES -i 5A5A1234 -h 2048 p1 >/dev/null\n"
                  "mcopy -i p1 IMG_*.JPG ::/\n"
                  "mdel -i p1";
  for (int I = 0; I < Named; ++I)
    if (Deleted(I)) R += " ::/" + NamedFile(I);
  R += "\n";
  // 64 KiB slots from sector 60000 of the volume on: free clusters (the copies take the first 8,000 or so).
  for (int I = Named; I < Pictures; ++I)
    R += "dd if=C_" + std::to_string(I) + ".JPG of=p1 bs=512 seek=" + std::to_string(60000 + (I - Named) * 128) +
         " conv=notrunc status=none\n";
  R += "dd if=p1 of=\"$OUT\" bs=512 seek=2048 conv=notrunc status=none\n";
  return kwtest::Fixture("files-tools-disk", R);
}

std::string OriginalFile(int I) { return I < Named ? NamedFile(I) : "C_" + std::to_string(I) + ".JPG"; }

// What Qt makes of an original at the thumbnail box's size.
QImage QtThumbnail(const std::string& File, int BoxW, int BoxH) {
  QImage I(QString::fromStdString(File));
  return I.scaled(BoxW, BoxH, Qt::KeepAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
}
// Mean difference per colour channel; -1 when the sizes differ.
double Difference(const QImage& A, const QImage& B) {
  if (A.size() != B.size()) return -1;
  const QImage X = A.convertToFormat(QImage::Format_RGB32), Y = B.convertToFormat(QImage::Format_RGB32);
  long long Sum = 0;
  for (int Row = 0; Row < X.height(); ++Row) {
    const auto* P = reinterpret_cast<const QRgb*>(X.constScanLine(Row));
    const auto* Q = reinterpret_cast<const QRgb*>(Y.constScanLine(Row));
    for (int Col = 0; Col < X.width(); ++Col)
      Sum += std::abs(qRed(P[Col]) - qRed(Q[Col])) + std::abs(qGreen(P[Col]) - qGreen(Q[Col])) +
             std::abs(qBlue(P[Col]) - qBlue(Q[Col]));
  }
  return double(Sum) / (3.0 * X.width() * X.height());
}

struct TShownFile {
  std::string Folder, Name, Thumb;
  long long Bytes = -1;
  bool Grey = false;  // shown as deleted
};
// What the files page shows: every listed file with its thumbnail, and the thumbnails' box.
struct TShownPage {
  std::vector<TShownFile> Files;
  int BoxW = 0, BoxH = 0;
  bool Thumbnails = false;
};
TShownPage ParseShown(const std::vector<std::vector<std::string>>& Lines) {
  TShownPage R;
  std::string Folder;
  for (const auto& L : Lines) {
    if (L[0] == "filesview" && L.size() == 2) R.Thumbnails = L[1] == "thumbnails";
    if (L[0] == "folder" && L.size() == 2) Folder = L[1];
    if (L[0] == "item" && L.size() == 6 && L[1] == "file") R.Files.push_back({Folder, L[5], "", std::stoll(L[3]), L[2] == "#808080"});
    if (L[0] == "thumb" && L.size() == 3 && !R.Files.empty() && R.Files.back().Name == L[1]) R.Files.back().Thumb = L[2];
    if (L[0] == "thumbbox" && L.size() == 3) R.BoxW = std::stoi(L[1]), R.BoxH = std::stoi(L[2]);
  }
  return R;
}
// A deleted FAT entry has lost its first letter; the rest of the name is its own.
bool SameName(const std::string& Shown, const std::string& Listed, bool Deleted) {
  return Deleted ? Shown.size() == Listed.size() && Shown.substr(1) == Listed.substr(1) : Shown == Listed;
}

// One entry that fls lists: name, size, deleted.
struct TFlsEntry {
  std::string Name;
  long long Bytes = 0;
  bool Deleted = false;
};
// The volume's files as fls -r -p -l lists them, without its virtual files and the volume label.
std::vector<TFlsEntry> FlsFiles(const std::string& Disk) {
  std::vector<TFlsEntry> Out;
  std::istringstream In(ShellOut("fls -r -p -l -o 2048 " + Quote(Disk)));
  for (std::string L; std::getline(In, L);) {
    if (L.rfind("r/r ", 0) != 0 || L.find("(Volume Label Entry)") != std::string::npos) continue;
    std::vector<std::string> F;
    std::istringstream Fields(L);
    for (std::string Field; std::getline(Fields, Field, '\t');) F.push_back(Field);
    if (F.size() < 7) continue;
    Out.push_back({F[1], std::stoll(F[6]), L.find(" * ") != std::string::npos});
  }
  return Out;
}

class FilesTools : public ::testing::Test {
protected:
  void SetUp() override {
    KW_REQUIRE(MissingDesktopTools());
    KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mdel", "convert", "fls", "icat");
    ASSERT_TRUE(Session.Error().empty()) << Session.Error();
  }
  void TearDown() override {
    std::error_code E;
    if (!Originals.empty()) std::filesystem::remove_all(Originals, E);
  }
  std::string Page(const std::string& Request) { return Sandbox.Page(Request); }
  static std::vector<std::vector<std::string>> Lines(const std::string& Text) { return TWindowSandbox::Lines(Text); }
  bool WaitPosition(int P, int TimeoutMs) {
    return !Sandbox.WaitForPage([P](const std::string& T) { return TWindowSandbox::Position(T) == P; }, TimeoutMs, 400)
                .empty();
  }
  // Clicks the middle of the shown page's control Name once it is enabled, or of View's row that shows Text
  // (else its first) until the view shows it selected, where the page dump puts it.
  bool ClickControl(TDesktop& D, const std::string& Name) { return TPageDriver(D, Sandbox).Click(Name); }
  bool ClickRow(TDesktop& D, const std::string& View, const std::string& Text = "") {
    return TPageDriver(D, Sandbox).SelectRow(View, Text);
  }
  // Waits until the window shows the page Name with Control enabled: what its picture shows.
  void WaitShown(TDesktop& D, const std::string& Name, const std::string& Control) {
    ASSERT_FALSE(TPageDriver(D, Sandbox).WaitForPage(Name, Control).empty()) << Name << "\n" << Page("");
  }
  // Waits until the window shows a box: its dump lists the dialog Name.
  void WaitDialog(TDesktop& D, const std::string& Name) {
    ASSERT_FALSE(TPageDriver(D, Sandbox).WaitForDialog(Name).empty()) << Name << "\n" << Page("");
  }
  // Text typed as a user does, into the control that has the focus.
  void Type(TDesktop& D, const std::string& Text) { D.Type(Text); }
  std::string Shot(TDesktop& D, const std::string& Page) {
    char Number[8];
    std::snprintf(Number, sizeof Number, "%02d", ++Step);
    return D.Screenshot("files-tools-" + std::string(Number) + "-" + Page);
  }
  // The devices page's Open Disk Image, the wizard's three pages, then the disk's first row and Recover:
  // the files page once the scan and the analysis are through.
  void RecoverDisk(TDesktop& D, const std::string& Disk, const std::string& Row) {
    ASSERT_TRUE(ClickControl(D, "OpenImageButton"));
    ASSERT_TRUE(TPageDriver(D, Sandbox).WalkOpenImageWizard(Disk));
    ASSERT_TRUE(TPageDriver(D, Sandbox).SelectRowAt("DrivesList", 0)) << Page("");
    Shot(D, Row + "-devices-with-image");
    ASSERT_TRUE(ClickControl(D, "StartButton"));
    ASSERT_TRUE(WaitPosition(kw::jpFilesPage, 120000));
  }
  // The page's thumbnails, asked of its thumbnail maker until none is pending.
  TShownPage Thumbnails(TDesktop& D, const std::string& Row) {
    std::string Text;
    (void)WaitOnPrograms([&] {
      Text = Page("thumbs");
      return Text.find("\tpending\n") == std::string::npos && Text.find("thumb\t") != std::string::npos;
    }, 60000, 250);
    Shot(D, Row + "-thumbnails");
    EXPECT_EQ(Text.find("\tpending\n"), std::string::npos) << "thumbnails still pending";
    TShownPage Shown = ParseShown(Lines(Text));
    EXPECT_TRUE(Shown.Thumbnails);
    EXPECT_GT(Shown.BoxW, 16);
    EXPECT_GT(Shown.BoxH, 16);
    return Shown;
  }
  // The original that each shown file's thumbnail shows (-1: none close): by name for a named file, else the
  // closest of the same size.
  std::vector<int> MatchOriginals(const TShownPage& Shown) {
    std::vector<QImage> Expected;
    for (int I = 0; I < Pictures; ++I) Expected.push_back(QtThumbnail(Originals + "/" + OriginalFile(I), Shown.BoxW, Shown.BoxH));
    std::vector<int> Out;
    for (const auto& F : Shown.Files) {
      int Best = -1;
      double BestDiff = 1e9;
      if (!F.Thumb.empty() && F.Thumb != "none") {
        const QImage Thumb(QString::fromStdString(F.Thumb));
        for (int I = 0; I < Pictures; ++I) {
          if (I < Named && F.Name.size() == NamedFile(I).size() && !SameName(F.Name, NamedFile(I), true)) continue;
          const double Diff = Difference(Thumb, Expected[size_t(I)]);
          if (Diff >= 0 && Diff < BestDiff) Best = I, BestDiff = Diff;
        }
      }
      EXPECT_LE(BestDiff, Close) << F.Folder << "/" << F.Name << " thumbnail " << F.Thumb;
      Out.push_back(BestDiff <= Close ? Best : -1);
    }
    return Out;
  }
  // The rows of the newest search results tab: name, grey (deleted), location.
  struct TResultRow {
    std::string Name, Location;
    bool Grey = false;
  };
  std::vector<TResultRow> NewestResults() {
    std::vector<TResultRow> Rows;
    bool In = false;
    for (const auto& L : Lines(Page(""))) {
      if (L[0] == "view") {
        In = L.size() >= 3 && L[1] == "FilesList" && L[2] == "QTreeView";
        if (In) Rows.clear();
      } else if (In && L[0] == "row" && L.size() >= 4) {
        Rows.push_back({L[3], L.back(), L[2] == "#808080"});
      }
    }
    return Rows;
  }
  // Opens the search dialog from the files page's button; Fill types into it from its name field on.
  void Search(TDesktop& D, const std::string& Name, const std::function<void()>& Fill) {
    ASSERT_TRUE(ClickControl(D, "SearchFilesButton"));
    auto Dialog = D.WaitForWindow(TitleIs("Search for Files and Folders"), 10000);
    ASSERT_TRUE(Dialog);
    WaitDialog(D, "fmSearchDlg");
    if (HasFatalFailure()) return;
    Fill();
    Page("");  // one more turn of the window's event loop: what was typed is painted
    Shot(D, "search-" + Name);
    // Each search opens a results tab with a list of its own.
    const auto Lists = [](const std::string& T) {
      size_t N = 0;
      for (size_t At = T.find("view\tFilesList\tQTreeView\n"); At != std::string::npos; At = T.find("view\tFilesList\tQTreeView\n", At + 1)) ++N;
      return N;
    };
    const size_t Before = Lists(Page(""));
    D.Key(*Dialog, "Return");
    ASSERT_TRUE(D.WaitForNoWindow(TitleIs("Search for Files and Folders"), 20000));
    ASSERT_FALSE(Sandbox.WaitForPage([&](const std::string& T) { return Lists(T) > Before; }).empty()) << "no results tab";
    Shot(D, "search-" + Name + "-results");
  }

  TXSession Session;
  TWindowSandbox Sandbox{"e2e-tools"};
  std::string Originals;
  int Step = 0;
};

TEST_F(FilesTools, EveryPictureAsAThumbnailTheViewersHexAndSearchesByNameAndSizeOnAFat32Volume) {
  const std::string Tar = OriginalsTar();
  const std::string Disk = PicturesDisk(Tar);
  Originals = (Sandbox.Sessions.parent_path() / ("e2e-tools-originals-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(Originals);
  ASSERT_EQ(kwtest::Shell("cd " + Quote(Originals) + " && tar xf " + Quote(Tar)), 0);
  ASSERT_TRUE(std::filesystem::exists(Originals + "/" + NamedFile(0)));
  // Qt decodes the originals in this process.
  int Argc = 1;
  char Name[] = "e2e";
  char* Argv[] = {Name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication App(Argc, Argv);

  TDesktopProgram Shell(Session, Halvorn);
  TDesktop D(Session);
  auto Main = D.WaitForWindow(TitleStartsWith(Title + " v"));
  ASSERT_TRUE(Main) << Shell.Output();
  EXPECT_EQ(D.WaitForPixel(Main->X + 4, Main->Y + 4, PageTop), PageTop) << "no start page";
  // "Photos" on the start page's picture: the photos row's devices page.
  D.Click(*Main, (Main->Width - 673) / 2 + PhotosHomeX, HomeButtonsY);
  Main = D.WaitForWindow([](const TWindow& W) { return TitleStartsWith(Title + " v")(W) && W.Height >= 628; });
  ASSERT_TRUE(Main) << Shell.Output();
  ASSERT_TRUE(WaitPosition(kw::jpDevicesPage, 30000)) << Shell.Output();
  WaitShown(D, "TfrHddDrives", "OpenImageButton");
  Shot(D, "photos-devices-page");
  RecoverDisk(D, Disk, "photos");
  if (HasFatalFailure()) return;

  // Every picture, live, deleted or only carved, shows once as a thumbnail, and each is Qt's of its original.
  ASSERT_TRUE(ClickRow(D, "FoldersList", "JPEG images"));
  {
    const TShownPage Shown = Thumbnails(D, "photos");
    ASSERT_EQ(Shown.Files.size(), size_t(Pictures));
    const std::vector<int> Shows = MatchOriginals(Shown);
    std::vector<int> Times(Pictures, 0);
    for (int I : Shows)
      if (I >= 0) ++Times[size_t(I)];
    for (int I = 0; I < Pictures; ++I)
      EXPECT_EQ(Times[size_t(I)], 1) << "picture " << I << " " << OriginalFile(I) << (I >= Named ? " (carved)" : Deleted(I) ? " (deleted)" : "");
  }

  // The side bar's Deleted Files: its own devices page, where the disk is opened again.
  D.Click(*Main, DeletedFilesTabX, DeletedFilesTabY);
  // Leaving the photos row asks first; Yes closes it, its thumbnail maker with its page.
  const auto Question = D.WaitForWindow([&](const TWindow& W) { return W.Id != Main->Id && W.Pid == Main->Pid; }, 10000);
  ASSERT_TRUE(Question) << "leaving the photos row asked nothing";
  WaitDialog(D, "");
  Shot(D, "photos-close-question");
  D.Key(*Question, "alt+y");
  ASSERT_TRUE(WaitPosition(kw::jpDevicesPage, 30000)) << Shell.Output();
  WaitShown(D, "TfrHddDrives", "OpenImageButton");
  RecoverDisk(D, Disk, "deleted");
  if (HasFatalFailure()) return;
  const std::vector<TFlsEntry> Fls = FlsFiles(Disk);
  ASSERT_EQ(Fls.size(), size_t(Named));

  // Its thumbnails: the deleted pictures under their names and the carved ones, each Qt's of its original.
  TShownPage Shown = Thumbnails(D, "deleted");
  EXPECT_EQ(Shown.Files.size(), size_t(2 * (Pictures - Named)));
  {
    const std::vector<int> Shows = MatchOriginals(Shown);
    std::set<int> Seen(Shows.begin(), Shows.end());
    for (int I = 0; I < Pictures; ++I)
      if (I >= Named || Deleted(I)) EXPECT_TRUE(Seen.count(I)) << "no thumbnail shows picture " << I << " " << OriginalFile(I);
  }

  // A deleted picture found by name, then its preview: the viewer's hex view holds what icat reads.
  const int Victim = 13;
  ASSERT_TRUE(Deleted(Victim));
  D.Key(*Main, "ctrl+f");
  auto Find = D.WaitForWindow(TitleIs("Find file by name"), 10000);
  ASSERT_TRUE(Find);
  WaitDialog(D, "fmSearchByNameDlg");
  const std::string Sought = NamedFile(Victim).substr(1);
  Type(D, Sought);
  ASSERT_FALSE(TPageDriver(D, Sandbox)
                   .WaitForControl("FileNameEdit", [&](const TControl& C) { return C.Text == Sought; }, "fmSearchByNameDlg")
                   .empty()) << Page("");
  Shot(D, "find-box");
  D.Key(*Find, "Return");
  Page("");  // the find has run once the window answers again
  D.Key(*Find, "Escape");
  ASSERT_TRUE(D.WaitForNoWindow(TitleIs("Find file by name"), 5000));
  ASSERT_FALSE(TPageDriver(D, Sandbox).WaitForNoDialog("fmSearchByNameDlg").empty());
  Shot(D, "found-deleted-picture");
  D.Key(*Main, "ctrl+Return");
  auto Viewer = D.WaitForWindow(TitleStartsWith("File Viewer"), 10000);
  ASSERT_TRUE(Viewer) << Shell.Output();
  // The viewer is in the dump once it shows its file.
  ASSERT_FALSE(Sandbox.WaitForPage([](const std::string& T) { return !TWindowSandbox::Lines(T, "viewer").empty(); }).empty())
      << Page("");
  Shot(D, "viewer");
  // Its Text tab: the hex view. On a loaded machine the window may still be settling where the server put it
  // when the first click lands: each try clicks where the window is now.
  const auto ShowsText = [](const std::string& T) { return TWindowSandbox::Control(T, "tsText").has_value(); };
  bool TextShown = false;
  for (int Try = 0; Try < 5 && !TextShown; ++Try) {
    if (auto Now = D.WaitForWindow(TitleStartsWith("File Viewer"), 10000)) Viewer = Now;
    D.Click(*Viewer, 23, 12);
    TextShown = !Sandbox.WaitForPage(ShowsText, 10000).empty();
  }
  ASSERT_TRUE(TextShown) << Page("");
  Shot(D, "viewer-hex");
  std::string Bytes;
  for (const auto& L : Lines(Page(""))) {
    if (L[0] != "viewline" || L.size() < 2) continue;
    const std::string& V = L[1];
    const size_t Hex = V.find("  ") + 2;
    for (size_t At = Hex; At + 2 <= V.size() && At < Hex + 48 && V[At] != ' '; At += 3)
      Bytes.push_back(char(std::stoi(V.substr(At, 2), nullptr, 16)));
  }
  // icat of the deleted entry, as fls lists it.
  std::string Inode;
  std::istringstream FlsDeleted(ShellOut("fls -r -o 2048 " + Quote(Disk)));
  for (std::string L; std::getline(FlsDeleted, L);)
    if (L.find("* ") != std::string::npos && L.find(NamedFile(Victim).substr(1)) != std::string::npos)
      Inode = L.substr(L.find("* ") + 2, L.find(':') - L.find("* ") - 2);
  ASSERT_FALSE(Inode.empty());
  const std::string Icat = ShellOut("icat -o 2048 " + Quote(Disk) + " " + Inode);
  ASSERT_GT(Icat.size(), 1000u);
  EXPECT_TRUE(Bytes == Icat) << "viewer " << Bytes.size() << " bytes, icat " << Icat.size();
  D.Close(*Viewer);
  ASSERT_TRUE(D.WaitForNoWindow(TitleStartsWith("File Viewer"), 5000));

  // The row searches what it lists, the deleted and the lost files. By name: a part of a name finds every
  // deleted entry whose name holds it, as fls lists them.
  const std::string Part = "MG_01";
  Search(D, "by-name", [&] { Type(D, Part); });
  if (HasFatalFailure()) return;
  {
    std::multiset<std::string> Want, Got;
    for (const auto& E : Fls)
      if (E.Deleted && E.Name.find(Part) != std::string::npos) Want.insert("deleted " + E.Name.substr(1));
    for (const auto& R : NewestResults()) Got.insert((R.Grey ? "deleted " : "") + R.Name.substr(1));
    EXPECT_EQ(Want.size(), 9u);
    EXPECT_EQ(Got, Want);
  }

  // By size: files of more than 8 Kb, everywhere: the deleted entries fls lists at 8000 bytes or more, and the
  // carved files of that size that the page lists under its raw files.
  Search(D, "by-size", [&] {
    // Type, then Files; Size, then "more than" 8.
    // The window takes the keys in their order: each has done its part before the next.
    for (const char* K : {"Tab", "Tab", "Tab", "space", "Tab", "Down", "Tab", "Tab", "space", "Tab", "Down", "Tab", "ctrl+a"})
      D.Key(K);
    Type(D, "8");
  });
  if (HasFatalFailure()) return;
  {
    std::multiset<std::string> Want, Got;
    for (const auto& E : Fls)
      if (E.Deleted && E.Bytes >= 8000) Want.insert("deleted " + E.Name.substr(1));
    size_t Carved = 0;
    for (const auto& F : Shown.Files)
      if (F.Folder.find("/Raw Files") != std::string::npos && F.Bytes >= 8000) Want.insert(F.Name.substr(1)), ++Carved;
    for (const auto& R : NewestResults()) Got.insert((R.Grey ? "deleted " : "") + R.Name.substr(1));
    EXPECT_GT(Carved, 0u);
    EXPECT_GT(Want.size(), Carved);
    EXPECT_EQ(Got, Want);
  }
  Shell.Wait(100);
}

}  // namespace
}  // namespace kwtest
