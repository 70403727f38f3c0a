// The boot-code templates of the Master Boot Record tool. The boot code itself is the one the system's
// boot-loader package installs (syslinux's MBR code), read from its installed file when the module first
// starts and written as a one-sector template into the library's template folder, with the ini section
// that names it. Nothing of it is kept in the module.
#pragma once

#include <filesystem>
#include <string>

namespace kw::morrowcap {

// Installed boot code of the system's boot-loader package (440 bytes of code before the disk signature).
inline constexpr const char* kSystemMbrCode = "/usr/lib/syslinux/mbr/mbr.bin";
inline constexpr const char* kTemplateOsSection = "Linux";
inline constexpr const char* kTemplateBootKey = "Syslinux MBR";
inline constexpr const char* kTemplateFileName = "syslinux-mbr.bin";

// The folder of the library's settings and templates: "Dividede/Morrowcap" beside the program.
std::filesystem::path TemplateFolder();

// Makes the template and the ini section when the ini names no operating system yet. False with the
// reason when the boot code is missing or cannot be written; an ini that already names one is left alone.
[[nodiscard]] bool EnsureBootTemplates(std::string& Why, const std::filesystem::path& Code = kSystemMbrCode);

}  // namespace kw::morrowcap
