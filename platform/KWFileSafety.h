// Creating and opening files named by the user or by outside input, without being led astray by a planted
// link, a FIFO or a device node; and files that take their name only once they are whole.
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

// ---- Files named only once whole ----

// The start of the hidden names of files not yet whole.
inline constexpr const char* UNFINISHED_PREFIX = ".kwpart-";

// A new file in the open folder Dir that no one sees until it is named: unnamed (O_TMPFILE) where the file
// system makes such files, else created new under a hidden name of its own (Hidden: UNFINISHED_PREFIX and
// random letters; "" for an unnamed file) and held with an exclusive flock. Write-only, O_CLOEXEC; -1 with
// ErrorText when neither can be made.
int CreateUnfinishedFile(int Dir, mode_t Mode, std::string& Hidden, std::string& ErrorText);
// Names the whole file Fd (made by CreateUnfinishedFile) Name in Dir. Nothing at the name is replaced: a taken
// name answers false with errno EEXIST. With Replace, a regular file or link at the name gives way in one step
// (never written into); anything else there is refused.
bool NameFinishedFile(int Dir, int Fd, const std::string& Hidden, const std::string& Name, bool Replace,
                      std::string& ErrorText);
// Lets go of a file that did not become whole: closed, and nothing of it left in Dir.
void DropUnfinishedFile(int Dir, int Fd, const std::string& Hidden);
// Removes from Dir the hidden files a killed run left: regular files of this user that no one holds locked,
// never through a link. How many were removed.
int SweepUnfinishedFiles(int Dir);

}  // namespace kw
