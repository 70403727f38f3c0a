/*
 * Checks the settings file class against real files in temporary folders, comparing both the
 * values it returns and the bytes it leaves on disk. Lookups ignore case and fall back to the
 * caller's default when the file, section or key is not there. Several tests change the file
 * beneath an existing object, or through a second one, and expect the next call to see the new
 * content. Writes must keep unrelated lines and refuse text that would break the line format. The
 * last test covers the batch use, where UpdateFile reports on the writes made since its previous
 * call.
 */
#include "partaccess/ini.h"

#include "PaTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "tests/common/Fifo.h"

using namespace kw;
using namespace patest;

namespace {

// Takes apart a list in which each name ends with a NUL and an empty name closes the list. For
// "Profile", "Wi" in 12 bytes, pos goes 0, 8, 11 and the NUL at 11 ends the loop. Each name has to
// be terminated, since the string is built up to its NUL.
std::vector<std::string> SplitList(const char* list, int64_t size) {
  std::vector<std::string> names;
  int64_t pos = 0;
  while (pos < size && list[pos]) {
    names.emplace_back(list + pos);
    pos += int64_t(names.back().size()) + 1;
  }
  return names;
}

}  // namespace

TEST(IniTest, ReadsWithWindowsSemantics) {
  TempDir dir;
  fs::path file = dir.Path() / "a.ini";
  WriteFile(file,
            "; leading comment\r\n"
            "[Profile]\r\n"
            "  BackupType =  2  \r\n"
            "Quoted=\"  spaced  \"\r\n"
            "Single='x'\r\n"
            "Eq=a=b=c\r\n"
            "Empty=\r\n"
            "[ windows xp ]\r\n"
            "Standard=std.bin\r\n"
            "[PROFILE]\r\n"
            "BackupType=9\r\n");
  CIni ini(file.string());
  EXPECT_EQ(ini.ReadString("profile", "backuptype"), "2");  // case-insensitive, first section wins
  // Quotes are taken off and the blanks inside them stay, while blanks around an unquoted value
  // are dropped.
  EXPECT_EQ(ini.ReadString("Profile", "Quoted"), "  spaced  ");
  EXPECT_EQ(ini.ReadString("Profile", "Single"), "x");
  // Only the first equals sign separates key and value.
  EXPECT_EQ(ini.ReadString("Profile", "Eq"), "a=b=c");
  // A key that is there with no value gives an empty string; the default is for keys that are not
  // there.
  EXPECT_EQ(ini.ReadString("Profile", "Empty", "dflt"), "");
  EXPECT_EQ(ini.ReadString("Profile", "Missing", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadString("Windows XP", "standard"), "std.bin");
  EXPECT_EQ(ini.ReadString("Nope", "x", "d"), "d");
  // Names keep the spelling of the file without the blanks inside the brackets, and a repeated
  // section is listed once under its first spelling.
  EXPECT_EQ((std::vector<std::string>{"Profile", "windows xp"}), ini.SectionNames());

  CIni missing((dir.Path() / "none.ini").string());
  EXPECT_EQ(missing.ReadString("Profile", "BackupType", "1"), "1");
  EXPECT_TRUE(missing.SectionNames().empty());
}

// A FIFO planted where a settings file or an image descriptor is expected reads as no file, at once.
TEST(IniTest, FifoReadsAsNoFileWithoutBlocking) {
  TempDir dir;
  const fs::path fifo = dir.Path() / "planted.ini";
  // Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody
  // does so here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string value;
  ASSERT_TRUE(kwtest::FinishesWithoutBlocking(fifo, [&] { value = CIni(fifo.string()).ReadString("Profile", "Type", "d"); }));
  EXPECT_EQ(value, "d");
}

TEST(IniTest, BufferFormsCutAndPad) {
  TempDir dir;
  fs::path file = dir.Path() / "b.ini";
  WriteFile(file, "[S]\nk=abcdef\n");
  CIni ini(file.string());
  char out[10];
  // The filler shows which bytes a call has touched.
  memset(out, 'z', sizeof out);
  EXPECT_EQ(ini.ReadString("S", "k", out, 8, ""), 6);
  // The rest of the given size is filled with NULs: 6 characters and 2 NULs make up the 8.
  EXPECT_EQ(std::string(out, 8), std::string("abcdef\0\0", 8));
  memset(out, 'z', sizeof out);
  EXPECT_EQ(ini.ReadString("S", "k", out, 4, ""), 4);  // cut without terminator
  // The byte after the given size still holds the filler, so nothing was written past the 4 bytes.
  EXPECT_EQ(std::string(out, 5), "abcdz");
  // Without a section name the default is delivered, and the result is its length.
  EXPECT_EQ(ini.ReadString(nullptr, "k", out, 8, "dd"), 2);
  EXPECT_STREQ(out, "dd");

  WriteFile(file, "[Profile]\n[Windows XP]\n[Linux]\n");
  char list[64];
  int64_t n = ini.ListSectionNames(list, sizeof list);
  // Each name counts with its NUL, the closing NUL of the list does not: 7 + 10 + 5 + 3 = 25.
  EXPECT_EQ(n, int64_t(strlen("Profile") + strlen("Windows XP") + strlen("Linux") + 3));
  EXPECT_EQ(SplitList(list, sizeof list), (std::vector<std::string>{"Profile", "Windows XP", "Linux"}));
  // Without a buffer the result is the size needed, here 26 with the closing NUL.
  EXPECT_EQ(ini.ListSectionNames(nullptr, 0), n + 1);
  // A list that does not fit is cut and still ends with two NULs.
  char small[12];
  // Of the 12 bytes two are kept for the closing NULs, so 10 remain: "Profile", its NUL and "Wi".
  EXPECT_EQ(ini.ListSectionNames(small, sizeof small), 10);
  EXPECT_EQ(small[10], '\0');
  EXPECT_EQ(small[11], '\0');
  EXPECT_EQ(SplitList(small, sizeof small), (std::vector<std::string>{"Profile", "Wi"}));
}

TEST(IniTest, KeyNamesSkipLinesWithoutKeys) {
  TempDir dir;
  fs::path file = dir.Path() / "c.ini";
  WriteFile(file,
            "[Windows XP]\n"
            "  Standard MBR \t= std.bin\n"
            "=orphan\n"
            "no equals sign\n"
            "; Comment=not a key\n"
            "\n"
            "Grub=grub.bin\n"
            "[Next]\n"
            "a=1\n");
  CIni ini(file.string());
  // The blanks and the tab around a key are dropped, and the keys end where the next section
  // begins.
  EXPECT_EQ(ini.KeyNames("windows xp"), (std::vector<std::string>{"Standard MBR", "Grub"}));
  char list[64];
  EXPECT_EQ(ini.ListKeyNames("Windows XP", list, sizeof list), int64_t(strlen("Standard MBR") + 1 + strlen("Grub") + 1));
  EXPECT_EQ(SplitList(list, sizeof list), (std::vector<std::string>{"Standard MBR", "Grub"}));
  // Without a section there are no keys, but the buffer still gets a valid empty list.
  EXPECT_EQ(ini.ListKeyNames(nullptr, list, sizeof list), 0);
  EXPECT_EQ(list[0], '\0');
  EXPECT_TRUE(ini.KeyNames("Absent").empty());
}

TEST(IniTest, WritesKeepTheRestOfTheFile) {
  TempDir dir;
  fs::path file = dir.Path() / "d.ini";
  WriteFile(file,
            "[Profile]\r\n"
            "BackupType=1\r\n"
            "; keep this\r\n"
            "\r\n"
            "[Windows XP]\r\n"
            "Standard=std.bin\r\n");
  CIni ini(file.string());
  // The key is replaced where it stands and takes the caller's spelling, while the section heading
  // keeps its own.
  EXPECT_TRUE(ini.WriteString("PROFILE", "backuptype", "2"));
  // A new key goes after the last line of its section that is not blank, so the blank line before
  // the next section stays where it was.
  EXPECT_TRUE(ini.WriteString("Profile", "FtpUser", "anna"));
  // An absent section is added at the end of the file, and a null value is written as an empty
  // one.
  EXPECT_TRUE(ini.WriteString("New", "k", nullptr));
  EXPECT_EQ(ReadFile(file),
            "[Profile]\r\n"
            "backuptype=2\r\n"
            "; keep this\r\n"
            "FtpUser=anna\r\n"
            "\r\n"
            "[Windows XP]\r\n"
            "Standard=std.bin\r\n"
            "[New]\r\n"
            "k=\r\n");
  std::string before = ReadFile(file);
  // A line break in the value would start lines of its own and so add a section and a key. The
  // equals sign, the bracket and the line break in the names below are refused too, as they would
  // be read back differently.
  EXPECT_FALSE(ini.WriteString("Profile", "FtpUser", "x\r\n[Windows XP]\r\nStandard=evil.bin"));
  EXPECT_FALSE(ini.WriteString("Profile", "a=b", "v"));
  EXPECT_FALSE(ini.WriteString("Pro]file", "k", "v"));
  EXPECT_FALSE(ini.WriteString("Profile\n", "k", "v"));
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_FALSE(ini.WriteString(nullptr, "k", "v"));
  EXPECT_FALSE(ini.WriteString("S", nullptr, "v"));
  // A missing folder: nothing written, and the caller learns it.
  CIni nowhere((dir.Path() / "missing" / "x.ini").string());
  EXPECT_FALSE(nowhere.WriteString("S", "k", "v"));
  // An object without a file name has nowhere to write to and has to say so.
  EXPECT_FALSE(CIni().WriteString("S", "k", "v"));
}

TEST(IniTest, NewFileIsPrivateExistingModeKept) {
  TempDir dir;
  fs::path file = dir.Path() / "new.ini";
  CIni ini(file.string());
  ASSERT_TRUE(ini.WriteString("Profile", "FtpPassword", "secret"));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask leaves only the permission bits. The file may hold a password, so a new one is open
  // to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(file), "[Profile]\r\nFtpPassword=secret\r\n");
  // A mode set by somebody else has to survive the rewriting of the file.
  chmod(file.c_str(), 0640);
  ASSERT_TRUE(ini.WriteString("Profile", "FtpPassword", "other"));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(IniTest, NumbersFlagsAndRemoval) {
  TempDir dir;
  fs::path file = dir.Path() / "e.ini";
  WriteFile(file,
            "[Numbers]\n"
            "dec= -42 \n"
            "hex=ff\n"
            "bin=1011\n"
            "junk=abc\n"
            "empty=\n"
            "[Flags]\n"
            "a=TRUE\n"
            "b=Yes\n"
            "c=0\n"
            "d=17\n"
            "e=no\n"
            "[Gone]\n"
            "x=1\n"
            "[Last]\n"
            "y=2\n");
  CIni ini(file.string());
  struct IntCase {
    const char* Key;
    int Base;
    int64_t Expected;
  } ints[] = {{"dec", 10, -42}, {"hex", 16, 255}, {"bin", 2, 11}, {"junk", 10, 0}, {"empty", 10, 7}, {"none", 10, 7}};
  // Text that is no number reads as 0, while an empty or absent value gives the default 7. In base
  // 2, 1011 is 8 + 2 + 1 = 11.
  for (const auto& c : ints) EXPECT_EQ(ini.ReadInteger("numbers", c.Key, 7, c.Base), c.Expected) << c.Key;
  struct BoolCase {
    const char* Key;
    bool Expected;
  } bools[] = {{"a", true}, {"b", true}, {"c", false}, {"d", true}, {"e", false}};
  // The default is true here, so the false results must come from the values themselves. Any
  // number other than 0, such as 17, counts as true.
  for (const auto& c : bools) EXPECT_EQ(ini.ReadBool("Flags", c.Key, true), c.Expected) << c.Key;
  EXPECT_TRUE(ini.ReadBool("Flags", "missing", true));
  EXPECT_FALSE(ini.ReadBool("Flags", "missing", false));

  // Without a base numbers are written in decimal. In the others 255 becomes FF in capitals, 8
  // becomes octal 10 and 6 becomes binary 110.
  ASSERT_TRUE(ini.WriteInteger("Numbers", "w10", -5));
  ASSERT_TRUE(ini.WriteInteger("Numbers", "w16", 255, 16));
  ASSERT_TRUE(ini.WriteInteger("Numbers", "w8", 8, 8));
  ASSERT_TRUE(ini.WriteInteger("Numbers", "w2", 6, 2));
  ASSERT_TRUE(ini.WriteBool("Flags", "f", true));
  EXPECT_EQ(ini.ReadString("Numbers", "w10"), "-5");
  EXPECT_EQ(ini.ReadString("Numbers", "w16"), "FF");
  EXPECT_EQ(ini.ReadString("Numbers", "w8"), "10");
  EXPECT_EQ(ini.ReadString("Numbers", "w2"), "110");
  EXPECT_EQ(ini.ReadString("Flags", "f"), "1");

  EXPECT_TRUE(ini.SectionExists("GONE"));
  EXPECT_FALSE(ini.SectionExists("Nowhere"));
  EXPECT_TRUE(ini.KeyExists("flags", "A"));
  EXPECT_FALSE(ini.KeyExists("flags", "zz"));
  // Only the named key may go; its neighbour in the section has to stay.
  ASSERT_TRUE(ini.DeleteKey("Flags", "b"));
  EXPECT_FALSE(ini.KeyExists("Flags", "b"));
  EXPECT_TRUE(ini.KeyExists("Flags", "c"));
  ASSERT_TRUE(ini.DeleteSection("gone"));
  EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"Numbers", "Flags", "Last"}));
  EXPECT_EQ(ini.ReadString("Last", "y"), "2");
  // Removing something that is not there counts as success, since the wanted state already holds.
  EXPECT_TRUE(ini.DeleteSection("Nowhere"));
  EXPECT_TRUE(ini.DeleteKey("Nowhere", "k"));
}

// The disk-image descriptor's use of the same class: a list section rewritten in place, the outcome of
// every write since the file was named collected by UpdateFile, and a second object seeing the first's
// writes at once.
TEST(IniTest, DescriptorListRewrittenAndFailuresCollected) {
  TempDir dir;
  fs::path file = dir.Path() / "disk.kwi";
  TIniFile fresh(file.string());
  // The file does not exist yet. That is no error: the first write creates it.
  EXPECT_FALSE(fresh.Loaded());
  EXPECT_EQ(fresh.FileName(), file.string());
  fresh.WriteString("SIGNATURE", "SIGNATURE", std::string("{sig}"));
  ASSERT_TRUE(fresh.UpdateFile());

  TIniFile ini(file.string());
  EXPECT_TRUE(ini.Loaded());
  for (int n = 1; n <= 3; ++n) ini.WriteString("FILESLIST", "FILE" + std::to_string(n), "slice" + std::to_string(n));
  EXPECT_TRUE(ini.WriteInteger("FILESLIST", "COUNT", 3));
  ASSERT_TRUE(ini.UpdateFile());
  // A third object reads the count from disk, so the writes above have really reached the file.
  EXPECT_EQ(TIniFile(file.string()).ReadInteger("fileslist", "count", 0), 3);

  // Without this the old FILE2 and FILE3 would stay in the list next to a count of 1. The name is
  // given in another case on purpose.
  ini.EraseSection("FilesList");
  ini.WriteString("FILESLIST", "FILE1", std::string("only"));
  EXPECT_TRUE(ini.WriteInteger("FILESLIST", "COUNT", 1));
  ASSERT_TRUE(ini.UpdateFile());
  EXPECT_EQ(ReadFile(file), "[SIGNATURE]\r\nSIGNATURE={sig}\r\n[FILESLIST]\r\nFILE1=only\r\nCOUNT=1\r\n");

  // A refused value (a line break would add a key of its own) fails the batch; the next batch starts clean.
  ini.WriteString("FILESLIST", "FILE2", std::string("x\r\nCOUNT=9"));
  // A good write after a refused one is still carried out, although UpdateFile then reports the
  // batch as failed.
  EXPECT_TRUE(ini.WriteInteger("FILESLIST", "COUNT", 2));
  EXPECT_FALSE(ini.UpdateFile());
  EXPECT_EQ(ini.ReadInteger("FILESLIST", "COUNT", 0), 2);
  EXPECT_EQ(ini.ReadString("FILESLIST", "FILE2", "none"), "none");
  // The call before has already reported the failure and cleared it, so with no writes since then
  // this one succeeds.
  EXPECT_TRUE(ini.UpdateFile());

  TIniFile nowhere((dir.Path() / "missing" / "x.kwi").string());
  EXPECT_FALSE(nowhere.Loaded());
  // The write reports its own failure at once, and UpdateFile has to report it again for callers
  // that ignore single results.
  EXPECT_FALSE(nowhere.WriteInteger("FILESLIST", "COUNT", 1));
  EXPECT_FALSE(nowhere.UpdateFile());
}
