// The shell's catalog of recovery kinds: which module library serves each tab, whether and in which
// version it is installed, and the newest version and setup address the update list names.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <QImage>
#include <QObject>
#include <QString>

#include "engine/foundation/KWTypes.h"

namespace kw {
class TqmButtonStyle;
class TCustomImageList;
struct TFont;
}  // namespace kw

namespace kw::shell {

class TMemIniFile;

struct TModuleInfo {
  std::string Section;
  std::string DisplayName;
  int32_t LogoIndex = 0;
  std::string URL;
  // Hex SHA-256 of the setup named by URL, from the update list; a setup without it is never run.
  std::string Sha256;
  uint64_t Size = 0;  // bytes of that setup, from the list; 0 when it names none
  // The library the setup brings ("FILENAME" of the list's section); empty: its one top-level library.
  std::string SetupFileName;
  bool Installed = false;
  std::string FileName;
  int32_t InstalledVersion[4] = {0, 0, 0, 0};
  int32_t LatestVersion[4] = {0, 0, 0, 0};
  int32_t UserData = 0;
};

constexpr int ModuleCount = 7;
extern std::array<TModuleInfo, ModuleCount> Modules;
extern bool UpdateInfoValid;

// The shell program's full file name (this program) and its ini file beside it ("<program>.ini").
std::string ShellFileName();
std::string ShellFolder();  // with a trailing "/"
std::string ShellIniFileName();
// The shell's own version text ("%d.%d.%d.%d").
std::string ShellVersion();

// The program file and version the functions above answer. Only a test's installation stands in for
// this program's, through its accessor.
class TShellIdentity {
  friend struct TShellIdentityAccess;
  static void SetFileName(const std::string& FileName);
  static void SetVersion(const std::string& Version);
};

// Version texts compared by their first three numbers.
[[nodiscard]] bool ParseVersion(const std::string& Text, int32_t V[4]);
int CompareVersions3(const int32_t A[4], const int32_t B[4]);

// A library name from the ini file joined to the shell's folder; empty when the name could lead out of
// it (absolute, "..", empty or "." parts, NUL).
std::string ProgramFolderPath(const std::string& Folder, const std::string& RelativeName);

void LoadInstalledModules(bool CopyToLatest);
// Start-up of the catalog, called once from the program's start: until an update list is applied, the
// newest version of an installed library is its own.
void RegisterResources();
void ReloadInstalledModules();
void LoadModulesUpdateInfo(const TMemIniFile& UpdateList);
// The rows back to their build-time state (for a fresh start and the tests).
void ResetModules();

// One of the shell's pictures (":/shell/<Name>.svg") drawn at Size with straight (not premultiplied) alpha,
// as the alpha blend of the styles expects; transparent when there is no such picture.
QImage RenderPicture(const QString& Name, const QSize& Size);
// A button style whose strip of Faces faces (each W x H, stretched around (CX, CY)) is the picture Name.
TqmButtonStyle* MakeButtonStyle(QObject* Owner, const char* ObjectName, const QString& Picture, int Faces, int W,
                                int H, int CX, int CY, const TFont& Font);
// The pictures of the seven recovery kinds (catalog rows 0 to 6), Size x Size each.
TCustomImageList* MakeKindImages(QObject* Owner, int Size);

// The shared styles and pictures of the shell's pages, made once at start-up.
class TdmResources : public QObject {
  Q_OBJECT
public:
  explicit TdmResources(QObject* Owner = nullptr);
  ~TdmResources() override;

  // Cells of PicClipBigLogos: five columns, one cell per LogoIndex.
  static constexpr int LogoColumns = 5;
  static constexpr int LogoCellSize = 64;
  // Glyphs of the button styles.
  static constexpr int GlyphInstall = 0, GlyphYes = 1, GlyphNo = 2, GlyphBack = 3;

  TCustomImageList* ButtonImages;
  TCustomImageList* ButtonImagesHot;
  TCustomImageList* ButtonImagesDisabled;
  TqmButtonStyle* ButtonStyle;
  TqmButtonStyle* ButtonsBoldStyle;
  TqmButtonStyle* ProgressBarStyle;
  QImage PicClipBigLogos;

  // Cell Index of the big-logo strip; an empty picture outside it.
  QImage BigLogo(int Index) const;
  // Called on every tab click.
  void PlayNavigationSound();
};

// The resources module of the run; made at the first call, owned by the application.
TdmResources* dmResources();

}  // namespace kw::shell
