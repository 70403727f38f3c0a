/*
 * Adapts zlib's deflate and inflate to the engine's TStream interface; each object owns its
 * z_stream and a 64 KB buffer, while the stream at the far end is only borrowed. Written data goes
 * through deflate into FOut and on to FTarget, and Finish must be called last to complete the zlib
 * stream. Reading pulls compressed blocks from FSource into FIn on demand and inflates them
 * straight into the caller's buffer. A zlib error, or a write that FTarget refuses, is latched and
 * stops further transfers.
 */
#include "engine/session/KWZLibStreams.h"

#include <algorithm>
#include <cstdint>

namespace kw {

namespace {
constexpr size_t ZBUFFER = 65536;
// Deflate codes a 258-byte match in no less than two bits: no compressed byte inflates to more than 1032 bytes.
constexpr Int64 DEFLATE_MAX_RATIO = 1032;
// What inflate may still hold of a match it could not write out yet.
constexpr Int64 INFLATE_PENDING = 65536;
}

// ---- TZCompressionStream -------------------------------------------------------------------------------

TZCompressionStream::TZCompressionStream(TStream& Target, int Level) : FTarget(Target), FOut(ZBUFFER) {
  if (deflateInit(&FZ, Level) != Z_OK) throw EStreamError("zlib compression could not start");
}

// Only frees zlib's state. Output that deflate still holds back is lost unless Finish ran before.
TZCompressionStream::~TZCompressionStream() { deflateEnd(&FZ); }

Integer TZCompressionStream::Read(void*, Integer) { return 0; }
Integer TZCompressionStream::Seek(Integer, Word) { return -1; }

bool TZCompressionStream::Deflate(int Flush) {
  for (;;) {
    FZ.next_out = FOut.data();
    FZ.avail_out = static_cast<uInt>(FOut.size());
    const int rc = deflate(&FZ, Flush);
    if (rc == Z_STREAM_ERROR) return false;
    const size_t have = FOut.size() - FZ.avail_out;
    if (have && FTarget.Write(FOut.data(), Integer(have)) != Integer(have)) return false;
    if (Flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return true;
    } else if (FZ.avail_in == 0 && FZ.avail_out != 0) {
      // Spare room in FOut shows that deflate has nothing more to give for now. A buffer filled to
      // the last byte may hide further output, so the loop then goes round again even with no
      // input left.
      return true;
    }
  }
}

Integer TZCompressionStream::Write(const void* Buffer, Integer Count) {
  if (Count <= 0) return 0;
  if (FFailed || FFinished) return 0;
  FZ.next_in = static_cast<Bytef*>(const_cast<void*>(Buffer));
  FZ.avail_in = static_cast<uInt>(Count);
  if (!Deflate(Z_NO_FLUSH)) {
    FFailed = true;
    return 0;
  }
  return Count;
}

bool TZCompressionStream::Finish() {
  if (FFailed) return false;
  if (FFinished) return true;
  FZ.next_in = nullptr;
  FZ.avail_in = 0;
  if (!Deflate(Z_FINISH)) {
    FFailed = true;
    return false;
  }
  FFinished = true;
  return true;
}

// ---- TZDecompressionStream -----------------------------------------------------------------------------

TZDecompressionStream::TZDecompressionStream(TStream& Source) : FSource(Source), FIn(ZBUFFER) {
  if (inflateInit(&FZ) != Z_OK) throw EStreamError("zlib decompression could not start");
}

TZDecompressionStream::~TZDecompressionStream() { inflateEnd(&FZ); }

Int64 TZDecompressionStream::BytesLeft() {
  if (FEnded || FFailed) return 0;
  const Int64 Source = FSource.BytesLeft();
  // Caps Source so that the sum below cannot overflow Int64, even with a full FIn still unread.
  // With Source = 1000 and 24 bytes waiting in FIn the answer is 1024 * 1032 + 65536 = 1122304.
  if (Source < 0 || Source > (INT64_MAX - INFLATE_PENDING) / DEFLATE_MAX_RATIO - Int64(ZBUFFER)) return -1;
  return (Source + Int64(FZ.avail_in)) * DEFLATE_MAX_RATIO + INFLATE_PENDING;
}

Integer TZDecompressionStream::Write(const void*, Integer) { return 0; }
Integer TZDecompressionStream::Seek(Integer, Word) { return -1; }

Integer TZDecompressionStream::Read(void* Buffer, Integer Count) {
  if (Count <= 0 || FEnded || FFailed) return 0;
  FZ.next_out = static_cast<Bytef*>(Buffer);
  FZ.avail_out = static_cast<uInt>(Count);
  while (FZ.avail_out > 0) {
    if (FZ.avail_in == 0) {
      const Integer got = FSource.Read(FIn.data(), Integer(FIn.size()));
      if (got <= 0) break;  // the source ended inside the zlib stream
      FZ.next_in = FIn.data();
      FZ.avail_in = static_cast<uInt>(got);
    }
    const int rc = inflate(&FZ, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      FEnded = true;
      break;
    }
    // Z_BUF_ERROR only means that no progress was possible, not that the data is damaged.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      FFailed = true;
      break;
    }
  }
  return Count - Integer(FZ.avail_out);
}

}  // namespace kw
