/*
 * Moves undo files to and from an FTP folder, with a fresh libcurl session for each call.
 * SplitFtpUrl turns a folder URL and optional credentials into a TFtpLocation; listing, download
 * and upload build their URL from it, set the login and block the calling thread until the
 * transfer ends. Received bytes gather in a capped collector, and the caller gets them only after
 * the whole transfer succeeded. The default password and the timeouts are process-wide, share one
 * lock and are handed out as copies, so a change reaches only later splits and sessions.
 */
#include "partaccess/FtpTransfer.h"

#include <curl/curl.h>
#include <fnmatch.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace kw::tessivar {

namespace {

std::mutex g_oPasswordLock;
std::string g_sDefaultPassword = kDefaultFtpPassword;
TFtpTimeouts g_oTimeouts;

struct TCurlDeleter {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
  void operator()(CURLU* p) const { curl_url_cleanup(p); }
};
using TCurl = std::unique_ptr<CURL, TCurlDeleter>;
using TCurlUrl = std::unique_ptr<CURLU, TCurlDeleter>;

// Copies one part of a parsed URL. A missing part and a libcurl failure both come back as an empty
// string. The text belongs to libcurl's allocator and must be released with curl_free, not free or
// delete.
std::string UrlPart(CURLU* u, CURLUPart iPart, unsigned iFlags) {
  char* p = nullptr;
  if (curl_url_get(u, iPart, &p, iFlags) != CURLUE_OK || !p) return {};
  std::string s(p);
  curl_free(p);
  return s;
}

TCurl NewSession() {
  // Global setup must run once and complete before the first handle exists, also when two threads
  // open their first sessions together.
  static std::once_flag s_oInit;
  std::call_once(s_oInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  TCurl c(curl_easy_init());
  if (!c) return c;
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
  // several threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  // A stalled or dripping server, or one that stops answering, must not hold the caller.
  const TFtpTimeouts t = FtpTimeouts();
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, t.iConnectTime);
  curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, t.iLowSpeedBytes);
  curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, t.iLowSpeedTime);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, t.iTotalTime);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "ftp");
  // TLS where the server offers it; the certificate is verified (libcurl's default) whenever TLS is used.
  curl_easy_setopt(c.get(), CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
  // secure_getenv answers null in a process running with raised privileges, so the environment
  // cannot replace the certificate authorities there.
  if (const char* pCa = secure_getenv("SSL_CERT_FILE"); pCa && *pCa) curl_easy_setopt(c.get(), CURLOPT_CAINFO, pCa);
  return c;
}

std::string FolderUrl(const TFtpLocation& w) {
  const bool bV6 = w.sServer.find(':') != std::string::npos;
  std::string s = "ftp://" + (bV6 ? "[" + w.sServer + "]" : w.sServer) + ":" + std::to_string(w.iPort);
  if (w.sFolder.empty() || w.sFolder[0] != '/') s += '/';
  return s + w.sFolder;
}

// Only the name is escaped ("a b.undo" becomes "a%20b.undo"), so a slash in it cannot add a folder
// level. The folder already carries its escapes, and escaping it again would change its meaning.
std::string FileUrl(CURL* c, const TFtpLocation& w, const std::string& sName) {
  char* p = curl_easy_escape(c, sName.c_str(), int(sName.size()));
  std::string s = FolderUrl(w) + (p ? p : "");
  curl_free(p);
  return s;
}

// The login travels as options rather than inside the URL, so characters such as "@" or ":" in it
// need no escaping.
void SetLogin(CURL* c, const TFtpLocation& w) {
  curl_easy_setopt(c, CURLOPT_USERNAME, w.sUser.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, w.sPassword.c_str());
}

// The message of a failed transfer, by the step that failed.
std::string StepError(CURLcode r, const char* pTransferText) {
  switch (r) {
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
      return "Cannot initialize the Internet Connection";
    case CURLE_REMOTE_ACCESS_DENIED:
      return "Cannot change the Remote directory";
    case CURLE_UPLOAD_FAILED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_FTP_COULDNT_RETR_FILE:
    case CURLE_REMOTE_DISK_FULL:
      return pTransferText;
    case CURLE_OPERATION_TIMEDOUT:
      return kFtpTooSlowText;
    // Everything not listed reads as a failed connection, a refused login and a failed TLS
    // handshake included.
    default:
      return "Cannot connect to the FTP server";
  }
}

// The bytes of a transfer, up to a cap; a write past it stops the transfer.
struct TCollector {
  std::vector<uint8_t> oBody;
  uint64_t iMax = 0;
  bool bTooLarge = false;
};

size_t CollectBytes(char* p, size_t s, size_t n, void* pUser) {
  auto* c = static_cast<TCollector*>(pUser);
  const size_t k = s * n;
  // The body never outgrows iMax, so the subtraction cannot wrap, whereas adding k to the size
  // could. With a cap of 10 and 8 bytes held, a chunk of 2 fits and a chunk of 3 stops the
  // transfer without storing any of it.
  if (k > c->iMax - c->oBody.size()) {
    c->bTooLarge = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  c->oBody.insert(c->oBody.end(), p, p + k);
  return k;
}

// Reads into the collector; false with a message by the failed step.
bool Collect(CURL* c, TCollector& oOut, const char* pTransferText, std::string& sError) {
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &oOut);
  // A size the server announces is checked before anything is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<uint64_t>(oOut.iMax, INT64_MAX)));
  const CURLcode r = curl_easy_perform(c);
  if (r == CURLE_OK) return true;
  // Drops the part that arrived before the failure.
  oOut.oBody.clear();
  // The flag is tested before the code is translated: a stop by CollectBytes arrives as
  // CURLE_WRITE_ERROR, which StepError would report with the general transfer text.
  sError = oOut.bTooLarge || r == CURLE_FILESIZE_EXCEEDED ? kFtpTooLargeText : StepError(r, pTransferText);
  return false;
}

struct TUploadCursor {
  const uint8_t* p;
  size_t iLeft;
};

size_t FeedBytes(char* pOut, size_t s, size_t n, void* pUser) {
  auto* c = static_cast<TUploadCursor*>(pUser);
  // Once nothing is left k is 0, which libcurl takes as the end of the data.
  const size_t k = std::min(s * n, c->iLeft);
  std::memcpy(pOut, c->p, k);
  c->p += k;
  c->iLeft -= k;
  return k;
}

}  // namespace

void SetDefaultFtpPassword(const std::string& s) {
  std::lock_guard<std::mutex> g(g_oPasswordLock);
  g_sDefaultPassword = s;
}

std::string DefaultFtpPassword() {
  std::lock_guard<std::mutex> g(g_oPasswordLock);
  return g_sDefaultPassword;
}

void SetFtpTimeouts(const TFtpTimeouts& o) {
  std::lock_guard<std::mutex> g(g_oPasswordLock);
  g_oTimeouts = o;
}

TFtpTimeouts FtpTimeouts() {
  std::lock_guard<std::mutex> g(g_oPasswordLock);
  return g_oTimeouts;
}

// Works on a local TFtpLocation and moves it out at the very end, so each failing return leaves
// oOut as it was.
bool SplitFtpUrl(const char* pUrl, const char* pUser, const char* pPassword, TFtpLocation& oOut) {
  if (!pUrl || !*pUrl) return false;
  std::string sUrl(pUrl);
  const bool bEndsWithSeparator = sUrl.back() == '/' || sUrl.back() == '\\';
  std::replace(sUrl.begin(), sUrl.end(), '\\', '/');
  TCurlUrl u(curl_url());
  if (!u) return false;
  if (curl_url_set(u.get(), CURLUPART_URL, sUrl.c_str(), CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  TFtpLocation w;
  w.sServer = UrlPart(u.get(), CURLUPART_HOST, 0);
  // libcurl returns an IPv6 host in brackets; it is stored bare because FolderUrl puts them back.
  if (w.sServer.size() > 2 && w.sServer.front() == '[' && w.sServer.back() == ']')
    w.sServer = w.sServer.substr(1, w.sServer.size() - 2);
  // Without a port in the URL this flag yields the scheme's usual one, 21 for ftp. The text stays
  // empty for a scheme without a known port, and 21 is used then too. libcurl has already checked
  // the digits, so stoul gets a valid number.
  const std::string sPort = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  w.iPort = sPort.empty() ? 21 : uint16_t(std::stoul(sPort));
  const std::string sUrlUser = UrlPart(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  // A user in the URL overrides the caller's login as a whole: the password also comes from the
  // URL, even when it is empty there.
  if (!sUrlUser.empty()) {
    w.sUser = sUrlUser;
    w.sPassword = UrlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  } else {
    w.sUser = pUser ? pUser : "";
    w.sPassword = pPassword ? pPassword : "";
    // Without any user name the login is anonymous, and a password the caller passed is replaced
    // by the default one.
    if (w.sUser.empty()) {
      w.sUser = "anonymous";
      w.sPassword = DefaultFtpPassword();
    }
  }
  w.sFolder = UrlPart(u.get(), CURLUPART_PATH, 0);
  if (w.sFolder.empty()) w.sFolder.assign(1, '/');
  if (!bEndsWithSeparator && w.sFolder.back() != '/') w.sFolder.push_back('/');
  oOut = std::move(w);
  return true;
}

bool FtpListUndoFiles(const TFtpLocation& w, std::vector<std::string>& oNames, std::string& sError,
                      size_t iMaxBytes) {
  oNames.clear();
  TCurl c = NewSession();
  if (!c) {
    sError = "Cannot initialize the Internet Connection";
    return false;
  }
  const std::string sUrl = FolderUrl(w);
  curl_easy_setopt(c.get(), CURLOPT_URL, sUrl.c_str());
  SetLogin(c.get(), w);
  // Asks for bare names (NLST) instead of the detailed listing, whose layout differs between
  // servers.
  curl_easy_setopt(c.get(), CURLOPT_DIRLISTONLY, 1L);
  TCollector oBody;
  oBody.iMax = iMaxBytes;
  if (!Collect(c.get(), oBody, "Cannot change the Remote directory", sError)) return false;
  const std::string sBody(oBody.oBody.begin(), oBody.oBody.end());
  size_t iPos = 0;
  while (iPos < sBody.size()) {
    size_t iEnd = sBody.find('\n', iPos);
    // The last line may lack its line end and still counts.
    if (iEnd == std::string::npos) iEnd = sBody.size();
    std::string sLine = sBody.substr(iPos, iEnd - iPos);
    iPos = iEnd + 1;
    if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
    const size_t iSlash = sLine.rfind('/');  // some servers answer NLST with paths
    if (iSlash != std::string::npos) sLine.erase(0, iSlash + 1);
    // The match ignores case, so "A.UNDO" is listed as well, with its spelling kept for the later
    // download.
    if (!sLine.empty() && fnmatch("*.undo", sLine.c_str(), FNM_CASEFOLD) == 0) oNames.push_back(sLine);
  }
  return true;
}

bool FtpDownloadFile(const TFtpLocation& w, const std::string& sName, std::vector<uint8_t>& oData,
                     std::string& sError, uint64_t iMaxBytes) {
  oData.clear();
  TCurl c = NewSession();
  if (!c) {
    sError = "Cannot initialize the Internet Connection";
    return false;
  }
  const std::string sUrl = FileUrl(c.get(), w, sName);
  curl_easy_setopt(c.get(), CURLOPT_URL, sUrl.c_str());
  SetLogin(c.get(), w);
  // Binary mode: a text transfer could convert line ends and damage the sectors.
  curl_easy_setopt(c.get(), CURLOPT_TRANSFERTEXT, 0L);
  TCollector oBody;
  oBody.iMax = iMaxBytes;
  if (!Collect(c.get(), oBody, "Cannot read the Undo file", sError)) return false;
  oData = std::move(oBody.oBody);
  return true;
}

bool FtpUploadFile(const TFtpLocation& w, const std::string& sName, const uint8_t* pData, size_t iSize,
                   std::string& sError) {
  TCurl c = NewSession();
  if (!c) {
    sError = "Cannot initialize the Internet Connection";
    return false;
  }
  // The cursor only borrows pData, which must stay valid until curl_easy_perform returns.
  TUploadCursor oCursor{pData, iSize};
  const std::string sUrl = FileUrl(c.get(), w, sName);
  curl_easy_setopt(c.get(), CURLOPT_URL, sUrl.c_str());
  SetLogin(c.get(), w);
  curl_easy_setopt(c.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TRANSFERTEXT, 0L);
  // Passive mode like the other transfers: on an active data connection this libcurl (7.88) sends the
  // bytes without TLS although the server was asked for protected data (PROT P).
  curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, FeedBytes);
  curl_easy_setopt(c.get(), CURLOPT_READDATA, &oCursor);
  curl_easy_setopt(c.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(iSize));
  const CURLcode r = curl_easy_perform(c.get());
  // A transfer that reports success but left bytes unsent is treated as a failed upload.
  if (r != CURLE_OK || oCursor.iLeft != 0) {
    sError = StepError(r == CURLE_OK ? CURLE_UPLOAD_FAILED : r, "Cannot write to the Undo File.");
    return false;
  }
  return true;
}

}  // namespace kw::tessivar
