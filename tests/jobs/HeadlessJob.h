// The recovery job without a user interface or a server: a main-thread loop on the calling thread, a
// connection that records what the client sends and answers as a server would, saving that only says it is
// done, and a driver that plays the pages through the client's operations and records the job's events.
// Used by the job tests and the job benchmark.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/TestDispatcher.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/jobs/KWClient.h"
#include "engine/partitions/KWNeuralNet.h"

namespace kwjobtest {

using namespace kw;

// ---- main thread ----------------------------------------------------------------------------------------

using kwtest::TTestDispatcher;

// ---- server -----------------------------------------------------------------------------------------------

class TRecordingOutStream : public TOutStream {
public:
  Integer Write(const void* Buffer, Integer Count) override {
    Bytes.insert(Bytes.end(), static_cast<const Byte*>(Buffer), static_cast<const Byte*>(Buffer) + Count);
    return Count;
  }
  bool FlushBuffers() override { return true; }
  std::vector<Byte> Bytes;
};

// Answers on a receiver thread of its own, as the real link does.
class TFakeConnection : public TKWClientConnection {
public:
  explicit TFakeConnection(bool SignedIn) : FAuthenticated(SignedIn) {
    FReceiver = std::thread([this] { Receive(); });
  }
  ~TFakeConnection() override {
    {
      std::lock_guard<std::mutex> L(FQueueLock);
      FStop = true;
      FQueueChanged.notify_all();
    }
    FReceiver.join();
  }

  bool GetAuthenticated() const override { return FAuthenticated; }
  bool GetClientConnected() const override { return FConnected; }
  bool PostPacket(std::unique_ptr<TKWPacket> Packet) override {
    if (!FConnected) return false;
    const Word Type = Packet->Type;
    {
      std::lock_guard<std::mutex> L(FSentLock);
      FSent.push_back(*Packet);
    }
    if (Type == PACKET_GET_WEIGHTS && AnswerWeights)
      Later([](TCustomKWClient& C) {
        // The logical table first: the job goes on only once both are there.
        TKWPacket Logical{PACKET_LOGICAL_WEIGHTS, {LOGICAL_NNF.begin(), LOGICAL_NNF.end()}};
        C.Connection_ProcessPacket(Logical);
        TKWPacket Physical{PACKET_PHYSICAL_WEIGHTS, {PHYSICAL_NNF.begin(), PHYSICAL_NNF.end()}};
        C.Connection_ProcessPacket(Physical);
      });
    return true;
  }
  std::unique_ptr<TOutStream> CreateOutStream(bool, bool, Integer, const void*, Integer, Integer) override {
    if (!FConnected) return nullptr;
    return std::make_unique<TRecordingOutStream>();
  }
  bool SendClientConnect(Integer ClientType, const void* Data, Integer DataSize) override {
    if (!FAuthenticated) return false;
    {
      std::lock_guard<std::mutex> L(FSentLock);
      TKWPacket P{PACKET_CLIENT_CONNECT, {static_cast<const Byte*>(Data), static_cast<const Byte*>(Data) + DataSize}};
      FSent.push_back(P);
      ClientTypes.push_back(ClientType);
    }
    const int32_t Id = SessionIdToGive;
    Later([this, Id](TCustomKWClient& C) {
      FConnected = true;
      C.Connection_ClientConnected(&Id, 4);
    });
    return true;
  }
  void SendClientDisconnect() override {
    std::lock_guard<std::mutex> L(FSentLock);
    FSent.push_back({PACKET_CLIENT_DISCONNECT, {}});
    FConnected = false;
  }
  void SetClient(TCustomKWClient* Client) override {
    std::lock_guard<std::mutex> L(FClientLock);
    FClient = Client;
  }

  // The server drops the connection.
  void Drop() {
    FConnected = false;
    Later([](TCustomKWClient& C) { C.Connection_ClientDisconnected(); });
  }
  std::vector<TKWPacket> Sent() {
    std::lock_guard<std::mutex> L(FSentLock);
    return FSent;
  }
  // The positions the client reported in packet 129.
  std::vector<Integer> ReportedPositions() {
    std::vector<Integer> R;
    for (const auto& P : Sent())
      if (P.Type == PACKET_JOB_POSITION && P.Data.size() == 4) {
        int32_t V = 0;
        std::memcpy(&V, P.Data.data(), 4);
        R.push_back(V);
      }
    return R;
  }
  size_t CountOf(Word Type) {
    size_t N = 0;
    for (const auto& P : Sent()) N += P.Type == Type;
    return N;
  }

  bool AnswerWeights = true;
  Integer SessionIdToGive = 4711;
  std::vector<Integer> ClientTypes;

protected:
  // Runs Call on the receiver thread with the attached client.
  void Later(std::function<void(TCustomKWClient&)> Call) {
    std::lock_guard<std::mutex> L(FQueueLock);
    FQueue.push_back(std::move(Call));
    FQueueChanged.notify_all();
  }

private:
  void Receive() {
    for (;;) {
      std::function<void(TCustomKWClient&)> Call;
      {
        std::unique_lock<std::mutex> L(FQueueLock);
        FQueueChanged.wait(L, [&] { return FStop || !FQueue.empty(); });
        if (FStop) return;
        Call = std::move(FQueue.front());
        FQueue.pop_front();
      }
      std::lock_guard<std::mutex> L(FClientLock);
      if (FClient) Call(*FClient);
    }
  }

  std::atomic<bool> FAuthenticated;
  std::atomic<bool> FConnected{false};
  std::mutex FSentLock;
  std::vector<TKWPacket> FSent;
  std::mutex FClientLock;
  TCustomKWClient* FClient = nullptr;
  std::mutex FQueueLock;
  std::condition_variable FQueueChanged;
  std::deque<std::function<void(TCustomKWClient&)>> FQueue;
  bool FStop = false;
  std::thread FReceiver;
};

// The saving layers' stand-in: every exchange succeeds at once.
class TFakeExchanges : public TKWJobExchanges {
public:
  TErrorCode UploadPart(TKWClientThread&, Integer Part) override {
    std::lock_guard<std::mutex> L(FLock);
    Parts.push_back(Part);
    if (Part != LoseConnectionAt) return 0;
    if (OnLost) OnLost();
    return ERROR_CONNECTION_LOST;
  }
  TOutcome SendToSaveList(TKWClientThread&) override {
    ++Lists;
    return TOutcome::Done;
  }
  TOutcome SaveFiles(TKWClientThread& Job) override {
    Target = Job.SaveTarget().Target;
    ++Saves;
    return TOutcome::Done;
  }
  std::vector<Integer> UploadedParts() {
    std::lock_guard<std::mutex> L(FLock);
    return Parts;
  }
  std::atomic<int> Lists{0}, Saves{0};
  std::string Target;
  // The connection drops while this part is sent.
  Integer LoseConnectionAt = 0;
  std::function<void()> OnLost;

private:
  std::mutex FLock;
  std::vector<Integer> Parts;
};

// ---- pages ----------------------------------------------------------------------------------------------

struct TProgressReport {
  Integer Step;
  Int64 Max, Position;
};

class THeadlessDriver {
public:
  THeadlessDriver(TKWClient& Client, TTestDispatcher& Dispatcher) : C(Client), D(Dispatcher) {
    C.EnumOptions.DiscoverDrives = false;  // only the images the pages add
    C.OnNewJobPosition = [this](TKWClient*, Integer P) { Positions.push_back(P); };
    C.OnError = [this](TKWClient*, Integer E) { Errors.push_back(E); };
    C.OnSessionStarted = [this](TKWClient*) { ++Started; };
    C.OnSessionClosed = [this](TKWClient*) { ++Closed; };
    C.OnNeedConnection = [this](TKWClient*) { ++NeedConnection; };
    C.OnEngineAvalable = [this](TKWClient*, Integer P, TEngine*) { WaitingAt = P; };
    C.OnEngineIsNotAvalable = [this](TKWClient*, Integer, TEngine*) { WaitingAt = 0; };
    C.OnProgress = [this](TKWClient*, Integer Step, Int64 Max, Int64 Position, const std::u16string&) {
      Progress.push_back({Step, Max, Position});
      if (OnProgress) OnProgress(Step, Max, Position);
    };
  }

  // The job waits at page P.
  bool WaitPage(Integer P, int TimeoutMs = 180000) {
    const bool Ok = D.RunUntil([&] { return WaitingAt == P; }, TimeoutMs);
    if (!Ok) std::fprintf(stderr, "the job never waited at page %d; positions %s\n", int(P), PositionsText().c_str());
    return Ok;
  }
  bool WaitClosed(int TimeoutMs = 60000) {
    return D.RunUntil([&] { return Closed > 0 && !C.HasJob(); }, TimeoutMs);
  }
  bool WaitNeedConnection(int TimeoutMs = 60000) {
    const int Before = NeedConnection;
    return D.RunUntil([&] { return NeedConnection > Before; }, TimeoutMs);
  }

  // At the devices page: the image joins the device list (the list is enumerated again), then the recovery
  // starts on it, or on the volume of its table that starts at VolumeStart when one is given.
  bool ChooseDevice(const std::string& Image, Byte Mode, Int64 VolumeStart = -1) {
    return ChooseDeviceNamed(TRawDiskImageReader::DeviceNameFor(Image), Mode, VolumeStart);
  }
  // The same for a device Name as the list names it (an image behind a reader of the test's own).
  bool ChooseDeviceNamed(const std::string& Name, Byte Mode, Int64 VolumeStart = -1) {
    if (!WaitPage(jpDevicesPage)) return false;
    if (DeviceIndex(Name) < 0) {
      C.GetEngine()->Drives()->AddDiskImage(Name, false);
      C.GoBack();
      WaitingAt = 0;  // the answer is given; the next wait is a new one
      if (!WaitPage(jpDevicesPage)) return false;
    }
    const Integer Index = VolumeStart < 0 ? DeviceIndex(Name) : VolumeIndex(DeviceIndex(Name), VolumeStart);
    if (Index < 0) std::fprintf(stderr, "the image or its volume is not in the device list\n");
    if (BeforeStart) BeforeStart(*C.GetEngine());
    C.StartRecovery(Index, Mode, {}, {});
    WaitingAt = 0;
    return Index >= 0;
  }
  // At the partitions page: every partition checked, then the files.
  void AcceptPartitions() {
    if (auto* List = C.GetEngine()->Partitions()->PartitionsList())
      for (Integer i = 0; i < List->ChildrensCount(); ++i) List->GetPartitions(i)->SetSelected(true);
    C.ShowFiles();
    WaitingAt = 0;
  }

  Integer DeviceIndex(const std::string& Name) const {
    TDrives* Drives = C.GetEngine()->Drives();
    for (Integer i = 0; i < Drives->GetCount(); ++i)
      if (auto* Image = dynamic_cast<TST_DiskImage*>(Drives->GetItem(i)))
        if (Image->FMainFile == Name) return i;
    return -1;
  }
  Integer VolumeIndex(Integer Disk, Int64 Start) const {
    TDrives* Drives = C.GetEngine()->Drives();
    for (Integer i = 0; Disk >= 0 && i < Drives->GetCount(); ++i)
      if (auto* V = Drives->GetItemType(i) == INDEX_SIMPLE ? dynamic_cast<TSL_SimpleVolume*>(Drives->GetItem(i)) : nullptr)
        if (Drives->GetItemParent(i) == Disk && V->VolumeStart == Start) return i;
    return -1;
  }
  bool Visited(Integer P) const { return std::find(Positions.begin(), Positions.end(), P) != Positions.end(); }
  std::string PositionsText() const {
    std::string S;
    for (Integer P : Positions) S += std::to_string(P) + " ";
    return S;
  }

  TKWClient& C;
  TTestDispatcher& D;
  std::vector<Integer> Positions, Errors;
  std::vector<TProgressReport> Progress;
  std::function<void(Integer Step, Int64 Max, Int64 Position)> OnProgress;
  std::function<void(TEngine&)> BeforeStart;
  Integer WaitingAt = 0;
  int Started = 0, Closed = 0, NeedConnection = 0;
};

}  // namespace kwjobtest
