// The files page's tools as a user meets them: a FAT32 volume of 200 JPEG pictures (some deleted, some
// only carved: written into free space without a directory entry) opened from the deleted-files row and
// scanned; the thumbnails of every deleted and carved picture against thumbnails Qt makes from the original files, the
// viewer's hex view of a deleted picture against icat, and the find box. Every step is saved as a picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/XSession.h"
#include "tests/common/Require.h"
#include "tests/common/WindowSandbox.h"
#include "tests/recovery-ui/DrisketTestSupport.h"

namespace kwtest {
namespace {

const std::string Halvorn = std::string(KW_BIN_DIR) + "/halvorn";
const std::string Title = "Kestrelwyn\u2122";
constexpr int Pictures = 200, Named = 180;
constexpr int OpenImageX = 707, OpenImageY = 215;
constexpr int RecoverX = 707, RecoverY = 75;
constexpr int FirstRowX = 300, FirstRowY = 71;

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

// What Qt makes of an original at the thumbnail box's size.
QImage QtThumbnail(const std::string& File, int BoxW, int BoxH) {
  QImage I(QString::fromStdString(File));
  return I.scaled(BoxW, BoxH, Qt::KeepAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
}
// Mean difference per colour channel; -1 when the sizes differ.
double Difference(const QImage& A, const QImage& B) {
  if (A.size() != B.size()) return -1;
  const QImage X = A.convertToFormat(QImage::Format_RGB32), Y = B.convertToFormat(QImage::Format_RGB32);
  double Sum = 0;
  for (int Row = 0; Row < X.height(); ++Row)
    for (int Col = 0; Col < X.width(); ++Col) {
      const QRgb P = X.pixel(Col, Row), Q = Y.pixel(Col, Row);
      Sum += std::abs(qRed(P) - qRed(Q)) + std::abs(qGreen(P) - qGreen(Q)) + std::abs(qBlue(P) - qBlue(Q));
    }
  return Sum / (3.0 * X.width() * X.height());
}

struct TShownFile {
  std::string Folder, Name, Thumb;
  long long Bytes = -1;
  bool Grey = false;  // shown as deleted
};

class FilesTools : public ::testing::Test {
protected:
  void SetUp() override {
    KW_REQUIRE(MissingDesktopTools());
    KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mdel", "convert", "fls", "icat");
    ASSERT_TRUE(Session.Error().empty()) << Session.Error();
  }
  std::string Page(const std::string& Request) { return Sandbox.Page(Request); }
  static std::vector<std::vector<std::string>> Lines(const std::string& Text) { return TWindowSandbox::Lines(Text); }
  bool WaitPosition(int P, int TimeoutMs) {
    for (int i = 0; i < TimeoutMs / 500; ++i) {
      if (TWindowSandbox::Position(Page("")) == P) return true;
      usleep(400 * 1000);
    }
    return false;
  }
  void Type(TDesktop& D, const std::string& Text) {
    for (char C : Text) {
      std::string K(1, C);
      if (C == '/') K = "slash";
      else if (C == '-') K = "minus";
      else if (C == '.') K = "period";
      else if (C == '_') K = "underscore";
      else if (C == '*') K = "asterisk";
      D.Key(K);
    }
  }
  std::string Shot(TDesktop& D, const std::string& Page) {
    char Number[8];
    std::snprintf(Number, sizeof Number, "%02d", ++Step);
    return D.Screenshot("files-tools-" + std::string(Number) + "-" + Page);
  }
  TXSession Session;
  TWindowSandbox Sandbox{"e2e-tools"};
  int Step = 0;
};

TEST_F(FilesTools, ThumbnailsOfEveryPictureTheViewersHexAndTheFindBoxOnAScannedFat32Volume) {
  const std::string Tar = OriginalsTar();
  const std::string Disk = PicturesDisk(Tar);
  const std::string Originals = (Sandbox.Sessions.parent_path() / ("e2e-tools-originals-" + std::to_string(getpid()))).string();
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
  usleep(700 * 1000);
  const int X0 = (Main->Width - 673) / 2;
  D.Click(*Main, X0 + 143 + 45, 185 + 38);
  Main = D.WaitForWindow([](const TWindow& W) { return TitleStartsWith(Title + " v")(W) && W.Height >= 628; });
  ASSERT_TRUE(Main) << Shell.Output();
  ASSERT_TRUE(WaitPosition(5, 30000)) << Shell.Output();
  usleep(800 * 1000);
  Shot(D, "devices-page");

  // The disk through the open-image wizard, then its volume's scan and analysis up to the files page.
  D.Click(*Main, OpenImageX, OpenImageY);
  auto Wizard = D.WaitForWindow(TitleIs("Open Disk Image Wizard"), 20000);
  ASSERT_TRUE(Wizard);
  usleep(500 * 1000);
  const int NextX = Wizard->Width - 149, NextY = Wizard->Height - 23;
  D.Click(*Wizard, NextX, NextY);
  usleep(500 * 1000);
  Type(D, Disk);
  usleep(300 * 1000);
  D.Click(*Wizard, NextX, NextY);
  usleep(800 * 1000);
  D.Click(*Wizard, NextX, NextY);
  ASSERT_TRUE(D.WaitForNoWindow(TitleIs("Open Disk Image Wizard"), 10000));
  usleep(1500 * 1000);
  Shot(D, "devices-with-image");
  D.Click(*Main, FirstRowX, FirstRowY);
  usleep(300 * 1000);
  D.Click(*Main, RecoverX, RecoverY);
  ASSERT_TRUE(WaitPosition(15, 300000)) << Shell.Output();
  usleep(1500 * 1000);

  // Every file's thumbnail, asked of the page's thumbnail maker until none is pending.
  std::string Text;
  for (int i = 0; i < 240; ++i) {
    Text = Page("thumbs");
    if (Text.find("\tpending\n") == std::string::npos && Text.find("thumb\t") != std::string::npos) break;
    usleep(500 * 1000);
  }
  Shot(D, "thumbnails");
  ASSERT_EQ(Text.find("\tpending\n"), std::string::npos) << "thumbnails still pending";
  int BoxW = 0, BoxH = 0;
  std::vector<TShownFile> Shown;
  std::string Folder;
  for (const auto& L : Lines(Text)) {
    if (L[0] == "filesview") EXPECT_EQ(L[1], "thumbnails");
    if (L[0] == "folder" && L.size() == 2) Folder = L[1];
    if (L[0] == "item" && L.size() == 6 && L[1] == "file")
      Shown.push_back({Folder, L[5], "", std::stoll(L[3]), L[2] == "#808080"});
    if (L[0] == "thumb" && L.size() == 3 && !Shown.empty() && Shown.back().Name == L[1]) Shown.back().Thumb = L[2];
    if (L[0] == "thumbbox" && L.size() == 3) BoxW = std::stoi(L[1]), BoxH = std::stoi(L[2]);
  }
  ASSERT_GT(BoxW, 16);
  ASSERT_GT(BoxH, 16);

  // The named pictures (a deleted one has lost its first letter): same bytes, same picture.
  std::map<int, std::vector<QImage>> Expected;
  for (int I = 0; I < Pictures; ++I)
    Expected[I].push_back(QtThumbnail(Originals + "/" + (I < Named ? NamedFile(I) : "C_" + std::to_string(I) + ".JPG"), BoxW, BoxH));
  std::vector<bool> Seen(Pictures, false);
  for (const auto& F : Shown) {
    if (F.Thumb.empty() || F.Thumb == "none") continue;
    const QImage Thumb(QString::fromStdString(F.Thumb));
    // The original it shows: by name for a named file, else the closest picture of the same size.
    int Best = -1;
    double BestDiff = 1e9;
    for (int I = 0; I < Pictures; ++I) {
      if (I < Named && F.Name.size() == NamedFile(I).size() && F.Name.substr(1) != NamedFile(I).substr(1)) continue;
      const double Diff = Difference(Thumb, Expected[I][0]);
      if (Diff >= 0 && Diff < BestDiff) Best = I, BestDiff = Diff;
    }
    ASSERT_GE(Best, 0) << F.Folder << "/" << F.Name << " " << Thumb.width() << "x" << Thumb.height();
    EXPECT_LT(BestDiff, 8.0) << F.Folder << "/" << F.Name;
    if (BestDiff < 8.0) Seen[Best] = true;
  }
  // The deleted-files row lists what was deleted or carved; the files still in place are not its files.
  for (int I = 0; I < Pictures; ++I)
    if (I >= Named || Deleted(I))
      EXPECT_TRUE(Seen[I]) << "no thumbnail shows picture " << I << (I < Named ? " " + NamedFile(I) : " (carved)")
                         << (I < Named && Deleted(I) ? " (deleted)" : "");

  // A deleted picture found by name, then its preview: the viewer's hex view holds what icat reads.
  const int Victim = 13;
  ASSERT_TRUE(Deleted(Victim));
  D.Key(*Main, "ctrl+f");
  auto Find = D.WaitForWindow(TitleIs("Find file by name"), 10000);
  ASSERT_TRUE(Find);
  usleep(400 * 1000);
  Type(D, NamedFile(Victim).substr(1));
  usleep(300 * 1000);
  Shot(D, "find-box");
  D.Key(*Find, "Return");
  usleep(800 * 1000);
  D.Key(*Find, "Escape");
  ASSERT_TRUE(D.WaitForNoWindow(TitleIs("Find file by name"), 5000));
  usleep(500 * 1000);
  Shot(D, "found-deleted-picture");
  D.Key(*Main, "ctrl+Return");
  auto Viewer = D.WaitForWindow(TitleStartsWith("File Viewer"), 10000);
  ASSERT_TRUE(Viewer) << Shell.Output();
  usleep(1000 * 1000);
  Shot(D, "viewer");
  // Its Text tab: the hex view.
  D.Click(*Viewer, 23, 12);
  usleep(600 * 1000);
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
  std::istringstream Fls(ShellOut("fls -r -o 2048 " + Quote(Disk)));
  for (std::string L; std::getline(Fls, L);)
    if (L.find("* ") != std::string::npos && L.find(NamedFile(Victim).substr(1)) != std::string::npos)
      Inode = L.substr(L.find("* ") + 2, L.find(':') - L.find("* ") - 2);
  ASSERT_FALSE(Inode.empty());
  const std::string Icat = ShellOut("icat -o 2048 " + Quote(Disk) + " " + Inode);
  ASSERT_GT(Icat.size(), 1000u);
  EXPECT_TRUE(Bytes == Icat) << "viewer " << Bytes.size() << " bytes, icat " << Icat.size();
  D.Close(*Viewer);
  ASSERT_TRUE(D.WaitForNoWindow(TitleStartsWith("File Viewer"), 5000));
  Shell.Wait(100);
  std::filesystem::remove_all(Originals);
}

}  // namespace
}  // namespace kwtest
