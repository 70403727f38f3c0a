// Undo and backup files: the format, saving into a local folder, listing, describing and applying.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <regex>
#include <set>

#include "RecoveryImages.h"
#include "partaccess/BootRecord.h"
#include "partaccess/datapreventer.h"

using namespace kw::tessivar;

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t iSeed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + iSeed);
  return v;
}

std::vector<uint8_t> MakeUndoBytes(uint64_t iStart, uint64_t iCount, int64_t iTime = 1700000000) {
  std::vector<uint8_t> f(512 + iCount * 512);
  auto data = Pattern(iCount * 512, 7);
  std::memcpy(f.data() + 512, data.data(), data.size());
  WriteUndoHeader(iStart, iCount, "Backup of Boot Block with MBR", "Test disk, [1.0 MB]", f.data() + 512, iTime,
                  f.data());
  return f;
}

pa2::fs::path FreshFolder(const std::string& sName) {
  const auto p = pa2::ScratchDir() / sName;
  pa2::fs::remove_all(p);
  pa2::fs::create_directories(p);
  return p;
}

// A drive of any size whose sectors read as a pattern; writes are recorded.
class TBigDrive : public ISectorDrive {
 public:
  explicit TBigDrive(uint64_t n) : m_iSize(n) {}
  std::string DriveText() const override { return "Big disk, [2.0 TB]"; }
  uint64_t SizeInSectors() const override { return m_iSize; }
  bool ReadSectors(uint64_t, uint64_t n, uint8_t* out) override {
    std::memset(out, 0x5A, n * 512);
    return true;
  }
  bool WriteSectors(uint64_t, uint64_t, const uint8_t*) override {
    ++m_iWrites;
    return true;
  }
  uint64_t m_iSize;
  int m_iWrites = 0;
};

}  // namespace

TEST(UndoFile, Crc32IsTheIsoHdlcCrc) {
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("", 0), 0u);
}

TEST(UndoFile, HeaderLayout) {
  auto f = MakeUndoBytes(3000000000ull, 2, 0x0102030405060708ll);
  EXPECT_EQ(0, std::memcmp(f.data(), "Kestrelwyn Undo File\r\n\0", 23));
  EXPECT_STREQ(reinterpret_cast<const char*>(f.data() + 23), "Backup of Boot Block with MBR");
  EXPECT_STREQ(reinterpret_cast<const char*>(f.data() + 175), "Test disk, [1.0 MB]");
  auto le64 = [&](size_t o) { uint64_t v; std::memcpy(&v, f.data() + o, 8); return v; };
  auto le32 = [&](size_t o) { uint32_t v; std::memcpy(&v, f.data() + o, 4); return v; };
  EXPECT_EQ(le64(151), 0x0102030405060708ull);
  EXPECT_EQ(le64(159), 3000000000ull);
  EXPECT_EQ(le64(167), 2u);
  for (size_t i = 311; i < 512; ++i) ASSERT_EQ(f[i], ' ') << i;
  // Bytes after a text's terminator are the filler spaces.
  EXPECT_EQ(f[23 + 30], ' ');
  EXPECT_EQ(le32(307), Crc32(f.data() + 512, 1024));
  auto h = f;
  std::memset(h.data() + 303, 0, 8);
  EXPECT_EQ(le32(303), Crc32(h.data(), 512));
  EXPECT_EQ(CheckUndoFile(f.data(), f.size()), kUndoGood);
}

TEST(UndoFile, CheckRefusesShortForeignModifiedAndMiscountedFiles) {
  auto good = MakeUndoBytes(0, 1);
  EXPECT_EQ(CheckUndoFile(good.data(), 1024), kUndoGood);
  EXPECT_EQ(CheckUndoFile(good.data(), 1023), kUndoNotUndo);
  auto noNul = good;
  noNul[22] = ' ';
  EXPECT_EQ(CheckUndoFile(noNul.data(), noNul.size()), kUndoNotUndo);
  // Any byte outside the CRC fields, header or data, is noticed.
  for (size_t i : {23u, 100u, 151u, 160u, 200u, 400u, 511u, 512u, 700u, 1023u}) {
    auto m = good;
    m[i] ^= 0x40;
    EXPECT_EQ(CheckUndoFile(m.data(), m.size()), kUndoModified) << i;
  }
  EXPECT_STREQ(UndoCheckText(kUndoModified), "The content of Undo file was modified");
  // A file whose data part is shorter or longer than its count says, even with CRCs made for it.
  auto three = MakeUndoBytes(0, 3);
  std::vector<uint8_t> cut(three.begin(), three.end() - 512);
  const uint32_t crc = Crc32(cut.data() + 512, cut.size() - 512);
  std::memcpy(cut.data() + 307, &crc, 4);
  EXPECT_EQ(CheckUndoFile(cut.data(), cut.size()), kUndoWrongSize);
  // A count so large that (count + 1) x 512 wraps in 32 bits is not taken for a small file.
  auto huge = good;
  const uint64_t wrap = (1ull << 23) + 1;  // (wrap + 1) * 512 = 2^32 + 1024
  std::memcpy(huge.data() + 167, &wrap, 8);
  EXPECT_EQ(CheckUndoFile(huge.data(), huge.size()), kUndoWrongSize);
}

TEST(UndoFile, NamesAreDatedWithSixRandomCharacters) {
  char name[64];
  ASSERT_TRUE(MakeUndoName(name, sizeof name));
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\(\d{4} \d{2} \d{2}\) \(\d{2} \d{2} \d{2}\) \([abcdefgh2jk5mn78]{6}\)\.undo)")))
      << name;
  EXPECT_EQ(std::strlen(name), 37u);
  EXPECT_FALSE(MakeUndoName(name, 20));
  EXPECT_FALSE(MakeUndoName(name, 37));  // no room for the terminator
}

TEST(UndoFile, SaveListDescribeAndApplyRestoreTheBytesExactly) {
  const auto img = pa2::CopyOf(pa2::Disk("undo", 8192, "label: dos\nstart=2048, size=4096, type=83\n", {}), "undo.img");
  const auto original = pa2::ScratchDir() / "undo-original.img";
  pa2::fs::copy_file(img, original, pa2::fs::copy_options::overwrite_existing);
  const auto folder = FreshFolder("undo-local");
  pa2::TFileDrive d(img);
  std::string msg;
  ASSERT_EQ(SaveBackupToPlace(d, 4, 0, 8, folder.c_str(), "Backup of Boot Block with MBR", 1, "", "", msg), 1) << msg;
  EXPECT_TRUE(LastVerifiedBackup().bValid);
  EXPECT_EQ(LastVerifiedBackup().iDriveId, 4);
  EXPECT_EQ(LastVerifiedBackup().iSectorsCnt, 8u);
  // Two saves in the same second get different names.
  ASSERT_EQ(SaveBackupToPlace(d, 4, 100, 2, (folder.string() + "/").c_str(), "second", 1, "", "", msg), 1) << msg;
  std::set<std::string> files;
  for (const auto& e : pa2::fs::directory_iterator(folder)) files.insert(e.path().filename().string());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    struct stat st {};
    ASSERT_EQ(stat((folder / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // disk sectors are private
  }
  EXPECT_EQ(pa2::fs::file_size(folder / *files.begin()) % 512, 0u);

  // A directory named like an undo file and a file of another extension are not listed.
  pa2::fs::create_directories(folder / "dir.undo");
  pa2::Sh("touch '" + (folder / "notes.txt").string() + "'");
  InitUndoFilesList(1, folder.c_str(), nullptr, nullptr);
  ASSERT_EQ(UndoFileNames().size(), 2u);

  TUndoInfo info;
  uint32_t iFirst = 0;
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(DescribeUndoFile(i, info, msg)) << msg;
    if (info.sCount == "8") iFirst = i;
  }
  ASSERT_TRUE(DescribeUndoFile(iFirst, info, msg));
  EXPECT_EQ(info.sNotify, "Backup of Boot Block with MBR");
  EXPECT_EQ(info.sStart, "0");
  EXPECT_EQ(info.sCount, "8");
  EXPECT_EQ(info.sDriveText, d.DriveText());
  EXPECT_TRUE(std::regex_match(info.sDate, std::regex(R"(\d{2} [A-Z][a-z]+ \d{4}, \d{2}:\d{2}:\d{2})"))) << info.sDate;

  // Change the first sectors, apply the undo file: the image equals the original again.
  pa2::Sh("dd if=/dev/urandom of='" + img.string() + "' bs=512 count=8 conv=notrunc status=none");
  ASSERT_NE(pa2::Sh("cmp -s '" + img.string() + "' '" + original.string() + "'"), 0);
  ASSERT_EQ(ApplyUndoFile(iFirst, &d, msg), 1) << msg;
  EXPECT_EQ(msg, "The Undo operation is done.");
  EXPECT_EQ(pa2::Sh("cmp '" + img.string() + "' '" + original.string() + "'"), 0);
}

TEST(UndoFile, BadSavesAndBadFilesWriteNothing) {
  TBigDrive big(4'000'000'000ull);
  const auto folder = FreshFolder("undo-bad");
  std::string msg;
  EXPECT_EQ(SaveBackupToPlace(big, 0, 0, 1, folder.c_str(), "x", 3, "", "", msg), 0);
  EXPECT_EQ(msg, "Cannot create the Undo File.");
  EXPECT_FALSE(LastVerifiedBackup().bValid);
  // Counts that a 32-bit size would wrap, and ranges past the drive, are refused before any read.
  for (uint64_t n : {uint64_t(0), uint64_t((1ull << 23) - 1), uint64_t(UINT32_MAX) + 2})
    EXPECT_EQ(SaveBackupToPlace(big, 0, 0, n, folder.c_str(), "x", 1, "", "", msg), 0) << n;
  EXPECT_EQ(SaveBackupToPlace(big, 0, big.SizeInSectors() - 1, 2, folder.c_str(), "x", 1, "", "", msg), 0);
  EXPECT_EQ(SaveBackupToPlace(big, 0, 0, 1, (folder / "missing").c_str(), "x", 1, "", "", msg), 0);
  EXPECT_EQ(msg, "Cannot create the Undo File.");

  // A start sector of three thousand million is shown whole.
  ASSERT_EQ(SaveBackupToPlace(big, 0, 3'000'000'000ull, 1, folder.c_str(), "far", 1, "", "", msg), 1) << msg;
  InitUndoFilesList(1, folder.c_str(), nullptr, nullptr);
  ASSERT_EQ(UndoFileNames().size(), 1u);
  TUndoInfo info;
  ASSERT_TRUE(DescribeUndoFile(0, info, msg));
  EXPECT_EQ(info.sStart, "3000000000");

  // Truncated and altered files are refused before the drive is touched.
  const auto path = folder / UndoFileNames()[0];
  auto bytes = pa2::ReadAt(path, 0, 1024);
  pa2::fs::resize_file(path, 1000);
  EXPECT_EQ(ApplyUndoFile(0, &big, msg), 0);
  EXPECT_EQ(msg, "The file isn't a Kwyn Undo file. Cannot process it.");
  bytes[600] ^= 1;
  pa2::WriteAt(path, 0, bytes.data(), bytes.size());
  EXPECT_EQ(ApplyUndoFile(0, &big, msg), 0);
  EXPECT_EQ(msg, "The content of Undo file was modified");
  EXPECT_EQ(big.m_iWrites, 0);
  // A file for sectors the target drive does not have.
  bytes[600] ^= 1;
  pa2::WriteAt(path, 0, bytes.data(), bytes.size());
  TBigDrive small(1000);
  EXPECT_EQ(ApplyUndoFile(0, &small, msg), 0);
  EXPECT_EQ(small.m_iWrites, 0);
  EXPECT_EQ(ApplyUndoFile(0, nullptr, msg), 0);
  EXPECT_EQ(msg, "IInternal Error. Cannot process the UNDO file");
  // Listing kind 3 remembers a source nothing can be read from.
  InitUndoFilesList(3, folder.c_str(), nullptr, nullptr);
  EXPECT_FALSE(DescribeUndoFile(0, info, msg));
  EXPECT_EQ(msg, "Internal Error. Cannot read the Undo File");
}

namespace {

// A drive in memory with a display text of the test's choosing.
class TTextDrive : public ISectorDrive {
 public:
  TTextDrive(std::string sText, uint64_t n) : m_sText(std::move(sText)), m_oBytes(n * 512, 0x3C) {}
  std::string DriveText() const override { return m_sText; }
  uint64_t SizeInSectors() const override { return m_oBytes.size() / 512; }
  bool ReadSectors(uint64_t s, uint64_t n, uint8_t* out) override {
    if (s > SizeInSectors() || n > SizeInSectors() - s) return false;
    std::memcpy(out, m_oBytes.data() + s * 512, n * 512);
    return true;
  }
  bool WriteSectors(uint64_t s, uint64_t n, const uint8_t* in) override {
    if (s > SizeInSectors() || n > SizeInSectors() - s) return false;
    std::memcpy(m_oBytes.data() + s * 512, in, n * 512);
    ++m_iWrites;
    return true;
  }
  std::string m_sText;
  std::vector<uint8_t> m_oBytes;
  int m_iWrites = 0;
};

}  // namespace

TEST(UndoFile, ApplyRefusesAFileMadeOnAnotherDrive) {
  const auto folder = FreshFolder("undo-other-drive");
  TTextDrive source("Disk A, [1.0 MB]", 2048);
  std::string msg;
  ASSERT_EQ(SaveBackupToPlace(source, 0, 0, 4, folder.c_str(), "Backup of Boot Block with MBR", 1, "", "", msg), 1)
      << msg;
  InitUndoFilesList(1, folder.c_str(), nullptr, nullptr);
  ASSERT_EQ(UndoFileNames().size(), 1u);
  const struct {
    const char* Text;
    uint64_t Sectors;
    const char* Message;
  } cases[] = {
      // Same name, another size: a bigger disk holds the range but is not the disk saved.
      {"Disk A, [2.0 MB]", 4096, "The Undo file was made on a drive of another size (Disk A, [1.0 MB]). Nothing was written."},
      {"Disk B, [1.0 MB]", 2048, "The Undo file was made on another drive (Disk A, [1.0 MB]). Nothing was written."},
      {"Disk A", 2048, "The Undo file was made on a drive of another size (Disk A, [1.0 MB]). Nothing was written."},
      {"Disk A, [1.0 MB]", 2048, "The Undo operation is done."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TTextDrive target(c.Text, c.Sectors);
    std::fill(target.m_oBytes.begin(), target.m_oBytes.end(), 0);
    const bool bSame = std::string(c.Message) == "The Undo operation is done.";
    EXPECT_EQ(ApplyUndoFile(0, &target, msg), bSame ? 1 : 0);
    EXPECT_EQ(msg, c.Message);
    EXPECT_EQ(target.m_iWrites, bSame ? 1 : 0);
    if (bSame) EXPECT_EQ(target.m_oBytes[0], 0x3C);
  }
}

TEST(UndoFile, PathsThatAreNoRegularFilesAreRefusedWithoutWaiting) {
  // A FIFO in place of an undo, backup or template file: opened for reading, it would wait for a writer.
  const auto folder = FreshFolder("undo-fifo");
  const auto fifo = folder / "planted.undo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  InitUndoFilesList(1, folder.c_str(), nullptr, nullptr);
  ASSERT_EQ(UndoFileNames().size(), 1u);
  const struct {
    const char* Name;
    std::function<bool(std::string&)> Load;
    const char* Message;
  } cases[] = {
      {"undo file", [](std::string& m) { std::vector<uint8_t> b; return LoadListedUndoFile(0, b, m); },
       "Cannot open the Undo file"},
      {"backup file", [&](std::string& m) { return LoadBackupImage(fifo.string(), m); }, "Can't open the Backup file"},
      {"boot template", [&](std::string& m) { return LoadBootTemplate(fifo.string(), m); },
       "Can't read the boot template"},
      {"folder", [&](std::string& m) { return LoadBootTemplate(folder.string(), m); }, "Can't read the boot template"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string msg;
    auto done = std::async(std::launch::async, [&] { return c.Load(msg); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Give the waiting open its writer so that the test ends.
      const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) close(w);
      done.wait();
      ADD_FAILURE() << "the open waited for a writer";
      continue;
    }
    EXPECT_FALSE(done.get());
    EXPECT_EQ(msg, c.Message);
  }
}
