// The two file carvers the tests and benchmarks set beside ours: foremost with its own types, and scalpel
// with a configuration written here (the packaged one has every type commented out). Each runs on an image
// into a fresh folder; its audit file says where in the image every carved file began.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/Shell.h"
#include "tests/common/Files.h"

namespace kwtest {

struct TCarvedFile {
  uint64_t Offset = 0;  // byte offset of the file's start in the image
  std::filesystem::path Path;
  std::string Bytes;
};

// Scalpel rules ("ext case-sensitive max-size header [footer] [REVERSE|NEXT]") for the types we name.
inline std::string ScalpelRule(const std::string& Ext) {
  if (Ext == "jpg") return "jpg y 20000000 \\xff\\xd8\\xff \\xff\\xd9";
  if (Ext == "png") return "png y 20000000 \\x89PNG\\x0d\\x0a\\x1a\\x0a IEND\\xae\\x42\\x60\\x82";
  if (Ext == "pdf") return "pdf y 20000000 %PDF- %%EOF REVERSE";
  if (Ext == "gif") return "gif y 20000000 \\x47\\x49\\x46\\x38\\x39\\x61 \\x00\\x3b";
  if (Ext == "tif") return "tif y 20000000 \\x49\\x49\\x2a\\x00";
  if (Ext == "tifbe") return "tif y 20000000 \\x4d\\x4d\\x00\\x2a";
  if (Ext == "zip") return "zip y 20000000 PK\\x03\\x04 \\x3c\\xac";
  if (Ext == "rar") return "rar y 20000000 Rar!\\x1a\\x07";
  if (Ext == "mp3") return "mp3 y 20000000 ID3";
  if (Ext == "doc")  // to the next compound document's header
    return "doc y 20000000 \\xd0\\xcf\\x11\\xe0\\xa1\\xb1\\x1a\\xe1\\x00\\x00 \\xd0\\xcf\\x11\\xe0\\xa1\\xb1\\x1a\\xe1\\x00\\x00 NEXT";
  return {};
}

inline std::string ReadAll(const std::filesystem::path& Path) {
  return kwtest::ReadTextFile(Path);
}

// Two files carved from the same start agree on their common length, which is at least a sector: the
// carvers end files by their own rules (footers, size limits), so lengths may differ.
inline bool SameStart(const std::string& A, const std::string& B) {
  const size_t n = std::min(A.size(), B.size());
  return n >= 512 && A.compare(0, n, B, 0, n) == 0;
}

namespace carver_detail {

// Carved files by their start, from an audit file: Line must give the file name in group 1 and the
// byte offset in group 2.
inline std::vector<TCarvedFile> FromAudit(const std::filesystem::path& Out, const std::regex& Line, bool Bytes) {
  std::vector<TCarvedFile> files;
  if (!std::filesystem::is_directory(Out)) return files;
  std::map<std::string, std::filesystem::path> byName;
  for (const auto& e : std::filesystem::recursive_directory_iterator(Out))
    if (e.is_regular_file()) byName[e.path().filename().string()] = e.path();
  std::istringstream audit(ReadAll(Out / "audit.txt"));
  for (std::string l; std::getline(audit, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, Line)) continue;
    TCarvedFile f;
    f.Offset = std::stoull(m[2]);
    if (const auto it = byName.find(m[1]); it != byName.end()) f.Path = it->second;
    if (Bytes && !f.Path.empty()) f.Bytes = ReadAll(f.Path);
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace carver_detail

// foremost -t Types (its names, comma-separated, or "all") over Image into Out (made afresh); with Rules
// (lines of its configuration) and no Types, the types those rules give instead.
inline std::vector<TCarvedFile> RunForemost(const std::filesystem::path& Image, const std::filesystem::path& Out,
                                            const std::string& Types, bool Bytes = true, const std::string& Rules = "") {
  std::filesystem::remove_all(Out);
  std::filesystem::create_directories(Out.parent_path());
  const std::filesystem::path Conf = Out.string() + ".conf";
  if (!Rules.empty()) std::ofstream(Conf) << Rules;
  const std::string Chosen = Types.empty() ? " -c " + Quote(Conf.string()) : " -t " + Quote(Types);
  const int Status = Shell("foremost -q -Q" + Chosen + " -i " + Quote(Image.string()) + " -o " + Quote(Out.string()) +
                           " >/dev/null 2>&1");
  std::filesystem::remove(Conf);
  if (Status != 0) return {};
  // "12:<TAB>00000128.jpg <TAB>      17 KB <TAB>      65536 <TAB> comment"
  return carver_detail::FromAudit(Out, std::regex(R"(^\d+:\t(\S+)\s*\t[^\t]*\t\s*(\d+))"), Bytes);
}

// scalpel with a configuration of the rules for Exts over Image into Out (made afresh).
inline std::vector<TCarvedFile> RunScalpel(const std::filesystem::path& Image, const std::filesystem::path& Out,
                                           const std::vector<std::string>& Exts, bool Bytes = true) {
  std::filesystem::remove_all(Out);
  std::filesystem::create_directories(Out.parent_path());
  const std::filesystem::path conf = Out.string() + ".conf";
  {
    std::ofstream c(conf);
    for (const std::string& e : Exts) c << ScalpelRule(e) << "\n";
  }
  const int st = Shell("scalpel -c " + Quote(conf.string()) + " -o " + Quote(Out.string()) + " " +
                       Quote(Image.string()) + " >/dev/null 2>&1");
  std::filesystem::remove(conf);
  if (st != 0) return {};
  // "00000000.jpg        65536		NO            17930		img"
  return carver_detail::FromAudit(Out, std::regex(R"(^(\d+\.\w+)\s+(\d+)\s+(?:YES|NO)\s+\d+)"), Bytes);
}

}  // namespace kwtest
