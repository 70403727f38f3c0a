#include "platform/KWIniFile.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace kw {

namespace {
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}
}  // namespace

TIniFile::TIniFile(std::string FileName) : FFileName(std::move(FileName)) {
  FSections.push_back({});
  std::ifstream in(FFileName, std::ios::binary);
  if (!in) return;
  FLoaded = true;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      FSections.push_back({Trim(t.substr(1, t.size() - 2)), {}});
      continue;
    }
    size_t eq = t.find('=');
    if (!t.empty() && t[0] != ';' && eq != std::string::npos && eq > 0)
      FSections.back().Entries.push_back({Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))});
    else if (!t.empty())
      FSections.back().Entries.push_back({"", t});
  }
}

TIniFile::TSection* TIniFile::Find(const std::string& Section) {
  for (size_t i = 1; i < FSections.size(); ++i)
    if (SameName(FSections[i].Name, Section)) return &FSections[i];
  return nullptr;
}

const TIniFile::TSection* TIniFile::Find(const std::string& Section) const {
  return const_cast<TIniFile*>(this)->Find(Section);
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
  const TSection* s = Find(Section);
  if (!s) return Default;
  for (const auto& e : s->Entries)
    if (!e.Key.empty() && SameName(e.Key, Key)) return e.Value;
  return Default;
}

long long TIniFile::ReadInteger(const std::string& Section, const std::string& Key, long long Default) const {
  std::string v = ReadString(Section, Key, "");
  if (v.empty()) return Default;
  char* end = nullptr;
  long long r = strtoll(v.c_str(), &end, 10);
  return (end && *end == 0) ? r : Default;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Key, const std::string& Value) {
  TSection* s = Find(Section);
  if (!s) {
    FSections.push_back({Section, {}});
    s = &FSections.back();
  }
  for (auto& e : s->Entries)
    if (!e.Key.empty() && SameName(e.Key, Key)) {
      e.Value = Value;
      return;
    }
  s->Entries.push_back({Key, Value});
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Key, long long Value) {
  WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::EraseSection(const std::string& Section) {
  for (size_t i = 1; i < FSections.size(); ++i)
    if (SameName(FSections[i].Name, Section)) {
      FSections.erase(FSections.begin() + static_cast<long>(i));
      return;
    }
}

bool TIniFile::SectionExists(const std::string& Section) const { return Find(Section) != nullptr; }

bool TIniFile::UpdateFile() const {
  std::ostringstream out;
  for (size_t i = 0; i < FSections.size(); ++i) {
    if (i > 0) out << '[' << FSections[i].Name << "]\r\n";
    for (const auto& e : FSections[i].Entries) {
      if (e.Key.empty()) out << e.Value << "\r\n";
      else out << e.Key << '=' << e.Value << "\r\n";
    }
  }
  std::ofstream f(FFileName, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  const std::string s = out.str();
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
  return static_cast<bool>(f);
}

}  // namespace kw
