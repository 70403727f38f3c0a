// A small ini file with the semantics of Windows profile files: sections in brackets, key=value lines,
// case-insensitive section and key names, values trimmed, unknown lines kept.
#pragma once

#include <string>
#include <vector>

namespace kw {

class TIniFile {
public:
  // Loads FileName when it exists; an absent file is an empty ini.
  explicit TIniFile(std::string FileName);

  const std::string& FileName() const { return FFileName; }
  bool Loaded() const { return FLoaded; }

  std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const;
  long long ReadInteger(const std::string& Section, const std::string& Key, long long Default) const;
  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Key, long long Value);
  void EraseSection(const std::string& Section);
  bool SectionExists(const std::string& Section) const;

  // Writes the whole file; false when it cannot be written.
  bool UpdateFile() const;

private:
  struct TEntry {
    std::string Key;  // empty for a line that is no key (comment, blank)
    std::string Value;
  };
  struct TSection {
    std::string Name;
    std::vector<TEntry> Entries;
  };
  TSection* Find(const std::string& Section);
  const TSection* Find(const std::string& Section) const;

  std::string FFileName;
  bool FLoaded = false;
  std::vector<TSection> FSections;  // section 0 holds lines before the first bracket
};

}  // namespace kw
