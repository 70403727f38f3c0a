// What the recovery job uses of the server link: packets, out streams, the module's connection and the
// client base that receives the connection's callbacks. The server link implements the connection; the
// job sees it only through these classes.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/foundation/KWErrors.h"
#include "engine/foundation/KWTypes.h"

namespace kw {

namespace net {
class TKWFileTransfereClientConnection;
}

// Packet types of the engine client (the low 12 bits of a packet id).
inline constexpr Word PACKET_CLIENT_CONNECT = 7;
inline constexpr Word PACKET_CLIENT_DISCONNECT = 8;
inline constexpr Word PACKET_JOB_POSITION = 129;
inline constexpr Word PACKET_GET_WEIGHTS = 130;
inline constexpr Word PACKET_LOGICAL_WEIGHTS = 131;
inline constexpr Word PACKET_PHYSICAL_WEIGHTS = 132;
inline constexpr Word PACKET_TOSAVE_LIST_ABANDONED = 134;

// Stream kinds of the job's out streams and of the server's save log.
inline constexpr Integer STREAM_KIND_SESSION_PART = 1;
inline constexpr Integer STREAM_KIND_TOSAVE_LIST = 2;
inline constexpr Integer STREAM_KIND_SAVE_LOG = 3;
inline constexpr Integer STREAM_KIND_SAVE_LOG_REPLY = 4;

struct TKWPacket {
  Word Type = 0;
  std::vector<Byte> Data;
};

// A packet with a copy of the payload.
std::unique_ptr<TKWPacket> CreatePacket(Word Type, const void* Data, size_t Size);

// A stream to the server, sent in chunks; destroying it ends the stream.
class TOutStream {
public:
  virtual ~TOutStream() = default;
  // Buffers Count bytes, sending full chunks; the bytes taken.
  virtual Integer Write(const void* Buffer, Integer Count) = 0;
  // Sends the buffered chunk (and waits for it when opened with wait-per-chunk).
  [[nodiscard]] virtual bool FlushBuffers() = 0;
};

class TCustomKWClient;

// The module's connection to the server.
class TKWClientConnection {
public:
  virtual ~TKWClientConnection() = default;
  // The login succeeded.
  virtual bool GetAuthenticated() const = 0;
  // The server confirmed the module's client-connect request.
  virtual bool GetClientConnected() const = 0;
  // Queues a packet; false without a running connection.
  [[nodiscard]] virtual bool PostPacket(std::unique_ptr<TKWPacket> Packet) = 0;
  // An out stream, or none when not connected.
  virtual std::unique_ptr<TOutStream> CreateOutStream(bool WaitPerChunk, bool DoNotCompress, Integer BufferSize,
                                                      const void* Info, Integer InfoSize, Integer Kind) = 0;
  // The client-connect request (packet 7) and the client-disconnect request (packet 8).
  [[nodiscard]] virtual bool SendClientConnect(Integer ClientType, const void* Data, Integer DataSize) = 0;
  virtual void SendClientDisconnect() = 0;
  // The client whose callbacks the receiver thread calls; none detaches.
  virtual void SetClient(TCustomKWClient* Client) = 0;
  // The session's remote storage, for a saving to it: 0, or 40034 without a connected client (40104 when
  // the session has one already). The caller opens it and frees it.
  [[nodiscard]] virtual TErrorCode OpenFTConnection(std::unique_ptr<net::TKWFileTransfereClientConnection>& /*FTC*/) {
    return ERROR_NOT_CONNECTED;
  }
};

// The receiving end of the connection: the receiver thread calls these.
class TCustomKWClient {
public:
  explicit TCustomKWClient(TKWClientConnection* Connection = nullptr);
  virtual ~TCustomKWClient();
  TCustomKWClient(const TCustomKWClient&) = delete;
  TCustomKWClient& operator=(const TCustomKWClient&) = delete;

  void SetConnection(TKWClientConnection* Connection);
  TKWClientConnection* GetConnection() const { return FConnection; }
  void LockConnection() { FConnectionLock.lock(); }
  void UnlockConnection() { FConnectionLock.unlock(); }

  // Sends the client-connect request with the session data; false without a connection.
  bool DoClientConnect(Integer ClientType, const void* Data, Integer DataSize);
  // Sends the client-disconnect request and runs Connection_ClientDisconnected.
  void DoClientDisconnect();
  bool IsAuthenticated();
  bool IsClientConnected();

  virtual Integer Connection_ClientConnected(const void* Data, Integer Size) = 0;
  virtual void Connection_ClientDisconnected() = 0;
  virtual Integer Connection_InStreamStart(Cardinal StreamId, Integer Kind, Integer InfoSize, const void* Info) = 0;
  virtual Integer Connection_InStreamRead(Cardinal StreamId, const void* Data, Integer Size) = 0;
  virtual Integer Connection_InStreamClosed(Cardinal StreamId) = 0;
  virtual Integer Connection_ProcessPacket(const TKWPacket& Packet) = 0;
  virtual void Connection_Error() = 0;
  virtual void Connection_Exception() = 0;
  virtual void Connection_OutQueueIsEmpty() {}
  // Asked on the receiver thread while connected: the session stays open however long the client has
  // nothing to send (a saving waiting on a slow source).
  [[nodiscard]] virtual bool Connection_KeepAlive() { return false; }

protected:
  std::recursive_mutex FConnectionLock;
  TKWClientConnection* FConnection = nullptr;
};

}  // namespace kw
