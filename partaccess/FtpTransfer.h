// FTP transfer of undo files (listing, download, upload) over libcurl. Every transfer asks the server for
// TLS (AUTH TLS, then protected data connections) and goes on in plain text only when the server offers
// none; a server that offers TLS must show a certificate that verifies against the system's authorities
// (or the file named by SSL_CERT_FILE), else the transfer fails rather than fall back to plain text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kw::tessivar {

// Server, port, folder and login named by an FTP folder URL and the caller's credentials.
struct TFtpLocation {
  std::string sServer;
  uint16_t iPort = 21;
  std::string sFolder;  // path as given (escapes kept), always ending with "/"
  std::string sUser;
  std::string sPassword;
};

// The password used with the "anonymous" login when neither the URL nor the caller names a user.
// Comes from the profile setting "FtpDefaultPassword"; this is its default.
constexpr const char* kDefaultFtpPassword = "user@kwyn.local";
void SetDefaultFtpPassword(const std::string& sPassword);
std::string DefaultFtpPassword();

// How long a server may hold a transfer: one slower than iLowSpeedBytes a second for iLowSpeedTime
// seconds, or one longer than iTotalTime seconds in all, fails with kFtpTooSlowText. The library takes
// them from the profile settings "FtpLowSpeedLimit", "FtpLowSpeedTime" and "FtpTimeout"; these are
// their defaults.
struct TFtpTimeouts {
  long iConnectTime = 30;
  long iLowSpeedBytes = 1024;
  long iLowSpeedTime = 30;
  long iTotalTime = 1800;
};
constexpr const char* kFtpTooSlowText = "The FTP server is too slow or does not answer";
void SetFtpTimeouts(const TFtpTimeouts& oTimeouts);
TFtpTimeouts FtpTimeouts();

// Splits a folder URL. False (and oOut untouched) when the URL is empty or cannot be parsed.
bool SplitFtpUrl(const char* pUrl, const char* pUser, const char* pPassword, TFtpLocation& oOut);

// What a server may send at most. A listing of names: 4 MiB holds some 100,000 undo-file names. A
// download: the caller's cap (an undo file: its header sector and at most 1 GiB of sectors). A transfer
// that would pass its cap fails with kFtpTooLargeText and nothing of it is kept.
constexpr size_t kMaxFtpListingBytes = size_t(4) << 20;
constexpr const char* kFtpTooLargeText = "The server sent more than the library accepts";

// Names matching "*.undo" in the folder, in the server's order. False with a message when the server
// cannot be reached, the login is refused, the folder cannot be entered or the listing passes iMaxBytes.
bool FtpListUndoFiles(const TFtpLocation& oWhere, std::vector<std::string>& oNames, std::string& sError,
                      size_t iMaxBytes = kMaxFtpListingBytes);
// Downloads one file of the folder into memory; a file above iMaxBytes is refused.
bool FtpDownloadFile(const TFtpLocation& oWhere, const std::string& sName, std::vector<uint8_t>& oData,
                     std::string& sError, uint64_t iMaxBytes);
// Uploads bytes as a new file of the folder (passive mode, as every transfer here); every step is checked.
bool FtpUploadFile(const TFtpLocation& oWhere, const std::string& sName, const uint8_t* pData, size_t iSize,
                   std::string& sError);

}  // namespace kw::tessivar
