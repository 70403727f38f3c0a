/*
 * Drives the Blowfish cipher, the packet connection and its outgoing streams against known bytes
 * and a scripted peer. TPair joins a recording connection and a packet peer over a socket pair:
 * packets posted on the connection are read as frames at the peer, and frames sent by the peer
 * reach the recorder's handlers on the receiver's side. The handlers store packets and stream
 * events under one lock, so tests poll Count or wait for the receiver to end before they look. The
 * connection has to be started before frames can travel.
 */
#include "net/KWConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

#include "tests/net/PacketPeer.h"

using namespace kw;
using namespace kw::net;
using namespace kwtest;

namespace {

// A connection over one end of a socket pair that records what its receiver hands over.
class TRecorder : public TCustomKWConnection {
public:
  explicit TRecorder(int Fd) : TCustomKWConnection(std::make_unique<TAdoptedSocket>(Fd), 100) {}
  // The receiver calls the virtual handlers below, which use this class's members. It must
  // therefore be ended and waited for here, while the derived part still exists; in the base
  // destructor the overrides and their data would already be gone.
  ~TRecorder() override {
    Terminate();
    WaitFor();
    StopSender();
  }
  TErrorCode DoProcessPacket(TKWPacket& P) override {
    std::lock_guard L(Lock);
    // Thrown while the lock is held; the guard releases it during unwinding, so the test can still
    // use the recorder afterwards.
    if (ThrowOnPacket) throw std::runtime_error("boom");
    Packets.push_back(P);
    return 0;
  }
  TErrorCode DoInStreamStart(Cardinal Id, Integer Type, const Byte* Info, Integer N) override {
    std::lock_guard L(Lock);
    // The info bytes carry no terminating zero, so the text is built from pointer and length.
    Streams.push_back("start " + std::to_string(Id) + " " + std::to_string(Type) + " " +
                      std::string(reinterpret_cast<const char*>(Info), size_t(N)));
    return 0;
  }
  TErrorCode DoInStreamRead(Cardinal Id, const Byte* B, Integer N) override {
    std::lock_guard L(Lock);
    Streams.push_back("read " + std::to_string(Id) + " " + std::string(reinterpret_cast<const char*>(B), size_t(N)));
    return 0;
  }
  TErrorCode DoInStreamClosed(Cardinal Id) override {
    std::lock_guard L(Lock);
    Streams.push_back("closed " + std::to_string(Id));
    return 0;
  }
  void DoError(TErrorCode Code) override { Errors.push_back(Code); }
  // Takes the lock itself, and the mutex is not recursive: calling this while holding Lock would
  // deadlock. Tests poll first and lock afterwards.
  size_t Count() {
    std::lock_guard L(Lock);
    return Packets.size();
  }
  void DoHandleException(const std::exception&) override { Exceptions++; }
  void DoFinalize() override { Finalized = true; }

  std::mutex Lock;
  std::vector<TKWPacket> Packets;
  std::vector<std::string> Streams;
  std::vector<TErrorCode> Errors;
  std::atomic<int> Exceptions{0};
  std::atomic<bool> Finalized{false};
  std::atomic<bool> ThrowOnPacket{false};
};

struct TPair {
  TPair() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    Peer = std::make_unique<TPacketPeer>(sv[1]);
    Conn = std::make_unique<TRecorder>(sv[0]);
    PeerFd = sv[1];
  }
  // The connection goes first, so its threads have ended before the peer's descriptor is closed
  // and its number can be reused.
  ~TPair() {
    Conn.reset();
    close(PeerFd);
  }
  bool WaitEnd() {
    // Waits for at most 2000 * 5 ms = 10 seconds, so a receiver that hangs fails the test instead
    // of blocking the run.
    for (int i = 0; i < 2000 && !Conn->Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Conn->Finished();
  }
  void Post(Word Type, const Bytes& Data) {
    auto P = CreatePacket(Type, Data.data(), Data.size());
    Conn->PostPacket(P);
  }
  // Kept beside the peer object so that tests can shut the socket down or change its options
  // directly.
  int PeerFd;
  std::unique_ptr<TPacketPeer> Peer;
  std::unique_ptr<TRecorder> Conn;
};

Bytes Random(size_t N, unsigned Seed) {
  // A fixed seed gives the same bytes in each run, so whether they compress does not vary between
  // runs.
  std::mt19937 R(Seed);
  Bytes B(N);
  for (auto& b : B) b = Byte(R());
  return B;
}

}  // namespace

TEST(Blowfish, ChainedPacketsOfAnyLengthRoundTrip) {
  const Byte Key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  TBlowfishCTS Enc, Dec;
  ASSERT_TRUE(Enc.Init(Key, 16));
  ASSERT_TRUE(Dec.Init(Key, 16));
  std::vector<Bytes> Sent;
  // The lengths sit on both sides of one and two 8-byte blocks, and go up to the largest payload,
  // 65535. One Enc object handles them all, and Dec gets them in the same order, so state carried
  // from packet to packet stays matched on both sides.
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 100, 65535}) {
    Bytes P(n, 0x41), C = P;
    Enc.EncodeBuffer(C.data(), C.size());
    EXPECT_EQ(C.size(), n);
    // The plain text repeats one byte, so its first two blocks are equal. Without chaining their
    // encrypted forms would be equal too.
    if (n >= 16) EXPECT_NE(Bytes(C.begin(), C.begin() + 8), Bytes(C.begin() + 8, C.begin() + 16)) << "blocks chain";
    Sent.push_back(C);
  }
  size_t i = 0;
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 100, 65535}) {
    Bytes C = Sent[i++];
    Dec.DecodeBuffer(C.data(), C.size());
    EXPECT_EQ(C, Bytes(n, 0x41)) << n;
  }
}

// The cipher library's own self-test: its class name as the key, its 32-byte test vector as the text.
TEST(Blowfish, KnownAnswerOfTheServersCipherLibrary) {
  const Bytes Plain = {0x30, 0x44, 0xED, 0x6E, 0x45, 0xA4, 0x96, 0xF5, 0xF6, 0x35, 0xA2, 0xEB, 0x3D, 0x1A, 0x5D, 0xD6,
                       0xCB, 0x1D, 0x09, 0x82, 0x2D, 0xBD, 0xF5, 0x60, 0xC2, 0xB8, 0x58, 0xA1, 0x91, 0xF9, 0x81, 0xB1};
  const Bytes Cipher = {0x19, 0x71, 0xCA, 0xCD, 0x2B, 0x9C, 0x85, 0x29, 0xDA, 0x81, 0x47, 0xB7, 0xEB, 0xCE, 0x16, 0xC6,
                        0x91, 0x0E, 0x1D, 0xC8, 0x40, 0x12, 0x3E, 0x35, 0x70, 0xED, 0xBC, 0x96, 0x4C, 0x13, 0xD0, 0xB8};
  // The name is exactly 16 characters long, so the key is the text without its terminating zero.
  const auto* Key = reinterpret_cast<const Byte*>("TCipher_Blowfish");
  TBlowfishCTS E, D;
  ASSERT_TRUE(E.Init(Key, 16));
  ASSERT_TRUE(D.Init(Key, 16));
  Bytes B = Plain;
  E.EncodeBuffer(B.data(), B.size());
  EXPECT_EQ(B, Cipher);
  D.DecodeBuffer(B.data(), B.size());
  EXPECT_EQ(B, Plain);
}

TEST(PacketConnection, FramesLeaveScrambledWithTheirCRCsAndEmptyPayloadsBare) {
  TPair T;
  T.Conn->Start();
  T.Post(6, {0x00, 0x01});
  T.Post(9, {});
  TFrame F;
  ASSERT_TRUE(T.Peer->Read(F));
  // The low part is the packet type and 0x2000 marks a scrambled payload. The bytes 00 01 leave as
  // 07 89, the same pair the scramble test expects.
  EXPECT_EQ(F.Header.TypeWord, 0x2006);
  EXPECT_EQ(F.Raw, (Bytes{0x07, 0x89}));
  ASSERT_TRUE(T.Peer->Read(F));
  // With no payload there is nothing to scramble, so the type word carries no marker and the data
  // CRC is 0.
  EXPECT_EQ(F.Header.TypeWord, 9);
  EXPECT_EQ(Cardinal(F.Header.DataCRC), 0u);
  EXPECT_EQ(F.Header.Length, 0);
}

TEST(PacketConnection, CompressionOnlyFromHundredBytesAndOnlyWhenItShrinks) {
  TPair T;
  T.Conn->Start();
  // Compression is switched on without a key, so frames are compressed or scrambled but not
  // encrypted.
  T.Conn->SetOutPacketsOptions(true, 0, nullptr);
  // Each case isolates one condition: 99 zeros would shrink but are too short, 100 random bytes
  // are long enough but do not shrink, 100 zeros pass both, and bit 0x1000 in the posted type
  // forbids compression of the same 100 zeros.
  struct {
    Bytes Data;
    Word Type;
    bool Compressed;
  } Cases[] = {{Bytes(99, 0), 6, false},        {Random(100, 1), 6, false}, {Bytes(100, 0), 6, true},
               {Bytes(100, 0), 0x1006, false}, {Bytes(65535, 7), 6, true}};
  for (auto& C : Cases) T.Post(C.Type, C.Data);
  for (auto& C : Cases) {
    TFrame F;
    ASSERT_TRUE(T.Peer->Read(F));
    EXPECT_EQ((F.Header.TypeWord & 0x8000) != 0, C.Compressed) << C.Data.size();
    // The mask 0x1FFF still includes bit 0x1000, so a forgotten 0x1006 would fail this comparison
    // with 6.
    EXPECT_EQ(F.Header.TypeWord & 0x1FFF, 6) << "no do-not-compress bit on the wire";
    EXPECT_EQ(F.Payload, C.Data);
    if (C.Compressed) EXPECT_LT(F.Raw.size(), C.Data.size());
  }
}

TEST(PacketConnection, PacketsQueuedBeforeTheKeyLeaveScrambledTheNextEncrypted) {
  TPair T;
  T.Conn->Start();
  const Byte Key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  T.Post(6, {1, 2, 3});
  T.Post(6, {4, 5, 6});
  // The new options apply from this point in the queue. The two packets posted before it must
  // leave scrambled even if the sender has not yet reached them, or the peer could not tell where
  // encryption starts.
  T.Conn->SetOutPacketsOptions(false, 16, Key);
  T.Post(6, {7, 8, 9});
  T.Post(1, {10});  // type 1 is always scrambled
  TFrame F;
  for (Bytes Want : {Bytes{1, 2, 3}, Bytes{4, 5, 6}}) {
    ASSERT_TRUE(T.Peer->Read(F));
    EXPECT_EQ(F.Header.TypeWord, 0x2006);
    EXPECT_EQ(F.Payload, Want);
  }
  ASSERT_TRUE(T.Peer->SetKey(Key));
  ASSERT_TRUE(T.Peer->Read(F));
  EXPECT_EQ(F.Header.TypeWord, 0x4006);
  EXPECT_EQ(F.Payload, (Bytes{7, 8, 9}));
  ASSERT_TRUE(T.Peer->Read(F));
  EXPECT_EQ(F.Header.TypeWord, 0x2001);
  // The receive side uses the key at once.
  ASSERT_TRUE(T.Peer->Send(6, {5, 5, 5, 5, 5, 5, 5, 5, 5}));
  ASSERT_TRUE(T.Peer->Send(6, Bytes(300, 3), true));
  // Delivery happens on the receiver's side, so the test polls for up to 400 * 5 ms = 2 seconds.
  for (int i = 0; i < 400 && T.Conn->Count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard L(T.Conn->Lock);
  ASSERT_EQ(T.Conn->Packets.size(), 2u);
  EXPECT_EQ(T.Conn->Packets[0].Data, Bytes(9, 5));
  EXPECT_EQ(T.Conn->Packets[1].Data, Bytes(300, 3));
  EXPECT_EQ(T.Conn->Packets[1].Type, 6);
}

TEST(PacketConnection, ReceivedStreamPacketsAndTheirChecks) {
  TPair T;
  T.Conn->Start();
  // A stream start is a 4-byte id (5), a 4-byte type (2), a 2-byte info length (3) and then the
  // info, with the low byte first: 4 + 4 + 2 + 3 = 13 bytes.
  Bytes Start = {5, 0, 0, 0, 2, 0, 0, 0, 3, 0, 'a', 'b', 'c'};
  ASSERT_TRUE(T.Peer->Send(3, Start));
  ASSERT_TRUE(T.Peer->Send(4, {5, 0, 0, 0, 'x', 'y'}));
  ASSERT_TRUE(T.Peer->Send(5, {5, 0, 0, 0}));
  ASSERT_TRUE(T.Peer->Send(5, {5, 0, 0, 0, 0}));  // one byte too many
  ASSERT_TRUE(T.WaitEnd());
  // The three valid packets were delivered in order before the fourth ended the receiver.
  EXPECT_EQ(T.Conn->Streams, (std::vector<std::string>{"start 5 2 abc", "read 5 xy", "closed 5"}));
  EXPECT_EQ(T.Conn->Errors, (std::vector<TErrorCode>{ERROR_BAD_STREAM_PACKET}));
  EXPECT_TRUE(T.Conn->Finalized);
}

TEST(PacketConnection, BrokenFramesEndTheReceiverWithTheirCode) {
  // 70000 zeros deflate to a small frame that is valid by itself; the limit of 65535 is exceeded
  // only on inflating. Scrambling is applied after deflating, so the receiver has to undo the two
  // in reverse.
  Bytes Big = Deflated(Bytes(70000, 0));
  kw::net::EncodeBuffer(Big.data(), Big.size());
  Bytes Header = MakeFrame(0x2006, Bytes(20, 1));
  // Turns the high byte 0x20 into 0x30 without renewing the header CRC. Just 12 bytes are sent,
  // the 10-byte header and 2 of 20 payload bytes, so the error must come without waiting for the
  // rest.
  Header[7] ^= 0x10;  // the type word of a frame whose payload has not arrived
  // The first case sets a data CRC on an empty payload and then recomputes the header CRC over the
  // 8 bytes behind it, so the header passes and the data CRC alone is wrong.
  struct {
    const char* Name;
    Bytes Wire;
    TErrorCode Code;
  } Cases[] = {
      {"empty payload with a data CRC", [] { Bytes F = MakeFrame(6, {}); F[2] = 1;
         kw::net::TDataPacket H; std::memcpy(&H, F.data(), 10); H.HeaderCRC = CRC16(F.data() + 2, 8);
         std::memcpy(F.data(), &H, 2); return F; }(), ERROR_BAD_PACKET_DATA_CRC},
      {"payload CRC", MakeFrame(0x2006, Scrambled({1, 2}), true), ERROR_BAD_PACKET_DATA_CRC},
      {"header CRC of an incomplete frame", Bytes(Header.begin(), Header.begin() + 12), ERROR_BAD_PACKET_HEADER_CRC},
      {"encrypted before a key", MakeFrame(0x4006, {1, 2, 3}), ERROR_ENC_KEY_NOT_ASSIGNED},
      {"inflates past the largest payload", MakeFrame(0xA006, Big), ERROR_DECOMPRESS_FAILED},
      {"not zlib", MakeFrame(0xA006, Scrambled({1, 2, 3, 4})), ERROR_DECOMPRESS_FAILED},
      {"stream start of 9 bytes", MakeFrame(0x2003, Scrambled(Bytes(9, 0))), ERROR_BAD_STREAM_PACKET},
      {"stream start info length", MakeFrame(0x2003, Scrambled({1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 'a'})),
       ERROR_BAD_STREAM_PACKET},
      {"stream data of 4 bytes", MakeFrame(0x2004, Scrambled({1, 0, 0, 0})), ERROR_BAD_STREAM_PACKET},
  };
  // A broken frame ends its receiver for good, so each case gets a new pair.
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TPair T;
    T.Conn->Start();
    ASSERT_TRUE(T.Peer->SendRaw(C.Wire));
    ASSERT_TRUE(T.WaitEnd());
    EXPECT_EQ(T.Conn->Errors, (std::vector<TErrorCode>{C.Code}));
    EXPECT_TRUE(T.Conn->Packets.empty());
  }
}

TEST(PacketConnection, PeerClosingEndsQuietlyAndRefusesNewOutStreams) {
  TPair T;
  T.Conn->Start();
  shutdown(T.PeerFd, SHUT_RDWR);
  ASSERT_TRUE(T.WaitEnd());
  EXPECT_TRUE(T.Conn->Errors.empty());
  EXPECT_TRUE(T.Conn->Finalized);
  EXPECT_EQ(T.Conn->CreateOutStream(false, false, 1, nullptr, 0, 100), nullptr);
}

TEST(PacketConnection, AnExceptionInAHandlerStillFinalises) {
  TPair T;
  // Set before the receiver starts, so the first packet already meets it.
  T.Conn->ThrowOnPacket = true;
  T.Conn->Start();
  ASSERT_TRUE(T.Peer->Send(6, {1}));
  ASSERT_TRUE(T.WaitEnd());
  EXPECT_EQ(T.Conn->Exceptions, 1);
  EXPECT_TRUE(T.Conn->Finalized);
}

TEST(PacketConnection, OversizedPacketEndsWithItsCode) {
  TPair T;
  T.Conn->Start();
  // One byte more than the largest payload. The fault is on the sending side, yet it must end the
  // receiver as well, or WaitEnd would time out.
  T.Post(6, Bytes(65536, 1));
  ASSERT_TRUE(T.WaitEnd());
  EXPECT_EQ(T.Conn->Errors, (std::vector<TErrorCode>{ERROR_PACKET_TOO_BIG}));
}

TEST(OutStream, ChunksStartAndEndOnTheWire) {
  TPair T;
  T.Conn->Start();
  {
    auto S = T.Conn->CreateOutStream(false, true, 7, "inf", 3, 2);
    ASSERT_NE(S, nullptr);
    // A size of 2 was asked for and 8 is the result. A full data packet has 8 payload bytes, 4 for
    // the stream id and 4 of data, so ten characters leave as 4 + 4 + 2.
    EXPECT_EQ(S->BufferSize(), 8);
    EXPECT_EQ(S->Write("abcdefghij", 10), 10);
  }
  // One start, three data packets and one end; the end follows from S being destroyed at the close
  // of the block above.
  std::vector<TFrame> Frames(5);
  for (auto& F : Frames) ASSERT_TRUE(T.Peer->Read(F));
  Cardinal Id;
  // The connection picks the id, so the test takes it from the start packet and expects the same
  // one in the data packets.
  std::memcpy(&Id, Frames[0].Payload.data(), 4);
  EXPECT_EQ(Frames[0].Type(), 3);
  EXPECT_EQ(Bytes(Frames[0].Payload.begin() + 4, Frames[0].Payload.end()),
            (Bytes{7, 0, 0, 0, 3, 0, 'i', 'n', 'f'}));
  const char* Chunks[] = {"abcd", "efgh", "ij"};
  for (int i = 0; i < 3; ++i) {
    auto& F = Frames[size_t(i) + 1];
    EXPECT_EQ(F.Type(), 4);
    EXPECT_EQ(std::memcmp(F.Payload.data(), &Id, 4), 0);
    EXPECT_EQ(std::string(F.Payload.begin() + 4, F.Payload.end()), Chunks[i]);
  }
  EXPECT_EQ(Frames[4].Type(), 5);
  EXPECT_EQ(Frames[4].Payload.size(), 4u);
  try {
    // The fixed part of a start packet takes 10 bytes: 65526 + 10 = 65536 is one too many, while
    // the 65525 used below fills a payload of 65535 exactly.
    std::string Info(65526, 'i');
    T.Conn->CreateOutStream(false, false, 1, Info.data(), Integer(Info.size()), 100);
    FAIL();
  } catch (const kw::Exception& E) {
    EXPECT_STREQ(E.what(), "Out Stream Info size is too big.");
  }
  std::string Info(65525, 'i');
  EXPECT_NE(T.Conn->CreateOutStream(false, false, 1, Info.data(), Integer(Info.size()), 100), nullptr);
}

TEST(OutStream, WaitableWriterReturnsShortWhenTheReceiverEnds) {
  TPair T;
  // A small receive buffer at the peer fills early, so the sender blocks long before the 64 MiB
  // are through.
  int Small = 4096;
  setsockopt(T.PeerFd, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
  T.Conn->Start();
  auto S = T.Conn->CreateOutStream(true, true, 1, nullptr, 0, 65535);
  ASSERT_NE(S, nullptr);
  // Nobody reads the peer's end, so the sender blocks and the writer waits for its chunk.
  auto Writer = std::async(std::launch::async, [&] {
    Bytes B(64 << 20, 1);
    return S->Write(B.data(), Integer(B.size()));
  });
  // A timeout is the wanted result here: the writer must still be waiting, or the shutdown below
  // would have nobody to wake.
  EXPECT_EQ(Writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  shutdown(T.PeerFd, SHUT_RDWR);
  ASSERT_EQ(Writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The short count tells the caller that the stream ended before the whole buffer was taken.
  EXPECT_LT(Writer.get(), 64 << 20);
  // The chain is true only if flush, write and flush again all succeed, so one refusal anywhere is
  // enough on an ended connection.
  EXPECT_FALSE(S->FlushBuffers() && S->Write("x", 1) == 1 && S->FlushBuffers());
  S.reset();
}

TEST(PacketConnection, BothDirectionsUnderLoadFromSeveralPostingThreads) {
  TPair T;
  T.Conn->Start();
  const Byte Key[16] = {3};
  // Set before the first packet is posted, so the peer can have its key at once and no scrambled
  // frames come first.
  T.Conn->SetOutPacketsOptions(true, 16, Key);
  ASSERT_TRUE(T.Peer->SetKey(Key));
  constexpr int Threads = 3, PerThread = 1500;
  std::vector<std::thread> Posters;
  for (int t = 0; t < Threads; ++t)
    Posters.emplace_back([&, t] {
      // The type names the posting thread, and length and content follow from i. Sizes run from 0
      // to 699, mixing empty packets with ones below and above the compression limit.
      for (int i = 0; i < PerThread; ++i) T.Post(Word(100 + t), Bytes(size_t(i % 700), Byte(i)));
    });
  std::thread Sender([&] {
    for (int i = 0; i < 3000; ++i) (void)T.Peer->Send(6, Bytes(size_t(i % 500 + 1), Byte(i)), i % 3 == 0);
  });
  // Counts the frames seen per type, starting at 0. Threads may interleave freely, but the n-th
  // frame of one type must be that thread's n-th packet.
  std::map<Word, int> Next;
  int Bad = 0;
  for (int n = 0; n < Threads * PerThread; ++n) {
    TFrame F;
    ASSERT_TRUE(T.Peer->Read(F));
    const int i = Next[F.Type()]++;
    // Mismatches are counted instead of asserted, so reading goes on and the threads are joined
    // before the result is checked.
    if (F.Payload != Bytes(size_t(i % 700), Byte(i))) ++Bad;
  }
  for (auto& P : Posters) P.join();
  Sender.join();
  EXPECT_EQ(Bad, 0) << "each thread's packets arrive whole and in its order";
  for (int i = 0; i < 2000 && T.Conn->Count() < 3000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard L(T.Conn->Lock);
  ASSERT_EQ(T.Conn->Packets.size(), 3000u);
  // One thread sent these, so the whole sequence must be in order. Lengths run from 1 to 500.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(T.Conn->Packets[size_t(i)].Data, Bytes(size_t(i % 500 + 1), Byte(i))) << i;
  EXPECT_TRUE(T.Conn->Errors.empty());
}
