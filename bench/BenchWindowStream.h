// A read-only stream over part of a disk image file: one volume of the disk, read with pread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/foundation/KWStreams64.h"

namespace kwbench {

class TWindowStream : public kw::TStream64 {
public:
  // Size bytes from byte Offset; a negative Size runs to the end of the file.
  TWindowStream(const std::filesystem::path& Path, kw::Int64 Offset, kw::Int64 Size = -1)
      : FFd(open(Path.c_str(), O_RDONLY | O_CLOEXEC)), FOffset(Offset),
        FSize(Size >= 0 ? Size : kw::Int64(std::filesystem::file_size(Path)) - Offset) {}
  ~TWindowStream() override {
    if (FFd >= 0) close(FFd);
  }
  TWindowStream(const TWindowStream&) = delete;
  TWindowStream& operator=(const TWindowStream&) = delete;

  kw::Int64 Read64(void* Buffer, kw::Int64 Count) override {
    const kw::Int64 n = std::max<kw::Int64>(0, std::min(Count, FSize - FPos));
    const ssize_t got = n > 0 ? pread(FFd, Buffer, size_t(n), FOffset + FPos) : 0;
    if (got < 0) return 0;
    FPos += got;
    return got;
  }
  kw::Int64 Write64(const void*, kw::Int64) override { return 0; }
  kw::Int64 Seek64(kw::Int64 Offset, kw::Word Origin) override {
    const kw::Int64 to =
        Origin == kw::soFromBeginning ? Offset : Origin == kw::soFromCurrent ? FPos + Offset : FSize + Offset;
    if (to < 0) return -1;
    return FPos = to;
  }
  kw::Int64 Size() const { return FSize; }

private:
  int FFd;
  kw::Int64 FOffset, FSize, FPos = 0;
};

}  // namespace kwbench
