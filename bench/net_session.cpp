// The server link on loopback: session parts streamed to a server that signs the client in, and recovered
// files saved to its remote storage, beside a plain TCP copy of the same bytes; MB/s and the ratio. First the
// link's cipher alone beside OpenSSL's own Blowfish CBC loop (and its EVP form when a provider offers it).
//   bench_net_session [stream MB, default 100] [saved MB, default 1024] [compression 0/1, default 1]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "bench/BenchRounds.h"

#include "tests/net/RemoteStoragePeer.h"

using namespace kw;
using namespace kw::net;
using namespace kwtest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }

// Data that compresses about as well as session parts: words and counters with some noise.
std::vector<Byte> SampleData(size_t Size) {
  std::vector<Byte> B(Size);
  // The fixed seed makes the buffer the same on every run, so figures from different runs are
  // taken on the same bytes.
  std::mt19937 R(1);
  for (size_t i = 0; i < Size; i += 4) {
    // Of each 64 bytes the first 16 are random and the other 48 repeat a counter that changes
    // every 4096 bytes. At i = 8200, i % 64 is 8, so the word is noise; at i = 8224 it is 32, so
    // the word is 8224 / 4096 = 2.
    const Cardinal V = (i % 64 < 16) ? Cardinal(R()) : Cardinal(i / 4096);
    // The copy is cut to what is left, so a Size that is not a multiple of 4 does not write past
    // the end.
    std::memcpy(B.data() + i, &V, std::min<size_t>(4, Size - i));
  }
  return B;
}

// Plain TCP over loopback: the same bytes through one connection to a reading thread.
double PlainCopy(const std::vector<Byte>& Data, size_t Total) {
  // Declared before the server, because the handler thread adds to it by reference for as long as
  // the server lives.
  std::atomic<size_t> Got{0};
  TLoopbackServer Server([&](int Fd) {
    std::vector<char> B(1 << 16);
    for (;;) {
      const ssize_t n = recv(Fd, B.data(), B.size(), 0);
      if (n <= 0) break;
      Got += size_t(n);
    }
  });
  const int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(Server.Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(Fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const auto Start = Clock::now();
  for (size_t Sent = 0; Sent < Total; Sent += Data.size()) WriteAll(Fd, Data.data(), std::min(Data.size(), Total - Sent));
  // Closing the sending side lets the reader's recv answer 0 once the data is drained, which ends
  // its loop. The wait that follows keeps the clock running until the reader has counted all of
  // Total, not just until the last write was taken into the socket buffers.
  shutdown(Fd, SHUT_WR);
  while (Got < Total) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double S = Seconds(Start);
  close(Fd);
  return double(Total) / 1e6 / S;
}

// One signed-in client link to a loopback server whose handler plays the other side. The member
// order matters: Conn is built on Dispatcher, and the server must exist before the constructor
// body asks for its port. Destruction runs the other way, so Conn goes first and Dispatcher last.
// Whatever a handler captures by reference has to be declared before the TBench.
struct TBench {
  explicit TBench(bool Compress, std::function<void(int)> Handler) : Server(std::move(Handler)), Conn(Dispatcher) {
    Conn.SetHost("127.0.0.1");
    Conn.SetPort(Server.Port());
    Conn.SetAutoProxy(false);
    Conn.SetUseCompression(Compress);
    Conn.Open();
    // Each step waits for its state by running the dispatcher on this thread: first the sign-in,
    // then the client connect, which is not requested until the first wait is over.
    Dispatcher.RunUntil([&] { return Conn.GetAuthenticated(); });
    Conn.ClientConnect(12, 4, nullptr, 0);
    Dispatcher.RunUntil([&] { return Conn.GetClientConnected(); });
  }
  // Runs Call on a second thread while this one keeps the dispatcher going, then hands back its
  // result or rethrows its exception. Blocking calls on the link go through here so that the
  // dispatcher is not left standing meanwhile.
  template <class F>
  auto Off(F Call) {
    // The async policy is needed: a deferred call would not start until get(), and wait_for would
    // never report it ready.
    auto Fut = std::async(std::launch::async, Call);
    Dispatcher.RunUntil([&] { return Fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 3600000);
    return Fut.get();
  }
  TTestDispatcher Dispatcher;
  TLoopbackServer Server;
  TKWCommonClientConnection Conn;
};

// Streams Total bytes as one session part and answers MB/s. The handler runs in the server and
// reports back through the two atomics alone.
double StreamParts(const std::vector<Byte>& Data, size_t Total, bool Compress) {
  std::atomic<size_t> Got{0};
  std::atomic<bool> Ended{false};
  TBench B(Compress, [&](int Fd) {
    TPacketPeer P(Fd);
    TFrame Hello, F;
    TKWAuthenticationPacket A;
    if (!P.AnswerHello(Hello) || !P.AnswerSignIn(A)) return;
    while (P.Read(F)) {
      if (F.Type() == 7 && !P.Send(7, {1, 0, 0, 0})) return;
      // The first 4 payload bytes of a type 4 frame are left out of the count, so a payload of
      // 1004 bytes adds 1000. Got can then be compared with Total directly.
      if (F.Type() == 4) Got += F.Payload.size() - 4;
      // Frames are handled in order on one thread, so every type 4 frame read before this one is
      // already counted when Ended turns true.
      if (F.Type() == 5) Ended = true;
    }
  });
  const auto Start = Clock::now();
  B.Off([&] {
    auto S = B.Conn.CreateOutStream(true, false, 65535, nullptr, 0, STREAM_KIND_SESSION_PART);
    for (size_t Sent = 0; Sent < Total; Sent += Data.size())
      S->Write(Data.data(), Integer(std::min(Data.size(), Total - Sent)));
    return 0;
  });
  while (!Ended) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // Taken after the type 5 frame has arrived, so data still under way when the last Write returned
  // is part of the time.
  const double Sec = Seconds(Start);
  if (Got != Total) std::fprintf(stderr, "stream lost bytes: %zu of %zu\n", Got.load(), Total);
  B.Conn.Close();
  return double(Total) / 1e6 / Sec;
}

// Writes 16 MiB files one after another to a storage peer that serves a temporary folder. With the
// default 1024 MB that makes 64 files, f0.bin to f63.bin, each from 16 writes of the 1 MiB buffer.
double SaveFiles(const std::vector<Byte>& Data, size_t Total, bool Compress) {
  // The process number in the name keeps two runs at the same time out of each other's folder.
  const fs::path Root = fs::temp_directory_path() / ("bench-remote-" + std::to_string(getpid()));
  fs::create_directories(Root);
  TBench B(Compress, [&](int Fd) {
    TPacketPeer P(Fd);
    TRemoteStoragePeer S(P, Root);
    S.Serve();
  });
  std::unique_ptr<TKWFileTransfereClientConnection> FTC;
  if (const TErrorCode E = B.Conn.OpenFTConnection(FTC)) {
    std::printf("no storage connection: error %d\n", int(E));
    B.Conn.Close();
    fs::remove_all(Root);
    return 0;
  }
  B.Off([&] { return FTC->Open(false); });
  const size_t FileSize = 16 << 20;
  // The clock starts after the storage connection is open, so its setup does not count.
  const auto Start = Clock::now();
  const bool Saved = B.Off([&] {
    for (size_t Done = 0, n = 0; Done < Total; Done += FileSize, ++n) {
      auto F = FTC->OpenFile_Write(Utf8ToWide("f" + std::to_string(n) + ".bin"), true, 0);
      for (size_t W = 0; W < FileSize; W += Data.size()) F->Write64(Data.data(), Int64(std::min(Data.size(), FileSize - W)));
      // The close is inside the timed part, and the first file that does not close gracefully ends
      // the run.
      if (!F->CloseGracefully()) return false;
    }
    return true;
  });
  const double Sec = Seconds(Start);
  if (!Saved) std::printf("the storage did not keep every file\n");
  // The storage connection is let go before the link it was opened from is closed, and the folder
  // is removed last.
  FTC.reset();
  B.Conn.Close();
  fs::remove_all(Root);
  return double(Total) / 1e6 / Sec;
}

}  // namespace

// The link's chaining over a buffer, one round of Rounds passes; MB/s.
double CipherMBs(std::vector<Byte>& Buf, int Rounds) {
  TBlowfishCTS E;
  const Byte Key[16] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  if (!E.Init(Key, 16)) return 0;  // no Blowfish in this OpenSSL: nothing to time
  const auto Start = Clock::now();
  // Encrypts in place, so each pass works on the output of the one before. Key setup stays outside
  // the clock.
  for (int r = 0; r < Rounds; ++r) E.EncodeBuffer(Buf.data(), Buf.size());
  return double(Buf.size()) * Rounds / 1e6 / Seconds(Start);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// OpenSSL's low-level CBC loop, the form `openssl speed bf-cbc` times.
double OpenSSLLowLevelMBs(std::vector<Byte>& Buf, int Rounds) {
  BF_KEY K;
  const Byte Key[16] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  BF_set_key(&K, 16, Key);
  Byte Iv[8] = {};
  const auto Start = Clock::now();
  // BF_cbc_encrypt writes the last cipher block back to Iv, so the passes chain on as one long
  // stream.
  for (int r = 0; r < Rounds; ++r) BF_cbc_encrypt(Buf.data(), Buf.data(), long(Buf.size()), &K, Iv, BF_ENCRYPT);
  return double(Buf.size()) * Rounds / 1e6 / Seconds(Start);
}
#pragma GCC diagnostic pop

// EVP bf-cbc, as `openssl speed -evp bf-cbc` times it; negative when no loaded provider has Blowfish.
double OpenSSLEvpMBs(std::vector<Byte>& Buf, int Rounds) {
  EVP_CIPHER* C = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
  if (!C) return -1;
  EVP_CIPHER_CTX* X = EVP_CIPHER_CTX_new();
  const Byte Key[16] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const Byte Iv[8] = {};
  double MBs = -1;
  if (EVP_EncryptInit_ex2(X, C, Key, Iv, nullptr) == 1) {
    // The buffer is a whole number of 8-byte blocks (8 MiB is 1,048,576 of them), so no padding is
    // needed and no final call follows.
    EVP_CIPHER_CTX_set_padding(X, 0);
    int Out = 0;
    const auto Start = Clock::now();
    for (int r = 0; r < Rounds; ++r) EVP_EncryptUpdate(X, Buf.data(), &Out, Buf.data(), int(Buf.size()));
    MBs = double(Buf.size()) * Rounds / 1e6 / Seconds(Start);
  }
  EVP_CIPHER_CTX_free(X);
  EVP_CIPHER_free(C);
  return MBs;
}

// Medians of 5 alternating rounds of 16 passes over 8 MiB; answers the cipher's MB/s.
double CipherSection() {
  std::vector<Byte> Buf = SampleData(8 << 20);
  constexpr int Passes = 16;
  // Blowfish sits in OpenSSL 3's legacy provider; without it only the low-level loop is there to compare.
  OSSL_PROVIDER* Legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so it is
  // loaded by hand beside the legacy one.
  OSSL_PROVIDER* Default = Legacy ? OSSL_PROVIDER_load(nullptr, "default") : nullptr;
  kwbench::TSamples Ours, Low, Evp, RatioLow, RatioEvp;
  for (int r = 0; r < 5; ++r) {
    const double O = CipherMBs(Buf, Passes), L = OpenSSLLowLevelMBs(Buf, Passes), V = OpenSSLEvpMBs(Buf, Passes);
    Ours.Add(O);
    Low.Add(L);
    // The ratio is taken within a round, so a change in machine speed between rounds touches both
    // sides of it alike.
    RatioLow.Add(O / L);
    // A negative V means that EVP has no Blowfish here; it is kept out of the samples, and Evp
    // stays empty for the report below.
    if (V > 0) {
      Evp.Add(V);
      RatioEvp.Add(O / V);
    }
  }
  std::printf("link cipher (Blowfish, chained) on %d x 8 MiB: median %.1f MB/s\n", Passes, Ours.Median());
  std::printf("  OpenSSL BF_cbc_encrypt:            median %.1f MB/s\n", Low.Median());
  kwbench::PrintRatio("our MB/s / BF_cbc_encrypt MB/s", RatioLow);
  if (!Evp.Empty()) {
    std::printf("  OpenSSL EVP bf-cbc:                median %.1f MB/s\n", Evp.Median());
    kwbench::PrintRatio("our MB/s / EVP bf-cbc MB/s", RatioEvp);
  } else {
    std::printf("  OpenSSL EVP bf-cbc: not offered (no legacy provider); compared with the low-level loop only\n");
  }
  // The faster median is the yardstick: with 100 MB/s low-level, 110 for EVP and 104.5 for the
  // link's cipher, the figure printed is 0.950.
  const double Peer = std::max(Low.Median(), Evp.Empty() ? 0.0 : Evp.Median());
  std::printf("  target: at least 0.95 of the faster OpenSSL form; now %.3f\n", Ours.Median() / Peer);
  if (Default) OSSL_PROVIDER_unload(Default);
  if (Legacy) OSSL_PROVIDER_unload(Legacy);
  return Ours.Median();
}

// Runs the cipher section first, since its speed is needed for the session part ratio, then the
// stream and the save, each beside a plain copy of the same byte count. The arguments are
// positional, so setting compression means giving both sizes.
int main(int argc, char** argv) {
  const size_t StreamMB = argc > 1 ? size_t(std::atoll(argv[1])) : 100;
  const size_t SaveMB = argc > 2 ? size_t(std::atoll(argv[2])) : 1024;
  const bool Compress = argc > 3 ? std::atoi(argv[3]) != 0 : true;
  const double CipherSpeed = CipherSection();
  const auto Data = SampleData(1 << 20);
  // The shift counts in MiB while the speeds divide by 1e6: 100 sends 104,857,600 bytes, which at
  // one second reads as 104.9 MB/s.
  const double PlainS = PlainCopy(Data, StreamMB << 20);
  const double Stream = StreamParts(Data, StreamMB << 20, Compress);
  std::printf("session parts %zu MB (compression %s): %.1f MB/s, plain TCP %.1f MB/s, ratio %.2f\n", StreamMB,
              Compress ? "on" : "off", Stream, PlainS, Stream / PlainS);
  std::printf("  session parts / link cipher alone: %.2f\n", Stream / CipherSpeed);
  const double PlainF = PlainCopy(Data, SaveMB << 20);
  const double Save = SaveFiles(Data, SaveMB << 20, Compress);
  std::printf("remote save %zu MB (compression %s): %.1f MB/s, plain TCP %.1f MB/s, ratio %.2f\n", SaveMB,
              Compress ? "on" : "off", Save, PlainF, Save / PlainF);
  return 0;
}
