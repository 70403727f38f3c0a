// Shared helpers of the device tests: class registration, scratch folders, fixture images made by real tools.
// Shell, file and fixture helpers come from tests/common.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
#include "tests/common/LoopDevice.h"
#include "tests/common/Require.h"
#include "tests/common/Scratch.h"
#include "tests/common/Shell.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/foundation/KWBaseClasses.h"

namespace kwtest {

namespace fs = std::filesystem;

// Registers the classes once per test program, in the order a deliverable does.
class DevicesEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    kw::RegisterKWBaseClasses();
    kw::RegisterKWDrivesInterface();
    kw::RegisterKWDiskImages();
    kw::RegisterKWRawDiskImages();
  }
  void TearDown() override {
    kw::UnregisterKWRawDiskImages();
    kw::UnregisterKWDiskImages();
    kw::UnregisterKWDrivesInterface();
    kw::UnregisterKWBaseClasses();
  }
};

// While it lives, the drive list and raw disk images are registered, for a test that opens images as drives.
struct TRawImagesRegistered {
  TRawImagesRegistered() {
    kw::RegisterKWDrivesInterface();
    kw::RegisterKWRawDiskImages();
  }
  ~TRawImagesRegistered() {
    kw::UnregisterKWRawDiskImages();
    kw::UnregisterKWDrivesInterface();
  }
  TRawImagesRegistered(const TRawImagesRegistered&) = delete;
  TRawImagesRegistered& operator=(const TRawImagesRegistered&) = delete;
};

// A fresh scratch folder per test under the build tree.
inline fs::path ScratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/' || c == '<' || c == '>') c = '_';
  fs::path p = fs::path(KW_FIXTURE_DIR) / "devices-scratch" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  kwtest::TScratchSweep::RemoveAfterPassing(p);
  return p;
}

// A FAT16 disk image made by mkfs.fat and filled by mcopy with random and text files, cached by recipe.
// Its size is deliberately not a multiple of 4096 so tails are exercised. Empty when a tool is missing or
// the build failed (Error and the fixture note tell which; see KW_REQUIRE_BUILT).
inline fs::path FatFixture(int SizeKiB = 16388, std::string* Error = nullptr) {
  if (const std::string missing = MissingTools({"mkfs.fat", "mcopy"}); !missing.empty()) {
    NoteFixtureMissing("not installed: " + missing);
    if (Error) *Error = "not installed: " + missing;
    return {};
  }
  const fs::path dir = fs::path(KW_FIXTURE_DIR) / "devices";
  return CachedFixture(dir, "fat16-" + std::to_string(SizeKiB) + "k.img", "mkfs.fat+mcopy v1 " + std::to_string(SizeKiB),
                       [&](const fs::path& Work, const fs::path& Out, std::string& Why) {
                         const fs::path rnd = Work / "random.bin", txt = Work / "notes.txt";
                         {
                           std::mt19937 gen(12345);
                           std::vector<uint8_t> r(size_t(SizeKiB) * 1024 / 3);
                           for (auto& b : r) b = static_cast<uint8_t>(gen());
                           WriteFile(rnd, r);
                           std::ofstream t(txt);
                           for (int i = 0; i < 60000; ++i) t << "line " << i << " of a text file that compresses well\n";
                         }
                         const std::string q = Quote(Out.string());
                         return ShellStep("mkfs.fat -C -F 16 -i 4B570001 -n KWTEST " + q + " " + std::to_string(SizeKiB), Why) &&
                                ShellStep("mcopy -i " + q + " " + Quote(rnd.string()) + " ::/RANDOM.BIN", Why) &&
                                ShellStep("mcopy -i " + q + " " + Quote(txt.string()) + " ::/NOTES.TXT", Why);
                       },
                       Error);
}

// Bytes of a file range read by dd, the independent reader.
inline std::vector<uint8_t> DdRead(const fs::path& File, uint64_t Offset, uint64_t Count) {
  const fs::path out = fs::path(KW_FIXTURE_DIR) / ("devices-dd-" + std::to_string(getpid()) + ".out");
  const std::string cmd = "dd if=" + Quote(File.string()) + " of=" + Quote(out.string()) +
                          " iflag=skip_bytes,count_bytes bs=65536 skip=" + std::to_string(Offset) +
                          " count=" + std::to_string(Count) + " status=none";
  std::vector<uint8_t> bytes;
  if (Shell(cmd) == 0) bytes = ReadFile(out);
  std::error_code ec;
  fs::remove(out, ec);
  return bytes;
}

// Reads a whole device through TDiskStream into a file.
inline bool DumpDevice(kw::TDrives& Drives, int Index, const fs::path& Out) {
  kw::TDiskStream s(&Drives, Index);
  std::ofstream f(Out, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> buf(1 << 20);
  const int64_t size = s.GetSize();
  int64_t done = 0;
  while (done < size) {
    const int64_t n = std::min<int64_t>(int64_t(buf.size()), size - done);
    if (s.Read64(buf.data(), n) != n) return false;
    f.write(reinterpret_cast<const char*>(buf.data()), n);
    done += n;
  }
  return true;
}

// A read-error answer that aborts the read and, when Message is given, keeps the error text.
inline kw::TOnReadSectorError AbortReads(std::string* Message = nullptr) {
  return [Message](kw::TDrives*, kw::Integer, kw::TStaticLeaf*, kw::TSector, const std::string& Msg, bool,
                   kw::TOnReadSectorErrorAction& Action) {
    if (Message) *Message = Msg;
    Action = kw::rseaAbort;
  };
}

// TEST-ONLY device kind: a physical drive whose medium lives in memory, with sectors that fail on demand.
// It stands in for the system reader only; everything above it is the product's path.
class TFaultyDrives : public kw::TDrives {
public:
  struct TRead {
    kw::TSector First;
    kw::Cardinal Count;
  };
  std::vector<uint8_t> Medium;
  uint32_t MediumSectorSize = 512;
  std::set<kw::TSector> BadSectors;     // in medium sectors
  std::map<kw::TSector, int> FailTimes;  // medium sector -> failures left before it reads
  std::vector<TRead> Reads;
  std::atomic<int> InFlight{0};
  std::atomic<bool> Interleaved{false};
  int DelayMicroseconds = 0;
  // Runs before each read on the reading thread (a read that hangs, say).
  std::function<void(kw::TSector First, kw::Cardinal Count)> BeforeRead;

  // One physical drive of Sectors medium sectors, engine sector size EngineSize.
  int AddDrive(kw::Cardinal Sectors, uint32_t MediumSize, uint32_t EngineSize) {
    MediumSectorSize = MediumSize;
    Medium.resize(size_t(Sectors) * MediumSize);
    for (size_t i = 0; i < Medium.size(); ++i) Medium[i] = uint8_t((i / MediumSize) * 7 + i % 251);
    auto* drives = FindDirectChild<kw::TST_PhysicalDrives>();
    if (!drives) drives = new kw::TST_PhysicalDrives(this);
    auto* d = new kw::TST_PhysicalDrive(drives);
    d->Name = "Faulty test drive";
    d->DeviceSectorSize = kw::Integer(MediumSize);
    d->SectorSize = kw::Integer(EngineSize);
    d->SectCnt = Sectors;
    CreateIndex(false);
    return GetCount() - 1;
  }

  bool ReadSectors_Physical(kw::Integer, kw::TSector First, kw::Cardinal Count, void* Buffer) override {
    // As the real reader: a place past the medium's end is refused, never wrapped.
    if (const kw::TSector end = Medium.size() / MediumSectorSize; First >= end || end - First < Count) {
      SetReadError("Out of range read attempt.", First);
      return false;
    }
    if (BeforeRead) BeforeRead(First, Count);
    if (InFlight.fetch_add(1) != 0) Interleaved = true;
    if (DelayMicroseconds) std::this_thread::sleep_for(std::chrono::microseconds(DelayMicroseconds));
    Reads.push_back({First, Count});
    bool ok = true;
    for (kw::TSector s = First; s < First + Count && ok; ++s) {
      if (BadSectors.count(s)) {
        SetReadError("Input/output error", s);
        ok = false;
      } else if (auto it = FailTimes.find(s); it != FailTimes.end() && it->second > 0) {
        --it->second;
        SetReadError("Input/output error", s);
        ok = false;
      }
    }
    if (ok) std::memcpy(Buffer, Medium.data() + size_t(First) * MediumSectorSize, size_t(Count) * MediumSectorSize);
    InFlight.fetch_sub(1);
    return ok;
  }

  std::vector<uint8_t> Expected(kw::Cardinal EngineFirst, kw::Cardinal EngineCount, uint32_t EngineSize) const {
    return std::vector<uint8_t>(Medium.begin() + size_t(EngineFirst) * EngineSize,
                                Medium.begin() + size_t(EngineFirst + EngineCount) * EngineSize);
  }
};

// Opens an image in a fresh tree the way the enumeration does, and answers its index position.
inline int OpenImage(kw::TDrives& Drives, const std::string& Name, bool IgnoreIntegrity = false,
                     std::string* Error = nullptr) {
  kw::TST_DiskImage* img = Drives.AddDiskImage(Name, IgnoreIntegrity);
  std::string err;
  const bool ok = img->Open(err);
  if (Error) *Error = err;
  Drives.CreateIndex(false);
  return ok ? img->FInternalIndex : -1;
}

}  // namespace kwtest
