// Tests of the INI engine on real files in a temporary directory.
#include "config/ini_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Each test gets its own new directory from mkdtemp, and path_ names config.ini inside it.
// TearDown removes the whole directory, including any temporary or filler files a test leaves
// behind.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array
    // and not a pointer to a string literal.
    char tmpl[] = "/tmp/ini_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/config.ini";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void Write(const std::string& content) { WriteFile(path_, content); }
  static void WriteFile(const std::string& path, const std::string& content) {
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are on
    // disk before the next ini call opens the file. Binary mode keeps "\r\n" and other bytes
    // exactly as given.
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string Read() const { return ReadFile(path_); }
  // A missing file reads as "": nothing is inserted from the unopened buffer, so the string stream
  // stays empty.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }
  // st is zero-initialised, so a failed stat yields inode 0. A rewrite through a renamed copy
  // produces a different inode, while an in-place overwrite keeps the same one.
  ino_t Inode() const {
    struct stat st {};
    stat(path_.c_str(), &st);
    return st.st_ino;
  }
  // The default "DEF" lets a test tell an absent key from a key that is present with an empty
  // value.
  std::string Gets(const char* section, const char* key, const char* def = "DEF") const {
    char buf[INI_BUFFERSIZE];
    ini_gets(section, key, def, buf, sizeof buf, path_.c_str());
    return buf;
  }

  std::string dir_;
  std::string path_;
};

// ---------------------------------------------------------------- readers

struct ReadCase {
  const char* content;  // nullptr: the file does not exist
  const char* section;
  const char* key;
  const char* expected;  // "DEF" is the default
};

TEST_F(IniFileTest, GetsFindsValuesAsTheSyntaxDefines) {
  // Some cases turn on the syntax rules. "[ screen ]" matches only " screen " because header names
  // are not trimmed. "a:b=c" splits at '=' because ':' is used only when there is no '='. An
  // unquoted \" keeps its backslashes. "[t" has no ']', yet it still ends section s.
  const ReadCase cases[] = {
      {nullptr, "screen", "k", "DEF"},
      {"[screen]\nk=\n", "screen", "k", ""},
      {"[Screen]\nDISPLAY_MODE=7\n", "screen", "display_mode", "7"},
      {"[ screen ]\nk=1\n", "screen", "k", "DEF"},
      {"[ screen ]\nk=1\n", " screen ", "k", "1"},
      {"[screen]\nk=1\n", "scree", "k", "DEF"},
      {"[mqtt]\nport: 1883\n", "mqtt", "port", "1883"},
      {"[s]\na:b=c\n", "s", "a:b", "c"},
      {"[s]\n  key  =   v w  \n", "s", "key", "v w"},
      {"[s]\nname = \"a;b\" ; note\n", "s", "name", "a;b"},
      {"[s]\npath = /x/y # comment\n", "s", "path", "/x/y"},
      {"[s]\ns = say \\\"hi\\\"\n", "s", "s", "say \\\"hi\\\""},
      {"[s]\nq = \"say \\\"hi\\\" \"\n", "s", "q", "say \"hi\" "},
      {"[s]\nq = \"a\"\"b\"\n", "s", "q", "a\"b"},
      {"[s]\n; k=1\n# k=2\nk=3\n", "s", "k", "3"},
      {"[s]\nk=1\nk=2\n", "s", "k", "1"},
      {"[s]\nk=1\n[s]\nk=2\n", "s", "k", "1"},
      {"[t]\nk=1\n[s]\nk=2\n", "s", "k", "2"},
      {"[s]\n[t\nk=1\n", "s", "k", "DEF"},
      {"[s]\r\nk=1\r\n", "s", "k", "1"},
      {"top=1\n[s]\nk=2\n", nullptr, "top", "1"},
      {"top=1\n[s]\nk=2\n", "", "top", "1"},
      {"top=1\n[s]\nk=2\n", "", "k", "DEF"},
      {"[s]\nx\n\nk=1\n", "s", "k", "1"},
      // Lines skipped without a closer look must still end a section.
      {"[s]\nzz=1\n  [t]\nk=2\n", "s", "k", "DEF"},
      {"[s]\n\tKey = 4\n", "s", "key", "4"},
      {"[s]\nk1=1\n=5\n", "s", "", "5"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    // The file is removed before every case, so a case with null content sees no file; unlink's
    // failure on an already missing file is ignored.
    unlink(path_.c_str());
    if (c.content) Write(c.content);
    EXPECT_EQ(Gets(c.section, c.key), c.expected);
  }
}

TEST_F(IniFileTest, GetsBoundsTheResultAndRefusesBadArguments) {
  Write("[s]\nk=abcdef\n");
  char buf[4] = "zz";
  // With a 4-byte buffer, at most 3 characters fit before the NUL: "abcdef" comes back as "abc"
  // with length 3, and the default "defaultvalue" is cut the same way to "def".
  EXPECT_EQ(ini_gets("s", "k", "", buf, sizeof buf, path_.c_str()), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(ini_gets("s", "none", "defaultvalue", buf, sizeof buf, path_.c_str()), 3);
  EXPECT_STREQ(buf, "def");
  // "zz" is put back so the next two refused calls can be shown to leave the buffer untouched.
  strcpy(buf, "zz");
  EXPECT_EQ(ini_gets("s", nullptr, "", buf, sizeof buf, path_.c_str()), 0);
  EXPECT_EQ(ini_gets("s", "k", "", buf, 0, path_.c_str()), 0);
  EXPECT_STREQ(buf, "zz");
}

TEST_F(IniFileTest, LongPhysicalLinesAreReadIn511BytePieces) {
  // 600 bytes: the first 511 are one line, the last 89 another, which holds
  // a key line of its own.
  std::string line = "a=" + std::string(509, 'x') + "b=7" + std::string(85, 'y') + "\n";
  ASSERT_EQ(line.size(), 600u);
  Write("[s]\n" + line);
  // The first piece is "a=" plus 509 x characters, exactly 511 bytes. The remaining 89 bytes,
  // "b=7", 85 y characters and the line feed, are read as a line of their own.
  EXPECT_EQ(Gets("s", "a"), std::string(509, 'x'));
  EXPECT_EQ(Gets("s", "b"), "7" + std::string(85, 'y'));
}

TEST_F(IniFileTest, NumbersAndBooleans) {
  // "12abc" stops at 'a'. "abc" gives 0 rather than the default, because the value is present.
  // "007" is decimal because its second character is '0'. Both "99999999999" and hexadecimal
  // "0x7fffffffff" clamp to INT32_MAX.
  const std::pair<const char*, long> longs[] = {
      {"0x1F", 31},
      {"0X10", 16},
      {"12abc", 12},
      {"abc", 0},
      {"42 ; comment", 42},
      {"-17", -17},
      {"", -1},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
      {"0x7fffffffff", INT32_MAX},
      {"007", 7},
  };
  for (const auto& [text, expected] : longs) {
    SCOPED_TRACE(text);
    // Each Write replaces the whole file, so every case starts from a single key line.
    Write(std::string("[s]\nn=") + text + "\n");
    EXPECT_EQ(ini_getl("s", "n", -1, path_.c_str()), expected);
  }
  EXPECT_EQ(ini_getl("s", "absent", -1, path_.c_str()), -1);

  const std::pair<const char*, int> bools[] = {
      {"yes", 1}, {"True", 1}, {"1", 1}, {"no", 0}, {"false", 0}, {"0", 0}, {"maybe", 5}, {"", 5},
  };
  for (const auto& [text, expected] : bools) {
    SCOPED_TRACE(text);
    Write(std::string("[s]\nb=") + text + "\n");
    EXPECT_EQ(ini_getbool("s", "b", 5, path_.c_str()), expected);
  }

  Write("[s]\nf=2.5\ne=\n");
  EXPECT_FLOAT_EQ(ini_getf("s", "f", 0.f, path_.c_str()), 2.5f);
  // The empty value of e gives the default 9.0, not 0.
  EXPECT_FLOAT_EQ(ini_getf("s", "e", 9.f, path_.c_str()), 9.f);
}

TEST_F(IniFileTest, SectionAndKeyEnumeration) {
  // Two lines are not ordinary sections: "[ second ]" is a section named " second " (8
  // characters), and "[third" has no ']', so there is no third header and index 2 gives 0. The
  // comment "; c=3" is skipped, so b is key 1 of first.
  Write("top=0\n[first]\na=1\n; c=3\nb=2\n[ second ]\n[third\nz=9\n");
  char buf[32];
  const char* f = path_.c_str();
  EXPECT_EQ(ini_getsection(0, buf, sizeof buf, f), 5);
  EXPECT_STREQ(buf, "first");
  EXPECT_EQ(ini_getsection(1, buf, sizeof buf, f), 8);
  EXPECT_STREQ(buf, " second ");
  EXPECT_EQ(ini_getsection(2, buf, sizeof buf, f), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(ini_getkey("first", 1, buf, sizeof buf, f), 1);
  EXPECT_STREQ(buf, "b");
  EXPECT_EQ(ini_getkey("first", 2, buf, sizeof buf, f), 0);
  EXPECT_EQ(ini_getkey("", 0, buf, sizeof buf, f), 3);
  EXPECT_STREQ(buf, "top");
  // idx -1 is refused before any lookup, so the "zz" written here must survive.
  strcpy(buf, "zz");
  EXPECT_EQ(ini_getsection(-1, buf, sizeof buf, f), 0);
  EXPECT_STREQ(buf, "zz");
}

using Triple = std::tuple<std::string, std::string, std::string>;

// The strings are copied into std::string because the engine's pointers are valid only during the
// callback. The callback returns 1 until the fourth entry is stored, then 0 to stop the walk.
int Collect(const char* section, const char* key, const char* value, void* user) {
  auto* out = static_cast<std::vector<Triple>*>(user);
  out->emplace_back(section, key, value);
  return out->size() < 4;  // stop after the fourth entry
}

TEST_F(IniFileTest, BrowseWalksEveryKeyLineInOrder) {
  // The blank line, the comment, and "noseparator" (which has neither '=' nor ':') yield no
  // entries. k3 has an empty value, and k4 is never reached because the walk stops first.
  Write("top = 0\n\n[a]\n; x=1\nk1 = \"v;1\" # c\n[b]\nk2: v2\nnoseparator\nk3=\nk4=4\n");
  std::vector<Triple> seen;
  EXPECT_EQ(ini_browse(Collect, &seen, path_.c_str()), 1);
  const std::vector<Triple> expected = {
      {"", "top", "0"}, {"a", "k1", "v;1"}, {"b", "k2", "v2"}, {"b", "k3", ""}};
  EXPECT_EQ(seen, expected);  // the callback stopped the walk before k4
  // A bracket line without ']' is no header: the walk reads it as a key line.
  Write("[open=1\n");
  seen.clear();
  EXPECT_EQ(ini_browse(Collect, &seen, path_.c_str()), 1);
  EXPECT_EQ(seen, (std::vector<Triple>{{"", "[open", "1"}}));
  // Both a null callback and a missing file make browse return 0 without walking.
  EXPECT_EQ(ini_browse(nullptr, nullptr, path_.c_str()), 0);
  EXPECT_EQ(ini_browse(Collect, &seen, (dir_ + "/missing.ini").c_str()), 0);
}

// ---------------------------------------------------------------- writers

struct WriteCase {
  const char* name;
  const char* before;  // nullptr: the file does not exist
  const char* section;
  const char* key;
  const char* value;
  const char* after;   // nullptr: the file does not exist
  bool lossy = false;  // reading back does not give the value written
};

TEST_F(IniFileTest, PutsWritesExactlyTheseBytes) {
  const WriteCase cases[] = {
      {"create with section", nullptr, "s", "k", "v", "[s]\nk=v\n"},
      {"create unnamed", nullptr, "", "k", "v", "k=v\n"},
      {"delete on missing file", nullptr, "s", "k", nullptr, nullptr},
      {"header only: empty window", "[s]\n", "s", "k", "v", "[s]\n\nk=v\n"},
      {"empty file", "", "s", "k", "v", "\n[s]\nk=v\n"},
      {"append after last line", "[s]\na=1\n", "s", "b", "2", "[s]\na=1\nb=2\n"},
      {"no final line feed", "[s]\na=1", "s", "b", "2", "[s]\na=1\nb=2\n"},
      {"new section appended", "[s]\na=1\n", "t", "b", "2", "[s]\na=1\n[t]\nb=2\n"},
      {"new section, no final line feed", "[s]\na=1", "t", "b", "2", "[s]\na=1\n[t]\nb=2\n"},
      {"lands before the next header", "[s]\na=1\n\n;c\n[t]\nx=1\n", "s", "b", "2",
       "[s]\na=1\n\n;c\nb=2\n[t]\nx=1\n"},
      {"lands before a bracket line", "[s]\na=1\n[t\n", "s", "b", "2", "[s]\na=1\nb=2\n[t\n"},
      {"unnamed key before first header", "[s]\na=1\n", nullptr, "top", "0", "top=0\n[s]\na=1\n"},
      {"replaced, other length", "[s]\nluma_level=10\n", "s", "luma_level", "5",
       "[s]\nluma_level=5\n"},
      {"replaced in caller's case", "[Screen]\nDisplay=1\n", "screen", "display", "22",
       "[Screen]\ndisplay=22\n"},
      {"replaced keeps the rest", "[s]\na=1 ; note\nb=2\n[t]\na=3\n", "s", "a", "xyz",
       "[s]\na=xyz\nb=2\n[t]\na=3\n"},
      {"empty value", "[s]\nk=1\n", "s", "k", "", "[s]\nk=\n"},
      {"quoted: semicolon", "[s]\n", "s", "k", "a;b", "[s]\n\nk=\"a;b\"\n"},
      {"quoted: hash", nullptr, "s", "k", "#1", "[s]\nk=\"#1\"\n"},
      {"quoted: trailing blank", nullptr, "s", "k", "x ", "[s]\nk=\"x \"\n"},
      {"quoted: escaped quote", nullptr, "s", "k", "say \"hi\"", "[s]\nk=\"say \\\"hi\\\"\"\n"},
      {"not quoted: trailing tab", nullptr, "s", "k", "x\t", "[s]\nk=x\t\n", true},
      {"delete key", "[s]\na=1\nb=2\n", "s", "a", nullptr, "[s]\nb=2\n"},
      {"delete absent key", "[s]\na=1\n", "s", "zz", nullptr, "[s]\na=1\n"},
      {"delete first section", "[s]\na=1\n; c\n[t]\nb=2\n", "s", nullptr, nullptr, "[t]\nb=2\n"},
      {"delete last section", "[s]\na=1\n[t]\nb=2\n", "t", nullptr, nullptr, "[s]\na=1\n"},
      {"delete absent section", "[s]\na=1\n", "x", nullptr, nullptr, "[s]\na=1\n"},
      {"delete unnamed section", "x=1\ny=2\n[s]\na=1\n", "", nullptr, nullptr, "[s]\na=1\n"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path_.c_str());
    if (c.before) Write(c.before);
    // Every case must succeed, including deleting from a missing file and deleting what is absent.
    EXPECT_EQ(ini_puts(c.section, c.key, c.value, path_.c_str()), 1);
    if (c.after) {
      EXPECT_EQ(Read(), c.after);
      // Only sets, where both key and value are given, can be read back. Lossy cases skip this
      // step, because reading trims the unquoted trailing tab and returns "x".
      if (c.key && c.value && !c.lossy) {
        EXPECT_EQ(Gets(c.section, c.key), c.value);
      }
    } else {
      EXPECT_FALSE(Exists(path_));
    }
    // The temporary name is config.ini with its last character made '~'. Whichever path each case
    // takes, no such copy may remain afterwards.
    EXPECT_FALSE(Exists(dir_ + "/config.in~"));
  }
}

TEST_F(IniFileTest, LongKeysAndValuesAreCutToOneLine) {
  std::string key(100, 'k');
  std::string value(600, 'v');
  ASSERT_EQ(ini_puts("s", key.c_str(), value.c_str(), path_.c_str()), 1);
  // 100 key bytes, the '=', 409 value bytes and the line feed make 511 bytes, a full read line, so
  // the 600-byte value is cut to 409.
  EXPECT_EQ(Read(), "[s]\n" + key + "=" + std::string(409, 'v') + "\n");
  std::string quoted(600, '"');
  ASSERT_EQ(ini_puts("s", key.c_str(), quoted.c_str(), path_.c_str()), 1);
  // 409 characters of room: the quotes and 203 escape pairs.
  std::string expected = "\"";
  for (int i = 0; i < 203; i++) expected += "\\\"";
  expected += "\"";
  // The quoted form is 1 + 203×2 + 1 = 408 characters. One more \" pair would need 410 characters
  // with both quotes, which exceeds the 409 available.
  EXPECT_EQ(Read(), "[s]\n" + key + "=" + expected + "\n");
}

TEST_F(IniFileTest, NumberWriters) {
  const std::pair<long, const char*> cases[] = {
      {0, "0"}, {7, "7"}, {-42, "-42"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
  for (const auto& [value, text] : cases) {
    ASSERT_EQ(ini_putl("s", "n", value, path_.c_str()), 1);
    EXPECT_EQ(Read(), std::string("[s]\nn=") + text + "\n");
    // Both ends of the 32-bit range must survive a write followed by a read.
    EXPECT_EQ(ini_getl("s", "n", 99, path_.c_str()), value);
  }
  ASSERT_EQ(ini_putf("s", "n", 1.5f, path_.c_str()), 1);
  // "%f" always prints six decimal places, so 1.5 is written as 1.500000.
  EXPECT_EQ(Read(), "[s]\nn=1.500000\n");
}

TEST_F(IniFileTest, UnchangedValueLeavesTheFileAlone) {
  // The stored value is quoted and followed by blanks and a comment. Setting "a;b" under key "K"
  // matches the key case-insensitively and the cleaned value exactly, so neither the inode nor the
  // modification nanoseconds may change.
  Write("[s]\nk = \"a;b\"  ; note\n");
  struct stat before {};
  stat(path_.c_str(), &before);
  EXPECT_EQ(ini_puts("s", "K", "a;b", path_.c_str()), 1);
  struct stat after {};
  stat(path_.c_str(), &after);
  EXPECT_EQ(Read(), "[s]\nk = \"a;b\"  ; note\n");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(IniFileTest, EqualLengthLineIsOverwrittenInPlace) {
  // "luma_level=10" and "luma_level=20" are both 13 bytes, so the new line overwrites the old one
  // in place and the inode stays the same.
  Write("[s]\nluma_level=10\nz=1\n");
  ino_t inode = Inode();
  EXPECT_EQ(ini_puts("s", "luma_level", "20", path_.c_str()), 1);
  EXPECT_EQ(Read(), "[s]\nluma_level=20\nz=1\n");
  EXPECT_EQ(Inode(), inode);
  // The old line's length counts its blanks and comment.
  Write("[s]\nk = 1;x\nz=1\n");
  inode = Inode();
  EXPECT_EQ(ini_puts("s", "k", "12345", path_.c_str()), 1);
  EXPECT_EQ(Read(), "[s]\nk=12345\nz=1\n");
  EXPECT_EQ(Inode(), inode);
  // Any other length goes through a new file.
  EXPECT_EQ(ini_puts("s", "k", "5", path_.c_str()), 1);
  EXPECT_NE(Inode(), inode);
}

TEST_F(IniFileTest, RewriteOfALargeFileKeepsEveryOtherLine) {
  std::string head, tail;
  for (int i = 0; i < 60; i++)
    head += "key" + std::to_string(i) + "=value number " + std::to_string(i) + "\n";
  for (int i = 60; i < 120; i++)
    tail += "key" + std::to_string(i) + " = value " + std::to_string(i) + " ; c\n";
  // 706 bytes, read as a 511-byte piece plus a 195-byte piece. Neither piece is a valid line of
  // its own, yet both must be copied through unchanged.
  std::string longline = "long=" + std::string(700, 'L') + "\n";  // read in two pieces
  Write("; header\n[s]\n" + head + "target=1\n" + longline + tail + "[t]\n" + tail);
  ASSERT_GT(Read().size(), 4000u);
  // "target=changed" differs in length from "target=1", so the whole file of more than 4000 bytes
  // is rewritten through a copy.
  EXPECT_EQ(ini_puts("s", "target", "changed", path_.c_str()), 1);
  EXPECT_EQ(Read(),
            "; header\n[s]\n" + head + "target=changed\n" + longline + tail + "[t]\n" + tail);
  EXPECT_EQ(ini_puts("t", "added", "1", path_.c_str()), 1);
  EXPECT_EQ(Read(), "; header\n[s]\n" + head + "target=changed\n" + longline + tail + "[t]\n" +
                        tail + "added=1\n");
  // Deleting [s] removes its header and every line up to [t], including the long line and the
  // tail. "; header" comes before the section and stays.
  EXPECT_EQ(ini_puts("s", nullptr, nullptr, path_.c_str()), 1);
  EXPECT_EQ(Read(), "; header\n[t]\n" + tail + "added=1\n");
}

TEST_F(IniFileTest, RewriteKeepsTheFileMode) {
  Write("[s]\na=1\n");
  chmod(path_.c_str(), 0640);
  EXPECT_EQ(ini_puts("s", "b", "2", path_.c_str()), 1);
  struct stat st {};
  stat(path_.c_str(), &st);
  // Masking with 07777 drops the file-type bits, leaving only the permission, setuid, setgid and
  // sticky bits to compare.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(IniFileTest, TemporaryFileThatCannotBeCreatedFailsCleanly) {
  // The temporary name is the file name with its last character made '~'.
  std::string mqtt = dir_ + "/mqtt.ini";
  WriteFile(mqtt, "[mqtt]\ncn_port=1883\n");
  // A directory named mqtt.in~ takes the temporary copy's name, so the copy cannot be created; the
  // call returns 0 and the original keeps its exact bytes.
  ASSERT_EQ(mkdir((dir_ + "/mqtt.in~").c_str(), 0755), 0);
  EXPECT_EQ(ini_puts("mqtt", "cn_host", "h", mqtt.c_str()), 0);
  EXPECT_EQ(ReadFile(mqtt), "[mqtt]\ncn_port=1883\n");
  // A file in a missing directory cannot be created.
  EXPECT_EQ(ini_puts("s", "k", "v", (dir_ + "/nodir/x.ini").c_str()), 0);
  // A name whose temporary name would be itself is refused.
  EXPECT_EQ(ini_puts("s", "k", "v", (dir_ + "/x.ini~").c_str()), 0);
}

// A full disk: in a private mount namespace with a tiny tmpfs, a rewrite that
// cannot be written returns 0 and leaves the original untouched.
TEST_F(IniFileTest, FullDiskLeavesTheOriginalIntact) {
  // unshare(CLONE_NEWNS) and mount need root privileges.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  std::string original = "[s]\n";
  for (int i = 0; i < 40; i++)
    original += "k" + std::to_string(i) + "=" + std::string(50, 'a') + "\n";
  // The child changes its own mount namespace, so the tmpfs never appears in the parent. The child
  // reports through its exit code: 10 to 19 for a failed setup step, 20 and above for a failed
  // check.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit skips atexit handlers and stdio flushing, so the forked child does not run the
    // parent's test-framework cleanup.
    auto fail = [](int code) { _exit(code); };
    if (unshare(CLONE_NEWNS) != 0) fail(10);
    // Making the whole tree private first stops the tmpfs mount below from propagating back to the
    // host's mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(11);
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16k") != 0) fail(12);
    std::string file = dir_ + "/config.ini";
    // 4 + 10×54 + 30×55 = 2194 bytes: k0 to k9 take 54 bytes per line and k10 to k39 take 55.
    WriteFile(file, original);
    if (ReadFile(file) != original) fail(13);
    // Fill the rest of the file system.
    FILE* filler = fopen((dir_ + "/filler").c_str(), "wb");
    std::string block(512, 'f');
    // One byte is written and flushed at a time, so the loop stops at the first byte the file
    // system refuses, which leaves no free space.
    while (filler && fwrite(block.data(), 1, 1, filler) == 1 && fflush(filler) == 0) {
    }
    if (filler) fclose(filler);
    // The old k3 line is 54 bytes and the new one 38, so the edit needs a full copy, which cannot
    // be written on the full file system.
    if (ini_puts("s", "k3", "longer value that forces a rewrite", file.c_str()) != 0) fail(20);
    if (ReadFile(file) != original) fail(21);
    if (access((dir_ + "/config.in~").c_str(), F_OK) == 0) fail(22);
    // Creating a new file must also fail and leave no partial file behind.
    if (ini_puts("s", "new", "v", (dir_ + "/new.ini").c_str()) != 0) fail(23);
    if (access((dir_ + "/new.ini").c_str(), F_OK) == 0) fail(24);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Setup failures, usually because the environment cannot create a private tmpfs, skip the test
  // rather than failing it.
  if (WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) < 20)
    GTEST_SKIP() << "no private tmpfs here (step " << WEXITSTATUS(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check " << WEXITSTATUS(status);
}

// ------------------------------------------------------- property test

// An in-memory model of an INI file: sections in file order, keys in order.
struct Model {
  // The unnamed section is always first, matching file order, where unnamed keys sit before the
  // first header and new sections are appended at the end. Names are compared exactly; the random
  // test uses only lowercase names, so the engine's case folding never comes into play.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections{
      {"", {}}};

  std::vector<std::pair<std::string, std::string>>* Find(const std::string& name) {
    for (auto& s : sections)
      if (s.first == name) return &s.second;
    return nullptr;
  }
  // A missing section is appended at the end, and a new key is appended after the last key of its
  // section, as ini_puts places them.
  void Set(const std::string& sec, const std::string& key, const std::string& value) {
    auto* keys = Find(sec);
    if (!keys) {
      sections.push_back({sec, {}});
      keys = &sections.back().second;
    }
    for (auto& kv : *keys)
      if (kv.first == key) {
        kv.second = value;
        return;
      }
    keys->push_back({key, value});
  }
  void DeleteKey(const std::string& sec, const std::string& key) {
    if (auto* keys = Find(sec))
      for (auto it = keys->begin(); it != keys->end(); ++it)
        if (it->first == key) {
          keys->erase(it);
          return;
        }
  }
  // The unnamed section has no header to remove, so deleting it only clears its keys and keeps its
  // slot at the front.
  void DeleteSection(const std::string& sec) {
    if (sec.empty()) {
      sections.front().second.clear();
      return;
    }
    for (auto it = sections.begin(); it != sections.end(); ++it)
      if (it->first == sec) {
        sections.erase(it);
        return;
      }
  }
  // Listing flattens the model in section order, then key order, which is the order in which
  // ini_browse reports key lines.
  std::vector<Triple> Listing() const {
    std::vector<Triple> out;
    for (const auto& s : sections)
      for (const auto& kv : s.second) out.emplace_back(s.first, kv.first, kv.second);
    return out;
  }
};

// This callback never stops the walk, so every key line is collected.
int CollectAll(const char* section, const char* key, const char* value, void* user) {
  static_cast<std::vector<Triple>*>(user)->emplace_back(section, key, value);
  return 1;
}

TEST_F(IniFileTest, RandomEditsMatchAModel) {
  // The fixed seed makes every run perform the same 400 steps, so a failure can be reproduced.
  std::mt19937 rng(20261212);
  const char* sections[] = {"", "screen", "mqtt", "luma_1"};
  const char* keys[] = {"a", "display_mode", "cn_host", "k"};
  // The alphabet contains the characters that force quoting (';', '#', '"'), the escape character,
  // both separators and both brackets, to test that written values read back unchanged.
  const std::string alphabet = "abcXYZ0189 ;#\"\\=:[]_-./";
  Model model;
  for (int step = 0; step < 400; step++) {
    std::string sec = sections[rng() % 4];
    std::string key = keys[rng() % 4];
    // Values 0 to 6 set a key (70%), 7 and 8 delete a key (20%), and 9 deletes a whole section
    // (10%).
    int op = static_cast<int>(rng() % 10);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " [" + sec + "] " +
                 key);
    if (op < 7) {
      std::string value;
      // A value has 0 to 11 characters; a length of 0 exercises the empty value.
      for (size_t n = rng() % 12; n > 0; n--) value += alphabet[rng() % alphabet.size()];
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);  // leading blanks are not kept
      ASSERT_EQ(ini_puts(sec.c_str(), key.c_str(), value.c_str(), path_.c_str()), 1);
      model.Set(sec, key, value);
    } else if (op < 9) {
      ASSERT_EQ(ini_puts(sec.c_str(), key.c_str(), nullptr, path_.c_str()), 1);
      model.DeleteKey(sec, key);
    } else {
      ASSERT_EQ(ini_puts(sec.c_str(), nullptr, nullptr, path_.c_str()), 1);
      model.DeleteSection(sec);
    }
    std::vector<Triple> seen;
    // After every step the whole file is walked and must match the model exactly, in order.
    ini_browse(CollectAll, &seen, path_.c_str());
    ASSERT_EQ(seen, model.Listing()) << "file:\n" << Read();
  }
}

}  // namespace
