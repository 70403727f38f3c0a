// Creating and opening files named by the user or by outside input, without being led astray by a planted
// link, a FIFO or a device node; and files that take their name only once they are whole.
#pragma once

#include <string>
#include <string_view>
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
[[nodiscard]] int CreateOutputFile(const std::string& Path, TCreateDisposition Disposition, mode_t Mode,
                                   std::string& ErrorText);

// Opens Path read-only when it is a regular file (or a block device where AllowBlockDevice): opened with
// O_NONBLOCK so a FIFO planted at the path cannot stall the caller, checked with fstat, then switched back
// to blocking reads. Returns the descriptor or -1 with ErrorText.
[[nodiscard]] int OpenInputFile(const std::string& Path, bool AllowBlockDevice, std::string& ErrorText);

// Whether Path is a regular file (or a block device where AllowBlockDevice) without opening it; links are
// followed as a later open would.
[[nodiscard]] bool IsReadableInputPath(const std::string& Path, bool AllowBlockDevice, std::string& ErrorText);

// ---- Files named only once whole ----

// The start of the hidden names of files not yet whole.
inline constexpr const char* UNFINISHED_PREFIX = ".kwpart-";

// Whether Name is one CreateUnfinishedFile gives: UNFINISHED_PREFIX and exactly 16 lowercase hex digits.
bool IsUnfinishedName(std::string_view Name);
// Name, or, where it is one a sweep would take for an unfinished file, Name with "_" after it: a recovered file
// or an image so named is saved under a name no later saving takes for its own.
std::string ApartFromUnfinishedNames(std::string Name);

// A new file in the open folder Dir that no one sees until it is named: unnamed (O_TMPFILE) where the file
// system makes such files, else created new under a hidden name of its own (Hidden: UNFINISHED_PREFIX and
// random letters; "" for an unnamed file) and held with an exclusive flock. Write-only, O_CLOEXEC; -1 with
// ErrorText when neither can be made.
[[nodiscard]] int CreateUnfinishedFile(int Dir, mode_t Mode, std::string& Hidden, std::string& ErrorText);
// Names the whole file Fd (made by CreateUnfinishedFile) Name in Dir. Nothing at the name is replaced: a taken
// name answers false with errno EEXIST. With Replace, a regular file or link at the name gives way in one step
// (never written into); anything else there is refused.
[[nodiscard]] bool NameFinishedFile(int Dir, int Fd, const std::string& Hidden, const std::string& Name,
                                    bool Replace, std::string& ErrorText);
// Lets go of a file that did not become whole: closed, and nothing of it left in Dir.
void DropUnfinishedFile(int Dir, int Fd, const std::string& Hidden);
// Removes from Dir the unfinished files a killed run left: regular files whose name Ours takes (by default
// exactly the names CreateUnfinishedFile gives) and that no one holds locked, whatever owner the file system
// shows (a volume mounted for the desktop's user shows every file as theirs), never through a link; with
// AndLinks (a folder no one else writes) links under such names too. How many were removed.
int SweepUnfinishedFiles(int Dir, bool (*Ours)(std::string_view Name) = IsUnfinishedName, bool AndLinks = false);

// ---- The steps of naming a whole file, also for the server's storage ----

// Names the unnamed file Fd (O_TMPFILE) To in Dir; a taken name is never replaced (errno EEXIST).
[[nodiscard]] bool LinkUnnamed(int Fd, int Dir, const std::string& To);
// Gives the file From of FromDir the name To of ToDir only while To is free (errno EEXIST when taken): an
// exclusive rename; where the file system makes none, a hard link (From then removed); where it has neither
// (FAT), a rename just after To was seen free.
[[nodiscard]] bool RenameWithoutReplacing(int FromDir, const std::string& From, int ToDir, const std::string& To);
// The unnamed file Fd takes the name To in Dir in one step, over whatever file or link is there: linked beside
// it first under a hidden name of its own (held locked, so no sweep takes it meanwhile), then renamed over it.
[[nodiscard]] bool ReplaceWithUnnamed(int Fd, int Dir, const std::string& To);

}  // namespace kw
