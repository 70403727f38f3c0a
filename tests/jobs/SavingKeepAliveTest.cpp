// A saving whose source reads slower than the server's idle bound, through the local server with that bound
// shortened: the client keeps its session alive while the saving goes on, so the saving ends at the done page
// with every file saved once, into a folder and into a DMG image. Once the saving is over, a silent session
// still ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/jobs/KWClientThreadExchanges.h"
#include "net/KWCommonClientConnection.h"
#include "tests/common/Require.h"
#include "tests/jobs/JobOnLink.h"

using namespace kwjobtest;

namespace {

constexpr int IDLE_MS = 1500;       // the server's idle bound
constexpr int KEEP_ALIVE_MS = 200;  // the client's keep-alive interval, well inside it
// The first read of the saving meets the failing area: that one file takes several idle bounds.
constexpr int SLOW_READ_MS = 4500;

std::atomic<bool> FailingAreaAhead{false};

// A raw dump read as a failing disk reads: a read of its failing area takes seconds of retries.
class TSlowReader final : public TAbstractDiskImageReader {
public:
  TSlowReader(const std::vector<std::string>& Files, bool Ignore) : FRaw(Files, Ignore) {
    FDiskFriendlyName = FRaw.DiskFriendlyName();
    FDiskHeads = FRaw.DiskHeads();
    FDiskSectorsCount = FRaw.DiskSectorsCount();
    FDiskSectorsPerTrack = FRaw.DiskSectorsPerTrack();
    FDiskBytesPerSector = FRaw.DiskBytesPerSector();
    FSectorsCount = FRaw.SectorsCount();
    FStartSector = FRaw.StartSector();
    FDiskImageGUID = FRaw.DiskImageGUID();
  }
  const TDiskImageReaderClass& GetReaderClass() const override;
  bool ReadSectors(void* Buffer, TSector Sector, Cardinal Count) override {
    if (FailingAreaAhead.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(SLOW_READ_MS));
    if (FRaw.ReadSectors(Buffer, Sector, Count)) return true;
    SetError(FRaw.LastReadError.c_str(), FRaw.LastReadErrorSector);
    return false;
  }
  static std::string Id() { return "slowraw"; }
  static std::string Prefix() { return std::string(VirtualDiskImagesPrefix) + Id() + "\\"; }

private:
  TRawDiskImageReader FRaw;
};

const TDiskImageReaderClass SlowReaderClass = {
    "TSlowReader", &TSlowReader::Id,
    [](const std::string& Name, std::vector<std::string>& Files, std::string& Reason) {
      Files.clear();
      if (!Name.starts_with(TSlowReader::Prefix())) {
        Reason = "Not a slow disk image name";
        return false;
      }
      Files.push_back(Name.substr(TSlowReader::Prefix().size()));
      return true;
    },
    [](const std::vector<std::string>& Files, bool Ignore) -> std::unique_ptr<TAbstractDiskImageReader> {
      return std::make_unique<TSlowReader>(Files, Ignore);
    }};

const TDiskImageReaderClass& TSlowReader::GetReaderClass() const { return SlowReaderClass; }

struct TSlowReaderRegistered {
  TSlowReaderRegistered() { RegisterDiskImageReader(&SlowReaderClass); }
  ~TSlowReaderRegistered() {
    FailingAreaAhead = false;
    UnregisterDiskImageReader(&SlowReaderClass);
  }
};

// Each of the ten files by number, with the copies of it found byte-exact in the saving's target.
std::map<int, int> CopiesIn(const fs::path& Target, TSavingDirection Direction) {
  std::map<int, int> Copies;
  if (Direction == sdDMG) {
    for (const auto& [Path, Inode] : kwtest::DmgFiles(Target))
      for (int I = 1; I <= 10; ++I)
        if (Path.ends_with("/TEN/" + NameOf(I)) && kwtest::Icat(Target, Inode) == Original(I)) ++Copies[I];
  } else {
    for (const auto& [Path, Bytes] : kwtest::SavedTree(Target))
      for (int I = 1; I <= 10; ++I)
        if (Bytes == Original(I)) ++Copies[I];
  }
  return Copies;
}

std::string Joined(const std::vector<std::string>& Lines) {
  std::string S;
  for (const std::string& L : Lines) S += L + "; ";
  return S;
}

}  // namespace

class SavingKeepAlive : public ::testing::TestWithParam<TSavingDirection> {};

TEST_P(SavingKeepAlive, ASourceSlowerThanTheIdleBoundStillSavesEveryFileOnce) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "fls", "icat");
  const TSavingDirection Direction = GetParam();
  kwtest::TLocalServer S("kw-keep-alive", [](kw::server::TServerOptions& O) { O.IdleMs = IDLE_MS; });
  TSlowReaderRegistered Slow;
  const std::string Device = TSlowReader::Prefix() + TenFilesDevice();
  kwtest::TempDir Dir("kw-keep-alive-target");
  const fs::path Target = Direction == sdDMG ? Dir.Path() / "backup.dmg" : Dir.Path() / "folder";
  if (Direction != sdDMG) fs::create_directories(Target);
  const fs::path Sessions = SessionFolder("keep-alive");

  TTestDispatcher D;
  kw::net::TKWCommonClientConnection Conn(D);
  S.SetUp(Conn);
  Conn.SetKeepAliveInterval(KEEP_ALIVE_MS);
  Conn.Open();
  ASSERT_TRUE(D.RunUntil([&] { return Conn.GetAuthenticated(); }, 20000));
  TJobOnLink Job(D, Conn);
  auto& C = Job.C;
  auto& X = Job.X;
  auto& Pages = Job.Pages;
  // The slow dump joins the device list under its own name; the scan reads it at full speed.
  ASSERT_EQ(Job.ChooseAllFilesNamed(Sessions, Device), 10);
  C->ProceedToSaving();
  ASSERT_TRUE(Pages.WaitPage(jpSaveTargetPage));

  // From here the source is failing: reading it takes longer than the server waits for a silent session.
  FailingAreaAhead = true;
  const auto Started = std::chrono::steady_clock::now();
  C->StartSaving(false, true, false, Direction, Target.string());
  ASSERT_TRUE(D.RunUntil(
      [&] { return Pages.WaitingAt == jpDonePage || !Pages.Errors.empty() || Pages.NeedConnection > 0; }));
  const auto Took = std::chrono::steady_clock::now() - Started;
  EXPECT_TRUE(S.Log().With("session ended").empty()) << Joined(S.Log().With("session ended"));
  EXPECT_EQ(Pages.NeedConnection, 0) << "the session was cut off";
  EXPECT_TRUE(Pages.Errors.empty()) << ::testing::PrintToString(Pages.Errors) << " " << X->LastError();
  ASSERT_EQ(Pages.WaitingAt, jpDonePage);
  EXPECT_GE(Took, std::chrono::milliseconds(SLOW_READ_MS)) << "the source was not slowed past the idle bound";
  EXPECT_EQ(X->SavingInfo().GetTotalFilesSaved(), 10);
  EXPECT_EQ(X->SavingInfo().GetTotalFilesNotSaved(), 0);
  const std::map<int, int> Copies = CopiesIn(Target, Direction);
  for (int I = 1; I <= 10; ++I) EXPECT_EQ(Copies.contains(I) ? Copies.at(I) : 0, 1) << NameOf(I) << ": saved once";
  const TGUID FilesId = C->GetEngine()->Files()->FilesId();
  EXPECT_TRUE(kwtest::WaitFor([&] { return S.Server().Saving().SavedCount(FilesId) == 10u; }))
      << S.Server().Saving().SavedCount(FilesId) << " files recorded of 10";

  // The saving is over: a session that says nothing ends as before.
  EXPECT_TRUE(kwtest::WaitFor([&] { return !S.Log().With("session ended: idle").empty(); }, 10 * IDLE_MS));
  fs::remove_all(Sessions);
}

INSTANTIATE_TEST_SUITE_P(FolderOrImage, SavingKeepAlive, ::testing::Values(sdDisk, sdDMG),
                         [](const auto& I) { return I.param == sdDMG ? "DmgImage" : "Folder"; });
