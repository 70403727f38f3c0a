// The files saver against an unlucky or hostile target: long names that collide once cut, entries planted at
// the names it writes (hard links, FIFOs, files and links where folders go), sources with unreadable sectors,
// a full disk and a file-size limit. The FAT image is made by mkfs.fat + mtools; DMG images are read back by
// The Sleuth Kit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>

#include "devices/DevicesTestSupport.h"
#include "engine/devices/KWDrivesInterface.h"
#include "jobs/SaverTestSupport.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

// Runs Body in a child process and answers its exit code; a child still running after Seconds is killed and
// answers -1, a child killed by a signal 128 + the signal.
int InChild(int Seconds, const std::function<int()>& Body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 100;
    try {
      rc = Body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  for (int i = 0; i < Seconds * 20; ++i) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    ::usleep(50000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// The obvious save log run to its end: 0 when every reply says done, else 1.
int SaveAll(TSaverBuild& S, TSaveTo& T, const std::string& Target, TSavingDirection Direction) {
  if (T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Target, false, "", Direction) != 0) return 1;
  const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files())));
  bool done = run.Error == 0;
  for (const auto& r : run.Replies) done = done && r.Result == SLR_DONE;
  if (!done) std::fprintf(stderr, "saving failed: %s\n", T.Saver.LastError().c_str());
  return done ? 0 : 1;
}

std::string Repeat(const std::string& S, int N) {
  std::string r;
  for (int i = 0; i < N; ++i) r += S;
  return r;
}

}  // namespace

// Names that are alike in their first 300 accented characters become one name when cut to what the target
// takes (255 bytes on Linux, 255 units in an image): numbering must keep ".N" through the cut and end. Three
// different names in one folder, and one name three times in another.
TEST(FilesSaverHostile, NumberedNamesSurviveTheCut) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "icat", "/usr/bin/python3");
  const std::string e = "\u00e9", d = "e\u0301";
  const std::string longName = Repeat(e, 300);
  struct TCase {
    TSavingDirection Direction;
    // The names the three files of each folder are saved under, in folder order.
    std::vector<std::string> Docs, Root;
  };
  const std::vector<TCase> cases = {
      {sdDisk,
       {Repeat(e, 125) + ".bin", Repeat(e, 124) + ".1.bin", Repeat(e, 124) + ".2.bin"},
       {Repeat(e, 125) + ".bin", Repeat(e, 124) + ".1.bin", Repeat(e, 124) + ".2.bin"}},
      // An image keeps names decomposed ("e" and a combining acute) and cuts them within 255 units, never
      // between a letter and its accent, the extension kept.
      {sdDMG,
       {Repeat(d, 125) + ".bin", Repeat(d, 124) + ".1.bin", Repeat(d, 124) + ".2.bin"},
       {Repeat(d, 125) + ".bin", Repeat(d, 124) + ".1.bin", Repeat(d, 124) + ".2.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Direction == sdDisk ? "folder" : "image");
    TSaverBuild S;
    ASSERT_NE(S.V, nullptr);
    const std::vector<std::string> docs = {"Docs/report.doc", "Docs/block.bin", "Docs/block1.bin"};
    const std::vector<std::string> root = {"readme.txt", "empty.bin", "later.bin"};
    const char* tails[] = {"A.bin", "B.bin", "C.bin"};
    for (size_t i = 0; i < 3; ++i) {
      S.Node(docs[i])->SetName(Utf8ToWide(longName + tails[i]));
      S.Node(root[i])->SetName(Utf8ToWide(longName + ".bin"));
    }
    auto bytesOf = [&](const std::string& Path) {
      const TFATTreeEntry* en = EntryOf(S.Tree.at(Path));
      return FATTreeBytes(size_t(en->Size), en->Seed);
    };
    TempDir dir("kw-saver-cut");
    const fs::path target = c.Direction == sdDisk ? dir.Path() : dir.Path() / "Recovered.dmg";
    const int rc = InChild(300, [&] {
      TSaveTo T;
      return SaveAll(S, T, target.string(), c.Direction);
    });
    ASSERT_NE(rc, -1) << "the numbering never ended";
    EXPECT_EQ(rc, 0);

    std::map<std::string, std::string> got;  // folder/name -> bytes
    if (c.Direction == sdDisk) {
      for (const auto& [p, b] : SavedTree(dir.Path())) got[p.substr(S.Root.size() + 1)] = b;
    } else {
      const std::string top = Utf8(S.V->RootFolder()->GetName()) + "/";
      for (const auto& [p, inode] : DmgFiles(target))
        got[p.substr(top.size())] = ToolOut("icat -o 64 " + Quote(target.string()) + " " + inode);
    }
    // Which file got which number follows the folder's order; each name holds one of the files, each file
    // once.
    for (const auto& [folder, names, paths] :
         {std::tuple{std::string("Docs/"), c.Docs, docs}, std::tuple{std::string(), c.Root, root}}) {
      std::multiset<std::string> want, have;
      for (size_t i = 0; i < 3; ++i) {
        want.insert(bytesOf(paths[i]));
        ASSERT_TRUE(got.count(folder + names[i])) << folder << i << "\n" << [&] {
          std::string all;
          for (const auto& [k, v] : got) all += k + "\n";
          return all;
        }();
        have.insert(got.at(folder + names[i]));
      }
      EXPECT_TRUE(have == want) << folder;
    }
  }
}

// Numbering ends: with every numbered name taken, the cannot-create question says so and skip goes on.
TEST(FilesSaverHostile, NumberingIsBounded) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TempDir dir("kw-saver-bound");
  const fs::path top = dir.Path() / S.Root;
  fs::create_directories(top);
  WriteFile(top / "readme.txt", std::string("taken"));
  for (int n = 1; n <= MAX_DUPLICATE_NUMBER + 1; ++n)
    WriteFile(top / ("readme." + std::to_string(n) + ".txt"), std::string("taken"));
  TSaveTo T;
  std::vector<std::pair<std::string, std::string>> asked;
  T.Saver.SetOnCreateError([&](const std::u16string&, std::u16string& Name, TCreateError Kind, Int64, Int64,
                               const std::string& Reason) {
    EXPECT_EQ(Kind, ceFileFailed);
    asked.emplace_back(Utf8(Name), Reason);
    return eaSkip;
  });
  ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), dir.Path().string(), false, "", sdDisk), 0);
  const auto items = ToSaveItems(S.B.Files());
  const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(items));
  EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "readme.txt");
  EXPECT_NE(asked[0].second.find("no free name"), std::string::npos) << asked[0].second;
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(top)) n += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(n, size_t(MAX_DUPLICATE_NUMBER) + 2 + 3) << "only the other root files were added";
}

// Entries planted at the names the saver writes, answered as a user would (overwrite, and skip where the saver
// cannot go on): a hard link to a file outside is replaced, not written through; a FIFO (with a reader, which
// would take the data) is refused with the cannot-create question; a file or a link where a folder goes asks,
// and skip leaves that folder out and saves the rest.
TEST(FilesSaverHostile, PlantedLinksFifosAndFilesAtFolderNames) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  for (bool linkAtFolder : {false, true}) {
    SCOPED_TRACE(linkAtFolder ? "link at a folder's name" : "file at a folder's name");
    TempDir sandbox("kw-saver-planted");
    const fs::path target = sandbox.Path() / "chosen", docs = target / S.Root / "Docs";
    fs::create_directories(docs);
    const fs::path outside = sandbox.Path() / "outside.bin", outsideDir = sandbox.Path() / "outside";
    WriteFile(outside, std::string("outside"));
    fs::create_directory(outsideDir);
    fs::create_hard_link(outside, docs / "big.bin");
    const fs::path fifo = target / S.Root / "readme.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    if (linkAtFolder)
      fs::create_directory_symlink(outsideDir, docs / "Sub");
    else
      WriteFile(docs / "Sub", std::string("a file"));

    TSaveTo T;
    T.Saver.SetResolveDupNames(false);
    std::set<std::tuple<TCreateError, std::string, std::string>> asked;
    T.Saver.SetOnCreateError([&](const std::u16string&, std::u16string& Name, TCreateError Kind, Int64, Int64,
                                 const std::string& Reason) {
      if (Kind == ceFileExists) return eaOverwrite;
      asked.emplace(Kind, Utf8(Name), Reason);
      return eaSkip;
    });
    ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), target.string(), false, "", sdDisk), 0);
    const auto items = ToSaveItems(S.B.Files());
    const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(items));
    EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
    ASSERT_EQ(run.Replies.size(), items.size());
    for (size_t i = 0; i < items.size() && i < run.Replies.size(); ++i) {
      if (items[i].Kind == sikFolder && items[i].Name == u"Sub") EXPECT_EQ(run.Replies[i].Result, SLR_FOLDER_FAILED);
      if (items[i].Kind == sikFileStream && (items[i].Name == u"deep.txt" || items[i].Name == u"readme.txt"))
        EXPECT_EQ(run.Replies[i].Result, SLR_STREAM_SKIPPED) << Utf8(items[i].Name);
    }
    EXPECT_TRUE(asked.count({ceFileFailed, "readme.txt", "not a regular file"}));
    EXPECT_EQ(asked.size(), 2u);
    bool folderAsked = false;
    for (const auto& [kind, name, reason] : asked) folderAsked |= kind == ceFolderFailed && name == "Sub";
    EXPECT_TRUE(folderAsked);

    EXPECT_EQ(ReadTextFile(outside), "outside");
    EXPECT_TRUE(fs::is_empty(outsideDir));
    struct stat st{};
    ASSERT_EQ(::lstat((docs / "big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    const auto saved = SavedTree(target);
    EXPECT_TRUE(saved.at(S.Root + "/Docs/big.bin") == FATTreeBytes(200000, 2));
    EXPECT_TRUE(saved.at(S.Root + "/later.bin") == FATTreeBytes(150000, 10)) << "the files after it were saved";
    char b[16];
    EXPECT_LE(::read(reader, b, sizeof b), 0) << "data went into the FIFO";
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(fifo));
    if (!linkAtFolder) EXPECT_EQ(ReadTextFile(docs / "Sub"), "a file");
  }
}

// A file with sectors that cannot be read, saved with the read-error question answered Ignore and with no
// handler at all: it goes out to its end with zeros for those sectors, but its reply says damaged, it is not
// counted as saved, and the summary names it.
TEST(FilesSaverHostile, UnreadableSectorsAreReportedDamaged) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const std::vector<uint8_t> image = ReadFile(S.Image);
  const std::string big = FATTreeBytes(200000, 2);
  size_t first = std::string::npos;
  for (size_t off = 0; off + 512 <= image.size() && first == std::string::npos; off += 512)
    if (std::memcmp(&image[off], big.data(), 512) == 0) first = off / 512;
  ASSERT_NE(first, std::string::npos);
  const size_t inFile = 100;  // the file's sectors 100 and 101 cannot be read
  const Cardinal bad = Cardinal(first + inFile);
  ASSERT_EQ(std::memcmp(&image[size_t(bad) * 512], big.data() + inFile * 512, 1024), 0);
  std::string want = big;
  std::fill(want.begin() + std::ptrdiff_t(inFile * 512), want.begin() + std::ptrdiff_t(inFile * 512 + 1024), '\0');

  for (bool handler : {false, true}) {
    SCOPED_TRACE(handler ? "answered Ignore" : "no handler");
    TFaultyDrives drives;
    const int index = drives.AddDrive(Cardinal(image.size() / 512), 512, 512);
    drives.Medium.assign(image.begin(), image.end());
    drives.BadSectors = {bad, bad + 1};
    std::set<Cardinal> asked;
    if (handler)
      drives.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector Sector, const std::string&, bool,
                                     TOnReadSectorErrorAction& Action) {
        asked.insert(Sector);
        Action = rseaIgnore;
      };
    TDiskStream disk(&drives, index);
    TempDir dir("kw-saver-damaged");
    TSaveTo T;
    ASSERT_EQ(T.Saver.StartSaving(&disk, 512, &T.Info, &S.B.Files(), dir.Path().string(), false, "", sdDisk), 0);
    const auto items = ToSaveItems(S.B.Files());
    const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(items));
    EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
    ASSERT_EQ(run.Replies.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].Kind != sikFileStream) continue;
      const bool isBig = items[i].Name == u"big.bin";
      EXPECT_EQ(run.Replies[i].Result, isBig ? SLR_STREAM_DAMAGED : SLR_DONE) << Utf8(items[i].Name);
      EXPECT_EQ(Int64(run.Replies[i].SavedSize), items[i].Size);
    }
    const fs::path saved = dir.Path() / S.Root / "Docs" / "big.bin";
    EXPECT_TRUE(ReadTextFile(saved) == want) << "the readable sectors as read, the others zeros";
    EXPECT_EQ(T.Info.GetTotalFilesSaved(), Integer(S.Tree.size()) - 1);
    EXPECT_EQ(T.Info.GetTotalFilesDamaged(), 1);
    EXPECT_EQ(T.Info.GetDamagedFiles(), std::vector<std::u16string>{Utf8ToWide(saved.string())});
    const std::string summary = SavingSummary(T.Info);
    EXPECT_NE(summary.find("damaged"), std::string::npos) << summary;
    EXPECT_NE(summary.find(saved.string()), std::string::npos) << summary;
    if (handler) EXPECT_TRUE(asked.count(bad)) << "the read-error question was asked";
  }
}

// A target that fills up half way (a 300 KiB tmpfs), every failed file skipped: the "files saved" counter
// holds the files that are on the disk whole, no more.
TEST(FilesSaverHostile, FilesSavedCountsWholeFilesOnAFullDisk) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  KW_REQUIRE(MissingRoot());
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TempDir dir("kw-saver-full");
  ASSERT_EQ(::mount("tmpfs", dir.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=300k"), 0) << strerror(errno);
  struct TUnmount {
    fs::path P;
    ~TUnmount() { ::umount2(P.c_str(), MNT_DETACH); }
  } unmount{dir.Path()};
  TSaveTo T;
  int failures = 0;
  T.Saver.SetOnSaveError([&](const std::u16string&, const std::u16string&, const std::string& Reason) {
    EXPECT_EQ(Reason, "No space left on device");
    ++failures;
    return eaSkip;
  });
  ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), dir.Path().string(), false, "", sdDisk), 0);
  const auto items = ToSaveItems(S.B.Files());
  const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(items));
  EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
  const auto saved = SavedTree(dir.Path());
  const auto paths = StreamPaths(items);
  int whole = 0;
  for (const auto& [i, p] : paths)
    if (saved.count(p)) {
      EXPECT_EQ(Int64(saved.at(p).size()), items[i].Size) << "a partial file was left: " << p;
      ++whole;
    }
  EXPECT_GE(failures, 1);
  EXPECT_GE(whole, 1);
  EXPECT_EQ(whole + failures, Integer(S.Tree.size()));
  EXPECT_EQ(T.Info.GetTotalFilesSaved(), whole);
}

// A file-size limit (ulimit -f) in a process that did not ignore SIGXFSZ: the saving asks the cannot-write
// question ("File too large"), removes the partial file, and goes on to save the rest; the process lives.
TEST(FilesSaverHostile, AFileSizeLimitIsAWriteFailure) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TempDir dir("kw-saver-fsize");
  const auto items = ToSaveItems(S.B.Files());
  const int rc = InChild(120, [&] {
    ::signal(SIGXFSZ, SIG_DFL);
    rlimit low{};
    getrlimit(RLIMIT_FSIZE, &low);
    low.rlim_cur = 100000;
    if (setrlimit(RLIMIT_FSIZE, &low) != 0) return 10;
    TSaveTo T;
    std::set<std::string> asked;
    T.Saver.SetOnSaveError([&](const std::u16string&, const std::u16string& Name, const std::string& Reason) {
      if (Reason == "File too large") asked.insert(Utf8(Name));
      return eaSkip;
    });
    if (T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), dir.Path().string(), false, "", sdDisk) != 0)
      return 11;
    const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(items));
    if (run.Error != 0) return 12;
    return asked == std::set<std::string>{"big.bin", "later.bin"} ? 0 : 13;
  });
  ASSERT_NE(rc, 128 + SIGXFSZ) << "the file-size limit ended the process";
  EXPECT_EQ(rc, 0);
  const auto saved = SavedTree(dir.Path());
  const auto paths = StreamPaths(items);
  for (const auto& [i, p] : paths) {
    if (items[i].Size > 100000) {
      EXPECT_FALSE(saved.count(p)) << "a partial file was left: " << p;
    } else {
      ASSERT_TRUE(saved.count(p)) << p;
      EXPECT_EQ(Int64(saved.at(p).size()), items[i].Size) << p;
    }
  }
}
