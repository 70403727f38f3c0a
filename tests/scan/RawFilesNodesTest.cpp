// The raw files node and its carving types: the types a selection yields, the carvers driven over the
// sectors of an image made of real files, the extension matches, and the found-files list with its run
// blocks, stream payloads, legacy lists and report.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <map>
#include <random>

#include "engine/foundation/KWUtils.h"
#include "engine/scan/KWScanAdapters.h"
#include "engine/scan/KWScanRawFiles.h"
#include "tests/carving/CarvingTestSupport.h"
#include "tests/common/Require.h"
#include "tests/scan/ScanTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// Follows a file from its header for a few sectors and hands it over only when the scan ends, as a
// fragmented file in two runs.
class TFollowChecker : public TRawFileChecker {
public:
  static constexpr const char* Magic = "FOLLOWME";
  Integer GetSignaturesCount() override { return 1; }
  TRawFileSignature GetSignature(Integer) override { return {reinterpret_cast<const Byte*>(Magic), 8}; }
  std::string Description() override { return "Followed files"; }
  std::string ExtList() override { return ".FLW."; }
  std::string CommonExt() override { return ".flw"; }
  void Prepare() override { FHolding = false; }
  void CheckBuffer(bool First, const TCheckerInData& In, TCheckerOutData& Out) override {
    if (First) {
      FHolding = true;
      FBeginning = In.Sector;
      FSeen = 0;
    }
    Out.WantNextSector = ++FSeen < 3;
    Out.SectorRecognized = true;
  }
  bool Finalize(TRawItem& Item) override {
    if (!FHolding) return false;
    FHolding = false;
    FRuns[0] = {0, FBeginning, 2};
    FRuns[1] = {2, FBeginning + 10, 3};
    Item = {rikRunListAndLength, FBeginning, 5 * 512 - 100, 2, FRuns};
    return true;
  }

private:
  bool FHolding = false;
  Cardinal FBeginning = 0;
  int FSeen = 0;
  TRawItemRunListRecord FRuns[2] = {};
};

class RawFiles : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
  void TearDown() override { SetUpCheckers(); }
};

std::vector<TSR_RawFileType*> Types(const TSR_RawFiles& Node) {
  std::vector<TSR_RawFileType*> out;
  for (Integer i = 0; i < Node.GetChildrensCount(); ++i)
    out.push_back(dynamic_cast<TSR_RawFileType*>(Node.GetChildren(i)));
  return out;
}

TSR_RawFileType* TypeOf(const TSR_RawFiles& Node, const std::string& Description) {
  for (TSR_RawFileType* t : Types(Node))
    if (t && t->Description() == Description) return t;
  return nullptr;
}

// The items of a found-files list in walk order, with the sector they are keyed by.
struct TListed {
  TSector Sector;
  TRawItemKind Kind;
  Int64 Length;
  std::vector<TRawItemRunListRecord> Runs;
};

std::vector<TListed> Listed(TSR_Nodes* List) {
  std::vector<TListed> out;
  TScanResultFindItem fi;
  for (void* p = ScanResultFindFirstItem(List, fi); p; p = ScanResultFindNextItem(fi)) {
    const auto* leaf = static_cast<TSL_RawFilesListArray*>(fi.ItemsArray);
    const auto& item = *static_cast<const TRawFileListItem*>(p);
    out.push_back({ScanResultFindItemSector(fi), item.Kind, Int64{item.tLength}, leaf->GetItemRuns(item)});
  }
  return out;
}

std::vector<Cardinal> SectorsOf(TSR_Nodes* List) {
  std::vector<Cardinal> out;
  TScanResultFindItem fi;
  for (void* p = ScanResultFindFirstItem(List, fi); p; p = ScanResultFindNextItem(fi))
    out.push_back(ScanResultFindItemSector(fi));
  return out;
}

bool SameRuns(const std::vector<TRawItemRunListRecord>& A, const std::vector<TRawItemRunListRecord>& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](const auto& X, const auto& Y) {
           return X.OffsetInFile == Y.OffsetInFile && X.Sector == Y.Sector && X.Count == Y.Count;
         });
}

std::vector<uint8_t> SaveTree(const TStaticLeaf& Tree) {
  TMemoryStream s;
  TStaticWriter(s).Write(Tree);
  return s.Data();
}

std::unique_ptr<TStaticTree> LoadTree(const std::vector<uint8_t>& Bytes) {
  TMemoryStream s(Bytes);
  return TStaticReader(s).Read();
}

std::vector<std::string> ReportLines(const TStaticLeaf& Node) {
  TStaticReport report;
  Node.WriteReport(report);
  return {report.Strings().begin() + 1, report.Strings().end()};  // after the XML declaration
}

TRawItem Item(TRawItemKind Kind, Cardinal Beginning, Int64 Size, std::vector<TRawItemRunListRecord>* Runs = nullptr) {
  return {Kind, Beginning, Size, Runs ? Integer(Runs->size()) : 0, Runs ? Runs->data() : nullptr};
}

}  // namespace

// Formats that are never offered for recovery come first, in registration order, whatever the selection;
// then the selection in its order. Each type copies its checker's identity and holds its three lists.
TEST_F(RawFiles, TypesOfASelection) {
  std::vector<std::string> notForRecovery, forRecovery;
  for (TRawFileChecker* c : RawFileCheckers()) (c->ForRecovery() ? forRecovery : notForRecovery).push_back(c->Description());
  ASSERT_EQ(notForRecovery, (std::vector<std::string>{"Executables", "HTML Help Files", "Shortcuts (*.lnk)",
                                                      "Apple Property Lists"}));
  auto find = [](const char* D) { return FindCheckerByDescription(D); };
  struct Case {
    const char* Name;
    TRawFilesCheckersArray Selection;
    std::vector<std::string> Tail;  // after the not-for-recovery types
  };
  const Case cases[] = {
      {"two formats", {find("PNG images"), find("GIF images")}, {"PNG images", "GIF images"}},
      {"every checker", {}, forRecovery},
      // A not-for-recovery checker in the selection adds nothing more; one listed twice gets two nodes.
      {"repeats", {find("Shortcuts (*.lnk)"), find("GIF images"), find("GIF images")}, {"GIF images", "GIF images"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TSR_RawFiles node;
    node.CreateFileTypes(c.Selection);
    std::vector<std::string> expected = notForRecovery;
    expected.insert(expected.end(), c.Tail.begin(), c.Tail.end());
    std::vector<std::string> got;
    for (TSR_RawFileType* t : Types(node)) {
      ASSERT_NE(t, nullptr);
      got.push_back(t->Description());
      TRawFileChecker* checker = FindCheckerByDescription(t->Description());
      EXPECT_EQ(t->RawFileChecker(), checker);
      EXPECT_EQ(t->ExtList(), checker->ExtList());
      EXPECT_EQ(t->CommonExt(), checker->CommonExt());
      EXPECT_EQ(t->ForRecovery(), checker->ForRecovery());
      EXPECT_TRUE(t->ForAnalysis() && t->FileIdentifier());
      ASSERT_EQ(t->GetChildrensCount(), 3);
      EXPECT_NE(dynamic_cast<TSR_RawFileFATClusters*>(t->GetChildren(0)), nullptr);
      EXPECT_NE(dynamic_cast<TSR_RawFileNTFSFiles*>(t->GetChildren(1)), nullptr);
      EXPECT_EQ(t->SignaturesList(), t->GetChildren(2));
      EXPECT_NE(t->SignaturesList(), nullptr);
    }
    EXPECT_EQ(got, expected);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(node.Identifier()->Checkers().size(),
              size_t(std::unique(expected.begin(), expected.end()) - expected.begin()));
    node.Clear();
    EXPECT_EQ(node.Identifier(), nullptr);
    EXPECT_EQ(node.GetChildrensCount(), 0);
  }
}

// An image of real files between random junk, offered sector by sector with the look-ahead a scan has:
// every file lands in its type's list at its sector, one completed file per call, the counter counts them,
// and a file still followed when the data ends is completed by Finalize with its runs.
TEST_F(RawFiles, CarvesAnImageSectorBySector) {
  KW_REQUIRE_TOOLS("convert", "sox", "ffmpeg");
  RegisterRawFileChecker(std::make_unique<TFollowChecker>());
  const auto gif = ToolFile("gif89a.gif", "convert -size 40x30 gradient:red-blue \"GIF:$OUT\"");
  const auto wav = ToolFile("sound.wav", "sox -n -r 8000 -c 1 \"$OUT\" synth 0.3 sine 440");
  const auto wmv = ToolFile("video.wmv", "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=64x48:rate=5 "
                                         "-c:v wmv2 -fflags +bitexact -y \"$OUT\"");
  for (const auto& p : {gif, wav, wmv}) KW_REQUIRE_BUILT(p);
  const Bytes gifBytes = ReadFile(gif), wavBytes = ReadFile(wav), wmvBytes = ReadFile(wmv);
  constexpr Cardinal kSectors = 2000, kGif = 7, kWav = 300, kWmv = 900, kFollow = 1700;
  Bytes image(size_t(kSectors) * 512);
  std::mt19937 rng(7);
  for (auto& b : image) b = uint8_t(rng());
  PutBytes(image, size_t(kGif) * 512, gifBytes.data(), gifBytes.size());
  PutBytes(image, size_t(kWav) * 512, wavBytes.data(), wavBytes.size());
  PutBytes(image, size_t(kWmv) * 512, wmvBytes.data(), wmvBytes.size());
  PutText(image, size_t(kFollow) * 512, TFollowChecker::Magic);

  TSR_RawFiles node;
  node.CreateFileTypes({FindCheckerByDescription("GIF images"), FindCheckerByDescription("WAVE Files"),
                        FindCheckerByDescription("Windows Media"), FindCheckerByDescription("Windows Media Video"),
                        FindCheckerByDescription("Followed files")});
  std::atomic<Integer> counter{0};
  std::vector<Cardinal> added;
  for (Cardinal s = 0; s < kSectors; ++s) {
    const Integer ahead = Integer(std::min<Cardinal>(kSectors - s, 129) * 512);
    if (node.CheckBufferAndAdd(s, 512, image.data() + size_t(s) * 512, ahead, kSectors, nullptr, counter))
      added.push_back(s);
  }
  // Two files start at the ASF header; the second is handed out by the next sector's call.
  EXPECT_EQ(added, (std::vector<Cardinal>{kGif, kWav, kWmv, kWmv + 1}));
  EXPECT_EQ(counter.load(), 4);
  node.Finalize(512, counter);
  EXPECT_EQ(counter.load(), 5);

  struct Expect {
    const char* Type;
    TRawItemKind Kind;
    Cardinal Sector;
    Int64 Length;
  };
  for (const Expect& e : {Expect{"GIF images", rikBeginningAndLength, kGif, Int64(gifBytes.size())},
                          Expect{"WAVE Files", rikBeginningAndLength, kWav, Int64(wavBytes.size())},
                          Expect{"Windows Media", rikBeginningAndLength, kWmv, Int64(wmvBytes.size())},
                          Expect{"Windows Media Video", rikBeginningAndLength, kWmv, Int64(wmvBytes.size())}}) {
    SCOPED_TRACE(e.Type);
    TSR_RawFileType* t = TypeOf(node, e.Type);
    ASSERT_NE(t, nullptr);
    const auto items = Listed(t->SignaturesList());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Sector, e.Sector);
    EXPECT_EQ(items[0].Kind, e.Kind);
    EXPECT_EQ(items[0].Length, e.Length);
  }
  const auto followed = Listed(TypeOf(node, "Followed files")->SignaturesList());
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].Kind, rikRunListAndLength);
  EXPECT_EQ(followed[0].Sector, kFollow);
  EXPECT_EQ(followed[0].Length, 5 * 512 - 100);
  EXPECT_TRUE(SameRuns(followed[0].Runs, {{0, kFollow, 2}, {2, kFollow + 10, 3}}));
  // The types that found nothing keep empty lists until the scan's clean-up.
  EXPECT_EQ(TypeOf(node, "Executables")->SignaturesList()->GetTotalItemsCount(), 0);
}

TEST(RawFileNames, ExtensionAfterTheLastPeriod) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"archive.tar.gz", u"gz"}, {u"name.", u""},       {u"dir.d\\file", u""}, {u"c:\\dir\\x.Jpg", u"Jpg"},
      {u"drive:file", u""},       {u"noext", u""},        {u"", u""},            {u".profile", u"profile"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(ExtractFileExt_NoPeriod(name), ext) << WideToUtf8(name);
  EXPECT_EQ(AnsiFileExt_NoPeriod(u"x.caf\u00E9"), "caf\xE9");
  EXPECT_EQ(AnsiFileExt_NoPeriod(u"x.\u4E2D"), "?");
}

// MFT records match by their name's extension, in any case; each matching type keeps the record; a
// scan adapter asks the same question by name while the scan's identifier exists.
TEST_F(RawFiles, NamesMatchTypesByExtension) {
  TScanResult result;
  auto* node = new TSR_RawFiles(&result);
  result.OnAfterLoad();  // binds the node
  ASSERT_EQ(result.RawFiles(), node);
  node->CreateFileTypes({});
  struct Case {
    std::u16string Name;
    std::vector<std::string> Types;
  };
  const Case cases[] = {
      {u"archive.tar.gz", {"GZIP Archives"}},
      {u"Photo.Gif", {"GIF images"}},
      {u"sound.wave", {"WAVE Files"}},
      {u"clip.asf", {"Windows Media", "Windows Media Audio", "Windows Media Video"}},
      {u"name.", {}},
      {u"dir.gif\\file", {}},
      {u"plain", {}},
  };
  Cardinal sector = 100;
  std::map<std::string, std::vector<Cardinal>> expected;
  class TAskingAdapter : public TCustomScanAdapter {
  public:
    using TCustomScanAdapter::TCustomScanAdapter;
    const TScanAdapterClassInfo& GetAdapterClass() const override { return TRecordingAdapter::Info; }
    std::string GetCounterName(Integer) const override { return {}; }
    Integer GetCountersCount() const override { return 0; }
    Cardinal GetCounterValue(Integer) const override { return 0; }
    std::string GetCounterXMLTag(Integer) const override { return {}; }
    void CreateScanResultSubnodes() override {}
    bool RecognizeSector(TSector, Cardinal, TRecognitionContextData&) override { return false; }
    bool FileSystemScan(TStream64&, Int64, Integer, Byte*, Integer, const TEngineProgress&, const TOnGotRunListEvent&,
                        bool*, TRunList&) override {
      return false;
    }
  } adapter(result);
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.Name));
    TNTFSFileReader reader;
    reader.SetName(c.Name);
    EXPECT_EQ(node->CheckNTFSFileExtension(sector, 512, reader), !c.Types.empty());
    TFileTypeCheckers asked;
    EXPECT_EQ(adapter.FindRawFileTypes(c.Name, asked), !c.Types.empty());
    std::vector<std::string> got;
    for (const TFileTypeChecker& e : asked) got.push_back(static_cast<TSR_RawFileType*>(e.Data)->Description());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.Types);
    for (const auto& t : c.Types) expected[t].push_back(sector);
    ++sector;
  }
  for (TSR_RawFileType* t : Types(*node)) {
    SCOPED_TRACE(t->Description());
    EXPECT_EQ(SectorsOf(t->FindDirectChild<TSR_RawFileNTFSFiles>()), expected[t->Description()]);
  }
  // A type freed by the end-of-scan clean-up is no answer; without an identifier there is none at all.
  delete TypeOf(*node, "GIF images");
  TFileTypeCheckers asked;
  EXPECT_FALSE(adapter.FindRawFileTypes(u"Photo.gif", asked));
  EXPECT_TRUE(adapter.FindRawFileTypes(u"a.png", asked));
  node->Clear();
  EXPECT_FALSE(adapter.FindRawFileTypes(u"a.png", asked));
  EXPECT_TRUE(asked.empty());
}

// Each kind keeps what it means; a run-list item is keyed by its first run's sector, wherever that run
// lies in the file, and one without runs by 0, never by a neighbour's run.
TEST(RawFilesList, ItemsAndTheirSectors) {
  TSR_RawFilesList list;
  std::vector<TRawItemRunListRecord> late = {{3, 5000, 4}, {7, 100, 2}};
  std::vector<TRawItemRunListRecord> none;
  std::vector<TRawItemRunListRecord> next = {{9, 777, 1}};
  const TRawItem items[] = {
      Item(rikBeginningOnly, 40, 12345),  Item(rikBeginningAndLength, 50, 1000),
      Item(rikRunListAndLength, 60, 4096, &late), Item(rikRunListAndLength, 70, 10, &none),
      Item(rikRunListAndLength, 80, 512, &next),  Item(TRawItemKind(7), 90, 55),
  };
  for (const TRawItem& i : items) list.Add(i.Beginning, 512, &i);
  const auto got = Listed(&list);
  ASSERT_EQ(got.size(), 6u);
  const std::vector<std::pair<Cardinal, Int64>> keys = {{40, 0}, {50, 1000}, {5000, 4096}, {0, 10}, {777, 512}, {0, 0}};
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Sector, keys[i].first);
    EXPECT_EQ(got[i].Length, keys[i].second);
    EXPECT_EQ(got[i].Kind, items[i].Kind);
  }
  EXPECT_TRUE(SameRuns(got[2].Runs, late));
  EXPECT_TRUE(got[3].Runs.empty());
  EXPECT_TRUE(SameRuns(got[4].Runs, next));
}

// Run-list items spread over several leaves and sorted: the sort moves records between leaves, and every
// item still finds its own runs.
TEST(RawFilesList, SortedRunListItemsKeepTheirRuns) {
  TSR_RawFilesList list;
  std::map<Int64, std::vector<TRawItemRunListRecord>> runsOf;  // by size, which names an item
  for (Cardinal i = 0; i < 2500; ++i) {
    const Cardinal sector = 1000000 - i * 97 % 2500 * 13;
    std::vector<TRawItemRunListRecord> runs;
    for (Cardinal r = 0; r <= i % 4; ++r) runs.push_back({r * 8, sector + r * 1000, 8 + i % 5});
    const TRawItem item = Item(rikRunListAndLength, sector, 4096 + i, &runs);
    list.Add(sector, 512, &item);
    runsOf[4096 + i] = runs;
  }
  list.SortBySector();
  const auto got = Listed(&list);
  ASSERT_EQ(got.size(), 2500u);
  for (size_t i = 0; i < got.size(); ++i) {
    if (i > 0) ASSERT_LT(got[i - 1].Sector, got[i].Sector);
    ASSERT_TRUE(SameRuns(got[i].Runs, runsOf[got[i].Length])) << "item of size " << got[i].Length;
    ASSERT_EQ(got[i].Sector, got[i].Runs[0].Sector);
  }
  // The same after a trip through the session stream.
  const auto bytes = SaveTree(list);
  const auto loaded = LoadTree(bytes);
  const auto again = Listed(dynamic_cast<TSR_Nodes*>(loaded.get()));
  ASSERT_EQ(again.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(SameRuns(again[i].Runs, runsOf[again[i].Length]));
  EXPECT_EQ(SaveTree(*loaded), bytes);
}

// The leaf payload byte by byte, the older layout, unknown kinds, and streams that lie about their size.
TEST(RawFilesList, LeafPayload) {
  TSL_RawFilesListArray leaf;
  std::vector<TRawItemRunListRecord> runs = {{0, 70, 2}, {2, 90, 1}};
  const TRawItem items[] = {Item(rikBeginningOnly, 5, 0), Item(rikBeginningAndLength, 6, 0x0102030405),
                            Item(rikRunListAndLength, 70, 1500, &runs)};
  for (const TRawItem& i : items) leaf.Add(0, 0, &i);
  TMemoryStream s;
  leaf.SaveToStream(s);
  TBytes expected;
  expected.U8(3).U8(0);                                  // count
  expected.U8(0).U32(5);                                 // beginning only
  expected.U8(1).U32(6).U32(0x02030405).U32(0x01);       // sector, size
  expected.U8(2).U32(1500).U32(0).U32(2);                // size, run count
  expected.U32(0).U32(70).U32(2).U32(2).U32(90).U32(1);  // runs
  EXPECT_EQ(s.Data(), expected.Data());

  // An older leaf keeps a size after each beginning-only item; an unknown kind is a kind alone.
  TBytes v0, v1;
  v0.U8(3).U8(0).U8(0).U32(11).U32(0xAAAAAAAA).U32(0xBBBBBBBB).U8(9).U8(0).U32(12).U32(0).U32(0);
  v1.U8(3).U8(0).U8(0).U32(11).U8(9).U8(0).U32(12);
  for (Word version : {Word(0), Word(1)}) {
    SCOPED_TRACE(version);
    TMemoryStream in(version == 0 ? v0.Data() : v1.Data());
    TSL_RawFilesListArray loaded;
    loaded.LoadFromStream(in, [&](const TStaticClass&) { return version; });
    ASSERT_EQ(loaded.GetCount(), 3);
    EXPECT_EQ(loaded.GetSector(0), 11u);
    EXPECT_EQ(loaded.Item(1).Kind, TRawItemKind(9));
    EXPECT_EQ(loaded.GetSector(1), 0u);
    EXPECT_EQ(Int64{loaded.Item(1).tLength}, 0);
    EXPECT_EQ(loaded.GetSector(2), 12u);
    EXPECT_EQ(in.GetPosition(), in.GetSize());
  }

  // Cut anywhere, or claiming more runs than there are bytes: a read error, not a wild allocation.
  const auto full = expected.Data();
  for (size_t cut = 0; cut < full.size(); ++cut) {
    TMemoryStream in(std::vector<uint8_t>(full.begin(), full.begin() + cut));
    TSL_RawFilesListArray loaded;
    EXPECT_THROW(loaded.LoadFromStream(in, [](const TStaticClass&) { return Word(1); }), EStreamError) << cut;
  }
  TBytes lying;
  lying.U8(1).U8(0).U8(2).U32(1).U32(0).U32(0x7FFFFFFF);
  TMemoryStream in(lying.Data());
  TSL_RawFilesListArray loaded;
  EXPECT_THROW(loaded.LoadFromStream(in, [](const TStaticClass&) { return Word(1); }), EStreamError);
}

// Lists of older sessions load as found-files lists, keeping their class; their leaves' layout is the
// stored one.
TEST(RawFilesList, LegacyListsLoadAsFoundFiles) {
  TSR_RawFileType type;
  auto* old = new TSR_RawFileSignatures_Old(&type);
  auto* leaf = new TSL_DiskPointersArray(new TST_IntermediateNode(old));
  for (Cardinal s : {300u, 100u, 200u}) leaf->Add(s, 512, nullptr);
  auto* withLength = new TSR_RawFileSignatures_WithLength_Old(&type);
  auto* sized = new TSL_RawFileSignaturesWithLengthArray_Old(withLength);  // a leaf directly under its list
  const Int64 sizes[] = {4096, Int64(1) << 40};
  sized->Add(50, 512, &sizes[0]);
  sized->Add(60, 512, &sizes[1]);
  TMemoryStream payload;
  sized->SaveToStream(payload);
  TBytes layout;
  layout.U8(2).U8(0).U32(50).U32(4096).U32(0).U32(60).U32(0).U32(0x100);
  EXPECT_EQ(payload.Data(), layout.Data());

  const auto loaded = LoadTree(SaveTree(type));
  auto* t = dynamic_cast<TSR_RawFileType*>(loaded.get());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->GetChildrensCount(), 2);
  auto* first = dynamic_cast<TSR_RawFilesList*>(t->GetChildren(0));
  auto* second = dynamic_cast<TSR_RawFilesList*>(t->GetChildren(1));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->GetClassCode(), CLSCD_RawFileSignatures_Old);
  EXPECT_EQ(second->GetClassCode(), CLSCD_RawFileSignatures_WithLength_Old);
  EXPECT_EQ(t->SignaturesList(), second);
  const auto a = Listed(first);
  ASSERT_EQ(a.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i].Kind, rikBeginningOnly);
    EXPECT_EQ(a[i].Sector, (std::vector<Cardinal>{300, 100, 200})[i]);
  }
  const auto b = Listed(second);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].Kind, rikBeginningAndLength);
  EXPECT_EQ(b[1].Sector, 60u);
  EXPECT_EQ(b[1].Length, Int64(1) << 40);
  // Converted, they store as found-files leaves.
  EXPECT_NE(first->FindDirectChild<TST_IntermediateNode>()->FindDirectChild<TSL_RawFilesListArray>(), nullptr);
  EXPECT_NE(second->FindDirectChild<TSL_RawFilesListArray>(), nullptr);
}

// The type's payload of every stored version; older ones count as analysed and identifying.
TEST(RawFileType, EveryVersionLoads) {
  for (Word version : {Word(0), Word(1), Word(2)}) {
    SCOPED_TRACE(version);
    TBytes b;
    b.U8(1).U32(0);  // root: completed flag, content id
    b.Str("GIF images").Str(".GIF.").Str(".gif");
    if (version == 0) b.U8(1);
    if (version <= 1) b.U8(7);
    b.U8(1);  // for recovery
    if (version <= 1) b.U8(0x34).U8(0x12);
    else b.U8(0).U8(1);
    TMemoryStream in(b.Data());
    TSR_RawFileType t;
    t.LoadFromStream(in, [&](const TStaticClass&) { return version; });
    EXPECT_EQ(in.GetPosition(), in.GetSize());
    EXPECT_EQ(t.Description(), "GIF images");
    EXPECT_EQ(t.ExtList(), ".GIF.");
    EXPECT_EQ(t.CommonExt(), ".gif");
    EXPECT_TRUE(t.ForRecovery());
    EXPECT_EQ(t.ForAnalysis(), version <= 1);
    EXPECT_TRUE(t.FileIdentifier());
    if (version == 2) {
      TMemoryStream out;
      t.SaveToStream(out);
      EXPECT_EQ(out.Data(), b.Data());
    }
  }
}

// The checker of a loaded type is found by its description, and none when no checker has it.
TEST_F(RawFiles, LoadedTypesFindTheirChecker) {
  TSR_RawFiles node;
  node.CreateFileTypes({FindCheckerByDescription("PNG images")});
  const auto loaded = LoadTree(SaveTree(node));
  auto* png = TypeOf(static_cast<TSR_RawFiles&>(*loaded), "PNG images");
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(png->RawFileChecker(), FindCheckerByDescription("PNG images"));
  EXPECT_EQ(SaveTree(*loaded), SaveTree(node));
  TBytes b;
  b.U8(1).U32(0).Str("Gone format").Str(".GON.").Str(".gon").U8(1).U8(1).U8(1);
  TMemoryStream in(b.Data());
  TSR_RawFileType gone;
  gone.LoadFromStream(in, [](const TStaticClass&) { return Word(2); });
  EXPECT_EQ(gone.RawFileChecker(), nullptr);
}

// The report of a type and its list: the first ten items, each as its kind says, then the histogram.
TEST(RawFilesReport, TypeAndListOf25) {
  TSR_RawFiles node;
  auto* type = new TSR_RawFileType(&node);
  TBytes b;
  b.U8(1).U32(0).Str("Followed <files>").Str(".FLW.").Str(".flw").U8(0).U8(1).U8(1);
  TMemoryStream in(b.Data());
  type->LoadFromStream(in, [](const TStaticClass&) { return Word(2); });
  auto* list = new TSR_RawFilesList(type);
  std::vector<TRawItemRunListRecord> runs = {{0, 4000000000u, 3}, {3, 9, 1}};
  const TRawItem first = Item(rikRunListAndLength, 1, 2000, &runs);
  list->Add(0, 512, &first);
  for (Cardinal i = 1; i < 25; ++i) {
    const TRawItem item = Item(i % 2 ? rikBeginningAndLength : rikBeginningOnly, i * 100, i * 1000);
    list->Add(0, 512, &item);
  }
  const auto lines = ReportLines(node);
  const std::vector<std::string> head = {
      "<TSR_RawFiles name=\"RAW Files\">", "<TSR_RawFileType name=\"RAW File Type\">",
      "<description>Followed &lt;files&gt;</description>", "<ext_list>.FLW.</ext_list>", "<comm_ext>.flw</comm_ext>",
      "<for_recovery>NO</for_recovery>", "<TSR_RawFilesList name=\"Files List\">", "<total>25</total>",
      "<RawFileListItem>", "<file_size>2000</file_size>", "<runlist>", "<run>", "<lcn>4000000000</lcn>",
      "<size>3</size>", "</run>", "<run>", "<lcn>9</lcn>", "<size>1</size>", "</run>", "</runlist>",
      "</RawFileListItem>", "<RawFileListItem>", "<sector>100</sector>", "<file_size>1000</file_size>",
      "</RawFileListItem>", "<RawFileListItem>", "<sector>200</sector>", "</RawFileListItem>"};
  ASSERT_GT(lines.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + Integer(head.size())), head);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "<RawFileListItem>"), 10);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("<hrow>", 0) == 0; }),
            10);
  const std::vector<std::string> tail = {"</TSR_RawFilesList>", "</TSR_RawFileType>", "</TSR_RawFiles>"};
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), tail);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(text.c_str())) << text;
}
