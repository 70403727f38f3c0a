// Byte streams of the engine: the ordinary 32-bit stream, the 64-bit stream for devices, images and
// large files, file-descriptor streams, read caches and the 64 KB buffers of the session files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/KWTypes.h"

namespace kw {

inline constexpr const char* READ_ERROR_STR = "Read Error";
inline constexpr const char* WRITE_ERROR_STR = "Write Error";

// Short reads and writes of the stream primitives, and file open/create failures.
class EStreamError : public Exception {
public:
  using Exception::Exception;
};
class EFCreateError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
// An operating-system call failed; ErrorCode is the errno value.
class EOSError : public Exception {
public:
  EOSError(int ErrorCode, const std::string& Message) : Exception(Message), FErrorCode(ErrorCode) {}
  int ErrorCode() const noexcept { return FErrorCode; }

private:
  int FErrorCode;
};

// Seek origins.
inline constexpr Word soFromBeginning = 0;
inline constexpr Word soFromCurrent = 1;
inline constexpr Word soFromEnd = 2;

// Open modes of TFileStream64: access in the low two bits, sharing in bits 4-7 (no meaning on Linux).
// fmCreate replaces an existing regular file; fmCreateNew refuses any existing path.
inline constexpr Word fmCreate = 0xFFFF;
inline constexpr Word fmCreateNew = 0xFFFE;
inline constexpr Word fmOpenRead = 0x0000;
inline constexpr Word fmOpenWrite = 0x0001;
inline constexpr Word fmOpenReadWrite = 0x0002;
inline constexpr Word fmShareCompat = 0x0000;
inline constexpr Word fmShareExclusive = 0x0010;
inline constexpr Word fmShareDenyWrite = 0x0020;
inline constexpr Word fmShareDenyRead = 0x0030;
inline constexpr Word fmShareDenyNone = 0x0040;

// The ordinary byte stream: counts and positions are 32-bit. Read/Write return the bytes moved,
// Seek the new position (-1 when unsupported or failed).
class TStream {
public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  virtual Integer Read(void* Buffer, Integer Count) = 0;
  virtual Integer Write(const void* Buffer, Integer Count) = 0;
  virtual Integer Seek(Integer Offset, Word Origin) = 0;

  // Size and position; 64-bit here so that TStream64 answers through the same calls.
  virtual Int64 GetPosition();
  virtual void SetPosition(Int64 Pos);
  // Seeks to the end and back; the position is unchanged. -1 when the stream cannot seek.
  virtual Int64 GetSize();
  // Nothing unless the stream supports it.
  virtual void SetSize(Int64 NewSize);

  // Bytes between the position and the end, or -1 when the stream cannot tell (forward-only
  // streams over a decompressor). Readers of outside data check lengths against it.
  virtual Int64 BytesLeft();

  // Whole transfers or EStreamError with "Read Error" / "Write Error".
  void ReadBuffer(void* Buffer, Int64 Count);
  void WriteBuffer(const void* Buffer, Int64 Count);
};

// A stream with 64-bit counts, sizes and positions. The ordinary Read/Write/Seek forward to the
// 64-bit operations with sign extension and return the low 32 bits of the result.
class TStream64 : public TStream {
public:
  virtual Int64 Read64(void* Buffer, Int64 Count) = 0;
  virtual Int64 Write64(const void* Buffer, Int64 Count) = 0;
  virtual Int64 Seek64(Int64 Offset, Word Origin) = 0;

  Integer Read(void* Buffer, Integer Count) override;
  Integer Write(const void* Buffer, Integer Count) override;
  Integer Seek(Integer Offset, Word Origin) override;

  Int64 GetPosition() override;  // Seek64(0, from current)
  void SetPosition(Int64 Pos) override;
  Int64 GetSize() override;      // Seek64 to the end and back
  Int64 BytesLeft() override;
};

// A stream over a file or device descriptor, not closed by this class. Reads and writes use
// pread/pwrite at the stream's own position; failures return 0 bytes, a failed seek -1.
class THandleStream64 : public TStream64 {
public:
  explicit THandleStream64(int Handle);

  Int64 Read64(void* Buffer, Int64 Count) override;
  Int64 Write64(const void* Buffer, Int64 Count) override;
  Int64 Seek64(Int64 Offset, Word Origin) override;
  // Moves to NewSize and truncates or extends there; a failure raises EOSError.
  void SetSize(Int64 NewSize) override;
  // Up to Count bytes from byte Position, whatever the stream's position, which stays: threads may read at
  // once. Fewer at the end of the file or on an error.
  Int64 ReadAt(void* Buffer, Int64 Count, Int64 Position) const;

  int Handle() const { return FHandle; }

protected:
  int FHandle;
  Int64 FPosition = 0;
};

// Rights of a file a stream creates. Whole-disk contents (disk images and their slices, session files,
// undo files) stay private to the user (0600); recovered files are the user's ordinary files (0666
// under the umask).
enum class TFileRights : Byte { Private, User };

// Opens or creates a file by name and owns the descriptor. Creating (fmCreate, fmCreateNew; read-write)
// never follows a link at the path and never empties anything but a regular file that fmCreate was
// asked to replace: a link, FIFO, device or folder there is refused. The file gets Rights, and an
// existing file with wider rights is narrowed to them. Raises EFCreateError "Cannot create file %s"
// or EFOpenError "Cannot open file %s".
class TFileStream64 : public THandleStream64 {
public:
  TFileStream64(const std::string& FileName, Word Mode, TFileRights Rights = TFileRights::Private);
  ~TFileStream64() override;
};

// A growable stream in memory.
class TMemoryStream : public TStream64 {
public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<Byte> Data) : FData(std::move(Data)) {}

  Int64 Read64(void* Buffer, Int64 Count) override;
  Int64 Write64(const void* Buffer, Int64 Count) override;
  Int64 Seek64(Int64 Offset, Word Origin) override;
  void SetSize(Int64 NewSize) override;

  const std::vector<Byte>& Data() const { return FData; }
  Byte* Memory() { return FData.data(); }
  void Clear() { FData.clear(); FPosition = 0; }

private:
  std::vector<Byte> FData;
  Int64 FPosition = 0;
};

// Read cache over a 64-bit source (not owned). The source is read only at buffer boundaries that
// follow the reader's position; size and start position are taken once at construction.
class TBufferedReadStream64 : public TStream64 {
public:
  TBufferedReadStream64(TStream64& Source, Integer BufferSize);

  Int64 Read64(void* Buffer, Int64 Count) override;
  Int64 Write64(const void* Buffer, Int64 Count) override;  // writes nothing
  Int64 Seek64(Int64 Offset, Word Origin) override;         // moves the position only, no bounds check

private:
  std::unique_ptr<Byte[]> FBuffer;
  Int64 FBufferPos = -1;
  Integer FBufferLen;
  Integer FBufferValidLen = 0;
  TStream64& FStream;
  Int64 FStreamSize;
  Int64 FStreamPos;
};

// Forward-only reader with a 64 KB buffer over an ordinary stream (not owned). Seek answers -1.
class TBufferedFileStream : public TStream {
public:
  static constexpr Integer BufferSize = 65536;
  explicit TBufferedFileStream(TStream& Source);

  Integer Read(void* Buffer, Integer Count) override;
  Integer Write(const void* Buffer, Integer Count) override;  // 0
  Integer Seek(Integer Offset, Word Origin) override;         // -1
  Int64 BytesLeft() override;  // buffered bytes plus the source's, -1 when the source cannot tell

private:
  Byte FBuffer[BufferSize];
  Integer FPos = BufferSize;
  Integer FCount = BufferSize;
  TStream& FSource;
  Int64 FSourceLeft = -2;  // source bytes left after the buffer; -2 not asked yet, -1 unknown
};

// Write-behind buffer of 64 KB over an ordinary stream (not owned).
// Call Flush() before destruction and check it: a failed flush keeps the bytes the target did not
// take and answers false, and a Write that needed the failed flush returns the bytes it took so far.
// The destructor still flushes what is left, but cannot report a failure.
class TBufferedWriteStream : public TStream {
public:
  static constexpr Integer BufferSize = 65536;
  explicit TBufferedWriteStream(TStream& Target);
  ~TBufferedWriteStream() override;

  Integer Read(void* Buffer, Integer Count) override;  // 0
  Integer Write(const void* Buffer, Integer Count) override;
  Integer Seek(Integer Offset, Word Origin) override;  // -1

  // True when the target took every buffered byte (and when nothing was buffered).
  [[nodiscard]] bool Flush();
  // Empties the buffer without writing it.
  void DiscardBufferedData();
  Int64 WrittenSize() const { return FWritten; }
  Integer BufferedCount() const { return FFill; }

private:
  Byte FBuffer[BufferSize];
  Integer FFill = 0;
  TStream& FTarget;
  Int64 FWritten = 0;
};

// Read cache over an ordinary stream (not owned); the 32-bit twin of TBufferedReadStream64.
class TBufferedReadStream : public TStream {
public:
  TBufferedReadStream(TStream& Source, Integer BufferSize);

  Integer Read(void* Buffer, Integer Count) override;
  Integer Write(const void* Buffer, Integer Count) override;  // 0
  Integer Seek(Integer Offset, Word Origin) override;
  Int64 BytesLeft() override;

private:
  std::unique_ptr<Byte[]> FBuffer;
  Integer FBufferPos = -1;
  Integer FBufferLen;
  Integer FBufferValidLen = 0;
  TStream& FStream;
  Integer FStreamSize;
  Integer FStreamPos;
};

}  // namespace kw
