// The optical drive command layer against a stand-in sender: the command blocks it sends and how it reads
// canned answers (no optical drive is needed).
#include "partaccess/OpticalDrive.h"

#include "partaccess/Spti.h"
#include "PaTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

using namespace kw::tessivar;
using namespace patest;

namespace {

// One command as the sender received it. The block is copied, because the caller's array need not
// outlive the call, and of the data pointer only its presence is kept.
struct Sent {
  std::vector<uint8_t> Cdb;
  uint32_t Length;
  uint8_t Direction;
  bool CheckSense;
  bool HasBuffer;
};

// Records every command; answers from a queue (bytes written into the data buffer up to the transfer
// length, as a device does, and the command's result). Without queued answers commands succeed.
class FakeDrive {
 public:
  // The sender is shared by the whole process and captures this object, so it must be removed
  // before the object dies. A FakeDrive created later takes over all commands, even while an
  // earlier one still exists.
  FakeDrive() {
    SetOpticalSender([this](int, const uint8_t cdb[16], void* data, uint32_t length, uint8_t direction, bool sense) {
      // Logged before the answer is chosen, so failed commands count as well.
      FSent.push_back({std::vector<uint8_t>(cdb, cdb + 16), length, direction, sense, data != nullptr});
      if (FAnswers.empty()) return true;
      auto [bytes, ok] = FAnswers.front();
      FAnswers.pop_front();
      if (data != nullptr && !bytes.empty()) {
        // Pads a short answer with zeros and cuts a long one, so the copy reads exactly the
        // requested length. An empty answer skips this and leaves the caller's buffer untouched.
        bytes.resize(length, 0);
        memcpy(data, bytes.data(), length);
      }
      return ok;
    });
  }
  ~FakeDrive() { SetOpticalSender(nullptr); }
  // Answers are used up in the order they are queued, one per command, including any seek sent
  // after a failure.
  void Answer(std::vector<uint8_t> bytes, bool ok = true) { FAnswers.emplace_back(std::move(bytes), ok); }
  const std::vector<Sent>& SentCommands() const { return FSent; }

 private:
  std::vector<Sent> FSent;
  std::deque<std::pair<std::vector<uint8_t>, bool>> FAnswers;
};

// A raw CD block: sync, header with the sector mode in byte 15, then the user data of its mode.
std::vector<uint8_t> RawBlock(uint8_t mode, uint8_t fill) {
  std::vector<uint8_t> raw(kRawBlockSize, 0);
  raw[15] = mode;
  // In mode 2 an 8-byte subheader follows the 16-byte header, so the user data starts at 24. The
  // other modes used here start at 16.
  memset(raw.data() + (mode == 2 ? 24 : 16), fill, 2048);
  return raw;
}

// Bytes not named stay zero, so a comparison also catches a stray value anywhere in the 16 bytes.
std::vector<uint8_t> Cdb(std::initializer_list<std::pair<int, uint8_t>> bytes, uint8_t op) {
  std::vector<uint8_t> cdb(16, 0);
  cdb[0] = op;
  for (auto [at, v] : bytes) cdb[size_t(at)] = v;
  return cdb;
}

}  // namespace

TEST(OpticalDriveTest, CommandBlocks) {
  // Smaller than the 100000 bytes the first case asks for. That works because no answers are
  // queued and the fake then writes no data.
  uint8_t buffer[4096] = {};
  struct Case {
    const char* Name;
    std::function<bool()> Call;
    std::vector<uint8_t> Cdb;
    uint32_t Length;
    uint8_t Direction;
    bool Sense;
  } cases[] = {
      {"features", [&] { return SCSI_GetFeaturesList(0, 3, true, buffer, 100000); },
       Cdb({{1, 1}, {7, 0xFF}, {8, 0xFF}}, 0x46), 65535, kDataIn, false},
      {"capacity", [&] { return SCSI_GetMeidaCapacity(0, 3, buffer, 8); }, Cdb({}, 0x25), 8, kDataIn, true},
      {"disc information", [&] { return SCSI_GetMeidaInformation(0, 3, buffer, 34); }, Cdb({{8, 34}}, 0x51), 34,
       kDataIn, true},
      {"mode sense", [&] { return SCSI_ModeSense(0, 3, 1, 0x05, buffer, 300); },
       Cdb({{2, 0x45}, {7, 1}, {8, 44}}, 0x5A), 300, kDataIn, true},
      {"mode select", [&] { return SCSI_ModeSelect(0, 3, buffer, 60); }, Cdb({{1, 0x10}, {8, 60}}, 0x55), 60,
       kDataOut, true},
      {"cache", [&] { return SCSI_FlashCacheBuffers(0, 3); }, Cdb({}, 0x35), 0, kNoData, false},
      {"write mode 0", [&] { return SCSI_Write(0, 3, 0x01020304, buffer, 1, 0); },
       Cdb({{2, 1}, {3, 2}, {4, 3}, {5, 4}, {8, 1}}, 0x2A), 2352, kDataOut, false},
      {"write mode 2", [&] { return SCSI_Write(0, 3, 16, buffer, 2, 2); }, Cdb({{5, 16}, {8, 2}}, 0x2A), 4096,
       kDataOut, false},
      {"write mode 3", [&] { return SCSI_Write(0, 3, 16, buffer, 1, 3); }, Cdb({{5, 16}, {8, 1}}, 0x2A), 2448,
       kDataOut, false},
      {"write other", [&] { return SCSI_Write(0, 3, 16, buffer, 7, 9); }, Cdb({{5, 16}, {8, 7}}, 0x2A), 7, kDataOut,
       false},
      {"blank", [&] { return SCSI_BlankMedia(0, 3); }, Cdb({{1, 0x11}}, 0xA1), 0, kNoData, false},
      {"request sense", [&] { return SCSI_RequestSense(0, 3, buffer, 18); }, Cdb({{4, 18}}, 0x03), 0, kNoData, false},
      {"eject", [&] { return SCSI_TrayControl(0, 3, true); }, Cdb({{4, 2}}, 0x1B), 0, kNoData, false},
      {"load", [&] { return SCSI_TrayControl(0, 3, false); }, Cdb({{4, 3}}, 0x1B), 0, kNoData, false},
      {"table of contents", [&] { return SCSI_GetMediaInfo(3, buffer, 804); },
       Cdb({{1, 2}, {2, 2}, {7, 3}, {8, 0x24}}, 0x43), 804, kDataIn, false},
  };
  // Counts and addresses are stored high byte first: 300 becomes 1 and 44, and 804 becomes 3 and
  // 0x24. A length over 16 bits is capped, so 100000 is sent as 65535. For writes, the mode sets
  // the bytes per block, and two blocks of mode 2 give 4096.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new fake for each case keeps the log at exactly one command.
    FakeDrive drive;
    EXPECT_TRUE(c.Call());
    ASSERT_EQ(drive.SentCommands().size(), 1u);
    const Sent& s = drive.SentCommands()[0];
    EXPECT_EQ(s.Cdb, c.Cdb);
    EXPECT_EQ(s.Length, c.Length);
    EXPECT_EQ(s.Direction, c.Direction);
    EXPECT_EQ(s.CheckSense, c.Sense);
  }
}

// One raw block fills most of the 4,096-byte work buffer: a read of several blocks sends one READ CD per
// block, each asking for one block, so no answer can run past the buffer.
TEST(OpticalDriveTest, ReadBlockOneRawBlockPerCommand) {
  FakeDrive drive;
  // The three blocks use modes 1, 2 and 0, all of which must be accepted, and each has its own
  // fill byte.
  drive.Answer(RawBlock(1, 0x11));
  drive.Answer(RawBlock(2, 0x22));
  drive.Answer(RawBlock(0, 0x33));
  // The 0xEE filling makes output bytes that were never written visible.
  std::vector<uint8_t> out(3 * 2048, 0xEE);
  ASSERT_TRUE(SCSI_ReadBlock(0, 3, 100, 3, out.data()));
  ASSERT_EQ(drive.SentCommands().size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    const Sent& s = drive.SentCommands()[k];
    // The block address advances by one with each command, from 100 to 102, while the count in
    // byte 8 stays 1.
    EXPECT_EQ(s.Cdb, Cdb({{5, uint8_t(100 + k)}, {8, 1}, {9, 0xF8}}, 0xBE));
    EXPECT_EQ(s.Length, kRawBlockSize);
    EXPECT_LE(s.Length, kReadCdBufferSize);
    EXPECT_TRUE(s.CheckSense);
    // The first and last byte of each 2048-byte block are checked. Taking mode 2 data from offset
    // 16 would put a zero from the subheader first.
    EXPECT_EQ(out[k * 2048], 0x11 * (k + 1));
    EXPECT_EQ(out[k * 2048 + 2047], 0x11 * (k + 1));
  }
}

TEST(OpticalDriveTest, ReadBlockFailures) {
  std::vector<uint8_t> out(2 * 2048, 0xEE);
  {
    // A failed read zeroes the output and seeks back to block 0.
    FakeDrive drive;
    drive.Answer(RawBlock(1, 0x11));
    drive.Answer({}, false);
    EXPECT_FALSE(SCSI_ReadBlock(0, 3, 7, 2, out.data()));
    // Two reads and the seek that follows the failure.
    ASSERT_EQ(drive.SentCommands().size(), 3u);
    EXPECT_EQ(drive.SentCommands()[2].Cdb, Cdb({}, 0x2B));
    EXPECT_FALSE(drive.SentCommands()[2].HasBuffer);
    // The block read before the failure stays in the output. The zeroing covers the one that
    // failed.
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[2048], 0);
    EXPECT_EQ(out[4095], 0);
  }
  {
    FakeDrive drive;
    // Mode 3 is not a known sector mode, so the block is refused although the command itself
    // succeeded.
    drive.Answer(RawBlock(3, 0x11));
    EXPECT_FALSE(SCSI_ReadBlock(0, 3, 7, 1, out.data()));
  }
  FakeDrive drive;
  EXPECT_FALSE(SCSI_ReadBlock(0, -1, 7, 1, out.data()));
  // A negative handle is refused before any command goes out.
  EXPECT_TRUE(drive.SentCommands().empty());
}

TEST(OpticalDriveTest, DriveStateFromTheMediaEvent) {
  struct Case {
    uint8_t B2, B3, B5;
    bool Ok;
    uint32_t State;
  } cases[] = {
      {0x04, 0x10, 0x02, true, 2},   // media class, media present
      {0x84, 0x10, 0x02, true, 0},   // no event available
      {0x03, 0x10, 0x02, true, 0},   // another class
      {0x04, 0x00, 0x02, true, 0},   // media class not supported
      {0x04, 0x10, 0x02, false, 0},  // the query failed
  };
  for (const Case& c : cases) {
    FakeDrive drive;
    std::vector<uint8_t> answer(8, 0);
    answer[2] = c.B2;
    answer[3] = c.B3;
    answer[5] = c.B5;
    drive.Answer(answer, c.Ok);
    // A value no case expects, so each case proves that the state is really written, even when the
    // query fails.
    uint32_t state = 77;
    // A failed query still returns true and reports state 0. Only the bad handle at the end
    // returns false.
    EXPECT_TRUE(SCSI_GetDriveState(3, &state));
    EXPECT_EQ(state, c.State) << int(c.B2) << " " << int(c.B3);
    EXPECT_EQ(drive.SentCommands()[0].Cdb, Cdb({{1, 1}, {4, 0x10}, {7, 1}, {8, 0}}, 0x4A));
    // A failed query is followed by one more command.
    EXPECT_EQ(drive.SentCommands().size(), c.Ok ? 1u : 2u);
  }
  uint32_t state = 0;
  EXPECT_FALSE(SCSI_GetDriveState(-1, &state));
}

TEST(OpticalDriveTest, FormatCapacities) {
  // Builds an answer with a 4-byte header, whose last byte gives the length of the list, and 8
  // bytes per descriptor. Passing lengthByte replaces that length to describe a damaged answer.
  auto list = [](std::vector<std::pair<uint32_t, uint8_t>> descriptors, int lengthByte = -1) {
    std::vector<uint8_t> a(256, 0);
    a[3] = uint8_t(lengthByte >= 0 ? lengthByte : int(descriptors.size() * 8));
    for (size_t i = 0; i < descriptors.size(); ++i) {
      uint8_t* d = a.data() + 4 + 8 * i;
      const uint32_t n = descriptors[i].first;
      // The block count is stored high byte first: 359844 is 0x00057DA4 and becomes 00 05 7D A4.
      d[0] = uint8_t(n >> 24), d[1] = uint8_t(n >> 16), d[2] = uint8_t(n >> 8), d[3] = uint8_t(n);
      d[4] = descriptors[i].second;
    }
    return a;
  };
  struct Case {
    std::vector<uint8_t> Answer;
    uint32_t Blocks;
  } cases[] = {
      {list({{1000, 2}, {359844, 0}, {2000, 0}}), 359844},
      {list({{1000, 2}, {5000, 1}, {9000, 0}}), 5000},  // unformatted medium ends the walk
      {list({{1000, 2}}, 3), 0},                        // no whole descriptor
      {list({}), 0},
  };
  // In the first case the result is neither the first nor the last descriptor but the largest. In
  // the second, 5000 wins over the larger 9000, because the walk stops before reaching it. A list
  // length of 3 holds no full descriptor and gives 0.
  for (const Case& c : cases) {
    FakeDrive drive;
    drive.Answer(c.Answer);
    // Starts at 1, so the cases that expect 0 show that the result is written.
    uint32_t blocks = 1;
    EXPECT_TRUE(SCSI_ReadMediaCapacity(0, 3, &blocks));
    EXPECT_EQ(blocks, c.Blocks);
    EXPECT_EQ(drive.SentCommands()[0].Cdb, Cdb({{7, 1}, {8, 0}}, 0x23));
    EXPECT_EQ(drive.SentCommands()[0].Length, 256u);
  }
  FakeDrive failing;
  failing.Answer({}, false);
  // The output pointer may be null here because the command fails.
  EXPECT_FALSE(SCSI_ReadMediaCapacity(0, 3, nullptr));
}

TEST(OpticalDriveTest, IdentificationAndCapabilities) {
  // An INQUIRY answer and a capabilities page as a DVD writer gives them.
  std::vector<uint8_t> inquiry(96, 0);
  inquiry[0] = 0x05;
  // The three fields follow each other without separators: 8 characters of vendor, 16 of product
  // and 4 of revision.
  memcpy(inquiry.data() + 8, "HL-DT-STDVDRAM GH24NSD1 LG00", 28);
  std::vector<uint8_t> page(8 + 28, 0);
  // The page starts after the 8-byte mode header. Its length byte says 26, which does not count
  // the two bytes before the data.
  page[8] = 0x2A;
  page[9] = 26;
  page[10] = 0x3F;  // every read bit
  page[11] = 0x37;  // DVD-RAM, DVD-R, CD-R and CD-RW write
  page[12] = 0x40;  // multi-session
  FakeDrive drive;
  drive.Answer(inquiry);
  drive.Answer(page);
  tag_sptidriveinfo info{};
  // The path only has to be one that opens, as the answers come from the fake.
  ASSERT_TRUE(GetOpticalDriveInfo("/dev/null", &info));
  EXPECT_STREQ(info.vendor, "HL-DT-ST");
  // The product fills its 16 characters, and the trailing space is kept, not trimmed.
  EXPECT_STREQ(info.product, "DVDRAM GH24NSD1 ");
  EXPECT_STREQ(info.revision, "LG00");
  EXPECT_EQ(info.handle, -1);
  EXPECT_STREQ(info.root, "null");
  ASSERT_TRUE(GetDriveCapability("/dev/null", &info));
  // Eleven bits, one for each distinct capability in the table below.
  EXPECT_EQ(info.capabilities, 0x7FFu);
  ASSERT_EQ(drive.SentCommands().size(), 2u);
  EXPECT_EQ(drive.SentCommands()[0].Cdb, Cdb({{4, 255}}, 0x12));
  EXPECT_EQ(drive.SentCommands()[0].Length, 512u);
  // The low six bits of byte 2 are the page code 0x2A, the rest selects default values. Bytes 7
  // and 8 ask for 256 bytes.
  EXPECT_EQ(drive.SentCommands()[1].Cdb, Cdb({{2, 0xAA}, {7, 1}, {8, 0}}, 0x5A));

  // One bit at a time, with a block descriptor before the page.
  struct Bit {
    // Counted from the start of the page, not of the answer.
    int Byte;
    uint8_t Mask;
    uint32_t Cap;
  } bits[] = {{2, 0x20, kCapDvdRamRead}, {2, 0x10, kCapDvdRRead},   {2, 0x08, kCapDvdRomRead},
              {2, 0x01, kCapCdRRead},    {2, 0x02, kCapCdRwRead},   {4, 0x04, kCapCdRwRead},
              {3, 0x20, kCapDvdRamWrite}, {3, 0x10, kCapDvdRWrite}, {3, 0x01, kCapCdRWrite},
              {3, 0x02, kCapCdRwWrite},  {2, 0x04, kCapMethod2},    {4, 0x40, kCapMultiSession},
              {3, 0x08, 0}};
  for (const Bit& b : bits) {
    std::vector<uint8_t> a(8 + 8 + 28, 0);
    // The header announces an 8-byte block descriptor, so the page moves from offset 8 to 16.
    // Ignoring that length would read the wrong bytes.
    a[7] = 8;
    a[16 + b.Byte] = b.Mask;
    EXPECT_EQ(ParseCapabilitiesPage(a.data(), uint32_t(a.size())), b.Cap) << b.Byte << " " << int(b.Mask);
  }
  // All bits are set, but only four bytes of the page are there. A page cut this short must yield
  // no capabilities at all.
  std::vector<uint8_t> cut(8 + 4, 0xFF);
  cut[6] = cut[7] = 0;
  EXPECT_EQ(ParseCapabilitiesPage(cut.data(), uint32_t(cut.size())), 0u);

  // A failed INQUIRY seeks back and reports failure.
  FakeDrive refusing;
  refusing.Answer({}, false);
  tag_sptidriveinfo none{};
  EXPECT_FALSE(GetOpticalDriveInfo("/dev/null", &none));
  // The INQUIRY and the seek after it.
  ASSERT_EQ(refusing.SentCommands().size(), 2u);
  EXPECT_EQ(refusing.SentCommands()[1].Cdb[0], 0x2B);
}

TEST(OpticalDriveTest, InquiryDrivesWalksTheOpticalNodes) {
  // Stands in for the system's directory of block devices, so the result does not depend on the
  // machine's own list.
  TempDir sys;
  for (const char* name : {"sda", "sr9", "loop0"}) fs::create_directories(sys.Path() / name);
  // The log is kept between calls, and earlier entries would break the exact comparison below.
  ClearOpticalInquiryLog();
  FakeDrive drive;
  int calls = 0;
  // The walk succeeds even though its only drive cannot be opened. That drive is logged and the
  // callback is not run for it.
  EXPECT_TRUE(SCSI_InquiryDrives([&](tag_sptidriveinfo*) { ++calls; }, sys.Path().c_str()));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(OpticalInquiryLog(),
            "Inquiry drives.\n"
            "Detected drive: /dev/sr9\n"
            "GetDriveInfo: Can't get handle. \n"
            "GetDriveInfo failed for /dev/sr9\n"
            "GetDriveInfo: Can't get handle. \n"
            "GetDriveCapability failed for /dev/sr9\n");
  // Without a handle no command is sent.
  EXPECT_TRUE(drive.SentCommands().empty());
}
