// The files saver at a local folder: the live and deleted files of FAT and NTFS images made by mkfs.fat +
// mtools and mkntfs + ntfs-3g, saved under the obvious save log and compared byte for byte with the bytes the
// images were made from; names cleaned and numbered, hostile names kept inside the chosen folder, times
// restored as The Sleuth Kit reads them, failures that name the file and keep what was saved, and a source
// that is never written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <sstream>

#include "files/NTFSTreeTestSupport.h"
#include "jobs/SaverTestSupport.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

std::string Sha(const std::string& Path) { return ToolOut("sha256sum " + Quote(Path)).substr(0, 64); }

}  // namespace

// Every file, live and deleted, arrives whole; the replies say so; times are those TSK reads; the source image
// and the process's current folder are untouched.
TEST(FilesSaver, LiveAndDeletedFilesToALocalFolder) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "sha256sum", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const std::string before = Sha(S.Image);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);

  TempDir dir("kw-saver");
  const fs::path target = dir.Path() / "Recovered" / "here";  // made by the saver
  TSaveTo T;
  std::vector<Integer> steps;
  T.Saver.SetOnProgress([&](Integer Code, Int64, Int64, const std::u16string&, bool&) { steps.push_back(Code); });
  ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), target.string(), false, "", sdDisk), 0);
  const auto items = ToSaveItems(S.B.Files());
  const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(items));
  EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
  ASSERT_EQ(run.Replies.size(), items.size());
  Int64 savedBytes = 0;
  for (size_t i = 0; i < run.Replies.size(); ++i) {
    EXPECT_EQ(run.Replies[i].Result, SLR_DONE) << i;
    EXPECT_EQ(Int64(run.Replies[i].ServerValue), Int64(i + 1));
    if (items[i].Kind == sikFileStream) EXPECT_EQ(Int64(run.Replies[i].SavedSize), items[i].Size) << Utf8(items[i].Name);
    savedBytes += run.Replies[i].SavedSize;
  }
  EXPECT_EQ(T.Info.GetTotalFilesSaved(), Integer(S.Tree.size()));
  EXPECT_EQ(T.Info.GetTotalSavedSize(), savedBytes);

  // Modification and access times as The Sleuth Kit reads the entries (body format, seconds since 1970), before
  // any read of the saved files moves their access times.
  std::istringstream body(ToolOut("fls -r -m / " + Quote(S.Image)));
  int timed = 0;
  for (std::string line; std::getline(body, line);) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string x; std::getline(ls, x, '|');) f.push_back(x);
    if (f.size() < 11 || f[1].find("(deleted)") != std::string::npos) continue;
    std::string p = f[1];
    while (!p.empty() && p[0] == '/') p.erase(0, 1);
    if (!S.Tree.count(p)) continue;
    struct stat st{};
    ASSERT_EQ(::stat((target / S.Root / p).c_str(), &st), 0) << p;
    EXPECT_EQ(Int64(st.st_mtim.tv_sec), std::stoll(f[8])) << p;
    EXPECT_EQ(Int64(st.st_atim.tv_sec), std::stoll(f[7])) << p;
    ++timed;
  }
  EXPECT_GE(timed, 8);

  // Byte for byte against the bytes the image was made from.
  const auto saved = SavedTree(target);
  int deleted = 0;
  for (const auto& [path, file] : S.Tree) {
    const TFATTreeEntry* e = EntryOf(file);
    ASSERT_NE(e, nullptr) << path;
    const std::string savedPath = S.Root + "/" + path;
    ASSERT_TRUE(saved.count(savedPath)) << savedPath;
    EXPECT_TRUE(saved.at(savedPath) == FATTreeBytes(size_t(e->Size), e->Seed)) << savedPath;
    deleted += file.Deleted;
  }
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(saved.size(), S.Tree.size());


  EXPECT_EQ(Sha(S.Image), before) << "the source was written";
  char now[PATH_MAX];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_STREQ(now, cwd) << "the saver changed the current folder";
  EXPECT_EQ(std::count(steps.begin(), steps.end(), 41), Integer(S.Tree.size()) * 2);
  EXPECT_NE(std::find(steps.begin(), steps.end(), 40), steps.end());
}

// The system's cleaning as a table, then the Linux rules.
TEST(FilesSaver, NameCleaning) {
  const std::vector<std::pair<std::u16string, std::u16string>> names = {
      {u"aux", u"aux_"},           {u"what?.txt", u"what_.txt"}, {u"CON.txt", u"CON_.txt"}, {u"nul", u"nul_"},
      {u"Lpt9.doc", u"Lpt9_.doc"}, {u"com0.txt", u"com0.txt"},   {u"clock$", u"clock$_"},   {u"trail.", u"trail_"},
      {u"trail ", u"trail_"},      {u"a<b>c|d\"e*f", u"a_b_c_d_e_f"}, {u"x/y\\z:w", u"x_y_z_w"},
      {u"..", u"._"},              {u".", u"_"},                 {u"a\r\nb", u"a\r\nb"},    {u"\u00e9t\u00e9", u"\u00e9t\u00e9"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(CheckFileName(in), want) << Utf8(in);
  EXPECT_EQ(HostFileName(std::u16string(u"a\0b", 3)), "a_b");
  EXPECT_EQ(HostFileName(u""), "_");
  const std::string longName = HostFileName(std::u16string(300, u'\u00e9') + u".txt");
  EXPECT_LE(longName.size(), 255u);
  EXPECT_TRUE(longName.ends_with(".txt"));
  EXPECT_EQ(Utf8ToWide(longName).size(), 125u + 4u) << "cut at a character boundary";
  EXPECT_EQ(NumberedFileName(u"report.doc", 1), u"report.1.doc");
  EXPECT_EQ(NumberedFileName(u"a.tar.gz", 2), u"a.tar.2.gz");
  EXPECT_EQ(NumberedFileName(u"README", 3), u"README.3");
  EXPECT_EQ(AlternateStreamFileName(u"f?.txt", u"x/../y"), u"f_.txt:x_.._y");
}

// Names from the disk: kept as they are where Linux holds them (a device name, "?"), the same name twice
// numbered, and hostile names (dots, slashes, control characters, 300 characters, a planted link) never land
// outside the folder.
TEST(FilesSaver, NamesDuplicatesAndHostileNamesStayInside) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const std::u16string longName = std::u16string(300, u'\u00e9') + u".bin";
  struct TRename {
    std::string Path;
    std::u16string Name;
    std::string Saved;  // below the root folder
  };
  const std::vector<TRename> renames = {
      {"readme.txt", u"aux", "aux"},
      {"empty.bin", u"what?.txt", "what?.txt"},
      {"Docs/report.doc", u"a.txt", ""},
      {"Docs/block.bin", u"a.txt", ""},
      {"Docs/block1.bin", u"../../escape.txt", "Docs/.._.._escape.txt"},
      {"Docs/big.bin", u"..", "Docs/._"},
      {"Docs/Sub/deep.txt", u"/etc/p\r\nx\ty", "Docs/Sub/_etc_p\r\nx\ty"},
      {"later.bin", longName, ""},
  };
  std::map<std::string, std::string> want;  // saved path -> bytes
  for (const auto& r : renames) {
    const TFATTreeFile& f = S.Tree.at(r.Path);
    const TFATTreeEntry* e = EntryOf(f);
    ASSERT_NE(e, nullptr);
    S.Node(r.Path)->SetName(r.Name);
    if (!r.Saved.empty()) want[S.Root + "/" + r.Saved] = FATTreeBytes(size_t(e->Size), e->Seed);
  }
  // A folder named "../..": its files still go below the chosen folder.
  auto* docs = dynamic_cast<TST_Folder*>(S.Node("Docs/Sub/deep.txt")->Owner());
  ASSERT_NE(docs, nullptr);
  docs->SetName(u"../..");
  for (auto& [p, b] : std::map<std::string, std::string>(want))
    if (p.find("/Docs/Sub/") != std::string::npos) {
      want.erase(p);
      want[S.Root + "/Docs/.._._/" + p.substr(p.find("/Docs/Sub/") + 10)] = b;
    }

  TempDir sandbox("kw-saver-sandbox");
  const fs::path target = sandbox.Path() / "chosen";
  fs::create_directories(target / S.Root);
  // A link planted where a file will go, pointing outside: never followed.
  const fs::path outside = sandbox.Path() / "outside.txt";
  WriteFile(outside, std::string("untouched"));
  fs::create_symlink(outside, target / S.Root / "aux");

  TSaveTo T;
  ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), target.string(), false, "", sdDisk), 0);
  const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files())));
  EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
  for (const auto& r : run.Replies) EXPECT_EQ(r.Result, SLR_DONE);

  EXPECT_EQ(ReadTextFile(outside), "untouched");
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(sandbox.Path())) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"chosen", "outside.txt"})) << "something landed outside the chosen folder";

  const auto saved = SavedTree(target);
  want[S.Root + "/aux.1"] = want.at(S.Root + "/aux");  // the link took the name
  want.erase(S.Root + "/aux");
  for (const auto& [p, b] : want) {
    ASSERT_TRUE(saved.count(p)) << p << "\n" << [&] {
      std::string all;
      for (const auto& [k, v] : saved) all += k + "\n";
      return all;
    }();
    EXPECT_TRUE(saved.at(p) == b) << p;
  }
  // The same name twice: the first in folder order keeps it, the second is numbered.
  ASSERT_TRUE(saved.count(S.Root + "/Docs/a.txt") && saved.count(S.Root + "/Docs/a.1.txt"));
  EXPECT_EQ((std::set<std::string>{saved.at(S.Root + "/Docs/a.txt"), saved.at(S.Root + "/Docs/a.1.txt")}),
            (std::set<std::string>{FATTreeBytes(12000, 1), FATTreeBytes(65536, 3)}));
  bool sawLong = false;
  for (const auto& [p, b] : saved) {
    const std::string name = fs::path(p).filename().string();
    EXPECT_LE(name.size(), 255u) << p;
    if (name.ends_with(".bin") && name.size() > 200) {
      sawLong = true;
      EXPECT_TRUE(b == FATTreeBytes(150000, 10));
    }
  }
  EXPECT_TRUE(sawLong);
}

// A file that cannot be written (the file-size limit makes the write fail half way): the question names the
// folder, the file and the reason; skipping keeps every file saved before and after it and leaves no partial
// file; aborting cancels and still keeps what was saved.
TEST(FilesSaver, AFailingFileKeepsWhatWasSaved) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  for (TOnErrorAction answer : {eaSkip, eaAbort}) {
    SCOPED_TRACE(answer == eaSkip ? "skip" : "abort");
    TempDir dir("kw-saver-fail");
    TSaveTo T;
    std::vector<std::tuple<std::string, std::string, std::string>> asked;
    T.Saver.SetOnSaveError([&](const std::u16string& Path, const std::u16string& Name, const std::string& Reason) {
      asked.emplace_back(Utf8(Path), Utf8(Name), Reason);
      return answer;
    });
    ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), dir.Path().string(), false, "", sdDisk), 0);
    const auto items = ToSaveItems(S.B.Files());
    const auto log = ObviousSaveLog(items);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit low = old;
    low.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const TSaveRun run = RunSaveLog(T.Saver, log, &T.Cancel);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(asked.empty());
    auto big = std::find_if(asked.begin(), asked.end(), [](auto& q) { return std::get<1>(q) == "big.bin"; });
    ASSERT_NE(big, asked.end());
    EXPECT_EQ(std::get<0>(*big), (dir.Path() / S.Root / "Docs").string() + "/");
    EXPECT_EQ(std::get<2>(*big), "File too large");
    EXPECT_NE(T.Saver.LastError().find("\": File too large"), std::string::npos) << T.Saver.LastError();
    // Every stream answered as saved is on the disk whole; the failed ones left nothing.
    const auto saved = SavedTree(dir.Path());
    const auto paths = StreamPaths(items);
    int done = 0, failed = 0;
    for (size_t i = 0; i < run.Replies.size(); ++i) {
      if (items[i].Kind != sikFileStream) continue;
      if (run.Replies[i].Result == SLR_DONE) {
        ++done;
        ASSERT_TRUE(saved.count(paths.at(i))) << paths.at(i);
        EXPECT_EQ(Int64(saved.at(paths.at(i)).size()), items[i].Size);
      } else {
        ++failed;
        EXPECT_FALSE(saved.count(paths.at(i))) << "a partial file was left: " << paths.at(i);
        EXPECT_EQ(run.Replies[i].Result, answer == eaSkip ? SLR_STREAM_SKIPPED : SLR_STREAM_FAILED);
      }
    }
    EXPECT_GE(done, 1);
    if (answer == eaSkip) {
      EXPECT_EQ(run.Error, 0);
      EXPECT_EQ(asked.size(), 2u);  // big.bin and later.bin
      EXPECT_EQ(failed, 2);
      EXPECT_EQ(done, Integer(S.Tree.size()) - 2);
    } else {
      EXPECT_TRUE(T.Cancel);
      EXPECT_EQ(failed, 1);
      EXPECT_EQ(run.Replies.back().Result, SLR_STREAM_FAILED);
      EXPECT_EQ(run.Replies.back().Command, slcSaveStream);
    }
  }
}

// Existing files without numbering: the questions and their remembered answers; a name taken by a folder cannot
// be created and asks again; a cancel from the progress stops the file and removes its part.
TEST(FilesSaver, QuestionsAndCancel) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TempDir dir("kw-saver-ask");
  const fs::path docs = dir.Path() / S.Root / "Docs";
  fs::create_directories(docs / "report.doc");  // a folder where a file goes
  WriteFile(docs / "block.bin", std::string("old"));
  WriteFile(docs / "block1.bin", std::string("old"));
  WriteFile(docs / "big.bin", std::string("old"));
  TSaveTo T;
  T.Saver.SetResolveDupNames(false);
  std::vector<std::pair<std::string, TCreateError>> asked;
  T.Saver.SetOnCreateError([&](const std::u16string&, std::u16string& Name, TCreateError Kind, Int64 FileSize,
                               Int64 DestSize, const std::string& Reason) {
    const std::string n = Utf8(Name);
    asked.emplace_back(n, Kind);
    if (Kind == ceFileFailed) {
      EXPECT_EQ(FileSize, 12000);
      EXPECT_EQ(Reason, "Is a directory");
      Name = u"report2.doc";
      return eaRetry;
    }
    if (n == "report.doc") {
      EXPECT_EQ(DestSize, 0);  // a folder counts with size 0
      return eaOverwrite;
    }
    EXPECT_EQ(DestSize, 3);
    return n == "big.bin" ? eaSkip : eaOverwriteAll;
  });
  ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), dir.Path().string(), false, "", sdDisk), 0);
  const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files())));
  EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
  const auto saved = SavedTree(dir.Path());
  EXPECT_TRUE(saved.at(S.Root + "/Docs/report2.doc") == FATTreeBytes(12000, 1));
  EXPECT_EQ(saved.at(S.Root + "/Docs/big.bin"), "old") << "skipped";
  EXPECT_TRUE(saved.at(S.Root + "/Docs/block.bin") == FATTreeBytes(65536, 3));
  EXPECT_TRUE(saved.at(S.Root + "/Docs/block1.bin") == FATTreeBytes(65537, 4));
  // block.bin is answered with overwrite-all, so block1.bin, after it in the folder, is not asked about.
  const std::set<std::pair<std::string, TCreateError>> got(asked.begin(), asked.end());
  EXPECT_TRUE(got.count({"big.bin", ceFileExists}));
  EXPECT_TRUE(got.count({"block.bin", ceFileExists}));
  EXPECT_TRUE(got.count({"report.doc", ceFileFailed}));
  EXPECT_FALSE(got.count({"block1.bin", ceFileExists}));

  // Cancel half way through a file.
  TempDir dir2("kw-saver-cancel");
  TSaveTo C;
  C.Saver.SetOnProgress([&](Integer Code, Int64 Total, Int64 Pos, const std::u16string& Text, bool& Cancel) {
    if (Code == 37 && Utf8(Text) == "big.bin" && Pos == 65536 && Total == 200000) Cancel = true;
  });
  ASSERT_EQ(C.Saver.StartSaving(&S.Disk, 512, &C.Info, &S.B.Files(), dir2.Path().string(), false, "", sdDisk), 0);
  const auto citems = ToSaveItems(S.B.Files());
  const TSaveRun cr = RunSaveLog(C.Saver, ObviousSaveLog(citems), &C.Cancel);
  EXPECT_TRUE(C.Cancel);
  EXPECT_EQ(cr.Replies.back().Result, SLR_STREAM_FAILED);
  EXPECT_EQ(Int64(cr.Replies.back().SavedSize), 65536);
  EXPECT_FALSE(fs::exists(dir2.Path() / S.Root / "Docs" / "big.bin"));
  const auto cpaths = StreamPaths(citems);
  for (size_t i = 0; i + 1 < cr.Replies.size(); ++i)
    if (citems[i].Kind == sikFileStream) EXPECT_TRUE(fs::exists(dir2.Path() / cpaths.at(i))) << cpaths.at(i);
}

// Commands that do not fit the cursor answer 0 and 40063; a folder whose files were all skipped is not kept.
TEST(FilesSaver, WrongCommandsAndEmptyFolders) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TempDir dir("kw-saver-cmd");
  TSaveTo T;
  ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), dir.Path().string(), false, "", sdDisk), 0);
  TSaveLogRecord r{};
  EXPECT_EQ(T.Saver.PerformCommand(slcBeginFile, r, 7), ERROR_WRONG_TOSAVE_ITEM);  // the cursor is on a folder
  EXPECT_EQ(r.Result, SLR_WRONG_ITEM);
  EXPECT_EQ(Int64(r.ServerValue), 7);
  EXPECT_EQ(T.Saver.PerformCommand(slcLeaveFolder, r, 0), ERROR_WRONG_TOSAVE_ITEM);  // nothing entered yet
  EXPECT_EQ(T.Saver.PerformCommand(42, r, 0), 1);
  EXPECT_EQ(r.Result, SLR_DONE);

  // Enter every folder, skip every file.
  std::vector<Byte> log;
  for (Byte c : ObviousSaveLog(ToSaveItems(S.B.Files()))) {
    if (c == slcBeginFile) log.push_back(slcSkipFile);
    if (c == slcBeginFile || c == slcSaveStream || c == slcEndFile) continue;
    log.push_back(c);
  }
  const TSaveRun run = RunSaveLog(T.Saver, log);
  EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
  EXPECT_TRUE(fs::is_empty(dir.Path())) << "empty folders were kept";
}

// The NTFS tree of ntfs-3g: every file of the manifest that the build finds, live or deleted, saved to a folder
// and checked by its MD5; alternate streams have no place in a Linux folder and are answered as skipped.
TEST(FilesSaver, NTFSTreeByteForByte) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "sfdisk", "/usr/bin/python3");
  const fs::path fixture = ntfstree::TreeFixture("tree");
  ASSERT_FALSE(fixture.empty());
  auto B = ntfstree::BuildTreeOf(fixture / "disk.img");
  ASSERT_EQ(B->Files.Volumes().size(), 1u);
  TSR_Volume& V = *B->Files.Volumes()[0];
  const auto manifest = ntfstree::ReadTreeManifest(fixture);
  std::map<std::string, std::string> want;  // saved path -> md5
  for (const auto& item : ntfstree::FlattenVolume(V)) {
    if (!item.File || !manifest.count(item.Path)) continue;
    if (item.Path == "Fill/fill03.bin") continue;  // deleted and overwritten by design of the fixture
    const_cast<TSL_NTFSFile*>(item.File)->SetSelected(true);
    want[KeptHostName(V.RootFolder()->GetName()) + "/" + item.Path] = manifest.at(item.Path).Md5;
  }
  ASSERT_TRUE(want.size() >= 10u);
  ASSERT_TRUE(want.count(KeptHostName(V.RootFolder()->GetName())+ "/Docs/deleted.bin"));

  TempDir dir("kw-saver-ntfs");
  TSaveTo T;
  ASSERT_EQ(T.Saver.StartSaving(B->Disk.get(), 512, &T.Info, &B->Files, dir.Path().string(), false, "", sdDisk), 0);
  const auto items = ToSaveItems(B->Files);
  const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(items));
  EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
  int streams = 0;
  for (size_t i = 0; i < run.Replies.size(); ++i)
    if (items[i].Kind == sikFileStream && i > 0 && items[i - 1].Kind == sikFileStream) {
      EXPECT_EQ(run.Replies[i].Result, SLR_STREAM_SKIPPED);
      ++streams;
    }
  EXPECT_GE(streams, 2);
  const auto saved = SavedTree(dir.Path());
  for (const auto& [p, md5] : want) {
    ASSERT_TRUE(saved.count(p)) << p;
    EXPECT_EQ(ntfstree::TreeMd5(std::vector<uint8_t>(saved.at(p).begin(), saved.at(p).end())), md5) << p;
  }
}
