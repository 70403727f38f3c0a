// The update check at start-up and the client's self-update: the update list fetched on a worker
// thread, its reading, and the download, check and hand-over of a client setup to the external updater.
// Nothing downloaded is run unless it matches the SHA-256 the update list names and came over HTTPS (or
// from this machine itself).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "shell/KWMemIniFile.h"

namespace kw::shell {

// The maker's web server and the path of the update list on it.
extern const char* const MakerWebHost;
extern const char* const UpdateListPath;
std::string UpdateListUrl(const std::string& WebHost = MakerWebHost);

// "Api: text(code)", then the server's answer line when there was one.
std::string GetWinInetErrorText(const std::string& Api, int Code, const std::string& Text, long HttpStatus);

// Bounds of every transfer: a server that sends for ever, or a byte now and then, must not hold the
// program or fill the disk. Settable so that tests of such servers take seconds.
struct TTransferLimits {
  uint64_t MaxListBytes = 4u << 20;        // the update list
  uint64_t MaxSetupBytes = 512ull << 20;   // a setup whose list names no size
  long LowSpeedBytes = 256;                // slower than this many bytes a second ...
  long LowSpeedSeconds = 60;               // ... for this long ends the transfer
  long ListSeconds = 120;                  // the whole transfer of the list
  long SetupSeconds = 3 * 3600;            // the whole transfer of a setup
  long ConnectSeconds = 30;
  std::string CaFile;                      // certificates to trust instead of the system's; empty: the system's
};
TTransferLimits& TransferLimits();

// Fetches Url whole, without cache, cookies or redirects (an HTTP error status fails), and at most
// TransferLimits().MaxListBytes. On failure Data holds the error text.
[[nodiscard]] bool DownloadDocument(const std::string& Url, std::string& Data);

// Downloads on its own thread and hands the data (or the error text) and the outcome to Answer from that
// thread; the receiver moves it to its own thread. The thread frees itself.
class TDownloadDocThread {
 public:
  using TAnswer = std::function<void(std::string Data, bool Succeeded)>;
  static void Create(const std::string& Url, TAnswer Answer);
};

// The start-up's state of the update check.
struct TUpdateCheck {
  int CheckStatus = 0;  // 0 checking, 1 up to date, 2 failed, 3 newer client
  bool ListArrived = false;
  bool UpdateListValid = false;
  bool NewVersionAvailable = false;
  std::string ClientSetupUrl;
  std::string ClientSetupSha256;
  uint64_t ClientSetupSize = 0;  // 0: the list names none
  std::string NewVersionText;
  TMemIniFile UpdateList;

  // Reads the list, compares the client versions and stores the server host it names; 1, 2 or 3.
  int ParseUpdateList(const std::string& Text);
  void WMUpdateList(const std::string& Data, bool Succeeded);
  std::string ShowCheckStatus() const;
};

// Whether a download address may deliver code: HTTPS, or plain HTTP from this machine itself.
bool IsTrustedDownloadUrl(const std::string& Url);
// 64 hexadecimal digits.
bool IsSha256Text(const std::string& Text);

// Download progress: bytes so far and the total (0 when not known yet); answer false to stop.
using TDownloadProgress = std::function<bool(uint64_t Position, uint64_t TotalSize)>;

// The size an update list names beside a SHA-256 ("SIZE", decimal bytes); 0 when missing or not a number.
uint64_t ListedSize(const std::string& Text);

// Downloads Url + "?unique=" + 8 hex digits into FileName (replaced) and keeps it only when its SHA-256
// equals Sha256 and, when Size is not 0, it is exactly Size bytes long; the transfer stops as soon as it
// passes Size (or TransferLimits().MaxSetupBytes when Size is 0). False with ErrorText for an untrusted
// address, a missing or wrong hash, a wrong size, a network or file error, a time-out, or a stop by
// Progress; the file is then removed.
[[nodiscard]] bool DownloadVerified(const std::string& Url, const std::string& Sha256, const std::string& FileName,
                      const TDownloadProgress& Progress, std::string& ErrorText, uint64_t Size = 0);

using TDownloader = std::function<bool(const std::string& Url, const std::string& Sha256, uint64_t Size,
                                       const std::string& FileName, const std::string& Title, std::string& ErrorText)>;

// The time-left line of a download; empty during the first 8000 ms (no estimate yet). More than 59
// minutes read as hours and minutes.
std::string RemainingTimeText(uint32_t ElapsedMs, uint64_t Position, uint64_t TotalSize);

// Downloads and checks the client setup into a private temporary folder, then starts the updater beside
// the shell ("kwupd.exe") with the mutex name and the setup command as separate arguments, and calls
// OnUpdaterStarted (by default: end the program at once with exit code 0). False with ErrorText when
// the setup could not be fetched or checked or the updater did not start; the setup file is then removed.
// Download fetches and checks the setup (by default DownloadVerified without progress; the shell passes
// its download dialog).
[[nodiscard]] bool InstallNewVersion(const std::string& Url, const std::string& Sha256, const std::string& Title,
                       const std::string& MutexName, std::string& ErrorText,
                       const std::function<void()>& OnUpdaterStarted = {}, const TDownloader& Download = {},
                       uint64_t Size = 0);

}  // namespace kw::shell
