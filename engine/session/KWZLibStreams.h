// zlib streams of the engine: a deflating writer and an inflating forward-only reader over another stream.
// The session file stores its tree through them, and the job deflates what it sends to the server.
#pragma once

#include <zlib.h>

#include <vector>

#include "engine/foundation/KWStreams64.h"

namespace kw {

// Deflates everything written into one zlib stream on Target (not owned). Finish ends the stream and answers
// whether Target took every byte; a write that Target refuses returns 0 and the stream stays failed.
class TZCompressionStream : public TStream {
public:
  TZCompressionStream(TStream& Target, int Level);
  ~TZCompressionStream() override;

  Integer Read(void* Buffer, Integer Count) override;  // 0
  Integer Write(const void* Buffer, Integer Count) override;
  Integer Seek(Integer Offset, Word Origin) override;  // -1
  [[nodiscard]] bool Finish();
  bool Failed() const { return FFailed; }

private:
  bool Deflate(int Flush);
  TStream& FTarget;
  z_stream FZ{};
  std::vector<Byte> FOut;
  bool FFinished = false;
  bool FFailed = false;
};

// Inflates one zlib stream read from Source (not owned). Reads end at the end of the zlib stream; damaged data
// raises EStreamError "Read Error" when the caller asks for whole buffers. BytesLeft answers the most that the
// compressed bytes left can inflate to, so that a damaged length in the data is refused before it sizes a
// buffer (-1 when the source cannot tell).
class TZDecompressionStream : public TStream {
public:
  explicit TZDecompressionStream(TStream& Source);
  ~TZDecompressionStream() override;

  Integer Read(void* Buffer, Integer Count) override;
  Integer Write(const void* Buffer, Integer Count) override;  // 0
  Integer Seek(Integer Offset, Word Origin) override;         // -1
  Int64 BytesLeft() override;
  bool Failed() const { return FFailed; }
  bool Ended() const { return FEnded; }

private:
  TStream& FSource;
  z_stream FZ{};
  std::vector<Byte> FIn;
  bool FEnded = false;
  bool FFailed = false;
};

}  // namespace kw
