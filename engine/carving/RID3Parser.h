// Reader of the ID3 version 2 tag at the start of an MPEG audio file: the title, subtitle and original
// file name frames, from which carved files get their names.
#pragma once

#include <string>
#include <vector>

#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWTypes.h"

namespace kw {

inline constexpr Cardinal MAX_ID3_TAG_SIZE = 0x100000;

// Second flags byte of a frame header, version 2.3.
inline constexpr Byte ID3_V3F2_COMPRESSED = 0x80;
inline constexpr Byte ID3_V3F2_ENCRYPTED = 0x40;
inline constexpr Byte ID3_V3F2_GROUPED = 0x20;
// The same byte, version 2.4.
inline constexpr Byte ID3_V4F2_GROUPED = 0x40;
inline constexpr Byte ID3_V4F2_COMPRESSED = 0x08;
inline constexpr Byte ID3_V4F2_ENCRYPTED = 0x04;
inline constexpr Byte ID3_V4F2_DESYNC = 0x02;
inline constexpr Byte ID3_V4F2_DATALENGTH = 0x01;

class TID3Parser {
public:
  // The tag is read at Offset of Stream (not owned).
  TID3Parser(TStream64& Stream, Int64 Offset) : FStream(Stream), FOffset(Offset) {}
  virtual ~TID3Parser() = default;

  // Walks the tag's frames; false when the header or the extended header is unusable. The stream's
  // position is restored.
  [[nodiscard]] bool Parse();
  // Every frame of the walk: its id (3 or 4 characters), data and size.
  virtual void OnFrame(const std::string& FrameID, const Byte* Data, Integer Size);

  const std::u16string& TIT2() const { return FTIT2; }
  const std::u16string& TIT3() const { return FTIT3; }
  const std::u16string& TOFN() const { return FTOFN; }
  Byte Version() const { return FVersion; }

  // A text frame's content: the encoding byte, then the text up to the first control character.
  static std::u16string ReadString(const Byte* Data, Integer Size);

private:
  [[nodiscard]] bool ParseBody(std::vector<Byte>& Body);
  bool IsFrameHeader(const Byte* P, Integer Size) const;
  void GetFrameSize(const Byte* P, Integer Size, Cardinal& SizeRaw, Cardinal& SizeDecoded) const;

  TStream64& FStream;
  Int64 FOffset;
  Byte FVersion = 0;
  std::u16string FTIT2;
  std::u16string FTIT3;
  std::u16string FTOFN;
};

}  // namespace kw
