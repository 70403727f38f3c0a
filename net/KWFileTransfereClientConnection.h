// Remote storage through the signed-in session: a current folder with a cached listing, folder change and
// creation, existence queries, free space and files written or read as 64-bit streams. Requests, replies
// and data chunks travel in one pair of session streams of type -1.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/KWErrors.h"
#include "engine/foundation/KWUtils.h"
#include "net/KWConnection.h"

namespace kw::net {

inline constexpr Integer STREAM_TYPE_FILE_TRANSFERE_CONNECTION = -1;
inline constexpr Integer FTC_OUT_STREAM_BUFFER = 32754;
inline constexpr Integer FTC_MAX_CHUNK = 32751;
inline constexpr Cardinal FTC_MAX_PREREAD = 131072;
inline constexpr Integer FTC_MAX_OPEN_FILES = 128;

enum TFTCRequest : Byte {
  FTC_LIST = 10,
  FTC_CREATE_DIR = 14,
  FTC_CHANGE_DIR = 15,
  FTC_OPEN_FILE = 18,
  FTC_CLOSE_FILE = 19,
  FTC_READ_CREDIT = 20,
  FTC_STREAM_ERROR = 22,
  FTC_DISK_INFO = 23,
  FTC_SET_PATH = 25,
  FTC_CHANGES = 26
};

#pragma pack(push, 1)
struct TFileOpenRequest {
  Byte StreamId;
  Byte OpenMode;
  Byte WriteFlags;
  UInt64 StartPosition;
  Cardinal PreReadCount;
  Word NameLength;
};
static_assert(sizeof(TFileOpenRequest) == 17);

struct TFileOpenResponse {
  Cardinal Result;
  UInt64 StartPosition;
  UInt64 FileSize;
  FILETIME LastWrite;
};
static_assert(sizeof(TFileOpenResponse) == 28);

struct TListFileEntryHeader {
  Cardinal Attributes;
  FILETIME CreationTime, LastAccessTime, LastWriteTime;
  UInt64 FileSize;
  Word NameLength;
};
static_assert(sizeof(TListFileEntryHeader) == 38);
#pragma pack(pop)

struct TListFileEntry {
  Cardinal Attributes = 0;
  FILETIME CreationTime{}, LastAccessTime{}, LastWriteTime{};
  UInt64 FileSize = 0;
  std::u16string Name;
};

enum class TFTChange : Byte { chSubItems = 0, chItemDeleted = 1, chItemCreated = 2, chLastAccess = 3, chLastWrite = 4,
                             chFileSize = 5 };

// A change the server reported: the item's folder (names from the storage root), the kind, and the entry
// with what the record carried (its name is the item's).
struct TQueuedChange {
  std::vector<std::u16string> Path;
  TFTChange Kind = TFTChange::chSubItems;
  TListFileEntry Entry;
};

// The records of a change message; a node or record that does not fit into the bytes left ends the parse
// (the changes before it are kept), as does nesting deeper than any folder tree the server keeps.
std::vector<TQueuedChange> ParseChanges(const Byte* Data, size_t Size);

// The entries of a listing reply after its result; an entry whose name runs past the reply ends the
// listing there (the entries before it are kept).
std::vector<TListFileEntry> ParseListing(const Byte* Data, size_t Size);

class EFTCException : public kw::Exception {
public:
  EFTCException(const std::string& Message, TErrorCode Code) : kw::Exception(Message), ErrorCode(Code) {}
  TErrorCode ErrorCode;
};

enum class TKWFTCStreamMode : Byte { smRead = 0, smWrite = 1 };

class TKWFileTransfereClientConnection;

class TKWFTCStream {
public:
  TKWFTCStream(TKWFileTransfereClientConnection* Owner, TKWFTCStreamMode Mode, Byte Id, Int64 Pos, Int64 Size);
  ~TKWFTCStream();
  Int64 Read64(void* Buffer, Int64 Count);
  Int64 Write64(const void* Buffer, Int64 Count);
  Int64 Seek64(Int64 Offset, int Origin);  // only offset 0: 1 current, 2 end
  [[nodiscard]] bool CloseGracefully();
  Byte Id() const { return FId; }
  Int64 FileSize() const { return FFileSize; }
  Int64 Position() const { return FFilePos; }

private:
  friend class TKWFileTransfereClientConnection;
  Integer InternalRead64(Byte* Buffer, Integer Count);
  void DataAvailable(const Byte* Data, Integer Count);  // under FTCStreamsLock
  void StreamClosed(bool WithError);
  void OwnerLeave();
  TKWFileTransfereClientConnection* FOwner;
  Int64 FFileSize, FFilePos;
  TKWFTCStreamMode FMode;
  Byte FId;
  PSharedEvent FEvent;
  Byte* FReadBuffer = nullptr;
  Integer FReadBufferSize = 0;
  std::vector<Byte> FReadCache;
  bool FClosed = false, FClosedWithError = false;
};

class TKWFileTransfereClientConnection {
public:
  // Bound to a session thread; OnLeave runs once when the object goes while still bound.
  TKWFileTransfereClientConnection(std::recursive_mutex& FTCLock, std::function<void()> OnLeave,
                                   TCustomKWConnection* Thread);
  ~TKWFileTransfereClientConnection();
  TKWFileTransfereClientConnection(const TKWFileTransfereClientConnection&) = delete;
  TKWFileTransfereClientConnection& operator=(const TKWFileTransfereClientConnection&) = delete;

  [[nodiscard]] TErrorCode Open(bool WantNotifications);
  bool GetActive();
  [[nodiscard]] TErrorCode CheckConnection();
  bool ChangeDir(const std::u16string& Name);
  bool SetCurrentPath(const std::u16string& Path);
  std::u16string NavigateToFile(const std::u16string& Name);
  [[nodiscard]] bool CreateDir(const std::u16string& Name);
  bool DirExists(const std::u16string& Name);
  bool FileExists(const std::u16string& Name);
  bool FileExistsEx(const std::u16string& Name, Int64& Size);
  Int64 GetFreeSpaceOnServer();
  bool UpdateItemsList();
  // FailIfExists: a file at the name stays and the open fails with 40133 (nothing is ever replaced unasked).
  std::unique_ptr<TKWFTCStream> OpenFile_Write(const std::u16string& Name, bool CreateIfNotExists, Int64 StartPosition,
                                               bool FailIfExists = false);
  // An existing file of the current folder read from its start; raises EFTCException when it cannot be opened.
  std::unique_ptr<TKWFTCStream> OpenFile_Read(const std::u16string& Name);
  [[nodiscard]] TErrorCode FileOpen(const std::u16string& Name, Cardinal PreReadCount, Int64 StartPosition, bool FailIfExists,
                      bool CreateIfNotExists, TKWFTCStreamMode Mode, std::unique_ptr<TKWFTCStream>& Stream,
                      Int64& Size, FILETIME& LastWrite);
  [[noreturn]] void RaiseErrorException(TErrorCode Code);
  TErrorCode LastError() const { return FLastError; }
  // The changes the server pushed since the last call (only when opened with notifications).
  std::vector<TQueuedChange> TakeChanges();
  uint64_t ChangeBytes() const { return FChangeBytes.load(); }
  std::u16string CurPath();
  std::vector<TListFileEntry> Items();

  // Called by the session thread under FTCLock.
  [[nodiscard]] TErrorCode InStreamStart(Integer StreamType, const Byte* Info, Integer InfoSize);
  [[nodiscard]] TErrorCode InStreamRead(const Byte* Buffer, Integer Count);
  void InStreamClosed();
  TErrorCode DoBackgroundWork(bool& Wait);

private:
  friend class TKWFTCStream;
  struct TRequestRecord {
    Byte Code = 0;
    bool Done = false;
    std::vector<Byte> Response;
  };
  struct TPendingWrite {
    Byte Id;
    PSharedEvent Event;
  };
  [[nodiscard]] TErrorCode PostRequest(Byte Code, const void* Data, size_t Size, std::shared_ptr<TRequestRecord> Record);
  // The reply's payload, or 40035 when the session goes first.
  [[nodiscard]] TErrorCode SendRequest(Byte Code, const void* Data, size_t Size, std::vector<Byte>& Response);
  // A request whose reply starts with a result: 0, the server's result (kept as the last error) or a
  // transport failure (raised).
  bool ResultRequest(Byte Code, const void* Data, size_t Size, std::vector<Byte>* Response = nullptr);
  [[nodiscard]] TErrorCode WriteFramed(Byte Code, const void* Data, size_t Size);
  [[nodiscard]] TErrorCode PostDataStreamChunk(Byte Id, const Byte* Data, Integer Count);
  [[nodiscard]] TErrorCode Stream_WriteReq(Byte Id, const Byte* Data, Integer Count, const PSharedEvent& Event);
  void Stream_ReadReq(Byte Id, Cardinal Count);
  void Stream_Leave(Byte Id, bool Graceful);
  void CloseStream(Byte Id, bool WithError);
  void StreamsCloseHard();
  void ItemCreatedLocally(const std::u16string& Name, Cardinal Attributes, bool IntoList);
  const TListFileEntry* Find(const std::u16string& Name);
  [[nodiscard]] TErrorCode ParseReceived();

  std::recursive_mutex& FFTCLock;
  std::function<void()> FOnLeave;
  TCustomKWConnection* FThread;
  std::unique_ptr<TKWOutStream> FOutStream;
  std::recursive_mutex FOutStreamLock;
  std::vector<Byte> FReceiveBuffer;
  std::deque<std::shared_ptr<TRequestRecord>> FRequests;
  std::mutex FStateLock;  // with FState: replies, the server's stream, the session going
  std::condition_variable FState;
  bool FConnected = false;
  bool FSessionGone = false;
  TErrorCode FLastError = 0;
  Integer FLastStreamId = 0;
  std::map<Byte, TKWFTCStream*> FStreams;  // open files (none until the open succeeded)
  std::deque<TPendingWrite> FPendingWrites;
  std::recursive_mutex FCurPathLock;
  std::u16string FCurPath;
  std::vector<TListFileEntry> FItems;
  bool FWantNotifications = false;
  std::mutex ChangesLock;
  std::vector<TQueuedChange> FChanges;
  std::atomic<uint64_t> FChangeBytes{0};
};

}  // namespace kw::net
