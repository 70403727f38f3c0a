// LZNT1: one compression unit of an NTFS compressed stream.
#include "engine/filesystems/KWNTfs.h"

#include <algorithm>
#include <cstring>

#include "engine/filesystems/KWNTfsBytes.h"

namespace kw {

using ntfs::Rd16;

namespace {
// Returns true only once copied reaches l; when input runs out first it returns false, with copied
// still counting the bytes written.
bool Lznt1(const Byte* src, Byte* dst, Int64 end, Int64 l, Int64& copied) {
  Int64 pos = 0;  // copied is the output position: chunks follow each other without padding
  while (pos < end) {
    if (pos + 2 > end) return false;
    // The low 12 bits hold the chunk's data size minus one, so stop is the offset of its last byte
    // and the loop below includes it.
    const Integer head = Rd16(src + pos) & 0x0FFF;
    pos += 2;
    const Int64 stop = pos + head;
    if (head == 0x0FFF) {
      if (copied + 4096 <= l) {
        if (pos + 4096 > end) return false;
        std::memcpy(dst + copied, src + pos, 4096);
        pos += 4096;
        copied += 4096;
        if (copied == l) return true;
        continue;
      }
      // Fewer than 4096 bytes are wanted, so only that part of the raw chunk must be present.
      const Int64 want = l - copied;
      if (want > 0) {
        if (pos + want > end) return false;
        std::memcpy(dst + copied, src + pos, size_t(want));
        copied = l;
      }
      return true;
    }
    Int64 clearPos = 0;
    Integer bits = 0;
    Byte tag = 0;
    while (pos <= stop) {
      if (clearPos > 4096) return false;
      if (bits == 0) {
        if (pos >= end) return false;
        tag = src[pos++];
        bits = 8;
        if (pos > stop) break;
      }
      if (tag & 1) {
        if (pos + 2 > end) return false;
        const Word code = Rd16(src + pos);
        pos += 2;
        if (clearPos == 0) return false;
        Word lmask = 0x0FFF;
        Integer dshift = 12;
        // The split between distance and length depends on the chunk position: at clearPos 100, i
        // runs 99, 49, 24, 12, giving three shifts, a 9-bit length and a 7-bit distance.
        for (Int64 i = clearPos - 1; i >= 16; i >>= 1) {
          lmask >>= 1;
          --dshift;
        }
        const Int64 back = (code >> dshift) + 1;
        const Integer len = (code & lmask) + 3;
        // Copying bytewise lets source and destination overlap: back 1 repeats the previous byte
        // len times.
        for (Integer k = 0; k < len; ++k) {
          if (copied - back >= 0) dst[copied] = dst[copied - back];
          ++clearPos;
          ++copied;
          if (copied == l) return true;
        }
      } else {
        if (pos >= end) return false;
        dst[copied] = src[pos++];
        ++clearPos;
        ++copied;
        if (copied == l) return true;
      }
      tag >>= 1;
      --bits;
    }
  }
  return false;
}
}  // namespace

bool NTFS_decompress(const void* Src, void* Dest, Integer srcl, Integer l, Integer* Produced) {
  Int64 copied = 0;
  bool ok = l <= 0;
  if (Src != nullptr && Dest != nullptr && srcl > 0 && l > 0)
    ok = Lznt1(static_cast<const Byte*>(Src), static_cast<Byte*>(Dest), srcl, l, copied);
  // Set on failure too, so a caller can see how much was unpacked.
  if (Produced) *Produced = Integer(std::min<Int64>(copied, std::max(l, 0)));
  return ok;
}

}  // namespace kw
