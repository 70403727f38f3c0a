/*
 * Connects the client to its server: it sends the log in compressed blocks, tracks items waiting
 * to be saved and turns packets into events. A confirmed connection stores the session and account
 * figures and starts a log sender on its own thread. Later packets update the figures or the
 * saving state, and handlers are called through the notifier. FLock guards figures and senders,
 * while the save list and outgoing calls have separate locks. Ended senders are kept and joined
 * only when the client is destroyed.
 */
#include "parttools/UndClient.h"

#include <zlib.h>

#include <chrono>
#include <cstring>

#include "engine/foundation/KWErrors.h"
#include "net/KWCommonClientConnection.h"
#include "parttools/UndEngine.h"

namespace kw::morrowcap {

namespace {
// Writes the lowest byte first whatever the machine's own byte order: 0x0102 becomes 02 01 00 00.
void PutLe32(Byte* B, uint32_t V) {
  for (int i = 0; i < 4; ++i) B[i] = Byte(V >> (8 * i));
}
uint32_t Le32(const Byte* B) { return uint32_t(B[0]) | uint32_t(B[1]) << 8 | uint32_t(B[2]) << 16 | uint32_t(B[3]) << 24; }
}  // namespace

// A text that is exactly one 0xFF byte is a flush command and is not stored. The same byte inside
// a longer text is ordinary data.
bool TLogWriter::Write(const std::string& Text) {
  if (Text.size() == 1 && Byte(Text[0]) == 0xFF) return Flush();
  FStr += Text;
  // A buffer that only the flush byte emptied would grow without bound while no flush byte comes.
  return FStr.size() > kFlushSize ? Flush() : true;
}

// Writes one block: the compressed size, the original size, then the zlib data. A text of 1000
// bytes that packs to 300 gives a header of 300 and 1000 and a write of 308 bytes. An empty buffer
// writes nothing and counts as success.
bool TLogWriter::Flush() {
  if (FStr.empty()) return true;
  if (!FOutStream || FStr.size() > 0x7FFFFFFF) return false;
  // Goes into compress2 as the room available and comes back as the size used, so only the used
  // part of the block is written.
  uLongf Size = compressBound(uLong(FStr.size()));
  std::vector<Byte> Block(8 + Size);
  if (compress2(Block.data() + 8, &Size, reinterpret_cast<const Bytef*>(FStr.data()), uLong(FStr.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    return false;
  PutLe32(Block.data(), uint32_t(Size));
  PutLe32(Block.data() + 4, uint32_t(FStr.size()));
  const Integer Count = Integer(8 + Size);
  if (FOutStream->Write(Block.data(), Count) != Count || !FOutStream->FlushBuffers()) return false;
  // Reached only after the write and the stream's flush have both succeeded; on failure the text
  // stays in the buffer.
  FStr.clear();
  return true;
}

TLogSender::TLogSender(TKWClientConnection* Connection) : FConnection(Connection) {}

// The thread must be joined before its object goes, since destroying a joinable std::thread ends
// the program.
TLogSender::~TLogSender() {
  Terminate();
  WaitFor();
}

void TLogSender::Start() {
  // A thread that has finished stays joinable until WaitFor, so a second Start before that does
  // nothing.
  if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
}

void TLogSender::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

void TLogSender::Execute() {
  // Without a connection or a stream, the thread skips the loop and ends at once.
  std::unique_ptr<TOutStream> Out =
      FConnection ? FConnection->CreateOutStream(false, true, kLogStreamBuffer, nullptr, 0, STREAM_KIND_CLIENT_LOG)
                  : nullptr;
  if (Out) {
    TLogWriter Writer(Out.get());
    std::string Line;
    // The log is a courtesy to the server: once the link takes no more, lines are still taken (the log does
    // not grow) but no longer sent.
    bool Sending = true;
    while (!FTerminated) {
      // Once a write fails, Sending stays false and Write is not called again. An empty log makes
      // the thread sleep 20 ms rather than spin.
      if (EngineLog().Take(Line)) Sending = Sending && Writer.Write(Line);
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Lines already taken are not lost when the sender ends.
    if (Sending) (void)Writer.Flush();
  }
  FFinished = true;
}

// Numbers rise with each item and removal does not give them back, so a late report cannot match a
// newer item by accident.
uint32_t TToSaveList::Add(std::string Name) {
  FItems.push_back({FNextItemId, std::move(Name)});
  return FNextItemId++;
}

bool TToSaveList::Remove(uint32_t ItemId) {
  for (auto I = FItems.begin(); I != FItems.end(); ++I)
    if (I->Id == ItemId) {
      // Erasing invalidates the iterator, so the method returns straight away.
      FItems.erase(I);
      return true;
    }
  return false;
}

TDividedeClient::TDividedeClient(TMainThreadDispatcher& Dispatcher) : FNotifier(Dispatcher) {}

// StopSender moves a running sender into FEndedSenders, so it has to come before the loop, which
// then joins that one as well.
TDividedeClient::~TDividedeClient() {
  SetConnection(nullptr);
  StopSender();
  std::lock_guard<std::recursive_mutex> L(FLock);
  for (auto& S : FEndedSenders) S->WaitFor();
  FNotifier.Terminate();
}

// A null connection also fails the cast and takes the second path. Both paths send the session
// number as four bytes.
bool TDividedeClient::StartSession(int32_t SessionId) {
  std::lock_guard<std::recursive_mutex> L(FConnectionLock);
  if (auto* Common = dynamic_cast<net::TKWCommonClientConnection*>(FConnection))
    return Common->ClientConnect(ClientType(), ServerVersion(), &SessionId, 4);
  return DoClientConnect(ClientType(), &SessionId, 4);
}

bool TDividedeClient::SaveJobPostion(int32_t Code) {
  std::lock_guard<std::recursive_mutex> L(FConnectionLock);
  return FConnection && FConnection->GetClientConnected() &&
         FConnection->PostPacket(CreatePacket(PACKET_JOB_POSITION, &Code, 4));
}

// The flag makes later file reports be ignored until the server starts saving again.
void TDividedeClient::StopSaving() {
  FSavingStoped = true;
  Raise(&TDividedeClient::OnStopSaving);
  Raise(&TDividedeClient::OnCanSaveNext);
}

uint32_t TDividedeClient::AddToSaveList(std::string Name) {
  std::lock_guard<std::recursive_mutex> L(FToSaveListLock);
  return FToSaveList.Add(std::move(Name));
}

bool TDividedeClient::RemoveFromToSaveList(uint32_t ItemId) {
  // Called with FLock already held when a file report arrives. Code holding this lock must not
  // take FLock, or two threads could block each other.
  std::lock_guard<std::recursive_mutex> L(FToSaveListLock);
  return FToSaveList.Remove(ItemId);
}

void TDividedeClient::Close() {
  DoClientDisconnect();
  StopSender();
}

std::array<Byte, kAccountFiguresSize> TDividedeClient::AccountFigures() {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return FFigures;
}

bool TDividedeClient::HasLogSender() {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return FLogSender != nullptr;
}

// Takes a pointer to the member, so the handler is looked up when the notification runs, not when
// it is raised; an empty one is skipped.
void TDividedeClient::Raise(std::function<void()> TDividedeClient::*Event) {
  FNotifier.Notify([this, Event] {
    if (this->*Event) (this->*Event)();
  });
}

// Copies a fixed number of bytes without a check, so callers test the packet's length first.
void TDividedeClient::SetFigures(const Byte* Data) {
  std::lock_guard<std::recursive_mutex> L(FLock);
  std::memcpy(FFigures.data(), Data, kAccountFiguresSize);
}

void TDividedeClient::StopSender() {
  std::lock_guard<std::recursive_mutex> L(FLock);
  if (!FLogSender) return;
  // Called on the connection's receiver thread too, which the sender's stream may wait for: the sender is
  // only told to end here and joined when the client goes.
  FLogSender->Terminate();
  // The move leaves FLogSender null, so a repeated call returns early and HasLogSender reports
  // false.
  FEndedSenders.push_back(std::move(FLogSender));
}

Integer TDividedeClient::Connection_ClientConnected(const void* Data, Integer Size) {
  std::lock_guard<std::recursive_mutex> L(FLock);
  Integer Result = 0;
  if (Size == Integer(kClientConfirmationSize) && Data) {
    const auto* B = static_cast<const Byte*>(Data);
    // The confirmation starts with the session number in four bytes; the account figures follow at
    // offset 4.
    FSessionId = int32_t(Le32(B));
    SetFigures(B + 4);
    Raise(&TDividedeClient::OnAccountUpdate);
  } else {
    Result = ERROR_BAD_PACKET;
  }
  StopSender();
  FLogSender = std::make_unique<TLogSender>(FConnection);
  FLogSender->Start();
  return Result;
}

void TDividedeClient::Connection_ClientDisconnected() {
  std::lock_guard<std::recursive_mutex> L(FLock);
  StopSender();
  // Skipped when saving has already stopped, so the stop events are not raised a second time.
  if (!FSavingStoped) StopSaving();
}

Integer TDividedeClient::Connection_ProcessPacket(const TKWPacket& Packet) {
  std::lock_guard<std::recursive_mutex> L(FLock);
  const Byte* B = Packet.Data.data();
  const size_t Size = Packet.Data.size();
  // Only the low 12 bits select the packet kind: 0x8123 is handled as 0x123.
  switch (Packet.Type & 0xFFF) {
    case PACKET_UND_ACCOUNT:
      if (Size < kAccountFiguresSize) return ERROR_BAD_PACKET;
      SetFigures(B);
      Raise(&TDividedeClient::OnAccountUpdate);
      return 0;
    case PACKET_UND_START_SAVING:
      if (Size < kAccountFiguresSize) return ERROR_BAD_PACKET;
      SetFigures(B);
      FSavingStoped = false;
      Raise(&TDividedeClient::OnStartSaving);
      Raise(&TDividedeClient::OnCanSaveNext);
      return 0;
    case PACKET_UND_FILE_SAVED: {
      // The exact length is required before the fixed offsets below are read, the furthest being
      // 1037.
      if (Size != kFileSavedReportSize) return ERROR_BAD_PACKET;
      if (FSavingStoped) return 0;
      const uint32_t ItemId = Le32(B);
      const Byte Kind = B[4];
      if (B[1037]) {
        // Returns before the list is touched, so for these two kinds the item stays listed and no
        // event is raised.
        if (Kind == 4 || Kind == 6) return 0;
        // An item still listed is removed and lets the next one go. An unknown number, such as a
        // second report for the same item, raises the error event instead.
        Raise(RemoveFromToSaveList(ItemId) ? &TDividedeClient::OnCanSaveNext : &TDividedeClient::OnSavingError);
        return 0;
      }
      // The account amount (the first figure) is spent.
      std::memset(FFigures.data(), 0, 8);
      Raise(&TDividedeClient::OnSavingError);
      Raise(&TDividedeClient::OnStopSaving);
      Raise(&TDividedeClient::OnCanSaveNext);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace kw::morrowcap
