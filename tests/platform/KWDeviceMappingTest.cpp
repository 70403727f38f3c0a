// Reading a file in place through a private mapping: pages brought in ahead, a range the file cannot deliver
// reported rather than raised as SIGBUS, memory put in its place and given back, changes that never reach the
// file, and a page lost later that reads as zeros instead of ending the process.
#include "platform/KWDeviceMapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/KWDeviceIO.h"
#include "tests/common/Files.h"

using namespace kw;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t PAGE = 4096;

std::vector<unsigned char> Pattern(size_t Size) {
  std::vector<unsigned char> b(Size);
  for (size_t i = 0; i < Size; ++i) b[i] = static_cast<unsigned char>((i * 7 + i / 4096) % 251 + 1);
  return b;
}

void WriteBytes(const fs::path& Path, const std::vector<unsigned char>& Bytes) {
  kwtest::WriteFile(Path, std::vector<uint8_t>(Bytes.begin(), Bytes.end()));
}

std::vector<unsigned char> ReadBytes(const fs::path& Path) {
  const std::vector<uint8_t> b = kwtest::ReadFile(Path);
  return {b.begin(), b.end()};
}

bool Equal(const unsigned char* At, const std::vector<unsigned char>& Bytes, size_t From, size_t Count) {
  return std::memcmp(At, Bytes.data() + From, Count) == 0;
}

bool Zeros(const unsigned char* At, size_t Count) {
  for (size_t i = 0; i < Count; ++i)
    if (At[i] != 0) return false;
  return true;
}

}  // namespace

// A file of 64 pages and a half, mapped from its second page over 128 pages: the half page at its end reads as
// zeros past the file's end, and the pages past it hold nothing the file can deliver. Unmapped, the mapping can
// be made again.
TEST(DeviceMapping, BringsReplacesAndDropsWithoutWritingTheFile) {
  const kwtest::TempDir dir("kw-mapping");
  const fs::path file = dir.Path() / "mapped.img";
  const std::vector<unsigned char> bytes = Pattern(64 * PAGE + PAGE / 2);
  WriteBytes(file, bytes);
  TReadOnlyDevice device;
  std::string error;
  ASSERT_TRUE(device.Open(file.string(), error)) << error;
  TDeviceMapping map;
  const uint64_t length = 128 * PAGE, backed = bytes.size() - PAGE;
  ASSERT_TRUE(map.Map(device, PAGE, length));
  unsigned char* data = map.Data();

  ASSERT_TRUE(map.Bring(0, 16 * PAGE));
  EXPECT_TRUE(Equal(data, bytes, PAGE, 16 * PAGE));
  ASSERT_TRUE(map.Bring(16 * PAGE + 100, backed - 16 * PAGE - 100));  // up to the file's last byte
  EXPECT_TRUE(Equal(data + 16 * PAGE, bytes, 17 * PAGE, backed - 16 * PAGE));
  EXPECT_TRUE(Zeros(data + backed, PAGE / 2));

  // Past the file's end nothing comes, across it or wholly beyond it.
  EXPECT_FALSE(map.Bring(60 * PAGE, 8 * PAGE));
  EXPECT_FALSE(map.Bring(70 * PAGE, PAGE));
  EXPECT_FALSE(map.Bring(0, 0));

  // Changes stay in the process: the file keeps its bytes.
  data[5] ^= 0xFF;
  data[20 * PAGE] = 0;
  EXPECT_EQ(ReadBytes(file), bytes);

  // Memory in place of what the file cannot deliver, on page bounds only, up to the mapping's end.
  EXPECT_FALSE(map.Replace(60 * PAGE + 512, 4 * PAGE));
  EXPECT_FALSE(map.Replace(60 * PAGE, 4 * PAGE + 512));
  EXPECT_FALSE(map.Replace(120 * PAGE, 9 * PAGE));
  ASSERT_TRUE(map.Replace(60 * PAGE, length - 60 * PAGE));
  EXPECT_TRUE(Zeros(data + 60 * PAGE, length - 60 * PAGE));
  std::memset(data + 60 * PAGE, 0xAB, length - 60 * PAGE);  // the caller's read fills it
  EXPECT_EQ(ReadBytes(file), bytes);

  // Dropped, every page shows the file's bytes again: the change and the memory put in are gone.
  map.Drop(0, length);
  EXPECT_TRUE(Equal(data, bytes, PAGE, backed));
  EXPECT_TRUE(Zeros(data + backed, PAGE / 2));
  // Only whole pages go: a drop that covers none leaves the page as it is.
  data[PAGE + 10] ^= 0xFF;
  map.Drop(PAGE + 1, PAGE);
  EXPECT_NE(data[PAGE + 10], bytes[2 * PAGE + 10]);
  EXPECT_EQ(ReadBytes(file), bytes);
  EXPECT_EQ(map.LostPages(), 0u);

  // A file smaller than a huge page never lies in one; nor does a range past its end, or no range.
  EXPECT_FALSE(map.InHugePages(0, 16 * PAGE));
  EXPECT_FALSE(map.InHugePages(70 * PAGE, PAGE));
  EXPECT_FALSE(map.InHugePages(0, 0));
  EXPECT_EQ(ReadBytes(file), bytes);

  map.Unmap();
  EXPECT_FALSE(map.IsMapped());
  ASSERT_TRUE(map.Map(device, 0, PAGE));
  ASSERT_TRUE(map.Bring(0, PAGE));
  EXPECT_TRUE(Equal(map.Data(), bytes, 0, PAGE));

  // Off a page boundary nothing is mapped.
  TDeviceMapping off;
  EXPECT_FALSE(off.Map(device, 512, PAGE));
  EXPECT_FALSE(off.IsMapped());
}

// A file cut short after its pages were brought in: the pages past its new end fail when touched, and read as
// zeros instead of ending the process; the others keep their bytes.
TEST(DeviceMapping, PageLostLaterReadsAsZeros) {
  const kwtest::TempDir dir("kw-mapping");
  const fs::path file = dir.Path() / "cut-later.img";
  const std::vector<unsigned char> bytes = Pattern(32 * PAGE);
  WriteBytes(file, bytes);
  TReadOnlyDevice device;
  std::string error;
  ASSERT_TRUE(device.Open(file.string(), error)) << error;
  TDeviceMapping map;
  ASSERT_TRUE(map.Map(device, 0, bytes.size()));
  ASSERT_TRUE(map.Bring(0, bytes.size()));
  ASSERT_EQ(::truncate(file.c_str(), 8 * PAGE), 0);
  const volatile unsigned char* data = map.Data();
  EXPECT_EQ(data[20 * PAGE + 3], 0);
  EXPECT_EQ(data[20 * PAGE + 4], 0);
  EXPECT_EQ(map.LostPages(), 1u);
  EXPECT_EQ(data[3 * PAGE + 3], bytes[3 * PAGE + 3]);
}

// A bus error of any other mapping still ends the process: by the signal, or, under the sanitizers, by their
// report of it (exit status 1). Surviving, the child would exit with the byte it read.
bool DiedOfBusError(int Status) {
  return (WIFSIGNALED(Status) && WTERMSIG(Status) == SIGBUS) || (WIFEXITED(Status) && WEXITSTATUS(Status) == 1);
}

TEST(DeviceMappingDeathTest, OtherBusErrorsStillEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const kwtest::TempDir dir("kw-mapping");
  const fs::path file = dir.Path() / "other.img";
  WriteBytes(file, Pattern(4 * PAGE));
  EXPECT_EXIT(
      {
        TReadOnlyDevice device;
        std::string error;
        TDeviceMapping map;
        if (!device.Open(file.string(), error) || !map.Map(device, 0, 4 * PAGE)) std::_Exit(2);
        const int fd = ::open(file.c_str(), O_RDWR);
        void* other = ::mmap(nullptr, 4 * PAGE, PROT_READ, MAP_SHARED, fd, 0);
        if (other == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::_Exit(3);
        const volatile unsigned char* p = static_cast<unsigned char*>(other);
        std::_Exit(p[PAGE]);
      },
      DiedOfBusError, "");
}
