// Whole-file reads and writes, and temporary folders that clean up after themselves.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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

// The first folder on Path, itself included, that users other than its owner may not pass (no search bit for
// others), or empty when all of them let others through.
inline std::filesystem::path ClosedToOthersOn(const std::filesystem::path& Path) {
  std::error_code ec;
  const std::filesystem::path Real = std::filesystem::canonical(Path, ec);
  if (ec) return Path;
  std::filesystem::path At;
  for (const auto& Part : Real) {
    At /= Part;
    struct stat St {};
    if (::stat(At.c_str(), &St) != 0 || (St.st_mode & S_IXOTH) == 0) return At;
  }
  return {};
}

// A fresh folder (mode 0755) that another user of the machine reaches by its path, for tests whose child
// works as such a user: under the system's temporary folder, else /tmp or /var/tmp when a folder above that
// one is closed to others (a TMPDIR in a private home, a build tree in a folder of mode 0700).
class TOpenTempDir {
public:
  explicit TOpenTempDir(const std::string& Prefix) {
    std::error_code ec;
    std::string Closed;
    std::vector<std::filesystem::path> Tried;
    for (const std::filesystem::path& Base : {std::filesystem::temp_directory_path(ec), std::filesystem::path("/tmp"),
                                              std::filesystem::path("/var/tmp")}) {
      if (Base.empty() || std::find(Tried.begin(), Tried.end(), Base) != Tried.end()) continue;
      Tried.push_back(Base);
      if (const std::filesystem::path At = ClosedToOthersOn(Base); !At.empty()) {
        Closed += (Closed.empty() ? "" : ", ") + Base.string() + " (others may not pass " + At.string() + ")";
        continue;
      }
      FDir = std::make_unique<TempDir>(Prefix, Base);
      if (!FDir->Path().empty() && ::chmod(FDir->Path().c_str(), 0755) == 0) return;
      Closed += (Closed.empty() ? "" : ", ") + Base.string() + " (no folder made there)";
      FDir.reset();
    }
    FWhy = "no temporary folder that other users can reach: " + Closed;
  }
  // The folder, or empty when there is none (Why says why).
  const std::filesystem::path& Path() const { return FDir ? FDir->Path() : FNone; }
  const std::string& Why() const { return FWhy; }

private:
  std::unique_ptr<TempDir> FDir;
  std::filesystem::path FNone;
  std::string FWhy;
};

// This process's descriptors open on the file at Path, by its device and inode whatever name opened it (one
// held by its path alone too); -1 when there is no file there.
inline int DescriptorsOn(const std::filesystem::path& Path) {
  struct stat Want {};
  if (::stat(Path.c_str(), &Want) != 0) return -1;
  int N = 0;
  for (const auto& E : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat St {};
    N += ::stat(E.path().c_str(), &St) == 0 && St.st_dev == Want.st_dev && St.st_ino == Want.st_ino;
  }
  return N;
}

}  // namespace kwtest
