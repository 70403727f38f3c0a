/*
 * Reads and writes program settings in Tessivar.ini below the program's folder, and lists the
 * names of its sections and keys as a catalogue. Each access builds a new CIni on the file's path,
 * so no settings are kept here between calls. Both setters go through WriteProfile, which tightens
 * the file's mode before the write when the FTP password is involved.
 */
#include "partaccess/Profile.h"

#include "partaccess/LogTrace.h"
#include "partaccess/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kw::tessivar {

namespace {

constexpr size_t kNames = 128;

// Splits a NUL-separated, double-NUL-terminated list into at most 128 names.
std::array<std::string, kNames> FillNames(const char* list, size_t size) {
  // Slots beyond the list stay empty strings, which the callers take as "no such entry".
  std::array<std::string, kNames> names;
  size_t pos = 0, i = 0;
  while (pos < size && list[pos] != '\0' && i < kNames) {
    size_t len = strnlen(list + pos, size - pos);
    names[i++] = std::string(list + pos, len);
    pos += len + 1;
  }
  return names;
}

CIni ProfileIni() {
  CIni ini;
  std::string path = GetIniFileName();
  ini.SetFilePath(path.c_str());
  return ini;
}

constexpr const char* kPasswordKey = "FtpPassword";

// A profile that holds the FTP password is the user's alone. Narrowed before the write: the rewrite
// keeps the mode of the file it replaces.
void NarrowProfileFile(const std::string& path) {
  // A symbolic link is refused and a FIFO cannot block the open. Type and mode are then checked
  // and changed on this one descriptor, so they concern the same file.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // Runs only if group or others have some permission: 0644 & 0600 leaves 0600, and 0444 leaves
  // 0400.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) fchmod(fd, st.st_mode & 0600);
  close(fd);
}

bool WriteProfile(const char* key, const char* value) {
  CIni ini = ProfileIni();
  if ((key && IniEqualNoCase(key, kPasswordKey)) || ini.KeyExists(kProfileSection, kPasswordKey))
    NarrowProfileFile(ini.FilePath());
  return ini.WriteString(kProfileSection, key, value);
}

}  // namespace

std::string GetLocalFolderName() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  // readlink adds no terminator, so the string is built from the returned length.
  if (n <= 0) return {};
  std::string path(buf.data(), size_t(n));
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string GetTemplateFolderName() { return GetLocalFolderName() + "Dividede/Morrowcap/"; }

std::string GetIniFileName() { return GetTemplateFolderName() + "Tessivar.ini"; }

bool ProfileGetBackupType(int32_t* type) {
  std::string value = ProfileIni().ReadString(kProfileSection, "BackupType", "1");
  int parsed = 0;
  // A value that does not parse leaves *type as the caller set it, and the result is still true.
  if (type && sscanf(value.c_str(), "%d", &parsed) == 1) *type = parsed;
  return true;
}

bool ProfileSetBackupType(int32_t type) {
  // Numbers outside 0 to 20 are stored as 1, the same value a missing key reads as.
  if (type < 0 || type > 20) type = 1;
  return WriteProfile("BackupType", std::to_string(type).c_str());
}

bool ProfileGetText(const char* key, char* buffer, int32_t capacity) {
  if (buffer && capacity > 0) memset(buffer, 0, size_t(capacity));
  char work[512];
  ProfileIni().ReadString(kProfileSection, key, work, sizeof work, "");
  std::string value(work, strnlen(work, sizeof work - 1));
  PutText(buffer, capacity, value.c_str());
  return true;
}

bool ProfileSetText(const char* key, const char* value) {
  return WriteProfile(key, value ? value : "");
}

bool SupportedOsName(int32_t osId, char* buffer, int32_t capacity) {
  char list[512] = {};
  ProfileIni().ListSectionNames(list, sizeof list);
  auto names = FillNames(list, sizeof list);
  if (osId < 0) return false;
  // Widened before adding, so the largest osId cannot overflow. Id 0 gives names[1].
  int64_t k = int64_t(osId) + 1;
  if (k >= int64_t(kNames) || names[size_t(k)].empty()) return false;
  PutText(buffer, capacity, names[size_t(k)].c_str());
  return true;
}

bool BootblockName(int32_t osId, int32_t bootId, char* buffer, int32_t capacity) {
  char os[128] = {};
  if (!SupportedOsName(osId, os, sizeof os)) return false;
  char list[512] = {};
  ProfileIni().ListKeyNames(os, list, sizeof list);
  auto names = FillNames(list, sizeof list);
  // Unlike OS ids, boot ids are not shifted: 0 is the first key of the section.
  if (bootId < 0 || bootId >= int32_t(kNames) || names[size_t(bootId)].empty()) return false;
  PutText(buffer, capacity, names[size_t(bootId)].c_str());
  return true;
}

}  // namespace kw::tessivar
