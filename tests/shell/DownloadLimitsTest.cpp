// Hostile web servers on 127.0.0.1 against the update list and setup downloads: bodies without end,
// lengths that lie, and a drip of bytes. Each transfer must end by itself within its bounds, keep no
// more than it may, and leave no file behind; the bounds are shortened so that this takes seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "shell/KWSelfUpdate.h"
#include "tests/common/Files.h"
#include "tests/net/NetTestSupport.h"

using namespace kw::shell;
namespace fs = std::filesystem;

namespace {

enum class TServe { Endless, LyingLength, Drip, SlowEndless };

// Reads the request, then answers as Kind says until the client goes away.
kwtest::TLoopbackServer::THandler Answer(TServe Kind) {
  return [Kind](int Fd) {
    kwtest::ReadUntil(Fd, "\r\n\r\n");
    const std::string head = Kind == TServe::LyingLength
                                 ? "HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n"
                                 : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    if (!kwtest::WriteAll(Fd, head)) return;
    const std::string block(64 * 1024, 'z');
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      switch (Kind) {
        case TServe::Endless:
        case TServe::LyingLength:
          if (!kwtest::WriteAll(Fd, block)) return;
          break;
        case TServe::Drip:  // 5 bytes a second
          if (!kwtest::WriteAll(Fd, "z", 1)) return;
          usleep(200000);
          break;
        case TServe::SlowEndless:  // 2,000 bytes a second: above the speed floor, for ever
          if (!kwtest::WriteAll(Fd, block.data(), 200)) return;
          usleep(100000);
          break;
      }
    }
  };
}

class DownloadLimits : public testing::Test {
 protected:
  void SetUp() override {
    FSaved = TransferLimits();
    TTransferLimits& l = TransferLimits();
    l.MaxListBytes = 1 << 20;
    l.MaxSetupBytes = 8 << 20;
    l.LowSpeedBytes = 100;
    l.LowSpeedSeconds = 2;
    l.ListSeconds = 4;
    l.SetupSeconds = 4;
  }
  void TearDown() override { TransferLimits() = FSaved; }
  TTransferLimits FSaved;
  kwtest::TempDir FDir{"kw-download-limits"};
};

TEST_F(DownloadLimits, EndlessAndStalledServersEndEveryTransferWithinItsBounds) {
  const std::string anyHash(64, 'a');
  struct TCase {
    const char* Name;
    TServe Kind;
    bool List;      // the update list, else a setup
    uint64_t Size;  // what the list says of the setup
    const char* Error;
  } cases[] = {
      {"endless list", TServe::Endless, true, 0, "The update list is larger than 1048576 bytes"},
      {"list of a lying length", TServe::LyingLength, true, 0, "The update list is larger than"},
      {"dripping list", TServe::Drip, true, 0, "(28)"},
      {"endless setup of a listed size", TServe::Endless, false, 300000, "larger than the update list says"},
      {"endless setup of an old list", TServe::Endless, false, 0, "larger than 8388608 bytes"},
      {"setup of a lying length", TServe::LyingLength, false, 300000, "larger than the update list says"},
      {"dripping setup", TServe::Drip, false, 300000, "(28)"},
      {"slow endless setup", TServe::SlowEndless, false, 0, "(28)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    kwtest::TLoopbackServer server(Answer(c.Kind));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/x";
    const fs::path file = FDir.Path() / "setup.download";
    uint64_t written = 0;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    bool ok;
    if (c.List) {
      ok = DownloadDocument(url, error);
    } else {
      ok = DownloadVerified(url, anyHash, file,
                            [&](uint64_t, uint64_t) {
                              std::error_code ec;
                              const uint64_t size = fs::file_size(file, ec);
                              if (!ec) written = std::max(written, size);
                              return true;
                            },
                            error, c.Size);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    EXPECT_LT(seconds, 15.0);
    EXPECT_FALSE(fs::exists(file));
    // What reached the disk never passed the bound.
    if (!c.List) EXPECT_LE(written, c.Size ? c.Size : TransferLimits().MaxSetupBytes);
  }
}

TEST(DownloadLimitsText, ListedSizes) {
  struct TCase {
    const char* Text;
    uint64_t Size;
  } cases[] = {{"", 0},         {"4096", 4096},          {"18446744073709551615", 0}, {"1000000000000", 1000000000000},
               {"12 MB", 0},    {"-5", 0},               {"0x10", 0}};
  for (const TCase& c : cases) EXPECT_EQ(ListedSize(c.Text), c.Size) << c.Text;
}

}  // namespace
