// An ini document held in memory (the update list), read with the same rules as the ini files on disk:
// sections and keys found case-insensitively, the first "=" splits a line, keys and values trimmed, one
// pair of surrounding quotes removed, ";" comments.
#pragma once

#include <string>
#include <vector>

namespace kw::shell {

class TMemIniFile {
 public:
  // Lines end with LF or CR LF; a line that is no section, key or comment is ignored.
  void SetText(const std::string& Text);
  std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Def = {}) const;
  bool SectionExists(const std::string& Section) const;

 private:
  struct TEntry {
    std::string Section, Key, Value;
  };
  std::vector<TEntry> FEntries;
  std::vector<std::string> FSections;
};

}  // namespace kw::shell
