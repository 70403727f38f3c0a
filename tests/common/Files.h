// Whole-file reads and writes and a temporary folder that cleans up after itself.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace kwtest {

// In blocks: a byte-by-byte stream read of a disk image costs seconds under the sanitizers.
inline std::vector<uint8_t> ReadFile(const std::filesystem::path& Path) {
  std::ifstream f(Path, std::ios::binary);
  std::vector<uint8_t> v;
  constexpr size_t kBlock = 1 << 20;
  while (f) {
    const size_t have = v.size();
    v.resize(have + kBlock);
    f.read(reinterpret_cast<char*>(v.data() + have), std::streamsize(kBlock));
    v.resize(have + size_t(f.gcount()));
  }
  return v;
}

inline std::string ReadTextFile(const std::filesystem::path& Path) {
  std::ifstream f(Path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Count bytes at Offset, fewer at the end of the file.
inline std::vector<uint8_t> ReadFileAt(const std::filesystem::path& Path, uint64_t Offset, size_t Count) {
  std::vector<uint8_t> v(Count);
  std::ifstream f(Path, std::ios::binary);
  f.seekg(std::streamoff(Offset));
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(Count));
  v.resize(size_t(f.gcount()));
  return v;
}

inline bool WriteFile(const std::filesystem::path& Path, const void* Data, size_t Size) {
  std::ofstream f(Path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(Data), static_cast<std::streamsize>(Size));
  return static_cast<bool>(f);
}
inline bool WriteFile(const std::filesystem::path& Path, const std::vector<uint8_t>& Data) {
  return WriteFile(Path, Data.data(), Data.size());
}
inline bool WriteFile(const std::filesystem::path& Path, const std::string& Text) {
  return WriteFile(Path, Text.data(), Text.size());
}

// Writes into an existing file at Offset, leaving the rest as it is.
inline bool WriteFileAt(const std::filesystem::path& Path, uint64_t Offset, const void* Data, size_t Size) {
  std::fstream f(Path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(std::streamoff(Offset));
  f.write(static_cast<const char*>(Data), std::streamsize(Size));
  return static_cast<bool>(f);
}

// A fresh folder under the system's temporary folder (or under Parent), removed with everything in it.
class TempDir {
public:
  explicit TempDir(const std::string& Prefix = "kw-test", const std::filesystem::path& Parent = {}) {
    const std::filesystem::path base = Parent.empty() ? std::filesystem::temp_directory_path() : Parent;
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    std::string tmpl = (base / (Prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) FPath = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return FPath; }

private:
  std::filesystem::path FPath;
};

}  // namespace kwtest
