// The module's session client on the suite's server link: it asks the server for a session, tells it the
// wizard's job position, follows the saving reports of the server and streams the engine's log lines to it
// as zlib blocks. Every event reaches the main thread through the client's notifier.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/KWClientConnection.h"
#include "parttools/UndData.h"

namespace kw::morrowcap {

inline constexpr Word PACKET_UND_ACCOUNT = 130;
inline constexpr Word PACKET_UND_START_SAVING = 131;
inline constexpr Word PACKET_UND_FILE_SAVED = 132;
// The account figures of the client-connect confirmation and of packets 130 and 131.
inline constexpr size_t kAccountFiguresSize = 48;
inline constexpr size_t kClientConfirmationSize = 4 + kAccountFiguresSize;
inline constexpr size_t kFileSavedReportSize = 1056;
// Stream kind of the client's log: the log is the one stream this client opens.
inline constexpr Integer STREAM_KIND_CLIENT_LOG = 0;
inline constexpr Integer kLogStreamBuffer = 16374;

// Collects log text and writes it as blocks: compressed length, uncompressed length (4 bytes each, little
// endian), then the zlib-compressed text.
class TLogWriter {
 public:
  explicit TLogWriter(TOutStream* OutStream) : FOutStream(OutStream) {}
  // A text of the single byte 0xFF flushes; any other is kept, and the buffer is flushed once it holds more
  // than 65536 characters.
  [[nodiscard]] bool Write(const std::string& Text);
  // False when the block could not be compressed or written; the text stays in the buffer then.
  [[nodiscard]] bool Flush();
  static constexpr size_t kFlushSize = 65536;

 private:
  TOutStream* FOutStream;
  std::string FStr;
};

// Sends the lines of the engine log over its own out stream until it is terminated.
class TLogSender {
 public:
  explicit TLogSender(TKWClientConnection* Connection);
  ~TLogSender();
  void Start();
  void Terminate() { FTerminated = true; }
  // Waits for the thread (after Terminate).
  void WaitFor();
  bool Finished() const { return FFinished; }

 private:
  void Execute();
  TKWClientConnection* FConnection;
  std::atomic<bool> FTerminated{false}, FFinished{false};
  std::thread FThread;
};

// The items whose saving the server reports, with their ids.
class TToSaveList {
 public:
  uint32_t Add(std::string Name);
  // Removes the item with that id; false when there is none.
  [[nodiscard]] bool Remove(uint32_t ItemId);
  size_t Count() const { return FItems.size(); }

 private:
  struct TItem {
    uint32_t Id;
    std::string Name;
  };
  std::list<TItem> FItems;
  uint32_t FNextItemId = 1;
};

class TDividedeClient : public TCustomKWClient {
 public:
  explicit TDividedeClient(TMainThreadDispatcher& Dispatcher);
  ~TDividedeClient() override;

  virtual Integer ClientType() const { return 5; }
  virtual Cardinal ServerVersion() const { return 3; }

  [[nodiscard]] bool StartNewSession() { return StartSession(0); }
  [[nodiscard]] bool StartSession(int32_t SessionId);
  [[nodiscard]] bool SaveJobPostion(int32_t Code);
  void StopSaving();
  uint32_t AddToSaveList(std::string Name);
  [[nodiscard]] bool RemoveFromToSaveList(uint32_t ItemId);
  // Disconnects the client and ends the log sender.
  void Close();

  int32_t SessionId() const { return FSessionId; }
  std::array<Byte, kAccountFiguresSize> AccountFigures();
  bool SavingStopped() const { return FSavingStoped; }
  bool HasLogSender();

  // Raised on the main thread.
  std::function<void()> OnCanSaveNext, OnStartSaving, OnSavingError, OnStopSaving, OnAccountUpdate;

  Integer Connection_ClientConnected(const void* Data, Integer Size) override;
  void Connection_ClientDisconnected() override;
  Integer Connection_InStreamStart(Cardinal, Integer, Integer, const void*) override { return 0; }
  Integer Connection_InStreamRead(Cardinal, const void*, Integer) override { return 0; }
  Integer Connection_InStreamClosed(Cardinal) override { return 0; }
  Integer Connection_ProcessPacket(const TKWPacket& Packet) override;
  void Connection_Error() override {}
  void Connection_Exception() override {}

 private:
  void Raise(std::function<void()> TDividedeClient::*Event);
  void SetFigures(const Byte* Data);
  void StopSender();
  std::recursive_mutex FLock, FToSaveListLock;
  std::atomic<int32_t> FSessionId{0};
  std::array<Byte, kAccountFiguresSize> FFigures{};
  TToSaveList FToSaveList;
  std::atomic<bool> FSavingStoped{true};
  std::unique_ptr<TLogSender> FLogSender;
  std::vector<std::unique_ptr<TLogSender>> FEndedSenders;
  TUndNotifier FNotifier;
};

// The client the module's data modules use.
class TSkerrowClient : public TDividedeClient {
 public:
  using TDividedeClient::TDividedeClient;
  Integer ClientType() const override { return 2; }
  Cardinal ServerVersion() const override { return 1; }
};

}  // namespace kw::morrowcap
