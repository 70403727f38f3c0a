/*
 * Looks up and edits sections and keys in an ini text file, working on a list of its lines. The
 * object keeps only the path and a few flags, no file text: a lookup runs LoadIni, finds the
 * section header with FindSection, and scans the lines up to SectionEnd. A change does the same,
 * edits the list and passes it to SaveIni, which puts a complete new file in place of the old one.
 * Save results and refused changes go through Changed, which remembers a failure until UpdateFile
 * reports it or a new path is set.
 */
#include "platform/KWIniFile.h"

#include "platform/KWFileSafety.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw {

namespace {

// The file as lines plus what SaveIni needs to write it back in the same style. Exists tells an
// empty file from one that could not be opened; both have no lines.
struct IniText {
  std::vector<std::string> Lines;  // without line ends
  bool CrLf = false;
  bool Exists = false;
};

IniText LoadIni(const std::string& path) {
  IniText ini;
  if (path.empty()) return ini;
  // Only a regular file is read: a FIFO planted at the path must not stall the caller.
  std::string error;
  const int fd = OpenInputFile(path, false, error);
  if (fd < 0) return ini;
  ini.Exists = true;
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, size_t(n));
  }
  ::close(fd);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    std::string line = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      // The first line alone decides the style for the whole file, since Lines is still empty only
      // then. SaveIni gives every line that one ending, so mixed endings become uniform on the
      // next write.
      if (ini.Lines.empty()) ini.CrLf = true;
    }
    ini.Lines.push_back(std::move(line));
    // Text after the last line break still counts as a line, while a final line break adds no
    // empty one: "a\nb" and "a\nb\n" both give two lines.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return ini;
}

bool IsComment(const std::string& trimmed) { return !trimmed.empty() && trimmed[0] == ';'; }

// Section name of a header line, or nullopt for any other line.
std::optional<std::string> HeaderName(const std::string& line) {
  std::string t = IniTrim(line);
  if (t.empty() || t[0] != '[') return std::nullopt;
  // Text after the bracket is ignored and a missing bracket takes the rest of the line: "[ Main ]
  // x" has its bracket at 7, so six characters are cut out and trimmed to "Main".
  size_t close = t.find(']');
  return IniTrim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
}

// Index of the first header line of a section, or -1.
long FindSection(const IniText& ini, const std::string& section) {
  // The first match wins, so the lines under a second header of the same name are not reached
  // through this lookup.
  for (size_t i = 0; i < ini.Lines.size(); ++i) {
    auto name = HeaderName(ini.Lines[i]);
    if (name && IniEqualNoCase(*name, section)) return long(i);
  }
  return -1;
}

// End (exclusive) of the section whose header is at index h.
size_t SectionEnd(const IniText& ini, size_t h) {
  size_t i = h + 1;
  while (i < ini.Lines.size() && !HeaderName(ini.Lines[i])) ++i;
  return i;
}

// Splits at the first "=", so "a = b=c" gives key "a" and value "b=c". Answers false, leaving key
// and value untouched, when there is none.
bool SplitKey(const std::string& line, std::string& key, std::string& value) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = IniTrim(line.substr(0, eq));
  value = IniTrim(line.substr(eq + 1));
  // Trimming comes before unquoting, so blanks inside the quotes survive. The size check keeps a
  // lone quote character from counting as both ends of a pair.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return true;
}

bool SaveIni(const std::string& path, const IniText& ini) {
  std::string text;
  // A file that does not exist yet gets CRLF; an existing one keeps the style LoadIni found.
  const char* eol = ini.CrLf || !ini.Exists ? "\r\n" : "\n";
  for (const auto& line : ini.Lines) {
    text += line;
    text += eol;
  }
  // The temporary file lies in the same folder as the target, because rename replaces a file in
  // one step only within one file system.
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  struct stat st {};
  // The rename brings in a new inode, so the old file's permission bits are copied first. With no
  // old file, the 0600 from mkostemp stays.
  if (stat(path.c_str(), &st) == 0) fchmod(fd, st.st_mode & 0777);
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the name pointing at
  // incomplete contents.
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(name.data(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(name.data());
  return ok;
}

}  // namespace

std::string IniTrim(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t b = text.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(blanks);
  return text.substr(b, e - b + 1);
}

bool IniEqualNoCase(const std::string& a, const std::string& b) {
  // The size comparison must come first: std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because tolower is undefined for negative values, which a plain char
           // above 127 may be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

TIniFile::TIniFile(const std::string& path) { SetFilePath(path.c_str()); }

void TIniFile::SetFilePath(const char* path) {
  FHasPath = path != nullptr;
  FPath = path ? path : "";
  FLoaded = LoadIni(FPath).Exists;
  FChangeFailed = false;
}

// A failure sticks: a later successful change does not clear it. The flag is mutable so that the
// const write methods can set it.
bool TIniFile::Changed(bool ok) const {
  if (!ok) FChangeFailed = true;
  return ok;
}

bool TIniFile::UpdateFile() const {
  const bool ok = FHasPath && !FPath.empty() && !FChangeFailed;
  FChangeFailed = false;
  return ok;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
  IniText ini = LoadIni(FPath);
  long h = FindSection(ini, section);
  if (h < 0) return def;
  size_t end = SectionEnd(ini, size_t(h));
  for (size_t i = size_t(h) + 1; i < end; ++i) {
    std::string k, v;
    // The comment check is needed before splitting, since ";x=1" would otherwise be read as a key
    // named ";x".
    if (IsComment(IniTrim(ini.Lines[i])) || !SplitKey(ini.Lines[i], k, v)) continue;
    if (!k.empty() && IniEqualNoCase(k, key)) return v;
  }
  return def;
}

int64_t TIniFile::ReadString(const char* section, const char* key, char* out, int64_t capacity, const char* def) const {
  std::string value = (section && key) ? ReadString(section, key, def ? def : "") : std::string(def ? def : "");
  // The answer is limited to capacity even with a null out, so it cannot be used to ask for the
  // size needed.
  int64_t len = std::min<int64_t>(int64_t(value.size()), std::max<int64_t>(capacity, 0));
  if (out && capacity > 0) {
    memset(out, 0, size_t(capacity));
    memcpy(out, value.data(), size_t(len));
  }
  return len;
}

bool TIniFile::WriteString(const char* section, const char* key, const char* value) const {
  if (!FHasPath || FPath.empty() || !section || !key) return Changed(false);
  // A line break would start a line of its own (a new key or section): such texts are refused.
  auto breaks = [](const char* t) { return t && strpbrk(t, "\r\n") != nullptr; };
  if (breaks(section) || breaks(key) || breaks(value) || strchr(section, ']') || strchr(key, '=')) return Changed(false);
  IniText ini = LoadIni(FPath);
  std::string line = std::string(key) + "=" + (value ? value : "");
  long h = FindSection(ini, section);
  if (h < 0) {
    ini.Lines.push_back("[" + std::string(section) + "]");
    ini.Lines.push_back(line);
    return Changed(SaveIni(FPath, ini));
  }
  size_t end = SectionEnd(ini, size_t(h));
  size_t last = size_t(h);
  for (size_t i = size_t(h) + 1; i < end; ++i) {
    std::string t = IniTrim(ini.Lines[i]);
    if (t.empty()) continue;
    // Remembers the last line that is not blank, comments included, so a new key goes before the
    // blank lines that separate sections. With "[A]", "x=1", "" and "[B]", last is 1 and the key
    // is inserted at index 2.
    last = i;
    std::string k, v;
    if (!IsComment(t) && SplitKey(ini.Lines[i], k, v) && IniEqualNoCase(k, key)) {
      ini.Lines[i] = line;
      return Changed(SaveIni(FPath, ini));
    }
  }
  ini.Lines.insert(ini.Lines.begin() + long(last) + 1, line);
  return Changed(SaveIni(FPath, ini));
}

int64_t TIniFile::ReadInteger(const std::string& section, const std::string& key, int64_t def, int base) const {
  std::string value = ReadString(section, key, "");
  if (value.empty()) return def;
  // 64 characters hold the longest text WriteInteger produces, a full base 2 value.
  value = value.substr(0, 64);
  if (base != 2 && base != 8 && base != 16) base = 10;
  if (base == 10) return strtoll(value.c_str(), nullptr, 10);
  // Read as unsigned so that negative numbers come back: -1 is written in base 16 as sixteen F
  // digits, which would exceed the signed range and be clamped by strtoll.
  return int64_t(strtoull(value.c_str(), nullptr, base));
}

bool TIniFile::WriteInteger(const char* section, const char* key, int64_t value, int base) const {
  char text[72];
  uint64_t u = uint64_t(value);
  if (base == 16) {
    snprintf(text, sizeof text, "%llX", (unsigned long long)u);
  } else if (base == 8) {
    snprintf(text, sizeof text, "%llo", (unsigned long long)u);
  } else if (base == 2) {
    std::string digits;
    // The lowest bit is put in front each time, so 5 grows as "1", "01", "101". Testing at the end
    // makes 0 give "0" instead of an empty text.
    do {
      digits.insert(digits.begin(), char('0' + (u & 1)));
      u >>= 1;
    } while (u);
    snprintf(text, sizeof text, "%s", digits.c_str());
  } else {
    snprintf(text, sizeof text, "%lld", (long long)value);
  }
  return WriteString(section, key, text);
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  std::string value = ReadString(section, key, "");
  if (value.empty()) return def;
  if (IniEqualNoCase(value, "true") || IniEqualNoCase(value, "yes")) return true;
  // Text that does not start with a number converts to 0, so "no" gives false.
  return strtoll(value.c_str(), nullptr, 10) != 0;
}

bool TIniFile::SectionExists(const std::string& section) const { return FindSection(LoadIni(FPath), section) >= 0; }

bool TIniFile::KeyExists(const std::string& section, const std::string& key) const {
  for (const auto& k : KeyNames(section))
    if (IniEqualNoCase(k, key)) return true;
  return false;
}

bool TIniFile::DeleteKey(const std::string& section, const std::string& key) const {
  if (!FHasPath || FPath.empty()) return Changed(false);
  IniText ini = LoadIni(FPath);
  long h = FindSection(ini, section);
  // A missing section or key counts as success: nothing is left to remove, and the file is not
  // rewritten.
  if (h < 0) return true;
  size_t end = SectionEnd(ini, size_t(h));
  for (size_t i = size_t(h) + 1; i < end; ++i) {
    std::string k, v;
    if (!IsComment(IniTrim(ini.Lines[i])) && SplitKey(ini.Lines[i], k, v) && IniEqualNoCase(k, key)) {
      // Only the first matching line goes. If the key is repeated in the section, the next one
      // becomes the value that is read.
      ini.Lines.erase(ini.Lines.begin() + long(i));
      return Changed(SaveIni(FPath, ini));
    }
  }
  return true;
}

bool TIniFile::DeleteSection(const std::string& section) const {
  if (!FHasPath || FPath.empty()) return Changed(false);
  IniText ini = LoadIni(FPath);
  long h = FindSection(ini, section);
  if (h < 0) return true;
  size_t end = SectionEnd(ini, size_t(h));
  ini.Lines.erase(ini.Lines.begin() + h, ini.Lines.begin() + long(end));
  return Changed(SaveIni(FPath, ini));
}

std::vector<std::string> TIniFile::SectionNames() const {
  IniText ini = LoadIni(FPath);
  std::vector<std::string> names;
  for (const auto& line : ini.Lines) {
    auto name = HeaderName(line);
    if (!name) continue;
    // Names differing only in case count as one, and the spelling met first is kept.
    bool seen = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return IniEqualNoCase(n, *name); });
    if (!seen) names.push_back(*name);
  }
  return names;
}

int64_t TIniFile::ListSectionNames(char* out, int64_t size) const {
  std::string list;
  for (const auto& n : SectionNames()) {
    list += n;
    list += '\0';
  }
  list += '\0';
  // The size needed includes the final NUL, while the copying answer leaves it out: "A" and "BC"
  // make 6 bytes, so a null buffer answers 6 and a buffer of 6 answers 5. A buffer of 5 receives
  // "A", NUL, "B" and two NULs, and answers 3.
  if (!out) return int64_t(list.size());
  if (size <= 0) return 0;
  if (int64_t(list.size()) <= size) {
    memcpy(out, list.data(), list.size());
    return int64_t(list.size()) - 1;
  }
  // Cut: the last name that does not fit is truncated and the list still ends with two NULs.
  if (size == 1) {
    out[0] = '\0';
    return 0;
  }
  memcpy(out, list.data(), size_t(size - 2));
  out[size - 2] = '\0';
  out[size - 1] = '\0';
  return size - 2;
}

std::optional<std::vector<std::string>> TIniFile::SectionLines(const std::string& section) const {
  IniText ini = LoadIni(FPath);
  long h = FindSection(ini, section);
  if (h < 0) return std::nullopt;
  std::vector<std::string> lines;
  size_t end = SectionEnd(ini, size_t(h));
  for (size_t i = size_t(h) + 1; i < end; ++i) {
    std::string t = IniTrim(ini.Lines[i]);
    // Lines are tested trimmed but returned as they stand. A section with only comments gives an
    // empty list, not nullopt.
    if (!t.empty() && !IsComment(t)) lines.push_back(ini.Lines[i]);
  }
  return lines;
}

std::vector<std::string> TIniFile::KeyNames(const std::string& section) const {
  std::vector<std::string> keys;
  auto lines = SectionLines(section);
  if (!lines) return keys;
  for (const auto& raw : *lines) {
    std::string line = IniTrim(raw);
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    keys.push_back(IniTrim(line.substr(0, eq)));
  }
  return keys;
}

int64_t TIniFile::ListKeyNames(const char* section, char* out, int64_t size) const {
  if (out && size > 0) out[0] = '\0';
  if (!section) return 0;
  int64_t count = 0;
  int64_t used = 0;
  for (const auto& key : KeyNames(section)) {
    if (out && size > 0) {
      int64_t left = size - used;
      // Two bytes are the minimum: one ends this name and one is kept for the NUL that ends the
      // list. With size 5, "ab" takes 3 bytes and "cd" is cut to an empty name, leaving the last
      // byte for the final NUL.
      if (left >= 2) {
        int64_t n = std::min<int64_t>(int64_t(key.size()), left - 2);
        memcpy(out + used, key.data(), size_t(n));
        out[used + n] = '\0';
        used += n + 1;
      }
    }
    // Counts the full length even of names that were cut or left out, so the answer can exceed
    // size. The final NUL of the list is not counted.
    count += int64_t(key.size()) + 1;
  }
  if (out && size > 0) out[std::min(used, size - 1)] = '\0';
  return count;
}

}  // namespace kw
