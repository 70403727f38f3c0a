// An FTP session for the files saver: connect into the folder of an ftp:// address, keep an upper-cased
// listing of the current folder, create and change folders, and move a file's bytes as a stream.
// Built on libcurl's multi interface: one easy handle keeps the control connection between operations,
// and a stream's Write hands its bytes to a paused upload, so the caller pushes data as it reads it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWTypes.h"

namespace kw {

// An FTP failure; the text is the library's message, then "\r\n" and the server's last reply.
class EInOutError : public Exception {
public:
  using Exception::Exception;
};

inline constexpr DWORD FTP_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FTP_GENERIC_READ = 0x80000000;
inline constexpr DWORD FTP_GENERIC_WRITE = 0x40000000;

// One listing entry; times are FILETIME values (100 ns since 1601, UTC), 0 when the server gave none.
struct TFileDescription {
  std::string RealName;
  DWORD dwFileAttributes = 0;
  UInt64 ftCreationTime = 0;
  UInt64 ftLastAccessTime = 0;
  UInt64 ftLastWriteTime = 0;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
};

// Every byte but ASCII letters and digits as "%" and two upper-case hexadecimal digits.
std::string URLEncode(const std::string& Text);
// A name as it may be sent to a server: control characters (NUL, CR, LF and the rest below 32, and 127)
// become "_", so that a name found on a disk can never end an FTP command line early.
std::string FtpSafeName(const std::string& Name);

// The entries of a folder listing from a server: MLSD lines, or LIST lines in Unix or DOS style; "." and
// ".." are left out.
std::vector<TFileDescription> ParseFtpListing(const std::string& Text, bool Mlsd);

class TFtpStream;
struct TFtpTransfer;

// What one connection allows a server, so that none can hold the caller or fill its memory. Times are
// seconds; 0 turns a limit off.
struct TFtpLimits {
  long ConnectTimeout = 30;
  long ResponseTimeout = 60;    // the server's reply to one command
  long LowSpeedBytes = 1024;    // a transfer slower than this many bytes a second ...
  long LowSpeedTime = 60;       // ... for this long fails, a stalled one too
  long OperationTimeout = 600;  // a listing or a folder command as a whole (not a file's transfer)
  size_t MaxListingBytes = size_t(64) << 20;
  size_t MaxListingEntries = 500000;
};

// The text of a listing that passed its limits.
inline constexpr const char* kFtpListingTooLarge = "The folder listing is larger than this program accepts";

class TFtpConnection {
public:
  // Splits Address (ftp://[user[:password]@]host[:port][/path]) into host, port and path; user and
  // password come from the arguments, or from the address when neither argument is given. Raises
  // EInOutError on a malformed address.
  explicit TFtpConnection(const std::string& Address, const std::optional<std::string>& User = std::nullopt,
                          const std::optional<std::string>& Password = std::nullopt);
  ~TFtpConnection();
  TFtpConnection(const TFtpConnection&) = delete;
  TFtpConnection& operator=(const TFtpConnection&) = delete;

  // Logs in, changes into each folder of the address's path and reads the listing.
  void Open(bool Passive);
  // Marks the connection unusable; from another thread it also makes a running operation fail at once.
  void Close();
  // Taken by the operations started afterwards.
  void SetLimits(const TFtpLimits& Limits) { FLimits = Limits; }
  const TFtpLimits& Limits() const { return FLimits; }

  bool FileExists(const std::string& Name) const;
  bool FileExistsEx(const std::string& Name, Int64& Size) const;
  bool FolderExists(const std::string& Name) const;
  void CreateFolder(const std::string& Name);
  // ".." goes up. A listed folder is entered under the name the server gave it.
  void SetCurrentFolder(const std::string& Name);
  // Access FTP_GENERIC_READ opens a listed file for reading, anything else creates one for writing (a listed
  // one under the name the server gave it, so that an overwrite replaces that file).
  std::unique_ptr<TFtpStream> CreateFileStream(const std::string& Name, DWORD Access, Int64 Size);
  void UpdateFilesList();
  void ClearFilesList();

  bool Active() const { return FActive; }
  const std::string& Host() const { return FHost; }
  const std::string& Path() const { return FPath; }
  Word Port() const { return FPort; }

private:
  friend class TFtpStream;
  friend struct TFtpTransfer;

  // Starts an operation on the URL of the current folder (plus Name when not empty).
  void Begin(const std::string& Name);
  // Runs the multi handle until the operation ends, Until answers true or the connection is closed;
  // answers the operation's result (CURLE_OK while it still runs).
  int Drive(const std::function<bool()>& Until);
  void End();
  // Runs a started operation to its end and raises on failure.
  void Finish(int Code);
  void RaiseLastError(int Code, bool Silent);
  std::string ErrorText(int Code) const;
  std::string CurrentUrl(const std::string& Name) const;
  void ParseListing(const std::string& Text, bool Mlsd);
  void AddEntry(std::unique_ptr<TFileDescription> Entry);
  void RequireActive() const;
  // The name as the listing spells it, so that a name matched without regard to case also works on a
  // server that minds case.
  std::string ListedName(const std::string& Name) const;

  std::atomic<bool> FActive{false};
  std::atomic<bool> FClosing{false};
  void* FHandle = nullptr;         // CURLM*: the session
  void* FConnectHandle = nullptr;  // CURL*: keeps the control connection
  std::multimap<std::string, std::unique_ptr<TFileDescription>> FFilesList;
  std::string FHost, FPath, FUser, FPwd;
  Word FPort = 21;
  bool FPassive = true;
  bool FListWithLIST = false;  // the server refused MLSD once
  std::vector<std::string> FFolders;  // the current folder below the login folder
  // The operation now running.
  bool FRunning = false;
  bool FDone = false;
  int FDoneCode = 0;
  TFtpStream* FOpenStream = nullptr;
  std::string FLastResponse;
  char FErrorBuffer[256] = {};  // CURL_ERROR_SIZE
  std::string FBody;  // listing text
  size_t FBodyLines = 0;
  bool FListingTooLarge = false;
  TFtpLimits FLimits;
};

// A file on the server, read or written in one go from its start.
class TFtpStream : public TStream {
public:
  TFtpStream(TFtpConnection& Owner, DWORD Access, const std::string& Name, Int64 Size);
  // Finishes a written file when Finish was not called, but cannot report a failure: writers call Finish.
  // A stream goes before its connection.
  ~TFtpStream() override;

  // Short counts on failure; the owner's Active tells a lost connection.
  Integer Read(void* Buffer, Integer Count) override;
  Integer Write(const void* Buffer, Integer Count) override;
  Integer Seek(Integer Offset, Word Origin) override;  // -1
  // Ends a written file and waits for the server's answer: false when the file did not arrive whole
  // (the owner's Active then tells a lost connection). A reading stream just stops.
  [[nodiscard]] bool Finish();

private:
  friend struct TFtpTransfer;
  TFtpConnection& FOwner;
  DWORD FFlags;
  bool FFinished = false;
  bool FFailed = false;
  bool FStarted = false;       // the library asked for data or delivered some
  const Byte* FPending = nullptr;
  size_t FPendingLen = 0;
  bool FEndOfData = false;
  bool FPaused = false;
  std::string FIn;             // bytes received and not yet read
  size_t FInPos = 0;
};

}  // namespace kw
