/*
 * Keeps the shell's table of modules and builds its button styles and pictures. Modules starts
 * from fixed rows; LoadInstalledModules fills in what the ini file and the disk show, and
 * LoadModulesUpdateInfo adds what the update list offers. RegisterResources belongs before
 * LoadModulesUpdateInfo, because it overwrites the latest versions and supplies the installed ones
 * used as a fallback. The program folder and ini name derive from the shell's file name, which
 * TShellIdentity can replace. dmResources creates the shared TdmResources on demand, which cuts
 * its images from wide strips.
 */
#include "shell/UdmResources.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QPainter>
#include <QPointer>

#include "controls/KWGraphics.h"
#include "controls/QMSpeedButton.h"

#include "engine/foundation/KWUtils.h"
#include "platform/KWIniFile.h"
#include "shell/KWMemIniFile.h"
#include "shell/UdmPictures.h"
#include "shell/KWSelfUpdate.h"

namespace kw::shell {

namespace {

// LogoIndex is the row's position, so the order has to match the cells of the "kinds" picture.
// Four rows share MODULE_HDD and with it one section of the ini file and update list: they become
// installed or updated together, and UserData tells them apart.
std::array<TModuleInfo, ModuleCount> BuildRows() {
  struct TRow {
    const char* Section;
    int32_t UserData;
    const char* DisplayName;
  };
  static const TRow rows[ModuleCount] = {
      {"MODULE_HDD", 0, "Partition Recovery"}, {"MODULE_HDD", 1, "Deleted File Recovery"},
      {"MODULE_CD", 0, "CD and DVD Recovery"}, {"MODULE_EMAIL", 0, "E-mail Recovery"},
      {"MODULE_HDD", 2, "Photo and Music Recovery"}, {"MODULE_HDD", 3, "Mac Partition Recovery"},
      {"MODULE_SYSTEM", 4, "System Tools"}};
  std::array<TModuleInfo, ModuleCount> m;
  for (int i = 0; i < ModuleCount; ++i) {
    m[i].Section = rows[i].Section;
    m[i].UserData = rows[i].UserData;
    m[i].DisplayName = rows[i].DisplayName;
    m[i].LogoIndex = i;
  }
  return m;
}

std::string& ShellFileNameRef() {
  static std::string name = GetThisModuleFileName();
  return name;
}
std::string& ShellVersionRef() {
  static std::string version = GetAppVersion();
  return version;
}

bool IsRegularFile(const std::string& Path) {
  struct stat st {};
  return stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::array<TModuleInfo, ModuleCount> Modules = BuildRows();
bool UpdateInfoValid = false;

std::string ShellFileName() { return ShellFileNameRef(); }
void TShellIdentity::SetFileName(const std::string& FileName) { ShellFileNameRef() = FileName; }
std::string ShellFolder() {
  const std::string& f = ShellFileNameRef();
  const size_t slash = f.rfind('/');
  return slash == std::string::npos ? std::string("./") : f.substr(0, slash + 1);
}
std::string ShellIniFileName() {
  const std::string& f = ShellFileNameRef();
  const size_t slash = f.rfind('/');
  const size_t dot = f.rfind('.');
  // A dot starts an extension only inside the last path part and not as its first character:
  // "/opt/kw.d/shell" gives "/opt/kw.d/shell.ini", while "/opt/shell.exe" gives "/opt/shell.ini".
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? f.substr(0, dot) : f) + ".ini";
}
std::string ShellVersion() { return ShellVersionRef(); }
void TShellIdentity::SetVersion(const std::string& Version) { ShellVersionRef() = Version; }

bool ParseVersion(const std::string& Text, int32_t V[4]) {
  Integer a, b, c, d;
  if (!StrToVersion(Text, a, b, c, d)) return false;
  V[0] = a, V[1] = b, V[2] = c, V[3] = d;
  return true;
}

int CompareVersions3(const int32_t A[4], const int32_t B[4]) {
  for (int i = 0; i < 3; ++i)
    if (A[i] != B[i]) return A[i] < B[i] ? -1 : 1;
  return 0;
}

std::string ProgramFolderPath(const std::string& Folder, const std::string& RelativeName) {
  if (RelativeName.empty() || RelativeName.front() == '/' || RelativeName.find('\0') != std::string::npos)
    return {};
  size_t at = 0;
  // The test is <= so that a trailing separator yields one more, empty part: "lib/" gives "lib"
  // and then "", which is refused. Backslashes split too, because they become slashes below and a
  // ".." before one would otherwise go unnoticed.
  while (at <= RelativeName.size()) {
    size_t end = RelativeName.find_first_of("/\\", at);
    if (end == std::string::npos) end = RelativeName.size();
    const std::string part = RelativeName.substr(at, end - at);
    if (part.empty() || part == "." || part == ".." || part.size() > 255) return {};
    at = end + 1;
  }
  // A name written for Windows may use backslashes between folders.
  std::string name = RelativeName;
  for (char& c : name)
    if (c == '\\') c = '/';
  return Folder + name;
}

// The ini flag alone is not enough: the name has to pass ProgramFolderPath, and the file has to be
// a regular one with a readable version. Otherwise the row counts as not installed.
void LoadInstalledModules(bool CopyToLatest) {
  const TIniFile ini(ShellIniFileName());
  for (TModuleInfo& m : Modules) {
    m.Installed = ini.ReadBool(m.Section, "INSTALLED", false);
    if (!m.Installed) continue;
    m.FileName = ProgramFolderPath(ShellFolder(), ini.ReadString(m.Section, "FILENAME"));
    if (m.FileName.empty() || !IsRegularFile(m.FileName)) {
      m.Installed = false;
      continue;
    }
    int32_t v[4];
    if (!ParseVersion(GetAppVersion(m.FileName), v)) {
      m.Installed = false;
      continue;
    }
    std::copy(v, v + 4, m.InstalledVersion);
    // RegisterResources starts the latest version off equal to the installed one. A reload leaves
    // LatestVersion alone, to keep what the update list gave.
    if (CopyToLatest) std::copy(v, v + 4, m.LatestVersion);
  }
}

void RegisterResources() { LoadInstalledModules(true); }

void ReloadInstalledModules() { LoadInstalledModules(false); }

void LoadModulesUpdateInfo(const TMemIniFile& UpdateList) {
  for (TModuleInfo& m : Modules) {
    m.URL = UpdateList.ReadString(m.Section, "URL");
    m.Sha256 = UpdateList.ReadString(m.Section, "SHA256");
    m.Size = ListedSize(UpdateList.ReadString(m.Section, "SIZE"));
    m.SetupFileName = UpdateList.ReadString(m.Section, "FILENAME");
    int32_t v[4];
    if (ParseVersion(UpdateList.ReadString(m.Section, "VERSION"), v))
      std::copy(v, v + 4, m.LatestVersion);
    else
      std::copy(m.InstalledVersion, m.InstalledVersion + 4, m.LatestVersion);
  }
  // The list's module data counts as valid only when its client version matches the running one in
  // the first three numbers. If either version does not parse, UpdateInfoValid keeps its earlier
  // value.
  int32_t listed[4], own[4];
  if (ParseVersion(UpdateList.ReadString("V5_MAIN", "VERSION"), listed) && ParseVersion(ShellVersion(), own))
    UpdateInfoValid = CompareVersions3(listed, own) == 0;
}

void ResetModules() {
  Modules = BuildRows();
  UpdateInfoValid = false;
}

// A missing picture becomes a transparent image of the requested size, so callers can cut cells
// from it without testing for null.
QImage RenderPicture(const QString& Name, const QSize& Size) {
  QImage Image = ShellPicture(Name, Size).convertToFormat(QImage::Format_ARGB32);
  if (Image.isNull()) {
    Image = QImage(Size, QImage::Format_ARGB32);
    Image.fill(Qt::transparent);
  }
  return Image;
}

TqmButtonStyle* MakeButtonStyle(QObject* Owner, const char* ObjectName, const QString& Picture, int Faces, int W,
                                int H, int CX, int CY, const TFont& Font) {
  auto* S = new TqmButtonStyle(Owner);
  S->setObjectName(ObjectName);
  S->SetPixelsPerInch(96);
  S->BeginLoading();
  S->SetFacesCount(Faces);
  S->SetGraphics(RenderPicture(Picture, QSize(W * Faces, H)));
  S->Center().SetX(CX);
  S->Center().SetY(CY);
  S->ClientRect().SetLeft(4);
  S->ClientRect().SetRight(W - 4);
  S->ClientRect().SetTop(2);
  S->ClientRect().SetBottom(H - 2);
  S->SetFontNormal(Font);
  S->SetFontHot(Font);
  S->SetFontPressed(Font);
  S->SetFontPressedHot(Font);
  TFont Disabled = Font;
  Disabled.Color = QColor(0x70, 0x78, 0x84);
  S->SetFontDisabled(Disabled);
  S->SetFontShadowColor(QColor());
  S->Loaded();
  return S;
}

TCustomImageList* MakeKindImages(QObject* Owner, int Size) {
  auto* L = new TCustomImageList(Size, Size, Owner);
  const QImage Strip = RenderPicture("kinds", QSize(Size * ModuleCount, Size));
  for (int i = 0; i < ModuleCount; ++i) L->Add(Strip.copy(i * Size, 0, Size, Size));
  return L;
}

namespace {

// Glyph variants: brighter under the mouse, faded grey when disabled.
QImage Tinted(const QImage& Source, int Mode) {
  QImage Out = Source.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < Out.height(); ++y) {
    auto* Line = reinterpret_cast<QRgb*>(Out.scanLine(y));
    for (int x = 0; x < Out.width(); ++x) {
      const QRgb c = Line[x];
      // The format has straight alpha, so the colour can be replaced while alpha keeps the glyph's
      // shape. Disabled glyphs keep two thirds of it: 255 becomes 170.
      Line[x] = Mode == 1 ? qRgba(255, 246, 200, qAlpha(c)) : qRgba(0xC8, 0xCC, 0xD2, qAlpha(c) * 2 / 3);
    }
  }
  return Out;
}

// QPointer turns null when the object is destroyed, so dmResources then builds a new one instead
// of returning a dangling pointer.
QPointer<TdmResources>& ResourcesRef() {
  static QPointer<TdmResources> Instance;
  return Instance;
}

}  // namespace

TdmResources::TdmResources(QObject* Owner) : QObject(Owner) {
  setObjectName("dmResources");
  constexpr int Glyph = 29;
  const QImage Glyphs = RenderPicture("Glyphs", QSize(Glyph * 4, Glyph));
  ButtonImages = new TCustomImageList(Glyph, Glyph, this);
  ButtonImagesHot = new TCustomImageList(Glyph, Glyph, this);
  ButtonImagesDisabled = new TCustomImageList(Glyph, Glyph, this);
  for (int i = 0; i < 4; ++i) {
    const QImage G = Glyphs.copy(i * Glyph, 0, Glyph, Glyph);
    ButtonImages->Add(G);
    ButtonImagesHot->Add(Tinted(G, 1));
    ButtonImagesDisabled->Add(Tinted(G, 2));
  }
  TFont F;
  F.Font.setFamily("DejaVu Sans");
  F.Font.setPixelSize(12);
  F.Color = Qt::white;
  ButtonStyle = MakeButtonStyle(this, "ButtonStyle", "ButtonFaces", 7, 28, 28, 14, 14, F);
  // F is altered step by step between the styles, so their order matters: bold applies to this one
  // and is taken back before the progress bar's.
  F.Font.setBold(true);
  ButtonsBoldStyle = MakeButtonStyle(this, "ButtonsBoldStyle", "ButtonFaces", 7, 28, 28, 14, 14, F);
  for (TqmButtonStyle* S : {ButtonStyle, ButtonsBoldStyle}) {
    S->SetImages(ButtonImages);
    S->SetHotImages(ButtonImagesHot);
    S->SetPressedImages(ButtonImages);
    S->SetDisabledImages(ButtonImagesDisabled);
  }
  F.Font.setBold(false);
  F.Color = Qt::black;
  ProgressBarStyle = MakeButtonStyle(this, "ProgressBarStyle", "ProgressBarFaces", 2, 8, 23, 4, 11, F);
  // Rounds up so that a partly filled last row gets its space: 7 pictures in 3 columns would need
  // (7 + 2) / 3 = 3 rows.
  const int Rows = (ModuleCount + LogoColumns - 1) / LogoColumns;
  PicClipBigLogos = QImage(LogoColumns * LogoCellSize, Rows * LogoCellSize, QImage::Format_ARGB32);
  PicClipBigLogos.fill(Qt::transparent);
  const QImage Kinds = RenderPicture("kinds", QSize(LogoCellSize * ModuleCount, LogoCellSize));
  QPainter P(&PicClipBigLogos);
  P.setCompositionMode(QPainter::CompositionMode_Source);
  for (int i = 0; i < ModuleCount; ++i)
    P.drawImage((i % LogoColumns) * LogoCellSize, (i / LogoColumns) * LogoCellSize,
                Kinds.copy(i * LogoCellSize, 0, LogoCellSize, LogoCellSize));
}

TdmResources::~TdmResources() = default;

QImage TdmResources::BigLogo(int Index) const {
  const int Rows = PicClipBigLogos.height() / LogoCellSize;
  // Unused cells of the last row are valid and come back transparent; an index outside the grid
  // gives a null image.
  if (Index < 0 || Index >= LogoColumns * Rows) return {};
  return PicClipBigLogos.copy((Index % LogoColumns) * LogoCellSize, (Index / LogoColumns) * LogoCellSize,
                              LogoCellSize, LogoCellSize);
}

// The navigation sound is the user's choice in the Windows sound scheme; a Linux desktop keeps no such
// per-user sound for moving between pages, so a tab click is silent.
void TdmResources::PlayNavigationSound() {}

TdmResources* dmResources() {
  QPointer<TdmResources>& Instance = ResourcesRef();
  // The application object becomes the parent and deletes the resources with itself. Qt wants
  // parent and child in one thread, so the first call belongs on the application's thread, after
  // that object exists.
  if (!Instance) Instance = new TdmResources(QCoreApplication::instance());
  return Instance;
}

}  // namespace kw::shell
