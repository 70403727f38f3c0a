/*
 * Prepares the boot template that the ini names, unless the ini already has a second section. The
 * installed boot code is padded to one sector and written to the folder beside the program. The
 * ini entry comes last, so a failed template write adds no entry.
 */
#include "parttools/BootTemplates.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/KWIniFile.h"

namespace kw::morrowcap {

std::filesystem::path TemplateFolder() {
  // If the link can't be read, Exe is empty and the result is relative to the current folder.
  std::error_code ec;
  const std::filesystem::path Exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return Exe.parent_path() / "Dividede" / "Morrowcap";
}

bool EnsureBootTemplates(std::string& Why, const std::filesystem::path& Code) {
  const std::filesystem::path Folder = TemplateFolder();
  const std::filesystem::path IniPath = Folder / "Tessivar.ini";
  std::error_code ec;
  // An error here is not reported; it shows when the template can't be written.
  std::filesystem::create_directories(Folder, ec);
  TIniFile Ini(IniPath.string());
  const std::vector<std::string> Sections = Ini.SectionNames();
  // The library reads the first section as its profile and every later one as an operating system.
  if (Sections.size() > 1) return true;

  std::ifstream In(Code, std::ios::binary);
  std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (!In.good() && !In.eof()) Bytes.clear();
  // The partition table starts at byte 446: 446 + 64 + 2 = 512.
  if (Bytes.empty() || Bytes.size() > 446) {
    Why = "The boot code \"" + Code.string() + "\" is missing or not a master boot record's code";
    return false;
  }
  // One sector: the code, an empty table and the boot signature.
  std::vector<char> Sector(512, '\0');
  std::copy(Bytes.begin(), Bytes.end(), Sector.begin());
  Sector[510] = '\x55';
  Sector[511] = '\xAA';
  const std::filesystem::path Template = Folder / kTemplateFileName;
  {
    std::ofstream Out(Template, std::ios::binary | std::ios::trunc);
    Out.write(Sector.data(), std::streamsize(Sector.size()));
    if (!Out) {
      Why = "Cannot write the boot template \"" + Template.string() + "\"";
      return false;
    }
  }
  // Must precede the template's section, which would otherwise come first and be read as the
  // profile.
  if (Sections.empty() && !Ini.WriteString("Profile", "BackupType", "1")) {
    Why = "Cannot write \"" + IniPath.string() + "\"";
    return false;
  }
  if (!Ini.WriteString(kTemplateOsSection, kTemplateBootKey, kTemplateFileName)) {
    Why = "Cannot write \"" + IniPath.string() + "\"";
    return false;
  }
  return true;
}

}  // namespace kw::morrowcap
