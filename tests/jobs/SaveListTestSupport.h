// Reading a To Save List as the server does: the 59 header bytes, the zlib stream inflated by python3's zlib
// (an inflater that is not ours) or by zlib here, and the item records walked by their tags.
#pragma once

#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/jobs/KWClientToSaveList.h"
#include "tests/common/Files.h"
#include "tests/common/Shell.h"

namespace kwtest {

using namespace kw;

// The bytes of Deflated as python3's zlib.decompress gives them; throws when python refuses them.
inline std::vector<Byte> PythonInflate(const std::vector<Byte>& Deflated) {
  TempDir dir("kw-inflate");
  const auto in = dir.Path() / "in.z", out = dir.Path() / "out.bin";
  WriteFile(in, Deflated.data(), Deflated.size());
  const std::string cmd = "/usr/bin/python3 -c 'import sys, zlib; open(sys.argv[2], \"wb\").write("
                          "zlib.decompress(open(sys.argv[1], \"rb\").read()))' " +
                          Quote(in.string()) + " " + Quote(out.string());
  const TShellResult r = ShellRun(cmd);
  if (r.Status != 0) throw std::runtime_error(FailureText(cmd, r));
  return ReadFile(out);
}

// The same with zlib, for peers that read many lists.
inline std::vector<Byte> ZlibInflate(const std::vector<Byte>& Deflated) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit");
  std::vector<Byte> out;
  z.next_in = const_cast<Bytef*>(Deflated.data());
  z.avail_in = uInt(Deflated.size());
  Byte buf[65536];
  int rc;
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      throw std::runtime_error("inflate failed");
    }
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

struct TDecodedToSaveList {
  std::string Magic;
  Byte Version = 0, BitmapOnly = 0, ZlibFlag = 0;
  TGUID FilesId{};
  Int64 FilesSize = 0;
  Cardinal FilesCount = 0;
  std::vector<Byte> Deflated;
  std::vector<TToSaveListItem> Items;
};

inline uint64_t LE(const Byte* P, int N) {
  uint64_t v = 0;
  for (int i = 0; i < N; ++i) v |= uint64_t(P[i]) << (8 * i);
  return v;
}

// The item records of inflated bytes; every length is checked against the bytes there.
inline std::vector<TToSaveListItem> DecodeToSaveListItems(const std::vector<Byte>& B, bool BitmapOnly) {
  std::vector<TToSaveListItem> items;
  size_t p = 0;
  auto need = [&](size_t n) {
    if (B.size() - p < n) throw std::runtime_error("item record runs past the end at " + std::to_string(p));
  };
  auto name = [&] {
    need(2);
    const int16_t count = int16_t(LE(&B[p], 2));
    p += 2;
    std::u16string s;
    if (count >= 0) {
      need(size_t(count));
      for (int i = 0; i < count; ++i) s += char16_t(B[p++]);
    } else {
      need(size_t(-count) * 2);
      for (int i = 0; i < -count; ++i, p += 2) s += char16_t(LE(&B[p], 2));
    }
    return s;
  };
  while (p < B.size()) {
    TToSaveListItem it;
    if (!ToSaveListItemKindOfTag(B[p], it.Kind)) throw std::runtime_error("bad tag at " + std::to_string(p));
    ++p;
    if (!BitmapOnly && it.Kind == sikFolder) it.Name = name();
    if (!BitmapOnly && it.Kind == sikFileStream) {
      it.Name = name();
      need(1);
      const int n = B[p++];
      if (n > 8) throw std::runtime_error("size of more than 8 bytes");
      need(size_t(n));
      it.Size = Int64(LE(&B[p], n));
      p += size_t(n);
    }
    items.push_back(it);
  }
  return items;
}

// A whole list: header fields, then the items inflated by python3 (or zlib).
inline TDecodedToSaveList DecodeToSaveList(const std::vector<Byte>& L, bool UsePython = true) {
  if (L.size() < 59) throw std::runtime_error("list shorter than its header");
  TDecodedToSaveList d;
  d.Magic.assign(reinterpret_cast<const char*>(L.data()), 28);
  d.Version = L[28];
  d.BitmapOnly = L[29];
  d.FilesId.D1 = uint32_t(LE(&L[30], 4));
  d.FilesId.D2 = uint16_t(LE(&L[34], 2));
  d.FilesId.D3 = uint16_t(LE(&L[36], 2));
  std::memcpy(d.FilesId.D4, &L[38], 8);
  d.FilesSize = Int64(LE(&L[46], 8));
  d.FilesCount = Cardinal(LE(&L[54], 4));
  d.ZlibFlag = L[58];
  d.Deflated.assign(L.begin() + 59, L.end());
  d.Items = DecodeToSaveListItems(UsePython ? PythonInflate(d.Deflated) : ZlibInflate(d.Deflated), d.BitmapOnly);
  return d;
}

// The records of a save log as the client wrote them back; an undecodable rest leaves Whole false.
template <class TBytes>
std::vector<kw::TSaveLogRecord> DecodeSaveLog(const TBytes& Bytes, bool& Whole) {
  std::vector<kw::TSaveLogRecord> Got;
  Whole = true;
  for (size_t At = 0; At < Bytes.size();) {
    kw::TSaveLogRecord Rec{};
    const kw::Integer N = kw::TSaveLogReader::ReadLogRecordFromBuffer(
        reinterpret_cast<const kw::Byte*>(Bytes.data()) + At, kw::Integer(Bytes.size() - At), Rec);
    if (N <= 0) {
      Whole = false;
      break;
    }
    Got.push_back(Rec);
    At += size_t(N);
  }
  return Got;
}

}  // namespace kwtest
