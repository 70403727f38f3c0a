// Helpers of the device-scan tests: a scan adapter that records what every sector it is offered looks like,
// synthetic streams, and a little-endian byte writer for hand-made session payloads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/scan/KWScanAdapters.h"
#include "engine/scan/KWScanRawFiles.h"
#include "engine/scan/KWScanResult.h"

namespace kwtest {

// The byte a synthetic device holds at Offset: every sector differs from its neighbours.
inline uint8_t PatternByte(uint64_t Offset, uint32_t SectorSize) {
  return uint8_t((Offset / SectorSize) * 7 + Offset % 251);
}

// A read-only device of Sectors sectors whose bytes are PatternByte (or zeros), made up on every read.
class TPatternStream : public kw::TStream64 {
public:
  TPatternStream(int64_t Sectors, uint32_t SectorSize, bool Zeros = false)
      : FSize(Sectors * SectorSize), FSectorSize(SectorSize), FZeros(Zeros) {}
  kw::Int64 Read64(void* Buffer, kw::Int64 Count) override {
    const kw::Int64 n = std::max<kw::Int64>(0, std::min(Count, FSize - FPos));
    auto* b = static_cast<uint8_t*>(Buffer);
    for (kw::Int64 i = 0; i < n; ++i) b[i] = FZeros ? 0 : PatternByte(uint64_t(FPos + i), FSectorSize);
    FPos += n;
    return n;
  }
  kw::Int64 Write64(const void*, kw::Int64) override { return 0; }
  kw::Int64 Seek64(kw::Int64 Offset, kw::Word Origin) override {
    FPos = Origin == kw::soFromBeginning ? Offset : Origin == kw::soFromCurrent ? FPos + Offset : FSize + Offset;
    return FPos;
  }

private:
  kw::Int64 FSize;
  kw::Int64 FPos = 0;
  uint32_t FSectorSize;
  bool FZeros;
};

// What one call of the adapter's RecognizeSector saw.
struct TSeenSector {
  kw::TSector Sector;            // the argument
  kw::TSector DiskStreamSector;  // the context's
  kw::Integer DataSizeInSectors;
  std::vector<uint8_t> First;     // the sector's bytes
  std::vector<uint8_t> Last;      // the last valid sector of the look-ahead
};

// Shared state of the recording adapter class; one scan at a time.
struct TRecorder {
  std::vector<TSeenSector> Seen;
  bool KeepBytes = true;
  // Called for every sector; answers whether the adapter recognises it (it may add items to the lists).
  std::function<bool(kw::TScanResult& Owner, kw::TSector Sector, const uint8_t* Data)> OnSector;
  // The volume it claims: none when empty, else IsYourPartition answers true and FileSystemScan returns Used.
  bool Claims = false;
  bool ScanSucceeds = true;
  kw::TRunList Used;
  bool CancelInQuickScan = false;
  kw::Int64 SectorsCntSeen = -1;
  kw::Integer BufferSizeSeen = -1;
  std::atomic<kw::Cardinal> Counter{0};
  std::atomic<int> Alive{0};
};

inline TRecorder& Recorder() {
  static TRecorder r;
  return r;
}

inline constexpr kw::Cardinal kTestAdapterId = 0x5E5E0001;
// What the test adapter answers when it reads a freed state; the sector counter never reaches it.
inline constexpr kw::Cardinal kTornCounter = 0xFFFFFFFFu;

class TRecordingAdapter : public kw::TCustomScanAdapter {
public:
  static const kw::TScanAdapterClassInfo Info;
  explicit TRecordingAdapter(kw::TScanResult& Owner) : TCustomScanAdapter(Owner) { ++Recorder().Alive; }
  ~TRecordingAdapter() override {
    --Recorder().Alive;
    for (auto& v : FValues) v = 0xDEAD;
  }
  const kw::TScanAdapterClassInfo& GetAdapterClass() const override { return Info; }
  std::string GetCounterName(kw::Integer) const override { return "Test sectors"; }
  kw::Integer GetCountersCount() const override { return 1; }
  // Reads its state in several steps, as a real adapter summing its lists might.
  kw::Cardinal GetCounterValue(kw::Integer Index) const override {
    if (Index != 0) return 0;
    kw::Cardinal sum = 0;
    for (const auto& v : FValues) {
      sum += v;
      std::this_thread::yield();
    }
    return sum == 0 ? Recorder().Counter.load() : kTornCounter;
  }
  std::string GetCounterXMLTag(kw::Integer) const override { return "TestSectors"; }
  void CreateScanResultSubnodes() override {}
  bool RecognizeSector(kw::TSector Sector, kw::Cardinal BytesPerSector, kw::TRecognitionContextData& C) override {
    TRecorder& r = Recorder();
    ++r.Counter;
    TSeenSector s{Sector, C.DiskStreamSector, C.DataSizeInSectors, {}, {}};
    if (r.KeepBytes) {
      s.First.assign(C.pData, C.pData + BytesPerSector);
      const uint8_t* last = C.pData + size_t(C.DataSizeInSectors - 1) * BytesPerSector;
      s.Last.assign(last, last + BytesPerSector);
    }
    r.Seen.push_back(std::move(s));
    return r.OnSector ? r.OnSector(*FOwner, Sector, C.pData) : false;
  }
  bool FileSystemScan(kw::TStream64&, kw::Int64 SectorsCnt, kw::Integer, kw::Byte*, kw::Integer BufferSize,
                      const kw::TEngineProgress&, const kw::TOnGotRunListEvent&, bool* Cancel,
                      kw::TRunList& UsedSpace) override {
    TRecorder& r = Recorder();
    r.SectorsCntSeen = SectorsCnt;
    r.BufferSizeSeen = BufferSize;
    new kw::TSL_AdapterQuickScanInfo(FOwner);
    if (r.CancelInQuickScan) *Cancel = true;
    kw::TSpaceCollector collector;
    collector.AddRunList(r.Used);
    collector.GetSpace(UsedSpace);
    return r.ScanSucceeds;
  }

private:
  kw::Cardinal FValues[16] = {};
};

inline const kw::TScanAdapterClassInfo TRecordingAdapter::Info = {
    "TRecordingAdapter", kTestAdapterId,
    [](kw::TScanResult& Owner) -> std::unique_ptr<kw::TCustomScanAdapter> {
      return std::make_unique<TRecordingAdapter>(Owner);
    },
    [](kw::TStream64&, kw::Cardinal, kw::TSector, kw::TSector, bool, std::u16string&, std::u16string&) {
      return Recorder().Claims;
    }};

// A fresh recorder for one test.
inline TRecorder& ResetRecorder() {
  TRecorder& r = Recorder();
  r.Seen.clear();
  r.KeepBytes = true;
  r.OnSector = nullptr;
  r.Claims = false;
  r.ScanSucceeds = true;
  r.Used.clear();
  r.CancelInQuickScan = false;
  r.SectorsCntSeen = -1;
  r.BufferSizeSeen = -1;
  r.Counter = 0;
  return r;
}

// One progress report.
struct TReport {
  kw::Integer Code;
  kw::Int64 Total, Position;
  std::u16string Text;
};

// Little-endian bytes of a hand-made payload.
class TBytes {
public:
  TBytes& U8(uint8_t V) { return Put(V, 1); }
  TBytes& U32(uint32_t V) { return Put(V, 4); }
  TBytes& Raw(const std::string& S) {
    FData.insert(FData.end(), S.begin(), S.end());
    return *this;
  }
  TBytes& Str(const std::string& S) { return U32(uint32_t(S.size())).Raw(S); }
  const std::vector<uint8_t>& Data() const { return FData; }

private:
  TBytes& Put(uint64_t V, int N) {
    for (int i = 0; i < N; ++i) FData.push_back(uint8_t(V >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> FData;
};

}  // namespace kwtest
