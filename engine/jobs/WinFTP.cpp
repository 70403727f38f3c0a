/*
 * Runs FTP sessions on libcurl: one easy handle is driven through a multi handle, so that a
 * transfer can stop halfway and give control back to the caller. An operation goes through Begin
 * (options and URL), Drive (run until done or until a condition holds) and End (take the handle
 * out). Listings are parsed into a map keyed by upper-cased name, which the existence checks read
 * without asking the server. A stream shares its connection's handle, so it must be finished
 * before another operation begins. Callbacks and streams talk through the stream's pending, paused
 * and end-of-data fields.
 */
#include "engine/jobs/WinFTP.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

namespace kw {

// The header declares the error buffer as 256 bytes without including libcurl. The library writes
// up to CURL_ERROR_SIZE bytes there, so a different size must stop the build.
static_assert(CURL_ERROR_SIZE == 256);

namespace {

constexpr size_t kReceiveBuffer = 1 << 20;  // bytes held for a reading stream before the transfer waits

void GlobalInit() {
  // curl_global_init may not be safe to run from several threads at once, so the first connection
  // does it for the process and later ones wait for it or pass by.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* Easy(void* H) { return static_cast<CURL*>(H); }
CURLM* Multi(void* H) { return static_cast<CURLM*>(H); }

// Changes ASCII letters only, whatever the locale, so bytes of UTF-8 names stay as they are.
// Entries are stored and looked up under this key; both sides must use the same folding.
std::string UpperKey(const std::string& Name) {
  std::string k = Name;
  for (char& c : k)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return k;
}

// A path segment for a URL: everything but the unreserved characters escaped, so that "%", "?", "#"
// and ";" in a name reach the server as they are.
std::string PathEscape(const std::string& S) {
  // "a b%" becomes "a%20b%25". A "/" is escaped too, so one name stays one URL segment. The loop
  // variable is unsigned because a negative char would index outside the digit table.
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : S) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      r += char(c);
    } else {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

// FILETIME of a civil UTC time.
UInt64 FileTimeOf(int Y, int Mo, int D, int H, int Mi, int S) {
  // Days since 1970-01-01 (Howard Hinnant's days_from_civil).
  Y -= Mo <= 2;
  // The year is counted from March, so that the leap day comes last. For 2024-01-01, Y is now
  // 2023: era 5, yoe 23, doy 306, doe 8706, and days = 730485 + 8706 - 719468 = 19723.
  const int era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned yoe = unsigned(Y - era * 400);
  const unsigned doy = unsigned((153 * (Mo + (Mo > 2 ? -3 : 9)) + 2) / 5 + D - 1);
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const Int64 days = Int64(era) * 146097 + Int64(doe) - 719468;
  const Int64 secs = days * 86400 + H * 3600 + Mi * 60 + S;
  // Moves the start from 1970 to 1601, which lie 11644473600 seconds apart, then turns seconds
  // into units of 100 ns.
  return UInt64(secs + 11644473600LL) * 10000000ULL;
}

UInt64 FileTimeNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return UInt64(std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10 + 116444736000000000LL);
}

size_t OnHeader(char* Data, size_t Size, size_t N, void* User) {
  // For FTP the header callback sees the server's replies: keep the last one for error texts.
  auto* Last = static_cast<std::string*>(User);
  std::string line(Data, Size * N);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Only lines that begin with a digit replace the kept reply, so an indented continuation line of
  // a longer reply does not push it out.
  if (line.size() >= 3 && std::isdigit((unsigned char)line[0])) *Last = line;
  // libcurl takes any other count as a write error and would end the transfer.
  return Size * N;
}

int OnProgress(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // User is the connection's FClosing flag, set in Begin. A non-zero answer makes libcurl stop
  // with CURLE_ABORTED_BY_CALLBACK, which ErrorText then tells as a closed connection.
  return static_cast<std::atomic<bool>*>(User)->load() ? 1 : 0;
}

// The codes after which the control connection is gone.
bool IsConnectionLost(int Code) {
  // RaiseLastError clears FActive for these codes. Other failures, such as a refused folder
  // change, leave the connection usable for the next operation.
  switch (Code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

void ReplaceAll(std::string& Text, const std::string& What, const std::string& By) {
  // An empty password would otherwise match at every position.
  if (What.empty()) return;
  // The search goes on behind the inserted text. With the password "*", the replacement itself
  // contains the searched text, and starting again at the same place would not end.
  for (size_t at = Text.find(What); at != std::string::npos; at = Text.find(What, at + By.size()))
    Text.replace(at, What.size(), By);
}

}  // namespace

// Callbacks of a stream's transfer.
struct TFtpTransfer {
  // Feeds the upload from the buffer that Write lent. With nothing pending it either answers 0,
  // which tells libcurl that the file is complete, or pauses until Write or Finish resumes it.
  static size_t OnSend(char* Out, size_t Size, size_t N, void* User) {
    auto* S = static_cast<TFtpStream*>(User);
    // Set even when the call only pauses: being asked for data is what tells the stream's
    // constructor that the upload is open.
    S->FStarted = true;
    if (S->FPendingLen == 0) {
      if (S->FEndOfData) return 0;
      S->FPaused = true;
      return CURL_READFUNC_PAUSE;
    }
    const size_t take = std::min(Size * N, S->FPendingLen);
    std::memcpy(Out, S->FPending, take);
    S->FPending += take;
    S->FPendingLen -= take;
    return take;
  }
  // A listing past its limits stops the transfer (the write error ends it) before it fills the memory.
  static size_t OnListing(char* Data, size_t Size, size_t N, void* User) {
    auto* C = static_cast<TFtpConnection*>(User);
    const size_t n = Size * N;
    C->FBodyLines += size_t(std::count(Data, Data + n, '\n'));
    // Compares with the room left instead of adding, so the sum cannot overflow; the min keeps the
    // subtraction from going below zero. With a limit of 100 and 90 bytes held, a block of 20
    // exceeds the 10 left and is refused.
    if (n > C->FLimits.MaxListingBytes - std::min(C->FBody.size(), C->FLimits.MaxListingBytes) ||
        C->FBodyLines > C->FLimits.MaxListingEntries) {
      C->FListingTooLarge = true;
      return 0;
    }
    C->FBody.append(Data, n);
    return n;
  }
  static size_t OnReceive(char* Data, size_t Size, size_t N, void* User) {
    auto* S = static_cast<TFtpStream*>(User);
    S->FStarted = true;
    // The limit is tested before appending, so the buffer may pass it by one block. On a pause
    // libcurl keeps this block and delivers it again after the resume; nothing is lost.
    if (S->FIn.size() - S->FInPos >= kReceiveBuffer) {
      S->FPaused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    S->FIn.append(Data, Size * N);
    return Size * N;
  }
};

// Stricter than PathEscape, as "-", ".", "_" and "~" are escaped too: "a-b" gives "a%2Db".
// ErrorText uses both forms to find the password in a text.
std::string URLEncode(const std::string& Text) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : Text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      r += char(c);
    } else {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

std::string FtpSafeName(const std::string& Name) {
  std::string r = Name;
  // The cast matters where char is signed: bytes from 128 up would count as negative, fall below
  // 32 and ruin UTF-8 names. The length of the name does not change.
  for (char& c : r)
    if ((unsigned char)c < 32 || c == 127) c = '_';
  return r;
}

// ---- TFtpConnection ------------------------------------------------------------------------------------------

TFtpConnection::TFtpConnection(const std::string& Address, const std::optional<std::string>& User,
                               const std::optional<std::string>& Password) {
  // The constructor only parses and allocates; Open makes the first contact with the server.
  GlobalInit();
  // The address holds the password: no text raised here quotes it.
  CURLU* u = curl_url();
  if (!u) throw EInOutError("Out of memory");
  std::string a = Address;
  if (a.find("://") == std::string::npos) a = "ftp://" + a;
  auto Get = [&](CURLUPart Part, unsigned Flags, std::string& Out) {
    // The text belongs to libcurl and must go back through curl_free. A part that is missing
    // leaves Out untouched, which is why the results for user and password may be ignored below.
    char* v = nullptr;
    if (curl_url_get(u, Part, &v, Flags) != CURLUE_OK) return false;
    Out = v;
    curl_free(v);
    return true;
  };
  std::string scheme, port;
  bool ok = curl_url_set(u, CURLUPART_URL, a.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            Get(CURLUPART_SCHEME, 0, scheme) && Get(CURLUPART_HOST, 0, FHost) &&
            Get(CURLUPART_PORT, CURLU_DEFAULT_PORT, port) && Get(CURLUPART_PATH, CURLU_URLDECODE, FPath);
  std::string user, pwd;
  // The address's login counts only when both arguments are absent. If just one is given, the
  // other stays empty and is not filled from the address.
  if (ok && !User && !Password) {
    Get(CURLUPART_USER, CURLU_URLDECODE, user);
    Get(CURLUPART_PASSWORD, CURLU_URLDECODE, pwd);
  }
  curl_url_cleanup(u);
  if (!ok) throw EInOutError("Invalid FTP address");
  if (UpperKey(scheme) != "FTP") throw EInOutError("Not an FTP address");
  if (FHost.size() > 512 || FPath.size() > 512) throw EInOutError("FTP address too long");
  const long p = std::strtol(port.c_str(), nullptr, 10);
  if (p <= 0 || p > 65535) throw EInOutError("Invalid FTP port");
  FPort = Word(p);
  FUser = User ? *User : user;
  FPwd = Password ? *Password : pwd;
  FHandle = curl_multi_init();
  FConnectHandle = curl_easy_init();
  if (!FHandle || !FConnectHandle) {
    // A constructor that throws gets no destructor call, so whichever handle was made is freed
    // here.
    if (FConnectHandle) curl_easy_cleanup(Easy(FConnectHandle));
    if (FHandle) curl_multi_cleanup(Multi(FHandle));
    throw EInOutError("Out of memory");
  }
}

TFtpConnection::~TFtpConnection() {
  // The easy handle must leave the multi handle before either is cleaned up.
  End();
  ClearFilesList();
  curl_easy_cleanup(Easy(FConnectHandle));
  curl_multi_cleanup(Multi(FHandle));
}

void TFtpConnection::Close() {
  FActive = false;
  FClosing = true;
  // Drive may be waiting in its poll for up to 500 ms; the wake-up lets it see FClosing at once.
  // The flag stays set until the next Open, so operations started before that fail as well.
  if (FHandle) curl_multi_wakeup(Multi(FHandle));
}

void TFtpConnection::RequireActive() const {
  if (!FActive) throw EInOutError("The FTP connection is closed");
}

std::string TFtpConnection::CurrentUrl(const std::string& Name) const {
  // The folders follow the host as single escaped segments, relative to the login folder. An empty
  // Name leaves the final "/", which makes libcurl treat the URL as a folder: with the folder "a
  // b" on port 21, it ends in ":21/a%20b/".
  std::string url = "ftp://" + FHost + ":" + std::to_string(FPort) + "/";
  for (const std::string& f : FFolders) url += PathEscape(f) + "/";
  return url + PathEscape(Name);
}

void TFtpConnection::Begin(const std::string& Name) {
  if (FRunning) throw EInOutError("An FTP transfer is still open");
  CURL* e = Easy(FConnectHandle);
  // Clears the options of the previous operation, such as upload mode or a custom command, which
  // would otherwise leak into this one. Live connections survive a reset, so the login can be
  // reused.
  curl_easy_reset(e);
  FLastResponse.clear();
  FErrorBuffer[0] = 0;
  FDone = false;
  FDoneCode = CURLE_OK;
  curl_easy_setopt(e, CURLOPT_URL, CurrentUrl(Name).c_str());
  if (!FUser.empty()) curl_easy_setopt(e, CURLOPT_USERNAME, FUser.c_str());
  if (!FUser.empty() || !FPwd.empty()) curl_easy_setopt(e, CURLOPT_PASSWORD, FPwd.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Names are sent as they are: ".." is a folder change, never folded into the path.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, FLimits.ConnectTimeout);
  curl_easy_setopt(e, CURLOPT_FTP_RESPONSE_TIMEOUT, FLimits.ResponseTimeout);
  // A server that sends or takes a byte now and then would otherwise hold the operation for ever.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, FLimits.LowSpeedBytes);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, FLimits.LowSpeedTime);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &FLastResponse);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &FClosing);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, FErrorBuffer);
  // One folder change per URL segment, so the server's own rules decide how a folder is entered
  // and no joined path is sent.
  curl_easy_setopt(e, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_MULTICWD));
  // "-" asks for active mode and leaves the choice of the local address to libcurl.
  if (!FPassive) curl_easy_setopt(e, CURLOPT_FTPPORT, "-");
}

int TFtpConnection::Drive(const std::function<bool()>& Until) {
  // Only the first call of an operation adds the handle; later calls, as from Write or Read,
  // continue the same transfer.
  if (!FRunning) {
    if (curl_multi_add_handle(Multi(FHandle), Easy(FConnectHandle)) != CURLM_OK) return CURLE_FAILED_INIT;
    FRunning = true;
  }
  for (;;) {
    if (FClosing) return CURLE_ABORTED_BY_CALLBACK;
    int running = 0;
    if (curl_multi_perform(Multi(FHandle), &running) != CURLM_OK) return CURLE_FAILED_INIT;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(Multi(FHandle), &queued))
      if (m->msg == CURLMSG_DONE) {
        // libcurl hands out the end message once. The result is kept so that later calls and the
        // streams can still see that the transfer ended.
        FDone = true;
        FDoneCode = m->data.result;
      }
    // The end is tested before Until, so CURLE_OK can mean "finished" as well as "condition met";
    // a caller that must tell them apart looks at FDone.
    if (FDone) return FDoneCode;
    if (Until && Until()) return CURLE_OK;
    curl_multi_poll(Multi(FHandle), nullptr, 0, 500, nullptr);
  }
}

void TFtpConnection::End() {
  if (!FRunning) return;
  // Taking the handle out mid-transfer drops its connection; the next operation opens a new one.
  curl_multi_remove_handle(Multi(FHandle), Easy(FConnectHandle));
  FRunning = false;
}

void TFtpConnection::Finish(int Code) {
  // Does not drive anything: Code is what Drive answered. End comes first so that the raise leaves
  // the connection ready for another Begin.
  End();
  if (Code != CURLE_OK) RaiseLastError(Code, false);
}

std::string TFtpConnection::ErrorText(int Code) const {
  std::string text;
  if (Code == CURLE_ABORTED_BY_CALLBACK && FClosing)
    text = "The FTP connection was closed";
  else
    text = FErrorBuffer[0] ? std::string(FErrorBuffer) : std::string(curl_easy_strerror(CURLcode(Code)));
  text += "\r\n";
  if (!FLastResponse.empty()) text += FLastResponse;
  // A server may echo what it was sent; the password never leaves in a text.
  for (const std::string& form : {FPwd, URLEncode(FPwd), PathEscape(FPwd)}) ReplaceAll(text, form, "********");
  return text;
}

void TFtpConnection::RaiseLastError(int Code, bool Silent) {
  // Silent callers are the streams, which report by short counts or false; for them this flag is
  // the only sign of a lost connection.
  if (IsConnectionLost(Code)) FActive = false;
  if (!Silent) throw EInOutError(ErrorText(Code));
}

void TFtpConnection::Open(bool Passive) {
  End();
  FActive = false;
  FClosing = false;
  FPassive = Passive;
  FFolders.clear();
  // Splits the path at "/" and drops empty parts: "/a//b" gives "a" and "b". The bound is
  // inclusive, which does no harm, since a search from the very end finds an empty part.
  for (size_t at = 0; at <= FPath.size();) {
    size_t slash = FPath.find('/', at);
    if (slash == std::string::npos) slash = FPath.size();
    if (slash > at) FFolders.push_back(FtpSafeName(FPath.substr(at, slash - at)));
    at = slash + 1;
  }
  // UpdateFilesList refuses an inactive connection, so the flag goes up before the login is proven
  // and comes down again on any failure.
  FActive = true;
  try {
    UpdateFilesList();
  } catch (...) {
    FActive = false;
    throw;
  }
}

void TFtpConnection::ClearFilesList() { FFilesList.clear(); }

void TFtpConnection::AddEntry(std::unique_ptr<TFileDescription> Entry) {
  const std::string key = UpperKey(Entry->RealName);
  // The map allows equal keys, so "Readme" and "README" from a server that minds case are both
  // kept; a lookup then finds one of them.
  FFilesList.emplace(key, std::move(Entry));
}

void TFtpConnection::UpdateFilesList() {
  RequireActive();
  ClearFilesList();
  // Runs at most twice, because the retry sets FListWithLIST and that flag rules out another one.
  for (;;) {
    Begin("");
    CURL* e = Easy(FConnectHandle);
    FBody.clear();
    FBodyLines = 0;
    FListingTooLarge = false;
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, TFtpTransfer::OnListing);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, FLimits.OperationTimeout);
    if (!FListWithLIST) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "MLSD");
    const int code = Drive(nullptr);
    // Tested before the result code, which would only show a general write error for a listing
    // that OnListing cut off.
    if (FListingTooLarge) {
      End();
      FBody.clear();
      FBody.shrink_to_fit();
      throw EInOutError(std::string(kFtpListingTooLarge) + " (more than " + std::to_string(FLimits.MaxListingEntries) +
                        " entries or " + std::to_string(FLimits.MaxListingBytes) + " bytes)");
    }
    long reply = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply);
    // A server without MLSD says so with a syntax or not-implemented reply: use LIST from then on.
    if (code != CURLE_OK && !FListWithLIST && !IsConnectionLost(code) &&
        (reply == 500 || reply == 501 || reply == 502 || reply == 504)) {
      End();
      FListWithLIST = true;
      continue;
    }
    Finish(code);
    break;
  }
  ParseListing(FBody, !FListWithLIST);
}

std::vector<TFileDescription> ParseFtpListing(const std::string& Text, bool Mlsd) {
  std::vector<TFileDescription> out;
  size_t at = 0;
  while (at < Text.size()) {
    size_t nl = Text.find('\n', at);
    if (nl == std::string::npos) nl = Text.size();
    std::string line = Text.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto d = std::make_unique<TFileDescription>();
    UInt64 size = 0;
    if (Mlsd) {
      // "type=file;size=12;modify=20240101120000; name"
      const size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      // The name starts after the first space and runs to the end of the line, so further spaces
      // belong to it.
      d->RealName = line.substr(sp + 1);
      const std::string facts = line.substr(0, sp);
      // Facts end with ";" (or are absent): anything else is no entry line.
      if (!facts.empty() && facts.back() != ';') continue;
      bool skip = false;
      for (size_t f = 0; f < facts.size();) {
        size_t semi = facts.find(';', f);
        if (semi == std::string::npos) semi = facts.size();
        const std::string fact = facts.substr(f, semi - f);
        f = semi + 1;
        const size_t eq = fact.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = UpperKey(fact.substr(0, eq)), value = fact.substr(eq + 1);
        if (key == "TYPE") {
          const std::string t = UpperKey(value);
          if (t == "CDIR" || t == "PDIR") skip = true;
          if (t == "DIR" || t == "CDIR" || t == "PDIR") d->dwFileAttributes |= FTP_ATTRIBUTE_DIRECTORY;
        } else if (key == "SIZE" || key == "SIZD") {
          size = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "MODIFY" && value.size() >= 14) {
          auto num = [&](size_t p, size_t n) { return std::atoi(value.substr(p, n).c_str()); };
          d->ftLastWriteTime = FileTimeOf(num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2));
        }
      }
      if (skip) continue;
    } else if (line[0] && std::strchr("d-lbcps", line[0]) && (line.find(' ') == 10 || line.find(' ') == 11)) {
      // Unix style: permissions, links, owner, group, size, month, day, time or year, name.
      size_t p = 0;
      std::string fields[8];
      // Takes eight fields parted by runs of spaces and leaves p on the space before the name.
      // Only that one space is skipped, so "... 12:00 my file" gives "my file", and a name's own
      // leading spaces stay.
      for (int k = 0; k < 8 && p < line.size(); ++k) {
        while (p < line.size() && line[p] == ' ') ++p;
        const size_t end = std::min(line.find(' ', p), line.size());
        fields[k] = line.substr(p, end - p);
        p = end;
      }
      if (p >= line.size()) continue;
      d->RealName = line.substr(p + 1);
      if (line[0] == 'd') d->dwFileAttributes |= FTP_ATTRIBUTE_DIRECTORY;
      if (line[0] == 'l') {
        const size_t arrow = d->RealName.find(" -> ");
        // A link is listed as "name -> target"; only the name can be used in later commands.
        if (arrow != std::string::npos) d->RealName.resize(arrow);
      }
      size = std::strtoull(fields[4].c_str(), nullptr, 10);
    } else {
      // DOS style: date, time, "<DIR>" or size, name.
      size_t p = 0;
      std::string fields[3];
      for (int k = 0; k < 3 && p < line.size(); ++k) {
        while (p < line.size() && line[p] == ' ') ++p;
        const size_t end = std::min(line.find(' ', p), line.size());
        fields[k] = line.substr(p, end - p);
        p = end;
      }
      while (p < line.size() && line[p] == ' ') ++p;
      if (p >= line.size()) continue;
      d->RealName = line.substr(p);
      if (fields[2] == "<DIR>")
        d->dwFileAttributes |= FTP_ATTRIBUTE_DIRECTORY;
      else
        size = std::strtoull(fields[2].c_str(), nullptr, 10);
    }
    if (d->RealName.empty() || d->RealName == "." || d->RealName == "..") continue;
    // Splits the size into 32-bit halves, which FileExistsEx joins again. 5368709120 bytes give
    // high 1 and low 1073741824.
    d->nFileSizeHigh = DWORD(size >> 32);
    d->nFileSizeLow = DWORD(size);
    out.push_back(std::move(*d));
  }
  return out;
}

void TFtpConnection::ParseListing(const std::string& Text, bool Mlsd) {
  for (TFileDescription& d : ParseFtpListing(Text, Mlsd)) AddEntry(std::make_unique<TFileDescription>(std::move(d)));
}

bool TFtpConnection::FileExists(const std::string& Name) const {
  // Answers from the last listing plus the entries added since, without asking the server. Folders
  // count as well; FolderExists tells them apart.
  return FFilesList.count(UpperKey(FtpSafeName(Name))) > 0;
}

bool TFtpConnection::FileExistsEx(const std::string& Name, Int64& Size) const {
  const auto it = FFilesList.find(UpperKey(FtpSafeName(Name)));
  if (it == FFilesList.end()) return false;
  if (it->second) Size = Int64((UInt64(it->second->nFileSizeHigh) << 32) | it->second->nFileSizeLow);
  return true;
}

bool TFtpConnection::FolderExists(const std::string& Name) const {
  const auto it = FFilesList.find(UpperKey(FtpSafeName(Name)));
  if (it == FFilesList.end()) return false;
  return !it->second || (it->second->dwFileAttributes & FTP_ATTRIBUTE_DIRECTORY);
}

void TFtpConnection::CreateFolder(const std::string& Name) {
  RequireActive();
  const std::string n = FtpSafeName(Name);
  Begin("");
  CURL* e = Easy(FConnectHandle);
  // No listing is fetched: the operation only changes into the current folder and then sends the
  // command.
  curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, FLimits.OperationTimeout);
  // After the folder changes of the URL, so that the new folder lands in the current one.
  curl_slist* cmd = curl_slist_append(nullptr, ("MKD " + n).c_str());
  curl_easy_setopt(e, CURLOPT_POSTQUOTE, cmd);
  const int code = Drive(nullptr);
  // libcurl does not copy the command list, so it may be freed only after the transfer is over,
  // and before a failure raises.
  End();
  curl_slist_free_all(cmd);
  if (code != CURLE_OK) RaiseLastError(code, false);
  auto d = std::make_unique<TFileDescription>();
  // Adds the folder by hand, so that FolderExists knows it without a new listing.
  d->RealName = n;
  d->dwFileAttributes = FTP_ATTRIBUTE_DIRECTORY;
  d->ftCreationTime = d->ftLastAccessTime = d->ftLastWriteTime = FileTimeNow();
  AddEntry(std::move(d));
}

std::string TFtpConnection::ListedName(const std::string& Name) const {
  const auto it = FFilesList.find(UpperKey(Name));
  return it == FFilesList.end() || !it->second ? Name : it->second->RealName;
}

void TFtpConnection::SetCurrentFolder(const std::string& Name) {
  RequireActive();
  const std::string n = ListedName(FtpSafeName(Name));
  const std::vector<std::string> old = FFolders;
  // Going up removes the last folder, so "a" leads back to the login folder. From there ".." is
  // pushed instead, and a second one follows it, because there is no known name left to remove.
  if (n == ".." && !FFolders.empty() && FFolders.back() != "..")
    FFolders.pop_back();
  else
    FFolders.push_back(n);
  // The listing changes into the folder first: a folder that cannot be entered leaves everything as it was.
  std::multimap<std::string, std::unique_ptr<TFileDescription>> keep;
  // UpdateFilesList empties the map before it asks the server, so the old entries are set aside
  // for the way back.
  keep.swap(FFilesList);
  try {
    UpdateFilesList();
  } catch (...) {
    FFolders = old;
    FFilesList.swap(keep);
    throw;
  }
}

std::unique_ptr<TFtpStream> TFtpConnection::CreateFileStream(const std::string& Name, DWORD Access, Int64 Size) {
  RequireActive();
  const std::string n = ListedName(FtpSafeName(Name));
  if (Access == FTP_GENERIC_READ) {
    if (!FileExists(n)) throw EInOutError("File not exists.");
    return std::make_unique<TFtpStream>(*this, Access, n, Size);
  }
  // The stream opens first; if the server refuses the file, the exception leaves no entry for it
  // in the listing.
  auto s = std::make_unique<TFtpStream>(*this, Access, n, Size);
  if (!FileExists(n)) {
    auto d = std::make_unique<TFileDescription>();
    d->RealName = n;
    d->ftCreationTime = d->ftLastAccessTime = d->ftLastWriteTime = FileTimeNow();
    d->nFileSizeHigh = DWORD(UInt64(Size) >> 32);
    d->nFileSizeLow = DWORD(Size);
    AddEntry(std::move(d));
  }
  return s;
}

// ---- TFtpStream ------------------------------------------------------------------------------------------------

TFtpStream::TFtpStream(TFtpConnection& Owner, DWORD Access, const std::string& Name, Int64)
    : FOwner(Owner), FFlags(Access) {
  FOwner.RequireActive();
  FOwner.Begin(Name);
  CURL* e = Easy(FOwner.FConnectHandle);
  if (FFlags == FTP_GENERIC_READ) {
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, TFtpTransfer::OnReceive);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  } else {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, TFtpTransfer::OnSend);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
  }
  // Open means the server took the command and the data connection stands.
  const int code = FOwner.Drive([this] { return FStarted; });
  // An empty file may end without any data call. Drive then answers CURLE_OK through FDone, and
  // the first Read gives 0.
  if (code != CURLE_OK) {
    FOwner.Finish(code);  // raises
  }
  FOwner.FOpenStream = this;
}

TFtpStream::~TFtpStream() {
  (void)Finish();  // writers call Finish and check it; here no one is left to tell
  if (FOwner.FOpenStream == this) FOwner.FOpenStream = nullptr;
}

Integer TFtpStream::Seek(Integer, Word) { return -1; }

Integer TFtpStream::Write(const void* Buffer, Integer Count) {
  if (FFlags == FTP_GENERIC_READ) throw EInOutError("Invalid direction.");
  if (FFinished || FFailed || Count <= 0) return 0;
  // The buffer is borrowed, not copied. Drive comes back only when it is used up or the transfer
  // is over, and the pointer is cleared below.
  FPending = static_cast<const Byte*>(Buffer);
  FPendingLen = size_t(Count);
  if (FPaused) {
    // Cleared before the resume, since the callback may run inside curl_easy_pause and set it
    // again.
    FPaused = false;
    curl_easy_pause(Easy(FOwner.FConnectHandle), CURLPAUSE_CONT);
  }
  int code = FOwner.Drive([this] { return FPendingLen == 0; });
  // Counts bytes that libcurl took, not bytes the server confirmed: of 100 with 30 still pending,
  // 70 are done. Only Finish learns whether the file arrived.
  const Integer done = Count - Integer(FPendingLen);
  FPending = nullptr;
  FPendingLen = 0;
  // The transfer cannot end before the end of the data is told: an end now is a failure.
  if (code == CURLE_OK && FOwner.FDone) code = CURLE_SEND_ERROR;
  if (code != CURLE_OK) {
    FFailed = true;
    FOwner.End();
    FOwner.RaiseLastError(code, true);
  }
  return done;
}

Integer TFtpStream::Read(void* Buffer, Integer Count) {
  if (FFlags != FTP_GENERIC_READ) throw EInOutError("Invalid direction.");
  if (FFailed || Count <= 0) return 0;
  // Drives the transfer only when the buffer is empty, so one call returns what is at hand, often
  // less than Count. A result of 0 means the end or a failure.
  while (FIn.size() == FInPos && FOwner.FRunning && !FOwner.FDone) {
    if (FPaused) {
      FPaused = false;
      curl_easy_pause(Easy(FOwner.FConnectHandle), CURLPAUSE_CONT);
    }
    const int code = FOwner.Drive([this] { return FIn.size() > FInPos || FPaused; });
    if (code != CURLE_OK) {
      FFailed = true;
      FOwner.End();
      FOwner.RaiseLastError(code, true);
      break;
    }
  }
  const size_t take = std::min(size_t(Count), FIn.size() - FInPos);
  std::memcpy(Buffer, FIn.data() + FInPos, take);
  FInPos += take;
  // Read bytes are only skipped by FInPos; the memory is reused once everything has been read,
  // which avoids moving the rest at each call.
  if (FInPos == FIn.size()) {
    FIn.clear();
    FInPos = 0;
  }
  return Integer(take);
}

bool TFtpStream::Finish() {
  // A second call repeats the first answer, so the destructor can call this after the writer did.
  if (FFinished) return !FFailed;
  FFinished = true;
  if (FFailed) return false;
  if (FFlags == FTP_GENERIC_READ) {
    FOwner.End();
    return true;
  }
  // Must be set before the resume: otherwise OnSend would find nothing pending, pause again, and
  // the Drive below would have no end of data to wait for.
  FEndOfData = true;
  if (FPaused) {
    FPaused = false;
    curl_easy_pause(Easy(FOwner.FConnectHandle), CURLPAUSE_CONT);
  }
  // Waits for the server's reply to the whole file.
  const int code = FOwner.Drive(nullptr);
  FOwner.End();
  if (code != CURLE_OK) {
    FFailed = true;
    FOwner.RaiseLastError(code, true);
    return false;
  }
  return true;
}

}  // namespace kw
