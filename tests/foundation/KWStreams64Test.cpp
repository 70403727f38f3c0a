/*
 * Exercises the buffering, handle, file and memory streams, checking returned counts, bytes,
 * positions and error texts. Pattern supplies data whose bytes follow from their offset, so a
 * block read from the wrong place is noticed. Small stream doubles sit beneath the buffering
 * classes: one counts the reads that reach it, one records writes and can run out of room, one
 * gives short reads and cannot seek. Tests that need the file system share the folder from
 * TempDir, which outlives a run, so they create or empty their files before relying on the
 * contents.
 */
#include "engine/foundation/KWStreams64.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>

#include "tests/common/Fifo.h"
#include "tests/common/Files.h"
#include "tests/common/Shell.h"

using namespace kw;
namespace fs = std::filesystem;

namespace {

// An existing folder is no error for create_directories, so every test may call this without
// caring which one runs first.
fs::path TempDir() {
  fs::path dir = fs::path(KW_FIXTURE_DIR) / "streams";
  fs::create_directories(dir);
  return dir;
}

// Multiplying by the odd number 131 gives 256 different bytes in each block of 256, and adding i
// >> 8 shifts each block by one against the block before. Byte 0 is 0, byte 1 is 131 and byte 256
// is 1, so data taken one block too early or too late does not compare equal.
std::vector<Byte> Pattern(size_t n) {
  std::vector<Byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<Byte>((i * 131 + (i >> 8)) & 0xFF);
  return v;
}

// Counts the reads that reach the source.
class TCountingStream : public TMemoryStream {
public:
  using TMemoryStream::TMemoryStream;
  Int64 Read64(void* Buffer, Int64 Count) override {
    // Counted before the base call, so a read that returns nothing at the end of the data counts
    // as well.
    ++Reads;
    return TMemoryStream::Read64(Buffer, Count);
  }
  int Reads = 0;
};

// An ordinary target that records each write and can refuse or take only part.
class TRecordingTarget : public TStream {
public:
  Integer Read(void*, Integer) override { return 0; }
  Integer Write(const void* Buffer, Integer Count) override {
    // The requested size is logged before the budget cuts it, so Calls shows how the caller split
    // its data even when the target took less.
    Calls.push_back(Count);
    // Taken in 64 bits because Budget may exceed an Integer. With 1000 left, a write of 65536
    // takes 1000 and returns that; the next one returns 0.
    const Integer n = static_cast<Integer>(std::min<Int64>(Count, Budget));
    Budget -= n;
    Data.insert(Data.end(), static_cast<const Byte*>(Buffer), static_cast<const Byte*>(Buffer) + n);
    return n;
  }
  // The -1 tells the caller that this target has no position, so a writer over it can only append.
  Integer Seek(Integer, Word) override { return -1; }
  std::vector<Byte> Data;
  std::vector<Integer> Calls;
  Int64 Budget = INT64_MAX;  // bytes the target still takes
};

// A forward-only ordinary source that hands out at most Piece bytes per read.
class TTrickleSource : public TStream {
public:
  explicit TTrickleSource(std::vector<Byte> D, Integer P) : Data(std::move(D)), Piece(P) {}
  Integer Read(void* Buffer, Integer Count) override {
    // The smallest of request, piece limit and remaining data wins. Pos never passes the size, so
    // the subtraction cannot wrap, and at the end the result is 0. With 200000 bytes and a piece
    // of 70000, large requests get 70000, 70000, 60000 and then 0.
    const Integer n = std::min<Integer>({Count, Piece, static_cast<Integer>(Data.size() - Pos)});
    std::memcpy(Buffer, Data.data() + Pos, static_cast<size_t>(n));
    Pos += static_cast<size_t>(n);
    return n;
  }
  Integer Write(const void*, Integer) override { return 0; }
  Integer Seek(Integer, Word) override { return -1; }
  std::vector<Byte> Data;
  Integer Piece;
  size_t Pos = 0;
};

}  // namespace

TEST(BufferedReadStream64, EdgeCasesOfTheCachedRead) {
  TMemoryStream src(Pattern(1000));
  TBufferedReadStream64 s(src, 128);
  // Holds exactly the largest count that a case expects, the 300 bytes of the last row.
  Byte buf[300];
  struct Case {
    Int64 Pos;
    Int64 Count;
    Int64 Expect;
  } cases[] = {
      {1000, 10, 0},  // at the end
      {2000, 10, 0},  // beyond
      {-5, 10, 0},    // negative position
      {990, 100, 10}, // crosses the end
      {0, 0, 0},      {0, -1, 0},
      {100, 300, 300},  // spans several buffers
  };
  // All cases use one stream, so each also starts from the buffer and position that the previous
  // one left behind, including those past the end or below zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Pos);
    // Seeking outside the data succeeds and reports the position as asked, even -5; only the read
    // that follows returns 0.
    EXPECT_EQ(s.Seek64(c.Pos, soFromBeginning), c.Pos);
    EXPECT_EQ(s.Read64(buf, c.Count), c.Expect);
    const auto pat = Pattern(1000);
    for (Int64 i = 0; i < c.Expect; ++i) ASSERT_EQ(buf[i], pat[static_cast<size_t>(c.Pos + i)]);
  }
  // A read cache refuses data by returning 0 and does not throw.
  EXPECT_EQ(s.Write64(buf, 10), 0);
  EXPECT_EQ(s.Seek64(-10, soFromEnd), 990);
  EXPECT_EQ(s.GetSize(), 1000);
}

// The first read at 100 fills 1024 bytes, covering offsets 100 to 1123. The reads at 110, 500,
// 1000 and 105 all end inside that window, the furthest at 1003, so the count must stay at 1.
// Offset 50 lies before the window and costs the second read.
TEST(BufferedReadStream64, SourceIsReadOnlyAtBufferBoundaries) {
  TCountingStream src(Pattern(4096));
  TBufferedReadStream64 s(src, 1024);
  Byte b[16];
  s.SetPosition(100);
  s.Read64(b, 16);
  EXPECT_EQ(src.Reads, 1);
  for (Int64 p : {110, 500, 1000, 105}) {  // random access inside the buffer: no source read
    s.SetPosition(p);
    s.Read64(b, 4);
  }
  EXPECT_EQ(src.Reads, 1);
  s.SetPosition(50);  // backward: refill from the new position
  s.Read64(b, 4);
  EXPECT_EQ(src.Reads, 2);
}

TEST(BufferedReadStream64, ReadCacheOverARealFile) {
  const fs::path file = TempDir() / "cache-src.bin";
  const fs::path copy = TempDir() / "cache-copy.bin";
  // The length is not a multiple of the 65536-byte buffer: 45 full buffers leave 50897 bytes, so
  // the end of the file is met with a partly filled buffer.
  ASSERT_EQ(kwtest::Shell("head -c 3000017 /dev/urandom > " + kwtest::Quote(file.string())), 0);
  std::vector<Byte> expect(fs::file_size(file));
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(expect.data()), expect.size());

  TFileStream64 f(file.string(), fmOpenRead | fmShareDenyWrite);
  TBufferedReadStream64 s(f, 65536);
  // A fixed seed repeats the same positions and lengths on every run; only the file's bytes
  // differ.
  std::mt19937 rng(7);
  std::vector<Byte> buf(200000);
  for (int i = 0; i < 400; ++i) {
    // Positions run up to 99 bytes past the end, so some reads start where there is no data.
    const Int64 pos = rng() % (expect.size() + 100);
    // Every tenth request may reach 199999 bytes, more than three buffers, while the others stay
    // below 3000 and often fit in one. The 200000-byte buf has room for both.
    const Int64 n = rng() % (i % 10 == 0 ? 200000 : 3000);
    s.SetPosition(pos);
    // A start past the end makes the difference negative, and the outer max turns it into 0. At
    // 3000050 in a file of 3000017 bytes the difference is -33, so nothing may be read.
    const Int64 want = std::max<Int64>(0, std::min<Int64>(n, static_cast<Int64>(expect.size()) - pos));
    ASSERT_EQ(s.Read64(buf.data(), n), want) << pos << " " << n;
    ASSERT_EQ(0, std::memcmp(buf.data(), expect.data() + pos, static_cast<size_t>(want)));
  }
  // Whole file through the cache in odd pieces, compared with cmp.
  {
    // The inner block ends this stream before cmp opens the copy. The loop makes 385 reads of 7777
    // bytes and one of 5872, then stops at the 0 that marks the end.
    TFileStream64 out(copy.string(), fmCreate);
    s.SetPosition(0);
    Int64 n;
    while ((n = s.Read64(buf.data(), 7777)) > 0) ASSERT_EQ(out.Write64(buf.data(), n), n);
  }
  EXPECT_EQ(kwtest::Shell("cmp -s " + kwtest::Quote(file.string()) + " " + kwtest::Quote(copy.string())), 0);
}

TEST(HandleStream64, FileCallsAndErrors) {
  const fs::path file = TempDir() / "handle.bin";
  {
    TFileStream64 f(file.string(), fmCreate);
    // Close-on-exec keeps the descriptor out of programs the process starts, such as the shell
    // commands used by these tests.
    EXPECT_TRUE(fcntl(f.Handle(), F_GETFD) & FD_CLOEXEC);
    auto data = Pattern(5000);
    EXPECT_EQ(f.Write64(data.data(), 5000), 5000);
    EXPECT_EQ(f.GetPosition(), 5000);
    f.SetPosition(10);
    EXPECT_EQ(f.GetSize(), 5000);  // size leaves the position alone
    EXPECT_EQ(f.GetPosition(), 10);
    // A position whose low 32 bits are all ones (sparse file) is a valid answer.
    EXPECT_EQ(f.Seek64(0x1FFFFFFFFLL, soFromBeginning), 0x1FFFFFFFFLL);
    // Here -1 does mean failure, unlike the large position above, and the next line shows that a
    // refused seek leaves the position where it was.
    EXPECT_EQ(f.Seek64(-1, soFromBeginning), -1);
    EXPECT_EQ(f.GetPosition(), 0x1FFFFFFFFLL);
    Byte b[8];
    EXPECT_EQ(f.Read64(b, 8), 0);  // beyond the end
    // Cutting the file also brings the position back from far beyond the end to the new size of
    // 100.
    f.SetSize(100);
    EXPECT_EQ(f.GetPosition(), 100);
    EXPECT_EQ(f.GetSize(), 100);
    // Only bytes 96 to 99 remain, so a request for 8 gets 4 and no error.
    f.SetPosition(96);
    EXPECT_EQ(f.Read64(b, 8), 4);
    f.SetSize(0x100000000LL + 3);  // extends past 4 GiB (sparse)
    EXPECT_EQ(f.GetSize(), 0x100000003LL);
    EXPECT_EQ(f.Seek64(-1, soFromEnd), 0x100000002LL);
    // The ordinary interface returns the low 32 bits.
    EXPECT_EQ(f.Seek(0, soFromCurrent), 2);
  }
  {
    // Writing and resizing fail in different ways on a read-only stream: the write reports 0 bytes
    // taken, while SetSize has no count to return and throws.
    TFileStream64 ro(file.string(), fmOpenRead);
    Byte b[4] = {1, 2, 3, 4};
    EXPECT_EQ(ro.Write64(b, 4), 0);  // not opened for writing: 0, no exception
    EXPECT_THROW(ro.SetSize(10), EOSError);
  }
  // Each row fails for one reason: no file, no parent folder, or a bad access mode. The last row
  // names the file made above, so its absence cannot be the cause.
  struct OpenCase {
    std::string Name;
    Word Mode;
    std::string Text;
  } cases[] = {
      {(TempDir() / "missing.bin").string(), fmOpenRead, "Cannot open file "},
      {(TempDir() / "no-dir" / "x.bin").string(), fmCreate, "Cannot create file "},
      {file.string(), 3, "Cannot open file "},  // no such access mode
  };
  for (const auto& c : cases) {
    try {
      TFileStream64 f(c.Name, c.Mode);
      // Reached only if the constructor did not throw; otherwise the handler checks the text and
      // the type.
      ADD_FAILURE() << c.Name;
    } catch (const EStreamError& e) {
      EXPECT_EQ(std::string(e.what()), c.Text + c.Name);
      // The type must follow the mode: EFCreateError for fmCreate and some other EStreamError for
      // the two opening modes.
      EXPECT_EQ(dynamic_cast<const EFCreateError*>(&e) != nullptr, c.Mode == fmCreate);
    }
  }
}

TEST(HandleStream64, DescriptorIsNotClosedAndReadsFromItsOwnPosition) {
  const fs::path file = TempDir() / "fd.bin";
  { std::ofstream(file, std::ios::binary) << "0123456789"; }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The offset belongs to the open descriptor, so the stream built on it must begin at the fourth
  // byte and read "345" rather than "012".
  ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
  {
    THandleStream64 s(fd);
    char b[4] = {};
    EXPECT_EQ(s.Read64(b, 3), 3);
    EXPECT_EQ(std::string(b, 3), "345");
  }
  // fcntl returns -1 for a closed descriptor, so this shows that the stream's destructor left it
  // open. The caller opened it and closes it below.
  EXPECT_EQ(::fcntl(fd, F_GETFD) >= 0, true);
  ::close(fd);
}

namespace {

// The process umask for one scope.
class TUmaskScope {
public:
  // umask returns the previous mask while setting the new one, and the destructor puts that back.
  // The mask belongs to the whole process, so it also affects files that other threads create
  // during the scope.
  explicit TUmaskScope(mode_t Mask) : FOld(::umask(Mask)) {}
  ~TUmaskScope() { ::umask(FOld); }

private:
  mode_t FOld;
};

using kwtest::FinishesWithoutBlocking;

}  // namespace

// Creating never goes through a link or into a FIFO, device or folder planted at the path, never empties a
// file fmCreateNew finds, and gives the file private rights unless the caller asks for the user's.
TEST(FileStream64, CreatesSafelyWithPrivateOrUserRights) {
  using TPlant = std::function<void(const fs::path& Path, const fs::path& Victim)>;
  const TPlant nothing = [](const fs::path&, const fs::path&) {};
  const TPlant regularFile = [](const fs::path& path, const fs::path&) {
    std::ofstream(path, std::ios::binary) << "old contents";
    // Set explicitly because the umask would trim the rights of a newly made file. The private
    // case needs them wider than 0600 to show that they are narrowed.
    fs::permissions(path, fs::perms(0666));
  };
  const TPlant linkToVictim = [](const fs::path& path, const fs::path& victim) { fs::create_symlink(victim, path); };
  const TPlant danglingLink = [](const fs::path& path, const fs::path&) {
    fs::create_symlink(path.parent_path() / "absent", path);
  };
  // Opening a FIFO for writing normally waits for a reader, and none ever comes here. That is why
  // the creation below runs inside FinishesWithoutBlocking.
  const TPlant fifo = [](const fs::path& path, const fs::path&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
  const TPlant folder = [](const fs::path& path, const fs::path&) { fs::create_directory(path); };
  struct Case {
    const char* Name;
    TPlant Plant;
    Word Mode;
    TFileRights Rights;
    // User rights are 0666 with the umask bits removed: 022 gives 0644 and 027 gives 0640. Private
    // rights stay 0600 under either mask.
    mode_t Umask;
    mode_t Expected;  // rights of the new file; 0 where creating must be refused
  } cases[] = {
      {"new file, private by default", nothing, fmCreate, TFileRights::Private, 022, 0600},
      {"new file, private whatever the umask", nothing, fmCreate, TFileRights::Private, 0, 0600},
      {"new file, user rights under umask 022", nothing, fmCreate, TFileRights::User, 022, 0644},
      {"new file, user rights under umask 027", nothing, fmCreate, TFileRights::User, 027, 0640},
      {"fmCreateNew, nothing there", nothing, fmCreateNew, TFileRights::Private, 022, 0600},
      {"wider regular file is emptied and narrowed", regularFile, fmCreate, TFileRights::Private, 022, 0600},
      {"fmCreateNew finds a regular file", regularFile, fmCreateNew, TFileRights::Private, 022, 0},
      {"link to another file", linkToVictim, fmCreate, TFileRights::Private, 022, 0},
      {"link to nothing", danglingLink, fmCreate, TFileRights::User, 022, 0},
      {"FIFO", fifo, fmCreate, TFileRights::Private, 022, 0},
      {"folder", folder, fmCreate, TFileRights::Private, 022, 0},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path dir = TempDir() / ("create-" + std::to_string(index++));
    // Leftovers of an earlier run would make fmCreateNew refuse and the plants fail, so each case
    // starts with an empty folder of its own.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path path = dir / "out.img", victim = dir / "victim";
    std::ofstream(victim, std::ios::binary) << "keep me";
    fs::permissions(victim, fs::perms(0644));
    c.Plant(path, victim);
    // symlink_status looks at the link itself, so a link that was followed or replaced by a file
    // would show as a change of kind.
    const auto kindBefore = fs::symlink_status(path).type();

    // Set after the planting, so only the stream's own creation sees this mask, and undone at the
    // end of each round.
    TUmaskScope umask(c.Umask);
    std::string refusal;
    bool created = false;
    ASSERT_TRUE(FinishesWithoutBlocking(path, [&] {
      try {
        TFileStream64 f(path.string(), c.Mode, c.Rights);
        // Three bytes are fewer than the twelve of "old contents", so a file that was not emptied
        // would show up in the size check below.
        created = f.Write64("abc", 3) == 3;
      } catch (const EFCreateError& e) {
        refusal = e.what();
      }
    }));
    if (c.Expected != 0) {
      EXPECT_TRUE(created) << refusal;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
      EXPECT_EQ(fs::file_size(path), 3u);  // emptied before the write
      EXPECT_EQ(static_cast<mode_t>(fs::status(path).permissions()), c.Expected);
    } else {
      EXPECT_EQ(refusal, "Cannot create file " + path.string());
      EXPECT_EQ(fs::symlink_status(path).type(), kindBefore);
      // Only the fmCreateNew case has a regular file at the path itself; a link to the victim does
      // not count, since symlink_status does not follow it.
      if (fs::is_regular_file(fs::symlink_status(path))) EXPECT_EQ(kwtest::ReadTextFile(path), "old contents");
    }
    // Checked after every case, refused or not: a followed link would have changed the victim's
    // text or rights, or brought "absent" into being.
    EXPECT_EQ(kwtest::ReadTextFile(victim), "keep me");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0644));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "absent")));
  }
}

TEST(BufferedFileStream, ForwardOnlyReader) {
  const auto data = Pattern(200000);
  TTrickleSource src(data, 70000);
  TBufferedFileStream s(src);
  EXPECT_EQ(s.Seek(0, soFromCurrent), -1);
  EXPECT_EQ(s.GetSize(), -1);
  EXPECT_EQ(s.GetPosition(), -1);
  EXPECT_EQ(s.BytesLeft(), -1);  // the source cannot tell
  std::vector<Byte> got(data.size() + 10);
  Integer total = 0;
  // The requests add up to 215538 bytes, more than the source holds, so the last one meets the
  // end. If the first four are filled they take 165538, and the last gets the remaining 34462 of
  // its 50000, which still fits in got.
  for (Integer piece : {1, 65535, 2, 100000, 50000}) total += s.Read(got.data() + total, piece);
  EXPECT_EQ(total, 200000);
  EXPECT_EQ(std::vector<Byte>(got.begin(), got.begin() + total), data);
  EXPECT_EQ(s.Read(got.data(), 10), 0);
  EXPECT_EQ(s.Write(got.data(), 1), 0);

  // Over a stream that knows its size the bytes left are known.
  TMemoryStream mem(Pattern(100000));
  TBufferedFileStream s2(mem);
  Byte b[10];
  s2.Read(b, 10);
  // The count follows what the reader has consumed, not what was fetched ahead into the buffer:
  // 100000 less 10, then less another 70000 below.
  EXPECT_EQ(s2.BytesLeft(), 99990);
  std::vector<Byte> rest(70000);
  s2.Read(rest.data(), 70000);
  EXPECT_EQ(s2.BytesLeft(), 29990);
}

TEST(BufferedWriteStream, FlushesInBufferSizedWrites) {
  TRecordingTarget target;
  const auto data = Pattern(65536 + 100);
  {
    TBufferedWriteStream s(target);
    EXPECT_EQ(s.Write(data.data(), 65536), 65536);
    // A write that exactly fills the buffer goes out as one call, with no empty or split write
    // beside it.
    EXPECT_EQ(target.Calls, std::vector<Integer>{65536});  // exactly one flush
    EXPECT_EQ(s.Write(data.data() + 65536, 100), 100);
    // Counts accepted bytes, so it includes the 100 that are still in the buffer and have not
    // reached the target.
    EXPECT_EQ(s.WrittenSize(), 65636);
    EXPECT_EQ(s.Read(nullptr, 1), 0);
    EXPECT_EQ(s.Seek(0, soFromCurrent), -1);
  }  // the destructor flushes the rest
  EXPECT_EQ(target.Data, data);
}

TEST(BufferedWriteStream, FailedFlushKeepsTheDataAndReportsIt) {
  TRecordingTarget target;
  target.Budget = 1000;  // a full disk: takes part of the first write, then nothing
  TBufferedWriteStream s(target);
  const auto data = Pattern(70000);
  const Integer taken = s.Write(data.data(), 70000);
  EXPECT_LT(taken, 70000);  // the caller sees the short write
  EXPECT_EQ(s.WrittenSize(), taken);
  // The target now takes nothing, so the flush must fail while keeping the unwritten bytes for
  // another try.
  EXPECT_FALSE(s.Flush());
  target.Budget = INT64_MAX;  // space again
  EXPECT_TRUE(s.Flush());
  // The target must hold exactly the accepted bytes. The 1000 it took before the failure may not
  // be sent again, and nothing that was waiting may be lost.
  EXPECT_EQ(std::vector<Byte>(target.Data), std::vector<Byte>(data.begin(), data.begin() + taken));

  // The primitives turn the short write into "Write Error".
  target.Budget = 0;
  TBufferedWriteStream s2(target);
  std::vector<Byte> big(200000);
  try {
    s2.WriteBuffer(big.data(), static_cast<Int64>(big.size()));
    ADD_FAILURE();
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Write Error");
  }
  // The target still refuses everything, so Flush can succeed below only because nothing is left
  // to write.
  s2.DiscardBufferedData();
  EXPECT_EQ(s2.BufferedCount(), 0);
  EXPECT_TRUE(s2.Flush());
}

TEST(BufferedReadStream, OrdinaryTwin) {
  TMemoryStream src(Pattern(1000));
  // Moved before the wrapper is built, so a wrapper that assumed offset 0 would report the wrong
  // position and first byte.
  src.SetPosition(10);
  TBufferedReadStream s(src, 64);
  EXPECT_EQ(s.GetPosition(), 10);  // starts at the source's position
  EXPECT_EQ(s.BytesLeft(), 990);
  Byte b[100];
  // The 100 bytes exceed the 64-byte buffer, so one call has to join data from more than one fill.
  EXPECT_EQ(s.Read(b, 100), 100);
  EXPECT_EQ(b[0], Pattern(1000)[10]);
  EXPECT_EQ(s.Seek(-5, soFromEnd), 995);
  EXPECT_EQ(s.Read(b, 100), 5);
  EXPECT_EQ(s.Read(b, 100), 0);
  EXPECT_EQ(s.Seek(-1, soFromBeginning), -1);
  EXPECT_EQ(s.Read(b, 10), 0);
  EXPECT_EQ(s.Write(b, 10), 0);
}

TEST(MemoryStream, ReadWriteSeekAndBufferErrors) {
  TMemoryStream m;
  EXPECT_EQ(m.Write64("abcdef", 6), 6);
  EXPECT_EQ(m.GetSize(), 6);
  // Any position that fits in 64 bits is accepted, however far past the data. Adding 1 would
  // overflow, so that seek is refused, and a write there takes nothing.
  EXPECT_EQ(m.Seek64(INT64_MAX, soFromBeginning), INT64_MAX);
  EXPECT_EQ(m.Seek64(1, soFromCurrent), -1);  // overflow refused
  EXPECT_EQ(m.Write64("x", 1), 0);
  m.SetPosition(4);
  EXPECT_EQ(m.BytesLeft(), 2);
  char b[8];
  try {
    // ReadBuffer wants all 3 bytes, but only 2 remain after position 4, so it throws where Read64
    // would return a short count.
    m.ReadBuffer(b, 3);
    ADD_FAILURE();
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Read Error");
  }
  // Shrinking below the current position pulls the position back to the new end, so the next read
  // finds nothing.
  m.SetSize(2);
  EXPECT_EQ(m.GetPosition(), 2);
  EXPECT_EQ(m.Read64(b, 1), 0);
}
