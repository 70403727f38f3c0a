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

// Fetches Url whole, without cache, cookies or redirects (an HTTP error status fails). On failure Data
// holds the error text.
bool DownloadDocument(const std::string& Url, std::string& Data);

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

// Downloads Url + "?unique=" + 8 hex digits into FileName (replaced) and keeps it only when its SHA-256
// equals Sha256. False with ErrorText for an untrusted address, a missing or wrong hash, a network or
// file error, or a stop by Progress; the file is then removed.
bool DownloadVerified(const std::string& Url, const std::string& Sha256, const std::string& FileName,
                      const TDownloadProgress& Progress, std::string& ErrorText);

using TDownloader = std::function<bool(const std::string& Url, const std::string& Sha256,
                                       const std::string& FileName, const std::string& Title, std::string& ErrorText)>;

// The time-left line of a download; empty during the first 8000 ms (no estimate yet).
std::string RemainingTimeText(uint32_t ElapsedMs, uint64_t Position, uint64_t TotalSize);

// Downloads and checks the client setup into a private temporary folder, then starts the updater beside
// the shell ("kwupd.exe") with the mutex name and the setup command as separate arguments, and calls
// OnUpdaterStarted (by default: end the program at once with exit code 0). False with ErrorText when
// the setup could not be fetched or checked or the updater did not start; the setup file is then removed.
// Download fetches and checks the setup (by default DownloadVerified without progress; the shell passes
// its download dialog).
bool InstallNewVersion(const std::string& Url, const std::string& Sha256, const std::string& Title,
                       const std::string& MutexName, std::string& ErrorText,
                       const std::function<void()>& OnUpdaterStarted = {}, const TDownloader& Download = {});

}  // namespace kw::shell
