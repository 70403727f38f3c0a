// The job's exchanges with the server byte for byte: bodies sent in chunks of 8,178 bytes, the GUID field
// zero-filled after its text, the session parts and the To Save List inflated by python3's zlib and checked
// against their layouts, and a whole saving driven by a test peer that answers the list with the obvious save
// log cut into packets at awkward places, the replies read back record by record.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "jobs/SaverTestSupport.h"
#include "engine/jobs/KWClientThreadExchanges.h"
#include "tests/common/Require.h"
#include "tests/jobs/JobTestSupport.h"

using namespace kw;
using namespace kwjobtest;

namespace {

// Records each write's size; refuses from a given write on.
class TChunkOut : public TOutStream {
public:
  Integer Write(const void* Buffer, Integer Count) override {
    if (RefuseAt >= 0 && Integer(Writes.size()) >= RefuseAt) return 0;
    Writes.push_back(Count);
    Bytes.insert(Bytes.end(), static_cast<const Byte*>(Buffer), static_cast<const Byte*>(Buffer) + Count);
    return Count;
  }
  bool FlushBuffers() override { return true; }
  std::vector<Integer> Writes;
  std::vector<Byte> Bytes;
  Integer RefuseAt = -1;
};

// What one out stream carried.
struct TCaptured {
  Integer Kind = 0;
  bool DoNotCompress = false;
  Integer BufferSize = 0;
  std::vector<Byte> Info, Bytes;
  std::vector<Integer> Writes;
  std::atomic<bool> Ended{false};
};

// With Refuse, a link that takes no byte while the session still reads as connected.
class TCaptureOut : public TOutStream {
public:
  explicit TCaptureOut(std::shared_ptr<TCaptured> C, bool Refuse = false) : FC(std::move(C)), FRefuse(Refuse) {}
  ~TCaptureOut() override { FC->Ended = true; }
  Integer Write(const void* Buffer, Integer Count) override {
    if (FRefuse) return 0;
    FC->Writes.push_back(Count);
    FC->Bytes.insert(FC->Bytes.end(), static_cast<const Byte*>(Buffer), static_cast<const Byte*>(Buffer) + Count);
    return Count;
  }
  bool FlushBuffers() override { return !FRefuse; }

private:
  std::shared_ptr<TCaptured> FC;
  bool FRefuse;
};

// The fake server keeping every out stream; when the job opens its reply stream, the peer answers the To Save
// List it got with the obvious save log, in packets of 1, 2, 3 ... bytes.
class TPeerConnection : public TFakeConnection {
public:
  TPeerConnection() : TFakeConnection(true) {}
  ~TPeerConnection() override {
    if (FPeer.joinable()) FPeer.join();
  }
  std::unique_ptr<TOutStream> CreateOutStream(bool Wait, bool DoNotCompress, Integer BufferSize, const void* Info,
                                              Integer InfoSize, Integer Kind) override {
    if (!GetClientConnected()) return nullptr;
    EXPECT_TRUE(Wait);
    auto C = std::make_shared<TCaptured>();
    C->Kind = Kind;
    C->DoNotCompress = DoNotCompress;
    C->BufferSize = BufferSize;
    C->Info.assign(static_cast<const Byte*>(Info), static_cast<const Byte*>(Info) + InfoSize);
    {
      std::lock_guard<std::mutex> L(Lock);
      Streams.push_back(C);
    }
    if (Kind == STREAM_KIND_SAVE_LOG_REPLY) {
      if (DropFirstSaving && !Dropped) {
        // The link breaks as the saving starts: no save log comes.
        Dropped = true;
        Drop();
      } else {
        Answer();
      }
    }
    const bool Refuse = Kind == STREAM_KIND_SAVE_LOG_REPLY && RefuseFirstReplies && !Refused;
    if (Refuse) Refused = true;
    return std::make_unique<TCaptureOut>(C, Refuse);
  }
  std::vector<std::shared_ptr<TCaptured>> OfKind(Integer Kind) {
    std::lock_guard<std::mutex> L(Lock);
    std::vector<std::shared_ptr<TCaptured>> R;
    for (auto& S : Streams)
      if (S->Kind == Kind) R.push_back(S);
    return R;
  }

  TKWClient* Client = nullptr;
  bool DropFirstSaving = false;
  bool Dropped = false;
  bool RefuseFirstReplies = false;
  bool Refused = false;
  std::vector<Byte> Commands;  // the save log sent
  std::mutex Lock;
  std::vector<std::shared_ptr<TCaptured>> Streams;

private:
  void Answer() {
    const auto Lists = OfKind(STREAM_KIND_TOSAVE_LIST);
    ASSERT_FALSE(Lists.empty());
    Commands = kwtest::ObviousSaveLog(kwtest::DecodeToSaveList(Lists.back()->Bytes).Items);
    std::vector<Byte> Log;
    for (size_t i = 0; i < Commands.size(); ++i) {
      TSaveLogRecord R{};
      R.Command = Commands[i];
      R.ServerValue = Int64(i) * 1000003;  // values of every size, echoed in the replies
      Byte P[SAVE_LOG_RECORD_MAX_PACKED];
      Log.insert(Log.end(), P, P + PackSaveLogRecord(R, P));
    }
    if (FPeer.joinable()) FPeer.join();  // a saving started again is answered again
    FPeer = std::thread([this, Log] {
      const Int64 Size = 12345;
      const int32_t Files = 7;
      Byte Info[12];
      std::memcpy(Info, &Size, 8);
      std::memcpy(Info + 8, &Files, 4);
      EXPECT_EQ(Client->Connection_InStreamStart(77, STREAM_KIND_SAVE_LOG, 12, Info), 0);
      size_t at = 0;
      for (size_t n = 1; at < Log.size(); n = n % 5 + 1) {
        const size_t k = std::min(n, Log.size() - at);
        Client->Connection_InStreamRead(77, Log.data() + at, Integer(k));
        at += k;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      Client->Connection_InStreamClosed(77);
    });
  }
  std::thread FPeer;
};

std::vector<Byte> Inflated(const std::vector<Byte>& Body) {
  return kwtest::PythonInflate(std::vector<Byte>(Body.begin() + 11, Body.end()));
}

uint32_t Le32(const Byte* P) { return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24; }

}  // namespace

TEST(ServerExchanges, BodiesInChunks) {
  struct TCase {
    size_t Size;
    std::vector<Integer> Writes;
  };
  const std::vector<TCase> cases = {
      {8178, {8178}}, {8177, {8177}}, {8179, {8178, 1}}, {20000, {8178, 8178, 3644}}, {16356, {8178, 8178}}, {0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    std::vector<Byte> body(c.Size);
    for (size_t i = 0; i < c.Size; ++i) body[i] = Byte(i * 7);
    auto out = std::make_unique<TChunkOut>();
    TChunkOut* o = out.get();
    std::vector<std::pair<Int64, Int64>> reports;
    const TEngineProgress progress = [&](Integer Step, Int64 Total, Int64 Pos, const std::u16string&, bool&) {
      EXPECT_EQ(Step, 33);
      reports.emplace_back(Total, Pos);
    };
    std::vector<Integer> writes;
    std::vector<Byte> bytes;
    {
      // The stream is freed inside; keep what it saw.
      struct TKeep : TOutStream {
        TChunkOut* In;
        std::vector<Integer>* W;
        std::vector<Byte>* B;
        Integer Write(const void* P, Integer N) override { return In->Write(P, N); }
        bool FlushBuffers() override { return true; }
        ~TKeep() override {
          *W = In->Writes;
          *B = In->Bytes;
        }
      };
      auto keep = std::make_unique<TKeep>();
      keep->In = o;
      keep->W = &writes;
      keep->B = &bytes;
      EXPECT_TRUE(SendStream(std::move(keep), body, 33, progress));
    }
    EXPECT_EQ(writes, c.Writes);
    EXPECT_TRUE(bytes == body);
    const Int64 total = Int64(c.Size) + 1;
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front(), std::make_pair(total, Int64(0)));
    EXPECT_EQ(reports[reports.size() - 2], std::make_pair(total, total - 1));
    EXPECT_EQ(reports.back(), std::make_pair(total, total));
    EXPECT_EQ(reports.size(), 3 + c.Size / 8178);
  }
  // A refused chunk or a cancel fails the sending.
  auto refusing = std::make_unique<TChunkOut>();
  refusing->RefuseAt = 1;
  EXPECT_FALSE(SendStream(std::move(refusing), std::vector<Byte>(20000), 31, nullptr));
  const TEngineProgress cancel = [](Integer, Int64, Int64 Pos, const std::u16string&, bool& C) { C = Pos > 0; };
  EXPECT_FALSE(SendStream(std::make_unique<TChunkOut>(), std::vector<Byte>(20000), 31, cancel));
  EXPECT_FALSE(SendStream(std::make_unique<TChunkOut>(), std::vector<Byte>(20000), 31, nullptr, [] { return true; }));
}

TEST(ServerExchanges, GuidFieldAndSessionPartLayout) {
  KW_REQUIRE_TOOLS("/usr/bin/python3");
  const TGUID id{0x0123abcd, 0x4567, 0x89ef, {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};
  EXPECT_EQ(GuidText(id), "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
  // Stack bytes full of garbage first: the field must not carry them.
  TGuidField f;
  std::memset(&f, 0xAA, sizeof f);
  f = MakeGuidField(id);
  const Byte* b = reinterpret_cast<const Byte*>(&f);
  EXPECT_EQ(b[0], 38);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 1), 38), GuidText(id));
  for (size_t i = 39; i < sizeof f; ++i) EXPECT_EQ(b[i], 0) << i;

  std::vector<Byte> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = Byte((i * i) >> 3);
  const std::vector<Byte> body = SessionPartBody(2, data);
  EXPECT_EQ(body[0], 0);
  EXPECT_EQ(body[1], 2);
  EXPECT_EQ(body[2], 1);
  EXPECT_EQ(Le32(&body[3]), body.size() - 11);
  EXPECT_EQ(Le32(&body[7]), data.size());
  EXPECT_TRUE(Inflated(body) == data);
  EXPECT_EQ(Le32(&SessionPartBody(1, {})[7]), 0u);
}

// A whole job against the test peer: the session parts, the To Save List, and a saving that reaches the done
// page with every file of the disk in the chosen folder.
TEST(ServerExchanges, SessionPartsListAndSavingThroughTheJob) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "mkntfs", "ntfscp", "sfdisk", "/usr/bin/python3");
  TTestDispatcher D;
  TPeerConnection Server;
  auto C = std::make_unique<TKWClient>(D, &Server);
  Server.Client = C.get();
  auto X = std::make_shared<TKWServerExchanges>();
  C->SetJobExchanges(X);
  THeadlessDriver Pages(*C, D);
  const fs::path Folder = SessionFolder("exchanges");
  kwtest::TempDir Target("kw-exchanges-target");
  ASSERT_TRUE(C->StartSession(Folder.string() + "/"));
  ASSERT_TRUE(Pages.ChooseDevice(JobDisk(), 0));
  ASSERT_TRUE(D.RunUntil([&] { return Pages.WaitingAt == jpPartitionsPage || Pages.WaitingAt == jpFilesPage; }, 180000));
  if (Pages.WaitingAt == jpPartitionsPage) Pages.AcceptPartitions();
  ASSERT_TRUE(Pages.WaitPage(jpFilesPage));
  TEngine& E = *C->GetEngine();

  // The session parts: the info blocks, the body heads, the inflated data.
  const auto Parts = Server.OfKind(STREAM_KIND_SESSION_PART);
  std::map<Integer, std::shared_ptr<TCaptured>> ByPart;
  for (const auto& P : Parts) {
    ASSERT_EQ(P->Info.size(), 8u);
    EXPECT_TRUE(P->Ended);
    EXPECT_TRUE(P->DoNotCompress);
    EXPECT_EQ(P->BufferSize, 65535);
    const Integer Content = Integer(Le32(&P->Info[0])), Part = Integer(Le32(&P->Info[4]));
    EXPECT_EQ(Content, Part == 1 || Part == 3 ? 1 : 2);
    ByPart[Part] = P;
    const auto& B = P->Bytes;
    ASSERT_GE(B.size(), 11u);
    EXPECT_EQ(B[0], 0);
    EXPECT_EQ(B[1], Content);
    EXPECT_EQ(B[2], 1);
    EXPECT_EQ(Le32(&B[3]), B.size() - 11);
    const std::vector<Byte> Data = Inflated(B);
    EXPECT_EQ(Le32(&B[7]), Data.size());
    for (size_t i = 0; i + 1 < P->Writes.size(); ++i) EXPECT_EQ(P->Writes[i], SESSION_PART_CHUNK);
    EXPECT_LE(P->Writes.back(), SESSION_PART_CHUNK);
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
      EXPECT_TRUE(Data == Text.Data()) << "part " << Part;
    }
  }
  EXPECT_EQ(ByPart.size(), 4u);

  // Choose every file, then save.
  for (TSR_Volume* V : E.Files()->Volumes())
    for (Integer i = 0; i < V->ChildrensCount(); ++i)
      if (auto* F = dynamic_cast<TST_Folder*>(V->Childrens(i))) F->ChangeSelection(true, false);
  const std::vector<TToSaveListItem> Want = kwtest::ToSaveItems(*E.Files());
  C->ProceedToSaving();
  ASSERT_TRUE(Pages.WaitPage(jpSaveTargetPage));
  const auto Lists = Server.OfKind(STREAM_KIND_TOSAVE_LIST);
  ASSERT_EQ(Lists.size(), 1u);
  const auto& L = *Lists[0];
  ASSERT_EQ(L.Info.size(), 51u);
  EXPECT_EQ(L.BufferSize, 4086);
  EXPECT_EQ(L.Info[0], 38);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&L.Info[1]), 38), GuidText(E.Files()->FilesId()));
  for (size_t i = 39; i < 43; ++i) EXPECT_EQ(L.Info[i], 0) << i;
  Int64 Size;
  std::memcpy(&Size, &L.Info[43], 8);
  EXPECT_EQ(Size, E.Files()->GetCFilesSize());
  const kwtest::TDecodedToSaveList List = kwtest::DecodeToSaveList(L.Bytes);
  EXPECT_EQ(List.FilesId, E.Files()->FilesId());
  ASSERT_EQ(List.Items.size(), Want.size());
  for (size_t i = 0; i < Want.size(); ++i) {
    EXPECT_EQ(List.Items[i].Kind, Want[i].Kind);
    EXPECT_TRUE(List.Items[i].Name == Want[i].Name);
    EXPECT_EQ(List.Items[i].Size, Want[i].Size);
  }

  C->StartSaving(true, true, false, sdDisk, Target.Path().string());
  ASSERT_TRUE(Pages.WaitPage(jpDonePage)) << X->LastError();
  EXPECT_TRUE(Pages.Errors.empty());
  const auto Replies = Server.OfKind(STREAM_KIND_SAVE_LOG_REPLY);
  ASSERT_EQ(Replies.size(), 1u);
  const auto& R = *Replies[0];
  EXPECT_FALSE(R.DoNotCompress);
  EXPECT_EQ(R.BufferSize, 65536);
  ASSERT_EQ(R.Info.size(), 44u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&R.Info[1]), 38), GuidText(E.Files()->FilesId()));
  for (size_t i = 39; i < 43; ++i) EXPECT_EQ(R.Info[i], 0) << i;
  EXPECT_EQ(R.Info[43], 1) << "skip saved";
  bool Whole = false;
  const std::vector<TSaveLogRecord> Got = kwtest::DecodeSaveLog(R.Bytes, Whole);
  ASSERT_TRUE(Whole);
  ASSERT_EQ(Got.size(), Server.Commands.size());
  for (size_t i = 0; i < Got.size(); ++i) {
    EXPECT_EQ(Got[i].Command, Server.Commands[i]) << i;
    EXPECT_EQ(Got[i].Result, SLR_DONE) << i;
    EXPECT_EQ(Int64(Got[i].ServerValue), Int64(i) * 1000003) << i;
  }
  EXPECT_EQ(X->SavingInfo().GetTotalSizeToSave(), 12345);
  EXPECT_EQ(X->SavingInfo().GetTotalFilesToSave(), 7);

  // The files of the disk, against the commands that made them.
  const auto Saved = kwtest::SavedTree(Target.Path());
  auto Find = [&](const std::string& Tail) -> const std::string* {
    for (const auto& [P, B] : Saved)
      if (P.ends_with(Tail)) return &B;
    return nullptr;
  };
  std::string Numbers, Odd;
  for (int i = 1; i <= 30000; ++i) Numbers += std::to_string(i) + "\n";
  for (int i = 5; i <= 90000; i += 7) Odd += std::to_string(i) + "\n";
  ASSERT_NE(Find("/DOCS/NUMBERS.TXT"), nullptr);
  EXPECT_TRUE(*Find("/DOCS/NUMBERS.TXT") == Numbers);
  ASSERT_NE(Find("/DOCS/OLD/ODD.TXT"), nullptr);
  EXPECT_TRUE(*Find("/DOCS/OLD/ODD.TXT") == Odd);
  ASSERT_NE(Find("/numbers.txt"), nullptr);
  EXPECT_TRUE(*Find("/numbers.txt") == Numbers);
  ASSERT_NE(Find("/NOTE.TXT"), nullptr);
  EXPECT_EQ(*Find("/NOTE.TXT"), "short note\n");
  C->StopThread();
}

// A cancel while the To Save List is written abandons it: packet 134 goes to the server and the job stays at
// the files page; no save-target page, no error.
TEST(ServerExchanges, CancelDuringTheListSendsAbandon) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "/usr/bin/python3");
  TTestDispatcher D;
  TPeerConnection Server;
  auto C = std::make_unique<TKWClient>(D, &Server);
  Server.Client = C.get();
  C->SetJobExchanges(std::make_shared<TKWServerExchanges>());
  THeadlessDriver Pages(*C, D);
  const fs::path Folder = SessionFolder("exchanges-cancel");
  ASSERT_TRUE(C->StartSession(Folder.string() + "/"));
  ASSERT_TRUE(Pages.ChooseDevice(JobVolumeDevice(), 1));
  ASSERT_TRUE(Pages.WaitPage(jpFilesPage));
  for (TSR_Volume* V : C->GetEngine()->Files()->Volumes())
    for (Integer i = 0; i < V->ChildrensCount(); ++i)
      if (auto* F = dynamic_cast<TST_Folder*>(V->Childrens(i))) F->ChangeSelection(true, false);
  Pages.OnProgress = [&](Integer Step, Int64, Int64) {
    if (Step == EP_KW_PREPARING_TOSAVE_LIST_STEP) C->CancelJob();
  };
  Pages.WaitingAt = 0;
  C->ProceedToSaving();
  ASSERT_TRUE(Pages.WaitPage(jpFilesPage));
  EXPECT_EQ(Server.CountOf(PACKET_TOSAVE_LIST_ABANDONED), 1u);
  EXPECT_FALSE(Pages.Visited(jpSaveTargetPage));
  EXPECT_TRUE(Pages.Errors.empty());
  const auto Lists = Server.OfKind(STREAM_KIND_TOSAVE_LIST);
  ASSERT_EQ(Lists.size(), 1u);
  EXPECT_TRUE(Lists[0]->Ended);
  C->StopThread();
}

// A job on the test disk saving every file into a folder, over the peer.
struct TChosenForSaving {
  TTestDispatcher D;
  TPeerConnection Server;
  std::unique_ptr<TKWClient> C = std::make_unique<TKWClient>(D, &Server);
  std::shared_ptr<TKWServerExchanges> X = std::make_shared<TKWServerExchanges>();
  THeadlessDriver Pages{*C, D};
  TChosenForSaving() {
    Server.Client = C.get();
    C->SetJobExchanges(X);
  }
  void StartSaving(const std::string& Session, const std::filesystem::path& Target) {
    ASSERT_TRUE(C->StartSession(SessionFolder(Session).string() + "/"));
    ASSERT_TRUE(Pages.ChooseDevice(JobDisk(), 0));
    ASSERT_TRUE(D.RunUntil([&] { return Pages.WaitingAt == jpPartitionsPage || Pages.WaitingAt == jpFilesPage; }, 180000));
    if (Pages.WaitingAt == jpPartitionsPage) Pages.AcceptPartitions();
    ASSERT_TRUE(Pages.WaitPage(jpFilesPage));
    for (TSR_Volume* V : C->GetEngine()->Files()->Volumes())
      for (Integer i = 0; i < V->ChildrensCount(); ++i)
        if (auto* F = dynamic_cast<TST_Folder*>(V->Childrens(i))) F->ChangeSelection(true, false);
    C->ProceedToSaving();
    ASSERT_TRUE(Pages.WaitPage(jpSaveTargetPage));
    C->StartSaving(false, true, false, sdDisk, Target.string());
  }
};

// A connection lost as the saving starts: once the link is back the job saves again by itself, and this time
// it asks the server to skip what was saved before, whatever the first start said.
TEST(ServerExchanges, ASavingResumedAfterALostConnectionSkipsWhatWasSaved) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "mkntfs", "ntfscp", "sfdisk", "/usr/bin/python3");
  TChosenForSaving J;
  J.Server.DropFirstSaving = true;
  kwtest::TempDir Target("kw-exchanges-resume");
  ASSERT_NO_FATAL_FAILURE(J.StartSaving("exchanges-resume", Target.Path()));
  ASSERT_TRUE(J.Pages.WaitNeedConnection());
  EXPECT_EQ(J.C->GetJobPosition(), jpSaving);
  // The sign-in is back: the client connects its session again and the job goes on.
  ASSERT_TRUE(J.C->ReconnectSession());
  ASSERT_TRUE(J.Pages.WaitPage(jpDonePage)) << J.X->LastError();
  const auto Replies = J.Server.OfKind(STREAM_KIND_SAVE_LOG_REPLY);
  ASSERT_EQ(Replies.size(), 2u);
  ASSERT_EQ(Replies[0]->Info.size(), 44u);
  ASSERT_EQ(Replies[1]->Info.size(), 44u);
  EXPECT_EQ(Replies[0]->Info[43], 0) << "the first start did not skip";
  EXPECT_EQ(Replies[1]->Info[43], 1) << "the resumed saving skips what was saved";
  EXPECT_FALSE(kwtest::SavedTree(Target.Path()).empty());
  J.C->StopThread();
}

// The server records a file as saved from its reply: a saving whose replies the link did not take is not
// complete, however whole its files are on the disk. It goes on over the link (here one that still reads as
// connected) as after a lost one, skipping what it saved, and only then ends.
TEST(ServerExchanges, ASavingWhoseRepliesTheLinkRefusedGoesOnUntilTheServerHasThem) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "mkntfs", "ntfscp", "sfdisk", "/usr/bin/python3");
  TChosenForSaving J;
  J.Server.RefuseFirstReplies = true;
  kwtest::TempDir Target("kw-exchanges-refused");
  ASSERT_NO_FATAL_FAILURE(J.StartSaving("exchanges-refused", Target.Path()));
  ASSERT_TRUE(J.Pages.WaitPage(jpDonePage)) << J.X->LastError();
  const auto Replies = J.Server.OfKind(STREAM_KIND_SAVE_LOG_REPLY);
  ASSERT_EQ(Replies.size(), 2u) << "the saving ended as if the server had every reply";
  EXPECT_TRUE(Replies[0]->Bytes.empty());
  ASSERT_EQ(Replies[1]->Info.size(), 44u);
  EXPECT_EQ(Replies[1]->Info[43], 1) << "the saving that goes on skips what was saved";
  bool Whole = false;
  const std::vector<TSaveLogRecord> Got = kwtest::DecodeSaveLog(Replies[1]->Bytes, Whole);
  EXPECT_TRUE(Whole);
  EXPECT_EQ(Got.size(), J.Server.Commands.size());
  J.C->StopThread();
}
