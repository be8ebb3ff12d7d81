// The platform stand-ins without windows: INI file, string list, process runner.
#include <gtest/gtest.h>

#include "AppTestUtil.h"
#include <atomic>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

#include "IniFile.h"
#include "MainThread.h"
#include "MyUtils.h"
#include "ProcessRunner.h"
#include "StringList.h"

using apptest::ReadAll;
using apptest::WriteAll;
using platform::TIniFile;

TEST(IniFile, ReadsWindowsFilesAndEditsInPlace) {
  fixtures::TempDir dir("appini");
  std::string f = dir.file("a.ini");
  WriteAll(f,
           "; written elsewhere\r\n[Settings]\r\nMap=1\r\n  language = 1046 \r\nSnapPath=\"d:\\pics\\\"\r\n"
           "Debug=0\r\n\r\n[winstatus]\r\ntop=20\r\nbad=12x\r\nhex=$1F\r\n");
  TIniFile ini(f);
  EXPECT_EQ(ini.ReadInteger("settings", "MAP", 0), 1);
  EXPECT_EQ(ini.ReadInteger("Settings", "Language", 1033), 1046);
  EXPECT_EQ(ini.ReadString("Settings", "SnapPath", ""), "d:\\pics\\");  // unquoted, no escaping
  EXPECT_FALSE(ini.ReadBool("Settings", "Debug", true));
  EXPECT_EQ(ini.ReadInteger("WinStatus", "top", 10), 20);
  EXPECT_EQ(ini.ReadInteger("WinStatus", "bad", 7), 7);  // does not parse: default
  EXPECT_EQ(ini.ReadInteger("WinStatus", "hex", 0), 31);
  EXPECT_EQ(ini.ReadInteger("WinStatus", "missing", 5), 5);
  EXPECT_EQ(ini.ReadInteger("Nowhere", "top", 9), 9);

  ASSERT_TRUE(ini.WriteInteger("WINSTATUS", "TOP", 30));
  ASSERT_TRUE(ini.WriteBool("Settings", "Extra", true));
  ASSERT_TRUE(ini.WriteString("SubChannelFolder", "Path1", "/media/a b"));
  // A folder name with a line break cannot add lines (or sections) of its own.
  EXPECT_FALSE(ini.WriteString("SubChannelFolder", "Path2", "/media/x\r\n[Settings]\r\nMap=5"));
  EXPECT_FALSE(ini.WriteString("SubChannelFolder", "Path2\nMap", "1"));
  EXPECT_EQ(ReadAll(f),
            "; written elsewhere\r\n[Settings]\r\nMap=1\r\n  language = 1046 \r\nSnapPath=\"d:\\pics\\\"\r\n"
            "Debug=0\r\nExtra=1\r\n\r\n[winstatus]\r\nTOP=30\r\nbad=12x\r\nhex=$1F\r\n\r\n"
            "[SubChannelFolder]\r\nPath1=/media/a b\r\n");
}

TEST(IniFile, MissingEmptyOrDamagedFilesGiveDefaults) {
  fixtures::TempDir dir("appini");
  std::string f = dir.file("x.ini");
  const std::string damaged[] = {"", std::string("\0\0\0\xff\xfe", 5), "[Settings\r\nMap=3\r\n", "=\r\n[]\r\n==\r\n",
                                 std::string(100000, '['), "\xff\xfe[\0S\0", "Map=4\r\n"};
  for (const auto& bytes : damaged) {
    WriteAll(f, bytes);
    TIniFile ini(f);
    EXPECT_EQ(ini.ReadInteger("Settings", "Map", 0), 0);
    EXPECT_TRUE(ini.ReadSectionValues("Settings").empty());
  }
  // A pipe in the file's place (nobody writes to it) reads as no file, at once.
  ASSERT_EQ(::mkfifo(dir.file("pipe.ini").c_str(), 0644), 0);
  EXPECT_EQ(TIniFile(dir.file("pipe.ini")).ReadInteger("Settings", "Map", 7), 7);
  TIniFile none(dir.file("none.ini"));
  EXPECT_EQ(none.ReadString("Settings", "SnapPath", "d"), "d");
  EXPECT_TRUE(none.WriteInteger("Settings", "Map", 1));  // made by the first write
  EXPECT_EQ(ReadAll(dir.file("none.ini")), "[Settings]\r\nMap=1\r\n");
}

TEST(IniFile, KeepsTheFileEncoding) {
  fixtures::TempDir dir("appini");
  // UTF-16 with a byte-order mark, as Windows editors save it.
  std::string utf16("\xff\xfe", 2);
  for (char c : std::string("[client]\r\ninfo0=A\r\n")) utf16 += std::string{c, '\0'};
  utf16 += std::string("\x2d\x4e\r\0\n\0", 6);  // U+4E2D then a line end, on the info0 line
  WriteAll(dir.file("u16.ini"), utf16);
  TIniFile u16(dir.file("u16.ini"));
  EXPECT_EQ(u16.ReadString("client", "info0", ""), "A");
  ASSERT_TRUE(u16.WriteString("client", "info1", "\xc3\xa9"));
  std::string back = ReadAll(dir.file("u16.ini"));
  EXPECT_EQ(back.substr(0, 2), std::string("\xff\xfe", 2));
  EXPECT_EQ(TIniFile(dir.file("u16.ini")).ReadString("client", "info1", ""), "\xc3\xa9");

  // An 8-bit file (Windows-1252) stays 8-bit.
  WriteAll(dir.file("ansi.ini"), "[client]\r\ninfo0=Portugu\xeas\r\n");
  TIniFile ansi(dir.file("ansi.ini"));
  EXPECT_EQ(ansi.ReadString("client", "info0", ""), "Portugu\xc3\xaas");
  ASSERT_TRUE(ansi.WriteString("client", "info1", "\xc3\xa7"));
  EXPECT_EQ(ReadAll(dir.file("ansi.ini")), "[client]\r\ninfo0=Portugu\xeas\r\ninfo1=\xe7\r\n");
  // A file of another 8-bit code page (here GBK, whose lead bytes include the
  // ones Windows-1252 leaves unassigned) keeps the bytes of every other line.
  const std::string gbk = "[SubChannelFolder]\r\nPath1=D:\\\x81\x40\x8d\xa1\x8f\xa1\x90\xa1\x9d\xa1\\\r\n";
  WriteAll(dir.file("gbk.ini"), gbk);
  ASSERT_TRUE(TIniFile(dir.file("gbk.ini")).WriteString("SubChannelFolder", "Path2", "x"));
  EXPECT_EQ(ReadAll(dir.file("gbk.ini")), gbk + "Path2=x\r\n");
}

TEST(IniFile, AWriteKeepsEveryLineItDoesNotSetOfADamagedFile) {
  fixtures::TempDir dir("appini");
  auto u16 = [](const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  const std::string bom16("\xff\xfe", 2), nul(1, '\0');
  struct Row {
    std::string before;  // the file
    const char* section;
    const char* key;     // set to "5"
    std::string after;   // the whole file afterwards
  } rows[] = {
      // A NUL, then what would read as a UTF-16 byte-order mark once the
      // NUL were gone.
      {nul + "\xff\xfe[Settings]\r\nMap=1\r\n", "WinStatus", "width",
       nul + "\xff\xfe[Settings]\r\nMap=1\r\n\r\n[WinStatus]\r\nwidth=5\r\n"},
      {"[Settings]\r\nMap=1\r\nX=a" + nul + "b\r\n[WinStatus]\r\ntop=3\r\n", "WinStatus", "top",
       "[Settings]\r\nMap=1\r\nX=a" + nul + "b\r\n[WinStatus]\r\ntop=5\r\n"},
      {"[Settings]\r\nMap=1\r\n" + nul + nul + "\r\nLanguage=1046\r\n\xe9" + nul, "Settings", "Map",
       "[Settings]\r\nMap=5\r\n" + nul + nul + "\r\nLanguage=1046\r\n\xe9" + nul + "\n"},
      {bom16 + u16("[s]\r\na=1\r\n") + nul + nul + u16("b=2\r\n"), "s", "a",
       bom16 + u16("[s]\r\na=5\r\n") + nul + nul + u16("b=2\r\n")},
  };
  for (const Row& row : rows) {
    std::string f = dir.file("d.ini");
    WriteAll(f, row.before);
    TIniFile ini(f);
    ASSERT_TRUE(ini.WriteInteger(row.section, row.key, 5));
    EXPECT_EQ(ReadAll(f), row.after);
    EXPECT_EQ(ini.ReadInteger(row.section, row.key, 0), 5);
  }
  // Keys around the damage stay readable.
  TIniFile ini(dir.file("d.ini"));
  EXPECT_EQ(ini.ReadInteger("s", "b", 0), 2);
}

TEST(StringList, RoundTripKeepsByteOrderMarkAndEndsEveryLine) {
  fixtures::TempDir dir("appsl");
  struct Case {
    std::string bytes, saved;
  } cases[] = {
      {"Traffic\nParking", "Traffic\r\nParking\r\n"},
      {"\xef\xbb\xbf" "A\r\nB\r\n", "\xef\xbb\xbf" "A\r\nB\r\n"},
      {std::string("\xff\xfe" "A\0\r\0\n\0", 8), std::string("\xff\xfe" "A\0\r\0\n\0", 8)},
  };
  for (auto& c : cases) {
    WriteAll(dir.file("c.txt"), c.bytes);
    platform::TStringList l;
    ASSERT_TRUE(l.LoadFromFile(dir.file("c.txt")));
    ASSERT_TRUE(l.SaveToFile(dir.file("d.txt")));
    EXPECT_EQ(ReadAll(dir.file("d.txt")), c.saved);
  }
  platform::TStringList l;
  EXPECT_FALSE(l.LoadFromFile(dir.file("missing.txt")));
}

TEST(ProcessRunner, PassesArgumentsUnchangedAndEnforcesTheTimeOut) {
  // Quotes, blanks and shell characters reach the program as they are.
  auto r = platform::RunProcess({"/usr/bin/printf", "%s|", "a \"b\" c", "$(echo x); rm -rf y", "-Title=\xc3\xa9"}, 10000);
  ASSERT_TRUE(r.Started);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "a \"b\" c|$(echo x); rm -rf y|-Title=\xc3\xa9|");

  auto slow = platform::RunProcess({"/bin/sleep", "5"}, 200);
  EXPECT_TRUE(slow.Started);
  EXPECT_TRUE(slow.TimedOut);

  auto missing = platform::RunProcess({"/nonexistent/tool", "-x"}, 1000);
  EXPECT_FALSE(missing.Started);

  // Output larger than a pipe's buffer is read whole.
  auto big = platform::RunProcess({"/usr/bin/head", "-c", "300000", "/dev/zero"}, 10000);
  EXPECT_EQ(big.Output.size(), 300000u);
}

TEST(MainThread, WorkerCallsRunOnTheEventLoopAndGetTheirErrorsBack) {
  ASSERT_TRUE(platform::MainThread().IsMainThread());
  std::atomic<int> stage{0};
  std::thread::id ranOn;
  std::string caught;
  std::thread worker([&] {
    CallInMainThread([&] { ranOn = std::this_thread::get_id(); });
    try {
      CallInMainThread([] { throw std::runtime_error("failed on the main thread"); });
    } catch (const std::exception& e) {
      caught = e.what();
    }
    stage = 1;
  });
  // The main thread serves the requests while it waits, as the engine's waits do.
  EXPECT_TRUE(apptest::WaitFor([&] {
    PumpMessages();
    return stage.load() == 1;
  }));
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(caught, "failed on the main thread");
}
