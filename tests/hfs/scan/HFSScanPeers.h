// What The Sleuth Kit reads of an image, as the HFS scan tests compare it: partition-map entries (mmls),
// volume values (fsstat), file lists (fls) and the byte runs of every file (fiwalk's DFXML).
#pragma once

#include <pugixml.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/Shell.h"

namespace kwtest {

struct TMacPartition {
  uint64_t Start = 0, Length = 0;
  std::string Description;
};

// The entries of an Apple partition map as mmls lists them, in 512-byte sectors.
inline std::vector<TMacPartition> MmlsMac(const std::string& Image) {
  std::vector<TMacPartition> out;
  std::istringstream in(ShellOut("mmls -t mac " + Quote(Image)));
  static const std::regex line(R"(^\d+:\s+\d+\s+(\d+)\s+(\d+)\s+(\d+)\s+(.*)$)");
  std::string l;
  std::smatch m;
  while (std::getline(in, l))
    if (std::regex_match(l, m, line)) out.push_back({std::stoull(m[1]), std::stoull(m[3]), m[4]});
  return out;
}

// The text after "Key:" in fsstat's output of the volume at Offset (sectors).
inline std::string FsstatValue(const std::string& Image, uint64_t Offset, const std::string& Key) {
  std::istringstream in(ShellOut("fsstat -o " + std::to_string(Offset) + " " + Quote(Image)));
  std::string l;
  while (std::getline(in, l))
    if (l.rfind(Key + ":", 0) == 0) {
      std::string v = l.substr(Key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  return "";
}

// Regular files fls lists under the volume at Offset, the file system's own "$" files left out.
inline std::vector<std::string> FlsFiles(const std::string& Image, uint64_t Offset) {
  std::vector<std::string> out;
  std::istringstream in(ShellOut("fls -r -F -p -o " + std::to_string(Offset) + " " + Quote(Image)));
  std::string l;
  while (std::getline(in, l)) {
    const size_t tab = l.find('\t');
    if (l.rfind("r/r", 0) != 0 || tab == std::string::npos) continue;
    const std::string name = l.substr(tab + 1);
    if (!name.empty() && name[0] != '$') out.push_back(name);
  }
  return out;
}

struct TByteRun {
  uint64_t Offset = 0, Length = 0;  // in the image
};

// fiwalk's byte runs of every file by path, over every volume it finds in the image.
inline std::map<std::string, std::vector<TByteRun>> FiwalkRuns(const std::string& Image) {
  std::map<std::string, std::vector<TByteRun>> out;
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("fiwalk-" + std::to_string(getpid()) + ".xml")).string();
  ShellOut("fiwalk -X " + Quote(file) + " " + Quote(Image) + " >/dev/null 2>&1");
  pugi::xml_document doc;
  const bool loaded = bool(doc.load_file(file.c_str()));
  std::remove(file.c_str());
  if (!loaded) return out;
  for (const pugi::xpath_node& f : doc.select_nodes("//fileobject")) {
    const std::string name = f.node().child_value("filename");
    auto& runs = out[name];
    for (const pugi::xpath_node& r : f.node().select_nodes(".//byte_run"))
      runs.push_back({r.node().attribute("img_offset").as_ullong(), r.node().attribute("len").as_ullong()});
  }
  return out;
}

}  // namespace kwtest
