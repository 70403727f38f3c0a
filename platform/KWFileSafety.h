// Creating and opening files named by the user or by outside input, without being led astray by a planted
// link, a FIFO or a device node.
#pragma once

#include <string>
#include <sys/types.h>

namespace kw {

// What may happen to an existing file at the path being created.
enum class TCreateDisposition {
  CreateNew,        // the file must not exist yet (O_EXCL)
  ReplaceExisting,  // the user chose this path: an existing regular file is emptied, anything else refused
};

// File modes by what a file holds. Whole-disk contents (images, sessions, undo files) stay private;
// recovered files are ordinary user files and follow the umask.
constexpr mode_t KW_MODE_PRIVATE = 0600;
constexpr mode_t KW_MODE_USER = 0666;

// Creates Path for reading and writing: never through a symbolic link at the last component (O_NOFOLLOW),
// only ever a regular file, truncated only under ReplaceExisting and only after it was checked to be a
// regular file with no second link, and given Mode (narrowed to Mode when it was wider). Returns the descriptor (O_CLOEXEC,
// blocking), or -1 with ErrorText.
int CreateOutputFile(const std::string& Path, TCreateDisposition Disposition, mode_t Mode, std::string& ErrorText);

// Opens Path read-only when it is a regular file (or a block device where AllowBlockDevice): opened with
// O_NONBLOCK so a FIFO planted at the path cannot stall the caller, checked with fstat, then switched back
// to blocking reads. Returns the descriptor or -1 with ErrorText.
int OpenInputFile(const std::string& Path, bool AllowBlockDevice, std::string& ErrorText);

// Whether Path is a regular file (or a block device where AllowBlockDevice) without opening it; links are
// followed as a later open would.
bool IsReadableInputPath(const std::string& Path, bool AllowBlockDevice, std::string& ErrorText);

// Gives the file From of the folder FromDir the name To in ToDir only while To is free: never replaces what is
// there (RENAME_NOREPLACE; where the file system lacks it, a second link and the first removed; where it has
// neither, a rename after To was checked free). 0, or the errno (EEXIST when To is taken).
int RenameNoReplace(int FromDir, const std::string& From, int ToDir, const std::string& To);

}  // namespace kw
