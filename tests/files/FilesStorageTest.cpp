// The pooled storage: names, heaps returned as trees are freed, and trees built and freed on two
// threads at once.
#include <gtest/gtest.h>

#include <thread>

#include "tests/files/FilesTestSupport.h"

using namespace kwtest;

TEST(FilesStorage, EmptyNamesTakeNoRoom) {
  TMTWideStringStorage s(4096);
  EXPECT_EQ(s.MTNewWideString(u""), nullptr);
  s.MTFreeWideString(nullptr);
  EXPECT_EQ(s.MTHeapsCount(), 0);
  TSL_NTFSFile f;
  f.SetName(u"");
  EXPECT_EQ(f.Data().Name, nullptr);
  EXPECT_EQ(f.Name(), u"");
}

TEST(FilesStorage, NameHeapLeavesOnlyWithItsLastName) {
  TMTWideStringStorage s(4096);
  // Two names of 1,000 units fill most of the first heap; the third takes a second heap.
  const std::u16string big(1000, u'x');
  char16_t* a = s.MTNewWideString(big);
  char16_t* b = s.MTNewWideString(big);
  char16_t* c = s.MTNewWideString(big);
  EXPECT_EQ(std::u16string(a), big);
  EXPECT_EQ(s.MTHeapsCount(), 2);
  s.MTFreeWideString(a);
  EXPECT_EQ(s.MTHeapsCount(), 2);  // b still lives in the first heap, however large its free room
  s.MTFreeWideString(b);
  EXPECT_EQ(s.MTHeapsCount(), 1);
  s.MTFreeWideString(c);
  EXPECT_EQ(s.MTHeapsCount(), 0);
}

TEST(FilesStorage, FreeingATreeReleasesItsHeaps) {
  const Integer filesBefore = NTFSFilesStg->GetHeapsCount();
  const Integer namesBefore = FileNamesStorage->MTHeapsCount();
  {
    TSR_NTFSVolume v;
    auto* root = Folder(&v, u"Root");
    // More files than one heap holds.
    const Integer perHeap = Integer(FILES_STORAGE_HEAP_SIZE / sizeof(TSL_NTFSFile));
    for (Integer i = 0; i < perHeap + 10; ++i) File(root, u"file number " + std::u16string(20, u'n'), i);
    EXPECT_GE(NTFSFilesStg->GetHeapsCount(), filesBefore + 2);
    EXPECT_GT(FileNamesStorage->MTHeapsCount(), namesBefore);
  }
  EXPECT_EQ(NTFSFilesStg->GetHeapsCount(), filesBefore);
  EXPECT_EQ(NTFSFoldersStg->AllocatedCount(), 0);
  EXPECT_EQ(FileNamesStorage->MTHeapsCount(), namesBefore);
}

// FAT files keep their names and run lists in the pools too, out of the general heap where the build's
// short-lived records come and go; the pools give them back with the tree.
TEST(FilesStorage, FreeingAFATTreeReleasesItsNamesAndRunLists) {
  const Integer filesBefore = FATFilesStg->GetHeapsCount();
  const Integer namesBefore = FileNamesStorage->MTHeapsCount();
  const Integer runsBefore = FileStreamsStorage->MTHeapsCount();
  {
    TSR_FATVolume v;
    auto* root = new TST_FATFolder(&v);
    root->SetName(u"Root");
    const Integer perHeap = Integer(FILES_STORAGE_HEAP_SIZE / sizeof(TSL_FATFile));
    for (Integer i = 0; i < perHeap + 10; ++i) {
      auto* f = new TSL_FATFile(root);
      f->SetName(u"file number " + std::u16string(20, u'n'));
      f->SetRunList({{Cardinal(100 + 3 * i), 2}, {Cardinal(7 * i + 1), 1}});
      f->SetFileSize(3 * 512);
    }
    EXPECT_GE(FATFilesStg->GetHeapsCount(), filesBefore + 2);
    EXPECT_GT(FileNamesStorage->MTHeapsCount(), namesBefore);
    EXPECT_GT(FileStreamsStorage->MTHeapsCount(), runsBefore);
    auto* last = static_cast<TSL_FATFile*>(root->GetChildren(perHeap + 9));
    TStreamInfo info;
    last->GetRealDataStreamInfo(0, info);
    const TRunList want = {{Cardinal(100 + 3 * (perHeap + 9)), 2}, {Cardinal(7 * (perHeap + 9) + 1), 1}};
    EXPECT_TRUE(EqualRunLists(info.RunList, want));
    last->SetRunList({});
    last->GetRealDataStreamInfo(0, info);
    EXPECT_TRUE(info.RunList.empty());
  }
  EXPECT_EQ(FATFilesStg->GetHeapsCount(), filesBefore);
  EXPECT_EQ(FileNamesStorage->MTHeapsCount(), namesBefore);
  EXPECT_EQ(FileStreamsStorage->MTHeapsCount(), runsBefore);
}

TEST(FilesStorage, RecordsStayCompact) {
  // The model's share of the memory per file, names, streams and run lists aside.
  EXPECT_LE(sizeof(TSL_NTFSFile), 64u);
  EXPECT_LE(sizeof(TSL_FATFile), 48u);
}

// Each thread builds trees whose every node carries its thread and position, checks them all, and frees
// them while the other thread does the same: a record handed out twice shows as a changed node.
TEST(FilesStorage, TwoThreadsBuildAndFreeAtOnce) {
  auto Work = [](int Id, bool& Ok) {
    for (int round = 0; round < 6; ++round) {
      auto v = std::make_unique<TSR_NTFSVolume>();
      auto* root = Folder(v.get(), u"Root");
      std::vector<TSL_NTFSFile*> files;
      std::vector<TSL_FATFile*> fats;
      auto* fatFolder = new TST_FATFolder(root);
      for (int i = 0; i < 20000; ++i) {
        const std::u16string name = u"t" + std::u16string(1, char16_t(u'0' + Id)) + u"-" +
                                    std::u16string(1, char16_t(u'a' + i % 26)) + std::u16string(size_t(i % 40), u'z');
        auto* f = File(root, name, i);
        f->SetSector(Cardinal(Id * 1000000 + i));
        files.push_back(f);
        auto* g = new TSL_FATFile(fatFolder);
        g->SetFileSize(Cardinal(Id * 1000000 + i));
        fats.push_back(g);
      }
      for (int i = 0; i < 20000; ++i) {
        const std::u16string name = u"t" + std::u16string(1, char16_t(u'0' + Id)) + u"-" +
                                    std::u16string(1, char16_t(u'a' + i % 26)) + std::u16string(size_t(i % 40), u'z');
        if (files[size_t(i)]->GetSector() != Cardinal(Id * 1000000 + i) || files[size_t(i)]->Name() != name ||
            files[size_t(i)]->GetFileSize() != i || fats[size_t(i)]->GetFileSize() != Id * 1000000 + i)
          Ok = false;
      }
      // Free half the files one by one, then the rest with the tree.
      for (size_t i = 0; i < files.size(); i += 2) delete files[i];
    }
  };
  bool ok1 = true, ok2 = true;
  std::thread a(Work, 1, std::ref(ok1));
  std::thread b(Work, 2, std::ref(ok2));
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(NTFSFilesStg->AllocatedCount(), 0);
  EXPECT_EQ(FATFilesStg->AllocatedCount(), 0);
  EXPECT_EQ(NTFSFilesStg->GetHeapsCount(), 0);
}
