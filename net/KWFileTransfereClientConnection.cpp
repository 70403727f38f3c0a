/*
 * Runs the client end of a remote file session: listing and changing folders, reading and writing
 * files, and collecting change notices. Requests go out as framed messages and wait in FRequests;
 * ParseReceived matches each reply to the oldest one and wakes its sender. File contents travel in
 * separate chunks that carry the file's id and reach its TKWFTCStream. Open needs InStreamStart to
 * arrive before it can go on, and InStreamClosed ends the waits. Where locks nest, the order is
 * FCurPathLock, FTCStreamsLock, FOutStreamLock, FStateLock.
 */
#include "net/KWFileTransfereClientConnection.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kw::net {

namespace {
// Open files, pending writes and the fields of every file stream of the process.
std::recursive_mutex FTCStreamsLock;

// Builds a 2-byte count of UTF-16 units followed by the units, without a terminator: "ab" gives a
// count of 2 and 6 bytes in all. Names are cut at 65535 units, the most the count can hold.
std::vector<Byte> NamePayload(const std::u16string& Name) {
  const Word N = Word(std::min<size_t>(Name.size(), 0xFFFF));
  std::vector<Byte> B(2 + size_t(N) * 2);
  std::memcpy(B.data(), &N, 2);
  std::memcpy(B.data() + 2, Name.data(), size_t(N) * 2);
  return B;
}

// The first 4 bytes of a reply are its result code, 0 for success. Callers check the size first,
// since a shorter reply would give a partly filled number.
Cardinal ReadResult(const std::vector<Byte>& R) {
  Cardinal V = 0;
  std::memcpy(&V, R.data(), std::min<size_t>(4, R.size()));
  return V;
}

bool SameName(const std::u16string& A, const std::u16string& B) { return WideUpperCase(A) == WideUpperCase(B); }
}  // namespace

// Entries lie back to back: a fixed header, then NameLength UTF-16 units, so a 3-unit name takes 6
// bytes. A truncated entry ends the walk and those before it are kept. Pos stays within Size,
// which keeps the unsigned differences from wrapping.
std::vector<TListFileEntry> ParseListing(const Byte* Data, size_t Size) {
  std::vector<TListFileEntry> Items;
  size_t Pos = 0;
  while (Size - Pos > sizeof(TListFileEntryHeader)) {
    TListFileEntryHeader H;
    std::memcpy(&H, Data + Pos, sizeof H);
    const size_t NameBytes = size_t(H.NameLength) * 2;
    if (Size - Pos - sizeof H < NameBytes) break;  // the name runs past the reply
    TListFileEntry E;
    E.Attributes = H.Attributes;
    E.CreationTime = H.CreationTime;
    E.LastAccessTime = H.LastAccessTime;
    E.LastWriteTime = H.LastWriteTime;
    E.FileSize = H.FileSize;
    E.Name.resize(H.NameLength);
    std::memcpy(E.Name.data(), Data + Pos + sizeof H, NameBytes);
    Items.push_back(std::move(E));
    Pos += sizeof H + NameBytes;
  }
  return Items;
}

namespace {

// Limits the recursion of Node, whose depth is set by the received data.
constexpr int MAX_CHANGE_DEPTH = 256;

// Reads a tree of changes. A node is 0x01, a 2-byte name length, the name, a record count byte,
// the records, any child nodes and a closing 0x02. Changes found before a malformed spot stay in
// Changes although Node returns false.
class TChangeParser {
public:
  TChangeParser(const Byte* Data, size_t Size) : D(Data), N(Size) {}
  // One node at the cursor; false when something did not fit.
  bool Node(std::vector<std::u16string>& Path, int Depth) {
    if (Depth > MAX_CHANGE_DEPTH || Left() < 3 || D[P] != 0x01) return false;
    Word Len;
    std::memcpy(&Len, D + P + 1, 2);
    P += 3;
    // The extra byte is the record count: a name of 4 units needs 9 more bytes.
    if (Left() < size_t(Len) * 2 + 1) return false;
    std::u16string Name(Len, 0);
    std::memcpy(Name.data(), D + P, size_t(Len) * 2);
    P += size_t(Len) * 2;
    const Byte Count = D[P++];
    for (int i = 0; i < Count; ++i)
      if (!Record(Path, Name)) return false;
    // The node's own records were stored with the path of its parents; its name joins the path for
    // its children only. The root's name is left out, so under root R, a node b inside a gets the
    // path {a}.
    if (Depth > 0) Path.push_back(Name);
    for (;;) {
      if (Left() < 1) return false;
      if (D[P] == 0x02) {
        ++P;
        break;
      }
      if (!Node(Path, Depth + 1)) return false;
    }
    if (Depth > 0) Path.pop_back();
    return true;
  }
  std::vector<TQueuedChange> Changes;

private:
  // Each step of P is checked against this first, so P does not pass N and the difference cannot
  // wrap.
  size_t Left() const { return N - P; }
  bool Record(const std::vector<std::u16string>& Path, const std::u16string& Name) {
    if (Left() < 1) return false;
    TQueuedChange C;
    C.Path = Path;
    C.Entry.Name = Name;
    const Byte Kind = D[P++];
    // Kinds above 5 all become 6 here and are then not stored, as the test at the end uses the raw
    // byte.
    C.Kind = TFTChange(std::min<Byte>(Kind, 6));
    switch (Kind) {
      case 2: {
        if (Left() < 2) return false;
        Word S;
        std::memcpy(&S, D + P, 2);
        P += 2;
        // The record states its own length. 36 bytes are needed; a longer record is accepted, and
        // its surplus is skipped when P advances by S.
        if (Left() < S || S < 36) return false;
        TListFileEntryHeader H{};
        std::memcpy(&H, D + P, 36);
        C.Entry.Attributes = H.Attributes;
        C.Entry.CreationTime = H.CreationTime;
        C.Entry.LastAccessTime = H.LastAccessTime;
        C.Entry.LastWriteTime = H.LastWriteTime;
        C.Entry.FileSize = H.FileSize;
        P += S;
        break;
      }
      case 3:
      case 4:
      case 5: {
        // These three kinds share one 8-byte value: 3 is the last access time, 4 the last write
        // time and 5 the file size.
        if (Left() < 8) return false;
        UInt64 V;
        std::memcpy(&V, D + P, 8);
        P += 8;
        if (Kind == 5) C.Entry.FileSize = V;
        else if (Kind == 3) C.Entry.LastAccessTime = UInt64ToFileTime(V);
        else C.Entry.LastWriteTime = UInt64ToFileTime(V);
        break;
      }
      default:
        break;
    }
    if (Kind <= 5) Changes.push_back(std::move(C));
    return true;
  }
  const Byte* D;
  size_t N;
  // Starts behind the two flag bytes that ParseChanges looks at.
  size_t P = 2;
};

}  // namespace

// A nonzero first byte adds one default entry at the front; a nonzero second byte says that a tree
// follows. The bytes 1, 0 thus give one entry and 0, 0 give none. Node's result is not used, so a
// damaged tree still yields the changes read before the damage.
std::vector<TQueuedChange> ParseChanges(const Byte* Data, size_t Size) {
  std::vector<TQueuedChange> Out;
  if (Size < 2) return Out;
  if (Data[0] != 0) Out.push_back(TQueuedChange{});
  if (Data[1] == 0 || Size - 2 < 3) return Out;
  TChangeParser Parser(Data, Size);
  std::vector<std::u16string> Path;
  Parser.Node(Path, 0);
  Out.insert(Out.end(), Parser.Changes.begin(), Parser.Changes.end());
  return Out;
}

// ---------------------------------------------------------------------------------------------------
// File stream
// ---------------------------------------------------------------------------------------------------

TKWFTCStream::TKWFTCStream(TKWFileTransfereClientConnection* Owner, TKWFTCStreamMode Mode, Byte Id, Int64 Pos,
                           Int64 Size)
    : FOwner(Owner), FFileSize(Size), FFilePos(Pos), FMode(Mode), FId(Id), FEvent(CreateSharedEvent(false, false)) {}

// Takes the stream out of the owner's table so that arriving data cannot reach a destroyed object.
// Nothing is sent to the server; that is the part of CloseGracefully. Stream_Leave locks
// FTCStreamsLock again, which works because the mutex is recursive.
TKWFTCStream::~TKWFTCStream() {
  std::lock_guard L(FTCStreamsLock);
  if (FOwner) FOwner->Stream_Leave(FId, false);
}

Int64 TKWFTCStream::Write64(const void* Buffer, Int64 Count) {
  if (FMode != TKWFTCStreamMode::smWrite || Count <= 0) return 0;
  const auto* Src = static_cast<const Byte*>(Buffer);
  Int64 Done = 0;
  // Each call of the owner sends at most one write's chunks; the session releases the writer once they left.
  while (Done < Count) {
    const Integer Part = Integer(std::min<Int64>(Count - Done, 1 << 20));
    {
      std::lock_guard L(FTCStreamsLock);
      if (!FOwner || FOwner->Stream_WriteReq(FId, Src + Done, Part, FEvent) != 0) return Done;
    }
    // The lock is free during the wait, because the code that sets the event needs it.
    FEvent->WaitFor(WAIT_INFINITE);
    std::lock_guard L(FTCStreamsLock);
    // Closing the stream sets the event too; a missing owner tells that case apart, and the piece
    // is then not counted.
    if (!FOwner) return Done;
    Done += Part;
    FFilePos += Part;
    FFileSize = std::max(FFileSize, FFilePos);
  }
  return Done;
}

// Serves the cache first, asks the server for the rest and blocks until DataAvailable has filled
// the buffer or the owner is gone. With 10 bytes left in the file, 4 of them cached, a call for 32
// copies 4 and requests 6.
Integer TKWFTCStream::InternalRead64(Byte* Buffer, Integer Count) {
  std::unique_lock L(FTCStreamsLock);
  if (FMode != TKWFTCStreamMode::smRead || FFilePos >= FFileSize || !FOwner) return 0;
  Count = Integer(std::min<Int64>(Count, FFileSize - FFilePos));
  const Integer FromCache = std::min<Integer>(Count, Integer(FReadCache.size()));
  if (FromCache > 0) std::memcpy(Buffer, FReadCache.data(), size_t(FromCache));
  FReadCache.erase(FReadCache.begin(), FReadCache.begin() + FromCache);
  FReadBuffer = Buffer + FromCache;
  FReadBufferSize = Count - FromCache;
  if (FReadBufferSize > 0) FOwner->Stream_ReadReq(FId, Cardinal(FReadBufferSize));
  while (FReadBufferSize > 0 && FOwner) {
    L.unlock();
    // The lock is dropped so that the receiving side can deliver. The loop tests the byte count
    // and the owner itself, so it does not depend on which signal ended the wait.
    FEvent->WaitFor(200);
    L.lock();
  }
  const Integer Got = Count - FReadBufferSize;
  // The buffer belongs to the caller and may be gone after the return; with the size at 0, data
  // that comes later goes into the cache.
  FReadBuffer = nullptr;
  FReadBufferSize = 0;
  FFilePos += Got;
  return Got;
}

Int64 TKWFTCStream::Read64(void* Buffer, Int64 Count) {
  auto* Dst = static_cast<Byte*>(Buffer);
  Int64 Done = 0;
  while (Done < Count) {
    const Integer Want = Integer(std::min<Int64>(Count - Done, FTC_MAX_CHUNK));
    const Integer Got = InternalRead64(Dst + Done, Want);
    Done += Got;
    // A short piece means the end of the file or a lost connection, so asking again would bring
    // nothing.
    if (Got < Want) break;
  }
  return Done;
}

// Reports and does not move: offset 0 from origin 1 gives the position, from origin 2 the size.
// Anything else gives -1.
Int64 TKWFTCStream::Seek64(Int64 Offset, int Origin) {
  if (Offset != 0) return -1;
  std::lock_guard L(FTCStreamsLock);
  return Origin == 1 ? FFilePos : Origin == 2 ? FFileSize : -1;
}

// Called with FTCStreamsLock held. A waiting reader's buffer is filled first and the rest is
// cached: if 6 bytes are wanted and 10 arrive, 4 go to the cache. With no reader waiting,
// FReadBufferSize is 0 and the whole chunk is cached.
void TKWFTCStream::DataAvailable(const Byte* Data, Integer Count) {
  const Integer Direct = std::min(Count, FReadBufferSize);
  if (Direct > 0) {
    std::memcpy(FReadBuffer, Data, size_t(Direct));
    FReadBuffer += Direct;
    FReadBufferSize -= Direct;
  }
  FReadCache.insert(FReadCache.end(), Data + Direct, Data + Count);
  FEvent->SetEvent();
}

// Records the outcome and wakes nobody; CloseStream calls OwnerLeave afterwards, which does.
void TKWFTCStream::StreamClosed(bool WithError) {
  FClosed = true;
  FClosedWithError = WithError;
}

// Once the owner is cleared the stream no longer calls into the connection, which may be destroyed
// before it.
void TKWFTCStream::OwnerLeave() {
  FOwner = nullptr;
  FEvent->SetEvent();
}

// Asks the server to close the file and waits for its answer. True means that the close was
// confirmed without an error; a lost connection gives false. A further call on a closed stream
// sends nothing and returns the same result.
bool TKWFTCStream::CloseGracefully() {
  {
    std::lock_guard L(FTCStreamsLock);
    if (!FOwner) return FClosed && !FClosedWithError;
    // A read as well: the server lets the file go, and the id is free only once it said so.
    FOwner->Stream_Leave(FId, true);
  }
  for (;;) {
    {
      std::lock_guard L(FTCStreamsLock);
      if (FClosed || !FOwner) return FClosed && !FClosedWithError;
    }
    // Arriving data sets this event as well, so the state is tested again after each wake-up.
    FEvent->WaitFor(WAIT_INFINITE);
  }
}

// ---------------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------------

TKWFileTransfereClientConnection::TKWFileTransfereClientConnection(std::recursive_mutex& FTCLock,
                                                                   std::function<void()> OnLeave,
                                                                   TCustomKWConnection* Thread)
    : FFTCLock(FTCLock), FOnLeave(std::move(OnLeave)), FThread(Thread) {}

// Streams can outlive the connection, so StreamsCloseHard cuts their pointers back to it. FOnLeave
// is skipped once InStreamClosed has cleared FThread.
TKWFileTransfereClientConnection::~TKWFileTransfereClientConnection() {
  {
    std::lock_guard L(FFTCLock);
    if (FThread && FOnLeave) FOnLeave();
    FThread = nullptr;
  }
  StreamsCloseHard();
  std::lock_guard L(FOutStreamLock);
  FOutStream.reset();  // ends the stream towards the server
}

// Creates the outgoing stream, waits until the server's stream has started and fetches the first
// listing. Failures come back as codes; an exception on the way becomes ERROR_CONNECTION_LOST.
TErrorCode TKWFileTransfereClientConnection::Open(bool WantNotifications) {
  FWantNotifications = WantNotifications;
  try {
    {
      std::lock_guard L(FFTCLock);
      if (!FThread) return ERROR_NOT_CONNECTED;
      const Byte Info[2] = {0, Byte(WantNotifications ? 1 : 0)};
      std::lock_guard O(FOutStreamLock);
      FOutStream = FThread->CreateOutStream(false, false, STREAM_TYPE_FILE_TRANSFERE_CONNECTION, Info, 2,
                                            FTC_OUT_STREAM_BUFFER);
      if (!FOutStream) return ERROR_NOT_CONNECTED;
    }
    {
      std::unique_lock L(FStateLock);
      // Waits with FFTCLock and FOutStreamLock released; the end of the session ends the wait too.
      FState.wait(L, [&] { return FConnected || FSessionGone; });
      if (FSessionGone) return ERROR_CONNECTION_LOST;
    }
    if (CheckConnection() != 0) return ERROR_CONNECTION_LOST;
    if (!UpdateItemsList()) return FLastError;
  } catch (const std::exception&) {
    return ERROR_CONNECTION_LOST;
  }
  return 0;
}

bool TKWFileTransfereClientConnection::GetActive() {
  std::lock_guard L(FFTCLock);
  std::lock_guard S(FStateLock);
  return FThread && FConnected;
}

TErrorCode TKWFileTransfereClientConnection::CheckConnection() { return GetActive() ? 0 : ERROR_CONNECTION_LOST; }

// Does not return. The code is also kept in FLastError for callers that read it there.
void TKWFileTransfereClientConnection::RaiseErrorException(TErrorCode Code) {
  FLastError = Code;
  std::string Text = GetErrorString(Code);
  if (Text.empty()) Text = "Unknown error";
  throw EFTCException(Text + " (" + std::to_string(Code) + ")", Code);
}

// A frame is the code, a 4-byte length and the payload, so 6 bytes of payload make 11 on the wire.
// The caller holds FOutStreamLock, because another write between header and payload would break
// the framing.
TErrorCode TKWFileTransfereClientConnection::WriteFramed(Byte Code, const void* Data, size_t Size) {
  if (!FOutStream) return ERROR_CONNECTION_LOST;
  Byte H[5];
  H[0] = Code;
  const Cardinal L = Cardinal(Size);
  std::memcpy(H + 1, &L, 4);
  if (FOutStream->Write(H, 5) != 5) return ERROR_CONNECTION_LOST;
  if (Size > 0 && FOutStream->Write(Data, Integer(Size)) != Integer(Size)) return ERROR_CONNECTION_LOST;
  return FOutStream->FlushBuffers() ? 0 : ERROR_CONNECTION_LOST;
}

TErrorCode TKWFileTransfereClientConnection::PostRequest(Byte Code, const void* Data, size_t Size,
                                                         std::shared_ptr<TRequestRecord> Record) {
  // Held over both the queueing and the writing, so that FRequests has the same order as the wire.
  // ParseReceived relies on that to match replies.
  std::lock_guard O(FOutStreamLock);
  // A read credit has no reply frame. A record for it would stay at the front of the queue and
  // stop the replies behind it from matching.
  if (Code != FTC_READ_CREDIT) {
    if (!Record) Record = std::make_shared<TRequestRecord>();
    Record->Code = Code;
    std::lock_guard S(FStateLock);
    // Queued before the bytes leave, so even an immediate reply finds its record; a failed write
    // takes it out again below.
    FRequests.push_back(Record);
  }
  const TErrorCode rc = WriteFramed(Code, Data, Size);
  if (rc != 0 && Record) {
    std::lock_guard S(FStateLock);
    std::erase(FRequests, Record);
  }
  return rc;
}

// Blocks until the reply is in. It must not run on the thread that delivers InStreamRead, because
// that thread is the one that would complete it.
TErrorCode TKWFileTransfereClientConnection::SendRequest(Byte Code, const void* Data, size_t Size,
                                                         std::vector<Byte>& Response) {
  auto R = std::make_shared<TRequestRecord>();
  if (const TErrorCode rc = PostRequest(Code, Data, Size, R)) return rc;
  std::unique_lock L(FStateLock);
  FState.wait(L, [&] { return R->Done || FSessionGone; });
  // Tests Done and not FSessionGone, so a reply that arrived just before the session ended is
  // still handed over.
  if (!R->Done) return ERROR_CONNECTION_LOST;
  Response = std::move(R->Response);
  return 0;
}

// Failures take two ways: a lost connection or a reply under 4 bytes throws, while a refusal by
// the server returns false with its code in FLastError. Response keeps the 4 result bytes, so the
// content starts at offset 4.
bool TKWFileTransfereClientConnection::ResultRequest(Byte Code, const void* Data, size_t Size,
                                                     std::vector<Byte>* Response) {
  std::vector<Byte> R;
  if (const TErrorCode rc = SendRequest(Code, Data, Size, R)) RaiseErrorException(rc);
  if (R.size() < 4) RaiseErrorException(ERROR_FTC_UNEXPECTED_CHUNK);
  const Cardinal Result = ReadResult(R);
  if (Response) *Response = std::move(R);
  if (Result != 0) {
    FLastError = TErrorCode(Result);
    return false;
  }
  return true;
}

bool TKWFileTransfereClientConnection::UpdateItemsList() {
  std::lock_guard L(FCurPathLock);
  // Cleared first, so a refused listing leaves an empty list and not the entries of an earlier
  // folder.
  FItems.clear();
  std::vector<Byte> R;
  if (!ResultRequest(FTC_LIST, nullptr, 0, &R)) return false;
  FItems = ParseListing(R.data() + 4, R.size() - 4);
  return true;
}

// FCurPath is empty at the root and otherwise ends in a backslash. It changes after the server has
// agreed, and then the new folder is listed. The methods called here lock FCurPathLock again, so
// it has to be recursive.
bool TKWFileTransfereClientConnection::ChangeDir(const std::u16string& Name) {
  std::lock_guard L(FCurPathLock);
  const auto P = NamePayload(Name);
  if (!ResultRequest(FTC_CHANGE_DIR, P.data(), P.size())) return false;
  if (Name == u"..") {
    if (!FCurPath.empty()) {
      // The search starts before the closing backslash: "a\b\" is searched from index 2, finds
      // index 1 and becomes "a\". From "a\" nothing is found and the path becomes empty.
      const size_t Cut = FCurPath.find_last_of(u'\\', FCurPath.size() - 2);
      FCurPath.resize(Cut == std::u16string::npos ? 0 : Cut + 1);
    }
  } else if (Name != u".") {
    FCurPath += Name + u"\\";
  }
  return UpdateItemsList();
}

bool TKWFileTransfereClientConnection::SetCurrentPath(const std::u16string& Path) {
  std::lock_guard L(FCurPathLock);
  std::u16string Bare = Path;
  while (!Bare.empty() && Bare.back() == u'\\') Bare.pop_back();
  const std::u16string With = Bare.empty() ? u"" : Bare + u"\\";
  // The same path succeeds without a request, and so without refreshing the list.
  if (With == FCurPath) return true;
  const auto P = NamePayload(Bare);
  if (!ResultRequest(FTC_SET_PATH, P.data(), P.size())) return false;
  FCurPath = With;
  return UpdateItemsList();
}

// A name starting with "*:" is a path from the root: "*:docs\a.txt" makes docs the current folder
// and returns "a.txt", and "*:a.txt" goes to the root. Other names come back unchanged. The folder
// stays changed afterwards, and a refused change throws.
std::u16string TKWFileTransfereClientConnection::NavigateToFile(const std::u16string& Name) {
  if (Name.size() < 2 || Name.compare(0, 2, u"*:") != 0) return Name;
  const std::u16string Rest = Name.substr(2);
  const size_t Cut = Rest.find_last_of(u'\\');
  const std::u16string Folder = Cut == std::u16string::npos ? u"" : Rest.substr(0, Cut);
  if (!SetCurrentPath(Folder)) RaiseErrorException(FLastError);
  return Cut == std::u16string::npos ? Rest : Rest.substr(Cut + 1);
}

// The pointer goes into FItems, so it is good while the caller holds FCurPathLock and the list is
// not changed. Case is ignored.
const TListFileEntry* TKWFileTransfereClientConnection::Find(const std::u16string& Name) {
  for (const auto& E : FItems)
    if (SameName(E.Name, Name)) return &E;
  return nullptr;
}

bool TKWFileTransfereClientConnection::DirExists(const std::u16string& Name) {
  std::lock_guard L(FCurPathLock);
  // The answer comes from the list in memory; the server is asked only if the name leads to
  // another folder.
  const auto* E = Find(NavigateToFile(Name));
  return E && (E->Attributes & 0x10);
}

bool TKWFileTransfereClientConnection::FileExists(const std::u16string& Name) {
  Int64 Size;
  return FileExistsEx(Name, Size);
}

bool TKWFileTransfereClientConnection::FileExistsEx(const std::u16string& Name, Int64& Size) {
  std::lock_guard L(FCurPathLock);
  const auto* E = Find(NavigateToFile(Name));
  // A folder of that name counts as no file, and Size is left untouched whenever the result is
  // false.
  if (!E || (E->Attributes & 0x10)) return false;
  Size = Int64(E->FileSize);
  return true;
}

bool TKWFileTransfereClientConnection::CreateDir(const std::u16string& Name) {
  std::lock_guard L(FCurPathLock);
  const std::u16string N = NavigateToFile(Name);
  // N has lost its prefix and its folder is current by now, so this looks in the right list. A
  // folder that exists counts as success.
  if (DirExists(N)) return true;
  const auto P = NamePayload(N);
  if (!ResultRequest(FTC_CREATE_DIR, P.data(), P.size())) return false;
  // Adds the folder to the list in memory, which saves a new listing.
  ItemCreatedLocally(N, 0x10, true);
  return true;
}

Int64 TKWFileTransfereClientConnection::GetFreeSpaceOnServer() {
  std::lock_guard L(FCurPathLock);
  std::vector<Byte> R;
  // A refusal gives 0, the same as a full disk; FLastError holds the code of the refusal.
  if (!ResultRequest(FTC_DISK_INFO, nullptr, 0, &R)) return 0;
  // The free space is the 8 bytes at offset 8, so the reply needs 16.
  if (R.size() < 16) RaiseErrorException(ERROR_FTC_UNEXPECTED_CHUNK);
  UInt64 Free;
  std::memcpy(&Free, R.data() + 8, 8);
  return Int64(Free);
}

void TKWFileTransfereClientConnection::ItemCreatedLocally(const std::u16string& Name, Cardinal Attributes,
                                                          bool IntoList) {
  if (!IntoList) return;
  TListFileEntry E;
  E.Attributes = Attributes;
  E.Name = Name;
  // File times count units of 100 nanoseconds, hence the seconds, shifted to the file time epoch,
  // times 10,000,000.
  const auto Now = UInt64ToFileTime(UInt64(std::time(nullptr) + SecsFileTimeToUnix) * 10000000ull);
  E.CreationTime = E.LastAccessTime = E.LastWriteTime = Now;
  FItems.push_back(E);
}

std::vector<TQueuedChange> TKWFileTransfereClientConnection::TakeChanges() {
  std::lock_guard L(ChangesLock);
  // Taken and emptied in one step under the lock, so each change is handed out once.
  return std::exchange(FChanges, {});
}

std::u16string TKWFileTransfereClientConnection::CurPath() {
  std::lock_guard L(FCurPathLock);
  return FCurPath;
}

std::vector<TListFileEntry> TKWFileTransfereClientConnection::Items() {
  std::lock_guard L(FCurPathLock);
  return FItems;
}

std::unique_ptr<TKWFTCStream> TKWFileTransfereClientConnection::OpenFile_Write(const std::u16string& Name,
                                                                               bool CreateIfNotExists,
                                                                               Int64 StartPosition,
                                                                               bool FailIfExists) {
  std::unique_ptr<TKWFTCStream> S;
  Int64 Size;
  FILETIME LastWrite;
  const TErrorCode rc =
      FileOpen(Name, 0, StartPosition, FailIfExists, CreateIfNotExists, TKWFTCStreamMode::smWrite, S, Size, LastWrite);
  // Failure reaches the caller as an exception, so a returned stream is not null.
  if (rc != 0) {
    S.reset();
    RaiseErrorException(rc);
  }
  return S;
}

std::unique_ptr<TKWFTCStream> TKWFileTransfereClientConnection::OpenFile_Read(const std::u16string& Name) {
  std::unique_ptr<TKWFTCStream> S;
  Int64 Size;
  FILETIME LastWrite;
  const TErrorCode rc = FileOpen(Name, 0, 0, false, false, TKWFTCStreamMode::smRead, S, Size, LastWrite);
  if (rc != 0) {
    S.reset();
    RaiseErrorException(rc);
  }
  return S;
}

// Reserves an id, sends the request and creates the stream from the reply. FCurPathLock is held
// until the reply is in, so the current folder cannot change meanwhile.
TErrorCode TKWFileTransfereClientConnection::FileOpen(const std::u16string& Name, Cardinal PreReadCount,
                                                      Int64 StartPosition, bool FailIfExists, bool CreateIfNotExists,
                                                      TKWFTCStreamMode Mode, std::unique_ptr<TKWFTCStream>& Stream,
                                                      Int64& Size, FILETIME& LastWrite) {
  if (PreReadCount > FTC_MAX_PREREAD) return ERROR_FTC_PREREAD_COUNT_TOO_BIG;
  std::lock_guard CP(FCurPathLock);
  Byte Id;
  {
    std::lock_guard L(FTCStreamsLock);
    if (Integer(FStreams.size()) >= FTC_MAX_OPEN_FILES) return ERROR_FTC_TOO_MANY_FILES_OPENED;
    // Ids go round in a circle and skip those in use; the count test above makes sure that one is
    // free, or this loop would not end. They must stay below 128, because a data chunk carries the
    // id in the low 7 bits of its code.
    do FLastStreamId = (FLastStreamId + 1) % FTC_MAX_OPEN_FILES;
    while (FStreams.count(Byte(FLastStreamId)));
    Id = Byte(FLastStreamId);
    // The empty entry holds the id while the request is under way. Code that walks or searches
    // FStreams therefore has to expect null.
    FStreams[Id] = nullptr;
  }
  auto Forget = [&] {
    std::lock_guard L(FTCStreamsLock);
    FStreams.erase(Id);
  };
  const std::u16string N = Name;
  TFileOpenRequest Q{};
  Q.StreamId = Id;
  Q.OpenMode = Byte(Mode);
  Q.WriteFlags = Byte((CreateIfNotExists ? 1 : 0) | (FailIfExists ? 2 : 0));
  Q.StartPosition = UInt64(StartPosition);
  Q.PreReadCount = PreReadCount;
  const auto NP = NamePayload(N);
  Q.NameLength = Word(N.size());
  std::vector<Byte> B(sizeof Q);
  std::memcpy(B.data(), &Q, sizeof Q);
  // The first 2 bytes are the length, which the request header already holds.
  B.insert(B.end(), NP.begin() + 2, NP.end());
  std::vector<Byte> R;
  TErrorCode rc = SendRequest(FTC_OPEN_FILE, B.data(), B.size(), R);
  // A reply too short for the full structure may still carry an error code; without one it is a
  // protocol error.
  if (rc == 0 && R.size() < sizeof(TFileOpenResponse)) rc = R.size() >= 4 && ReadResult(R) ? TErrorCode(ReadResult(R))
                                                                                           : ERROR_FTC_UNEXPECTED_CHUNK;
  if (rc != 0) {
    Forget();
    return rc;
  }
  TFileOpenResponse A;
  std::memcpy(&A, R.data(), sizeof A);
  LastWrite = A.LastWrite;
  Size = Int64(A.FileSize);
  if (A.Result != 0) {
    Forget();
    return TErrorCode(A.Result);
  }
  // The position comes from the reply, as the server may start elsewhere than asked.
  Stream = std::make_unique<TKWFTCStream>(this, Mode, Id, Int64(A.StartPosition), Int64(A.FileSize));
  {
    std::lock_guard L(FTCStreamsLock);
    FStreams[Id] = Stream.get();
  }
  // A name with a backslash lies in another folder and does not belong in this list.
  if (N.find(u'\\') == std::u16string::npos && !Find(N)) ItemCreatedLocally(N, 0x80, true);
  return 0;
}

// The header is 0x80 plus the id, then the length minus one in 2 bytes, which makes 65536 bytes
// possible: 1000 bytes for id 3 start with 0x83 and 999. Count must be at least 1.
TErrorCode TKWFileTransfereClientConnection::PostDataStreamChunk(Byte Id, const Byte* Data, Integer Count) {
  std::lock_guard O(FOutStreamLock);
  if (!FOutStream) return ERROR_CONNECTION_LOST;
  try {
    Byte H[3];
    H[0] = Byte(0x80 + Id);
    const Word L = Word(Count - 1);
    std::memcpy(H + 1, &L, 2);
    if (FOutStream->Write(H, 3) != 3 || FOutStream->Write(Data, Count) != Count || !FOutStream->FlushBuffers())
      return ERROR_CONNECTION_LOST;
  } catch (const std::exception&) {
    return ERROR_CONNECTION_LOST;
  }
  return 0;
}

TErrorCode TKWFileTransfereClientConnection::Stream_WriteReq(Byte Id, const Byte* Data, Integer Count,
                                                             const PSharedEvent& Event) {
  Integer Done = 0;
  while (Done < Count) {
    const Integer N = std::min(Count - Done, FTC_MAX_CHUNK);
    if (const TErrorCode rc = PostDataStreamChunk(Id, Data + Done, N)) return rc;
    Done += N;
  }
  // One entry stands for the whole write, however many chunks it took. After a failure there is
  // none, so the caller must not wait. FTCStreamsLock, held by the caller, guards the queue.
  FPendingWrites.push_back({Id, Event});
  return 0;
}

void TKWFileTransfereClientConnection::Stream_ReadReq(Byte Id, Cardinal Count) {
  Byte B[5];
  B[0] = Id;
  std::memcpy(B + 1, &Count, 4);
  // A request that cannot go out ends the session, which every wait for an answer sees.
  (void)PostRequest(FTC_READ_CREDIT, B, 5, nullptr);
}

// A graceful leave keeps the table entry until the server's answer reaches CloseStream, so the id
// is not given out again too early. Otherwise the entry just goes.
void TKWFileTransfereClientConnection::Stream_Leave(Byte Id, bool Graceful) {
  std::lock_guard L(FTCStreamsLock);
  if (Graceful) {
    std::erase_if(FPendingWrites, [&](const TPendingWrite& W) { return W.Id == Id; });
    (void)PostRequest(FTC_CLOSE_FILE, &Id, 1, nullptr);  // as above
  } else {
    FStreams.erase(Id);
  }
}

void TKWFileTransfereClientConnection::CloseStream(Byte Id, bool WithError) {
  std::lock_guard L(FTCStreamsLock);
  auto It = FStreams.find(Id);
  if (It != FStreams.end()) {
    if (It->second) {
      // The outcome is recorded before OwnerLeave wakes the thread that reads it.
      It->second->StreamClosed(WithError);
      It->second->OwnerLeave();
    }
    FStreams.erase(It);
  }
  // A writer in Write64 waits without a time limit and has to be released here. It waits after
  // each piece, so one writing thread has at most one entry.
  auto W = std::find_if(FPendingWrites.begin(), FPendingWrites.end(), [&](const TPendingWrite& P) { return P.Id == Id; });
  if (W != FPendingWrites.end()) {
    W->Event->SetEvent();
    FPendingWrites.erase(W);
  }
}

void TKWFileTransfereClientConnection::StreamsCloseHard() {
  std::lock_guard L(FTCStreamsLock);
  // Released writers find no owner once this lock is free, and return a short count.
  for (auto& W : FPendingWrites) W.Event->SetEvent();
  FPendingWrites.clear();
  for (auto It = FStreams.rbegin(); It != FStreams.rend(); ++It)
    if (It->second) It->second->OwnerLeave();
  FStreams.clear();
}

TErrorCode TKWFileTransfereClientConnection::InStreamStart(Integer, const Byte*, Integer) {
  std::lock_guard S(FStateLock);
  FConnected = true;
  FState.notify_all();
  return 0;
}

TErrorCode TKWFileTransfereClientConnection::InStreamRead(const Byte* Buffer, Integer Count) {
  // Data may arrive cut at any point, so bytes are gathered here until ParseReceived finds whole
  // frames.
  FReceiveBuffer.insert(FReceiveBuffer.end(), Buffer, Buffer + Count);
  return ParseReceived();
}

// Handles each complete frame and leaves an unfinished one in the buffer for the next call. A
// result other than 0 reports a break of the protocol.
TErrorCode TKWFileTransfereClientConnection::ParseReceived() {
  size_t Pos = 0;
  TErrorCode rc = 0;
  const Byte* B = FReceiveBuffer.data();
  const size_t Size = FReceiveBuffer.size();
  while (Pos < Size && rc == 0) {
    const Byte Code = B[Pos];
    if ((Code >= 10 && Code <= 19) || (Code >= 22 && Code <= 26)) {
      if (Size - Pos < 5) break;
      Cardinal L;
      std::memcpy(&L, B + Pos + 1, 4);
      // With 8 bytes present and L = 6, a frame of 11 is expected; 3 is less than 6, so it waits
      // for more.
      if (Size - Pos - 5 < L) break;
      const Byte* P = B + Pos + 5;
      // Stream errors and change notices come unasked and must not be matched against the queue of
      // requests.
      if (Code == FTC_STREAM_ERROR) {
        if (L < 1) rc = ERROR_FTC_UNEXPECTED_CHUNK;
        else CloseStream(P[0], true);
      } else if (Code == FTC_CHANGES) {
        FChangeBytes += L;
        auto Changes = ParseChanges(P, L);
        std::lock_guard C(ChangesLock);
        FChanges.insert(FChanges.end(), Changes.begin(), Changes.end());
      } else {
        std::shared_ptr<TRequestRecord> R;
        {
          std::lock_guard S(FStateLock);
          // Replies arrive in the order of the requests, so the front record alone is compared;
          // another code there is a protocol error.
          if (!FRequests.empty() && FRequests.front()->Code == Code) {
            R = FRequests.front();
            FRequests.pop_front();
          }
        }
        if (!R || Code == FTC_READ_CREDIT || (Code == FTC_CLOSE_FILE && L < 1)) {
          rc = ERROR_FTC_UNEXPECTED_CHUNK;
        } else {
          {
            std::lock_guard S(FStateLock);
            R->Response.assign(P, P + L);
            R->Done = true;
            FState.notify_all();
          }
          // Runs after FStateLock is released: PostRequest takes FStateLock while its caller may
          // hold FTCStreamsLock, and the opposite order here could deadlock.
          if (Code == FTC_CLOSE_FILE) CloseStream(P[0], false);
        }
      }
      Pos += 5 + L;
    } else if (Code & 0x80) {
      // The smallest chunk is 3 header bytes and 1 data byte, since the stored length is one less
      // than the real one.
      if (Size - Pos < 4) break;
      Word L1;
      std::memcpy(&L1, B + Pos + 1, 2);
      const size_t L = size_t(L1) + 1;
      if (Size - Pos - 3 < L) break;
      {
        std::lock_guard S(FTCStreamsLock);
        auto It = FStreams.find(Byte(Code & 0x7F));
        // Data for an id that is closed or still being opened is dropped; the chunk is skipped all
        // the same.
        if (It != FStreams.end() && It->second) It->second->DataAvailable(B + Pos + 3, Integer(L));
      }
      Pos += 3 + L;
    } else {
      rc = ERROR_FTC_UNEXPECTED_CHUNK;
    }
  }
  FReceiveBuffer.erase(FReceiveBuffer.begin(), FReceiveBuffer.begin() + Pos);
  return rc;
}

// Detaches the streams first, then wakes the threads that wait for replies. They see FSessionGone
// and return ERROR_CONNECTION_LOST.
void TKWFileTransfereClientConnection::InStreamClosed() {
  StreamsCloseHard();
  std::lock_guard S(FStateLock);
  FConnected = false;
  FThread = nullptr;
  FSessionGone = true;
  FState.notify_all();
}

// Paces the writers. While packets still wait to go out nobody is released; after that each call
// releases the oldest pending write, so two writers need two calls. Wait becomes true when there
// was none to release.
TErrorCode TKWFileTransfereClientConnection::DoBackgroundWork(bool& Wait) {
  if (FThread && FThread->GetPendingOutPacketsCount() > 0) {
    Wait = false;
    return 0;
  }
  std::lock_guard L(FTCStreamsLock);
  Wait = FPendingWrites.empty();
  if (!Wait) {
    FPendingWrites.front().Event->SetEvent();
    FPendingWrites.pop_front();
  }
  return 0;
}

}  // namespace kw::net
