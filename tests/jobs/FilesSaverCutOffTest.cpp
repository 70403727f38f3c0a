// The files saver's process killed in the middle of a file, into a folder of the test's own file system (which
// makes files without a name) and into a FAT volume through fusefat (which does not): no file stands under its
// name before it is whole, and the next run, skipping files saved before, finds in the target what the killed
// run wrote whole, writes only the rest, and removes the parts the killed run left, never a part another
// process still writes, another user's file or a link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "jobs/SaverTestSupport.h"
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

std::string Listing(const std::map<std::string, std::string>& Tree) {
  std::string S;
  for (const auto& [P, B] : Tree) S += P + " (" + std::to_string(B.size()) + " bytes)\n";
  return S;
}

}  // namespace

TEST(FilesSaverCutOff, AKilledSavingLeavesNoFileUnderANameAndTheNextRunFindsWhatItSavedAndSweepsItsParts) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fusefat", "mountpoint", "/usr/bin/python3");
  KW_REQUIRE(MissingRoot());
  for (const bool Fat : {false, true}) {
    SCOPED_TRACE(Fat ? "FAT through fusefat" : "a folder of the test's file system");
    TSaverBuild S;
    ASSERT_NE(S.V, nullptr);
    TempDir Sandbox("kw-saver-cut-off");
    const fs::path Target = Sandbox.Path() / "target";
    std::unique_ptr<TFuseVolume> Volume;
    if (Fat) {
      Volume = std::make_unique<TFuseVolume>(TFuseVolume::fvFAT, Target);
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
    if (Fat) EXPECT_EQ(Left.size(), 1u) << "the killed run wrote the file under a hidden name of its own";
    else EXPECT_TRUE(Left.empty()) << *Left.begin();

    // Planted before the next run: a part still being written (its writer holds the lock), another run's part
    // in a folder the run enters; where the file system has them, another user's part and a link.
    const std::string Held = std::string(kPart) + "held", Old = std::string(kPart) + "old";
    WriteFile(Root / Held, std::string("held"));
    const int HeldFd = ::open((Root / Held).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(HeldFd, 0);
    ASSERT_EQ(::flock(HeldFd, LOCK_EX), 0);
    WriteFile(Root / "Docs" / Old, std::string("old"));
    const fs::path Outside = Sandbox.Path() / "outside.bin";
    WriteFile(Outside, std::string("outside"));
    std::set<std::string> Kept = {S.Root + "/" + Held};
    if (!Fat) {
      const std::string Foreign = std::string(kPart) + "foreign", Link = std::string(kPart) + "link";
      WriteFile(Root / Foreign, std::string("foreign"));
      ASSERT_EQ(::chown((Root / Foreign).c_str(), 65534, 65534), 0);
      fs::create_symlink(Outside, Root / Link);
      Kept.insert({S.Root + "/" + Foreign, S.Root + "/" + Link});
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
    EXPECT_EQ(Saved.size(), Want.size() + (Fat ? 1 : 2)) << "nothing else: the held part and another user's";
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
