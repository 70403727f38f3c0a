// Saving into the local server's storage as the job does (the server's save log for the list, the files
// saver over a signed-in session): hostile names each saved once under a safe name by the real kwserver, a
// storage that fills up and a server killed mid-saving leave no part of a file under a file's name, a
// storage on a file system without unnamed files takes every file, and the counts of the saving equal what
// is on the server's disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <future>
#include <set>

#include "jobs/SaverTestSupport.h"
#include "net/KWCommonClientConnection.h"
#include "net/KWConnectionSettings.h"
#include "net/KWFileTransfereClientConnection.h"
#include "platform/KWIniFile.h"
#include "server/KWRemoteStorage.h"
#include "server/KWServerSaving.h"
#include "tests/common/Require.h"
#include "tests/common/TestDispatcher.h"
#include "tests/server/FuseVolume.h"
#include "tests/server/LocalServer.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

// A signed-in session with its remote storage open; calls that wait on the link run off the main loop.
struct TStorageLink {
  template <class F>
  auto Off(F Call) {
    auto Fut = std::async(std::launch::async, Call);
    D.RunUntil([&] { return Fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120000);
    return Fut.get();
  }
  TStorageLink(int Port, const std::string& Email, const std::string& Password) : Conn(D) {
    Conn.SetHost("127.0.0.1");
    Conn.SetPort(Port);
    Conn.SetAutoProxy(false);
    Conn.SetUseProxy(false);
    Conn.SetUserEmail(Email);
    Conn.SetUserPassword(Password);
    Conn.Open();
    Ok = D.RunUntil([&] { return Conn.GetAuthenticated(); }, 20000) && Conn.ClientConnect(12, 4, nullptr, 0) &&
         D.RunUntil([&] { return Conn.GetClientConnected(); }, 20000) && Conn.OpenFTConnection(FTC) == 0 &&
         Off([&] { return FTC->Open(false); }) == 0;
  }
  ~TStorageLink() {
    FTC.reset();
    Conn.Close();
  }
  TTestDispatcher D;
  net::TKWCommonClientConnection Conn;
  std::unique_ptr<net::TKWFileTransfereClientConnection> FTC;
  bool Ok = false;
};

// The real kwserver program in a folder of its own, and the account it wrote into the shell's settings.
struct TServerRun {
  explicit TServerRun(const std::string& Name)
      : Dir(Name), Ini(Dir.Path() / "halvorn.ini"), Program(Dir.Path(), Ini) {}
  fs::path Storage() const { return Dir.Path() / "server" / "storage"; }
  std::unique_ptr<TStorageLink> Link() const {
    const TIniFile F(Ini.string());
    return std::make_unique<TStorageLink>(Program.Port(), net::proDecodeString(F.ReadString("USER", "3")),
                                          net::proDecodeString(F.ReadString("USER", "2")));
  }
  TempDir Dir;
  fs::path Ini;
  TServerProgram Program;
};

// The saving of every selected file as the server plans it, through Link into the storage. Questions are
// answered with skip and recorded.
struct TStorageSaving {
  TSaveTo T;
  TSaveRun Run;
  server::TSavePlan Plan;
  std::vector<std::string> Asked;
  TStorageSaving(TSaverBuild& S, TStorageLink& Link) {
    Plan = server::PlanSaveLog(ToSaveItems(S.B.Files()), {}, false);
    T.Saver.SetRemoteStorage(Link.FTC.get());
    T.Saver.SetOnCreateError([&](const std::u16string&, std::u16string& Name, TCreateError, Int64, Int64,
                                 const std::string& Reason) {
      Asked.push_back(Utf8(Name) + ": " + Reason);
      return eaSkip;
    });
    T.Saver.SetOnSaveError([&](const std::u16string&, const std::u16string& Name, const std::string& Reason) {
      Asked.push_back(Utf8(Name) + ": " + Reason);
      return eaSkip;
    });
  }
  void Go(TSaverBuild& S, TStorageLink& Link) {
    Run = Link.Off([&] {
      EXPECT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), "", false, "", sdFTC), 0);
      // The totals of the save log's start, as the job adds them.
      T.Info.IncTotalFilesToSave(Plan.FilesToSave);
      T.Info.IncTotalSizeToSave(Plan.BytesToSave);
      return RunSaveLog(T.Saver, Plan.Commands);
    });
  }
};

// The files of the storage, by path (files still being written are kept apart from it).
std::map<std::string, std::string> NamedFiles(const fs::path& Storage) {
  std::map<std::string, std::string> Out;
  for (const auto& [P, B] : SavedTree(Storage)) Out[P] = B;
  return Out;
}

// The bytes of each selected file of the build.
std::multiset<std::string> Originals(TSaverBuild& S) {
  std::multiset<std::string> Out;
  for (const auto& [P, F] : S.Tree)
    if (const TFATTreeEntry* E = EntryOf(F)) Out.insert(FATTreeBytes(size_t(E->Size), E->Seed));
  return Out;
}

// Every named file is one of the originals whole, each original at most once; the counters of the saving
// equal what is there.
void ExpectCountsMatchTheDisk(TSaverBuild& S, const TSavingInfo& Info, const fs::path& Storage) {
  std::multiset<std::string> Left = Originals(S);
  Int64 Bytes = 0;
  const auto Named = NamedFiles(Storage);
  for (const auto& [P, B] : Named) {
    const auto It = Left.find(B);
    EXPECT_NE(It, Left.end()) << P << ": not a whole file, or one saved twice (" << B.size() << " bytes)";
    if (It != Left.end()) Left.erase(It);
    Bytes += Int64(B.size());
  }
  EXPECT_EQ(Info.GetTotalFilesSaved(), Integer(Named.size()));
  EXPECT_EQ(Info.GetTotalSavedSize(), Bytes);
}

}  // namespace

// Names the server's conversion makes one (unpaired surrogates become U+FFFD), a name of 600 bytes, and
// names that climb out of a folder (files and a folder), through the server's save log into the storage of
// the real kwserver: every file saved once by content under a safe name, nothing outside the storage, the
// counts those on disk.
TEST(ServerStorageSaving, HostileNamesAreEachSavedOnceInsideTheStorage) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  std::u16string Long;
  for (int i = 0; i < 300; ++i) Long += u'\u00e9';
  const std::pair<const char*, std::u16string> Names[] = {
      {"Docs/report.doc", u"\xD800.doc"}, {"Docs/block.bin", u"\xD801.doc"}, {"Docs/block1.bin", Long + u".bin"},
      {"Docs/big.bin", u"..\\..\\x"},     {"readme.txt", u"."},              {"empty.bin", u".."},
      {"later.bin", u"../../x"},
  };
  for (const auto& [Path, Name] : Names) S.Node(Path)->SetName(Name);
  for (Integer i = 0; i < S.V->RootFolder()->ChildrensCount(); ++i)
    if (auto* Docs = dynamic_cast<TST_Folder*>(S.V->RootFolder()->Childrens(i)))
      for (Integer j = 0; j < Docs->ChildrensCount(); ++j)
        if (auto* Sub = dynamic_cast<TST_Folder*>(Docs->Childrens(j))) Sub->SetName(u"..");

  TServerRun Server("kw-storage-names");
  ASSERT_NE(Server.Program.Port(), 0);
  const auto Link = Server.Link();
  ASSERT_TRUE(Link->Ok);
  TStorageSaving Saving(S, *Link);
  Saving.Go(S, *Link);
  EXPECT_EQ(Saving.Run.Error, 0) << Saving.T.Saver.LastError();
  EXPECT_TRUE(Saving.Asked.empty()) << Saving.Asked.front();

  const fs::path Storage = Server.Storage();
  const auto Named = NamedFiles(Storage);
  EXPECT_EQ(Named.size(), S.Tree.size()) << "every selected file, each under a name of its own";
  EXPECT_EQ(Saving.Plan.FilesToSave, Integer(S.Tree.size()));
  EXPECT_EQ(Saving.T.Info.GetTotalFilesToSave(), Integer(S.Tree.size()));
  ExpectCountsMatchTheDisk(S, Saving.T.Info, Storage);
  EXPECT_EQ(Saving.T.Info.GetTotalFilesNotSaved(), 0);
  for (const auto& [P, B] : Named)
    for (const auto& Part : fs::path(P)) EXPECT_LE(Part.string().size(), 255u) << P;
  // Nothing beside the storage holds a saved file.
  const std::multiset<std::string> All = Originals(S);
  for (auto It = fs::recursive_directory_iterator(Server.Dir.Path()); It != fs::end(It); ++It) {
    if (It->path() == Storage) {
      It.disable_recursion_pending();
      continue;
    }
    if (It->is_regular_file() && !It->is_symlink() && It->file_size() > 0) {
      const auto B = ReadFile(It->path());
      EXPECT_EQ(All.count(std::string(B.begin(), B.end())), 0u) << It->path();
    }
  }
}

// A storage that fills up part way (a 300 KiB tmpfs): the file that does not fit leaves nothing under its
// name, the saving ends saying the server's storage is full, and the counters are those of the files there.
TEST(ServerStorageSaving, AFullStorageKeepsNoPartOfAFileAndSaysSo) {
  KW_REQUIRE(MissingRoot());
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TLocalServer Server("kw-storage-full");
  const fs::path Storage = Server.StorageFolder();
  ASSERT_EQ(::mount("tmpfs", Storage.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=300k,mode=700"), 0)
      << strerror(errno);
  struct TUnmount {
    fs::path P;
    ~TUnmount() { ::umount2(P.c_str(), MNT_DETACH); }
  } Unmount{Storage};
  TStorageLink Link(Server.Port(), Server.Account().Email, Server.Account().Password);
  ASSERT_TRUE(Link.Ok);
  TStorageSaving Saving(S, Link);
  Saving.Go(S, Link);
  EXPECT_EQ(Saving.Run.Error, ERROR_FTC_OUT_OF_DISK_SPACE) << Saving.T.Saver.LastError();
  ASSERT_FALSE(Saving.Run.Replies.empty());
  EXPECT_EQ(Saving.Run.Replies.back().Result, SLR_FTC_FULL);
  EXPECT_LT(Saving.T.Info.GetTotalFilesSaved(), Integer(S.Tree.size()));
  ExpectCountsMatchTheDisk(S, Saving.T.Info, Storage);
  EXPECT_EQ(SavedTree(Storage).size(), NamedFiles(Storage).size()) << "the server let go of the part it wrote";
}

// A storage on a file system that makes no file without a name, apart from the server's own folder: NTFS
// through ntfs-3g as the storage itself, FAT through fusefat as the folder the files go to. Every file arrives
// whole, the saving says so, and no folder of the server's is left among the saved ones.
TEST(ServerStorageSaving, AStorageOnAFileSystemWithoutUnnamedFilesTakesEveryFile) {
  KW_REQUIRE(MissingRoot());
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "mkntfs", "ntfs-3g", "fusefat", "mountpoint");
  for (const TFuseVolume::TKind Kind : {TFuseVolume::fvNTFS, TFuseVolume::fvFAT}) {
    SCOPED_TRACE(TFuseVolume::Name(Kind));
    TSaverBuild S;
    ASSERT_NE(S.V, nullptr);
    TLocalServer Server("kw-storage-fuse");
    const fs::path Storage = Server.StorageFolder();
    TFuseVolume Volume(Kind, Kind == TFuseVolume::fvNTFS ? Storage : Storage / S.Root);
    ASSERT_TRUE(Volume.Ok()) << Volume.Why();
    TStorageLink Link(Server.Port(), Server.Account().Email, Server.Account().Password);
    ASSERT_TRUE(Link.Ok);
    TStorageSaving Saving(S, Link);
    Saving.Go(S, Link);
    EXPECT_EQ(Saving.Run.Error, 0) << Saving.T.Saver.LastError();
    EXPECT_TRUE(Saving.Asked.empty()) << Saving.Asked.front();
    const Integer All = Integer(S.Tree.size());
    EXPECT_EQ(NamedFiles(Storage).size(), S.Tree.size());
    ExpectCountsMatchTheDisk(S, Saving.T.Info, Storage);
    EXPECT_TRUE(SavingSummary(Saving.T.Info).starts_with("Saved " + std::to_string(All) + " of " + std::to_string(All)))
        << SavingSummary(Saving.T.Info);
    std::vector<std::string> Folders;
    SavedTree(Storage, &Folders);
    for (const std::string& F : Folders) EXPECT_FALSE(fs::path(F).filename().string().starts_with(".kw")) << F;
  }
}

// The real kwserver killed while a file goes to it: no part of that file under its name, what the saving
// counts as saved is on the disk whole, and once restarted no hidden part is left in the storage.
TEST(ServerStorageSaving, AServerKilledMidSavingLeavesNoPartialFileUnderAName) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TServerRun Server("kw-storage-killed");
  ASSERT_NE(Server.Program.Port(), 0);
  const auto Link = Server.Link();
  ASSERT_TRUE(Link->Ok);
  TStorageSaving Saving(S, *Link);
  // Killed once the first 64 KiB of the largest file have gone out.
  bool Killed = false;
  Saving.T.Saver.SetOnProgress([&](Integer, Int64 Total, Int64 Pos, const std::u16string&, bool&) {
    if (!Killed && Total == 200000 && Pos > 0 && Pos < Total) {
      Killed = true;
      Server.Program.Kill();
    }
  });
  Saving.Go(S, *Link);
  EXPECT_TRUE(Killed);
  EXPECT_EQ(Saving.Run.Error, ERROR_FTC_CONNECTION_LOST) << Saving.T.Saver.LastError();
  const fs::path Storage = Server.Storage();
  EXPECT_LT(Saving.T.Info.GetTotalFilesSaved(), Integer(S.Tree.size()));
  ExpectCountsMatchTheDisk(S, Saving.T.Info, Storage);

  // Restarted, the server removes the unfinished file it kept apart from the storage, and nothing else: not
  // files of the storage that look like one (recovered under such names), not files beside the storage, not
  // what a link inside it points at.
  const fs::path Partial = Server.Dir.Path() / "server" / "partial";
  EXPECT_FALSE(fs::is_empty(Partial)) << "the file on its way when the server was killed";
  const std::string Prefix = ".kw-partial-";
  const fs::path Outside = Server.Dir.Path() / "outside";
  fs::create_directories(Outside);
  fs::create_directories(Storage / "deep" / "er");
  for (const fs::path& P : {Storage / "deep" / "er" / (Prefix + "1-1"), Outside / (Prefix + "1-2")})
    WriteFile(P, std::string("part"));
  fs::create_symlink(Outside, Storage / "deep" / "link");
  fs::create_symlink(Outside / (Prefix + "1-2"), Storage / (Prefix + "1-3"));
  fs::create_symlink(Outside / (Prefix + "1-2"), Partial / (Prefix + "1-4"));
  Server.Program.Stop();
  TServerProgram Again(Server.Dir.Path(), Server.Ini);
  ASSERT_NE(Again.Port(), 0);
  EXPECT_TRUE(fs::is_empty(Partial));
  EXPECT_EQ(ReadTextFile(Storage / "deep" / "er" / (Prefix + "1-1")), "part");
  EXPECT_TRUE(fs::is_regular_file(Outside / (Prefix + "1-2")));
  EXPECT_TRUE(fs::is_symlink(Storage / (Prefix + "1-3")));
  fs::remove(Storage / "deep" / "er" / (Prefix + "1-1"));
  ExpectCountsMatchTheDisk(S, Saving.T.Info, Storage);
}

// A file the server cannot save (a FIFO sits at its name in the storage, which no listing shows): the
// question is asked, skip goes on, and the file is counted and listed as not saved.
TEST(ServerStorageSaving, AFileTheServerCannotSaveIsCountedAndListedAsNotSaved) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TLocalServer Server("kw-storage-refused");
  fs::create_directories(Server.StorageFolder() / S.Root);
  ASSERT_EQ(::mkfifo((Server.StorageFolder() / S.Root / "readme.txt").c_str(), 0600), 0);
  TStorageLink Link(Server.Port(), Server.Account().Email, Server.Account().Password);
  ASSERT_TRUE(Link.Ok);
  TStorageSaving Saving(S, Link);
  Saving.Go(S, Link);
  EXPECT_EQ(Saving.Run.Error, 0) << Saving.T.Saver.LastError();
  ASSERT_EQ(Saving.Asked.size(), 1u);
  EXPECT_TRUE(Saving.Asked[0].starts_with("readme.txt")) << Saving.Asked[0];
  const Integer All = Integer(S.Tree.size());
  EXPECT_EQ(Saving.T.Info.GetTotalFilesToSave(), All);
  EXPECT_EQ(Saving.T.Info.GetTotalFilesNotSaved(), 1);
  ExpectCountsMatchTheDisk(S, Saving.T.Info, Server.StorageFolder());
  const std::string Summary = SavingSummary(Saving.T.Info);
  EXPECT_TRUE(Summary.starts_with("Saved " + std::to_string(All - 1) + " of " + std::to_string(All) +
                                  " files. 1 file was not saved."))
      << Summary;
  EXPECT_NE(Summary.find(std::string("\n") + NOT_SAVED_PREFIX + S.Root + "\\readme.txt"), std::string::npos)
      << Summary;
}

// The real kwserver killed in the middle of a saving into its storage and started again; the saving continued
// with "Skip files saved previously." as the server plans it when it recorded none of the files (it was
// stopped between storing them and recording them): each file the storage holds whole is found there and not
// sent again, the rest are saved, every file once under its own name. A file of other bytes and the same size
// at a name is no saved copy: it stays, and the file goes beside it under the next number.
TEST(ServerStorageSaving, AContinuedSavingFindsTheFilesTheStorageHoldsWholeAndSavesNoneTwice) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TServerRun Server("kw-storage-continued");
  ASSERT_NE(Server.Program.Port(), 0);
  const fs::path Storage = Server.Storage();
  {
    const auto Link = Server.Link();
    ASSERT_TRUE(Link->Ok);
    TStorageSaving Saving(S, *Link);
    // Killed while the last file, later.bin, goes out.
    bool Killed = false;
    Saving.T.Saver.SetOnProgress([&](Integer, Int64 Total, Int64 Pos, const std::u16string&, bool&) {
      if (!Killed && Total == 150000 && Pos > 0 && Pos < Total) {
        Killed = true;
        Server.Program.Kill();
      }
    });
    Saving.Go(S, *Link);
    ASSERT_TRUE(Killed);
    ASSERT_EQ(Saving.Run.Error, ERROR_FTC_CONNECTION_LOST) << Saving.T.Saver.LastError();
  }
  const auto Before = NamedFiles(Storage);
  ASSERT_GT(Before.size(), 2u);
  const std::string Later = S.Root + "/later.bin";
  ASSERT_FALSE(Before.contains(Later));
  const std::string Other(150000, 'x');
  ASSERT_TRUE(WriteFile(Storage / Later, Other));

  Server.Program.Stop();
  TServerProgram Again(Server.Dir.Path(), Server.Ini);
  ASSERT_NE(Again.Port(), 0);
  const TIniFile Ini(Server.Ini.string());
  TStorageLink Link(Again.Port(), net::proDecodeString(Ini.ReadString("USER", "3")),
                    net::proDecodeString(Ini.ReadString("USER", "2")));
  ASSERT_TRUE(Link.Ok);
  TStorageSaving Saving(S, Link);
  Saving.T.Saver.SetSkipSaved(true);
  Saving.Go(S, Link);
  EXPECT_EQ(Saving.Run.Error, 0) << Saving.T.Saver.LastError();
  EXPECT_TRUE(Saving.Asked.empty()) << Saving.Asked.front();

  // Each original once; the other file of later.bin's name as it was, later.bin beside it.
  const auto Named = NamedFiles(Storage);
  std::multiset<std::string> Left = Originals(S);
  Left.insert(Other);
  for (const auto& [P, B] : Named) {
    const auto It = Left.find(B);
    EXPECT_TRUE(It != Left.end()) << P << ": not a whole file, or one saved twice (" << B.size() << " bytes)";
    if (It != Left.end()) Left.erase(It);
    if (P != S.Root + "/later.1.bin") EXPECT_EQ(P.find(".1."), std::string::npos) << P << ": saved again";
  }
  EXPECT_TRUE(Left.empty()) << Left.size() << " files missing";
  ASSERT_TRUE(Named.contains(Later));
  EXPECT_EQ(Named.at(Later), Other);
  ASSERT_TRUE(Named.contains(S.Root + "/later.1.bin"));
  EXPECT_EQ(Named.at(S.Root + "/later.1.bin").size(), 150000u);
  const TSavingInfo& Info = Saving.T.Info;
  EXPECT_EQ(Info.GetTotalFilesFoundSaved(), Integer(Before.size()));
  EXPECT_EQ(Info.GetTotalFilesSaved(), Integer(S.Tree.size()));
  EXPECT_EQ(Info.GetTotalFilesNotSaved(), 0);
}
