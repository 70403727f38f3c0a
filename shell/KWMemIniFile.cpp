#include "shell/KWMemIniFile.h"

#include "platform/KWIniFile.h"

namespace kw::shell {

void TMemIniFile::SetText(const std::string& Text) {
  FEntries.clear();
  FSections.clear();
  std::string section;
  bool inSection = false;
  size_t at = 0;
  while (at <= Text.size()) {
    size_t end = Text.find('\n', at);
    if (end == std::string::npos) end = Text.size();
    const std::string line = IniTrim(Text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos) continue;
      section = IniTrim(line.substr(1, close - 1));
      inSection = true;
      FSections.push_back(section);
      continue;
    }
    const size_t eq = line.find('=');
    if (!inSection || eq == std::string::npos || eq == 0) continue;
    std::string value = IniTrim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    FEntries.push_back({section, IniTrim(line.substr(0, eq)), value});
  }
}

std::string TMemIniFile::ReadString(const std::string& Section, const std::string& Key, const std::string& Def) const {
  for (const TEntry& e : FEntries)
    if (IniEqualNoCase(e.Section, Section) && IniEqualNoCase(e.Key, Key)) return e.Value;
  return Def;
}

bool TMemIniFile::SectionExists(const std::string& Section) const {
  for (const std::string& s : FSections)
    if (IniEqualNoCase(s, Section)) return true;
  return false;
}

}  // namespace kw::shell
