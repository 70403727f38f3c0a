// FTP transfer of undo files (listing, download, upload) over libcurl.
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

// Splits a folder URL. False (and oOut untouched) when the URL is empty or cannot be parsed.
bool SplitFtpUrl(const char* pUrl, const char* pUser, const char* pPassword, TFtpLocation& oOut);

// Names matching "*.undo" in the folder, in the server's order. False with a message when the server
// cannot be reached, the login is refused or the folder cannot be entered.
bool FtpListUndoFiles(const TFtpLocation& oWhere, std::vector<std::string>& oNames, std::string& sError);
// Downloads one file of the folder into memory.
bool FtpDownloadFile(const TFtpLocation& oWhere, const std::string& sName, std::vector<uint8_t>& oData,
                     std::string& sError);
// Uploads bytes as a new file of the folder; every step is checked.
bool FtpUploadFile(const TFtpLocation& oWhere, const std::string& sName, const uint8_t* pData, size_t iSize,
                   std::string& sError);

}  // namespace kw::tessivar
