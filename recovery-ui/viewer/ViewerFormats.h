// The viewer's formats: a file's bytes as numbered lines of UTF-16 text (hex dump, fixed slices of text,
// text split at line breaks) in any code page, and the registry of formats by display name. No widget
// code: the text view asks a format only for the lines it paints.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWTypes.h"

namespace kw {

// Progress of a long load. Position == Total reports the end; the handler sets Cancel to stop.
using TFormatProgressEvent = std::function<void(void* Sender, bool& Cancel, Int64 Total, Int64 Position)>;

// The one error a format raises itself; shown as a plain message.
class EFormatNonHardException : public Exception {
public:
  using Exception::Exception;
};

class TFormat {
public:
  // Stream is not owned and must outlive the format; its position is set to 0.
  TFormat(TStream& Stream, TFormatProgressEvent OnProgress, Integer CodePage);
  virtual ~TFormat() = default;
  TFormat(const TFormat&) = delete;
  TFormat& operator=(const TFormat&) = delete;

  virtual Int64 GetLinesCount() = 0;
  virtual std::u16string GetLine(Int64 Index) = 0;
  virtual Integer GetMaxLineLength() = 0;

  // The bytes read before may have changed (a slow source delivered more): read them again.
  virtual void DropCache() {}
  // When set, a line whose bytes are not all present yet shows its address and "reading..." instead.
  std::function<bool(Int64 Offset, Int64 Count)> Present;

  // -1 reads the bytes as UTF-16 little-endian.
  void SetCodePage(Integer Value);
  Integer CodePage() const { return FCodePage; }
  Integer MaxCharSize() const { return FMaxCharSize; }

protected:
  // The stream's size (0 when it cannot tell) and reads through its 64-bit operations when it has them.
  Int64 StreamSize();
  Int64 ReadAt(Int64 Offset, void* Buffer, Int64 Count);
  Int64 ReadNext(void* Buffer, Int64 Count);
  // Hexadecimal digits of the size, 1 for an empty stream: the width of the address column.
  Integer AddressDigits();

  TStream* Stream;
  TFormatProgressEvent OnProgress;
  Integer FCodePage = -1;
  Integer FMaxCharSize = 1;
};

// Class reference: the registry creates formats through it.
using TFormatClass = std::unique_ptr<TFormat> (*)(TStream& Stream, TFormatProgressEvent OnProgress, Integer CodePage);

// A format that holds one 64 KB window of the file.
class TFormatWithStaticCache : public TFormat {
public:
  static constexpr Integer CacheSize = 65536;
  TFormatWithStaticCache(TStream& Stream, TFormatProgressEvent OnProgress, Integer CodePage);
  void DropCache() override;

protected:
  // Makes Count bytes from Offset available in the window unless they already are.
  virtual void UpdateCache(Integer Count, Int64 Offset);
  // Up to Count bytes at Offset from the window: never more than the window really holds.
  std::string CachedBytes(Int64 Offset, Integer Count);
  // The text of Bytes: UTF-16 or decoded in the code page, U+0000 and U+FFFF shown as '.'.
  std::u16string TextColumn(const std::string& Bytes);
  // The line of Count bytes at Offset: its address, then its text by Body, or "reading..." while its
  // bytes are on their way.
  std::u16string AddressedLine(Int64 Offset, Integer Count, const std::function<std::u16string(const std::string&)>& Body);

  std::vector<Byte> Cache;
  Int64 CacheOffset = 0;
  Int64 CacheCount = 0;  // bytes of the window actually read
};

// 16 bytes a line: address, the bytes in hexadecimal, their text.
class THexFormat : public TFormatWithStaticCache {
public:
  using TFormatWithStaticCache::TFormatWithStaticCache;
  static std::unique_ptr<TFormat> Create(TStream& Stream, TFormatProgressEvent OnProgress, Integer CodePage);
  Int64 GetLinesCount() override;
  std::u16string GetLine(Int64 Index) override;
  Integer GetMaxLineLength() override;
};

// 48 bytes a line: address and text.
class TTextFormat : public TFormatWithStaticCache {
public:
  using TFormatWithStaticCache::TFormatWithStaticCache;
  static std::unique_ptr<TFormat> Create(TStream& Stream, TFormatProgressEvent OnProgress, Integer CodePage);
  Int64 GetLinesCount() override;
  std::u16string GetLine(Int64 Index) override;
  Integer GetMaxLineLength() override;
};

// The whole file (at most 2,000,000 bytes) decoded and split at line breaks when created.
class TFormatedTextFormat : public TFormat {
public:
  static constexpr Int64 MaxFileSize = 2000000;
  TFormatedTextFormat(TStream& Stream, TFormatProgressEvent OnProgress, Integer CodePage);
  static std::unique_ptr<TFormat> Create(TStream& Stream, TFormatProgressEvent OnProgress, Integer CodePage);
  Int64 GetLinesCount() override;
  std::u16string GetLine(Int64 Index) override;
  Integer GetMaxLineLength() override;

private:
  void ProcessStr(std::string& Buffer, bool& SkipLF);
  void ProcessWStr(std::u16string& Buffer, bool& SkipLF);
  void AddLine(std::u16string Line, Int64 Length);

  std::vector<std::u16string> Lines;
  Integer MaxLineLength = 0;
};

// The registry: index = the format's number in menus and in the viewer.
struct TTextFormatEntry {
  TFormatClass Class;
  std::string Name;
};
Integer RegisterTextFormat(TFormatClass AClass, const std::string& AName);
void UnregisterTextFormats();
const std::vector<TTextFormatEntry>& TextFormats();
// Registers "Hex" (0), "Text" (1) and "Formatted Text" (2); the unit's start-up.
void RegisterViewerFormats();

}  // namespace kw
