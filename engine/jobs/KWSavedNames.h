// The names saved files and folders take on a target: each kept as it is wherever the target can hold it,
// mapped by the system's cleaning only where the target refuses it, cut only when too long for the target,
// numbered where taken.
#pragma once

#include <cstddef>
#include <string>

#include "engine/foundation/KWTypes.h"

namespace kw {

// The system's name cleaning: " * / : < > ? \ | become "_", a final space or full stop becomes "_", and a
// device name (CON, PRN, AUX, CLOCK$, NUL, COM1-9, LPT1-9, any case) gets "_" before its extension.
// Control characters and characters above 127 stay.
std::u16string CheckFileName(const std::u16string& Name);
// A name as a Linux file name: UTF-8, "/" and NUL as "_", never empty, "." or "..", at most 255 bytes (cut at
// a character boundary before the extension, which is kept when it is short).
std::string HostFileName(const std::u16string& CleanName);
// The name of an alternate stream on a target that keeps such streams: both parts cleaned.
std::u16string AlternateStreamFileName(const std::u16string& FileName, const std::u16string& StreamName);
// report.doc and N give report.1.doc; a name without an extension gets ".N" at its end.
std::u16string NumberedFileName(const std::u16string& Name, Integer N);
// The same within a length limit: the stem is cut (at a character boundary) to make room for ".N" and the
// extension, so that numbers never vanish in a later cut. Host names in UTF-8 bytes (255), image names in
// UTF-16 units.
std::string NumberedHostFileName(const std::string& HostName, Integer N);
std::u16string NumberedFileName(const std::u16string& Name, Integer N, size_t MaxUnits);
// Numbering gives up after this many taken names, with an error that says so.
inline constexpr Integer MAX_DUPLICATE_NUMBER = 9999;

// A recovered name as a Linux folder holds it: the name itself in UTF-8 (any character but "/" and NUL), cut
// past 255 bytes at a character boundary with its extension kept. Only a name no Linux name can be ("", ".",
// "..", one holding "/" or NUL) takes the system's cleaning.
std::string KeptHostName(const std::u16string& Name);
// The forms a name takes, one after the other, where the target refused it: 1 the system's cleaning, 2 that
// and every character but printable ASCII as "_" (a FAT driver without Unicode long names). Past the last, or
// where a form is the one before, nothing new comes: "".
inline constexpr Integer NAME_MAPPINGS = 2;
std::string MappedHostName(const std::u16string& Name, Integer Stage);
// Whether a failed create or rename's errno says the target refused the name itself: a FAT or exFAT driver
// answers EINVAL, EPERM or EILSEQ (ENAMETOOLONG for too long a name), exFAT through FUSE ENOENT in a folder
// that is there.
bool NameRefused(int Error);
// A name inside a DMG image (HFS+): ":" stored for "/", decomposed, at most 255 UTF-16 units, cut at a
// character boundary with the extension kept; "", "." and ".." cleaned.
std::u16string DMGFileName(const std::u16string& Name);
// A name on an FTP server: as it is but for what the protocol cannot carry (control characters, "/"), and
// "." and "..".
std::u16string FtpFileName(const std::u16string& Name);
// The same where the server refused it: the system's cleaning (Stage 1) and printable ASCII (Stage 2), ""
// where nothing new comes.
std::u16string FtpMappedName(const std::u16string& Name, Integer Stage);
// A name in the server's storage, which holds Linux names but for "\" (its path separator): those are cleaned.
std::u16string StorageFileName(const std::u16string& Name);

// What a target holds as it is: any Linux name (up to 255 bytes); Windows names (also no " * : < > ? \ | nor
// control characters, at most 255 UTF-16 units); those in printable ASCII only; an image's HFS+ names (any
// name of at most 255 UTF-16 units once decomposed).
enum class TNameRules { Linux, Windows, WindowsAscii, HFSPlus };
// The rules of a file system by the kernel's name of it and, for a FUSE block device ("fuseblk", ntfs-3g and
// exFAT alike), the name in its boot sector (bytes 3 to 10).
TNameRules NameRulesOfFileSystem(const std::string& Type, const std::string& BootName);
// Whether a target of those rules holds Name as it is, whole.
bool TargetHoldsName(const std::u16string& Name, TNameRules Rules);

}  // namespace kw
