// The files saver's process killed in the middle of a file, into a folder of the test's own file system (which
// makes files without a name), into a FAT volume through fusefat and into an NTFS volume through ntfs-3g that
// shows every file as another user's (which do not): no file stands under its name before it is whole, and the
// next run, skipping files saved before, finds in the target what the killed run wrote whole, writes only the
// rest, and removes the parts the killed run left whoever the volume shows as their owner, never a part another
// process still writes, a file merely named like a part or a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "jobs/SaverTestSupport.h"
#include "tests/common/LoopDevice.h"
#include "tests/common/Require.h"
#include "tests/server/FuseVolume.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

constexpr char kPart[] = ".kwpart-";

// The hidden parts below Root, by path.
std::set<std::string> Parts(const fs::path& Root) {
  std::set<std::string> Out;
  for (auto It = fs::recursive_directory_iterator(Root); It != fs::recursive_directory_iterator(); ++It)
    if (It->path().filename().string().starts_with(kPart)) Out.insert(It->path().lexically_relative(Root).string());
  return Out;
}

// How many ended files are durable now, and once the saver waited for the disk; a failure fails the test.
Integer Durable(TFilesSaver& Saver) {
  Integer D = -1;
  EXPECT_EQ(Saver.AskDurable(D), 0) << Saver.LastError();
  return D;
}
Integer WaitedDurable(TFilesSaver& Saver) {
  Integer D = -1;
  EXPECT_EQ(Saver.WaitDurable(D), 0) << Saver.LastError();
  return D;
}

// Runs the obvious commands from Next on until a file has ended (Stop true) or the saving would end, asking after
// each file's end how many are durable, as the saving loop does.
void RunUntilFileEnded(TFilesSaver& Saver, const std::vector<Byte>& Log, size_t& Next, Int64& Serial, bool Stop) {
  for (; Next < Log.size() && Log[Next] != slcEndOfSaving; ++Next) {
    TSaveLogRecord R{};
    ASSERT_EQ(Saver.PerformCommand(Log[Next], R, ++Serial), 0) << Saver.LastError();
    if (Log[Next] != slcEndFile) continue;
    Durable(Saver);
    if (Stop) {
      ++Next;
      return;
    }
  }
}

// The process's descriptors open to a file below Root.
int OpenBelow(const fs::path& Root) {
  int N = 0;
  const std::string Prefix = fs::canonical(Root).string() + "/";
  for (const auto& E : fs::directory_iterator("/proc/self/fd")) {
    std::error_code Ec;
    N += fs::read_symlink(E.path(), Ec).string().starts_with(Prefix);
  }
  return N;
}

// The pages of the regular files below Root that the page cache holds.
size_t CachedPagesBelow(const fs::path& Root) {
  size_t N = 0;
  const size_t Page = size_t(::sysconf(_SC_PAGESIZE));
  for (const auto& E : fs::recursive_directory_iterator(Root)) {
    if (!E.is_regular_file() || E.file_size() == 0) continue;
    const int Fd = ::open(E.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) continue;
    const size_t Size = size_t(E.file_size());
    void* M = ::mmap(nullptr, Size, PROT_READ, MAP_SHARED, Fd, 0);
    std::vector<unsigned char> In((Size + Page - 1) / Page);
    if (M != MAP_FAILED && ::mincore(M, Size, In.data()) == 0)
      N += size_t(std::count_if(In.begin(), In.end(), [](unsigned char C) { return C & 1; }));
    if (M != MAP_FAILED) ::munmap(M, Size);
    ::close(Fd);
  }
  return N;
}

std::string Listing(const std::map<std::string, std::string>& Tree) {
  std::string S;
  for (const auto& [P, B] : Tree) S += P + " (" + std::to_string(B.size()) + " bytes)\n";
  return S;
}

}  // namespace

TEST(FilesSaverCutOff, AKilledSavingLeavesNoFileUnderANameAndTheNextRunFindsWhatItSavedAndSweepsItsParts) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fusefat", "mkntfs", "ntfs-3g", "mountpoint",
                   "/usr/bin/python3");
  KW_REQUIRE(MissingRoot());
  // A volume makes no file without a name; the NTFS one is mounted as a desktop mounts a disk for its user,
  // every file shown as that user's while the suite runs as root.
  const std::pair<const char*, std::optional<TFuseVolume::TKind>> Targets[] = {
      {"a folder of the test's file system", std::nullopt},
      {"FAT through fusefat", TFuseVolume::fvFAT},
      {"NTFS through ntfs-3g showing every file as another user's", TFuseVolume::fvNTFS}};
  for (const auto& [What, Kind] : Targets) {
    SCOPED_TRACE(What);
    const bool OnVolume = Kind.has_value();
    TSaverBuild S;
    ASSERT_NE(S.V, nullptr);
    TempDir Sandbox("kw-saver-cut-off");
    const fs::path Target = Sandbox.Path() / "target";
    std::unique_ptr<TFuseVolume> Volume;
    if (OnVolume) {
      Volume = std::make_unique<TFuseVolume>(*Kind, Target, *Kind == TFuseVolume::fvNTFS ? "uid=65534" : "");
      ASSERT_TRUE(Volume->Ok()) << Volume->Why();
    }
    // The last file saved of those larger than a copy block is cut off after its first block: the process
    // dies there. A file saved before it gets another file of its size at its name before the next run.
    const auto Items = ToSaveItems(S.B.Files());
    const auto Paths = StreamPaths(Items);
    size_t Cut = 0, Other = 0;
    for (const auto& [i, p] : Paths)
      if (Items[i].Size > 65536) Cut = i;
    for (const auto& [i, p] : Paths)
      if (!Other && i < Cut && Items[i].Size > 0) Other = i;
    ASSERT_TRUE(Cut && Other);
    const Int64 CutSize = Items[Cut].Size;
    const fs::path CutPath = Target / Paths.at(Cut), OtherPath = Target / Paths.at(Other);
    ::fflush(nullptr);
    const pid_t Pid = ::fork();
    if (Pid == 0) {
      TSaveTo T;
      T.Saver.SetOnProgress([&](Integer, Int64 Total, Int64 Pos, const std::u16string&, bool&) {
        if (Total == CutSize && Pos > 0 && Pos < Total) ::raise(SIGKILL);
      });
      if (T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Target.string(), false, "", sdDisk) == 0)
        RunSaveLog(T.Saver, ObviousSaveLog(Items));
      ::_exit(1);
    }
    ASSERT_GT(Pid, 0);
    int Status = 0;
    ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
    ASSERT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGKILL) << "the saving was not cut off: " << Status;

    const fs::path Root = Target / S.Root;
    EXPECT_FALSE(fs::exists(CutPath)) << "a file cut off stands under its name";
    const std::set<std::string> Left = Parts(Target);
    if (OnVolume) EXPECT_EQ(Left.size(), 1u) << "the killed run wrote the file under a hidden name of its own";
    else EXPECT_TRUE(Left.empty()) << *Left.begin();
    if (Kind == TFuseVolume::fvNTFS && !Left.empty()) {
      struct stat St {};
      ASSERT_EQ(::stat((Target / *Left.begin()).c_str(), &St), 0);
      ASSERT_NE(St.st_uid, ::geteuid()) << "the volume shows the part as the suite's own";
    }

    // Planted before the next run: a part still being written (its writer holds the lock), another run's part
    // in a folder the run enters, a file merely named like a part; where the file system has them, another
    // user's part and a link.
    const std::string Held = std::string(kPart) + "00000000000000a1", Old = std::string(kPart) + "00000000000000b2",
                      NotOurs = std::string(kPart) + "notours";
    WriteFile(Root / Held, std::string("held"));
    const int HeldFd = ::open((Root / Held).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(HeldFd, 0);
    ASSERT_EQ(::flock(HeldFd, LOCK_EX), 0);
    WriteFile(Root / "Docs" / Old, std::string("old"));
    WriteFile(Root / NotOurs, std::string("the user's"));
    const fs::path Outside = Sandbox.Path() / "outside.bin";
    WriteFile(Outside, std::string("outside"));
    std::set<std::string> Kept = {S.Root + "/" + Held, S.Root + "/" + NotOurs};
    if (!OnVolume) {
      const std::string Foreign = std::string(kPart) + "00000000000000c3",
                        Link = std::string(kPart) + "00000000000000d4";
      WriteFile(Root / Foreign, std::string("foreign"));
      ASSERT_EQ(::chown((Root / Foreign).c_str(), 65534, 65534), 0);
      fs::create_symlink(Outside, Root / Link);
      Kept.insert(S.Root + "/" + Link);
    }
    // A file of the same size but other bytes at a name: not the saved file, which goes beside it.
    const std::string OtherBytes = ReadTextFile(OtherPath);
    ASSERT_EQ(Int64(OtherBytes.size()), Items[Other].Size) << OtherPath;
    WriteFile(OtherPath, std::string(OtherBytes.size(), 'x'));

    TSaveTo T;
    T.Saver.SetSkipSaved(true);
    std::vector<std::string> Asked;
    T.Saver.SetOnCreateError([&](const std::u16string&, std::u16string& Name, TCreateError, Int64, Int64,
                                 const std::string& Reason) {
      Asked.push_back(Utf8(Name) + ": " + Reason);
      return eaSkip;
    });
    ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Target.string(), false, "", sdDisk), 0);
    const Integer All = Integer(S.Tree.size());
    T.Info.IncTotalFilesToSave(All);  // as the server's save log says
    const TSaveRun Run = RunSaveLog(T.Saver, ObviousSaveLog(Items));
    EXPECT_EQ(Run.Error, 0) << T.Saver.LastError();
    EXPECT_TRUE(Asked.empty()) << Asked.front();
    for (size_t i = 0; i < Run.Replies.size(); ++i) EXPECT_EQ(Run.Replies[i].Result, SLR_DONE) << i;
    ::close(HeldFd);

    const auto Saved = SavedTree(Target);
    SCOPED_TRACE("in the target:\n" + Listing(Saved));
    std::map<std::string, std::string> Want;
    for (const auto& [Path, File] : S.Tree)
      if (const TFATTreeEntry* E = EntryOf(File)) Want[S.Root + "/" + Path] = FATTreeBytes(size_t(E->Size), E->Seed);
    ASSERT_TRUE(Want.count(Paths.at(Other)) && Want.at(Paths.at(Other)) == OtherBytes);
    Want[Paths.at(Other)] = std::string(OtherBytes.size(), 'x');
    Want[(fs::path(Paths.at(Other)).parent_path() / NumberedHostFileName(OtherPath.filename().string(), 1)).string()] =
        OtherBytes;
    for (const auto& [P, B] : Want) {
      ASSERT_TRUE(Saved.count(P)) << P;
      EXPECT_TRUE(Saved.at(P) == B) << P;
    }
    EXPECT_EQ(Parts(Target), Kept) << "the killed run's parts are gone, the others stay";
    EXPECT_EQ(Saved.size(), Want.size() + 2) << "nothing else: the held part and the user's file";
    EXPECT_EQ(ReadTextFile(Root / NotOurs), "the user's");
    EXPECT_EQ(ReadTextFile(Outside), "outside");
    // Every file the killed run wrote, but the one whose name was taken, was found already saved.
    const Integer Found =
        Integer(std::count_if(Paths.begin(), Paths.end(), [&](const auto& P) { return P.first < Cut; })) - 1;
    EXPECT_EQ(T.Info.GetTotalFilesSaved(), All);
    EXPECT_EQ(T.Info.GetTotalFilesFoundSaved(), Found);
    const std::string Summary = SavingSummary(T.Info);
    EXPECT_EQ(Summary, "Saved " + std::to_string(All) + " of " + std::to_string(All) + " files. " +
                           std::to_string(Found) + " of them were found already saved in the target.");
  }
}

// What the saving loop asks before it reports files to the server: into a folder the ended files are durable
// once CommitSaved has synced them; into an image, none is before the image is finalized.
TEST(FilesSaverCutOff, EndedFilesCountAsCommittedOnlyOnceDurable) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const auto Log = ObviousSaveLog(ToSaveItems(S.B.Files()));
  for (const TSavingDirection Direction : {sdDisk, sdDMG}) {
    SCOPED_TRACE(Direction == sdDisk ? "a folder" : "an image");
    TempDir Dir("kw-saver-commit");
    const fs::path Target = Dir.Path() / (Direction == sdDMG ? "saved.dmg" : "saved");
    TSaveTo T;
    ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Target.string(), false, "", Direction), 0);
    Integer Ended = 0;
    Int64 Serial = 0;
    for (Byte C : Log) {
      if (C == slcEndOfSaving) break;
      TSaveLogRecord R{};
      ASSERT_EQ(T.Saver.PerformCommand(C, R, ++Serial), 0) << T.Saver.LastError();
      Ended += C == slcEndFile;
      ASSERT_EQ(T.Saver.FilesEnded(), Ended);
      EXPECT_LE(Durable(T.Saver), Ended);
      if (Direction == sdDMG) EXPECT_EQ(Durable(T.Saver), 0) << "a file of an image not yet finalized";
    }
    ASSERT_GE(Ended, 3);
    EXPECT_EQ(WaitedDurable(T.Saver), Direction == sdDisk ? Ended : 0);
    TSaveLogRecord R{};
    ASSERT_EQ(T.Saver.PerformCommand(slcEndOfSaving, R, ++Serial), 0) << T.Saver.LastError();
    EXPECT_EQ(WaitedDurable(T.Saver), Ended);
  }
}

// The saving goes on while a sync is under way, which counts the files ended before it began once it is done;
// after a failed sync no file counts as durable, though later syncs succeed: the pages it failed to write may
// be lost. A good sync followed by a failed one, both done before the saving looks (syncs back to back during
// a long file): the files the good one covered count as saved, to the server and on the page alike, whether
// the saving asks or waits.
TEST(FilesSaverCutOff, ASyncCountsTheFilesEndedBeforeItAndAFailedOneAnyAfterIt) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const auto Log = ObviousSaveLog(ToSaveItems(S.B.Files()));
  enum TRow { rHeld, rFirstFails, rGoodThenFailedAsked, rGoodThenFailedWaited };
  const std::pair<TRow, const char*> Rows[] = {
      {rHeld, "the first sync is held"},
      {rFirstFails, "the first sync fails"},
      {rGoodThenFailedAsked, "a good sync, then a failed one, before the saving asks"},
      {rGoodThenFailedWaited, "a good sync, then a failed one, while the saving waits"}};
  for (const auto& [Row, What] : Rows) {
    SCOPED_TRACE(What);
    const bool GoodThenFailed = Row == rGoodThenFailedAsked || Row == rGoodThenFailedWaited;
    TempDir Dir("kw-saver-syncs");
    TGatedSyncs G;
    G.Let = 0;
    if (Row == rFirstFails) G.Failing = {1};
    if (GoodThenFailed) G.Failing = {2};
    TSaveTo T;
    T.Saver.SetSyncFs([&G](int Fd) { return G.Sync(Fd); });
    ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), (Dir.Path() / "saved").string(), false, "",
                                  sdDisk),
              0);
    size_t Next = 0;
    Int64 Serial = 0;
    ASSERT_NO_FATAL_FAILURE(RunUntilFileEnded(T.Saver, Log, Next, Serial, true));
    const Integer First = T.Saver.FilesEnded();
    ASSERT_TRUE(G.WaitStarted(1)) << "no sync was asked for once a file ended";
    ASSERT_NO_FATAL_FAILURE(RunUntilFileEnded(T.Saver, Log, Next, Serial, false));
    const Integer All = T.Saver.FilesEnded();
    ASSERT_GT(All, First);
    // Well past the least time between two asks: this one asks for a second sync, of every file ended.
    if (Row == rGoodThenFailedAsked) std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Durable(T.Saver), 0) << "a sync under way counts nothing";
    G.LetThrough(1);
    if (Row == rFirstFails) {
      G.LetThrough(1 << 30);
      Integer D = -1;
      EXPECT_EQ(T.Saver.WaitDurable(D), ERROR_CREATE_SAVE_PATH_FAILED);
      EXPECT_EQ(D, 0) << "files counted as durable after a failed sync";
      EXPECT_NE(T.Saver.LastError().find("Input/output error"), std::string::npos) << T.Saver.LastError();
      // The done page's counts: none of the files the failed sync covered is saved.
      EXPECT_EQ(T.Info.GetTotalFilesSaved() + T.Info.GetTotalFilesDamaged(), 0);
      EXPECT_EQ(T.Info.GetTotalFilesNotSaved(), All);
    } else if (GoodThenFailed) {
      G.LetThrough(1 << 30);
      Integer D = -1;
      TErrorCode E = 0;
      if (Row == rGoodThenFailedAsked) {
        ASSERT_TRUE(G.WaitReturned(2)) << "no second sync was asked for";
        // The syncs' thread takes the failure in just after the sync returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
             (E = T.Saver.AskDurable(D)) == 0 && std::chrono::steady_clock::now() < Until;)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
      } else {
        E = T.Saver.WaitDurable(D);
      }
      EXPECT_EQ(E, ERROR_CREATE_SAVE_PATH_FAILED);
      EXPECT_NE(T.Saver.LastError().find("Input/output error"), std::string::npos) << T.Saver.LastError();
      EXPECT_EQ(D, First) << "the files the good sync covered are not reported to the server";
      EXPECT_EQ(T.Info.GetTotalFilesSaved() + T.Info.GetTotalFilesDamaged(), First)
          << "the page and the server disagree on the files the good sync covered";
      EXPECT_EQ(T.Info.GetTotalFilesNotSaved(), All - First);
    } else {
      Integer Committed = 0;
      for (auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
           (Committed = Durable(T.Saver)) == 0 && std::chrono::steady_clock::now() < Until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_EQ(Committed, First) << "the sync counted files ended while it ran";
      G.LetThrough(1 << 30);
      EXPECT_EQ(WaitedDurable(T.Saver), All);
    }
    TSaveLogRecord R{};
    ASSERT_EQ(T.Saver.PerformCommand(slcEndOfSaving, R, ++Serial), 0) << T.Saver.LastError();
  }
}

// A recovered folder whose name is a mount point in the target (a stick mounted at Docs/ inside it): its files
// count as durable only after a sync of that file system too, and a failure there stops the saving as any
// failed sync does.
TEST(FilesSaverCutOff, ASyncCoversEveryFileSystemTheSavingWroteInto) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  KW_REQUIRE(kwtest::MissingRoot());
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const auto Log = ObviousSaveLog(ToSaveItems(S.B.Files()));
  for (const bool Fails : {false, true}) {
    SCOPED_TRACE(Fails ? "the mounted file system fails its sync" : "both file systems sync");
    TempDir Dir("kw-saver-mounts");
    const fs::path Target = Dir.Path() / "saved";
    const fs::path Stick = Target / S.Root / "Docs";
    kwtest::TMount Mounted("tmpfs", Stick, "-t tmpfs -o size=4m");
    ASSERT_TRUE(Mounted.Ok()) << Mounted.Why();
    struct stat StickSt {};
    ASSERT_EQ(::stat(Stick.c_str(), &StickSt), 0);
    std::mutex Lock;
    std::set<dev_t> Synced;
    TSaveTo T;
    T.Saver.SetSyncFs([&](int Fd) {
      struct stat St {};
      if (::fstat(Fd, &St) != 0) return -1;
      std::lock_guard<std::mutex> L(Lock);
      Synced.insert(St.st_dev);
      if (Fails && St.st_dev == StickSt.st_dev) {
        errno = EIO;
        return -1;
      }
      return ::syncfs(Fd);
    });
    ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Target.string(), false, "", sdDisk), 0);
    Int64 Serial = 0;
    for (size_t Next = 0; Next < Log.size() && Log[Next] != slcEndOfSaving; ++Next) {
      TSaveLogRecord R{};
      ASSERT_EQ(T.Saver.PerformCommand(Log[Next], R, ++Serial), 0) << T.Saver.LastError();
    }
    ASSERT_FALSE(fs::is_empty(Stick)) << "nothing was saved into the mounted folder";
    Integer D = -1;
    const TErrorCode E = T.Saver.WaitDurable(D);
    {
      std::lock_guard<std::mutex> L(Lock);
      EXPECT_EQ(Synced.count(StickSt.st_dev), 1u) << "the mounted folder's file system was never synced";
      EXPECT_EQ(Synced.size(), 2u);
    }
    if (Fails) {
      EXPECT_EQ(E, ERROR_CREATE_SAVE_PATH_FAILED) << "files on a disk that failed its sync counted as durable";
      EXPECT_NE(T.Saver.LastError().find("Input/output error"), std::string::npos) << T.Saver.LastError();
      EXPECT_EQ(T.Info.GetTotalFilesSaved() + T.Info.GetTotalFilesDamaged(), D);
    } else {
      EXPECT_EQ(E, 0) << T.Saver.LastError();
      EXPECT_EQ(D, T.Saver.FilesEnded());
    }
  }
}

// A folder of the target that cannot be held open for the syncs (no descriptor left): its files could never be
// shown on the disk, so the saving stops as after a failed sync, and the box and the page say why, not that the
// disk failed.
TEST(FilesSaverCutOff, AFolderThatCannotBeKeptOpenForTheSyncsIsToldAsSuch) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TempDir Dir("kw-saver-unwatched");
  TSaveTo T;
  // The target folder takes the last descriptor the limit leaves, so the saver's own copy of it fails.
  const int Probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(Probe, 0);
  ::close(Probe);
  struct rlimit Was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &Was), 0);
  struct rlimit Low = Was;
  Low.rlim_cur = rlim_t(Probe) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &Low), 0);
  const TErrorCode Started =
      T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), (Dir.Path() / "saved").string(), false, "", sdDisk);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &Was), 0);
  ASSERT_EQ(Started, 0) << T.Saver.LastError();
  const TSaveRun Run = RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files())));
  EXPECT_EQ(Run.Error, 0) << T.Saver.LastError();
  Integer D = -1;
  EXPECT_EQ(T.Saver.WaitDurable(D), ERROR_CREATE_SAVE_PATH_FAILED);
  EXPECT_EQ(D, 0);
  const std::string Told = T.Saver.LastError();
  EXPECT_NE(Told.find("could not be kept open for its syncs (" + std::string(std::strerror(EMFILE)) + ")"),
            std::string::npos)
      << Told;
  EXPECT_EQ(Told.find("disk failed"), std::string::npos) << Told;
  const auto NotSaved = T.Info.GetNotSavedFiles();
  ASSERT_EQ(Integer(NotSaved.size()), T.Saver.FilesEnded());
  EXPECT_NE(Utf8(NotSaved.front()).find("could not be kept open for the syncs"), std::string::npos)
      << Utf8(NotSaved.front());
}

// A file saved into a folder stays open until a sync covering it wrote it; then its cached pages are dropped
// and it is closed, so a saving of many gigabytes neither fills the memory with them nor keeps descriptors.
TEST(FilesSaverCutOff, ASavedFileIsHeldUntilASyncWroteItThenLeavesTheCache) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const auto Log = ObviousSaveLog(ToSaveItems(S.B.Files()));
  TempDir Dir("kw-saver-held");
  const fs::path Target = Dir.Path() / "saved";
  TGatedSyncs G;
  G.Let = 0;
  TSaveTo T;
  T.Saver.SetSyncFs([&G](int Fd) { return G.Sync(Fd); });
  ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Target.string(), false, "", sdDisk), 0);
  size_t Next = 0;
  Int64 Serial = 0;
  ASSERT_NO_FATAL_FAILURE(RunUntilFileEnded(T.Saver, Log, Next, Serial, false));
  ASSERT_GE(T.Saver.FilesEnded(), 3);
  EXPECT_GT(OpenBelow(Target), 0) << "files were let go before a sync wrote them";
  G.LetThrough(1 << 30);
  EXPECT_EQ(WaitedDurable(T.Saver), T.Saver.FilesEnded());
  T.Saver.EndSyncs();
  EXPECT_EQ(OpenBelow(Target), 0) << "descriptors of saved files were left open";
  // A file system whose pages cannot leave the cache (tmpfs) keeps them.
  struct statfs Fs {};
  if (::statfs(Target.c_str(), &Fs) == 0 && Fs.f_type != TMPFS_MAGIC)
    EXPECT_EQ(CachedPagesBelow(Target), 0u) << "saved files stayed in the page cache after their sync";
}
