// Found volumes: their payloads in the session stream, their XML, the geometry taken from real partitions,
// and the sums and searches over their folders.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>

#include "engine/files/KWFilesProcessing.h"
#include "tests/files/FilesTestSupport.h"
#include "tests/files/FilesVolumesTestSupport.h"

using namespace kwtest;
using namespace kwvoltest;

namespace {

// Distinct field values, so that a field read into the wrong place shows.
struct TVolumeFields {
  // Defaulted members let a row give as few values as it needs: {0x01000000} sets the flag word
  // and leaves both FAT places at 0, which the FAT rows use to mean that there is no FAT.
  Cardinal Flags = 0;
  Cardinal FirstFat = 0, SecondFat = 0;
};

// Writes the part of the payload that each volume kind starts with, in stream order. It takes 1 +
// 4 + 4 + 4 + 36 + 4 + 4 + 8 = 65 bytes, the whole size expected for a plain TSR_Volume. The
// kind's own fields must be appended after it, since nothing in the bytes marks where a field
// begins.
void BaseFields(TPayloadBytes& B, Cardinal Flags) {
  B.U8(1).U32(0);  // the root's flag byte and content id
  B.U32(7).U32(Flags);
  for (uint32_t v = 11; v <= 19; ++v) B.U32(v);  // table sector, then four entries' starts and ends
  B.U32(2048).U32(409600).F64(62.5);
}

// Goes straight after BaseFields and adds 81 bytes: nine 32-bit values (36) and the boot record
// (45), so the whole payload is 65 + 81 = 146. The running values 21 to 29 tie each getter to one
// position: MFT() must give 24 because it is the fourth.
void NTFSFields(TPayloadBytes& B) {
  for (uint32_t v = 21; v <= 29; ++v) B.U32(v);  // ZeroLCN ... FilesWeight
  B.U32(2048).U8(8).I64(409599).I64(4).I64(25599).U32(0xF6).U32(1).I64(0x1122334455667788);
}

// Goes straight after BaseFields and adds 64 bytes: two FAT places (8), eight 32-bit values (32)
// and the boot record (24), so the whole payload is 65 + 64 = 129. The two places come from the
// row because the flag tests and the report depend on whether they are zero.
void FATFields(TPayloadBytes& B, const TVolumeFields& F) {
  B.U32(F.FirstFat).U32(F.SecondFat);
  for (uint32_t v = 33; v <= 40; ++v) B.U32(v);  // FAT size, errors, SPC, second cluster, clusters, weights
  // The root cluster is given with its top bit set: the report test expects 512, which is
  // 0x80000200 without that bit.
  B.U32(2048).U8(4).U16(32).U32(0x80000200).U32(100).U8(2).U32(409600).U32(0xABCD1234);
}

// Makes an object through its class descriptor, as a load from a session would, and fills it from
// Bytes. The position check catches a loader that stops early or reads on, which matters because
// the next node's data would follow in a real stream. The check doesn't stop the test, so the
// volume is returned even when it fails.
std::unique_ptr<TSR_Volume> Load(const TStaticClass& Class, const std::vector<Byte>& Bytes) {
  std::unique_ptr<TSR_Volume> V(dynamic_cast<TSR_Volume*>(Class.Create(nullptr)));
  TMemoryStream S(Bytes);
  V->LoadFromStream(S, {});
  EXPECT_EQ(S.GetPosition(), Int64(Bytes.size())) << "the whole payload and no more";
  return V;
}

}  // namespace

// Every kind loads its payload field by field as the session stream lays it out, writes the same bytes
// back, and answers its flag tests from the flag word and the FAT places it loaded.
TEST(FilesVolumePayload, EveryKindFieldByField) {
  // One row is one payload: the class to create, the values that vary, the total size and the
  // answers expected after loading. Check gets the base class, and its reference casts throw
  // std::bad_cast if Create made another kind.
  struct Case {
    const char* What;
    const TStaticClass* Class;
    TVolumeFields Fields;
    size_t Size;
    std::function<void(const TSR_Volume&)> Check;
  };
  // The flag words are read by kind. 0x200 alone answers GetUseMFT for the RAW row but gives no
  // boot record, so the boot record of the 0x602 row must come from its other bits. For FAT, 0xE10
  // and 0x501 share bit 0x400, yet the first FAT counts as used just in the row whose FirstFat is
  // not zero.
  const Case cases[] = {
      {"volume in a partition table", &TSR_Volume::Class, {0x01000000}, 65,
       [](const TSR_Volume& V) { EXPECT_TRUE(V.GetHavePartitionTable()); }},
      {"NTFS from a boot copy, with its $MFT as filter", &TSR_NTFSVolume::Class, {0x602}, 146,
       [](const TSR_Volume& V) {
         auto& N = dynamic_cast<const TSR_NTFSVolume&>(V);
         EXPECT_FALSE(N.GetHavePartitionTable());
         EXPECT_TRUE(N.GetHaveBootRecord());
         EXPECT_TRUE(N.GetUseMFT());
         EXPECT_TRUE(N.GetUseMFTasFilesFilter());
         EXPECT_EQ(N.ZeroLCN(), 21u);
         EXPECT_EQ(N.SectPerCluster(), 22u);
         EXPECT_EQ(N.TotalClusters(), 23u);
         EXPECT_EQ(N.MFT(), 24u);
         EXPECT_EQ(N.LogWeight(), 25u);
         EXPECT_EQ(N.FilesWeight(), 29u);
         EXPECT_EQ(Byte(N.Boot().SectPerCluster), 8);
         EXPECT_EQ(Int64(N.Boot().MFTMirr_LCN), 25599);
         EXPECT_EQ(Int64(N.Boot().SerialNumber), 0x1122334455667788);
       }},
      {"NTFS without evidence", &TSR_NTFSVolume::Class, {0}, 146,
       [](const TSR_Volume& V) {
         auto& N = dynamic_cast<const TSR_NTFSVolume&>(V);
         EXPECT_FALSE(N.GetHaveBootRecord() || N.GetUseMFT() || N.GetUseMFTasFilesFilter());
       }},
      {"RAW", &TSR_RAWVolume::Class, {0x200}, 146,
       [](const TSR_Volume& V) {
         auto& N = dynamic_cast<const TSR_RAWVolume&>(V);
         EXPECT_TRUE(N.GetUseMFT());
         EXPECT_FALSE(N.GetHaveBootRecord());
         EXPECT_EQ(N.AttrDefWeight(), 26u);
       }},
      {"FAT32 with both FATs", &TSR_FATVolume::Class, {0xE10, 40, 50}, 129,
       [](const TSR_Volume& V) {
         auto& F = dynamic_cast<const TSR_FATVolume&>(V);
         EXPECT_TRUE(F.GetHaveBootRecord());
         EXPECT_TRUE(F.GetUseFirstFAT());
         EXPECT_TRUE(F.GetUseSecondFAT());
         EXPECT_EQ(F.GetFileSystemStr(), "FAT 32");
         EXPECT_EQ(F.FirstFat(), 40u);
         EXPECT_EQ(F.SecondFat(), 50u);
         EXPECT_EQ(F.FatSize(), 33u);
         EXPECT_EQ(F.FAT1ErrorsCount(), 34u);
         EXPECT_EQ(F.FAT2ErrorsCount(), 35u);
         EXPECT_EQ(F.SectorsPerCluster(), 36u);
         EXPECT_EQ(F.SecondCluster(), 37u);
         EXPECT_EQ(F.TotalClusters(), 38u);
         EXPECT_EQ(F.FilesWeight(), 40u);
         EXPECT_EQ(Word(F.Boot().ReservedSectors), 32);
         EXPECT_EQ(Byte(F.Boot().NofFAT), 2);
         EXPECT_EQ(Cardinal(F.Boot().SerialNumber), 0xABCD1234u);
       }},
      {"FAT16 told to use a first FAT it does not have", &TSR_FATVolume::Class, {0x501, 0, 0}, 129,
       [](const TSR_Volume& V) {
         auto& F = dynamic_cast<const TSR_FATVolume&>(V);
         EXPECT_FALSE(F.GetUseFirstFAT());
         EXPECT_FALSE(F.GetHaveBootRecord()) << "bit 0x1 is no FAT boot record mark";
         EXPECT_EQ(F.GetFileSystemStr(), "FAT 16");
       }},
      {"FAT12 using its second FAT", &TSR_FATVolume::Class, {0x808, 0, 9}, 129,
       [](const TSR_Volume& V) {
         auto& F = dynamic_cast<const TSR_FATVolume&>(V);
         EXPECT_TRUE(F.GetUseSecondFAT());
         EXPECT_TRUE(F.GetHaveBootRecord());
         EXPECT_EQ(F.GetFileSystemStr(), "FAT 12");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TPayloadBytes b;
    BaseFields(b, c.Fields.Flags);
    // InheritsFrom lets the RAW volume in too: it derives from the NTFS volume and has the same
    // 146-byte payload. FAT is matched by the address of its descriptor instead.
    if (c.Class->InheritsFrom(TSR_NTFSVolume::Class)) NTFSFields(b);
    if (c.Class == &TSR_FATVolume::Class) FATFields(b, c.Fields);
    // Checks the builders before the loader, so that a wrong field width above is reported as such
    // and not as a string of wrong getters.
    ASSERT_EQ(b.Data().size(), c.Size);
    const auto v = Load(*c.Class, b.Data());
    EXPECT_EQ(v->PartitionNumber(), 7);
    EXPECT_EQ(v->Flags(), c.Fields.Flags);
    EXPECT_EQ(v->PartTab().Sector, 11u);
    EXPECT_EQ(v->PartTab().E4, 19u);
    EXPECT_EQ(v->VolumeStart(), 2048u);
    EXPECT_EQ(v->VolumeSize(), 409600u);
    EXPECT_EQ(v->Rank(), 62.5);
    c.Check(*v);
    // Writing back must give the input bytes, so fields that no getter above looks at are covered
    // as well, among them the middle entries of the partition table.
    EXPECT_EQ(PayloadOf(*v), b.Data());
    // A payload cut short is a read error.
    std::vector<Byte> cut = b.Data();
    // One missing byte is the hardest cut to notice, because it falls inside the last field: a
    // plain volume then has 7 of the 8 bytes of its rank. The load goes into a fresh object, so
    // nothing from the complete load above can hide a failure to throw.
    cut.pop_back();
    TMemoryStream s(cut);
    std::unique_ptr<TStaticLeaf> other(c.Class->Create(nullptr));
    EXPECT_THROW(other->LoadFromStream(s, {}), EStreamError);
  }
}

// Volumes made from the partitions the analysis found on a real disk carry the partitions' geometry, which
// is the geometry fsstat reads; they and their folders come back from the session stream byte for byte.
TEST(FilesVolumePayload, VolumesOfRealPartitionsGoThroughTheSession) {
  // The expected numbers come from fsstat and mmls run on the same image, so the geometry is
  // checked against an independent reader. Values those tools are not asked for, such as the
  // weights, are compared with the partition the volume was made from.
  const std::string image = TwoVolumeDisk();
  TScannedDisk disk(image, false);
  auto* ntfsPrt = disk.Partition<TSR_NTFSPartition>();
  auto* fatPrt = disk.Partition<TSR_FATPartition>();
  ASSERT_NE(ntfsPrt, nullptr);
  ASSERT_NE(fatPrt, nullptr);

  // The volume lives on the stack and is used by three steps in turn: the geometry checks, the
  // loop that gives it folders and sends it through the session stream, and the XML report, which
  // expects the folders added by that loop.
  TSR_NTFSVolume ntfs;
  ntfs.InitializeFromNTFSPartition(*ntfsPrt);
  const std::string nfs = VolToolOut("fsstat -o " + std::to_string(kDiskNTFSStart) + " " + Quote(image));
  EXPECT_EQ(ntfs.VolumeStart(), kDiskNTFSStart);
  EXPECT_EQ(ntfs.ZeroLCN(), kDiskNTFSStart);
  // fsstat gives the cluster size in bytes and the volume keeps it in 512-byte sectors, so 4096
  // becomes 8.
  EXPECT_EQ(ntfs.SectPerCluster(), VolFsstatNumber(nfs, "Cluster Size") / 512);
  // The range names its last cluster, not a count: clusters 0 to 99 make 100, hence the + 1.
  EXPECT_EQ(ntfs.TotalClusters(), VolFsstatRange(nfs, "Total Cluster Range").second + 1);
  EXPECT_EQ(Int64(ntfs.Boot().MFT_LCN), Int64(ntfsPrt->Boot().MFT_LCN));
  EXPECT_EQ(Cardinal(ntfs.Boot().Sector), kDiskNTFSStart);
  EXPECT_TRUE(ntfs.GetHaveBootRecord());
  EXPECT_TRUE(ntfs.GetHavePartitionTable());
  EXPECT_EQ(ntfs.PartitionNumber(), ntfsPrt->PartitionNumber());
  EXPECT_EQ(ntfs.Flags(), ntfsPrt->Flags());
  EXPECT_EQ(ntfs.VolumeSize(), ntfsPrt->VolumeSize());
  EXPECT_EQ(ntfs.Rank(), ntfsPrt->GetRank());
  EXPECT_EQ(ntfs.MFT(), ntfsPrt->MFT());
  EXPECT_EQ(ntfs.LogWeight(), ntfsPrt->LogWeight());
  EXPECT_EQ(ntfs.UpCaseWeight(), ntfsPrt->UpCaseWeight());
  EXPECT_EQ(ntfs.FoldersWeight(), ntfsPrt->FoldersWeight());
  EXPECT_EQ(std::memcmp(&ntfs.PartTab(), &ntfsPrt->PartTab(), sizeof(TPartitionTable)), 0);

  TSR_FATVolume fat;
  // The error counts are arguments, not something read from the partition. Two different numbers,
  // 3 and 5, show below if the FATs are swapped.
  fat.InitializeFromFATPartition(*fatPrt, 3, 5);
  const std::string ffs = VolToolOut("fsstat -o " + std::to_string(kDiskFATStart) + " " + Quote(image));
  EXPECT_EQ(fat.VolumeStart(), kDiskFATStart);
  EXPECT_EQ(fat.VolumeSize(), kDiskFATSectors);
  EXPECT_EQ(fat.GetFileSystemStr(), "FAT 16");
  EXPECT_EQ(fat.SectorsPerCluster(), VolFsstatNumber(ffs, "Cluster Size") / 512);
  // fsstat counts sectors from the start of the file system, while the volume holds sectors of the
  // whole disk, so the partition's start is added to each place. The FAT size is a difference of
  // two such places and needs no start.
  EXPECT_EQ(fat.FirstFat(), kDiskFATStart + VolFsstatRange(ffs, "FAT 0").first);
  EXPECT_EQ(fat.SecondFat(), kDiskFATStart + VolFsstatRange(ffs, "FAT 1").first);
  // Both ends of the range belong to the FAT: sectors 4 to 203 are 203 - 4 + 1 = 200 sectors.
  EXPECT_EQ(fat.FatSize(), VolFsstatRange(ffs, "FAT 0").second - VolFsstatRange(ffs, "FAT 0").first + 1);
  // FAT numbers its data clusters from 2, so the first sector of the cluster area is where the
  // second cluster number lies.
  EXPECT_EQ(fat.SecondCluster(), kDiskFATStart + VolFsstatRange(ffs, "Cluster Area").first);
  EXPECT_EQ(fat.TotalClusters(), fatPrt->TotalClusters());
  EXPECT_EQ(fat.FAT1ErrorsCount(), 3u);
  EXPECT_EQ(fat.FAT2ErrorsCount(), 5u);
  EXPECT_EQ(Cardinal(fat.Boot().SerialNumber), 0x1234ABCDu);
  EXPECT_EQ(fat.FilesWeight(), fatPrt->FilesWeight());
  EXPECT_TRUE(fat.GetHaveBootRecord());

  // Each volume gets folders suited to its kind, is written, read back and written again. Equal
  // bytes show that nothing was lost between the two writes, and equal reports show that the
  // loaded fields also mean the same to the code that reads them.
  for (TSR_Volume* v : std::initializer_list<TSR_Volume*>{&ntfs, &fat}) {
    SCOPED_TRACE(v->GetClassDescription());
    if (dynamic_cast<TSR_NTFSVolume*>(v)) {
      auto* root = Folder(v, u"NTFS");
      File(root, u"a.txt", 10);
      Recount(*root);
      // The raw flag makes this folder the RawRoot and not a second candidate for RootFolder. The
      // FAT volume gets no such folder, so the last check of the loop sees both a present and an
      // absent raw root.
      Folder(v, u"Raw Files", NTFS_FILE_INUSE | NTFS_FILE_RAW_FILE);
    } else {
      // Folder() makes NTFS folders, so the FAT one is built by hand and needs the same closing
      // step: UpdatePointers lets the volume find its root folder.
      auto* root = new TST_FATFolder(v);
      root->SetName(u"FAT16");
      v->UpdatePointers();
    }
    const std::vector<Byte> first = TreeBytesOf(*v);
    TMemoryStream s(first);
    std::unique_ptr<TStaticTree> back = TStaticReader(s).Read();
    ASSERT_TRUE(back);
    // Descriptors are compared by address, which tells the exact class, where a dynamic_cast would
    // also accept a derived one.
    EXPECT_EQ(&back->GetStaticClass(), &v->GetStaticClass());
    EXPECT_EQ(TreeBytesOf(*back), first);
    auto* loaded = dynamic_cast<TSR_Volume*>(back.get());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(ReportLines(*loaded), ReportLines(*v));
    ASSERT_NE(loaded->RootFolder(), nullptr) << "the folders are found again after loading";
    EXPECT_EQ(loaded->RootFolder()->Name(), v->RootFolder()->Name());
    EXPECT_EQ(loaded->RawRoot() != nullptr, v->RawRoot() != nullptr);
  }

  // The report of the NTFS volume as a reader of the XML finds it, with the partition table mmls reads.
  TStaticReport report;
  // The text is parsed with pugixml, which fails on badly formed markup that a comparison of lines
  // would let through. A lookup of a missing element gives an empty node whose number is 0 and
  // whose text is empty, so an absent element ends in a failed comparison and not in a crash.
  ntfs.WriteReport(report);
  std::string text;
  for (const auto& line : report.Strings()) text += line + "\n";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str())) << text;
  const pugi::xml_node n = doc.child("NTFSVolume");
  EXPECT_EQ(n.child("ZeroLCN").text().as_uint(), kDiskNTFSStart);
  EXPECT_EQ(n.child("BootRecord").child("sector").text().as_uint(), kDiskNTFSStart);
  const pugi::xml_node vol = n.child("Volume");
  // The flag word is written in binary with its leading zeros, one digit for each of 32 bits.
  EXPECT_EQ(std::string(vol.child("Flags").text().get()).size(), 32u);
  const pugi::xml_node table = vol.child("PartitionTable");
  ASSERT_TRUE(table);
  std::vector<std::pair<unsigned, unsigned>> entries;
  for (pugi::xml_node p : table.children("partition"))
    entries.emplace_back(p.child("start").text().as_uint(), p.child("end").text().as_uint());
  std::vector<std::pair<unsigned, unsigned>> mmls;
  // The -a option limits mmls to allocated volumes, leaving out its rows for unallocated space and
  // for the table itself.
  std::istringstream in(VolToolOut("mmls -a " + Quote(image)));
  for (std::string line; std::getline(in, line);) {
    unsigned long start = 0, end = 0;
    // The first two columns are matched but not stored, so a row counts when exactly two numbers
    // were assigned; title and heading lines fail at the leading number. mmls prints the last
    // sector of a partition, so a row ending at 206847 is kept as 206848 to agree with the table.
    if (std::sscanf(line.c_str(), "%*d: %*s %lu %lu", &start, &end) == 2) mmls.emplace_back(start, end + 1);
  }
  // The table keeps each entry's first sector and the sector after its last.
  EXPECT_EQ(entries, mmls);
  EXPECT_EQ(vol.child("RootFolder").child("RootFolderData").child("Folder").child("Name").text().get(),
            std::string("NTFS"));
  EXPECT_TRUE(vol.child("RawRoot"));
}

// The report of each kind, line by line: the optional elements follow the MFT sector, the FAT places, the
// boot record marks and the partition-table flag.
TEST(FilesVolumeReport, ElementsOfEachKind) {
  // The expected reports are put together from shared pieces. This one stops before the folders
  // and the closing tag, which withRoot adds, and its third line is a placeholder that flagged
  // replaces.
  const std::vector<std::string> volume = {"<Volume>", "<Number>7</Number>",
                                           "<Flags>00000000000000000000000000000000</Flags>",
                                           "<StartSector>2048</StartSector>", "<SizeSectors>409600</SizeSectors>",
                                           "<Rank>62.5</Rank>"};
  // Takes Lines by value, so the shared pieces stay unchanged, and appends the folder part and the
  // closing tag. The name R&D must come out escaped. The totals are written even at 0, as the
  // empty raw folder shows, while the counts by category appear just for the category that has
  // files.
  auto withRoot = [](std::vector<std::string> Lines, bool Raw) {
    if (!Raw) {
      for (const char* l : {"<RootFolder>", "<RootFolderData>", "<Folder>", "<Name>R&amp;D</Name>",
                            "<FilesCount>1</FilesCount>", "<FilesSize>10</FilesSize>",
                            "<NormalFilesCount>1</NormalFilesCount>", "<NormalFilesSize>10</NormalFilesSize>",
                            "</Folder>", "</RootFolderData>", "<File>", "<Name>a.txt</Name>", "<Size>10</Size>",
                            "<StreamsCount>1</StreamsCount>", "<FileAttributes>", "</FileAttributes>", "</File>",
                            "</RootFolder>"})
        Lines.push_back(l);
    } else {
      for (const char* l : {"<RawRoot>", "<RawRootData>", "<Folder>", "<Name>Raw</Name>", "<Raw>True</Raw>",
                            "<FilesCount>0</FilesCount>", "<FilesSize>0</FilesSize>", "</Folder>", "</RawRootData>",
                            "</RawRoot>"})
        Lines.push_back(l);
    }
    Lines.push_back("</Volume>");
    return Lines;
  };
  auto concat = [](std::vector<std::string> A, const std::vector<std::string>& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  };
  const std::vector<std::string> ntfsHead = {"<ZeroLCN>21</ZeroLCN>", "<SectorsPerCluster>22</SectorsPerCluster>",
                                             "<TotalClusters>23</TotalClusters>"};
  const std::vector<std::string> weights = {"<LogFileWight>25</LogFileWight>", "<AttrDefWeight>26</AttrDefWeight>",
                                            "<UpCaseWeight>27</UpCaseWeight>", "<FoldersWeight>28</FoldersWeight>",
                                            "<FilesWeight>29</FilesWeight>"};
  // The same values as in NTFSFields, in the form the report gives them: the file record size and
  // the serial are hexadecimal (0xF6 as F6), while the sector and cluster places are decimal.
  const std::vector<std::string> ntfsBoot = {
      "<BootRecord>", "<sector>2048</sector>", "<sector_per_cluster>8</sector_per_cluster>",
      "<sectors_cnt>409599</sectors_cnt>", "<MFT_lcn>4</MFT_lcn>", "<MFTMirr_lcn>25599</MFTMirr_lcn>",
      "<clust_per_file_rec>F6</clust_per_file_rec>", "<clust_per_index>1</clust_per_index>",
      "<serial>1122334455667788</serial>", "</BootRecord>"};
  const std::vector<std::string> table = {"<PartitionTable>", "<sector>11</sector>", "<partition>",
                                          "<start>12</start>", "<end>13</end>", "</partition>", "<partition>",
                                          "<start>14</start>", "<end>15</end>", "</partition>", "<partition>",
                                          "<start>16</start>", "<end>17</end>", "</partition>", "<partition>",
                                          "<start>18</start>", "<end>19</end>", "</partition>", "</PartitionTable>"};
  // Here too the serial is hexadecimal and the counts decimal. The root cluster 512 is the
  // payload's 0x80000200 with the top bit removed.
  const std::vector<std::string> fatBoot = {
      "<BootRecord>", "<sector>2048</sector>", "<sector_per_cluster>4</sector_per_cluster>",
      "<reserved>32</reserved>", "<sectors_per_fat>100</sectors_per_fat>", "<fat_cnt>2</fat_cnt>",
      "<sectors_cnt>409600</sectors_cnt>", "<serial>ABCD1234</serial>", "<root_cluster>512</root_cluster>",
      "</BootRecord>"};
  const std::vector<std::string> fatTail = {"<FATSizeSectors>33</FATSizeSectors>", "<FoldersWeight>39</FoldersWeight>",
                                            "<FilesWeight>40</FilesWeight>"};
  // Builds the common part for a flag word. Index 2 is the Flags line, and index 3 puts the
  // partition table right after it and before StartSector. Both indexes depend on the order of the
  // lines in volume.
  auto flagged = [&](Cardinal Flags) {
    std::vector<std::string> v = volume;
    v[2] = "<Flags>" + IntToBin(Flags, 32) + "</Flags>";
    if (Flags & 0x01000000) v.insert(v.begin() + 3, table.begin(), table.end());
    return v;
  };

  struct Case {
    const char* What;
    const TStaticClass* Class;
    TVolumeFields Fields;
    // The $MFT sector to put in the payload of the NTFS kinds; 0 means unknown, and the MFTSector
    // element is then left out. FAT rows don't use it.
    Cardinal MFT;
    bool Raw;  // only a raw-files folder
    std::vector<std::string> Want;
  };
  // The pieces are joined in the order the writer uses: the kind's own fields, the boot record,
  // then the common Volume element. RAW wraps a complete NTFSVolume in its own element. In the
  // last FAT row the payload still holds error counts 34 and 35 and a full boot record, but with
  // both FAT places 0 and no boot mark none of them may be reported.
  const std::vector<Case> cases = {
      {"NTFS with its $MFT, boot record and table", &TSR_NTFSVolume::Class, {0x01000001}, 24, false,
       concat(concat(concat(concat(concat({"<NTFSVolume>"}, ntfsHead), {"<MFTSector>24</MFTSector>"}), weights),
                     ntfsBoot),
              concat(withRoot(flagged(0x01000001), false), {"</NTFSVolume>"}))},
      {"NTFS without $MFT or boot record", &TSR_NTFSVolume::Class, {0}, 0, false,
       concat(concat(concat({"<NTFSVolume>"}, ntfsHead), weights),
              concat(withRoot(flagged(0), false), {"</NTFSVolume>"}))},
      {"RAW of raw files only", &TSR_RAWVolume::Class, {0}, 0, true,
       concat(concat(concat({"<RAWVolume>", "<NTFSVolume>"}, ntfsHead), weights),
              concat(withRoot(flagged(0), true), {"</NTFSVolume>", "</RAWVolume>"}))},
      {"FAT32 with both FATs and a boot record", &TSR_FATVolume::Class, {0x210, 40, 50}, 0, false,
       concat(concat(concat({"<FATVolume>", "<SecondCluster>37</SecondCluster>",
                             "<SectorsPerCluster>36</SectorsPerCluster>", "<TotalClusters>38</TotalClusters>",
                             "<FirstFAT>40</FirstFAT>",
                             "<FirstFATErrors>34</FirstFATErrors>", "<SecondFAT>50</SecondFAT>",
                             "<SecondFATErrors>35</SecondFATErrors>"},
                            fatTail),
                     fatBoot),
              concat(withRoot(flagged(0x210), false), {"</FATVolume>"}))},
      {"FAT without FATs, marked only by bit 0x1", &TSR_FATVolume::Class, {0x1, 0, 0}, 0, false,
       concat(concat({"<FATVolume>", "<SecondCluster>37</SecondCluster>", "<SectorsPerCluster>36</SectorsPerCluster>",
                      "<TotalClusters>38</TotalClusters>"},
                     fatTail),
              concat(withRoot(flagged(0x1), false), {"</FATVolume>"}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TPayloadBytes b;
    BaseFields(b, c.Fields.Flags);
    if (c.Class->InheritsFrom(TSR_NTFSVolume::Class)) {
      TPayloadBytes n;
      NTFSFields(n);
      std::vector<Byte> bytes = n.Data();
      // Three 32-bit fields, 21, 22 and 23, come before the $MFT sector, so it lies at byte 12 of
      // the NTFS part. The part is built in its own buffer so that this offset doesn't depend on
      // the length of the base fields. A field added before it in NTFSFields would move the
      // offset.
      std::memcpy(bytes.data() + 12, &c.MFT, 4);  // the $MFT sector
      b.Raw(std::string(bytes.begin(), bytes.end()));
    }
    if (c.Class == &TSR_FATVolume::Class) FATFields(b, c.Fields);
    const auto v = Load(*c.Class, b.Data());
    if (c.Raw) {
      Folder(v.get(), u"Raw", NTFS_FILE_INUSE | NTFS_FILE_RAW_FILE);
    } else {
      auto* root = Folder(v.get(), u"R&D");
      File(root, u"a.txt", 10);
      // The folder's FilesCount of 1 and FilesSize of 10 in the report are counters, so they have
      // to be brought up to date after the file is added.
      Recount(*root);
    }
    std::vector<std::string> want = c.Want;
    // ReportLines gives the whole document, so the XML declaration comes before the kind's own
    // element.
    want.insert(want.begin(), "<?xml version=\"1.0\"?>");
    EXPECT_EQ(ReportLines(*v), want);
  }
}

// A RAW volume holds only its raw-files folder: no root folder, no path and no encrypted file to report,
// while the largest selected file is still looked for among the raw files.
TEST(FilesVolumeSums, RawVolumeWithOnlyRawFiles) {
  TSR_RAWVolume v;
  auto* raw = Folder(&v, u"Raw Files", NTFS_FILE_INUSE | NTFS_FILE_RAW_FILE);
  auto* jpg = Folder(raw, u"JPEG", NTFS_FILE_INUSE | NTFS_FILE_RAW_FILE);
  auto* big = File(jpg, u"f1.jpg", 5000, Cat::Raw);
  File(jpg, u"f2.jpg", 9000, Cat::Raw);
  // The flag is set before Recount because an encrypted file reports the size of its export form,
  // and the folder counters have to be summed from that size. It also makes the encrypted check
  // below meaningful: the selected file really is encrypted, and the answer is still false.
  big->SetNTFSFlags(big->NTFSFlags() | NTFS_FILE_ENCRYPTED);
  Recount(*raw);
  big->SetSelected(true);
  EXPECT_EQ(v.RootFolder(), nullptr);
  EXPECT_EQ(v.RawRoot(), raw);
  EXPECT_EQ(v.GetMaxPathSelected(), 0);
  EXPECT_FALSE(v.GetEncryptedFilesSelected());
  // A precondition of the next check: if the selected file were as large as its neighbour, the
  // maximum would not show whether unselected files are skipped.
  ASSERT_LT(big->FileSize(), 9000);
  EXPECT_EQ(v.GetMaxFileSizeSelected(), big->FileSize()) << "the larger raw file is not selected";
  EXPECT_EQ(v.GetCFilesCount(), 1u);
  EXPECT_EQ(v.GetCFilesSize(), big->FileSize());
  // The filtered count covers both raw files whether selected or not, and it drops to 0 as soon as
  // raw files are hidden, with no new Recount.
  EXPECT_EQ(v.GetFilteredFilesCount(), 2u);
  v.SetFilterShowRaw(false);
  EXPECT_EQ(v.GetFilteredFilesCount(), 0u);
  EXPECT_EQ(v.GetFilteredFilesSize(), 0);
}

// The root and raw-files folders follow the children: the last of each kind wins, and a removed folder is
// forgotten at once.
TEST(FilesVolumeSums, FoldersFollowTheChildren) {
  TSR_NTFSVolume v;
  auto* first = Folder(&v, u"First");
  auto* raw = Folder(&v, u"Raw", NTFS_FILE_INUSE | NTFS_FILE_RAW_FILE);
  auto* second = Folder(&v, u"Second");
  EXPECT_EQ(v.RootFolder(), second);
  EXPECT_EQ(v.RawRoot(), raw);
  // Deleting a child takes it out of its owner, and the volume falls back to the previous root
  // folder instead of keeping a pointer to freed memory.
  delete second;
  EXPECT_EQ(v.RootFolder(), first);
  // SetOwner(nullptr) detaches the folder without destroying it. From here the test owns it and
  // must delete it itself, as it does with raw below.
  first->SetOwner(nullptr);
  EXPECT_EQ(v.RootFolder(), nullptr);
  delete first;
  EXPECT_EQ(v.RawRoot(), raw);
  raw->SetOwner(nullptr);
  EXPECT_EQ(v.RawRoot(), nullptr);
  delete raw;
}

// The longest path among the folders that hold a selected file counts every file name of those folders,
// selected or not; folders without a selected file do not count at all.
TEST(FilesVolumeSums, MaxPathAndLargestSelection) {
  // Members are initialised in the order they are declared, and each one needs its owner to exist
  // already: V, then the folders, then the files. Moving a file above its folder would pass an
  // uninitialised pointer. The numbers are path lengths with separators: "Root\Deep\" is 10 and
  // the 22 characters of the long name make 32.
  struct Tree {
    TSR_NTFSVolume V;
    TST_NTFSFolder* Root = Folder(&V, u"Root");                  // "Root\" 5
    TST_NTFSFolder* Deep = Folder(Root, u"Deep");                 // "Root\Deep\" 10
    TST_NTFSFolder* Other = Folder(Root, u"OtherFolderName");     // "Root\OtherFolderName\" 21
    TSL_NTFSFile* Short = File(Deep, u"s", 700);                  // 11
    TSL_NTFSFile* Long = File(Deep, u"a-much-longer-name.txt", 50);  // 32
    TSL_NTFSFile* Far = File(Other, u"x.bin", 9000);              // 26
    TSL_NTFSFile* Top = File(Root, u"top", 1);                    // 8
    Tree() {
      Long->SetNTFSFlags(Long->NTFSFlags() | NTFS_FILE_ENCRYPTED);
      Recount(*Root);
    }
  };
  struct Case {
    const char* What;
    std::function<void(Tree&)> Select;
    Integer MaxPath;
    Int64 MaxSize;  // -1: the encrypted file's size in its export form
    bool Encrypted;
  };
  // The length and the size follow different rules. With the short file selected, the path is 32
  // because its neighbour's name counts, but the size is 700 because just selected files count
  // there. With the far file alone, the Deep folder drops out and the path is 10 + 16 = 26, not
  // 32.
  const Case cases[] = {
      {"nothing selected", [](Tree&) {}, 0, 0, false},
      {"the short name selected: its unselected neighbour counts", [](Tree& t) { t.Short->SetSelected(true); }, 32,
       700, false},
      {"only the top file: the root folder's names", [](Tree& t) { t.Top->SetSelected(true); }, 8, 1, false},
      {"the far file", [](Tree& t) { t.Far->SetSelected(true); }, 26, 9000, false},
      {"the whole folder of the encrypted file", [](Tree& t) { t.Deep->ChangeSelection(true, false); }, 32, -1,
       true},
      {"the encrypted file left unselected",
       [](Tree& t) {
         t.Short->SetSelected(true);
         t.Far->SetSelected(true);
       },
       32, 9000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Selections stay in the tree, so each row starts with a new one.
    Tree t;
    c.Select(t);
    EXPECT_EQ(t.V.GetMaxPathSelected(), c.MaxPath);
    // For the encrypted row the maximum must be the long file's own FileSize. Its stream has 50
    // bytes against the 700 of its neighbour, so the row holds because the export form is larger
    // than the stream.
    EXPECT_EQ(t.V.GetMaxFileSizeSelected(), c.MaxSize < 0 ? t.Long->FileSize() : c.MaxSize);
    EXPECT_EQ(t.V.GetEncryptedFilesSelected(), c.Encrypted);
    EXPECT_EQ(EncryptedSelected(*t.Root), c.Encrypted);
  }
}

// Files sharing clusters with a run list are found in every folder of the volume, in child order; an empty
// run list finds nothing.
TEST(FilesVolumeSums, FilesThatShareClusters) {
  TSR_NTFSVolume v;
  auto* root = Folder(&v, u"Root");
  auto* sub = Folder(root, u"Sub");
  auto* raw = Folder(&v, u"Raw", NTFS_FILE_INUSE | NTFS_FILE_RAW_FILE);
  // Makes a file at a chosen run of clusters, which File() can't do because it puts its stream at
  // cluster 100.
  auto at = [](TST_Folder* Owner, const char16_t* Name, Cardinal LCN, Cardinal Count) {
    auto* f = new TSL_NTFSFile(Owner);
    f->SetName(Name);
    f->SetNTFSFlags(NTFS_FILE_INUSE);
    TNTFSDataStreamShort s;
    s.RealSize = Int64(Count) * 4096;
    s.RunList = NTFS_EncodeRunList(TRunList{{LCN, Count}}, false);
    f->SetStreams({s});
    return f;
  };
  at(root, u"before", 10, 5);
  at(sub, u"inside", 100, 10);
  at(root, u"after", 200, 1);
  at(raw, u"carved", 105, 20);
  std::vector<std::u16string> found;
  // Param is handed through the search untouched; the check makes sure the callback gets back the
  // very pointer the caller gave.
  auto onFound = [&](TSL_File* F, void* Param) {
    EXPECT_EQ(Param, &found);
    found.push_back(F->Name());
  };
  // The run {104, 2} covers clusters 104 and 105. "inside" holds 100 to 109 and shares both, while
  // "carved" holds 105 to 124 and shares just its first cluster, so an off-by-one at either edge
  // would lose it. "before" ends at 14 and "after" is cluster 200.
  v.FindItemsThatIntersectWithRunList({{104, 2}}, &found, onFound);
  EXPECT_EQ(found, (std::vector<std::u16string>{u"inside", u"carved"}));
  found.clear();
  v.FindItemsThatIntersectWithRunList({}, &found, onFound);
  EXPECT_TRUE(found.empty());
}

// A tree of a volume past 2^32 sectors: every node holding such a sector goes under its kind's wide class and
// comes back from the session stream with all 64 bits; the same tree below 2^32 keeps the 32-bit classes, whose
// payloads the cases above pin byte for byte.
TEST(FilesVolumePayload, SectorsPast2To32GoUnderTheWideClasses) {
  // Each sector below is Base plus a small offset of at most 100. In the first row the highest is
  // 0xFFFFFF00 + 100 = 0xFFFFFF64, still within 32 bits, so no node may turn wide. In the second
  // row a sector cut to 32 bits would come back as 0x1234 plus its offset.
  struct Case {
    const char* What;
    TSector Base;
    bool Wide;
  } cases[] = {
      {"the last 32-bit sectors", 0xFFFFFF00u, false},
      {"past 2^32", (TSector(1) << 32) + 0x1234, true},
      {"past 2^40", (TSector(1) << 40) + 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TFiles f;
    auto* ntfs = new TSR_NTFSVolume(&f);
    // The two kinds are anchored differently: NTFS by the sector of its cluster 0, given first,
    // and FAT by the sector of its second cluster, given last.
    ntfs->SetGeometry(c.Base, 8);
    auto* root = Folder(ntfs, u"NTFS");
    root->SetSector(c.Base + 16);
    auto* file = File(root, u"resident.txt", 0);
    file->SetSector(c.Base + 32);
    TNTFSDataStreamShort s;
    s.Flags = NTFS_DATA_STREAM_RESIDENT;
    s.ResOffs = 0x98;
    s.ResSize = 10;
    s.Sector = c.Base + 33;
    // Replaces the stream made by File() with a resident one, whose value has a sector of its own,
    // Base + 33. The file thus holds two sectors that must both survive the load.
    file->SetStreams({s});
    auto* fat = new TSR_FATVolume(&f);
    fat->SetGeometry(4, c.Base + 64);
    auto* fatRoot = new TST_FATFolder(fat);
    fatRoot->SetName(u"FAT");
    fatRoot->SetSector(c.Base + 100);
    fat->UpdatePointers();
    // The class code depends on the sectors a node holds at that moment and not on its C++ type,
    // so it is asked for after all sectors are set.
    EXPECT_EQ(ntfs->GetStaticClass().Code, c.Wide ? CLSCD_NTFSVolumeWide : CLSCD_NTFSVolume);
    EXPECT_EQ(root->GetStaticClass().Code, c.Wide ? CLSCD_NTFSFolderWide : CLSCD_NTFSFolder);
    EXPECT_EQ(file->GetStaticClass().Code, c.Wide ? CLSCD_NTFSFileWide : CLSCD_NTFSFile);
    EXPECT_EQ(fat->GetStaticClass().Code, c.Wide ? CLSCD_FATVolumeWide : CLSCD_FATVolume);
    EXPECT_EQ(fatRoot->GetStaticClass().Code, c.Wide ? CLSCD_FATFolderWide : CLSCD_FATFolder);
    const std::vector<Byte> first = TreeBytesOf(f);
    TMemoryStream m(first);
    std::unique_ptr<TStaticTree> back = TStaticReader(m).Read();
    auto* loaded = dynamic_cast<TFiles*>(back.get());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(TreeBytesOf(*loaded), first);
    ASSERT_EQ(loaded->Volumes().size(), 2u);
    auto* n = dynamic_cast<TSR_NTFSVolume*>(loaded->Volumes()[0]);
    auto* a = dynamic_cast<TSR_FATVolume*>(loaded->Volumes()[1]);
    // Checked in one step because the lines below go through all four pointers.
    ASSERT_TRUE(n && a && n->RootFolder() && a->RootFolder());
    EXPECT_EQ(n->ZeroLCN(), c.Base);
    EXPECT_EQ(n->RootFolder()->GetSector(), c.Base + 16);
    EXPECT_FALSE(n->RootFolder()->GetFlags() & FILES_NODE_LOAD_WIDE) << "the load's mark stays in no node";
    auto* f2 = dynamic_cast<TSL_NTFSFile*>(n->RootFolder()->GetChildren(0));
    ASSERT_NE(f2, nullptr);
    EXPECT_EQ(f2->GetSector(), c.Base + 32);
    ASSERT_EQ(f2->Streams().size(), 1u);
    EXPECT_EQ(f2->Streams()[0], s);
    EXPECT_EQ(a->SecondCluster(), c.Base + 64);
    EXPECT_EQ(a->RootFolder()->GetSector(), c.Base + 100);
  }
  // The packed streams hold a resident value's sector in 48 bits: beyond that no disk reaches, and a session
  // that says so is damaged rather than loaded with another sector.
  TSL_NTFSFile file;
  TNTFSDataStreamShort s;
  s.Flags = NTFS_DATA_STREAM_RESIDENT;
  // 2^48 needs 49 bits and is the first value that doesn't fit, while 2^48 - 1 fills all 48 and
  // must come back unchanged. The same file object takes the second list after refusing the first,
  // so a refused list leaves it usable.
  s.Sector = TSector(1) << 48;
  EXPECT_THROW(file.SetStreams({s}), EStreamError);
  s.Sector = (TSector(1) << 48) - 1;
  file.SetStreams({s});
  EXPECT_EQ(file.Streams()[0].Sector, (TSector(1) << 48) - 1);
}
