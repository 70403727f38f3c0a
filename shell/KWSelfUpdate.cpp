/*
 * Fetches the update list and client setups through libcurl, decides whether a newer client exists
 * and hands a checked setup to the updater. Requests run through Transfer, which shares one
 * TTransfer with two callbacks: WriteBody counts bytes and passes them to the Sink, OnProgress
 * lets the caller stop. DownloadDocument gathers the body in memory, while DownloadVerified hashes
 * and writes it in one pass and removes the file when size or digest disagrees. ParseUpdateList
 * stores the address, hash and size a caller needs for InstallNewVersion, so the list has to be
 * read first.
 */
#include "shell/KWSelfUpdate.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "engine/foundation/KWUtils.h"
#include "platform/KWFileSafety.h"
#include "platform/KWIniFile.h"
#include "shell/KWConnectionIni.h"
#include "shell/UdmResources.h"

extern char** environ;

namespace kw::shell {

const char* const MakerWebHost = "www.kestrelwyn.com";
const char* const UpdateListPath = "/kwyn/autoupdate.txt";

std::string UpdateListUrl(const std::string& WebHost) { return "https://" + WebHost + UpdateListPath; }

namespace {

struct TCurlGlobal {
  TCurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct TCurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TSlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// Passed as the user pointer to both callbacks, so it has to outlive the transfer. The caller sets
// Sink, MaxBytes and TotalSeconds first: a MaxBytes left at 0 refuses the first byte of a body.
struct TTransfer {
  std::function<bool(const char*, size_t)> Sink;
  const TDownloadProgress* Progress = nullptr;
  uint64_t MaxBytes = 0;     // the body may not pass this
  long TotalSeconds = 0;     // nor take longer than this
  uint64_t Received = 0;
  bool TooLarge = false;
};

// libcurl ends the transfer when the result differs from the bytes offered. The bound is tested
// before the Sink sees the block: with MaxBytes 1000 and 900 received, a block of 200 is refused
// whole, while one of 100 still fits.
size_t WriteBody(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  const size_t bytes = size * n;
  if (t->Received + bytes > t->MaxBytes) {
    t->TooLarge = true;
    return 0;
  }
  t->Received += bytes;
  return t->Sink(p, bytes) ? bytes : 0;
}

int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<TTransfer*>(user);
  // A declared length past the bound ends the transfer before the body.
  if (total > 0 && uint64_t(total) > t->MaxBytes) {
    t->TooLarge = true;
    return 1;
  }
  if (t->Progress && *t->Progress && !(*t->Progress)(uint64_t(now), uint64_t(total))) return 1;
  return 0;
}

// One transfer with the list's settings: no cache, no cookies, no redirects, HTTP errors fail, the
// system's proxy settings from the environment, certificates checked; bounded in size, speed and time.
bool Transfer(const std::string& Url, TTransfer& T, std::string& ErrorText, const char* Api) {
  static TCurlGlobal global;
  const TTransferLimits limits = TransferLimits();
  std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
  if (!curl) {
    ErrorText = "InternetOpen: cannot start the download library(0)";
    return false;
  }
  std::unique_ptr<curl_slist, TSlistDeleter> headers(
      curl_slist_append(curl_slist_append(nullptr, "Pragma: no-cache"), "Cache-Control: no-cache"));
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Following a redirect would let a reply move the download to an address IsTrustedDownloadUrl
  // has not seen.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.ConnectSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.LowSpeedBytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.LowSpeedSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, T.TotalSeconds);
  if (!limits.CaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, limits.CaFile.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &T);
  // libcurl calls the progress function only when this is 0; stopping by the caller and the early
  // size check depend on it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &T);
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return true;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  ErrorText = GetWinInetErrorText(Api, int(rc), errbuf[0] ? errbuf : curl_easy_strerror(rc), status);
  return false;
}

std::string Hex(const unsigned char* p, size_t n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string LowerCase(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host part of an address: after "scheme://", before the port, path, query or user part's end.
std::string UrlHost(const std::string& Url, std::string& Scheme) {
  const size_t sep = Url.find("://");
  if (sep == std::string::npos) return {};
  Scheme = LowerCase(Url.substr(0, sep));
  std::string rest = Url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string::npos) return {};  // credentials in the address: not ours
  // An IPv6 host keeps its brackets, so its own colons are not read as the start of a port:
  // "[::1]:8080" gives "[::1]". Without a closing bracket find gives npos, npos + 1 is 0, and the
  // empty host makes IsTrustedDownloadUrl refuse the address.
  if (!rest.empty() && rest[0] == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

TTransferLimits& TransferLimits() {
  static TTransferLimits limits;
  return limits;
}

uint64_t ListedSize(const std::string& Text) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits; twenty could
  // overflow. A listed "0" means the same as no size.
  if (Text.empty() || Text.size() > 19) return 0;
  uint64_t v = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

std::string GetWinInetErrorText(const std::string& Api, int Code, const std::string& Text, long HttpStatus) {
  std::string s = Api + ": " + Text + "(" + std::to_string(Code) + ")";
  if (HttpStatus > 0)
    s += "\r\nInternetGetLastResponseInfo: HTTP status(" + std::to_string(HttpStatus) + ")";
  return s;
}

bool DownloadDocument(const std::string& Url, std::string& Data) {
  std::string body;
  TTransfer t;
  t.MaxBytes = TransferLimits().MaxListBytes;
  t.TotalSeconds = TransferLimits().ListSeconds;
  t.Sink = [&](const char* p, size_t n) {
    body.append(p, n);
    return true;
  };
  std::string error;
  if (!Transfer(Url, t, error, "InternetOpenUrl")) {
    Data = t.TooLarge ? "The update list is larger than " + std::to_string(t.MaxBytes) + " bytes; it is not read."
                      : error;
    return false;
  }
  Data = std::move(body);
  return true;
}

// The thread holds its own copies of Url and Answer, so the caller's may go away at once. It is
// detached and cannot be joined: whatever Answer refers to has to live until the call.
void TDownloadDocThread::Create(const std::string& Url, TAnswer Answer) {
  std::thread([Url, Answer = std::move(Answer)] {
    std::string data;
    const bool ok = DownloadDocument(Url, data);
    Answer(std::move(data), ok);
  }).detach();
}

int TUpdateCheck::ParseUpdateList(const std::string& Text) {
  // Stays 2 (failed) when either version does not parse or an exception comes before the
  // comparison; a later one, while the host is stored, keeps the 1 or 3 already found.
  int result = 2;
  try {
    UpdateList.SetText(Text);
    UpdateListValid = false;
    int32_t own[4], listed[4];
    const std::string listedText = UpdateList.ReadString("V5_MAIN", "VERSION");
    if (ParseVersion(ShellVersion(), own) && ParseVersion(listedText, listed)) {
      UpdateListValid = true;
      ClientSetupUrl = UpdateList.ReadString("V5_MAIN", "URL");
      ClientSetupSha256 = UpdateList.ReadString("V5_MAIN", "SHA256");
      ClientSetupSize = ListedSize(UpdateList.ReadString("V5_MAIN", "SIZE"));
      NewVersionText = listedText;
      NewVersionAvailable = CompareVersions3(own, listed) < 0;
      result = NewVersionAvailable ? 3 : 1;
    }
    // Runs even when the version is unusable, so a list without a good version can still name the
    // server host; DefaultServerHost fills in for a missing Host1.
    const TIniFile ini(ShellIniFileName());
    ini.WriteString("USER", "4", UpdateList.ReadString("SERVERS", "Host1", DefaultServerHost));
  } catch (const std::exception&) {
  }
  return result;
}

// After a failed download Data is an error text and is not parsed, so the status stays 2.
// ListArrived says only that an answer came, good or bad.
void TUpdateCheck::WMUpdateList(const std::string& Data, bool Succeeded) {
  CheckStatus = 2;
  if (Succeeded) CheckStatus = ParseUpdateList(Data);
  ListArrived = true;
}

std::string TUpdateCheck::ShowCheckStatus() const {
  if (CheckStatus == 0) return "Checking version...";
  const char* s = CheckStatus == 3 ? "new version is available." : CheckStatus == 1 ? "ok, up-to-date." : "failed.";
  return std::string("Checking version: ") + s;
}

bool IsTrustedDownloadUrl(const std::string& Url) {
  std::string scheme;
  const std::string host = LowerCase(UrlHost(Url, scheme));
  if (host.empty()) return false;
  if (scheme == "https") return true;
  // The whole host is compared, so a name that merely begins with "localhost" does not pass as
  // this machine.
  return scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

bool IsSha256Text(const std::string& Text) {
  if (Text.size() != 64) return false;
  for (char c : Text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Address and hash are checked before the file is created, so a refused request leaves an existing
// FileName untouched. Once the file is open, failures run on to the common unlink at the end.
bool DownloadVerified(const std::string& Url, const std::string& Sha256, const std::string& FileName,
                      const TDownloadProgress& Progress, std::string& ErrorText, uint64_t Size) {
  if (!IsTrustedDownloadUrl(Url)) {
    ErrorText = "The download address is not a secure (HTTPS) address.";
    return false;
  }
  if (!IsSha256Text(Sha256)) {
    ErrorText = "The update list names no checksum for this file; it is not installed.";
    return false;
  }
  const int fd = CreateOutputFile(FileName, TCreateDisposition::ReplaceExisting, KW_MODE_PRIVATE, ErrorText);
  if (fd < 0) return false;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
  bool writeFailed = false;
  TTransfer t;
  t.Progress = &Progress;
  t.MaxBytes = Size ? Size : TransferLimits().MaxSetupBytes;
  t.TotalSeconds = TransferLimits().SetupSeconds;
  t.Sink = [&](const char* p, size_t n) {
    EVP_DigestUpdate(md.get(), p, n);
    // write may take only part of a block: of 16384 bytes it might take 10000, and the next pass
    // offers the other 6384. Returning false makes WriteBody return 0, which stops the transfer.
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, p + done, n - done);
      if (w <= 0) {
        writeFailed = true;
        return false;
      }
      done += size_t(w);
    }
    return true;
  };
  uint32_t unique = 0;
  if (getrandom(&unique, sizeof unique, 0) != ssize_t(sizeof unique)) unique = uint32_t(time(nullptr));
  char query[32];
  // A changing query keeps a cache from answering with a stored copy. The mask clears the highest
  // and lowest bit: FFFFFFFF becomes 7FFFFFFE. As the text begins with "?", Url is expected
  // without a query of its own.
  std::snprintf(query, sizeof query, "?unique=%08X", unique & 0x7FFFFFFEu);
  if (ok) ok = Transfer(Url + query, t, ErrorText, "InternetOpenUrl");
  if (writeFailed) ErrorText = "Cannot save setup file to local disk.";
  if (t.TooLarge)
    ErrorText = Size ? "The downloaded file is larger than the update list says; it is not installed."
                     : "The downloaded file is larger than " + std::to_string(t.MaxBytes) + " bytes; it is not installed.";
  if (ok && Size && t.Received != Size) {
    ok = false;
    ErrorText = "The downloaded file is shorter than the update list says; it is not installed.";
  }
  // close stands first in the test so that it runs whether or not the transfer succeeded; it can
  // also be the first call to report a delayed write error.
  if (::close(fd) != 0 && ok) {
    ok = false;
    ErrorText = "Cannot save setup file to local disk.";
  }
  if (ok) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md.get(), digest, &length);
    if (Hex(digest, length, false) != LowerCase(Sha256)) {
      ok = false;
      ErrorText = "The downloaded file does not match its published checksum; it is not installed.";
    }
  }
  if (!ok) ::unlink(FileName.c_str());
  return ok;
}

std::string RemainingTimeText(uint32_t ElapsedMs, uint64_t Position, uint64_t TotalSize) {
  if (ElapsedMs <= 8000) return {};
  uint64_t minutes = 0;
  // Assumes the average rate so far holds: 1 MB of 91 in 10000 ms gives 90 * 10000 / (1 * 60000) =
  // 15 minutes. long double keeps the product from overflowing. With Position 0 or an unknown
  // total, minutes stays 0.
  if (Position > 0 && TotalSize > Position)
    minutes = uint64_t((long double)(TotalSize - Position) * ElapsedMs / ((long double)Position * 60000));
  // Whole minutes, not minutes past the hour: 75 minutes left read as 1 hour and 15 minutes.
  if (minutes == 0) return "less than a minute remaining...";
  if (minutes > 59)
    return std::to_string(minutes / 60) + " hr. " + std::to_string(minutes % 60) + " min. remaining...";
  return std::to_string(minutes) + " min. remaining...";
}

bool InstallNewVersion(const std::string& Url, const std::string& Sha256, const std::string& Title,
                       const std::string& MutexName, std::string& ErrorText,
                       const std::function<void()>& OnUpdaterStarted, const TDownloader& Download,
                       uint64_t Size) {
  // A private folder of our own, so nobody else can plant or swap the setup between check and start.
  std::string temp = GetEnvironmentVariable("TMPDIR");
  if (temp.empty()) temp = "/tmp";
  std::string folder = temp + "/kwupd-XXXXXX";
  // mkdtemp replaces the X's in folder itself, so the setup's path can only be built afterwards.
  if (!mkdtemp(folder.data())) {
    ErrorText = "Cannot save setup file to local disk.";
    return false;
  }
  const std::string setup = folder + "/kwupdstp.exe";
  // The file goes first, as rmdir removes only an empty folder. After a successful start neither
  // is removed here, because the updater still needs the setup.
  auto discard = [&] {
    ::unlink(setup.c_str());
    ::rmdir(folder.c_str());
  };
  const bool fetched = Download ? Download(Url, Sha256, Size, setup, Title, ErrorText)
                                : DownloadVerified(Url, Sha256, setup, {}, ErrorText, Size);
  if (!fetched) {
    discard();
    return false;
  }
  ::chmod(setup.c_str(), 0700);

  // Separate arguments: a blank in the program folder cannot start another program.
  const std::string updater = ShellFolder() + "kwupd.exe";
  std::string command = setup + " /SP- /SILENT /NOCANCEL";
  std::vector<char*> argv = {const_cast<char*>(updater.c_str()), const_cast<char*>(MutexName.c_str()),
                             command.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, updater.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    discard();
    ErrorText = "Cannot execute downloaded setup file.";
    return false;
  }
  // _exit ends the process without running destructors or exit handlers, so true is returned only
  // when a callback was given.
  if (OnUpdaterStarted)
    OnUpdaterStarted();
  else
    _exit(0);
  return true;
}

}  // namespace kw::shell
