// The ini file of the whole system, with the semantics of the Windows private-profile functions: sections
// and keys are found case-insensitively, the first "=" splits a line, keys and values are trimmed and one
// pair of surrounding quotes is removed from a value; lines starting with ";" are comments. The file is
// read anew at every call, so several objects and processes see each other's writes. Every write rewrites
// the file at once through a temporary file, keeps every other line and creates a new file with mode 0600
// (it may hold secrets).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kw {

class TIniFile {
 public:
  TIniFile() = default;
  explicit TIniFile(const std::string& path);
  virtual ~TIniFile() = default;

  // A null path empties the stored one.
  void SetFilePath(const char* path);
  const std::string& FilePath() const { return FPath; }
  const std::string& FileName() const { return FPath; }
  // The file existed and could be read when the path was given.
  bool Loaded() const { return FLoaded; }

  // Value of a key, or the default when the file, the section or the key is missing.
  std::string ReadString(const std::string& section, const std::string& key, const std::string& def = {}) const;
  // Buffer form: copies at most capacity bytes (a shorter value is NUL-padded to capacity, a longer
  // one is cut without terminator) and answers the value's length, at most capacity.
  int64_t ReadString(const char* section, const char* key, char* out, int64_t capacity, const char* def) const;

  // Each change's own answer; UpdateFile answers for a whole batch of them.
  // False when nothing could be written (no path, null section or key, folder missing, I/O error) and
  // for texts that would not read back as written (line breaks, "]" in a section, "=" in a key).
  bool WriteString(const char* section, const char* key, const char* value) const;
  bool WriteString(const std::string& section, const std::string& key, const std::string& value) const {
    return WriteString(section.c_str(), key.c_str(), value.c_str());
  }

  // Integers: the value converted in base 2, 8, 16 or 10; the default when the value is empty.
  int64_t ReadInteger(const std::string& section, const std::string& key, int64_t def, int base = 10) const;
  // Base 10 writes "%d"; bases 2, 8 and 16 write the value as unsigned digits ("%X" for 16).
  bool WriteInteger(const char* section, const char* key, int64_t value, int base = 10) const;
  bool WriteInteger(const std::string& section, const std::string& key, int64_t value, int base = 10) const {
    return WriteInteger(section.c_str(), key.c_str(), value, base);
  }
  // Empty gives the default; "true" or "yes" in any case give true; otherwise a number, true when not 0.
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;
  bool WriteBool(const char* section, const char* key, bool value) const { return WriteString(section, key, value ? "1" : "0"); }

  bool SectionExists(const std::string& section) const;
  bool KeyExists(const std::string& section, const std::string& key) const;
  // Remove a key's line, or a section's header and every line up to the next section.
  bool DeleteKey(const std::string& section, const std::string& key) const;
  bool DeleteSection(const std::string& section) const;
  void EraseSection(const std::string& section) const { DeleteSection(section); }

  // Writes reach the file at once; this answers whether every change since the path was given (or since
  // the last call) reached it.
  [[nodiscard]] bool UpdateFile() const;

  // Section names in file order (a name repeated later is listed once).
  std::vector<std::string> SectionNames() const;
  // Buffer form: NUL-terminated names and a final NUL, cut to size; with a null buffer the size needed.
  int64_t ListSectionNames(char* out, int64_t size) const;

  // Raw lines of a section (not comments or blank lines), in file order; nullopt when it is missing.
  std::optional<std::vector<std::string>> SectionLines(const std::string& section) const;
  // Trimmed key names of a section in file order; lines without "=" or starting with "=" are skipped.
  std::vector<std::string> KeyNames(const std::string& section) const;
  // Buffer form of KeyNames, cut to the space of out; answers the bytes counted.
  int64_t ListKeyNames(const char* section, char* out, int64_t size) const;

 private:
  bool Changed(bool ok) const;

  std::string FPath;
  bool FHasPath = false;
  bool FLoaded = false;
  mutable bool FChangeFailed = false;
};

// Trims blanks, tabs, CR and LF on both ends.
std::string IniTrim(const std::string& text);
bool IniEqualNoCase(const std::string& a, const std::string& b);

}  // namespace kw
