/*
 * Reads the records of real NTFS volumes through TNTFSFileReader and compares what it finds with
 * fls and istat, then feeds the same class hand-built records for cases those volumes do not
 * offer. The volume tests take an image from MakeNtfsImage, open it as an NtfsVolume and call
 * ReadAll before they look at its readers. The hand-built cases go from RecordBuilder through
 * IsNTFILERecordValid to InitFromValidNTFSFileRecord, and many then call CustomizeDataStreams,
 * which joins, pads and checks the streams. Other cases cover the stored form, reading from a
 * device stream and a damaged MFT. The time zone is global state, so the test that compares times
 * sets it first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "engine/filesystems/KWNTfs.h"
#include "filesystems/NtfsFixture.h"
#include "filesystems/NtfsRecordBuilder.h"
#include "filesystems/NtfsVolume.h"

using namespace kw;
using namespace ntfstest;

namespace {

// One attribute as istat prints it. The name is empty for an unnamed attribute, and clusters has
// one entry for each cluster number listed, with 0 for a hole.
struct IstatAttr {
  std::string type, name;
  bool resident = false;
  std::vector<uint64_t> clusters;
};

// Parses istat's text line by line: a "Type: " line opens an attribute, and lines that start with
// a digit add clusters to the attribute opened last. TZ=UTC makes the printed times comparable
// with a reader whose zone is set to 0. The whole text goes to the optional argument for
// IstatTime.
std::vector<IstatAttr> Istat(const NtfsImage& img, uint32_t inode, std::string* text = nullptr) {
  const std::string out = Run("TZ=UTC istat " + img.Tsk() + " " + std::to_string(inode) + " 2>/dev/null");
  if (text) *text = out;
  std::vector<IstatAttr> attrs;
  // If the heading is missing, find gives npos and min turns it into the text's length, so the
  // loop sees an empty string and no attribute is returned.
  std::istringstream in(out.substr(std::min(out.size(), out.find("\nAttributes:"))));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Type: ", 0) == 0) {
      IstatAttr a;
      // The type ends at the next space: "Type: $DATA (128-2)" gives "$DATA".
      a.type = line.substr(6, line.find(' ', 6) - 6);
      const size_t n = line.find("Name: ");
      // The name ends at a run of three spaces, so a name with single spaces in it stays whole.
      a.name = line.substr(n + 6, line.find("   ", n) - n - 6);
      if (a.name == "N/A") a.name.clear();
      // Search for the longer word, because "Resident" is also part of "Non-Resident".
      a.resident = line.find("Non-Resident") == std::string::npos;
      attrs.push_back(a);
    } else if (!attrs.empty() && !line.empty() && isdigit(static_cast<unsigned char>(line[0]))) {
      std::istringstream nums(line);
      uint64_t c;
      while (nums >> c) attrs.back().clusters.push_back(c);
    }
  }
  return attrs;
}

// Turns runs into one number per cluster, the shape of istat's list. A run at LCN 0 is a hole and
// gives zeros: {{100, 2}, {0, 1}} becomes 100, 101, 0.
std::vector<uint64_t> Expand(const TRunList& runs) {
  std::vector<uint64_t> v;
  for (const auto& r : runs)
    for (uint32_t i = 0; i < r.Size; ++i) v.push_back(r.LCN == 0 ? 0 : uint64_t(r.LCN) + i);
  return v;
}

// DOS date/time of an istat time line ("File Modified:\t2026-12-12 16:46:10.348995000 (UTC)").
bool IstatTime(const std::string& text, const std::string& label, int& y, int& mo, int& d, int& h, int& mi, int& s) {
  // The label is matched with its colon and tab, and the scan starts right after them. Fractions
  // of a second are left unread, and fewer than six numbers count as failure.
  const size_t p = text.find(label + ":\t");
  if (p == std::string::npos) return false;
  return sscanf(text.c_str() + p + label.size() + 2, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6;
}

}  // namespace

class NtfsReader : public ::testing::TestWithParam<NtfsConfig> {};

// Compares names, parents, deletion, run lists and modification times with The Sleuth Kit's view
// of the same image.
TEST_P(NtfsReader, RecordsMatchTheSleuthKit) {
  const NtfsConfig c = GetParam();
  const NtfsImage img = MakeNtfsImage(c.ss, c.cs, c.start, c.mib);
  KW_REQUIRE_TOOLS("fls");
  KW_REQUIRE_BUILT(img.path);
  // The readers' DOS times depend on this zone, so it is set before ReadAll and matches the TZ=UTC
  // given to istat.
  SetTimeZone(0);
  NtfsVolume vol;
  ASSERT_TRUE(vol.Open(img));
  vol.ReadAll();

  // Names, parents and deletion against fls.
  const auto fls = Fls(img);
  // Both maps are filled in a pass of their own, because the checks below look up a parent by its
  // path and need all names of an inode, wherever fls lists them.
  std::map<std::string, uint32_t> byPath;
  std::map<uint32_t, std::set<std::string>> names;
  size_t checked = 0;
  for (const auto& e : fls) {
    // $OrphanFiles is a virtual directory made by The Sleuth Kit, with no record in the MFT to
    // compare.
    if (e.path.find("$OrphanFiles") != std::string::npos) continue;
    const size_t colon = e.path.find(':');
    if (colon != std::string::npos) continue;
    byPath[e.path] = e.Inode();
    // Keeps the last path component. A file with several hard links collects several names here,
    // while the reader reports one of them.
    names[e.Inode()].insert(e.path.substr(e.path.rfind('/') == std::string::npos ? 0 : e.path.rfind('/') + 1));
  }
  for (const auto& e : fls) {
    if (e.path.find("$OrphanFiles") != std::string::npos) continue;
    const uint32_t no = e.Inode();
    ASSERT_TRUE(vol.readers.count(no)) << e.path;
    const TNTFSFileReader& r = *vol.readers[no];
    const size_t colon = e.path.find(':');
    if (colon != std::string::npos) {
      // A named stream of the file (system files list their named indexes here too).
      if (e.path[0] == '$') continue;
      const std::string stream = e.path.substr(colon + 1);
      bool found = false;
      r.ForEachStream([&](const TNTFSReaderDataStream& s) { found |= Utf8(s.Name) == stream; });
      EXPECT_TRUE(found) << e.path;
      continue;
    }
    EXPECT_EQ(r.SelfNo(), no) << e.path;
    EXPECT_TRUE(vol.customized[no]) << e.path;  // runs inside the volume, resident values inside the record
    EXPECT_TRUE(names[no].count(Utf8(r.Name()))) << e.path << " read as " << Utf8(r.Name());
    EXPECT_EQ(r.Deleted(), e.deleted) << e.path;
    EXPECT_EQ(r.Folder(), e.type[0] == 'd') << e.path;
    const size_t slash = e.path.rfind('/');
    // Record 5 is the root directory of an NTFS volume, so it is the parent of a path without a
    // slash.
    const uint32_t parent = slash == std::string::npos ? 5 : byPath[e.path.substr(0, slash)];
    // With several names the parent depends on which one the reader kept, so it is compared just
    // for files with a single name.
    if (names[no].size() == 1) EXPECT_EQ(r.ParentFile(), parent) << e.path;
    ++checked;
  }
  // Guards against passing with nothing compared, for example when fls prints nothing.
  EXPECT_GT(checked, 60u);

  // Run lists of every non-resident stream against istat, and modification times.
  std::set<uint32_t> inodes;
  // Records 0 to 15 are reserved for the volume's own metadata files and are left out here. The
  // set makes sure that a file listed under several names or streams is checked once.
  for (const auto& e : fls)
    if (e.path.find("$OrphanFiles") == std::string::npos && e.Inode() >= 16) inodes.insert(e.Inode());
  for (uint32_t no : inodes) {
    const TNTFSFileReader& r = *vol.readers[no];
    std::string text;
    for (const auto& a : Istat(img, no, &text)) {
      if (a.resident || (a.type != "$DATA" && a.type != "$INDEX_ALLOCATION")) continue;
      const TNTFSReaderDataStream* s = nullptr;
      // A local copy, because s points into it and is used until the end of the loop body.
      const std::vector<TNTFSReaderDataStream> streams = r.Streams();
      // Name and kind must both match, so a data stream cannot stand in for an index allocation of
      // the same name.
      for (const auto& d : streams)
        if (Utf8(d.Name) == a.name && ((d.Flags & NTFS_DATA_STREAM_INDEX_ALLOCATION) != 0) ==
                                          (a.type == "$INDEX_ALLOCATION"))
          s = &d;
      ASSERT_NE(s, nullptr) << no << " " << a.type << ":" << a.name;
      // istat stops at the data size; a compressed stream's runs go on to the end of its last unit.
      auto ours = Expand(s->RunList);
      // Checked before the resize below, which would otherwise pad a list that is too short with
      // zeros that look like holes.
      ASSERT_GE(ours.size(), a.clusters.size()) << no;
      if (s->Flags & NTFS_DATA_STREAM_COMPRESSED) ours.resize(a.clusters.size());
      // Counts the equal leading clusters so that a failure message can say where long lists part.
      size_t diff = 0;
      while (diff < ours.size() && diff < a.clusters.size() && ours[diff] == a.clusters[diff]) ++diff;
      EXPECT_EQ(ours, a.clusters) << no << " " << a.type << ":" << a.name << " sizes " << ours.size() << "/"
                                  << a.clusters.size() << " first difference at " << diff;
      EXPECT_EQ(s->Flags & NTFS_DATA_STREAM_CORRUPTED, 0) << no;
    }
    int y, mo, d, h, mi, sec;
    ASSERT_TRUE(IstatTime(text, "File Modified", y, mo, d, h, mi, sec)) << no;
    // A DOS date is day + 32 * month + 512 * (year - 1980): 2026-12-12 gives 12 + 384 + 23552 =
    // 23948.
    EXPECT_EQ(r.MDate(), Word(d + 32 * mo + 512 * (y - 1980))) << no;
    // DOS time has the hour from bit 11, the minute from bit 5 and the seconds halved in the low
    // five bits. Its two-second steps are why a difference of 2 is allowed.
    EXPECT_NEAR((r.MTime() >> 11) * 3600 + ((r.MTime() >> 5) & 63) * 60 + (r.MTime() & 31) * 2,
                h * 3600 + mi * 60 + sec, 2)
        << no;
  }
}

// Uses a file whose attribute list is itself non-resident to recover a record's own number, then
// sends every reader of the volume through SaveToStream and LoadFromStream.
TEST_P(NtfsReader, AttributeListOwnNumberAndStoredForm) {
  const NtfsConfig c = GetParam();
  const NtfsImage img = MakeNtfsImage(c.ss, c.cs, c.start, c.mib);
  KW_REQUIRE_TOOLS("fls");
  KW_REQUIRE_BUILT(img.path);
  NtfsVolume vol;
  ASSERT_TRUE(vol.Open(img));
  vol.ReadAll();
  uint32_t target = 0;
  for (const auto& e : Fls(img))
    if (e.path == "Links/target.bin") target = e.Inode();
  ASSERT_NE(target, 0u);
  const TNTFSFileReader& base = *vol.readers[target];
  EXPECT_TRUE(base.Flags() & NTFS_FILE_HAS_ATTRLIST);
  EXPECT_TRUE(base.Flags() & NTFS_FILE_NONRESIDENT_ATTRLIST);
  EXPECT_EQ(base.DataStreamsCount(), 1);  // the attribute-list stream is dropped
  EXPECT_EQ(base.Streams()[0].RealSize(), 7000);

  // Without its own number in the header, the number comes from the non-resident attribute list.
  uint32_t sector, offset;
  // Locate gives a sector and a byte offset inside it, since a record can be smaller than a
  // sector. The read starts at the sector, and the first offset bytes are cut off afterwards.
  ASSERT_TRUE(vol.Locate(target, sector, offset));
  const size_t bytes = size_t(offset) + vol.recordSize;
  auto rec = ReadBytes(img.path, uint64_t(sector) * img.sectorSize, bytes);
  std::vector<uint8_t> r(rec.begin() + offset, rec.end());
  ASSERT_TRUE(IsNTFILERecordValid(r.data(), r.size(), 1 << 30));
  // Clears the record's own number at byte 44 of the header, so the parse below has to leave
  // SelfNo at 0.
  Put32(r, 44, 0);
  TNTFSFileReader noNumber;
  noNumber.InitFromValidNTFSFileRecord(sector, img.sectorSize, r.data(), r.size(), nullptr, false, false, offset);
  EXPECT_EQ(noNumber.SelfNo(), 0u);
  // Unlike base, this freshly parsed reader still has its attribute-list stream, which the search
  // below needs to find the list's clusters.
  const TNTFSReaderDataStream* list = nullptr;
  const std::vector<TNTFSReaderDataStream> streams = noNumber.Streams();
  for (const auto& s : streams)
    if (s.Flags & NTFS_DATA_STREAM_ATTRLIST) list = &s;
  ASSERT_NE(list, nullptr);
  EXPECT_NE(list->InwardAttrs(), 0u);
  EXPECT_GT(list->AttrSize(), 0u);
  noNumber.SearchSelfNoInNonResidentAttrList(img.startSector, vol.spc, img.sectorSize, *vol.disk, nullptr);
  EXPECT_EQ(noNumber.SelfNo(), target);

  // Every reader survives the stored form unchanged.
  for (const auto& [no, reader] : vol.readers) {
    TMemoryStream m;
    reader->SaveToStream(m);
    m.SetPosition(0);
    TNTFSFileReader back;
    back.LoadFromStream(m);
    // Loading must use up exactly what saving wrote, with no bytes left over.
    EXPECT_EQ(m.GetPosition(), m.GetSize());
    EXPECT_EQ(back.Name(), reader->Name());
    EXPECT_EQ(back.Flags(), reader->Flags());
    EXPECT_EQ(back.SelfNo(), reader->SelfNo());
    EXPECT_EQ(back.ParentFile(), reader->ParentFile());
    EXPECT_EQ(back.MTime(), reader->MTime());
    ASSERT_EQ(back.DataStreamsCount(), reader->DataStreamsCount());
    for (int i = 0; i < back.DataStreamsCount(); ++i) {
      EXPECT_EQ(back.DataStreams(i).RunList, reader->DataStreams(i).RunList);
      EXPECT_EQ(std::memcmp(back.DataStreams(i).Variant, reader->DataStreams(i).Variant, 8), 0);
      EXPECT_EQ(back.DataStreams(i).Name, reader->DataStreams(i).Name);
    }
    // Saving the loaded reader again must give the same bytes, which also covers stored fields not
    // compared one by one above.
    TMemoryStream again;
    back.SaveToStream(again);
    EXPECT_EQ(again.Data(), m.Data());
  }
}

// Runs both volume tests on each layout of kNtfsConfigs, with names such as s512c4096.
INSTANTIATE_TEST_SUITE_P(Images, NtfsReader, ::testing::ValuesIn(kNtfsConfigs),
                         [](const auto& info) { return NtfsConfigName(info.param); });

// ---------------------------------------------------------------------------------------------------------------
// Cases from records no tool writes.

namespace {
// Builds, validates and parses a record as one at sector 1000. The record's buffer ends with this
// function, so what the cases check later has to be held by the reader itself. EXPECT_TRUE is used
// because GoogleTest's ASSERT macros need a function returning void.
std::unique_ptr<TNTFSFileReader> FromRecord(const RecordBuilder& rb, Cardinal bps = 512) {
  auto rec = rb.Build();
  EXPECT_TRUE(IsNTFILERecordValid(rec.data(), rec.size(), 1 << 20));
  auto reader = std::make_unique<TNTFSFileReader>();
  reader->InitFromValidNTFSFileRecord(1000, bps, rec.data(), rec.size(), nullptr, false, false);
  return reader;
}
std::vector<uint8_t> Pairs(const TRunList& runs) { return NTFS_EncodeRunList(runs, true); }
}  // namespace

// The long name wins over the DOS name in either order, a lone DOS name is accepted, and a POSIX
// name that follows a combined Win32/DOS name replaces it.
TEST(NtfsReaderCases, PreferredNames) {
  const struct { std::vector<std::pair<Byte, std::u16string>> names; std::u16string want; } cases[] = {
      {{{NTFS_FILENAME_DOS, u"LONGNA~1.TXT"}, {NTFS_FILENAME_WIN32POSIX, u"long name.txt"}}, u"long name.txt"},
      {{{NTFS_FILENAME_WIN32POSIX, u"long name.txt"}, {NTFS_FILENAME_DOS, u"LONGNA~1.TXT"}}, u"long name.txt"},
      {{{NTFS_FILENAME_DOS, u"ONLY.TXT"}}, u"ONLY.TXT"},
      {{{NTFS_FILENAME_WIN32DOS, u"BOTH.TXT"}, {NTFS_FILENAME_POSIX, u"posix"}}, u"posix"},
  };
  for (const auto& c : cases) {
    RecordBuilder rb;
    // All names get parent 7 with sequence 3, so the parent checks hold whichever name is chosen.
    for (const auto& [ns, name] : c.names) rb.Resident(0x30, u"", RecordBuilder::FileName(7, 3, ns, name));
    const auto r = FromRecord(rb);
    EXPECT_EQ(r->Name(), c.want);
    EXPECT_EQ(r->ParentFile(), 7u);
    EXPECT_EQ(r->ParentSeq(), 3);
  }
}

TEST(NtfsReaderCases, FlagsSizesAndClusterSize) {
  RecordBuilder rb;
  rb.flags = 0;  // deleted
  // The last value, 0x21, is the file's DOS attributes, which the reader keeps in the top byte of
  // Flags.
  rb.Resident(0x10, u"", RecordBuilder::StdInfo(0, 0, 0, 0x21))
      .NonResident(0x80, u"", 0, 9, 40960, 40000, Pairs({{100, 10}}));
  auto r = FromRecord(rb);
  EXPECT_TRUE(r->Deleted());
  // The cluster size follows from the stream: 40960 allocated bytes over VCN 0 to 9 are 4096 bytes
  // a cluster, or 8 sectors of 512.
  EXPECT_EQ(r->ClustSize(), 8);
  EXPECT_EQ(r->FileRecSize(), 2);
  EXPECT_EQ(r->Flags() >> 24, 0x21u);
  // A second read replaces the flags instead of merging them.
  RecordBuilder live;
  live.Resident(0x30, u"", RecordBuilder::FileName(5, 5, 1, u"x"));
  auto rec = live.Build();
  ASSERT_TRUE(IsNTFILERecordValid(rec.data(), rec.size(), 1 << 20));
  r->InitFromValidNTFSFileRecord(1, 512, rec.data(), rec.size(), nullptr, false, false);
  EXPECT_FALSE(r->Deleted());
  EXPECT_EQ(r->Flags() >> 24, 0u);

  RecordBuilder six;
  // 30720 bytes over 10 clusters make 3072 bytes a cluster, which is 6 sectors.
  six.NonResident(0x80, u"", 0, 9, 30720, 30000, Pairs({{100, 10}}));
  EXPECT_EQ(FromRecord(six)->ClustSize(), 0);  // 6 sectors per cluster is no power of two
  // On 4096-byte sectors a 1 KiB record is 0 sectors long.
  RecordBuilder small;
  small.Resident(0x80, u"", std::vector<uint8_t>(10, 1));
  auto r4k = FromRecord(small, 4096);
  EXPECT_EQ(r4k->FileRecSize(), 0);
  // ... and its resident stream still passes the bound (it is checked against the record's allocated size).
  EXPECT_TRUE(r4k->CustomizeDataStreams(1000, 1, 4096));
  ASSERT_EQ(r4k->DataStreamsCount(), 1);
  EXPECT_EQ(r4k->DataStreams(0).ResSize(), 10);
}

// Each case parses pieces of a stream and then calls CustomizeDataStreams with the volume's
// cluster count, the sectors per cluster and the bytes per sector. Unrepaired run lists are not
// what these checks look at, so that call comes first.
TEST(NtfsReaderCases, StreamPiecesAreJoinedAndRepaired) {
  // Two pieces VCN 0..9 and 20..29 join with a 10-cluster hole.
  RecordBuilder rb;
  rb.NonResident(0x80, u"", 0, 9, 30 * 4096, 30 * 4096, Pairs({{100, 10}}))
      .NonResident(0x80, u"", 20, 29, 0, 0, Pairs({{300, 10}}));
  auto r = FromRecord(rb);
  EXPECT_TRUE(r->CustomizeDataStreams(100000, 8, 512));
  ASSERT_EQ(r->DataStreamsCount(), 1);
  EXPECT_EQ(r->DataStreams(0).RunList, TRunList({{100, 10}, {0, 10}, {300, 10}}));
  // Bit 0x80 is the sparse flag, set because of the hole that was put in. The file is marked as
  // having a corrupted stream as well, although the call above returned true.
  EXPECT_EQ(r->DataStreams(0).Flags & 0x88, 0x88);
  EXPECT_TRUE(r->Flags() & NTFS_FILE_HAS_CORRUPTED_STREAM);

  // A piece starting inside what the stream already has is dropped.
  RecordBuilder overlap;
  // The second piece starts at VCN 5 while the first already reaches VCN 9, so its runs are left
  // out altogether, including the part from 10 to 14.
  overlap.NonResident(0x80, u"", 0, 9, 10 * 4096, 10 * 4096, Pairs({{100, 10}}))
      .NonResident(0x80, u"", 5, 14, 0, 0, Pairs({{300, 10}}));
  r = FromRecord(overlap);
  r->CustomizeDataStreams(100000, 8, 512);
  EXPECT_EQ(r->DataStreams(0).RunList, TRunList({{100, 10}}));

  // A stream starting at VCN 3 gets a hole in front.
  RecordBuilder late;
  // The hole stands for the absent VCN 0 to 2 and keeps cluster 100 at VCN 3.
  late.NonResident(0x80, u"", 3, 5, 6 * 4096, 6 * 4096, Pairs({{100, 3}}));
  r = FromRecord(late);
  r->CustomizeDataStreams(100000, 8, 512);
  EXPECT_EQ(r->DataStreams(0).RunList, TRunList({{0, 3}, {100, 3}}));

  // RealSize 10,000 with 4 KiB clusters and LastVCN 0: two more clusters of hole.
  RecordBuilder shortRuns;
  // 10000 bytes need three clusters of 4096 and the runs give one, so a hole of two is added and
  // LastVCN moves from 0 to 2.
  shortRuns.NonResident(0x80, u"", 0, 0, 4096, 10000, Pairs({{100, 1}}));
  r = FromRecord(shortRuns);
  r->CustomizeDataStreams(100000, 8, 512);
  EXPECT_EQ(r->DataStreams(0).RunList, TRunList({{100, 1}, {0, 2}}));
  EXPECT_EQ(r->DataStreams(0).LastVCN, 2u);

  // Runs beyond the cluster bound fail the check; holes larger than the volume do not.
  RecordBuilder beyond;
  // The run would end at cluster 1005 on a volume of 1000 clusters.
  beyond.NonResident(0x80, u"", 0, 9, 40960, 40960, Pairs({{995, 10}}));
  r = FromRecord(beyond);
  EXPECT_FALSE(r->CustomizeDataStreams(1000, 8, 512));
  RecordBuilder bigHole;
  // The hole of 4999 clusters takes no space on the volume, so the bound of 1000 applies to the
  // stored cluster 10 alone.
  bigHole.NonResident(0x80, u"", 0, 4999, 5000 * 4096, 5000 * 4096, Pairs({{10, 1}, {0, 4999}}), 0, 0, 0x80);
  r = FromRecord(bigHole);
  EXPECT_TRUE(r->CustomizeDataStreams(1000, 8, 512));
  EXPECT_TRUE(r->Flags() & NTFS_FILE_SPARSE);

  // Named streams and index allocations stay apart and in order: resident first, then by name.
  RecordBuilder mixed;
  // The streams are added in the reverse of the expected order, so the result shows sorting and
  // not the order of the attributes.
  mixed.NonResident(0xA0, u"$I30", 0, 0, 4096, 4096, Pairs({{50, 1}}))
      .NonResident(0x80, u"zeta", 0, 0, 4096, 4096, Pairs({{60, 1}}))
      .Resident(0x80, u"", std::vector<uint8_t>(5, 1));
  r = FromRecord(mixed);
  EXPECT_TRUE(r->CustomizeDataStreams(1000, 8, 512));
  ASSERT_EQ(r->DataStreamsCount(), 3);
  EXPECT_TRUE(r->DataStreams(0).Resident());
  EXPECT_EQ(r->DataStreams(1).Name, u"$I30");
  EXPECT_EQ(r->DataStreams(2).Name, u"zeta");
  EXPECT_EQ(r->GetIndexBuffersRunList(), TRunList({{50, 1}}));
}

TEST(NtfsReaderCases, OwnNumberFromIndexRoot) {
  // Entries of a directory's $I30 root name it as their parent.
  std::vector<uint8_t> entries;
  // 42 comes first and also more often than 7, so the expected answer does not tell which of the
  // two decides.
  for (uint32_t parent : {42u, 42u, 7u}) {
    auto key = RecordBuilder::FileName(parent, 1, 1, u"entry");
    // Pads the entry to a multiple of 8: a 76-byte key gives 16 + 76 = 92, and 92 + 8 - 4 = 96. A
    // size that is already a multiple gains 8 more bytes.
    std::vector<uint8_t> e(16 + key.size() + 8 - (16 + key.size()) % 8, 0);
    // Bytes 8 and 10 of an index entry hold its whole length and its key length, and the key
    // starts at byte 16.
    Put16(e, 8, uint16_t(e.size()));
    Put16(e, 10, uint16_t(key.size()));
    std::memcpy(&e[16], key.data(), key.size());
    entries.insert(entries.end(), e.begin(), e.end());
  }
  // The closing entry has no key: 16 bytes long, with flag 2 marking the end of the node.
  std::vector<uint8_t> last(16, 0);
  Put16(last, 8, 16);
  last[12] = 2;
  entries.insert(entries.end(), last.begin(), last.end());
  // 16 bytes of index root followed by a 16-byte index header. The offset and the two sizes in
  // that header count from byte 16, so the entries start at 16 and the sizes are 16 plus the
  // entries.
  std::vector<uint8_t> v(32, 0);
  Put32(v, 0, 0x30);
  Put32(v, 16, 16);
  Put32(v, 20, uint32_t(16 + entries.size()));
  Put32(v, 24, uint32_t(16 + entries.size()));
  v.insert(v.end(), entries.begin(), entries.end());
  RecordBuilder rb;
  // Without a number in the record header, the reader has to take it from the entries' parent
  // references. Flags 3 mean in use and a directory.
  rb.withSelfNo = false;
  rb.flags = 3;
  rb.Resident(0x90, u"$I30", v);
  auto r = FromRecord(rb);
  EXPECT_EQ(r->SelfNo(), 42u);
  EXPECT_TRUE(r->Folder());
}

// AddSubNode sets the child's parent and ignores null. RemoveSubNode clears the parent and moves
// later children down, so b takes index 0 once a is gone.
TEST(NtfsReaderCases, SubNodesAndHelpers) {
  TNTFSFileReader root, a, b, c;
  root.AddSubNode(&a);
  root.AddSubNode(&b);
  root.AddSubNode(&c);
  root.AddSubNode(nullptr);
  EXPECT_EQ(root.SubNodesCount(), 3);
  EXPECT_EQ(b.Parent(), &root);
  root.RemoveSubNode(&a);
  EXPECT_EQ(root.SubNodesCount(), 2);
  EXPECT_EQ(root.SubNodes(0), &b);
  EXPECT_EQ(a.Parent(), nullptr);
  TNTFSFileReader stranger;
  // SetParent changes the child's link without adding it to the root's list. Removing it must
  // clear that link and leave the two listed children alone.
  stranger.SetParent(&root);
  root.RemoveSubNode(&stranger);
  EXPECT_EQ(root.SubNodesCount(), 2);
  EXPECT_EQ(stranger.Parent(), nullptr);

  std::unique_ptr<char16_t[]> buf;
  AssignWideString(buf, std::u16string());
  EXPECT_EQ(buf, nullptr);
  const char16_t withZero[] = {u'a', u'b', 0};
  AssignWideString(buf, withZero, 3);
  EXPECT_EQ(std::u16string(buf.get()), u"ab");
  AssignWideString(buf, u"xyz", 2);
  EXPECT_EQ(std::u16string(buf.get()), u"xy");
  AssignWideString(buf, u"xyz", 0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(WideCharsToString(u"ab\0cd", 5), u"ab");
  EXPECT_EQ(FileSizeToInt64(Int64ToFileSize(0x123456789ABCLL)), 0x123456789ABCLL);
  // The stored size has 48 bits, so the top digit 7 of this 52-bit value is lost.
  EXPECT_EQ(FileSizeToInt64(Int64ToFileSize(0x7123456789ABCLL)), 0x123456789ABCLL);

  TNTFSFileReader raw;
  raw.InitFromData(77, NTFS_FILE_RAW_FILE, NTFS_DATA_STREAM_SPARSE, {{5, 3}}, 12000);
  EXPECT_TRUE(raw.RawFile());
  EXPECT_EQ(raw.TotalSize(), 12000);
  EXPECT_EQ(raw.DataStreams(0).RunList, TRunList({{5, 3}}));
}

// Attributes whose header is shorter than its kind needs, at the very end of the bytes read: the reader
// keeps inside the buffer (an exact-size copy, so a read past it shows under the address sanitizer).
TEST(NtfsReaderCases, ShortAttributeHeaderAtBufferEnd) {
  for (uint8_t nonResident : {uint8_t(0), uint8_t(1)}) {
    RecordBuilder rb;
    // A bare 16-byte attribute that gives 16 as its own length. A resident header needs 24 bytes
    // and a non-resident one 64, so fields beyond the end must not be read.
    std::vector<uint8_t> a(16, 0);
    Put32(a, 0, 0x80);
    Put16(a, 4, 16);
    a[8] = nonResident;
    rb.attrs.push_back(a);
    const auto rec = rb.Build();
    // Bytes 20 and 21 of the record hold the offset of the first attribute. Cutting 16 bytes after
    // it makes the short header the last thing in the buffer.
    const size_t end = Get16(rec, 20) + 16;
    const std::vector<uint8_t> cut(rec.begin(), rec.begin() + end);
    TNTFSFileReader r;
    r.InitFromValidNTFSFileRecord(1000, 512, cut.data(), cut.size(), nullptr, false, false);
    ASSERT_EQ(r.DataStreamsCount(), 1) << int(nonResident);
    if (!nonResident) {
      EXPECT_EQ(r.DataStreams(0).ResSize(), 0);
      // With no room for a value offset, the stream is empty and placed at the end of the buffer,
      // which keeps it inside the bounds.
      EXPECT_EQ(r.DataStreams(0).ResOffs(), end);
    }
  }
}

TEST(NtfsReaderCases, DamagedStoredFormRaises) {
  TNTFSFileReader r;
  r.InitFromData(1, 0, 0, {{5, 3}}, 100);
  r.SetName(u"name");
  TMemoryStream m;
  r.SaveToStream(m);
  // The cuts fall inside the first field, inside the times, and one byte before the end of the
  // last stream's size.
  for (Int64 cut : {Int64(3), Int64(20), m.GetSize() - 1}) {
    std::vector<Byte> part(m.Data().begin(), m.Data().begin() + cut);
    TMemoryStream s(part);
    TNTFSFileReader back;
    EXPECT_THROW(back.LoadFromStream(s), EStreamError) << cut;
  }
  // A huge stream count is refused before anything is reserved.
  std::vector<Byte> bytes(m.Data());
  TMemoryStream head;
  TNTFSFileReader empty;
  empty.SaveToStream(head);
  std::vector<Byte> h(head.Data());
  // An empty reader has no streams, so the last four bytes of its stored form are the stream
  // count.
  Put32(h, h.size() - 4, 0x7FFFFFFF);
  TMemoryStream hs(h);
  TNTFSFileReader back;
  EXPECT_THROW(back.LoadFromStream(hs), EStreamError);
}

// A damaged MFT: records with broken fixups or garbage attributes are refused, every other record still reads.
TEST(NtfsReaderDamaged, IntactRecordsSurviveDamagedNeighbours) {
  const NtfsImage base = MakeNtfsImage(512, 4096, 2048, 48);
  KW_REQUIRE_BUILT(base.path);
  NtfsVolume good;
  ASSERT_TRUE(good.Open(base));
  good.ReadAll(false);
  NtfsImage img = base;
  // The junk goes into a copy, because the built image is cached and shared with other tests. A
  // copy left by an earlier run is overwritten.
  img.path = std::string(KW_FIXTURE_DIR) + "/damaged-mft.img";
  std::filesystem::copy_file(base.path, img.path, std::filesystem::copy_options::overwrite_existing);
  std::set<uint32_t> damaged;
  {
    // The inner block closes the file at its end, so the junk is written out before the image is
    // opened again below.
    std::fstream f(img.path, std::ios::in | std::ios::out | std::ios::binary);
    std::mt19937 rng(17);
    // Damages 12 records, 64 to 97 in steps of 3, which leaves two intact ones after each. The
    // fixed seed gives the same junk in every run.
    for (uint32_t no = 64; no < 100; no += 3) {
      uint32_t sector, offset;
      ASSERT_TRUE(good.Locate(no, sector, offset));
      const uint64_t at = uint64_t(sector) * img.sectorSize + offset;
      // Written at byte 400, the 200 bytes reach 599 and so cover bytes 510 and 511, where the
      // first 512-byte stride ends with its check value. Written at 56, they stay within the
      // attributes.
      std::vector<char> junk(200);
      for (auto& c : junk) c = char(rng());
      // Alternately: garbage over the attributes and over the end of the first stride (a torn write).
      f.seekp(std::streamoff(at + ((no / 3) % 2 ? 56 : 400)));
      f.write(junk.data(), std::streamsize(junk.size()));
      damaged.insert(no);
    }
  }
  NtfsVolume vol;
  ASSERT_TRUE(vol.Open(img));
  vol.ReadAll(false);
  for (const auto& [no, r] : good.raw) {
    if (damaged.count(no)) continue;
    ASSERT_TRUE(vol.raw.count(no)) << no;
    EXPECT_EQ(vol.raw[no]->Name(), r->Name()) << no;
  }
  size_t refused = 0;
  for (uint32_t no : damaged) refused += vol.raw.count(no) == 0;
  EXPECT_EQ(refused, damaged.size());
  std::filesystem::remove(img.path);
}

// The stored form byte by byte, from its table: session files written by other builds must read back.
TEST(NtfsReaderCases, StoredFormBytes) {
  // The numbers have different bytes in each place, so a wrong byte order or swapped fields would
  // show in the comparison.
  TNTFSFileReader r;
  r.InitFromData(0x01020304, 0x00000800, NTFS_DATA_STREAM_SPARSE, {{0x10, 2}, {0, 1}}, 0x0000050607080910LL);
  r.SetName(u"ab");
  r.SetSelfNo(0x11223344);
  TMemoryStream m;
  r.SaveToStream(m);
  // Numbers are little-endian. In the run list, 0x11 announces one byte of length and one of
  // cluster offset, 0x01 a length without an offset, which is a hole, and 0x00 ends the list.
  const std::vector<Byte> want = {
      0x04, 0x03, 0x02, 0x01,              // Sector
      0x00,                                // ClustSize
      0x00,                                // FileRecSize
      0x00, 0x00,                          // SeqNumber
      0x00,                                // NameSpace
      0x00, 0x08, 0x00, 0x00,              // Flags
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // MTime .. ADate
      0x44, 0x33, 0x22, 0x11,              // SelfNo
      0, 0, 0, 0, 0, 0,                    // BASE_File, BASE_Seq
      0, 0, 0, 0, 0, 0,                    // ParentFile, ParentSeq
      0xFE, 0xFF, 0xFF, 0xFF, 'a', 'b',    // Name: -2 and two low bytes
      0x01, 0x00, 0x00, 0x00,              // one stream
      0x00, 0x00, 0x00, 0x00,              // its name: empty
      0x80,                                // Flags
      0, 0, 0, 0, 0, 0, 0, 0,              // StartVCN, LastVCN
      0x06, 0x00, 0x00, 0x00,              // run list: 6 encoded bytes
      0x11, 0x02, 0x10, 0x01, 0x01, 0x00,  //   (0x10, 2), hole of 1, end
      0x00, 0x00,                          // CompressBase
      0x10, 0x09, 0x08, 0x07, 0x06, 0x05,  // RealSize (48 bits)
  };
  EXPECT_EQ(m.Data(), want);
}

TEST(NtfsReaderCases, InitFromStreamRefusals) {
  RecordBuilder rb;
  rb.Resident(0x30, u"", RecordBuilder::FileName(5, 5, 1, u"on disk"));
  const auto rec = rb.Build();
  // Makes a zero-filled 32 KiB device with the record at byte at, then lets change damage it, so
  // each case gets a device of its own.
  auto disk = [&rec](size_t at, std::function<void(std::vector<Byte>&)> change = nullptr) {
    std::vector<Byte> dev(64 * 512, 0);
    std::memcpy(&dev[at], rec.data(), rec.size());
    if (change) change(dev);
    return std::make_unique<TMemoryStream>(dev);
  };
  TNTFSFileReader r;
  r.SetName(u"before");
  auto d = disk(4 * 512);
  EXPECT_TRUE(r.InitFromStream(4, 512, *d, nullptr, false, nullptr, false));
  EXPECT_EQ(r.Name(), u"on disk");
  // Byte 28 of the record holds its allocated size: 256 is less than a 512-byte stride, and
  // 0x20000 is twice the 65536 bytes of 128 sectors. Byte 1022 belongs to the check value at the
  // end of the second stride.
  const struct { const char* what; std::function<void(std::vector<Byte>&)> change; } bad[] = {
      {"AllocSize below a stride", [](auto& v) { Put32(v, 4 * 512 + 28, 256); }},
      {"AllocSize beyond 128 sectors", [](auto& v) { Put32(v, 4 * 512 + 28, 0x20000); }},
      {"signature", [](auto& v) { v[4 * 512] = 'X'; }},
      {"torn second stride", [](auto& v) { v[4 * 512 + 1022] ^= 1; }},
  };
  for (const auto& b : bad) {
    TNTFSFileReader u;
    u.SetName(u"before");
    auto dd = disk(4 * 512, b.change);
    EXPECT_FALSE(u.InitFromStream(4, 512, *dd, nullptr, false, nullptr, false)) << b.what;
    // A refused read must leave the reader as it was, so the name set beforehand is still there.
    EXPECT_EQ(u.Name(), u"before") << b.what;
  }
  // The device is the one that was read successfully above, so the abort flag alone causes the
  // refusal.
  const bool abort = true;
  TNTFSFileReader a;
  EXPECT_FALSE(a.InitFromStream(4, 512, *d, nullptr, false, &abort, false));
  // A 1 KiB record in the second quarter of a 4096-byte sector.
  auto d4 = disk(4096 * 2 + 1024);
  TNTFSFileReader q;
  EXPECT_TRUE(q.InitFromStream(2, 4096, *d4, nullptr, false, nullptr, false, 1024));
  EXPECT_EQ(q.Name(), u"on disk");
  // With offset 0 the same sector is refused, because its first quarter holds zeros and no record.
  EXPECT_FALSE(q.InitFromStream(2, 4096, *d4, nullptr, false, nullptr, false, 0));
  // Sectors larger than the reader's local room: the record is read into a buffer of its own.
  auto d8 = disk(8192 * 2);
  TNTFSFileReader e;
  EXPECT_TRUE(e.InitFromStream(2, 8192, *d8, nullptr, false, nullptr, false));
  EXPECT_EQ(e.Name(), u"on disk");
}
