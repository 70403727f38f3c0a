// The packet layer of the server link: one connected socket becomes a two-way stream of framed packets. A
// receiver thread reads, checks and decodes frames and hands them to virtual operations; a sender thread
// compresses, encrypts or scrambles and writes the queued packets; out streams cut data into stream packets.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/foundation/KWErrors.h"
#include "engine/foundation/KWUtils.h"
#include "net/KWClientConnection.h"
#include "net/KWSockets.h"

struct evp_cipher_ctx_st;

namespace kw::net {

inline constexpr Word PACKET_TYPE_MASK = 0x0FFF;
inline constexpr Word PACKET_DONT_COMPRESS = 0x1000;
inline constexpr Word PACKET_FLAG_SCRAMBLED = 0x2000;
inline constexpr Word PACKET_FLAG_ENCRYPTED = 0x4000;
inline constexpr Word PACKET_FLAG_COMPRESSED = 0x8000;
inline constexpr Word PACKET_STREAM_START = 3;
inline constexpr Word PACKET_STREAM_DATA = 4;
inline constexpr Word PACKET_STREAM_END = 5;

inline constexpr Integer MAX_PAYLOAD = 65535;
inline constexpr Integer IN_BUFFER_SIZE = 65561;
inline constexpr Integer MAX_OUT_STREAM_INFO = 65525;
inline constexpr Integer COMPRESS_MIN_PAYLOAD = 100;

#pragma pack(push, 1)
struct TDataPacket {
  Word HeaderCRC;
  Cardinal DataCRC;
  Word TypeWord;
  Word Length;
};
#pragma pack(pop)
static_assert(sizeof(TDataPacket) == 10);

// Blowfish with the chaining the server speaks: whole 8-byte blocks run a "double CBC" (C = E(P xor F),
// then F := C xor F), a tail of n < 8 bytes is xored with K = E(F) and then F := K xor F. There is no
// padding and no IV beyond F = E(FF..FF) at keying, so any payload length keeps its size and the
// feedback F runs on from one packet to the next of the same direction. The block cipher is OpenSSL's
// EVP Blowfish from its legacy provider; the chaining is ours.
class TBlowfishCTS {
public:
  TBlowfishCTS() = default;
  ~TBlowfishCTS();
  TBlowfishCTS(const TBlowfishCTS&) = delete;
  TBlowfishCTS& operator=(const TBlowfishCTS&) = delete;
  // False, and the cipher unkeyed, when OpenSSL offers no Blowfish (its legacy provider is missing).
  [[nodiscard]] bool Init(const Byte* Key, Integer KeyLen);
  bool Keyed() const { return FKeyed; }
  // Both leave the buffer as it is while the cipher is unkeyed.
  void EncodeBuffer(Byte* Buffer, size_t Count);
  void DecodeBuffer(Byte* Buffer, size_t Count);
  // OpenSSL's legacy provider could be loaded: Blowfish is there to use.
  static bool Available();

private:
  void Tail(Byte* Buffer, size_t Count);
  evp_cipher_ctx_st* FEncrypt = nullptr;
  evp_cipher_ctx_st* FDecrypt = nullptr;
  evp_cipher_ctx_st* FChain = nullptr;  // CBC, encrypting: the whole blocks two at a time
  uint64_t FFeedback = 0;  // the 8 feedback bytes as they lie in memory
  uint64_t FChained = 0;   // the block FChain chains on: the last one it encrypted
  bool FKeyed = false;
};

class TThreadSafePacketsQueue {
public:
  // Takes the packet; none is ignored.
  void PutPacket(std::unique_ptr<TKWPacket>& Packet);
  std::unique_ptr<TKWPacket> GetPacket();
  bool GetEmpty();
  Integer GetCount();
  void Clear();

private:
  std::mutex FLock;
  std::deque<std::unique_ptr<TKWPacket>> FItems;
};

class TCustomKWConnection;

// The sender: compresses, encrypts or scrambles, frames and writes queued packets in order.
class TKWConnectionPostThread {
public:
  explicit TKWConnectionPostThread(TCustomKWConnection* Owner);
  ~TKWConnectionPostThread();
  // Starts the thread; packets posted before wait in the queue.
  void Run();
  void PostPacket(std::unique_ptr<TKWPacket>& Packet);
  Integer PendingPacketsCount();
  // The packets queued now still leave under the old options; the next one under these.
  void SetOutPacketsOptions(bool UseCompression, const std::vector<Byte>& Key);
  [[nodiscard]] TErrorCode SendPacket(std::unique_ptr<TKWPacket>& Packet);
  // Terminates, wakes and waits; queued packets are still sent.
  void Stop();
  uint64_t SentBytes() const { return FSentBytes.load(); }
  // When the last frame was written whole (the sender's creation before the first).
  std::chrono::steady_clock::time_point LastSent() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(FLastSent.load()));
  }

private:
  void Execute();
  void Loop();
  TCustomKWConnection* FOwner;
  std::mutex FOptionsLock;
  std::vector<Byte> FSendBuffer;
  TBlowfishCTS FOutCipher;
  std::vector<Byte> FCipherKey;
  bool FUseCompression = false;
  std::atomic<uint64_t> FSentBytes{0};
  std::atomic<std::chrono::steady_clock::rep> FLastSent{std::chrono::steady_clock::now().time_since_epoch().count()};
  TThreadSafePacketsQueue FOutPacketsQueue;
  PSharedEvent FWakeUp;
  std::vector<Byte> FNewCipherKey;
  bool FNewUseCompression = false;
  Integer FSwitchKeyDelay = 0;
  bool FSwitchKey = false;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};

// An out stream of a connection: data cut into type-4 chunks after a type-3 start, ended by type 5.
class TKWOutStream final : public TOutStream {
public:
  TKWOutStream(TCustomKWConnection* Owner, bool Waitable, bool DontCompress, Integer StreamType, const void* Info,
               Integer InfoSize, Integer BufferSize, Cardinal StreamId);
  ~TKWOutStream() override;
  Integer Write(const void* Buffer, Integer Count) override;
  [[nodiscard]] bool FlushBuffers() override;
  void DropOwner();
  void PacketSent();
  Cardinal StreamId() const { return FStreamId; }
  Integer BufferSize() const { return FBufferSize; }

private:
  // Posts under the stream's lock; false (packet dropped) once the owner is gone.
  bool PostAndWait(std::unique_ptr<TKWPacket> Packet);
  std::recursive_mutex FLock;
  TCustomKWConnection* FOwner;
  Cardinal FStreamId;
  bool FWaitable;
  bool FDontCompress;
  Integer FStreamType;
  PSharedEvent FEvent;
  std::vector<Byte> FBuffer;
  Integer FBufferSize;
  Integer FPos = 4;
};

// The receiver: owns the socket and the sender; descendants give meaning to packet types above 5.
class TCustomKWConnection {
public:
  TCustomKWConnection(std::unique_ptr<TSocketReaderWriter> Socket, Integer WaitTimeOut);
  virtual ~TCustomKWConnection();
  TCustomKWConnection(const TCustomKWConnection&) = delete;
  TCustomKWConnection& operator=(const TCustomKWConnection&) = delete;

  // Starts the sender and the receiver threads.
  void Start();
  // Instead of Start: runs the receiver on the calling thread until it ends, for a peer that has written
  // everything and closed its side (the frame fuzzer's, which would otherwise pay two threads an input).
  void RunReceiverHere() { Execute(); }
  // Asks the receiver to end and wakes it; WaitFor joins it (never from the receiver itself).
  virtual void Terminate();
  void WaitFor();
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }

  void PostPacket(std::unique_ptr<TKWPacket>& Packet);
  void GetToWork();
  void SetOutPacketsOptions(bool UseCompression, Integer KeyLength, const Byte* Key);
  Integer GetPendingOutPacketsCount();
  // None once the receiver has ended. The caller owns the stream.
  std::unique_ptr<TKWOutStream> CreateOutStream(bool Waitable, bool DontCompress, Integer StreamType,
                                                const void* Info, Integer InfoSize, Integer BufferSize);
  void DropOutStreams();
  void StreamPacketPosted(Cardinal StreamId);
  void DoPostThreadError(TErrorCode Code);
  uint64_t ReceivedBytes() const { return FReceivedBytes.load(); }
  uint64_t SentBytes() const { return FOutThread ? FOutThread->SentBytes() : 0; }
  std::chrono::steady_clock::time_point LastSent() const { return FOutThread->LastSent(); }
  TSocketReaderWriter& Reader() { return *FReader; }

  virtual TErrorCode DoInitialize() { return 0; }
  virtual TErrorCode DoProcessPacket(TKWPacket& /*Packet*/) { return 0; }
  virtual TErrorCode DoSomething(bool& Wait) {
    Wait = true;
    return 0;
  }
  virtual TErrorCode DoIdle() { return 0; }
  virtual void DoFinalize() {}
  virtual void DoError(TErrorCode /*Code*/) {}
  virtual void DoHandleException(const std::exception& /*E*/) {}
  virtual TErrorCode DoInStreamStart(Cardinal /*StreamId*/, Integer /*StreamType*/, const Byte* /*Info*/,
                                     Integer /*InfoSize*/) {
    return 0;
  }
  virtual TErrorCode DoInStreamRead(Cardinal /*StreamId*/, const Byte* /*Buffer*/, Integer /*Count*/) { return 0; }
  virtual TErrorCode DoInStreamClosed(Cardinal /*StreamId*/) { return 0; }
  virtual void DoPostThreadException(const std::exception& E);
  virtual bool DoOutQueueIsEmpty() { return true; }
  // The receiver's last step, on its thread, once nothing of it runs any more.
  virtual void DoEnded() {}

protected:
  // Stops and frees the sender; descendants call it first in their destructor so that the sender never
  // calls into a half-destroyed object.
  void StopSender();

private:
  friend class TKWOutStream;
  void Execute();
  void Loop();
  void EndLoop();
  [[nodiscard]] TErrorCode TakePackets();
  [[nodiscard]] TErrorCode ExtractPacket(std::unique_ptr<TKWPacket>& Packet);
  [[nodiscard]] TErrorCode Dispatch(TKWPacket& Packet);
  void RemoveOutStream(TKWOutStream* Stream);

  int FGetToWork = -1;  // eventfd
  std::unique_ptr<TSocketReaderWriter> FReader;
  Integer FWaitTimeOut;
  std::vector<Byte> FInBuffer;
  Integer FInBufferPos = 0;
  bool FGotValidHeader = false;
  bool FUseCompression = false;
  std::vector<Byte> FCipherKey;
  TBlowfishCTS FInCipher;
  std::unique_ptr<TKWConnectionPostThread> FOutThread;
  std::atomic<uint64_t> FReceivedBytes{0};
  std::recursive_mutex FOutStreamsLock;
  std::vector<TKWOutStream*> FOutStreams;
  bool FCanCreateOutStreams = true;
  std::atomic<TErrorCode> FLastThreadError{0};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::thread FThread;
};

// Inflates a zlib stream; false when it is broken or would give more than Limit bytes.
bool InflateLimited(const Byte* Data, size_t Size, size_t Limit, std::vector<Byte>& Out);

}  // namespace kw::net
