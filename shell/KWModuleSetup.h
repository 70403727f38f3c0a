// Installing a recovery module: its setup is a gzip-compressed tar archive that the update list names
// with its SHA-256 (and size). It is downloaded and checked, unpacked into the program folder and never
// run; the module's catalog row ("INSTALLED", "FILENAME") is then written to the shell's ini file.
// Every entry is unpacked into a fresh folder beside the program's first and only then renamed into
// place, so a refused or failed setup leaves the installed modules as they were.
//
// A module's section of the update list: URL (the archive, HTTPS), VERSION, SHA256 (64 hex digits), SIZE
// (bytes, decimal; lists without it stay readable and the download is then bounded by
// TransferLimits().MaxSetupBytes) and FILENAME (the library the row names, when the archive holds more
// than one).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shell/KWSelfUpdate.h"
#include "shell/UdmResources.h"

namespace kw::shell {

// The texts a module page shows for a setup that did not end well.
extern const char* const SetupRetrieveFailedText;  // "Cannot retrieve setup file."
extern const char* const SetupSaveFailedText;      // "Cannot save setup file to local disk."
extern const char* const SetupInstallFailedText;   // "Setup reported that installation failed."

// Bounds of what one archive may unpack to, and of what may be read for it.
struct TArchiveLimits {
  uint64_t MaxBytes = 2ull << 30;
  uint32_t MaxEntries = 20000;
  // Names (relative to the folder) no module may replace: the shell's program and its settings.
  std::vector<std::string> Reserved;
  // What the compressed stream may hold past the archive's end blocks: tar pads to its record size
  // (10 KiB unless told otherwise); a stream that reads or inflates on past them by more is refused.
  uint64_t TrailingBytes = 1 << 20;
  // What gzip's own framing may take beyond the deflated data: member headers with their names, comments
  // and extra fields, and empty members. A stream that reads on by more without giving bytes is refused.
  uint64_t FramingBytes = 1 << 20;
  // Asked on every read of the archive's file and between blocks of every pass, whatever the stream
  // gives; true ends the unpacking with nothing changed.
  std::function<bool()> Cancelled;
};

// Unpacks Archive into ProgramFolder (with or without a trailing "/"). LibraryName is the library the
// catalog row is to name; empty: the archive's one top-level "*.so" file. Answers that name in Library.
// False with Detail (why, for the log) for a damaged or truncated archive, a compressed stream past its
// bounds, an entry that would land outside the folder, one that is not a plain file or folder, a missing
// library or one without a version, a file that could not be put in place, Limits.Cancelled answering
// true before the files are put in place ("cancelled"), or Commit (run once every file is in place)
// answering false; nothing in ProgramFolder has changed then.
bool UnpackModuleArchive(const std::string& Archive, const std::string& ProgramFolder, const std::string& LibraryName,
                         std::string& Library, std::string& Detail, const TArchiveLimits& Limits = {},
                         const std::function<bool(const std::string& Library)>& Commit = {});

// One module setup for a catalog row, run on a worker thread: download the row's setup into a private
// temporary folder (checked against the row's SHA-256 and size), unpack it into ProgramFolder and write
// the row's section of IniFileName. The caller reloads the catalog (ReloadInstalledModules) on its own
// thread afterwards. Cancel may come from any thread; it ends the download or the unpacking, up to the
// moment the files are put in place.
class TModuleSetup {
 public:
  TModuleSetup(const TModuleInfo& Row, std::string ProgramFolder, std::string IniFileName);

  // Position and total of the download; answer false to stop it (as Cancel does).
  TDownloadProgress OnProgress;

  // True when the module was installed. Else ErrorText is what the page shows: the download's error
  // text, SetupSaveFailedText or SetupInstallFailedText; Detail says more for the log. A cancelled setup
  // answers false with Cancelled() true.
  [[nodiscard]] bool Run(std::string& ErrorText);
  void Cancel() { FCancel = true; }
  bool Cancelled() const { return FCancel; }

  std::string Detail;
  std::string Library;  // what the row names after a good setup

 private:
  TModuleInfo FRow;
  std::string FProgramFolder, FIniFileName;
  std::atomic<bool> FCancel{false};
};

// The page's time-left line: "Estimated Time Left: ..." once 8000 ms have passed, else empty.
std::string ModuleTimeLeftText(uint32_t ElapsedMs, uint64_t Position, uint64_t TotalSize);

}  // namespace kw::shell
