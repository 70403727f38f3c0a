// The To Save List and the save log byte for byte: the compact name and size encodings, the header and item
// records of a hand-built list, the list of a FAT image's files tree read back through python3's zlib, cancel
// and write failures; save-log records packed, unpacked and read from a stream cut at awkward places.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "engine/foundation/KWErrors.h"
#include "files/FATTreeTestSupport.h"
#include "jobs/SaveListTestSupport.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

// Turns pairs of hex digits into bytes, skipping the spaces between them. A single digit left at
// the end is dropped, and std::stoi throws on a pair that does not start with a hex digit.
std::vector<Byte> Hex(const std::string& S) {
  std::vector<Byte> v;
  for (size_t i = 0; i + 1 < S.size();) {
    if (S[i] == ' ') {
      ++i;
      continue;
    }
    v.push_back(Byte(std::stoi(S.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return v;
}

// Runs the given writer against a fresh memory stream and returns what arrived there, so one
// encoding can be compared with its expected bytes.
template <class F>
std::vector<Byte> Written(F&& Write) {
  TMemoryStream m;
  Write(m);
  return m.Data();
}

// Takes Limit bytes, then refuses.
class TRefusingStream : public TStream {
public:
  explicit TRefusingStream(Int64 Limit) : FLeft(Limit) {}
  Integer Read(void*, Integer) override { return 0; }
  // A write that crosses the limit is cut short instead of refused whole: with 27 bytes left, a
  // request for 28 returns 27 and later ones return 0. Callers must therefore compare the returned
  // count with the one they asked for.
  Integer Write(const void*, Integer Count) override {
    const Integer n = Integer(std::min<Int64>(Count, FLeft));
    FLeft -= n;
    return n;
  }
  Integer Seek(Integer, Word) override { return -1; }

private:
  // Bytes still to be accepted; it stops at zero.
  Int64 FLeft;
};

}  // namespace

TEST(ToSaveList, CompactSizesAndNames) {
  // The first byte counts the value bytes that follow, lowest first. The top bit of the last one
  // stays clear, as in a signed number: 127 fits in 7F, but 128 needs 80 00 and 32768 needs a
  // third byte. Zero has no value bytes at all.
  const std::vector<std::pair<Int64, std::string>> sizes = {
      {0, "00"},          {1, "01 01"},          {127, "01 7F"},       {128, "02 80 00"},
      {255, "02 FF 00"},  {256, "02 00 01"},     {32767, "02 FF 7F"},  {32768, "03 00 80 00"},
      {0x7FFFFFFF, "04 FF FF FF 7F"},            {0x80000000LL, "05 00 00 00 80 00"},
      {0x7FFFFFFFFFFFFFFFLL, "08 FF FF FF FF FF FF FF 7F"},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(Written([&](TStream& s) { WriteCompactSize(s, c.first); }), Hex(c.second));
  }
  // A name starts with a signed 16-bit count, lowest byte first. A positive count is followed by
  // one byte per character, a negative one by 16-bit units, so the sign alone tells a reader the
  // width.
  const std::vector<std::pair<std::u16string, std::string>> names = {
      {u"", "00 00"},
      {u"abc", "03 00 61 62 63"},
      {u"\u00e9t\u00e9", "03 00 E9 74 E9"},            // below 256: one byte each
      {u"a\u20ac", "FE FF 61 00 AC 20"},               // one unit of 256 or more: all 16-bit, count -2
      {u"\u00ff\u0100", "FE FF FF 00 00 01"},
  };
  for (const auto& c : names) {
    EXPECT_EQ(Written([&](TStream& s) { WriteCompactName(s, c.first); }), Hex(c.second));
  }
  // 600 characters keep their first 512; a wide one past the cut does not widen the name.
  std::u16string longName(600, u'x');
  // Index 550 lies past the cut at 512, so the name stays narrow: two count bytes, 00 02 for 512,
  // and 512 single bytes.
  longName[550] = u'\u20ac';
  const auto b = Written([&](TStream& s) { WriteCompactName(s, longName); });
  ASSERT_EQ(b.size(), 2u + 512);
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x02);
  // Index 10 survives the cut, so every kept character now takes two bytes, 1024 in all, and the
  // count turns negative.
  longName[10] = u'\u20ac';
  const auto w = Written([&](TStream& s) { WriteCompactName(s, longName); });
  ASSERT_EQ(w.size(), 2u + 1024);
  // The two bytes combine to 0xFE00 as an int; the cast to 16 bits is what makes that -512.
  EXPECT_EQ(int16_t(w[0] | (w[1] << 8)), -512);
}

// Every field at its offset, the item records inside the zlib stream at level 9, checked by python3's zlib.
TEST(ToSaveList, HandBuiltListByteForByte) {
  KW_REQUIRE_TOOLS("/usr/bin/python3");
  // Each byte of the id differs, so a swapped field shows up. The first three fields are stored
  // lowest byte first (44 33 22 11, 66 55, 88 77) and the last eight bytes in their given order.
  const TGUID id{0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};
  TMemoryStream m;
  {
    TKWToSaveListWriter w;
    ASSERT_EQ(w.StartList(m, false, 0x0102030405060708LL, 3, id), 0);
    ASSERT_EQ(w.WriteItem(sikFolder, u"Docs"), 0);
    ASSERT_EQ(w.WriteItem(sikFile), 0);
    ASSERT_EQ(w.WriteItem(sikFileStream, u"a.txt", 255), 0);
    ASSERT_EQ(w.WriteItem(sikFileEnd), 0);
    ASSERT_EQ(w.WriteItem(sikFileNotSelected), 0);
    ASSERT_EQ(w.WriteItem(sikFolderNotSelected), 0);
    ASSERT_EQ(w.WriteItem(sikFolderEnd), 0);
    ASSERT_EQ(w.CloseList(true), 0);
  }
  const auto& L = m.Data();
  // Guards the slices and the two indexes below, which need the whole header and the first two
  // bytes of the zlib data.
  ASSERT_GT(L.size(), 61u);
  // The header takes 59 bytes: 28 of magic, one of version, one for the bitmap flag, 16 of id, 8
  // of total size, 4 of file count and one for the zlib flag.
  std::vector<Byte> head(L.begin(), L.begin() + 59);
  std::vector<Byte> want(TO_SAVE_LIST_MAGIC, TO_SAVE_LIST_MAGIC + 28);
  for (Byte b : Hex("01 00 44 33 22 11 66 55 88 77 99 AA BB CC DD EE F0 01 08 07 06 05 04 03 02 01 03 00 00 00 01"))
    want.push_back(b);
  EXPECT_EQ(head, want);
  EXPECT_EQ(L[59], 0x78);
  EXPECT_EQ(L[60], 0xDA) << "zlib header of compression level 9";
  // Read record by record: 03 with the name Docs, 01 for the file, 00 with the stream name a.txt
  // and size 255 (02 FF 00), 02 for the file's end, 05 and 06 for what is not selected, 04 for the
  // folder's end. The closing 07 comes from CloseList(true), not from a WriteItem call.
  EXPECT_EQ(PythonInflate(std::vector<Byte>(L.begin() + 59, L.end())),
            Hex("03 04 00 44 6F 63 73 01 00 05 00 61 2E 74 78 74 02 FF 00 02 05 06 04 07"));
}

TEST(ToSaveList, WriteFailuresAndAListNotOpened) {
  TKWToSaveListWriter w;
  // Writing without a started list is an error, whereas closing one is not, so cleanup code may
  // call CloseList without first checking whether a list was started.
  EXPECT_EQ(w.WriteItem(sikFile), ERROR_TO_SAVE_LIST_NOT_OPENED);
  EXPECT_EQ(GetErrorString(ERROR_TO_SAVE_LIST_NOT_OPENED), "Unknown error");
  EXPECT_EQ(w.CloseList(true), 0) << "closing no list is nothing";
  // The magic not taken whole, the header refused, the zlib data refused at the end.
  for (Int64 limit : {0, 27, 40, 70}) {
    SCOPED_TRACE(limit);
    TRefusingStream s(limit);
    // The limits fall inside the 28-byte magic, inside the 59-byte header and 11 bytes into the
    // zlib data. Whichever call meets the limit has to return the same error. The writer is reused
    // for each limit, so a failure must leave it able to start again.
    TErrorCode r = w.StartList(s, false, 0, 0, TGUID{});
    if (r == 0) {
      // The record is accepted even though the target is nearly full, because it is still held
      // back for compression; the refusal surfaces in CloseList.
      EXPECT_EQ(w.WriteItem(sikFolder, std::u16string(300, u'n')), 0);
      r = w.CloseList(true);
    }
    EXPECT_EQ(r, ERROR_STORING_TO_SAVE_LIST);
    EXPECT_EQ(GetErrorString(r), "Cannot store \"to save\" list");
  }
}

// ---- The list of a files tree ------------------------------------------------------------------------------

namespace {

using F = TFATTreeFate;

const std::vector<TFATTreeEntry> kSaveTree = {
    {"README.TXT", 300, 1, F::Live},
    {"notes about recovery.txt", 5000, 2, F::Live},
    {"Photos", -1, 0, F::Live},
    {"Photos/holiday 01.jpg", 9000, 3, F::Live},
    {"Photos/Summer", -1, 0, F::Live},
    {"Photos/Summer/Beach.bin", 70000, 4, F::Live},
    {"Photos/Gr\u00fc\u00dfe.txt", 700, 5, F::Live},
    {"Photos/\u03a9mega.txt", 800, 6, F::Live},
    {"Empty", -1, 0, F::Live},
    {"Empty/skip.txt", 100, 7, F::Live},
    {"gone report.doc", 12000, 8, F::Deleted},
    {"EMPTY.BIN", 0, 9, F::Live},
};

// The deleted file is first written like the others and then removed with mdel, so the image holds
// what a real deletion leaves behind.
std::string SaveTreeImage() {
  return Fixture("savelist-fat", FATTreeRecipe("-F 12 -n SAVELIST", "1440K", kSaveTree,
                                               {"mdel -i \"$OUT\" \"::/gone report.doc\""}));
}

// The records the layout asks for, from a walk of the model in child order.
void ExpectedItems(TST_Folder& Folder, std::vector<TToSaveListItem>& Out) {
  // A folder with a count of zero ends the descent here: one record stands for it and everything
  // below it. The count depends on the selection, so files must be selected before this walk.
  if (Folder.GetCFilesCount() == 0) {
    Out.push_back({sikFolderNotSelected, {}, 0});
    return;
  }
  Out.push_back({sikFolder, Folder.GetName(), 0});
  for (Integer i = 0; i < Folder.ChildrensCount(); ++i) {
    // Subfolders are expanded where they occur among the files, which keeps the child order. A
    // child that is neither kind of node adds no record.
    if (auto* Sub = dynamic_cast<TST_Folder*>(Folder.Childrens(i))) {
      ExpectedItems(*Sub, Out);
    } else if (auto* File = dynamic_cast<TSL_File*>(Folder.Childrens(i))) {
      if (!File->GetSelected()) {
        Out.push_back({sikFileNotSelected, {}, 0});
        continue;
      }
      // The file record carries no name or size; those belong to the stream records between it and
      // the file's end record.
      Out.push_back({sikFile, {}, 0});
      for (Integer s = 0; s < File->GetStreamsCount(); ++s)
        Out.push_back({sikFileStream, File->GetDataStreamName(s), File->GetDataStreamSize(s)});
      Out.push_back({sikFileEnd, {}, 0});
    }
  }
  Out.push_back({sikFolderEnd, {}, 0});
}

// The selected files of a list by path, each with its one stream's size.
std::map<std::string, Int64> SelectedFiles(const std::vector<TToSaveListItem>& Items) {
  std::map<std::string, Int64> out;
  // Names of the folders open at this point of the list, the root folder first. Folder records
  // push and end records pop, so a stream's path is what the stack holds when it is met.
  std::vector<std::string> path;
  for (size_t i = 0; i < Items.size(); ++i) {
    const auto& it = Items[i];
    if (it.Kind == sikFolder) path.push_back(Utf8(it.Name));
    if (it.Kind == sikFolderEnd) {
      // The expectation reports a stray end record but does not stop the test, so the check below
      // must still keep pop_back away from an empty vector.
      EXPECT_FALSE(path.empty()) << "folder end without a folder";
      if (!path.empty()) path.pop_back();
    }
    if (it.Kind == sikFileStream) {
      std::string p;
      for (size_t k = 1; k < path.size(); ++k) p += path[k] + "/";  // below the root folder
      out[p + Utf8(it.Name)] = it.Size;
    }
  }
  EXPECT_TRUE(path.empty()) << "unbalanced folders";
  return out;
}

bool SameItems(const std::vector<TToSaveListItem>& A, const std::vector<TToSaveListItem>& B) {
  // The sizes are compared first because std::equal walks B for the length of A and would run past
  // a shorter B.
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](const auto& x, const auto& y) {
           return x.Kind == y.Kind && x.Name == y.Name && x.Size == y.Size;
         });
}

}  // namespace

TEST(ToSaveList, ListOfAFATFilesTree) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  TFATTreeBuild B(ReadImage(SaveTreeImage()));
  ASSERT_EQ(B.Volumes().size(), 1u);
  TSR_FATVolume& V = *B.Volumes()[0];
  const auto tree = B.Tree(V);
  std::map<std::string, Int64> want;
  for (const auto& [path, file] : tree) {
    // rfind with position 0 tests for a prefix. It leaves out the content of the folder Empty but
    // keeps EMPTY.BIN, whose name differs in case and has no slash.
    const bool pick = path.rfind("Empty/", 0) != 0 && path != "README.TXT";
    const_cast<TSL_FATFile*>(file.Node)->SetSelected(pick);
    if (pick) want[path] = file.Size;
  }
  // These files carry the special cases checked later; if one were not found in the image, the
  // comparisons below could still agree without it.
  ASSERT_TRUE(want.count("Photos/Summer/Beach.bin"));
  ASSERT_TRUE(want.count("Photos/\u03a9mega.txt"));
  ASSERT_TRUE(want.count("EMPTY.BIN"));
  Int64 total = 0;
  for (const auto& [p, s] : want) total += s;

  std::vector<std::tuple<Integer, Int64, Int64>> reports;
  TEngineProgress progress = [&](Integer Code, Int64 Total, Int64 Pos, const std::u16string&, bool&) {
    reports.emplace_back(Code, Total, Pos);
  };
  TMemoryStream full, bitmap;
  TKWToSaveListWriter w;
  // One writer stores both lists in turn, first with names, sizes and progress, then as tags only
  // and with no progress callback.
  ASSERT_EQ(w.StoreList(full, B.Files(), progress, false), 0);
  ASSERT_EQ(w.StoreList(bitmap, B.Files(), nullptr, true), 0);

  const TDecodedToSaveList d = DecodeToSaveList(full.Data());
  EXPECT_EQ(d.Magic, "Kestrelwyn To Save List v4.1");
  EXPECT_EQ(d.Version, 1);
  EXPECT_EQ(d.BitmapOnly, 0);
  EXPECT_EQ(d.ZlibFlag, 1);
  EXPECT_EQ(d.FilesId, B.Files().FilesId());
  EXPECT_EQ(d.FilesSize, total);
  EXPECT_EQ(d.FilesCount, want.size());
  EXPECT_EQ(SelectedFiles(d.Items), want);

  std::vector<TToSaveListItem> expected;
  // The expected records come from the folders directly under the volume. The end record is added
  // once after all of them, not once per folder.
  for (Integer i = 0; i < V.ChildrensCount(); ++i)
    if (auto* Folder = dynamic_cast<TST_Folder*>(V.Childrens(i))) ExpectedItems(*Folder, expected);
  expected.push_back({sikEOF, {}, 0});
  EXPECT_TRUE(SameItems(d.Items, expected));
  // The folder without a selected file is one tag, without its name.
  EXPECT_EQ(std::count_if(d.Items.begin(), d.Items.end(), [](auto& i) { return i.Kind == sikFolderNotSelected; }), 1);

  // The wide name goes as 16-bit units with a negative count.
  const auto inflated = ZlibInflate(d.Deflated);
  // The name has nine characters, so its count is -9, stored as F7 FF; the first unit, 0x03A9,
  // follows as A9 03.
  const std::vector<Byte> wide = Hex("F7 FF A9 03 6D 00 65 00 67 00 61 00 2E 00 74 00 78 00 74 00");
  EXPECT_NE(std::search(inflated.begin(), inflated.end(), wide.begin(), wide.end()), inflated.end());

  // Tags only: one byte per record, the same records.
  const TDecodedToSaveList b = DecodeToSaveList(bitmap.Data());
  EXPECT_EQ(b.BitmapOnly, 1);
  ASSERT_EQ(b.Items.size(), d.Items.size());
  for (size_t i = 0; i < b.Items.size(); ++i) EXPECT_EQ(b.Items[i].Kind, d.Items[i].Kind) << i;
  // As many inflated bytes as records means that no name, size or count slipped into the tags-only
  // list.
  EXPECT_EQ(ZlibInflate(b.Deflated).size(), b.Items.size());

  // Progress: 0 of count + 1, one step per file, then the whole.
  const Int64 max = Int64(want.size()) + 1;
  // For n selected files there are n + 2 reports, from position 0 up to n + 1. The extra step
  // keeps the last file from already showing as the whole.
  ASSERT_EQ(reports.size(), want.size() + 2);
  EXPECT_EQ(reports.front(), std::make_tuple(36, max, Int64(0)));
  EXPECT_EQ(reports[reports.size() - 2], std::make_tuple(36, max, Int64(want.size())));
  EXPECT_EQ(reports.back(), std::make_tuple(36, max, max));
}

// A cancel abandons the list: the records still buffered are dropped and there is no end record, yet the zlib
// stream ends and inflates; a refused write is 40041.
TEST(ToSaveList, CancelAndRefusedWritesOnATree) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  TFATTreeBuild B(ReadImage(SaveTreeImage()));
  for (const auto& [path, file] : B.Tree(*B.Volumes()[0])) const_cast<TSL_FATFile*>(file.Node)->SetSelected(true);

  TMemoryStream m;
  TKWToSaveListWriter w;
  TEngineProgress cancelAt2 = [](Integer, Int64, Int64 Pos, const std::u16string&, bool& Cancel) {
    if (Pos == 2) Cancel = true;
  };
  // A cancel is not an error: StoreList returns 0, and the caller has to ask Canceled() to learn
  // that the list is incomplete.
  EXPECT_EQ(w.StoreList(m, B.Files(), cancelAt2, false), 0);
  EXPECT_TRUE(w.Canceled());
  const TDecodedToSaveList d = DecodeToSaveList(m.Data());
  EXPECT_TRUE(d.Items.empty()) << "a small list is still in the buffer when cancelled";

  // Cancelled at the first report: nothing is written at all.
  TMemoryStream none;
  TEngineProgress cancelAt0 = [](Integer, Int64, Int64, const std::u16string&, bool& Cancel) { Cancel = true; };
  // Not even the magic is written. The same writer is used again after a cancelled run, so it must
  // not stay blocked by it.
  EXPECT_EQ(w.StoreList(none, B.Files(), cancelAt0, false), 0);
  EXPECT_TRUE(none.Data().empty());

  // 100 bytes cover the 59-byte header and leave 41 for the zlib data, so the refusal comes after
  // the header has been taken.
  TRefusingStream refusing(100);
  EXPECT_EQ(w.StoreList(refusing, B.Files(), nullptr, false), ERROR_STORING_TO_SAVE_LIST);
}

// ---- Save log ----------------------------------------------------------------------------------------------

TEST(SaveLog, PackedRecordsByteForByte) {
  struct Case {
    TSaveLogRecord Record;
    std::string Hex;
  };
  // The first byte holds the command in its high four bits and the result in its low four. The
  // second holds the byte widths of the fourth and third fields, in that order, and their bytes
  // follow in the same order, lowest first. {8, 1, 5, 255} gives 81, 11, FF, 05. Values are sized
  // as unsigned: 255 takes one byte and -1 takes eight.
  const std::vector<Case> cases = {
      {{1, 0, 0, 0}, "10 00"},
      {{8, 1, 5, 255}, "81 11 FF 05"},
      {{3, 4, 0x0102, 0}, "34 02 02 01"},
      {{9, 1, 0, 0x010000}, "91 30 00 00 01"},
      {{15, 15, -1, -1}, "FF 88 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"},
      {{5, 0x1F, 0, 0}, "5F 00"},  // the result keeps its low four bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Hex);
    const auto want = Hex(c.Hex);
    Byte buf[SAVE_LOG_RECORD_MAX_PACKED];
    const Integer n = PackSaveLogRecord(c.Record, buf);
    EXPECT_EQ(std::vector<Byte>(buf, buf + n), want);
    // Every cut short of the full length must return 0, meaning more bytes are needed. The record
    // starts filled with sevens to show that such a call also clears it.
    for (Integer k = 0; k < n; ++k) {
      TSaveLogRecord r{7, 7, 7, 7};
      EXPECT_EQ(TSaveLogReader::ReadLogRecordFromBuffer(want.data(), k, r), 0) << "prefix of " << k;
      EXPECT_EQ(int(r.Command), 0) << "cleared";
    }
    TSaveLogRecord r{};
    ASSERT_EQ(TSaveLogReader::ReadLogRecordFromBuffer(want.data(), n, r), n);
    EXPECT_EQ(int(r.Command), c.Record.Command & 15);
    EXPECT_EQ(int(r.Result), c.Record.Result & 15);
    EXPECT_EQ(Int64(r.ServerValue), Int64(c.Record.ServerValue));
    EXPECT_EQ(Int64(r.SavedSize), Int64(c.Record.SavedSize));
  }
  // A width above eight in either half is refused with -1. That holds even when no value bytes
  // follow, so broken data is not mistaken for a record still arriving.
  for (const char* bad : {"10 90", "10 09", "10 FF", "10 9F 00 00"}) {
    TSaveLogRecord r{};
    const auto b = Hex(bad);
    EXPECT_EQ(TSaveLogReader::ReadLogRecordFromBuffer(b.data(), Integer(b.size()), r), -1) << bad;
  }
}

// The server's records arrive in pieces cut anywhere; the reader takes each once it is whole, the used
// bytes before it dropped first, as the job's saving loop does.
TEST(SaveLog, RecordsSplitAcrossPackets) {
  // The fixed seed gives the same records and the same random cuts in each run, so a failure can
  // be repeated.
  std::mt19937_64 rng(24);
  std::vector<TSaveLogRecord> sent;
  std::vector<Byte> wire;
  for (int i = 0; i < 400; ++i) {
    const int w1 = int(rng() % 9), w2 = int(rng() % 9);
    // Keeps the top bytes of a random number: one byte means a shift by 56 and a value from 0 to
    // 255. Width zero is handled apart because shifting a 64-bit value by 64 is undefined.
    auto value = [&](int bytes) { return bytes == 0 ? Int64(0) : Int64(rng() >> (64 - 8 * bytes)); };
    TSaveLogRecord r{Byte(rng() % 16), Byte(rng() % 16), value(w2), value(w1)};
    sent.push_back(r);
    Byte buf[SAVE_LOG_RECORD_MAX_PACKED];
    const Integer n = PackSaveLogRecord(r, buf);
    wire.insert(wire.end(), buf, buf + n);
  }
  for (int pattern = 0; pattern < 3; ++pattern) {
    SCOPED_TRACE(pattern);
    std::vector<TSaveLogRecord> got;
    std::vector<Byte> in;
    // inPos is the first unused byte of the receive buffer, at the number of wire bytes already
    // delivered, and cut drives the piece sizes of the second pattern.
    size_t inPos = 0, at = 0, cut = 0;
    while (at < wire.size() || inPos < in.size()) {
      // Pieces are single bytes, then lengths cycling from 1 to 19, then random ones from 1 to 40.
      // A record takes at most 18 bytes, so pieces both split records and span several.
      const size_t piece = pattern == 0 ? 1 : pattern == 1 ? (cut++ % 19) + 1 : size_t(rng() % 40) + 1;
      const size_t take = std::min(piece, wire.size() - at);
      in.insert(in.end(), wire.begin() + Integer(at), wire.begin() + Integer(at + take));
      at += take;
      for (;;) {
        TSaveLogRecord r;
        const Integer n = TSaveLogReader::ReadLogRecordFromBuffer(in.data() + inPos, Integer(in.size() - inPos), r);
        ASSERT_GE(n, 0);
        if (n == 0) {
          // Used bytes are dropped when the reader asks for more, not after each record, so the
          // unread tail moves to the front once per piece.
          if (inPos > 0) {
            in.erase(in.begin(), in.begin() + Integer(inPos));
            inPos = 0;
          }
          break;
        }
        inPos += size_t(n);
        got.push_back(r);
      }
      // With the wire used up, a tail that forms no whole record would keep the outer loop running
      // forever; leaving here lets the count below report it.
      if (take == 0) break;
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(std::memcmp(&got[i], &sent[i], sizeof(TSaveLogRecord)), 0) << "record " << i;
  }
}

TEST(SaveLog, WriterBuffersAndFlushes) {
  TMemoryStream m;
  TSaveLogWriter w;
  EXPECT_FALSE(w.WriteLogRecord({1, 0, 0, 0})) << "no log open";
  // Flushing with no log open succeeds because nothing is waiting, while writing a record fails.
  EXPECT_TRUE(w.FlushBuffers());
  ASSERT_EQ(w.CreateSaveLog(m), 0);
  EXPECT_EQ(w.CreateSaveLog(m), ERROR_SAVELOG_ALREADY_OPENED);
  EXPECT_EQ(GetErrorString(ERROR_SAVELOG_ALREADY_OPENED), "Save log already opened");
  std::vector<Byte> want;
  // The values grow from zero to 4884023 and 24990001, so packed records range from 2 to 9 bytes
  // and their boundaries fall at uneven places in the writer's buffer.
  for (Int64 i = 0; i < 5000; ++i) {
    const TSaveLogRecord r{Byte(1 + i % 9), 1, i * 977, i * i};
    ASSERT_TRUE(w.WriteLogRecord(r));
    Byte buf[SAVE_LOG_RECORD_MAX_PACKED];
    want.insert(want.end(), buf, buf + PackSaveLogRecord(r, buf));
  }
  // The stream is compared only after this flush, since the writer may still be holding the latest
  // records.
  ASSERT_TRUE(w.FlushBuffers());
  EXPECT_EQ(m.Data(), want);
  w.CloseSaveLog();
  EXPECT_EQ(w.CreateSaveLog(m), 0) << "a closed log opens again";

  TRefusingStream refusing(10);
  TSaveLogWriter f;
  ASSERT_EQ(f.CreateSaveLog(refusing), 0);
  // The record is taken into the buffer and reported as written although the target cannot hold
  // it. A caller learns of the failure from FlushBuffers, so that result must be checked.
  ASSERT_TRUE(f.WriteLogRecord({15, 15, -1, -1}));
  EXPECT_FALSE(f.FlushBuffers()) << "a target that takes 10 of 18 bytes";
  f.CloseSaveLog();
}
