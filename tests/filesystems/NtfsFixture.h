// Test-side helpers: NTFS disk images made by real tools and cached in the build tree, raw reads of them, and
// The Sleuth Kit as the independent oracle.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ntfstest {

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Runs a shell command; returns its standard output, or sets ok false on a non-zero exit.
inline std::string Run(const std::string& cmd, bool* ok = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (ok) *ok = false;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (ok) *ok = rc == 0;
  return out;
}

inline bool HaveTool(const char* name) {
  bool ok = false;
  Run(std::string("command -v ") + name + " >/dev/null 2>&1", &ok);
  return ok;
}

struct NtfsImage {
  std::string path;
  uint32_t sectorSize = 512;
  uint32_t clusterSize = 4096;
  uint32_t startSector = 0;  // in device sectors
  uint64_t VolumeOffset() const { return uint64_t(startSector) * sectorSize; }
  // TSK arguments that address the volume inside the disk image.
  std::string Tsk() const {
    return "-f ntfs -b " + std::to_string(sectorSize) + " -o " + std::to_string(startSector) + " '" + path + "'";
  }
};

// Builds (once per recipe) a disk image with one NTFS volume; empty path when the tools are missing.
inline NtfsImage MakeNtfsImage(uint32_t sectorSize, uint32_t clusterSize, uint32_t startSector, uint32_t mib = 48) {
  NtfsImage img;
  img.sectorSize = sectorSize;
  img.clusterSize = clusterSize;
  img.startSector = startSector;
  if (!HaveTool("mkntfs") || !HaveTool("ntfs-3g") || !HaveTool("sfdisk")) return img;
  const std::string script = std::string(KW_SOURCE_DIR) + "/tests/fixtures/make_ntfs.sh";
  const std::string args = std::to_string(sectorSize) + " " + std::to_string(clusterSize) + " " +
                           std::to_string(startSector) + " " + std::to_string(mib);
  const uint64_t key = Fnv1a(ReadTextFile(script) + "|" + args);
  char name[128];
  snprintf(name, sizeof name, "ntfs-%u-%u-%u-%016llx.img", sectorSize, clusterSize, startSector,
           static_cast<unsigned long long>(key));
  const std::string path = std::string(KW_FIXTURE_DIR) + "/" + name;
  if (!std::filesystem::exists(path)) {
    // One builder at a time: test cases run as parallel processes.
    const std::string lock = std::string(KW_FIXTURE_DIR) + "/ntfs.lock";
    const int fd = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) flock(fd, LOCK_EX);
    if (!std::filesystem::exists(path)) {
      bool ok = false;
      Run("bash '" + script + "' '" + path + "' " + args + " >/dev/null 2>&1", &ok);
      if (!ok) std::filesystem::remove(path);
    }
    if (fd >= 0) close(fd);
  }
  if (std::filesystem::exists(path)) img.path = path;
  return img;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t count) {
  std::vector<uint8_t> v(count);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = pread(fd, v.data(), count, static_cast<off_t>(offset));
  close(fd);
  v.resize(n < 0 ? 0 : size_t(n));
  return v;
}

inline std::vector<uint8_t> Icat(const NtfsImage& img, const std::string& addr) {
  const std::string s = Run("icat " + img.Tsk() + " " + addr + " 2>/dev/null");
  return std::vector<uint8_t>(s.begin(), s.end());
}

// One line of `fls -r -p`: type, inode address (e.g. "82-128-2"), deleted flag, path.
struct FlsEntry {
  std::string type, addr, path;
  bool deleted = false;
  uint32_t Inode() const { return static_cast<uint32_t>(std::stoul(addr)); }
};

inline std::vector<FlsEntry> Fls(const NtfsImage& img) {
  std::vector<FlsEntry> out;
  std::istringstream in(Run("fls -r -p " + img.Tsk() + " 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::istringstream head(line.substr(0, tab));
    FlsEntry e;
    std::string tok;
    head >> e.type;
    while (head >> tok) {
      if (tok == "*") e.deleted = true;
      else e.addr = tok;
    }
    if (!e.addr.empty() && e.addr.back() == ':') e.addr.pop_back();
    e.path = line.substr(tab + 1);
    out.push_back(e);
  }
  return out;
}

}  // namespace ntfstest
