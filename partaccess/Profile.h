// Profile settings and the catalogue of boot-code templates in Tessivar.ini.
#pragma once

#include <cstdint>
#include <string>

namespace kw::tessivar {

// Folder of the program that loaded the library, with its trailing "/".
std::string GetLocalFolderName();
// Folder of Tessivar.ini and the boot-code templates: "<program folder>Dividede/Morrowcap/".
std::string GetTemplateFolderName();
std::string GetIniFileName();

constexpr const char* kProfileSection = "Profile";

bool ProfileGetBackupType(int32_t* type);
bool ProfileSetBackupType(int32_t type);
bool ProfileGetText(const char* key, char* buffer, int32_t capacity);
// Writes narrow an existing profile to the owner's read and write bits once it holds "FtpPassword" (or
// the write puts it there).
bool ProfileSetText(const char* key, const char* value);

// OS id k names section k + 1 of the file (the first section, [Profile], is never offered).
bool SupportedOsName(int32_t osId, char* buffer, int32_t capacity);
bool BootblockName(int32_t osId, int32_t bootId, char* buffer, int32_t capacity);

}  // namespace kw::tessivar
