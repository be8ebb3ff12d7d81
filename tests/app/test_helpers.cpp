// Text helpers of the file list, name facts, language ids and time texts.
#include <gtest/gtest.h>

#include "AppTestUtil.h"
#include "main.h"

// Each duration in microseconds is shown three ways, and the expected texts show that digits are
// cut, not rounded (59999999 gives 00:59 and 59.999). Minutes run past 59 with no hour field (6000
// s gives 100:00), and a negative input shows as zero.
TEST(TextHelpers, DurationsSizesAndTimeTexts) {
  struct {
    int64_t us;
    const char *d, *d1, *d2;
  } durations[] = {
      {65432100, "01:05", "01:05.432", "65.432"},
      {0, "00:00", "00:00.000", "0.000"},
      {-1, "00:00", "00:00.000", "0.000"},
      {6000000000LL, "100:00", "100:00.000", "6000.000"},
      {59999999, "00:59", "00:59.999", "59.999"},
  };
  for (auto& c : durations) {
    EXPECT_EQ(TFormMain::DurationToStr(c.us), c.d) << c.us;
    EXPECT_EQ(TFormMain::DurationToStr1(c.us), c.d1) << c.us;
    EXPECT_EQ(TFormMain::DurationToStr2(c.us), c.d2) << c.us;
  }
  // A typed time: without a fraction the text after the colon is seconds;
  // anything that is no time gives -1, never 0.
  struct {
    const char* text;
    int64_t us;
  } parsed[] = {{"01:05.432", 65432000}, {"1:5.5", 65005000},     {"01:30", 90000000},
                {"01:20", 80000000},     {"00:05", 5000000},      {"20", 20000000},
                {"2.250", 2250000},      {" 00:25.500 ", 25500000}, {"1:00:00", 3600000000LL},
                {"", 0},                 {":5", 5000000},
                {"x:y.z", -1},           {"abc", -1},             {"1:2:3:4", -1},
                {"-0:01", -1},           {"+5", -1},              {"1:-5", -1},
                {"1.2.3", -1},           {"01:20,5", -1},         {"1 :20", -1},
                // Too many digits for any recording: no time, and the sum never overflows.
                {"99999999999999999:01.5", -1}, {"153722867280912930:00.0", -1}};
  for (auto& c : parsed) {
    // ok starts true, so each text that is no time must clear it itself.
    bool ok = true;
    // The digits after the point count as milliseconds, not as a decimal fraction: "1:5.5" gives
    // 65 s and 5 ms.
    EXPECT_EQ(TFormMain::Str2Duration(c.text, &ok), c.us) << c.text;
    EXPECT_EQ(ok, c.us >= 0) << c.text;
  }

  // Below 1024 bytes the size has no unit. Above that it has one decimal with the locale's decimal
  // point, so 1536 bytes is 1.5KB.
  EXPECT_EQ(TFormMain::FileSizeToStr(1023), "1023");
  EXPECT_EQ(TFormMain::FileSizeToStr(1536), QStringLiteral("1") + QLocale::system().decimalPoint() + "5KB");
  EXPECT_EQ(TFormMain::FileSizeToStr(1048576), QStringLiteral("1") + QLocale::system().decimalPoint() + "0MB");
  EXPECT_EQ(TFormMain::FileSizeToStr(5LL << 30), QStringLiteral("5") + QLocale::system().decimalPoint() + "0GB");

  EXPECT_EQ(SecondsToMMSS(0), "00:00");
  EXPECT_EQ(SecondsToMMSS(59), "00:59");
  EXPECT_EQ(SecondsToMMSS(61), "01:01");
  EXPECT_EQ(SecondsToMMSS(6000), "100:00");
}

TEST(TextHelpers, FileNameFacts) {
  // Called first, because the expected times such as 11:59 PM depend on the format settings it
  // sets up.
  BuildFormatSettings();
  QString date = QLocale::system().toString(QDate(2020, 1, 31), QLocale::system().dateFormat(QLocale::ShortFormat));
  struct {
    const char *name, *dev, *user, *date, *time;
  } cases[] = {
      {"/v/DEV01_U1720200131235959_x.mp4", "DEV01", "U17", "D", "11:59 PM"},
      {"/v/DEV01_20200131235959_x.mp4", "DEV01", "", "D", "11:59 PM"},
      {"/v/DEV01_x.mp4", "DEV01", "", "", ""},
      {"/v/abc.mp4", "", "", "", ""},
      {"/v/DEV01_U1720201331235959_x.mp4", "DEV01", "U17", "", ""},  // month 13: no date
      {"/v/DEV01_U17202001312359x9_x.mp4", "DEV01", "U17", "", ""},
      {"/v/D_2020013100050_x.mp4", "D", "", "", ""},  // 13 characters
      {"/v/D_U20200131000500_a_b.mp4", "D", "U", "D", "12:05 AM"},
  };
  // A name whose date digits are no valid time still gives its device and user, but an empty date
  // and time. Thirteen digits are read as neither a user nor a date.
  for (auto& c : cases) {
    QString dev, user, d, t;
    TFormMain::GetFileInfo(QString::fromUtf8(c.name), dev, user, d, t);
    EXPECT_EQ(dev, c.dev) << c.name;
    EXPECT_EQ(user, c.user) << c.name;
    // "D" in a row stands for the locale's short date of 31 January 2020.
    EXPECT_EQ(d, QString(c.date) == "D" ? date : QString(c.date)) << c.name;
    EXPECT_EQ(t, c.time) << c.name;
  }
}

TEST(TextHelpers, LanguageIdsAndMessages) {
  // 1031 is not in the table, so it falls back to index 1 as 1033 does. Index 7 gives id 0.
  EXPECT_EQ(LocaleIdToLanguageIndex(2052), 0);
  EXPECT_EQ(LocaleIdToLanguageIndex(1033), 1);
  EXPECT_EQ(LocaleIdToLanguageIndex(1046), 2);
  EXPECT_EQ(LocaleIdToLanguageIndex(1031), 1);
  EXPECT_EQ(LanguageIndexToLocaleId(0), 2052);
  EXPECT_EQ(LanguageIndexToLocaleId(2), 1046);
  EXPECT_EQ(LanguageIndexToLocaleId(7), 0);
  // With a one-entry table, Msg falls back to English for indices past it that are below
  // EnglishMsgCount. It gives empty text outside that range.
  Messages = {QStringLiteral("a")};
  EXPECT_EQ(Msg(0), "a");
  EXPECT_EQ(Msg(70), "Size");  // English where the table gives none
  EXPECT_EQ(Msg(-1), "");
  EXPECT_EQ(Msg(EnglishMsgCount), "");
}
