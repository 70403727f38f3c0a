// An NTFS file whose name is one of the system files' names: a file named "." in a folder (ntfs-3g will not
// make one, so the name of a file it made is edited in the MFT record of a copy) stays in the built tree and
// is saved under a safe name; The Sleuth Kit reads the same name in the record.
#include <gtest/gtest.h>

#include "files/NTFSTreeTestSupport.h"
#include "jobs/SaverTestSupport.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

uint32_t Le(const std::vector<uint8_t>& B, size_t At, int Bytes) {
  uint32_t v = 0;
  for (int i = Bytes - 1; i >= 0; --i) v = v << 8 | B[At + size_t(i)];
  return v;
}

// Every $FILE_NAME of the record gets the one-character name C (the attribute keeps its length).
void RenameTo(const ntfstree::TNtfsRecordEditor& Editor, uint32_t No, char16_t C) {
  std::vector<uint8_t> r = Editor.ReadRecord(No);
  ASSERT_FALSE(r.empty()) << No;
  int renamed = 0;
  for (size_t at = Le(r, 0x14, 2); at + 24 <= r.size();) {
    const uint32_t type = Le(r, at, 4), len = Le(r, at + 4, 4);
    if (type == 0xFFFFFFFF || len < 24 || at + len > r.size()) break;
    if (type == 0x30) {
      const size_t value = at + Le(r, at + 0x14, 2);
      r[at + 0x10] = 0x42 + 2;
      r[at + 0x11] = r[at + 0x12] = r[at + 0x13] = 0;
      r[value + 0x40] = 1;
      r[value + 0x42] = uint8_t(C);
      r[value + 0x43] = uint8_t(C >> 8);
      ++renamed;
    }
    at += len;
  }
  ASSERT_GE(renamed, 1);
  Editor.WriteRecord(No, std::move(r));
}

}  // namespace

TEST(FilesSaverNtfsNames, AFileNamedDotIsKeptAndSaved) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "sfdisk", "fls", "istat", "/usr/bin/python3");
  const fs::path fixture = ntfstree::TreeFixture("edits");
  ASSERT_FALSE(fixture.empty());
  const auto manifest = ntfstree::ReadTreeManifest(fixture);
  ntfstree::TTreeImageCopy copy(fixture / "disk.img", "dotname.img");
  constexpr uint64_t kStart = 2048;
  uint32_t inode = 0;
  for (const auto& row : ntfstree::FlsRows(copy.Path, kStart))
    if (row.Path == "Names/with data.bin" && row.Stream.empty()) inode = row.Inode;
  ASSERT_GT(inode, 23u);
  ntfstree::TNtfsRecordEditor editor(copy.Path, kStart * 512);
  ASSERT_TRUE(editor.Ok());
  RenameTo(editor, inode, u'.');
  const std::string istat = ToolOut("istat -o " + std::to_string(kStart) + " " + Quote(copy.Path.string()) + " " +
                                    std::to_string(inode));
  ASSERT_NE(istat.find("Name: .\n"), std::string::npos) << istat;

  auto B = ntfstree::BuildTreeOf(copy.Path);
  ASSERT_EQ(B->Files.Volumes().size(), 1u);
  TSR_Volume& V = *B->Files.Volumes()[0];
  const auto items = ntfstree::FlattenVolume(V);
  const ntfstree::TTreeItem* dot = ntfstree::FindItem(items, "Names/.");
  ASSERT_NE(dot, nullptr) << "the file named \".\" was dropped from the tree";
  ASSERT_NE(dot->File, nullptr);
  EXPECT_FALSE(dot->Deleted());
  // The volume's own root, the record that really is ".", is still the root and no file of it.
  EXPECT_EQ(ntfstree::FindItem(items, "."), nullptr);

  for (const auto& it : items)
    if (it.File) const_cast<TSL_NTFSFile*>(it.File)->SetSelected(it.Path == "Names/.");
  TempDir dir("kw-saver-dot");
  TSaveTo T;
  ASSERT_EQ(T.Saver.StartSaving(B->Disk.get(), 512, &T.Info, &B->Files, dir.Path().string(), false, "", sdDisk), 0);
  const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(B->Files)));
  EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
  const auto saved = SavedTree(dir.Path());
  const std::string path = KeptHostName(V.RootFolder()->GetName()) + "/Names/_";
  ASSERT_TRUE(saved.count(path)) << path;
  EXPECT_EQ(ntfstree::TreeMd5(std::vector<uint8_t>(saved.at(path).begin(), saved.at(path).end())),
            manifest.at("Names/with data.bin").Md5);
  EXPECT_EQ(saved.size(), 1u);
}
