/*
 * Moves bytes between callers and a descriptor, memory or another stream, through one interface
 * whose 32-bit calls forward to 64-bit ones where a stream has them. Descriptor and memory streams
 * keep their own position and advance it by the bytes actually moved. The read caches note the
 * source's size and position once and seek the source before each refill, while the forward-only
 * reader and the write buffer pass bytes in order and refuse to seek. Trouble shows as a short
 * count, which ReadBuffer and WriteBuffer turn into exceptions.
 */
#include "engine/foundation/KWStreams64.h"

#include "platform/KWFileSafety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace kw {

namespace {
// One system call moves at most this much; larger transfers loop.
constexpr Int64 kMaxChunk = Int64(1) << 30;

// New position of a seek over a stream of known Size; false when it overflows or Origin is unknown.
bool SeekTarget(Int64 Current, Int64 Size, Int64 Offset, Word Origin, Int64& Result) {
  // The result is not checked against the stream's bounds: a target before the start or past the
  // end is accepted here, and the reads then return 0 for it.
  switch (Origin) {
    case soFromBeginning:
      Result = Offset;
      return true;
    case soFromCurrent:
      return !__builtin_add_overflow(Current, Offset, &Result);
    case soFromEnd:
      return !__builtin_add_overflow(Size, Offset, &Result);
    default:
      return false;
  }
}
}  // namespace

// ---- TStream -----------------------------------------------------------------------------------

Int64 TStream::GetPosition() { return Seek(0, soFromCurrent); }

void TStream::SetPosition(Int64 Pos) {
  // A position that does not fit 32 bits is ignored, since the cast would wrap it: 4294967297
  // would become 1 and move the stream to the wrong place.
  if (Pos < std::numeric_limits<Integer>::min() || Pos > std::numeric_limits<Integer>::max()) return;
  Seek(static_cast<Integer>(Pos), soFromBeginning);
}

Int64 TStream::GetSize() {
  const Integer pos = Seek(0, soFromCurrent);
  // A stream that answers -1 to Seek stops here, which is how BytesLeft comes to report -1 for it.
  if (pos < 0) return -1;
  const Integer size = Seek(0, soFromEnd);
  Seek(pos, soFromBeginning);
  return size;
}

void TStream::SetSize(Int64) {}

Int64 TStream::BytesLeft() {
  const Int64 pos = GetPosition();
  if (pos < 0) return -1;
  const Int64 size = GetSize();
  if (size < 0) return -1;
  // A position past the end counts as nothing left, so a negative result keeps its one meaning of
  // unknown.
  return size > pos ? size - pos : 0;
}

void TStream::ReadBuffer(void* Buffer, Int64 Count) {
  auto* p = static_cast<Byte*>(Buffer);
  while (Count > 0) {
    // The chunk limit keeps the count within Integer: a 3 GiB transfer becomes three reads of 1
    // GiB. A short chunk raises the error, and the chunks before it stay consumed.
    const Integer n = static_cast<Integer>(std::min<Int64>(Count, kMaxChunk));
    if (Read(p, n) != n) throw EStreamError(READ_ERROR_STR);
    p += n;
    Count -= n;
  }
}

void TStream::WriteBuffer(const void* Buffer, Int64 Count) {
  auto* p = static_cast<const Byte*>(Buffer);
  while (Count > 0) {
    const Integer n = static_cast<Integer>(std::min<Int64>(Count, kMaxChunk));
    if (Write(p, n) != n) throw EStreamError(WRITE_ERROR_STR);
    p += n;
    Count -= n;
  }
}

// ---- TStream64 ---------------------------------------------------------------------------------

Integer TStream64::Read(void* Buffer, Integer Count) { return static_cast<Integer>(Read64(Buffer, Count)); }

Integer TStream64::Write(const void* Buffer, Integer Count) {
  return static_cast<Integer>(Write64(Buffer, Count));
}

// Only the low 32 bits come back, so position 4294967301 is answered as 5. Callers that may pass 2
// GB need Seek64 or GetPosition.
Integer TStream64::Seek(Integer Offset, Word Origin) { return static_cast<Integer>(Seek64(Offset, Origin)); }

Int64 TStream64::GetPosition() { return Seek64(0, soFromCurrent); }

void TStream64::SetPosition(Int64 Pos) { Seek64(Pos, soFromBeginning); }

Int64 TStream64::GetSize() {
  const Int64 pos = Seek64(0, soFromCurrent);
  const Int64 size = Seek64(0, soFromEnd);
  Seek64(pos, soFromBeginning);
  return size;
}

Int64 TStream64::BytesLeft() {
  const Int64 pos = GetPosition();
  if (pos < 0) return -1;
  const Int64 size = GetSize();
  if (size < 0) return -1;
  return size > pos ? size - pos : 0;
}

// ---- THandleStream64 ---------------------------------------------------------------------------

THandleStream64::THandleStream64(int Handle) : FHandle(Handle) {
  // The stream starts where the descriptor stands. A negative handle or one that cannot seek
  // starts at 0.
  const off_t pos = Handle >= 0 ? ::lseek(Handle, 0, SEEK_CUR) : -1;
  FPosition = pos < 0 ? 0 : pos;
}

Int64 THandleStream64::Read64(void* Buffer, Int64 Count) {
  const Int64 done = ReadAt(Buffer, Count, FPosition);
  // Only the bytes that arrived move the position, so after a short read the next one continues at
  // the first missing byte.
  FPosition += done;
  return done;
}

Int64 THandleStream64::ReadAt(void* Buffer, Int64 Count, Int64 Position) const {
  if (Count <= 0 || Position < 0) return 0;
  auto* p = static_cast<Byte*>(Buffer);
  Int64 done = 0;
  while (done < Count) {
    const size_t n = static_cast<size_t>(std::min(Count - done, kMaxChunk));
    const ssize_t r = ::pread(FHandle, p + done, n, Position + done);
    if (r < 0) {
      // An interrupted call moved nothing, so it is repeated at the same offset. Other errors end
      // the loop, and the bytes read before them are still returned.
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

Int64 THandleStream64::Write64(const void* Buffer, Int64 Count) {
  if (Count <= 0 || FPosition < 0) return 0;
  auto* p = static_cast<const Byte*>(Buffer);
  Int64 done = 0;
  while (done < Count) {
    const size_t n = static_cast<size_t>(std::min(Count - done, kMaxChunk));
    // As in ReadAt, the offset is passed explicitly and the descriptor's own offset stays put;
    // FPosition is advanced once, after the loop, by what was written.
    const ssize_t r = ::pwrite(FHandle, p + done, n, FPosition + done);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    done += r;
  }
  FPosition += done;
  return done;
}

Int64 THandleStream64::Seek64(Int64 Offset, Word Origin) {
  off_t r;
  switch (Origin) {
    case soFromBeginning:
      r = ::lseek(FHandle, Offset, SEEK_SET);
      break;
    case soFromCurrent: {
      Int64 target;
      // The target is worked out from FPosition because pread and pwrite leave the descriptor's
      // offset behind; SEEK_CUR would start from a stale place. The lseek that follows lets the
      // system refuse a bad target, and FPosition then keeps its old value.
      if (__builtin_add_overflow(FPosition, Offset, &target)) return -1;
      r = ::lseek(FHandle, target, SEEK_SET);
      break;
    }
    case soFromEnd:
      r = ::lseek(FHandle, Offset, SEEK_END);
      break;
    default:
      return -1;
  }
  if (r < 0) return -1;
  FPosition = r;
  return r;
}

void THandleStream64::SetSize(Int64 NewSize) {
  Seek64(NewSize, soFromBeginning);
  // A negative size never reaches ftruncate, so errno would say nothing about it and EINVAL is
  // supplied instead. For a real failure errno is saved before the message is built, as later
  // calls may change it.
  if (NewSize < 0 || ::ftruncate(FHandle, NewSize) != 0) {
    const int e = NewSize < 0 ? EINVAL : errno;
    throw EOSError(e, std::string("System Error.  Code: ") + std::to_string(e) + ".\n" + std::strerror(e));
  }
}

// ---- TFileStream64 -----------------------------------------------------------------------------

namespace {
int OpenFile(const std::string& FileName, Word Mode, TFileRights Rights) {
  // The creation modes are compared whole before the access bits are masked: fmCreateNew & 3 is 2,
  // which would otherwise pass for fmOpenReadWrite. Rights matters on this path only.
  if (Mode == fmCreate || Mode == fmCreateNew) {
    std::string reason;
    const int fd = CreateOutputFile(
        FileName, Mode == fmCreate ? TCreateDisposition::ReplaceExisting : TCreateDisposition::CreateNew,
        Rights == TFileRights::User ? KW_MODE_USER : KW_MODE_PRIVATE, reason);
    if (fd < 0) throw EFCreateError("Cannot create file " + FileName);
    return fd;
  }
  int flags;
  // Masking drops the sharing bits: fmOpenReadWrite with fmShareDenyNone is 0x0042, and & 3 leaves
  // 2. A remainder of 3 is no access mode and is refused.
  switch (Mode & 3) {
    case fmOpenRead:
      flags = O_RDONLY;
      break;
    case fmOpenWrite:
      flags = O_WRONLY;
      break;
    case fmOpenReadWrite:
      flags = O_RDWR;
      break;
    default:
      throw EFOpenError("Cannot open file " + FileName);
  }
  // Sharing bits have no meaning on Linux.
  const int fd = ::open(FileName.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw EFOpenError("Cannot open file " + FileName);
  return fd;
}
}  // namespace

TFileStream64::TFileStream64(const std::string& FileName, Word Mode, TFileRights Rights)
    : THandleStream64(OpenFile(FileName, Mode, Rights)) {}

TFileStream64::~TFileStream64() {
  // The base class leaves the descriptor open, so it is closed here. If OpenFile throws, no object
  // exists and this destructor does not run.
  if (FHandle >= 0) ::close(FHandle);
}

// ---- TMemoryStream -----------------------------------------------------------------------------

Int64 TMemoryStream::Read64(void* Buffer, Int64 Count) {
  const Int64 size = static_cast<Int64>(FData.size());
  if (Count <= 0 || FPosition < 0 || FPosition >= size) return 0;
  const Int64 n = std::min(Count, size - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

Int64 TMemoryStream::Write64(const void* Buffer, Int64 Count) {
  Int64 end;
  // The end is computed with an overflow check before anything is resized, so a refused write
  // leaves data and position as they were.
  if (Count <= 0 || FPosition < 0 || __builtin_add_overflow(FPosition, Count, &end)) return 0;
  // Writing past the end fills the gap with zeros: with 10 bytes held and the position at 15,
  // writing 5 grows the data to 20 and bytes 10 to 14 are zero.
  if (end > static_cast<Int64>(FData.size())) FData.resize(static_cast<size_t>(end));
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

Int64 TMemoryStream::Seek64(Int64 Offset, Word Origin) {
  Int64 p;
  if (!SeekTarget(FPosition, static_cast<Int64>(FData.size()), Offset, Origin, p)) return -1;
  FPosition = p;
  return FPosition;
}

void TMemoryStream::SetSize(Int64 NewSize) {
  if (NewSize < 0) return;
  FData.resize(static_cast<size_t>(NewSize));
  // Shrinking pulls the position back to the new end; growing adds zero bytes and leaves the
  // position alone.
  if (FPosition > NewSize) FPosition = NewSize;
}

// ---- TBufferedReadStream64 ---------------------------------------------------------------------

TBufferedReadStream64::TBufferedReadStream64(TStream64& Source, Integer BufferSize)
    : FBuffer(new Byte[static_cast<size_t>(std::max(BufferSize, 1))]),
      FBufferLen(std::max(BufferSize, 1)),
      FStream(Source),
      FStreamSize(Source.GetSize()),
      FStreamPos(Source.GetPosition()) {}

namespace {
// The read of both read caches: copies from the cached block and refills it only at a block boundary.
// Fill(At, N) reads N bytes of the source at At into the cache.
template <class TPos, class TFill>
TPos CachedRead(Byte* Out, TPos Count, TPos& StreamPos, TPos StreamSize, TPos& BufferPos, Integer& ValidLen,
                Integer BufferLen, const Byte* Cache, TFill Fill) {
  if (Count <= 0 || StreamPos < 0 || StreamPos >= StreamSize) return 0;
  // The request is clipped to the known size first, so the loop below never asks the source for
  // bytes past its end.
  Count = std::min(Count, StreamSize - StreamPos);
  TPos done = 0;
  while (done < Count) {
    // The cache holds ValidLen bytes from BufferPos, and a position outside them starts a new
    // block exactly there. With a 4096-byte buffer, size 10000 and position 5000, a read of 6000
    // is clipped to 5000 and served by blocks of 4096 at 5000 and 904 at 9096.
    if (BufferPos < 0 || StreamPos < BufferPos || StreamPos - BufferPos >= ValidLen) {
      const Integer n = static_cast<Integer>(std::min<TPos>(BufferLen, StreamSize - StreamPos));
      if (!Fill(StreamPos, n)) {
        // A failed Fill may have overwritten part of the cache, so the old block is forgotten too.
        // The caller gets the bytes copied so far.
        BufferPos = -1;
        ValidLen = 0;
        break;
      }
      BufferPos = StreamPos;
      ValidLen = n;
    }
    const TPos take = std::min<TPos>(Count - done, BufferPos + ValidLen - StreamPos);
    std::memcpy(Out + done, Cache + (StreamPos - BufferPos), static_cast<size_t>(take));
    done += take;
    StreamPos += take;
  }
  return done;
}
}  // namespace

Int64 TBufferedReadStream64::Read64(void* Buffer, Int64 Count) {
  return CachedRead<Int64>(static_cast<Byte*>(Buffer), Count, FStreamPos, FStreamSize, FBufferPos, FBufferValidLen,
                           FBufferLen, FBuffer.get(), [this](Int64 At, Integer N) {
                             // Seeking before each refill makes the cache independent of where
                             // others left the source. A partial read counts as a failure, since
                             // the whole block would be marked valid.
                             return FStream.Seek64(At, soFromBeginning) == At && FStream.Read64(FBuffer.get(), N) == N;
                           });
}

Int64 TBufferedReadStream64::Write64(const void*, Int64) { return 0; }

Int64 TBufferedReadStream64::Seek64(Int64 Offset, Word Origin) {
  Int64 p;
  if (!SeekTarget(FStreamPos, FStreamSize, Offset, Origin, p)) return -1;
  FStreamPos = p;
  return FStreamPos;
}

// ---- TBufferedFileStream -----------------------------------------------------------------------

TBufferedFileStream::TBufferedFileStream(TStream& Source) : FSource(Source) {}

Integer TBufferedFileStream::Read(void* Buffer, Integer Count) {
  auto* out = static_cast<Byte*>(Buffer);
  Integer done = 0;
  while (done < Count) {
    if (FPos >= FCount) {
      const Integer n = FSource.Read(FBuffer, BufferSize);
      if (n <= 0) {
        // With both marks equal the buffer counts as empty: BytesLeft adds nothing for it and the
        // next Read asks the source again.
        FPos = FCount = BufferSize;
        break;
      }
      FPos = 0;
      FCount = n;
      // The remembered remainder shrinks as bytes enter the buffer; the negative marks for unknown
      // and not yet asked must stay untouched.
      if (FSourceLeft >= 0) FSourceLeft = std::max<Int64>(0, FSourceLeft - n);
    }
    const Integer take = std::min(Count - done, FCount - FPos);
    std::memcpy(out + done, FBuffer + FPos, static_cast<size_t>(take));
    FPos += take;
    done += take;
  }
  return done;
}

Integer TBufferedFileStream::Write(const void*, Integer) { return 0; }

Integer TBufferedFileStream::Seek(Integer, Word) { return -1; }

Int64 TBufferedFileStream::BytesLeft() {
  // Asked once: the source is read only forward from here.
  if (FSourceLeft == -2) FSourceLeft = FSource.BytesLeft();
  // For a source of 100000 bytes after a first read of 10, the source has 34464 left and the
  // buffer 65526, giving 99990.
  return FSourceLeft < 0 ? -1 : FSourceLeft + (FCount - FPos);
}

// ---- TBufferedWriteStream ----------------------------------------------------------------------

TBufferedWriteStream::TBufferedWriteStream(TStream& Target) : FTarget(Target) {}

// Owners flush and check before; what is left is sent without anyone to tell.
TBufferedWriteStream::~TBufferedWriteStream() { (void)Flush(); }

Integer TBufferedWriteStream::Read(void*, Integer) { return 0; }

Integer TBufferedWriteStream::Seek(Integer, Word) { return -1; }

Integer TBufferedWriteStream::Write(const void* Buffer, Integer Count) {
  auto* in = static_cast<const Byte*>(Buffer);
  Integer done = 0;
  while (done < Count) {
    // Reached with a full buffer only if an earlier flush failed; it is tried again before more
    // bytes are accepted.
    if (FFill == BufferSize && !Flush()) break;
    const Integer take = std::min(Count - done, BufferSize - FFill);
    std::memcpy(FBuffer + FFill, in + done, static_cast<size_t>(take));
    FFill += take;
    done += take;
    // Bytes copied before a failed flush still count as taken, because they stay in the buffer.
    // With 65530 bytes held, a write of 10 takes 6, flushes, then takes 4.
    if (FFill == BufferSize && !Flush()) break;
  }
  FWritten += done;
  return done;
}

bool TBufferedWriteStream::Flush() {
  if (FFill == 0) return true;
  const Integer n = FTarget.Write(FBuffer, FFill);
  if (n == FFill) {
    FFill = 0;
    return true;
  }
  // Keep what the target did not take so that nothing is lost silently.
  if (n > 0 && n < FFill) {
    // If the target takes 65000 of 65536 bytes, the last 536 move to the front and the next Flush
    // starts with them, keeping the order.
    std::memmove(FBuffer, FBuffer + n, static_cast<size_t>(FFill - n));
    FFill -= n;
  }
  return false;
}

// Afterwards the destructor has nothing to flush. WrittenSize still includes the dropped bytes, as
// it counts what Write accepted.
void TBufferedWriteStream::DiscardBufferedData() { FFill = 0; }

// ---- TBufferedReadStream -----------------------------------------------------------------------

TBufferedReadStream::TBufferedReadStream(TStream& Source, Integer BufferSize)
    : FBuffer(new Byte[static_cast<size_t>(std::max(BufferSize, 1))]),
      FBufferLen(std::max(BufferSize, 1)),
      FStream(Source),
      FStreamSize(static_cast<Integer>(Source.GetSize())),
      FStreamPos(static_cast<Integer>(Source.GetPosition())) {}

Integer TBufferedReadStream::Read(void* Buffer, Integer Count) {
  return CachedRead<Integer>(static_cast<Byte*>(Buffer), Count, FStreamPos, FStreamSize, FBufferPos, FBufferValidLen,
                             FBufferLen, FBuffer.get(), [this](Integer At, Integer N) {
                               return FStream.Seek(At, soFromBeginning) == At && FStream.Read(FBuffer.get(), N) == N;
                             });
}

Integer TBufferedReadStream::Write(const void*, Integer) { return 0; }

Integer TBufferedReadStream::Seek(Integer Offset, Word Origin) {
  Int64 p;
  switch (Origin) {
    case soFromBeginning:
      p = Offset;
      break;
    case soFromCurrent:
      p = Int64(FStreamPos) + Offset;
      break;
    case soFromEnd:
      p = Int64(FStreamSize) + Offset;
      break;
    default:
      return -1;
  }
  // The sum is formed in 64 bits so that it cannot overflow before this test: 2000000000 plus
  // 500000000 gives -1 and the position stays.
  if (p < std::numeric_limits<Integer>::min() || p > std::numeric_limits<Integer>::max()) return -1;
  FStreamPos = static_cast<Integer>(p);
  return FStreamPos;
}

// Answered from the size noted at construction, without touching the source, so later growth of
// the source does not show.
Int64 TBufferedReadStream::BytesLeft() { return FStreamPos < FStreamSize ? FStreamSize - FStreamPos : 0; }

}  // namespace kw
