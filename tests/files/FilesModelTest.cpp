// Counters, selection, the category filter, streams, comparers, paths, payloads and XML of the model.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/files/FilesTestSupport.h"

using namespace kwtest;

namespace {

// Fixture tree of four files holding 4107 bytes: a.txt (100) directly in Root, and d1 (1000), d2
// (3000) and r (7) in Sub, while Empty holds nothing. The fields are initialised in declaration
// order and later ones take earlier ones as parents, so Volume must stay first and Root ahead of
// Sub and Empty. The tests below count on these exact sizes and categories.
struct TTree {
  std::unique_ptr<TSR_NTFSVolume> Volume = std::make_unique<TSR_NTFSVolume>();
  TST_NTFSFolder* Root = Folder(Volume.get(), u"Root");
  TST_NTFSFolder* Sub = Folder(Root, u"Sub");
  TST_NTFSFolder* Empty = Folder(Root, u"Empty");
  TSL_NTFSFile* Normal = File(Root, u"a.txt", 100);
  TSL_NTFSFile* Deleted1 = File(Sub, u"d1", 1000, Cat::Deleted);
  TSL_NTFSFile* Deleted2 = File(Sub, u"d2", 3000, Cat::Deleted);
  TSL_NTFSFile* Raw = File(Sub, u"r", 7, Cat::DeletedRaw);
  TTree() {
    // Counting has to wait until all the files above are attached, because the totals are taken
    // from the children.
    Recount(*Root);
    Volume->UpdatePointers();
  }
};

}  // namespace

TEST(FilesCounters, CategoriesPresentOnly) {
  TTree t;
  // Sub holds deleted files and one deleted raw file: counting puts raw first.
  EXPECT_EQ(t.Sub->Flags() & FOLDER_HAVE_COUNTERS_MASK, FOLDER_HAVE_COUNTERS_DELETED | FOLDER_HAVE_COUNTERS_RAW);
  ASSERT_EQ(t.Sub->Counters().size(), 2u);
  EXPECT_EQ(t.Sub->GetDeletedFilesCount(), 2u);
  EXPECT_EQ(t.Sub->GetDeletedFilesSize(), 4000);
  EXPECT_EQ(t.Sub->GetRawFilesCount(), 1u);
  // The index is a position among the entries present, not a fixed slot per category. Sub has no
  // normal entry, so deleted is at 0 and raw at 1; in Root the normal entry comes first and moves
  // deleted to 1. An absent category gives -1.
  EXPECT_EQ(t.Sub->GetCounterIndexByFlag(FOLDER_HAVE_COUNTERS_RAW), 1);
  EXPECT_EQ(t.Sub->GetCounterIndexByFlag(FOLDER_HAVE_COUNTERS_NORMAL), -1);
  EXPECT_EQ(t.Empty->Flags() & FOLDER_HAVE_COUNTERS_MASK, 0u);
  EXPECT_TRUE(t.Empty->Counters().empty());
  EXPECT_EQ(t.Root->GetFilesCount(), 4u);
  // Root's totals include its subfolders: 100 + 1000 + 3000 + 7.
  EXPECT_EQ(t.Root->GetFilesSize(), 4107);
  EXPECT_EQ(t.Root->GetCounterIndexByFlag(FOLDER_HAVE_COUNTERS_DELETED), 1);

  // A folder whose files are all deleted: one entry and only the deleted bit.
  TSR_NTFSVolume v;
  auto* f = Folder(&v, u"F");
  File(f, u"x", 5, Cat::Deleted);
  File(f, u"y", 6, Cat::Deleted);
  // Both files are direct children of f, so updating this one folder is enough.
  f->UpdateSizeCounters();
  EXPECT_EQ(f->Flags() & FOLDER_HAVE_COUNTERS_MASK, FOLDER_HAVE_COUNTERS_DELETED);
  EXPECT_EQ(f->Counters().size(), 1u);
}

TEST(FilesSelection, OneFileUpdatesEveryAncestor) {
  TTree t;
  // Selecting a file adds its size and a count of one to the selected counters of Sub and then
  // Root, without a recount.
  t.Deleted2->SetSelected(true);
  EXPECT_EQ(t.Sub->GetCDeletedFilesCount(), 1u);
  EXPECT_EQ(t.Root->GetCDeletedFilesSize(), 3000);
  EXPECT_EQ(t.Root->GetCFilesCount(), 1u);
  // Again: nothing changes.
  t.Deleted2->SetSelected(true);
  EXPECT_EQ(t.Root->GetCDeletedFilesSize(), 3000);
  EXPECT_EQ(t.Root->GetSelectedState(), ssPartiallySelected);
  // The deleted raw file counts as raw but is selected as deleted: the deleted entry takes its delta.
  t.Raw->SetSelected(true);
  // The two are d2 and r, while d1 is still unselected. The selected count of deleted files can
  // therefore equal the total of deleted files (d1 and d2) without all of those being selected.
  EXPECT_EQ(t.Sub->GetCDeletedFilesCount(), 2u);
  EXPECT_EQ(t.Sub->GetCRawFilesCount(), 0u);
  t.Raw->SetSelected(false);
  t.Deleted2->SetSelected(false);
  // The totals return to exactly zero only if deselecting takes each delta from the same entry
  // that selecting added it to.
  EXPECT_EQ(t.Root->GetCFilesCount(), 0u);
  EXPECT_EQ(t.Root->GetCFilesSize(), 0);
  EXPECT_EQ(t.Root->GetSelectedState(), ssNotSelected);

  t.Root->ChangeSelection(true, false);
  EXPECT_EQ(t.Root->GetSelectedState(), ssSelected);
  EXPECT_EQ(t.Root->GetCFilesSize(), 4107);
  EXPECT_TRUE(t.Deleted1->Selected());
  // Clearing Sub must also lower the counters of its parent: 4107 - 4007 leaves Root with a.txt
  // alone, one file of 100 bytes.
  t.Sub->ChangeSelection(false, false);
  EXPECT_EQ(t.Root->GetCFilesCount(), 1u);
  EXPECT_EQ(t.Root->GetCNormalFilesSize(), 100);
}

TEST(FilesFilter, CategorySwitchesOfTheVolume) {
  TTree t;
  // All switches on: an empty folder shows; with one off it does not.
  EXPECT_TRUE(t.Empty->FilteredVisible());
  // The switch lives on the volume and nodes consult it when asked, so no recount is needed after
  // changing it.
  t.Volume->SetFilterShowDeleted(false);
  EXPECT_FALSE(t.Empty->FilteredVisible());
  EXPECT_FALSE(t.Deleted1->FilteredVisible());
  EXPECT_TRUE(t.Normal->FilteredVisible());
  // Sub still shows its raw file's count (counted as raw); the deleted raw file is hidden as deleted.
  EXPECT_EQ(t.Sub->GetFilteredFilesCount(), 1u);
  EXPECT_FALSE(t.Raw->FilteredVisible());

  // With the second argument true, files hidden by the filter are left unselected, so only a.txt
  // is taken.
  t.Root->ChangeSelection(true, true);
  EXPECT_TRUE(t.Normal->Selected());
  EXPECT_FALSE(t.Deleted1->Selected());
  EXPECT_FALSE(t.Raw->Selected());
  EXPECT_EQ(t.Root->GetCFilesCount(), 1u);
  // The deleted raw file still counts as a shown raw file but stays unselected: partly selected.
  EXPECT_EQ(t.Root->GetSelectedState(), ssPartiallySelected);
  // Zero selected out of zero shown must not pass for fully selected.
  EXPECT_EQ(t.Empty->GetSelectedState(), ssNotSelected);

  // A folder whose only files are filtered out is not selected.
  t.Volume->SetFilterShowRaw(false);
  EXPECT_EQ(t.Sub->GetSelectedState(), ssNotSelected);
  // Root still has two child folders, but neither is visible now: Sub has no shown files left, and
  // an empty folder shows only with all switches on.
  EXPECT_TRUE(t.Root->GetHaveSubFolders() == false);

  // A file outside any volume has no filter to ask.
  TST_NTFSFolder loose;
  // The parent chain ends at loose, so looking for the volume raises an exception instead of
  // falling back to a default.
  auto* f = File(&loose, u"f", 1);
  EXPECT_THROW(f->GetFilteredVisible(), EInvalidCast);
  EXPECT_THROW(loose.GetCluster(), EInvalidCast);
}

TEST(FilesNTFS, StreamsNamesAndSizes) {
  TSR_NTFSVolume v;
  auto* root = Folder(&v, u"Root");
  auto* f = new TSL_NTFSFile(root);
  f->SetName(u"doc.txt");
  f->SetNTFSFlags(NTFS_FILE_INUSE);
  TNTFSDataStreamShort named, unnamed;
  named.Name = u"Zone.Identifier";
  named.Flags = NTFS_DATA_STREAM_RESIDENT;
  named.ResOffs = 0x98;
  named.Sector = 77;
  named.ResSize = 26;
  unnamed.RealSize = 5000;
  // Runs are pairs of first cluster and length, kept in the encoded NTFS form; this one covers
  // clusters 10 and 11.
  unnamed.RunList = NTFS_EncodeRunList(TRunList{{10, 2}}, false);
  f->SetStreams({named, unnamed});
  // The unnamed stream found after a named one is still element 0.
  EXPECT_EQ(f->Streams()[0], unnamed);
  EXPECT_EQ(f->Streams()[1], named);
  EXPECT_EQ(f->GetStreamsRealCount(), 2);
  EXPECT_EQ(f->GetStreamsCount(), 2);
  // The file size adds up all streams, taking RealSize for the non-resident one and ResSize for
  // the resident one: 5000 + 26.
  EXPECT_EQ(f->GetFileSize(), 5026);
  EXPECT_EQ(f->GetDataStreamName(1), u"doc.txt:Zone.Identifier");
  EXPECT_EQ(f->GetDataStreamName(0), u"doc.txt");
  EXPECT_EQ(f->GetDataStreamSize(DEFAULT_STREAM), 5000);
  // An index past the last stream gives an empty name and size zero rather than an error.
  EXPECT_EQ(f->GetRealDataStreamName(5), u"");
  EXPECT_EQ(f->GetRealDataStreamSize(5), 0);
  TStreamInfo info;
  f->GetRealDataStreamInfo(1, info);
  EXPECT_EQ(info.Flags, sfResident);
  EXPECT_EQ(info.Sector, 77u);
  // info still holds the named stream from the call before, so these checks prove that a bad index
  // clears it.
  f->GetRealDataStreamInfo(-1, info);
  EXPECT_EQ(info.Name, u"");
  EXPECT_EQ(info.Flags, 0);
  TRunList runs;
  // Only the unnamed stream contributes a run, since resident data occupies no clusters of its
  // own.
  f->GetAllDataStreamsClusters(runs);
  EXPECT_EQ(runs, (TRunList{{10, 2}}));
  // The end of a run is exclusive: 10 + 2 = 12, so a range from 11 overlaps and one from 12 merely
  // touches.
  EXPECT_TRUE(f->HasIntersection({{11, 5}}));
  EXPECT_FALSE(f->HasIntersection({{12, 5}}));
  int found = 0;
  root->FindItemsThatIntersectWithRunList({{11, 1}}, nullptr, [&](TSL_File* F, void*) { found += F == f; });
  EXPECT_EQ(found, 1);

  // An encrypted file: one stream shown, sized for the export layout.
  auto* e = new TSL_NTFSFile(root);
  e->SetName(u"secret");
  e->SetNTFSFlags(NTFS_FILE_INUSE | NTFS_FILE_ENCRYPTED);
  TNTFSDataStreamShort data, efs;
  data.Flags = NTFS_DATA_STREAM_ENCRYPTED;
  data.RealSize = 1000;
  efs.Name = u"$EFS";
  efs.Flags = NTFS_DATA_STREAM_EFS_KEY | NTFS_DATA_STREAM_RESIDENT;
  efs.ResSize = 300;
  e->SetStreams({data, efs});
  // The $EFS stream is not offered separately. Its 300 bytes go into the size of the single
  // exported stream along with the 1000 data bytes, and that layout is not their plain sum of
  // 1300.
  EXPECT_EQ(e->GetStreamsCount(), 1);
  EXPECT_EQ(e->GetFileSize(), TKWEncryptedFileStream::CalcStreamSize(300, {1000}));
  EXPECT_NE(e->GetFileSize(), 1300);
  EXPECT_EQ(e->GetDataStreamName(0), u"secret");
}

TEST(FilesFAT, EmptyFileOpensWithoutItsRunList) {
  TSR_FATVolume v;
  v.SetGeometry(4, 600);
  auto* root = new TST_FATFolder(&v);
  // FAT numbers data clusters from 2, and cluster 2 starts at sector 600 here. With 4 sectors per
  // cluster, sector 612 is (612 - 600) / 4 + 2 = cluster 5, as checked below.
  root->SetSector(600 + 4 * 3);
  auto* f = new TSL_FATFile(root);
  f->SetName(u"empty.bin");
  f->SetRunList({{900000, 5}});  // far past any disk: must not be read
  TMemoryStream disk;
  // The file size was never set and is zero, so the result must be a valid stream of length zero,
  // not null.
  auto s = f->GetDataStream(DEFAULT_STREAM, &disk, false, 0, 0, 512);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetSize(), 0);
  EXPECT_EQ(root->GetCluster(), 5u);
  EXPECT_EQ(f->GetStreamsCount(), 1);
  EXPECT_EQ(f->GetDataStreamName(0), u"empty.bin");
}

TEST(FilesComparers, FilesAgainstFolders) {
  TTree t;
  // A file against a folder yields the order itself, whatever the values: a.txt has 100 bytes and
  // Sub 4007, yet the file compares as greater for order 1. A sort that multiplies the result by
  // order thus keeps folders first in both directions.
  for (Integer order : {1, -1}) {
    EXPECT_EQ(CompareFileFolder_Size(t.Normal, t.Sub, order), order);
    EXPECT_EQ(CompareFileFolder_Size(t.Sub, t.Normal, order), -order);
    EXPECT_EQ(CompareFileFolder_MTime(t.Normal, t.Sub, order), order);
    EXPECT_EQ(CompareFileFolder_FilesCount(t.Sub, t.Normal, order), -order);
  }
  EXPECT_EQ(CompareFileFolder_Size(t.Deleted1, t.Deleted2, 1), -1);
  EXPECT_EQ(CompareFileFolder_Size(t.Deleted2, t.Deleted1, 1), 1);
  auto* same = File(t.Sub, u"same", 1000);
  EXPECT_EQ(CompareFileFolder_Size(t.Deleted1, same, 1), 0);
  // Files have no file count to compare, so two of them tie even though their sizes differ.
  EXPECT_EQ(CompareFileFolder_FilesCount(t.Deleted1, t.Deleted2, 1), 0);
  EXPECT_EQ(CompareFileFolder_Size(t.Empty, t.Sub, 1), -1);
  EXPECT_EQ(CompareFileFolder_Name(t.Normal, t.Sub), 1);
  EXPECT_EQ(CompareFileFolder_Name(t.Sub, t.Normal), -1);
  EXPECT_EQ(CompareFileFolder_Name(t.Empty, t.Sub), -1);
  EXPECT_EQ(CompareFileFolder_Path(t.Deleted1, t.Normal), 1);  // root\sub\d1 after root\a.txt

  t.Root->SortChildrensByName();
  std::vector<std::u16string> names;
  for (Integer i = 0; i < t.Root->GetChildrensCount(); ++i) {
    auto* c = t.Root->GetChildren(i);
    // Files and folders each have their own Name(), so the child is cast to one type and then the
    // other.
    names.push_back(dynamic_cast<TSL_File*>(c) ? dynamic_cast<TSL_File*>(c)->Name()
                                               : dynamic_cast<TST_Folder*>(c)->Name());
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Empty", u"Sub", u"a.txt"}));
}

TEST(FilesPaths, WithAndWithoutName) {
  TSR_NTFSVolume v;
  auto* root = Folder(&v, u"Root");
  auto* sub = Folder(root, u"Sub");
  auto* f = File(sub, u"name.txt", 1);
  // A folder's path ends in a backslash and a file's does not. Passing false drops the node's own
  // name and leaves the parent's path with its trailing backslash.
  EXPECT_EQ(f->GetPath(true), u"Root\\Sub\\name.txt");
  EXPECT_EQ(f->GetPath(false), u"Root\\Sub\\");
  EXPECT_EQ(sub->GetPath(true), u"Root\\Sub\\");
  EXPECT_EQ(sub->GetPath(false), u"Root\\");
  EXPECT_EQ(f->FindVolume(), &v);
  EXPECT_EQ(v.RootFolder(), root);
  EXPECT_EQ(v.RawRoot(), nullptr);
}

TEST(FilesNameOrder, CaseFoldedAndLocaleFree) {
  // Some pairs pin down the folding. By raw code units "B" (0x42) would precede "a" (0x61), yet
  // "a" must come first. "_" (0x5F) lies between the upper and lower case letters, so "_x" before
  // "ax" holds only when folding to lower case. A prefix sorts before the longer name.
  struct Case {
    std::u16string A, B;
    Integer Want;
  } cases[] = {
      {u"abc", u"ABC", 0},          {u"ÄPFEL", u"äpfel", 0},  {u"Ωmega", u"ωMEGA", 0},
      {u"ПАПКА", u"папка", 0},      {u"a", u"B", -1},         {u"B", u"a", 1},
      {u"_x", u"ax", -1},           {u"file1", u"file10", -1}, {u"", u"a", -1},
      {u"\U0001F600", u"\U0001F600", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareNamesW(c.A, c.B), c.Want);
}

// ---- Payloads ------------------------------------------------------------------------------------

namespace {
// Bytes of one node alone, without its children.
std::vector<Byte> Payload(const TStaticLeaf& Node) {
  TMemoryStream m;
  Node.SaveToStream(m);
  return m.Data();
}
// Bytes of a whole tree as TStaticWriter lays it out, for comparing trees before and after a round
// trip.
std::vector<Byte> TreeBytes(const TStaticLeaf& Tree) {
  TMemoryStream m;
  TStaticWriter(m).Write(Tree);
  return m.Data();
}
}  // namespace

TEST(FilesPayload, NTFSFileBytes) {
  TSL_NTFSFile f;
  f.SetSector(0x01020304);
  f.SetName(u"ab");
  f.SetNTFSFlags(0x8001);
  f.SetTimes(1, 2, 3, 4, 5, 6);
  TNTFSDataStreamShort s;
  s.RealSize = 0x1122;
  s.CompressBase = 4;
  // Header 0x11 means one byte of length and one of offset: 1 cluster at cluster 10, then a zero
  // to end the list.
  s.RunList = {0x11, 0x01, 0x0A, 0x00};
  TNTFSDataStreamShort r;
  // This character does not fit in one byte, so the name is stored with a positive length and
  // UTF-16 units, unlike "ab", whose negative length marks one byte per character.
  r.Name = u"\u0416";
  r.Flags = NTFS_DATA_STREAM_RESIDENT;
  r.ResOffs = 0x18;
  r.Sector = 9;
  r.ResSize = 3;
  r.RunList = {0};
  f.SetStreams({s, r});
  const std::vector<Byte> want = {
      0x04, 0x03, 0x02, 0x01,                          // sector
      0xFE, 0xFF, 0xFF, 0xFF, 'a', 'b',                // name: -2, low bytes
      0x01, 0x80, 0x00, 0x00,                          // flags
      1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0,              // times
      2, 0, 0, 0,                                      // streams
      0, 0, 0, 0,                                      // unnamed
      0x00,                                            // flags
      4, 0, 0, 0, 0x11, 0x01, 0x0A, 0x00,              // run list
      0x22, 0x11, 0, 0, 0, 0, 0, 0, 4, 0,              // RealSize, CompressBase
      1, 0, 0, 0, 0x16, 0x04,                          // name: one UTF-16 unit
      0x02,                                            // resident
      1, 0, 0, 0, 0x00,                                // run list
      0x18, 0, 0, 0, 9, 0, 0, 0, 3, 0,                 // ResOffs, Sector, ResSize
  };
  // The fields after the run list depend on the stream's flags: RealSize and CompressBase for a
  // non-resident stream, ResOffs, Sector and ResSize for a resident one. A reader must take the
  // flags first.
  EXPECT_EQ(Payload(f), want);
  TSL_NTFSFile g;
  TMemoryStream m(want);
  g.LoadFromStream(m, {});
  EXPECT_EQ(Payload(g), want);
  EXPECT_EQ(g.Name(), u"ab");
  // Loading must consume exactly its own bytes, or whatever follows in the stream would be read
  // from the wrong place.
  EXPECT_EQ(m.GetPosition(), Int64(want.size()));
}

TEST(FilesPayload, FoldersAndFATFileBytes) {
  TSR_FATVolume v;
  auto* d = new TST_FATFolder(&v);
  d->SetSector(33);
  d->SetName(u"D");
  d->SetTimes(1, 2, 3, 4, 5);
  auto* f = new TSL_FATFile(d);
  f->SetName(u"F");
  f->SetFATFlags(0x20);
  f->SetTimes(6, 7, 8, 9, 10);
  f->SetFileSize(700);
  f->SetRunList({{2, 1}});
  // This must follow SetFileSize: the folder payload below carries the normal bit and an entry of
  // 700 (0x02BC) bytes that come from this count.
  d->UpdateSizeCounters();
  const std::vector<Byte> file = {0xFF, 0xFF, 0xFF, 0xFF, 'F', 0x20, 0, 6, 0, 7, 0, 8, 0, 9, 0, 10, 0,
                                  0xBC, 0x02, 0, 0, 4, 0, 0, 0, 0x11, 0x01, 0x02, 0x00};
  EXPECT_EQ(Payload(*f), file);
  const std::vector<Byte> folder = {33, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'D', 0, 0, 0x80, 0,  // normal bit
                                    1, 0, 2, 0, 3, 0, 4, 0, 5, 0,                           // times
                                    1, 0, 0, 0,                                             // one entry
                                    0xBC, 0x02, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,                // Size, FilesCnt
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};                     // CSize, CFilesCnt
  EXPECT_EQ(Payload(*d), folder);
}

TEST(FilesPayload, TreeRoundTripIsByteForByte) {
  TTree t;
  t.Deleted1->SetSelected(true);
  // A FAT folder under an NTFS one makes the stream carry mixed node types, which the reader must
  // restore as they were.
  auto* fat = new TST_FATFolder(t.Sub);
  fat->SetName(u"Ünïcode & <x>");
  auto* ff = new TSL_FATFile(fat);
  ff->SetName(u"f");
  ff->SetFileSize(3);
  ff->SetRunList({{7, 1}});
  Recount(*t.Root);
  const std::vector<Byte> first = TreeBytes(*t.Volume);
  TMemoryStream m(first);
  std::unique_ptr<TStaticTree> back = TStaticReader(m).Read();
  ASSERT_TRUE(back);
  EXPECT_EQ(TreeBytes(*back), first);
  auto* v = dynamic_cast<TSR_NTFSVolume*>(back.get());
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->RootFolder());
  EXPECT_EQ(v->RootFolder()->GetCDeletedFilesSize(), 1000);
  // A damaged stream count is refused before anything is allocated for it.
  std::vector<Byte> bad = Payload(*t.Normal);
  // For "a.txt" the count starts at 4 (sector) + 4 (name length) + 5 (name) + 4 (flags) + 12
  // (times) = 29. Byte 32 stays zero, so the little-endian count becomes 0xFFFF, or 65535. Any
  // change to the name or layout moves this offset.
  bad[29] = 0xFF, bad[30] = 0xFF, bad[31] = 0x00;  // the stream count
  TMemoryStream mb(bad);
  TSL_NTFSFile g;
  EXPECT_THROW(g.LoadFromStream(mb, {}), EStreamError);
}

// ---- XML -------------------------------------------------------------------------------------------

TEST(FilesReport, ElementsAndEscaping) {
  TTree t;
  t.Normal->SetName(u"a<b>&'\"");
  // The in-use flag produces no element; only the other two appear under FileAttributes.
  t.Normal->SetNTFSFlags(NTFS_FILE_INUSE | NTFS_FILE_COMPRESSED | NTFS_FILE_CROSSLINK_WITH_DELETED);
  TStaticReport r;
  t.Normal->WriteReport(r);
  t.Sub->WriteReport(r);
  const std::vector<std::string> want = {
      "<?xml version=\"1.0\"?>",
      "<File>", "<Name>a&lt;b&gt;&amp;&apos;&quot;</Name>", "<Size>100</Size>", "<StreamsCount>1</StreamsCount>",
      "<FileAttributes>", "<Compressed>true</Compressed>", "<XLinkDel>true</XLinkDel>", "</FileAttributes>",
      "</File>",
      "<Folder>", "<Name>Sub</Name>", "<FilesCount>3</FilesCount>", "<FilesSize>4007</FilesSize>",
      "<RawFilesCount>1</RawFilesCount>", "<RawFilesSize>7</RawFilesSize>",
      "<DeletedFilesCount>2</DeletedFilesCount>", "<DeletedFilesSize>4000</DeletedFilesSize>", "</Folder>"};
  // Both nodes go into one report, so the XML declaration appears once. Sub gets no elements for
  // normal files because it has no such entry.
  EXPECT_EQ(r.Strings(), want);
}
