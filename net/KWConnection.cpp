/*
 * Carries framed packets over a socket with two threads: a receiver that cuts the incoming bytes
 * into packets, and a sender that drains a queue. Outgoing payloads are compressed, then
 * enciphered or scrambled, then covered by checksums; incoming ones pass the same steps backwards.
 * Out streams split their data into packets for that queue, and the sender reports each stream
 * packet back so that a waitable stream can pace its writer. Cipher state runs on from packet to
 * packet, so both ends must process frames in the same order. Start comes after construction, and
 * the end of the receiver detaches the streams still open.
 */
#include "net/KWConnection.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#include "net/KWCrypto.h"
#include "net/KWScramble.h"

namespace kw::net {

namespace {
// Shared by the connections of the process and incremented before use, so the first id is 1;
// StreamIdOf can therefore use 0 for "not a stream packet".
std::atomic<Cardinal> OutStreamsId{0};
// Serialises creating, dropping and destroying out streams against the end of any receiver.
std::recursive_mutex StreamsDestroyLock;
}  // namespace

// ---------------------------------------------------------------------------------------------------
// Blowfish chaining
// ---------------------------------------------------------------------------------------------------

namespace {

// Returns a context the caller must free, or null when a step fails. The cipher is set first
// without a key, because Blowfish takes keys of varying length and the length must be known before
// the key is expanded. Padding is off so that whole blocks come out at exactly the size they went
// in.
EVP_CIPHER_CTX* NewBlock(const EVP_CIPHER* Cipher, const Byte* Key, Integer KeyLen, bool Encrypt) {
  static const Byte ZeroIV[8] = {};
  EVP_CIPHER_CTX* C = EVP_CIPHER_CTX_new();
  if (!C) return nullptr;
  if (EVP_CipherInit_ex2(C, Cipher, nullptr, nullptr, Encrypt ? 1 : 0, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_key_length(C, KeyLen) == 1 &&
      EVP_CipherInit_ex2(C, nullptr, Key, ZeroIV, Encrypt ? 1 : 0, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(C, 0) == 1)
    return C;
  EVP_CIPHER_CTX_free(C);
  return nullptr;
}

// Whole blocks through a keyed context; In and Out may be the same.
inline void Blocks(EVP_CIPHER_CTX* C, Byte* Out, const Byte* In, size_t Count) {
  EVP_Cipher(C, Out, In, unsigned(Count));
}

// Copying through memcpy allows unaligned buffers. The values are only XORed and stored back the
// same way, so the byte order of the host does not affect the result.
inline uint64_t Load64(const Byte* P) {
  uint64_t V;
  std::memcpy(&V, P, 8);
  return V;
}
inline void Store64(Byte* P, uint64_t V) { std::memcpy(P, &V, 8); }

}  // namespace

// OpenSSL 3 keeps Blowfish in its legacy provider: the link's own library context has it loaded.
bool TBlowfishCTS::Available() { return LinkBlowfishEcb() != nullptr; }

TBlowfishCTS::~TBlowfishCTS() {
  EVP_CIPHER_CTX_free(FEncrypt);
  EVP_CIPHER_CTX_free(FDecrypt);
  EVP_CIPHER_CTX_free(FChain);
}

// Can be called again to rekey: the old contexts go and the chain starts afresh. FKeyed turns true
// as the last step, so a failure halfway leaves an unkeyed cipher that Encode and Decode ignore.
// FChained starts at 0 to match the zero IV of the CBC context.
bool TBlowfishCTS::Init(const Byte* Key, Integer KeyLen) {
  EVP_CIPHER_CTX_free(FEncrypt);
  EVP_CIPHER_CTX_free(FDecrypt);
  EVP_CIPHER_CTX_free(FChain);
  FEncrypt = FDecrypt = FChain = nullptr;
  FKeyed = false;
  FFeedback = FChained = 0;
  const EVP_CIPHER* Ecb = LinkBlowfishEcb();
  const EVP_CIPHER* Cbc = LinkBlowfishCbc();
  if (!Ecb || !Cbc || KeyLen <= 0) return false;
  FEncrypt = NewBlock(Ecb, Key, KeyLen, true);
  FDecrypt = NewBlock(Ecb, Key, KeyLen, false);
  FChain = NewBlock(Cbc, Key, KeyLen, true);
  if (!FEncrypt || !FDecrypt || !FChain) return false;
  // The starting feedback is the encryption of eight 0xFF bytes, so it depends on the key alone
  // and both ends reach the same value without exchanging it.
  Byte F[8];
  std::memset(F, 0xFF, sizeof F);
  Blocks(FEncrypt, F, F, 8);
  FFeedback = Load64(F);
  FKeyed = true;
  return true;
}

// Handles the last 1 to 7 bytes without growing the buffer: the feedback is encrypted and its
// first bytes are XORed in, so 3 leftover bytes use K[0] to K[2]. The feedback then advances by
// all of K rather than by the ciphertext, which makes the same call serve both directions and
// keeps both ends in step.
void TBlowfishCTS::Tail(Byte* Buffer, size_t Count) {
  Byte K[8];
  Store64(K, FFeedback);
  Blocks(FEncrypt, K, K, 8);
  for (size_t i = 0; i < Count; ++i) Buffer[i] ^= K[i];
  FFeedback ^= Load64(K);
}

// C = E(P xor F) is CBC's E(Q xor D) with Q = P xor F xor D, D the block the CBC context chains on. The
// block after it needs F xor C, which is Q2 = P2 xor F once D has become C: two blocks a call, each the
// cipher's own chaining, so the provider is called half as often as block by block.
void TBlowfishCTS::EncodeBuffer(Byte* Buffer, size_t Count) {
  if (!FKeyed) return;
  // Traced for 28 bytes: the first pass takes 16, the second finds 8 more and leaves the loop with
  // i at 24, and Tail takes the last 4.
  uint64_t F = FFeedback, D = FChained;
  size_t i = 0;
  for (; i + 8 <= Count; i += 16) {
    Byte* P = Buffer + i;
    const size_t Run = i + 16 <= Count ? 16 : 8;
    Byte Q[16];
    Store64(Q, Load64(P) ^ F ^ D);
    if (Run == 16) Store64(Q + 8, Load64(P + 8) ^ F);
    Blocks(FChain, P, Q, Run);
    const uint64_t C1 = Load64(P);
    F ^= C1;
    D = C1;
    if (Run == 16) {
      const uint64_t C2 = Load64(P + 8);
      F ^= C2;
      D = C2;
    }
    if (Run == 8) {
      i += 8;
      break;
    }
  }
  // Both values outlive the call. FFeedback continues the chain in the next buffer, and FChained
  // must equal the last ciphertext block the CBC context produced, or the D cancelled out of the
  // next Q would be the wrong one.
  FFeedback = F;
  FChained = D;
  if (i < Count) Tail(Buffer + i, Count - i);
}

// The ciphertext is all there: a run of blocks is decrypted in one call, then unchained.
void TBlowfishCTS::DecodeBuffer(Byte* Buffer, size_t Count) {
  if (!FKeyed) return;
  uint64_t F = FFeedback;
  // With 4100 bytes Whole is 4096: one run fills Plain, and Tail takes the remaining 4 bytes.
  const size_t Whole = Count / 8 * 8;
  Byte Plain[4096];
  for (size_t At = 0; At < Whole; At += sizeof Plain) {
    const size_t Run = std::min(sizeof Plain, Whole - At);
    Byte* C = Buffer + At;
    Blocks(FDecrypt, Plain, C, Run);
    for (size_t k = 0; k < Run; k += 8) {
      // The ciphertext block is read before the plaintext overwrites it, because the feedback for
      // the next block needs it.
      const uint64_t Ck = Load64(C + k);
      Store64(C + k, Load64(Plain + k) ^ F);
      F ^= Ck;
    }
  }
  FFeedback = F;
  if (Whole < Count) Tail(Buffer + Whole, Count - Whole);
}

// Succeeds only when the whole zlib stream ends within Limit bytes. Out is scratch space until
// then, so its content means nothing after a false return.
bool InflateLimited(const Byte* Data, size_t Size, size_t Limit, std::vector<Byte>& Out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  Out.resize(Limit + 1);  // one byte more shows a payload that would grow past the limit
  z.next_in = const_cast<Byte*>(Data);
  z.avail_in = uInt(Size);
  z.next_out = Out.data();
  z.avail_out = uInt(Out.size());
  // Z_FINISH asks for everything in one call, so truncated input or a full output buffer gives
  // something other than Z_STREAM_END and is refused below.
  const int rc = inflate(&z, Z_FINISH);
  const size_t produced = Out.size() - z.avail_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || produced > Limit) return false;
  Out.resize(produced);
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Packet queue
// ---------------------------------------------------------------------------------------------------

void TThreadSafePacketsQueue::PutPacket(std::unique_ptr<TKWPacket>& Packet) {
  // A null packet is dropped here, so a null result from GetPacket can only mean an empty queue.
  if (!Packet) return;
  std::lock_guard<std::mutex> L(FLock);
  FItems.push_back(std::move(Packet));
}

std::unique_ptr<TKWPacket> TThreadSafePacketsQueue::GetPacket() {
  std::lock_guard<std::mutex> L(FLock);
  if (FItems.empty()) return nullptr;
  auto P = std::move(FItems.front());
  FItems.pop_front();
  return P;
}

bool TThreadSafePacketsQueue::GetEmpty() {
  std::lock_guard<std::mutex> L(FLock);
  return FItems.empty();
}

Integer TThreadSafePacketsQueue::GetCount() {
  std::lock_guard<std::mutex> L(FLock);
  return Integer(FItems.size());
}

void TThreadSafePacketsQueue::Clear() {
  std::lock_guard<std::mutex> L(FLock);
  FItems.clear();
}

// ---------------------------------------------------------------------------------------------------
// Sender
// ---------------------------------------------------------------------------------------------------

TKWConnectionPostThread::TKWConnectionPostThread(TCustomKWConnection* Owner)
    : FOwner(Owner), FSendBuffer(sizeof(TDataPacket) + MAX_PAYLOAD), FWakeUp(CreateSharedEvent(false, false)) {}

void TKWConnectionPostThread::Run() {
  if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
}

TKWConnectionPostThread::~TKWConnectionPostThread() { Stop(); }

// The packet is queued before the event is set, so a sender woken by it finds the packet.
// Ownership passes to the queue and the caller's pointer is left empty.
void TKWConnectionPostThread::PostPacket(std::unique_ptr<TKWPacket>& Packet) {
  FOutPacketsQueue.PutPacket(Packet);
  FWakeUp->SetEvent();
}

Integer TKWConnectionPostThread::PendingPacketsCount() {
  std::lock_guard<std::mutex> L(FOptionsLock);
  return FOutPacketsQueue.GetCount();
}

// Defers the new settings by the number of packets now in the queue. With 3 queued, the next three
// calls of SendPacket count the delay down to 0 and the fourth one switches. A second call before
// the switch replaces the pending settings and restarts the count.
void TKWConnectionPostThread::SetOutPacketsOptions(bool UseCompression, const std::vector<Byte>& Key) {
  std::lock_guard<std::mutex> L(FOptionsLock);
  FSwitchKeyDelay = FOutPacketsQueue.GetCount();
  FNewUseCompression = UseCompression;
  FNewCipherKey = Key;
  FSwitchKey = true;
}

// Builds one frame in FSendBuffer and sends it. The order matters to the receiver: compress first,
// since enciphered data hardly shrinks, then encipher or scramble, then take the checksums over
// the bytes as they will travel.
TErrorCode TKWConnectionPostThread::SendPacket(std::unique_ptr<TKWPacket>& Packet) {
  const size_t Size = Packet->Data.size();
  if (Size > size_t(MAX_PAYLOAD)) return ERROR_PACKET_TOO_BIG;
  Word TypeWord = Packet->Type & PACKET_TYPE_MASK;
  size_t FrameSize;
  {
    std::lock_guard<std::mutex> L(FOptionsLock);
    if (FSwitchKey) {
      if (FSwitchKeyDelay > 0) {
        --FSwitchKeyDelay;
      } else {
        FSwitchKey = false;
        FUseCompression = FNewUseCompression;
        FCipherKey = FNewCipherKey;
        // An unkeyed cipher is refused just below.
        if (!FCipherKey.empty()) (void)FOutCipher.Init(FCipherKey.data(), Integer(FCipherKey.size()));
      }
    }
    // Without a cipher nothing leaves that should leave encrypted (the sign-in's account above all).
    if (!FCipherKey.empty() && !FOutCipher.Keyed() && TypeWord != 1) return ERROR_CIPHER_UNAVAILABLE;
    Byte* Payload = FSendBuffer.data() + sizeof(TDataPacket);
    size_t Length = Size;
    bool Compressed = false;
    // Short payloads and packets marked PACKET_DONT_COMPRESS go out as they are. For a payload of
    // 1000 bytes the output limit is 999, so Z_BUF_ERROR means "not worth it" and the plain copy
    // below is used.
    if (FUseCompression && Size >= size_t(COMPRESS_MIN_PAYLOAD) && !(Packet->Type & PACKET_DONT_COMPRESS)) {
      // Room for one byte less than the payload: a result that does not shrink does not fit.
      uLongf Dest = uLongf(Size - 1);
      const int rc = compress2(Payload, &Dest, Packet->Data.data(), uLong(Size), Z_DEFAULT_COMPRESSION);
      if (rc == Z_OK) {
        Compressed = true;
        Length = Dest;
        TypeWord |= PACKET_FLAG_COMPRESSED;
      } else if (rc != Z_BUF_ERROR) {
        return ERROR_COMPRESS_FAILED;
      }
    }
    if (!Compressed && Size > 0) std::memcpy(Payload, Packet->Data.data(), Size);
    if (Length > 0) {
      // Type 1 is scrambled even when a key is set, matching the test above that lets it through
      // without a working cipher. Neither method changes the length, and an empty payload gets no
      // flag at all.
      if (!FCipherKey.empty() && TypeWord != 1) {
        FOutCipher.EncodeBuffer(Payload, Length);
        TypeWord |= PACKET_FLAG_ENCRYPTED;
      } else {
        EncodeBuffer(Payload, Length);
        TypeWord |= PACKET_FLAG_SCRAMBLED;
      }
    }
    // DataCRC, type and length are filled in first because the header checksum covers everything
    // after its own two bytes; it is patched into the start of the buffer last.
    TDataPacket H{};
    H.DataCRC = Length > 0 ? CRC32(Payload, Integer(Length)) : 0;
    H.TypeWord = TypeWord;
    H.Length = Word(Length);
    std::memcpy(FSendBuffer.data(), &H, sizeof H);
    H.HeaderCRC = CRC16(FSendBuffer.data() + 2, sizeof H - 2);
    std::memcpy(FSendBuffer.data(), &H.HeaderCRC, 2);
    FrameSize = sizeof H + Length;
    FSentBytes += FrameSize;
  }
  // The socket is written after the options lock is released, so a slow link does not hold up
  // callers that change the options or ask for the queue length.
  const TErrorCode rc = FOwner->Reader().Send(FSendBuffer.data(), Integer(FrameSize));
  if (rc == 0) FLastSent = std::chrono::steady_clock::now().time_since_epoch().count();
  return rc;
}

// The flag is set before the event, so the woken loop sees it. The join then lasts until Loop has
// also tried to send what was still queued. Calling it again, or before Run, does nothing.
void TKWConnectionPostThread::Stop() {
  if (!FThread.joinable()) return;
  FTerminated = true;
  FWakeUp->SetEvent();
  FThread.join();
}

void TKWConnectionPostThread::Execute() {
  // An exception must not leave the thread function, as that would end the process; it is handed
  // to the owner as an error instead.
  try {
    Loop();
  } catch (const std::exception& E) {
    FOwner->DoPostThreadException(E);
  }
}

namespace {
// The stream id of a stream packet, 0 for any other.
Cardinal StreamIdOf(const TKWPacket& P) {
  const Word T = P.Type & PACKET_TYPE_MASK;
  if ((T != PACKET_STREAM_DATA && T != PACKET_STREAM_END) || P.Data.size() < 4) return 0;
  Cardinal Id;
  std::memcpy(&Id, P.Data.data(), 4);
  return Id;
}
}  // namespace

// Sends queued packets one at a time and asks the owner for more when the queue runs dry.
// DoOutQueueIsEmpty decides whether the thread may sleep: a false answer brings the loop straight
// round again.
void TKWConnectionPostThread::Loop() {
  bool MaySleep = true;
  while (!FTerminated) {
    const bool WasEmpty = PendingPacketsCount() == 0;
    if (!WasEmpty) {
      std::unique_ptr<TKWPacket> P;
      bool NowEmpty;
      {
        std::lock_guard<std::mutex> L(FOptionsLock);
        P = FOutPacketsQueue.GetPacket();
        NowEmpty = FOutPacketsQueue.GetEmpty();
      }
      // The owner is asked as soon as the last packet has been taken, before it is sent, so more
      // work can be queued while that packet is on its way.
      if (NowEmpty) MaySleep = FOwner->DoOutQueueIsEmpty();
      if (P) {
        // The id is read before sending and the stream told only after success, so a waiting
        // writer is not released by a packet that failed to go out.
        const Cardinal Id = StreamIdOf(*P);
        const TErrorCode rc = SendPacket(P);
        P.reset();
        if (rc != 0) {
          FOwner->DoPostThreadError(rc);
          return;
        }
        if (Id != 0) FOwner->StreamPacketPosted(Id);
      }
    } else {
      MaySleep = FOwner->DoOutQueueIsEmpty();
    }
    // Sleeping with packets still queued would hold them up to the time-out: only an empty queue sleeps.
    if (MaySleep && FOutPacketsQueue.GetEmpty()) FWakeUp->WaitFor(10000);
  }
  // Reached after a stop request, not after a send error, which returns above. Packets queued
  // before the stop still go out, up to the first failure.
  while (auto P = FOutPacketsQueue.GetPacket()) {
    const Cardinal Id = StreamIdOf(*P);
    if (SendPacket(P) != 0) break;
    if (Id != 0) FOwner->StreamPacketPosted(Id);
  }
}

// ---------------------------------------------------------------------------------------------------
// Out stream
// ---------------------------------------------------------------------------------------------------

TKWOutStream::TKWOutStream(TCustomKWConnection* Owner, bool Waitable, bool DontCompress, Integer StreamType,
                           const void* Info, Integer InfoSize, Integer BufferSize, Cardinal StreamId)
    : FOwner(Owner), FStreamId(StreamId), FWaitable(Waitable), FDontCompress(DontCompress), FStreamType(StreamType) {
  // Thrown before anything is posted, so a refused stream leaves no start packet behind.
  if (InfoSize > MAX_OUT_STREAM_INFO) throw kw::Exception("Out Stream Info size is too big.");
  if (InfoSize < 0) InfoSize = 0;
  // At least 8 bytes leaves room for data after the 4-byte stream id, and the upper limit keeps a
  // full buffer, id included, within one frame. The id stays at the front and each data packet is
  // a copy of the buffer.
  FBufferSize = std::clamp<Integer>(BufferSize, 8, MAX_PAYLOAD);
  FBuffer.resize(size_t(FBufferSize));
  std::memcpy(FBuffer.data(), &FStreamId, 4);
  if (FWaitable) FEvent = CreateSharedEvent(false, false);
  // The start payload is the id at 0, the stream type at 4, the info length at 8 and the info from
  // 10. Info of 6 bytes makes 16 in all, and Dispatch on the other side insists on that exact sum.
  std::vector<Byte> Start(10 + size_t(InfoSize));
  std::memcpy(Start.data(), &FStreamId, 4);
  std::memcpy(Start.data() + 4, &FStreamType, 4);
  const Word N = Word(InfoSize);
  std::memcpy(Start.data() + 8, &N, 2);
  if (InfoSize > 0) std::memcpy(Start.data() + 10, Info, size_t(InfoSize));
  auto P = CreatePacket(PACKET_STREAM_START, Start.data(), Start.size());
  FOwner->PostPacket(P);
}

// Flushes, posts the end packet, and for a waitable stream blocks until the sender reports that
// packet or DropOwner releases it. FLock is let go before the wait because DropOwner needs it to
// set the event.
TKWOutStream::~TKWOutStream() {
  // A lost link is seen by the connection's owner; the stream's end below then goes nowhere either.
  (void)FlushBuffers();
  std::unique_lock<std::recursive_mutex> L(FLock);
  if (FOwner) {
    auto P = CreatePacket(PACKET_STREAM_END, &FStreamId, 4);
    FOwner->PostPacket(P);
    L.unlock();
    if (FWaitable) FEvent->WaitFor(WAIT_INFINITE);
  } else {
    L.unlock();
  }
  // Holding this lock keeps the owner alive through RemoveOutStream, since a connection being
  // destroyed must take it in DropOutStreams first. If that has already happened, FOwner is null
  // and there is nothing to remove.
  std::lock_guard<std::recursive_mutex> D(StreamsDestroyLock);
  TCustomKWConnection* Owner;
  {
    std::lock_guard<std::recursive_mutex> S(FLock);
    Owner = FOwner;
    FOwner = nullptr;
  }
  if (Owner) Owner->RemoveOutStream(this);
}

// Copies into the buffer and flushes each time it fills. With an 8-byte buffer whose position is
// 4, writing 10 bytes posts two packets with 4 data bytes each and keeps 2 for the next write or
// flush. A result below Count means the owner is gone; bytes already buffered are included in it.
Integer TKWOutStream::Write(const void* Buffer, Integer Count) {
  const auto* Src = static_cast<const Byte*>(Buffer);
  Integer Done = 0;
  while (Done < Count) {
    std::unique_lock<std::recursive_mutex> L(FLock);
    const Integer N = std::min(Count - Done, FBufferSize - FPos);
    std::memcpy(FBuffer.data() + FPos, Src + Done, size_t(N));
    FPos += N;
    Done += N;
    L.unlock();
    if (FPos == FBufferSize && !FlushBuffers()) return Done;
  }
  return Done;
}

bool TKWOutStream::FlushBuffers() {
  std::unique_lock<std::recursive_mutex> L(FLock);
  // Position 4 means that the buffer holds just the stream id, so there is nothing to send and no
  // empty data packet, which the receiver would refuse, is made.
  if (FPos <= 4) return true;
  auto P = CreatePacket(FDontCompress ? Word(PACKET_DONT_COMPRESS | PACKET_STREAM_DATA) : PACKET_STREAM_DATA,
                        FBuffer.data(), size_t(FPos));
  FPos = 4;
  if (!FOwner) return false;
  FOwner->PostPacket(P);
  if (!FWaitable) return true;
  // Waiting without the lock lets DropOwner in. The event is set both by a sent packet and by a
  // lost owner, so FOwner is looked at again to tell the two apart.
  L.unlock();
  FEvent->WaitFor(WAIT_INFINITE);
  std::lock_guard<std::recursive_mutex> L2(FLock);
  return FOwner != nullptr;
}

// Called when the connection ends. The owner is cleared before the event is set, so a writer woken
// by it finds no owner and gives up.
void TKWOutStream::DropOwner() {
  std::lock_guard<std::recursive_mutex> L(FLock);
  FOwner = nullptr;
  if (FEvent) FEvent->SetEvent();
}

void TKWOutStream::PacketSent() {
  if (FEvent) FEvent->SetEvent();
}

// ---------------------------------------------------------------------------------------------------
// Receiver
// ---------------------------------------------------------------------------------------------------

TCustomKWConnection::TCustomKWConnection(std::unique_ptr<TSocketReaderWriter> Socket, Integer WaitTimeOut)
    : FReader(std::move(Socket)), FWaitTimeOut(WaitTimeOut), FInBuffer(size_t(IN_BUFFER_SIZE)) {
  // Non-blocking, because the receive loop reads it on each pass, whether or not someone has
  // signalled.
  FGetToWork = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FOutThread = std::make_unique<TKWConnectionPostThread>(this);
}

// The receiver is joined first, then the sender, which may still send what is queued through the
// socket. Streams are detached next so their writers stop waiting, and the event descriptor is
// closed last because the sender's errors are signalled through it.
TCustomKWConnection::~TCustomKWConnection() {
  Terminate();
  WaitFor();
  StopSender();
  DropOutStreams();
  if (FGetToWork >= 0) close(FGetToWork);
}

void TCustomKWConnection::StopSender() {
  if (FOutThread) FOutThread->Stop();
}

// The sender calls virtual operations of the connection: it starts only once the object is complete.
void TCustomKWConnection::Start() {
  FOutThread->Run();
  if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
}

void TCustomKWConnection::Terminate() {
  FTerminated = true;
  GetToWork();
}

void TCustomKWConnection::WaitFor() {
  // A thread that joined itself would deadlock, so a call from the receiver returns at once.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TCustomKWConnection::PostPacket(std::unique_ptr<TKWPacket>& Packet) {
  FOutThread->PostPacket(Packet);
  GetToWork();
}

void TCustomKWConnection::GetToWork() {
  const uint64_t One = 1;
  if (FGetToWork >= 0) (void)!write(FGetToWork, &One, sizeof One);
}

// Incoming decoding switches at once, while the sender delays its own switch by the packets in its
// queue. A length of zero or less gives an empty key, which means scrambling without encryption.
void TCustomKWConnection::SetOutPacketsOptions(bool UseCompression, Integer KeyLength, const Byte* Key) {
  FUseCompression = UseCompression;
  FCipherKey.assign(Key, Key + std::max<Integer>(KeyLength, 0));
  // No Blowfish in this OpenSSL: the session ends with an error that says so, before anything is sent.
  if (!FCipherKey.empty() && !FInCipher.Init(FCipherKey.data(), Integer(FCipherKey.size())))
    DoPostThreadError(ERROR_CIPHER_UNAVAILABLE);
  FOutThread->SetOutPacketsOptions(UseCompression, FCipherKey);
}

Integer TCustomKWConnection::GetPendingOutPacketsCount() { return FOutThread->PendingPacketsCount(); }

// The caller owns the stream and the connection keeps a plain pointer, which the stream's
// destructor removes. Returns null once the receiver has begun to end, so callers must check.
std::unique_ptr<TKWOutStream> TCustomKWConnection::CreateOutStream(bool Waitable, bool DontCompress,
                                                                   Integer StreamType, const void* Info,
                                                                   Integer InfoSize, Integer BufferSize) {
  const Cardinal Id = ++OutStreamsId;
  std::lock_guard<std::recursive_mutex> D(StreamsDestroyLock);
  if (!FCanCreateOutStreams) return nullptr;
  auto S = std::make_unique<TKWOutStream>(this, Waitable, DontCompress, StreamType, Info, InfoSize, BufferSize, Id);
  std::lock_guard<std::recursive_mutex> L(FOutStreamsLock);
  FOutStreams.push_back(S.get());
  return S;
}

void TCustomKWConnection::DropOutStreams() {
  std::lock_guard<std::recursive_mutex> D(StreamsDestroyLock);
  std::lock_guard<std::recursive_mutex> L(FOutStreamsLock);
  while (!FOutStreams.empty()) {
    FOutStreams.back()->DropOwner();
    FOutStreams.pop_back();
  }
}

void TCustomKWConnection::RemoveOutStream(TKWOutStream* Stream) {
  std::lock_guard<std::recursive_mutex> L(FOutStreamsLock);
  std::erase(FOutStreams, Stream);
}

// Runs on the sender's thread. The list lock is held while the stream is signalled, so its
// destructor cannot get past RemoveOutStream and free it in the meantime.
void TCustomKWConnection::StreamPacketPosted(Cardinal StreamId) {
  std::lock_guard<std::recursive_mutex> L(FOutStreamsLock);
  for (TKWOutStream* S : FOutStreams)
    if (S->StreamId() == StreamId) {
      S->PacketSent();
      break;
    }
}

// Hands an error to the receive loop, which picks it up on its next pass and ends the session
// through DoError. The slot holds one code: a newer error replaces one not yet read.
void TCustomKWConnection::DoPostThreadError(TErrorCode Code) {
  FLastThreadError.exchange(Code);
  GetToWork();
}

void TCustomKWConnection::DoPostThreadException(const std::exception& /*E*/) {
  DoPostThreadError(ERROR_UNEXPECTED_FAILURE);
}

void TCustomKWConnection::Execute() {
  try {
    Loop();
    EndLoop();
  } catch (const std::exception& E) {
    DoHandleException(E);
    // The end step still runs, so that out streams are dropped and the owner learns the session ended.
    try {
      EndLoop();
    } catch (const std::exception& E2) {
      DoHandleException(E2);
    }
  }
  FInBufferPos = 0;
  // Set before DoEnded, so whoever is notified there already sees the connection as finished.
  FFinished = true;
  DoEnded();
}

void TCustomKWConnection::EndLoop() {
  {
    // The flag is changed under the same lock CreateOutStream holds: a stream is either registered
    // before this point and dropped below, or refused.
    std::lock_guard<std::recursive_mutex> D(StreamsDestroyLock);
    FCanCreateOutStreams = false;
  }
  DropOutStreams();
  DoFinalize();
}

// Waits for data, a wake-up or a time-out, takes in what has arrived, then gives DoSomething a
// turn. Returning ends the session, and Execute runs EndLoop afterwards on each path.
void TCustomKWConnection::Loop() {
  TErrorCode rc = DoInitialize();
  if (rc != 0) {
    DoError(rc);
    return;
  }
  bool Wait = true;
  while (!FTerminated) {
    TFiredEvent Fired = TFiredEvent::feEvent;
    if (Wait) {
      rc = FReader->WaitForData(FGetToWork, FWaitTimeOut, Fired);
    } else {
      // When DoSomething has cleared Wait the socket is merely polled. Such a pass never counts as
      // a time-out, so DoIdle is not called while there is work going on.
      Integer N = 0;
      rc = FReader->Available(N);
      Fired = N > 0 ? TFiredEvent::feSocket : TFiredEvent::feEvent;
    }
    // Checked before the result of the wait, so an error that coincides with a requested stop is
    // not reported.
    if (FTerminated) return;
    if (rc != 0) {
      DoError(rc);
      return;
    }
    // One read resets the eventfd counter, so several wake-ups collapse into one pass. It comes
    // before the work is looked at: a signal arriving later stays pending and ends the next wait.
    uint64_t Drain;
    (void)!read(FGetToWork, &Drain, sizeof Drain);
    if (Fired == TFiredEvent::feSocket) {
      Integer N = 0;
      rc = FReader->Available(N);
      // A socket that is readable but has no bytes may have been closed by the peer. That ends the
      // loop quietly, without DoError, as does ERROR_CONNECTION_CLOSED below.
      if (rc == 0 && N == 0) {
        bool Closed = false;
        rc = FReader->CheckForDisconnect(Closed);
        if (rc == 0 && Closed) return;
      }
      if (rc == 0 && N > 0) {
        // Reads no more than the free space behind a partly received packet; the rest stays in the
        // socket for the next pass.
        N = std::min(N, IN_BUFFER_SIZE - FInBufferPos);
        rc = FReader->Receive(FInBuffer.data() + FInBufferPos, N);
        if (rc == 0) {
          FInBufferPos += N;
          FReceivedBytes += uint64_t(N);
          rc = TakePackets();
        }
      }
      if (rc == ERROR_CONNECTION_CLOSED) return;
      if (rc != 0) {
        DoError(rc);
        return;
      }
    }
    rc = FLastThreadError.exchange(0);
    if (rc == 0) rc = DoSomething(Wait);
    if (rc == 0 && Fired == TFiredEvent::feTimeOut) rc = DoIdle();
    if (rc != 0) {
      DoError(rc);
      return;
    }
  }
}

// Handles each complete packet at the front of the buffer and keeps an incomplete one for the next
// read. An error leaves the buffer as it is, since the loop then ends the session.
TErrorCode TCustomKWConnection::TakePackets() {
  Byte* B = FInBuffer.data();
  while (FInBufferPos >= Integer(sizeof(TDataPacket))) {
    TDataPacket H;
    std::memcpy(&H, B, sizeof H);
    const Integer PacketSize = Integer(sizeof H) + H.Length;
    if (FInBufferPos < PacketSize) {
      // The header is checked as soon as it is complete, so a damaged length is caught now instead
      // of being waited for. The flag spares the check on later reads of the same packet.
      if (!FGotValidHeader) {
        if (CRC16(B + 2, sizeof H - 2) != H.HeaderCRC) return ERROR_BAD_PACKET_HEADER_CRC;
        FGotValidHeader = true;
      }
      return 0;
    }
    std::unique_ptr<TKWPacket> P;
    TErrorCode rc = ExtractPacket(P);
    if (rc == 0 && !P) rc = ERROR_BAD_PACKET_RECEIVED;
    if (rc == 0) rc = Dispatch(*P);
    P.reset();
    if (rc != 0) return rc;
    FGotValidHeader = false;
    // Moves the following bytes to the front, so the next header again starts at offset 0.
    std::memmove(B, B + PacketSize, size_t(FInBufferPos - PacketSize));
    FInBufferPos -= PacketSize;
  }
  return 0;
}

// Undoes SendPacket's steps in reverse: checksums, deciphering, inflating. The payload is decoded
// in place and moves the cipher's feedback on, so each frame must come through here exactly once
// and in order.
TErrorCode TCustomKWConnection::ExtractPacket(std::unique_ptr<TKWPacket>& Packet) {
  Byte* B = FInBuffer.data();
  TDataPacket H;
  std::memcpy(&H, B, sizeof H);
  if (CRC16(B + 2, sizeof H - 2) != H.HeaderCRC) return ERROR_BAD_PACKET_HEADER_CRC;
  Byte* Payload = B + sizeof H;
  const size_t Length = H.Length;
  if ((Length > 0 ? CRC32(Payload, Integer(Length)) : 0u) != H.DataCRC) return ERROR_BAD_PACKET_DATA_CRC;
  if (Length > 0) {
    if (H.TypeWord & PACKET_FLAG_ENCRYPTED) {
      if (FCipherKey.empty()) return ERROR_ENC_KEY_NOT_ASSIGNED;
      if (!FInCipher.Keyed()) return ERROR_CIPHER_UNAVAILABLE;
      FInCipher.DecodeBuffer(Payload, Length);
    } else if (H.TypeWord & PACKET_FLAG_SCRAMBLED) {
      DecodeBuffer(Payload, Length);
    }
  }
  Packet = std::make_unique<TKWPacket>();
  Packet->Type = H.TypeWord & PACKET_TYPE_MASK;
  if (Length > 0 && (H.TypeWord & PACKET_FLAG_COMPRESSED)) {
    // A payload may not inflate past the largest one a frame can carry.
    if (!InflateLimited(Payload, Length, size_t(MAX_PAYLOAD), Packet->Data)) return ERROR_DECOMPRESS_FAILED;
  } else if (Length > 0) {
    Packet->Data.assign(Payload, Payload + Length);
  }
  return 0;
}

// Sorts out the stream packets and leaves other types to DoProcessPacket. Lengths are checked
// before the fields are used: a start packet with 6 info bytes must be exactly 16 long, a data
// packet needs at least one byte after the id, and an end packet is the id alone.
TErrorCode TCustomKWConnection::Dispatch(TKWPacket& Packet) {
  const Byte* D = Packet.Data.data();
  const size_t L = Packet.Data.size();
  Cardinal Id = 0;
  if (L >= 4) std::memcpy(&Id, D, 4);
  switch (Packet.Type) {
    case PACKET_STREAM_START: {
      if (L < 10) return ERROR_BAD_STREAM_PACKET;
      Integer Type;
      Word N;
      std::memcpy(&Type, D + 4, 4);
      std::memcpy(&N, D + 8, 2);
      if (L != size_t(N) + 10) return ERROR_BAD_STREAM_PACKET;
      return DoInStreamStart(Id, Type, D + 10, N);
    }
    case PACKET_STREAM_DATA:
      if (L <= 4) return ERROR_BAD_STREAM_PACKET;
      return DoInStreamRead(Id, D + 4, Integer(L - 4));
    case PACKET_STREAM_END:
      if (L != 4) return ERROR_BAD_STREAM_PACKET;
      return DoInStreamClosed(Id);
    default:
      return DoProcessPacket(Packet);
  }
}

}  // namespace kw::net
