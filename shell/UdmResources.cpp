#include "shell/UdmResources.h"

#include <sys/stat.h>

#include "engine/foundation/KWUtils.h"
#include "platform/KWIniFile.h"
#include "shell/KWMemIniFile.h"
#include "shell/KWSelfUpdate.h"

namespace kw::shell {

namespace {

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
void SetShellFileName(const std::string& FileName) { ShellFileNameRef() = FileName; }
std::string ShellFolder() {
  const std::string& f = ShellFileNameRef();
  const size_t slash = f.rfind('/');
  return slash == std::string::npos ? std::string("./") : f.substr(0, slash + 1);
}
std::string ShellIniFileName() {
  const std::string& f = ShellFileNameRef();
  const size_t slash = f.rfind('/');
  const size_t dot = f.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? f.substr(0, dot) : f) + ".ini";
}
std::string ShellVersion() { return ShellVersionRef(); }
void SetShellVersion(const std::string& Version) { ShellVersionRef() = Version; }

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
  int32_t listed[4], own[4];
  if (ParseVersion(UpdateList.ReadString("V5_MAIN", "VERSION"), listed) && ParseVersion(ShellVersion(), own))
    UpdateInfoValid = CompareVersions3(listed, own) == 0;
}

void ResetModules() {
  Modules = BuildRows();
  UpdateInfoValid = false;
}

}  // namespace kw::shell
