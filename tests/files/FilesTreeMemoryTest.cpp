// What a large tree keeps and how it is made: the packed streams in their pool, given back exactly once,
// files made from record readers one after the other, and the name order the sort takes without copying
// names.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string_view>
#include <utility>

#include "engine/files/KWFilesFATProcessor.h"
#include "engine/files/KWFilesNTFSProcessor.h"
#include "tests/common/Text.h"
#include "tests/files/FilesTestSupport.h"
#include "tests/filesystems/NtfsRecordBuilder.h"

using namespace kwtest;

namespace {

TNTFSDataStreamShort TreeMemResident(const std::u16string& Name, Word Size) {
  TNTFSDataStreamShort s;
  s.Name = Name;
  s.Flags = NTFS_DATA_STREAM_RESIDENT;
  s.ResOffs = 0x98;
  s.Sector = 4242;
  s.ResSize = Size;
  return s;
}

TNTFSDataStreamShort TreeMemRuns(const std::u16string& Name, Cardinal Runs, Int64 Size) {
  TNTFSDataStreamShort s;
  s.Name = Name;
  TRunList r;
  for (Cardinal i = 0; i < Runs; ++i) r.push_back({1000 + 7 * i, 3});
  s.RunList = NTFS_EncodeRunList(r, false);
  s.CompressBase = 4;
  s.RealSize = Size;
  return s;
}

}  // namespace

// Every shape of stream list comes back as it went in (the unnamed stream first), from the pool; the
// pool's heaps go when the last file goes, and a moved pack is given back once.
TEST(FilesTreeMemory, PackedStreamsLiveInTheirPool) {
  const struct {
    const char* What;
    std::vector<TNTFSDataStreamShort> Streams;
  } cases[] = {
      {"none", {}},
      {"one resident", {TreeMemResident(u"", 300)}},
      {"odd byte count", {TreeMemRuns(u"", 1, 5000)}},
      {"named before unnamed", {TreeMemResident(u"ads", 12), TreeMemRuns(u"", 4, 70000)}},
      {"larger than a small block", {TreeMemRuns(u"", 300, 1 << 30), TreeMemResident(std::u16string(200, u'n'), 1)}},
  };
  const Integer heapsBefore = FileStreamsStorage->MTHeapsCount();
  {
    TSR_NTFSVolume v;
    auto* root = Folder(&v, u"Root");
    std::vector<TSL_NTFSFile*> files;
    for (int copy = 0; copy < 2000; ++copy)
      for (const auto& c : cases) {
        auto* f = new TSL_NTFSFile(root);
        f->SetStreams(c.Streams);
        files.push_back(f);
      }
    EXPECT_GT(FileStreamsStorage->MTHeapsCount(), heapsBefore);
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& c = cases[i % std::size(cases)];
      std::vector<TNTFSDataStreamShort> want = c.Streams;
      if (want.size() > 1 && !want[0].Name.empty()) std::swap(want[0], want[1]);
      ASSERT_EQ(files[i]->Streams(), want) << c.What;
      ASSERT_EQ(files[i]->GetStreamsRealCount(), Integer(want.size())) << c.What;
    }
    // Replacing a file's streams gives the old block back; moving a pack hands its block over.
    files[1]->SetStreams({TreeMemResident(u"", 1)});
    TNTFSStreamsPack a;
    a.Assign(cases[3].Streams);
    TNTFSStreamsPack b(std::move(a));
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(b.Count(), 2);
    TNTFSStreamsPack c;
    c = std::move(b);
    EXPECT_EQ(c.Get(1).RealSize, 70000);
    EXPECT_EQ(files[3]->Streams()[1].Name, u"ads");
  }
  EXPECT_EQ(FileStreamsStorage->MTHeapsCount(), heapsBefore);
}

// Files made one after the other from readers of real records each show their own name and streams, the
// unnamed stream first: nothing of a reader with more streams stays with the next file.
TEST(FilesTreeMemory, FilesFromReadersInTurn) {
  auto reader = [](const std::u16string& Name, bool TwoStreams) {
    ntfstest::RecordBuilder rb;
    rb.Resident(0x30, u"", ntfstest::RecordBuilder::FileName(5, 5, 1, Name));
    if (TwoStreams) {
      rb.Resident(0x80, u"ads", std::vector<uint8_t>(12, 0x41));
      rb.NonResident(0x80, u"", 0, 9, 40960, 40000, NTFS_EncodeRunList(TRunList{{100, 10}}, true));
    } else {
      rb.Resident(0x80, u"", std::vector<uint8_t>(300, 0x42));
    }
    const auto rec = rb.Build();
    auto r = std::make_unique<TNTFSFileReader>();
    r->InitFromValidNTFSFileRecord(64, 512, rec.data(), rec.size(), nullptr, false, false);
    return r;
  };
  const auto two = reader(u"two streams.bin", true);
  const auto one = reader(u"one.txt", false);
  TSR_NTFSVolume v;
  auto* root = Folder(&v, u"Root");
  for (const TNTFSFileReader* r : {two.get(), one.get(), two.get(), one.get()}) {
    auto* f = new TSL_NTFSFile(root);
    f->InitializeFromNTFSFileClass(*r);
    const auto s = f->Streams();
    EXPECT_EQ(f->Name(), r->Name());
    EXPECT_EQ(f->GetSector(), 64u);
    if (r == two.get()) {
      ASSERT_EQ(s.size(), 2u);
      EXPECT_TRUE(s[0].Name.empty());
      EXPECT_FALSE(s[0].Resident());
      EXPECT_EQ(s[0].RealSize, 40000);
      EXPECT_EQ(s[0].ResSize, 0);
      EXPECT_EQ(s[0].RunList, NTFS_EncodeRunList(TRunList{{100, 10}}, false));
      EXPECT_EQ(s[1].Name, u"ads");
      EXPECT_TRUE(s[1].Resident());
      EXPECT_EQ(s[1].ResSize, 12);
      EXPECT_EQ(s[1].RealSize, 0);
    } else {
      ASSERT_EQ(s.size(), 1u);
      EXPECT_TRUE(s[0].Name.empty());
      EXPECT_TRUE(s[0].Resident());
      EXPECT_EQ(s[0].ResSize, 300);
      EXPECT_EQ(s[0].Sector, 64u);
      EXPECT_EQ(s[0].RealSize, 0);
      EXPECT_EQ(s[0].CompressBase, 0);
      EXPECT_EQ(s[0].RunList, NTFS_EncodeRunList(TRunList{}, false));
    }
  }
}

// The sorted folder comes out exactly as the platform's sort with the one-by-one compare leaves it: folders
// before files, case and accents folded, a name before its own extensions; with names that tie and with a
// child that is neither file nor folder too.
TEST(FilesTreeMemory, SortByNameGivesThePlatformSortsOrder) {
  const std::vector<std::u16string> distinct = {u"b.txt", u"a", u"\u00e9t\u00e9", u"ab", u"a.b", u"Zeta", u"\u00fcber",
                                                u"Uber", u"10", u"9", u"", u"x y", u"X Z"};
  const std::vector<std::u16string> ties = {u"b.txt", u"B.TXT", u"a", u"A", u"\u00e9t\u00e9", u"\u00c9T\u00c9", u"a"};
  const struct {
    const char* What;
    const std::vector<std::u16string>& Names;
    bool Both;   // each name as a file and as a folder
    bool Plain;  // one child that is neither
  } cases[] = {{"distinct names", distinct, false, false}, {"a file and a folder of each name", distinct, true, false},
               {"names that tie", ties, true, false}, {"a plain node among them", distinct, false, true}};
  std::mt19937 rnd(21);
  for (const auto& c : cases) {
    for (int round = 0; round < 10; ++round) {
      TSR_NTFSVolume v;
      auto* root = Folder(&v, u"Root");
      std::vector<std::pair<std::u16string, bool>> made;
      for (const auto& n : c.Names) {
        made.push_back({n, false});
        if (c.Both) made.push_back({n, true});
      }
      std::shuffle(made.begin(), made.end(), rnd);
      for (const auto& [n, folder] : made) {
        if (folder)
          Folder(root, n);
        else
          File(root, n, 1);
      }
      if (c.Plain) new TStaticLeaf(root);
      TPointersArray want;
      for (Integer i = 0; i < root->GetChildrensCount(); ++i) want.push_back(root->GetChildren(i));
      QuickSort_PointersArray(want, [](void* A, void* B) {
        return CompareFileFolder_Name(static_cast<TStaticLeaf*>(A), static_cast<TStaticLeaf*>(B));
      });
      root->SortChildrensByName();
      TPointersArray got;
      for (Integer i = 0; i < root->GetChildrensCount(); ++i) got.push_back(root->GetChildren(i));
      ASSERT_EQ(got, want) << c.What << ", round " << round;
    }
  }
}

namespace {

// Each node of the tree under Node whose name block is in Blocks, with that block's name; the rest by name.
void NameBlocksOfTree(const TStaticTree& Node, const std::map<const char16_t*, std::u16string>& Blocks,
                      size_t& Taken, std::vector<std::u16string>& Copied) {
  for (Integer i = 0, n = Node.GetChildrensCount(); i < n; ++i) {
    TStaticLeaf* c = Node.GetChildren(i);
    const char16_t* block = nullptr;
    std::u16string name;
    if (auto* f = dynamic_cast<TSL_NTFSFile*>(c)) block = f->Data().Name, name = f->Name();
    if (auto* f = dynamic_cast<TSL_FATFile*>(c)) block = f->Data().Name, name = f->Name();
    if (auto* d = dynamic_cast<TST_NTFSFolder*>(c)) block = d->Data().Name, name = d->Name();
    if (auto* d = dynamic_cast<TST_FATFolder*>(c)) block = d->Data().Name, name = d->Name();
    const auto it = Blocks.find(block);
    if (block && it != Blocks.end() && it->second == name)
      ++Taken;
    else
      Copied.push_back(name);
    if (auto* t = dynamic_cast<TStaticTree*>(c)) NameBlocksOfTree(*t, Blocks, Taken, Copied);
  }
}

}  // namespace

// A tree holds every name once: its nodes keep the very blocks their readers parsed the names into, so a
// build never holds a reader's name and the node's copy of it at the same time.
TEST(FilesTreeMemory, NodesKeepTheirReadersNameBlocks) {
  TEngineProgress quiet;
  bool abort = false;
  TStepProgress step(quiet, 0, 1, abort);
  std::map<const char16_t*, std::u16string> blocks;
  {
    SCOPED_TRACE("NTFS");
    auto reader = [&](const std::u16string& Name, bool Folder) {
      ntfstest::RecordBuilder rb;
      rb.Resident(0x30, u"", ntfstest::RecordBuilder::FileName(5, 5, 1, Name));
      if (!Folder) rb.Resident(0x80, u"", std::vector<uint8_t>(30, 0x42));
      const auto rec = rb.Build();
      auto* r = new TNTFSFileReader;
      r->InitFromValidNTFSFileRecord(64, 512, rec.data(), rec.size(), nullptr, false, false);
      r->SetFolder(Folder);
      r->SetDeleted(false);
      blocks[r->GetPWCName()] = Name;
      return r;
    };
    std::unique_ptr<TNTFSFileReader> root(reader(u"Root", true));
    TNTFSFileReader* sub = reader(u"A folder with a long name", true);
    root->AddSubNode(sub);
    for (int i = 0; i < 40; ++i) {
      const std::u16string n = u"holiday budget " + std::u16string(1, char16_t(u'a' + i % 26)) + u".txt";
      (i % 2 ? root.get() : sub)->AddSubNode(reader(n + std::u16string(size_t(i), u'x'), false));
    }
    TSR_NTFSVolume v;
    auto* top = new TST_NTFSFolder(&v);
    top->InitializeFromNTFSFileClass(*root);
    TNTFSProcessor::CreateStaticItems(top, *root, step, abort);
    size_t taken = 0;
    std::vector<std::u16string> copied;
    NameBlocksOfTree(*top, blocks, taken, copied);
    EXPECT_EQ(taken, 41u);
    EXPECT_TRUE(copied.empty()) << copied.size() << " names copied, the first " << Utf8(copied[0]);
  }
  blocks.clear();
  {
    SCOPED_TRACE("FAT");
    auto descriptor = [&](const std::u16string& Name) {
      auto d = std::make_unique<TFATFileDescriptor>();
      d->Name = Name;
      d->Attr = 0x20;
      d->Length = 100;
      blocks[std::u16string_view(d->Name).data()] = Name;
      return d;
    };
    auto* root = new TFATFolderReader;
    root->SetName(u"Root");
    auto* sub = new TFATFolderReader;
    sub->SetName(u"Sub");
    sub->SetParent(root);
    for (int i = 0; i < 40; ++i)
      (i % 2 ? root : sub)
          ->AddFileDescriptor(descriptor(u"file number " + std::u16string(size_t(i + 1), u'n') + u".dat"));
    TSR_FATVolume v;
    TFATProcessor::CreateStaticItems(root, &v, step, abort);  // the readers go as their nodes are made
    size_t taken = 0;
    std::vector<std::u16string> copied;
    NameBlocksOfTree(v, blocks, taken, copied);
    EXPECT_EQ(taken, 40u);
    EXPECT_EQ(copied.size(), 2u) << "the folders' names come from their readers' own strings";
  }
}
