// The recovery job with the real server link: the engine client signs in through the session client to a
// loopback server that speaks the frames, confirms the client connect with a session id, answers the
// weights request with both tables and records the positions the job reports; a whole job with the server
// exchanges uploads its session parts and To Save List and saves what the server's save log asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine/jobs/KWClientThreadExchanges.h"
#include "jobs/SaverTestSupport.h"
#include "net/KWCommonClientConnection.h"
#include "tests/common/Require.h"
#include "tests/jobs/JobTestSupport.h"
#include "tests/net/PacketPeer.h"

using namespace kwjobtest;

TEST(RecoveryJobWire, PositionsAndWeightsTravelOverTheSession) {
  std::mutex M;
  std::vector<Integer> Positions;
  std::vector<kw::Cardinal> ClientTypes;
  std::atomic<int> WeightRequests{0};
  kwtest::TLoopbackServer Server([&](int Fd) {
    kwtest::TPacketPeer P(Fd);
    kwtest::TFrame Hello, F;
    kw::net::TKWAuthenticationPacket A;
    if (!P.AnswerHello(Hello) || !P.AnswerSignIn(A)) return;
    while (P.Read(F)) {
      std::lock_guard L(M);
      if (F.Type() == PACKET_CLIENT_CONNECT && F.Payload.size() >= 12) {
        kw::Cardinal Type;
        std::memcpy(&Type, F.Payload.data(), 4);
        ClientTypes.push_back(Type);
        (void)P.Send(PACKET_CLIENT_CONNECT, {0x67, 0x12, 0, 0});  // session 4711
      } else if (F.Type() == PACKET_GET_WEIGHTS) {
        ++WeightRequests;
        (void)P.Send(PACKET_LOGICAL_WEIGHTS, {LOGICAL_NNF.begin(), LOGICAL_NNF.end()});
        (void)P.Send(PACKET_PHYSICAL_WEIGHTS, {PHYSICAL_NNF.begin(), PHYSICAL_NNF.end()});
      } else if (F.Type() == PACKET_JOB_POSITION && F.Payload.size() == 4) {
        int32_t V;
        std::memcpy(&V, F.Payload.data(), 4);
        Positions.push_back(V);
      }
    }
  });
  TTestDispatcher D;
  kw::net::TKWCommonClientConnection Conn(D);
  Conn.SetHost("127.0.0.1");
  Conn.SetPort(Server.Port());
  Conn.SetAutoProxy(false);
  Conn.Open();
  ASSERT_TRUE(D.RunUntil([&] { return Conn.GetAuthenticated(); }, 20000));

  const fs::path Folder = SessionFolder("wire");
  auto C = std::make_unique<TKWClient>(D, &Conn);
  C->SetJobExchanges(std::make_shared<TFakeExchanges>());
  THeadlessDriver Pages(*C, D);
  ASSERT_TRUE(C->StartSession(Folder.string() + "/"));
  ASSERT_TRUE(Pages.ChooseDevice(JobVolumeDevice(), 1));
  ASSERT_TRUE(Pages.WaitPage(jpFilesPage));
  EXPECT_EQ(C->GetSessionId(), 4711);
  EXPECT_TRUE(Conn.GetClientConnected());
  EXPECT_EQ(WeightRequests.load(), 1);
  ASSERT_TRUE(D.RunUntil([&] {
    std::lock_guard L(M);
    return !Positions.empty() && Positions.back() == jpFilesPage;
  }, 20000));
  {
    std::lock_guard L(M);
    EXPECT_EQ(ClientTypes, std::vector<kw::Cardinal>{1});
    EXPECT_GE(Positions.size(), Pages.Positions.size() - 1) << "every position after the connection";
  }
  C->StopThread();
  C.reset();
  Conn.Close();
}

namespace {

using kwtest::Bytes;

// What one stream of the job carried over the wire: the start's kind and info, each data packet's size and
// flags, the bytes, and whether the end came.
struct TWireStream {
  Integer Kind = 0;
  Bytes Info, Data;
  std::vector<size_t> Chunks;
  std::vector<kw::Word> Flags;
  bool Ended = false;
  Integer AtPosition = 0;  // the last job position the link carried before the start
};

// The server of a whole job: confirms the client connect, answers the weights request, records positions and
// streams, and answers the save-log reply stream's start with the obvious save log of the last To Save List,
// its bytes cut into stream packets of 1, 2, 3, 4 and 5 bytes so that records break at every place.
class TJobWirePeer {
public:
  static constexpr kw::Cardinal LOG_STREAM = 500;

  void Serve(int Fd) {
    kwtest::TPacketPeer P(Fd);
    kwtest::TFrame Hello, F;
    kw::net::TKWAuthenticationPacket A;
    if (!P.AnswerHello(Hello) || !P.AnswerSignIn(A)) return;
    while (P.Read(F)) {
      std::lock_guard L(M);
      const Bytes& D = F.Payload;
      kw::Cardinal Id = 0;
      if (D.size() >= 4) std::memcpy(&Id, D.data(), 4);
      if (F.Type() == PACKET_CLIENT_CONNECT) {
        (void)P.Send(PACKET_CLIENT_CONNECT, {0x67, 0x12, 0, 0});
      } else if (F.Type() == PACKET_GET_WEIGHTS) {
        ++WeightRequests;
        (void)P.Send(PACKET_LOGICAL_WEIGHTS, {LOGICAL_NNF.begin(), LOGICAL_NNF.end()});
        (void)P.Send(PACKET_PHYSICAL_WEIGHTS, {PHYSICAL_NNF.begin(), PHYSICAL_NNF.end()});
      } else if (F.Type() == PACKET_JOB_POSITION && D.size() == 4) {
        int32_t V;
        std::memcpy(&V, D.data(), 4);
        Positions.push_back(V);
      } else if (F.Type() == kw::net::PACKET_STREAM_START && D.size() >= 10) {
        kw::Word N;
        std::memcpy(&N, D.data() + 8, 2);
        if (D.size() != 10u + N || Streams.count(Id)) {
          Failures.push_back("bad stream start");
          continue;
        }
        TWireStream& S = Streams[Id];
        Order.push_back(Id);
        std::memcpy(&S.Kind, D.data() + 4, 4);
        S.AtPosition = Positions.empty() ? 0 : Positions.back();
        S.Info.assign(D.begin() + 10, D.end());
        if (S.Kind == STREAM_KIND_SAVE_LOG_REPLY && !SendSaveLog(P)) return;
      } else if (F.Type() == kw::net::PACKET_STREAM_DATA && D.size() > 4) {
        auto It = Streams.find(Id);
        if (It == Streams.end() || It->second.Ended) {
          Failures.push_back("data of an unknown or ended stream");
          continue;
        }
        It->second.Data.insert(It->second.Data.end(), D.begin() + 4, D.end());
        It->second.Chunks.push_back(D.size() - 4);
        It->second.Flags.push_back(F.Header.TypeWord);
      } else if (F.Type() == kw::net::PACKET_STREAM_END && D.size() == 4) {
        auto It = Streams.find(Id);
        if (It == Streams.end() || It->second.Ended) Failures.push_back("end of an unknown or ended stream");
        else It->second.Ended = true;
      }
    }
  }

  // The streams of one kind in the order they started (under M).
  std::vector<TWireStream*> OfKind(Integer Kind) {
    std::vector<TWireStream*> R;
    for (kw::Cardinal Id : Order)
      if (Streams[Id].Kind == Kind) R.push_back(&Streams[Id]);
    return R;
  }

  std::mutex M;
  std::vector<Integer> Positions;
  int WeightRequests = 0;
  std::map<kw::Cardinal, TWireStream> Streams;
  std::vector<kw::Cardinal> Order;
  std::vector<Byte> Commands;  // the save log sent
  std::vector<std::string> Failures;
  size_t LogPackets = 0;

private:
  bool SendSaveLog(kwtest::TPacketPeer& P) {
    const auto Lists = OfKind(STREAM_KIND_TOSAVE_LIST);
    if (Lists.size() != 1 || !Lists[0]->Ended) {
      Failures.push_back("the save log was asked for without one whole list");
      return false;
    }
    Commands = kwtest::ObviousSaveLog(kwtest::DecodeToSaveList(Lists[0]->Data, false).Items);
    Bytes Log;
    for (size_t i = 0; i < Commands.size(); ++i) {
      TSaveLogRecord R{};
      R.Command = Commands[i];
      R.ServerValue = Int64(i) * 1000003;  // values of every size, echoed in the replies
      Byte Rec[SAVE_LOG_RECORD_MAX_PACKED];
      Log.insert(Log.end(), Rec, Rec + PackSaveLogRecord(R, Rec));
    }
    auto Le = [](Bytes& B, uint64_t V, int N) {
      for (int i = 0; i < N; ++i) B.push_back(Byte(V >> (8 * i)));
    };
    Bytes Start;
    Le(Start, LOG_STREAM, 4);
    Le(Start, STREAM_KIND_SAVE_LOG, 4);
    Le(Start, 12, 2);
    Le(Start, 12345, 8);  // bytes to save
    Le(Start, 7, 4);      // files to save
    if (!P.Send(kw::net::PACKET_STREAM_START, Start)) return false;
    size_t At = 0;
    for (size_t N = 1; At < Log.size(); N = N % 5 + 1) {
      const size_t K = std::min(N, Log.size() - At);
      Bytes Chunk;
      Le(Chunk, LOG_STREAM, 4);
      Chunk.insert(Chunk.end(), Log.begin() + long(At), Log.begin() + long(At + K));
      if (!P.Send(kw::net::PACKET_STREAM_DATA, Chunk)) return false;
      ++LogPackets;
      At += K;
    }
    Bytes End;
    Le(End, LOG_STREAM, 4);
    return P.Send(kw::net::PACKET_STREAM_END, End);
  }
};

uint32_t Le32(const Byte* P) { return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24; }

}  // namespace

// A whole job over the session: the four session parts at their upload positions, the To Save List, and a
// saving that follows the server's save log, cut into stream packets at awkward places, to a local folder.
TEST(RecoveryJobWire, WholeJobUploadsListsAndSavesOverTheSession) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "mkntfs", "ntfscp", "sfdisk", "/usr/bin/python3");
  TJobWirePeer Peer;
  kwtest::TLoopbackServer Server([&](int Fd) { Peer.Serve(Fd); });
  TTestDispatcher D;
  kw::net::TKWCommonClientConnection Conn(D);
  Conn.SetHost("127.0.0.1");
  Conn.SetPort(Server.Port());
  Conn.SetAutoProxy(false);
  Conn.Open();
  ASSERT_TRUE(D.RunUntil([&] { return Conn.GetAuthenticated(); }, 20000));

  const fs::path Folder = SessionFolder("wire-whole");
  kwtest::TempDir Target("kw-wire-target");
  auto C = std::make_unique<TKWClient>(D, &Conn);
  auto X = std::make_shared<TKWServerExchanges>();
  C->SetJobExchanges(X);
  THeadlessDriver Pages(*C, D);
  // A failed check leaves early: the job stops before the pages it reports to go.
  struct TStopJob {
    std::unique_ptr<TKWClient>& C;
    ~TStopJob() {
      if (C) C->StopThread();
    }
  } Stop{C};
  ASSERT_TRUE(C->StartSession(Folder.string() + "/"));
  ASSERT_TRUE(Pages.ChooseDevice(JobDisk(), 0));
  ASSERT_TRUE(D.RunUntil([&] { return Pages.WaitingAt == jpPartitionsPage || Pages.WaitingAt == jpFilesPage; }, 180000));
  if (Pages.WaitingAt == jpPartitionsPage) Pages.AcceptPartitions();
  ASSERT_TRUE(Pages.WaitPage(jpFilesPage));
  TEngine& E = *C->GetEngine();
  // A session part is whole on the wire once its stream ended: the job waits for each packet to leave only.
  auto PartsEnded = [&] {
    std::lock_guard L(Peer.M);
    std::set<Integer> Ended;
    for (const TWireStream* S : Peer.OfKind(STREAM_KIND_SESSION_PART))
      if (S->Ended && S->Info.size() == 8) Ended.insert(Integer(Le32(&S->Info[4])));
    return Ended.size() == 4;
  };
  ASSERT_TRUE(D.RunUntil(PartsEnded, 20000)) << [&] {
    std::lock_guard L(Peer.M);
    std::string T = "positions " + Pages.PositionsText() + "; wire";
    for (const auto P : Peer.Positions) T += " " + std::to_string(P);
    for (const auto Id : Peer.Order)
      T += "; stream " + std::to_string(Peer.Streams[Id].Kind) + " " + std::to_string(Peer.Streams[Id].Data.size()) +
           (Peer.Streams[Id].Ended ? " ended" : "");
    return T;
  }();
  {
    std::lock_guard L(Peer.M);
    EXPECT_EQ(Peer.WeightRequests, 1);
    std::set<Integer> Seen;  // the devices go again after the image is added
    for (const TWireStream* S : Peer.OfKind(STREAM_KIND_SESSION_PART)) {
      ASSERT_EQ(S->Info.size(), 8u);
      const Integer Content = Integer(Le32(&S->Info[0])), Part = Integer(Le32(&S->Info[4]));
      SCOPED_TRACE(Part);
      Seen.insert(Part);
      static constexpr Integer UploadAt[] = {0, jpUploadDevices, jpUploadScanResult, jpUploadPartitions, jpUploadFiles};
      EXPECT_EQ(S->AtPosition, UploadAt[Part]);
      EXPECT_TRUE(S->Ended);
      EXPECT_EQ(Content, Part == 1 || Part == 3 ? 1 : 2);
      const Bytes& B = S->Data;
      ASSERT_GE(B.size(), 11u);
      EXPECT_EQ(B[0], 0);
      EXPECT_EQ(B[1], Content);
      EXPECT_EQ(B[2], 1);
      EXPECT_EQ(Le32(&B[3]), B.size() - 11);
      // One stream packet per chunk of the body, never recompressed by the link.
      for (size_t i = 0; i + 1 < S->Chunks.size(); ++i) EXPECT_EQ(S->Chunks[i], size_t(SESSION_PART_CHUNK));
      EXPECT_LE(S->Chunks.back(), size_t(SESSION_PART_CHUNK));
      for (kw::Word W : S->Flags) EXPECT_EQ(W & kw::net::PACKET_FLAG_COMPRESSED, 0);
      const Bytes Data = kwtest::ZlibInflate(Bytes(B.begin() + 11, B.end()));
      EXPECT_EQ(Le32(&B[7]), Data.size());
      if (Content == 1) {
        TMemoryStream M(Data);
        TStaticReader R(M);
        const auto Tree = R.Read();
        ASSERT_NE(Tree, nullptr);
        EXPECT_EQ(&Tree->GetStaticClass(), Part == 1 ? &E.Drives()->GetStaticClass() : &E.Partitions()->GetStaticClass());
      } else {
        TStaticReport Report;
        (Part == 2 ? static_cast<TStaticLeaf&>(*E.ScanResult()) : static_cast<TStaticLeaf&>(*E.Files())).WriteReport(Report);
        TMemoryStream Text;
        Report.SaveToStream(Text);
        EXPECT_TRUE(Data == Text.Data());
      }
    }
    EXPECT_EQ(Seen, (std::set<Integer>{1, 2, 3, 4}));
  }

  // Every file chosen; the list goes at its position and the peer decodes it as the server does.
  for (TSR_Volume* V : E.Files()->Volumes())
    for (Integer i = 0; i < V->ChildrensCount(); ++i)
      if (auto* F = dynamic_cast<TST_Folder*>(V->Childrens(i))) F->ChangeSelection(true, false);
  const std::vector<TToSaveListItem> Want = kwtest::ToSaveItems(*E.Files());
  C->ProceedToSaving();
  ASSERT_TRUE(Pages.WaitPage(jpSaveTargetPage));
  ASSERT_TRUE(D.RunUntil([&] {
    std::lock_guard L(Peer.M);
    const auto Lists = Peer.OfKind(STREAM_KIND_TOSAVE_LIST);
    return Lists.size() == 1 && Lists[0]->Ended;
  }, 20000));
  {
    std::lock_guard L(Peer.M);
    const TWireStream& S = *Peer.OfKind(STREAM_KIND_TOSAVE_LIST)[0];
    ASSERT_EQ(S.Info.size(), 51u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&S.Info[1]), 38), GuidText(E.Files()->FilesId()));
    Int64 Size;
    std::memcpy(&Size, &S.Info[43], 8);
    EXPECT_EQ(Size, E.Files()->GetCFilesSize());
    const kwtest::TDecodedToSaveList List = kwtest::DecodeToSaveList(S.Data);
    EXPECT_EQ(List.FilesId, E.Files()->FilesId());
    ASSERT_EQ(List.Items.size(), Want.size());
    for (size_t i = 0; i < Want.size(); ++i) {
      EXPECT_EQ(List.Items[i].Kind, Want[i].Kind);
      EXPECT_TRUE(List.Items[i].Name == Want[i].Name);
      EXPECT_EQ(List.Items[i].Size, Want[i].Size);
    }
    EXPECT_EQ(S.AtPosition, jpSendToSaveList);
  }

  C->StartSaving(true, true, false, sdDisk, Target.Path().string());
  ASSERT_TRUE(Pages.WaitPage(jpDonePage)) << X->LastError();
  EXPECT_TRUE(Pages.Errors.empty());
  ASSERT_TRUE(D.RunUntil([&] {
    std::lock_guard L(Peer.M);
    const auto Replies = Peer.OfKind(STREAM_KIND_SAVE_LOG_REPLY);
    return Replies.size() == 1 && Replies[0]->Ended;
  }, 20000));
  {
    std::lock_guard L(Peer.M);
    EXPECT_TRUE(Peer.Failures.empty()) << Peer.Failures.front();
    const TWireStream& R = *Peer.OfKind(STREAM_KIND_SAVE_LOG_REPLY)[0];
    EXPECT_EQ(R.AtPosition, jpSaving);
    EXPECT_GT(Peer.LogPackets, Peer.Commands.size()) << "records cut across packets";
    ASSERT_EQ(R.Info.size(), 44u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&R.Info[1]), 38), GuidText(E.Files()->FilesId()));
    EXPECT_EQ(R.Info[43], 1) << "skip saved";
    bool Whole = false;
    const std::vector<TSaveLogRecord> Got = kwtest::DecodeSaveLog(R.Data, Whole);
    ASSERT_TRUE(Whole);
    ASSERT_EQ(Got.size(), Peer.Commands.size());
    for (size_t i = 0; i < Got.size(); ++i) {
      EXPECT_EQ(Got[i].Command, Peer.Commands[i]) << i;
      EXPECT_EQ(Got[i].Result, SLR_DONE) << i;
      EXPECT_EQ(Int64(Got[i].ServerValue), Int64(i) * 1000003) << i;
    }
  }
  // Every position of the job went over the link, in order.
  EXPECT_TRUE(D.RunUntil([&] {
    std::lock_guard L(Peer.M);
    return Peer.Positions == Pages.Positions;
  }, 20000)) << Pages.PositionsText();
  EXPECT_EQ(X->SavingInfo().GetTotalSizeToSave(), 12345);
  EXPECT_EQ(X->SavingInfo().GetTotalFilesToSave(), 7);

  // The saved files against the originals the disk was made from.
  const auto Saved = kwtest::SavedTree(Target.Path());
  auto Find = [&](const std::string& Tail) -> const std::string* {
    for (const auto& [P, B] : Saved)
      if (P.ends_with(Tail)) return &B;
    return nullptr;
  };
  std::string Numbers, Odd;
  for (int i = 1; i <= 30000; ++i) Numbers += std::to_string(i) + "\n";
  for (int i = 5; i <= 90000; i += 7) Odd += std::to_string(i) + "\n";
  const std::pair<const char*, const std::string*> Files[] = {
      {"/DOCS/NUMBERS.TXT", &Numbers}, {"/DOCS/OLD/ODD.TXT", &Odd}, {"/numbers.txt", &Numbers}};
  for (const auto& [Tail, Original] : Files) {
    ASSERT_NE(Find(Tail), nullptr) << Tail;
    EXPECT_TRUE(*Find(Tail) == *Original) << Tail;
  }
  ASSERT_NE(Find("/NOTE.TXT"), nullptr);
  EXPECT_EQ(*Find("/NOTE.TXT"), "short note\n");
  ASSERT_NE(Find("/note.txt"), nullptr);
  EXPECT_EQ(*Find("/note.txt"), "short note\n");
  C->StopThread();
  C.reset();
  Conn.Close();
}
