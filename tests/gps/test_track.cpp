// The GPS track without a window: number texts, the line parsers, the file
// readers on real files (damaged, empty, huge, binary, other encodings),
// the coordinate conversion and what the map is given of a track.
#include <gtest/gtest.h>

#include <QDir>
#include <cmath>
#include <sys/stat.h>
#include <vector>

#include "AppTestUtil.h"
#include "gps.h"

using apptest::Q;
using apptest::WriteAll;

namespace {

// One expected or injected point: a time in milliseconds and a WGS-84 latitude and longitude.
struct Pt {
  int64_t time;
  double lat, lon;
};

// Asserts the count first, so a short track stops the test before the loop indexes past the points
// that were loaded. Positions must match to within 1e-12.
void ExpectTrack(const std::vector<Pt>& want, const std::string& what) {
  ASSERT_EQ(GpsTrackCount, int(want.size())) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(GpsTrack[i].Time, want[i].time) << what << " point " << i;
    EXPECT_NEAR(GpsTrack[i].Lat, want[i].lat, 1e-12) << what << " point " << i;
    EXPECT_NEAR(GpsTrack[i].Lon, want[i].lon, 1e-12) << what << " point " << i;
  }
}

// Points with these WGS-84 positions and times, nothing converted yet.
void SetTrack(const std::vector<Pt>& pts) {
  // Points are written straight into GpsTrack with no bound check, so callers must pass at most
  // kMaxGpsPoints points.
  ClearTrack();
  for (const Pt& p : pts) {
    GPSRec& r = GpsTrack[size_t(GpsTrackCount++)];
    r.Time = p.time;
    r.Lat = p.lat;
    r.Lon = p.lon;
  }
}

// Fills the map-ready texts that TrackLineCoords and BuildViewBox read, without running
// ConvertTrack.
void SetTexts(int i, const char* lon, const char* lat) {
  GpsTrack[size_t(i)].LonText.Assign(QString::fromLatin1(lon));
  GpsTrack[size_t(i)].LatText.Assign(QString::fromLatin1(lat));
}

// Filler for video items: after "$G:" these characters are skipped before the hemisphere letter is
// read.
const std::string P = "0123456789ABCDEFGHIJ";  // the 20 characters that are not read

}  // namespace

// The texts show that small magnitudes such as 1e-6 switch to an "E" exponent with no plus sign or
// zero padding, while 0.00001 stays fixed. Negative zero prints as "0".
TEST(GpsNumbers, FixedTextsAndParsing) {
  struct {
    double v;
    const char* text;
  } fmt[] = {{22.5, "22.5"},
             {114.0, "114"},
             {0.006, "0.006"},
             {0.0065, "0.0065"},
             {0.00001, "0.00001"},
             {1e-6, "1E-6"},
             {1.5e-7, "1.5E-7"},
             {1e20, "1E20"},
             {-0.0, "0"},
             {-46.6, "-46.6"},
             {22.50346199801123, "22.5034619980112"},
             {1.23456789012345e-5, "0.000012345678901234"},
             {-1.23456789012345e-10, "-1.2345678901234E-10"}};
  for (auto& c : fmt) EXPECT_EQ(FmtFloat(c.v), QString::fromLatin1(c.text)) << c.v;

  struct {
    const char* text;
    bool ok;
    double v;
  } parse[] = {{"22.5", true, 22.5},   {" 22.5 ", true, 22.5}, {"+1.5", true, 1.5}, {"-46.6", true, -46.6},
               {"2.25e1", true, 22.5}, {"", false, 0},         {"inf", false, 0},   {"nan", false, 0},
               {"1e400", false, 0},    {"22,5", false, 0},     {"0x10", false, 0},  {"++1", false, 0},
               {"1.5x", false, 0},     {"２２", false, 0}};
  for (auto& c : parse) {
    // Starts at -1 so that a parser that reports success without writing the value is caught.
    double v = -1;
    EXPECT_EQ(ParseFixedDouble(QString::fromUtf8(c.text), v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.text;
    }
  }
  int n = 0;
  // ParseFixedInt is expected to reject a "$" hex prefix, a value beyond int range and trailing
  // characters. It accepts a leading space.
  EXPECT_TRUE(ParseFixedInt(u" 12", n));
  EXPECT_EQ(n, 12);
  EXPECT_FALSE(ParseFixedInt(u"$1F", n));
  EXPECT_FALSE(ParseFixedInt(u"99999999999", n));
  EXPECT_FALSE(ParseFixedInt(u"1x", n));
}

// Latitude is read as degrees then minutes: 4807.038 gives 48 + 7.038/60 = 48.1173. Speed is
// multiplied by 1.852, so 022.4 becomes 41.4848. Only an upper-case S flips the sign; the
// lower-case "s" case stays at +48.1173. Unreadable speed or course gives 0, but the point is
// kept.
TEST(GpsParsers, RmcSentences) {
  struct {
    const char* line;
    int valid;
    double lat, lon, speed, course;
  } cases[] = {
      {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A", 1, 48.1173, 11.516666666666667,
       22.4 * 1.852, 84.4},
      {"$GPRMC,123519,V,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A", 0, 0, 0, 0, 0},
      {"$GPRMC,,A,2232.5000,S,11357.0000,W,10,,010120,,*00", 1, -22.541666666666668, -113.95, 18.52, 0},
      {"$GPRMC,,A,2232.5,N,11357.0,E,abc,def,010120,,*00", 1, 22.541666666666668, 113.95, 0, 0},
      {"$GPRMC,,A,2232.5,N,11357.0,E,inf,nan,010120,,*00", 1, 22.541666666666668, 113.95, 0, 0},
      {"$GPRMC,,A,4807.038,s,01131.000,E,0,0,,,", 1, 48.1173, 11.516666666666667, 0, 0},
      {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4", 1, 48.1173, 11.516666666666667, 0, 0},
      {"$GPRMC,,A,22xx.5,N,11357.0,E,0,0,010120,,*00", 0, 0, 0, 0, 0},
      {"$GPRMC,,A,48,N,01131.000,E,0,0,,,", 0, 0, 0, 0, 0},
      {"$GPRMC,,A,48nan,N,01131.000,E,0,0,,,", 0, 0, 0, 0, 0},
      {"$GPRMC", 0, 0, 0, 0, 0},
      {"$GPRMC,123519,A", 0, 0, 0, 0, 0},
      // Cut sentences give no point at 0 or on the wrong side.
      {"$GPRMC,123519,A,", 0, 0, 0, 0, 0},
      {"$GPRMC,123519,A,4807.038,N,", 0, 0, 0, 0, 0},
      {"$GPRMC,123519,A,4807.038,N,01131.000,W", 0, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    // The value 9 matches no expected result, so it shows ParseRmc always writes valid, even when
    // it rejects the line.
    uint8_t valid = 9;
    double lat, lon, speed, course;
    ParseRmc(QString::fromLatin1(c.line), valid, lat, lon, speed, course);
    EXPECT_EQ(valid, c.valid) << c.line;
    // A rejected sentence leaves lat, lon, speed and course unspecified, so only valid ones are
    // compared.
    if (c.valid != 1) continue;
    EXPECT_NEAR(lat, c.lat, 1e-12) << c.line;
    EXPECT_NEAR(lon, c.lon, 1e-12) << c.line;
    EXPECT_NEAR(speed, c.speed, 1e-12) << c.line;
    EXPECT_NEAR(course, c.course, 1e-12) << c.line;
  }
}

TEST(GpsReaders, DatAndTxtLines) {
  fixtures::TempDir dir("gpslines");
  std::string dat = dir.file("v.dat");
  WriteAll(dat,
           "N22.5;E114.0\ngarbage line\nS23.5;W46.6\nn22.5;e114.0\n22.5;113.9\ns22.5;w113.9\nN22.5;\n;E114.0\n"
           "N22.5;E114.0;x\nNinf;E114.0\nN2.25e1;E1.14e2\nN 22.5;E114.0 \n");
  ASSERT_TRUE(LoadGpsDatFile(Q(dat)));
  // Each line's time is its index × 1000 ms, counting skipped lines, so S23.5 on the third line
  // gets 2000. The first character is always taken as the hemisphere: "22.5;113.9" loses its
  // leading digits and becomes 2.5, 13.9. A third field, an empty half or "inf" drops the line.
  ExpectTrack({{0, 22.5, 114.0},
               {2000, -23.5, -46.6},
               {3000, 22.5, 114.0},
               {4000, 2.5, 13.9},
               {5000, -22.5, -113.9},
               {10000, 22.5, 114.0},
               {11000, 22.5, 114.0}},
              "dat");
  // The dat reader has no speed field, so Speed stays 0.
  EXPECT_EQ(GpsTrack[0].Speed, 0);

  std::string txt = dir.file("v.txt");
  WriteAll(txt,
           "2020-01-01 08:00:00 GPS 22.5,N,114.0,E,35.2\r\n2020-01-01 08:00:01 GPS 23.5,S,46.6,W\r\n"
           "2020-01-01 08:00:02 GPS 22.5,n,114.0,e\r\na  b c 22.5,N,114.0,E\r\n2020-01-01 08:00:04 22.5,N,114.0,E\r\n"
           "x y z 22.5,N,114.0\r\nx y z 22.5,N,114.0,\r\nx y z 22.5,\r\nx y z 22.5,N\r\n"
           "x y z 22.5,N,114.0,E extra words, more\r\nx y z abc,N,114.0,E\r\n");
  ASSERT_TRUE(LoadGpsTxtFile(Q(txt)));
  // Times again follow the line index. The coordinates must be the field after exactly three
  // space-separated words: the double space on the fourth line and the two-word date-time line
  // both fail. Words after the longitude hemisphere are allowed.
  ExpectTrack({{0, 22.5, 114.0}, {1000, -23.5, -46.6}, {2000, 22.5, 114.0}, {9000, 22.5, 114.0}}, "txt");
}

TEST(GpsReaders, SubtitleSidecarItems) {
  fixtures::TempDir dir("gpsitems");
  std::string f = dir.file("v.gps");
  // Byte-order mark and CR LF: the first item number must still count.
  WriteAll(f,
           "\xEF\xBB\xBF"
           "1\r\n00:00:00,000 --> 00:00:01,000\r\n$GPRMC,,A,2232.5000,N,11357.0000,E,10,90.5,010120,,*00\r\n\r\n"
           "2\r\n00:00:01,000 --> 00:00:02,000\r\n$GPRMC,,A,2233.0000,N,11358.0000,E,20,45,010120,,*00\r\n\r\n"
           "3\r\n00:00:02,000 --> 00:00:03,000\r\n$GPRMC,,V,2233.5000,N,11359.0000,E,0,0,010120,,*00\r\n\r\n"
           "4\r\n00:01:02,345 --> 00:01:03,000\r\n$GPRMC,,A,2234.0000,N,11400.0000,E,,,010120,,*00\r\n\r\n"
           "0\r\n00:00:05,000 --> x\r\n$GPRMC,,A,2234.0000,N,11400.0000,E,,,010120,,*00\r\n"
           "1x\r\n-->\r\n$GPRMC,,A,2234.0000,N,11400.0000,E,,,010120,,*00\r\n"
           "6\r\n-->\r\n$GPRMC,,A,2235.0000,N,11401.0000,E,,,010120,,*00\r\n"
           "7\r\n$GPRMC,,A,2236.0000,N,11402.0000,E,,,010120,,*00\r\n");
  ASSERT_TRUE(LoadGpsSubtitleFile(Q(f)));
  // Item 3 is not active ("V") and gives no point. Item 4's start 00:01:02,345 gives 62345 ms.
  // Items numbered 0 or "1x", and item 7 with no timing line, are dropped. Item 6, whose timing
  // line is a bare arrow, is kept at time 0.
  ExpectTrack({{0, 22.541666666666668, 113.95},
               {1000, 22.55, 113.96666666666667},
               {62345, 22.566666666666666, 114.0},
               {0, 22.583333333333332, 114.01666666666667}},
              "gps");
  // Speeds 10 and 20 times 1.852 give 18.52 and 37.04.
  EXPECT_NEAR(GpsTrack[0].Speed, 18.52, 1e-12);
  EXPECT_EQ(GpsTrack[0].Course, 90.5);
  EXPECT_NEAR(GpsTrack[1].Speed, 37.04, 1e-12);

  // The fixture generator's sidecars of all three kinds.
  std::vector<fixtures::GpsPoint> pts = {{22.5, 114.0, 10, 90}, {22.51, 114.01, 0, 0}, {-23.5, -46.6, 5, 0}};
  // The boolean options differ per kind, and each output must still load as the same three points
  // one second apart.
  fixtures::WriteGpsSidecar(dir.file("g.gps"), pts, true, true);
  fixtures::WriteDatSidecar(dir.file("g.dat"), pts, false, true);
  fixtures::WriteTxtSidecar(dir.file("g.txt"), pts, true, false);
  for (const char* name : {"g.gps", "g.dat", "g.txt"}) {
    ASSERT_TRUE(LoadGpsSidecar(Q(dir.file(name))));
    ExpectTrack({{0, 22.5, 114.0}, {1000, 22.51, 114.01}, {2000, -23.5, -46.6}}, name);
  }
}

TEST(GpsReaders, VideoItems) {
  fixtures::TempDir dir("gpssub");
  std::string f = dir.file("sub.txt");
  // In a video file each item takes the next 100 ms slot, including items that are dropped.
  // "N0-E0" still takes slot 0, and a cut "$G:short" still takes a slot. Stray "$junk" text takes
  // none. A minus sign after the hemisphere letter is ignored, the letter sets the sign, and only
  // a point with both values at zero is dropped.
  struct {
    std::string text;
    std::vector<Pt> want;
  } cases[] = {
      {"$G:" + P + "N22.5-E114.0-0$G:" + P + "S23.5-W46.6-0", {{0, 22.5, 114.0}, {100, -23.5, -46.6}}},
      {"$G:" + P + "N-22.5-E-114.0-0", {{0, 22.5, 114.0}}},
      {"$G:" + P + "S-23.5-w-46.6-0", {{0, -23.5, -46.6}}},
      {"$G:" + P + "s23.5-w46.6-0", {{0, -23.5, -46.6}}},
      {"$G:" + P + "N0-E0-0$G:" + P + "N22.5-E114.0-0", {{100, 22.5, 114.0}}},
      {"$G:" + P + "N0-E114.0-0", {{0, 0, 114.0}}},
      {"$G:" + P + "N22.5-E114.0-0$junk$G:" + P + "N22.6-E114.1-0", {{0, 22.5, 114.0}, {100, 22.6, 114.1}}},
      {"$G:" + P + "N22.5-E114.0-0-0$G:" + P + "N22.6-E114.1-0", {{100, 22.6, 114.1}}},
      {"$G:short$G:" + P + "N22.6-E114.1-0", {{100, 22.6, 114.1}}},
      {"$G:" + P + "-E114.0-0", {}},
      {"$G:" + P + "Nabc-E114.0-0", {}},
      {"$G:" + P + "N22.5-E114.0", {}},
      {"$G:" + P + "N22.5-E114.0-0\r\n$G:" + P + "N22.6-E114.1-0\r\n", {{0, 22.5, 114.0}, {100, 22.6, 114.1}}},
      {"xxG:" + P + "N22.5-E114.0-0$G:" + P + "N22.6-E114.1-0", {{0, 22.5, 114.0}, {100, 22.6, 114.1}}},
      // Filler characters are counted as characters, not bytes.
      {"$G:" + std::string("ÄÖÜ") + P.substr(3) + "N22.5-E114.0-0", {{0, 22.5, 114.0}}},
      {"", {}},
  };
  for (auto& c : cases) {
    WriteAll(f, c.text);
    // The same file is rewritten for each case, so each load must replace the previous track
    // completely, including with an empty one.
    ASSERT_TRUE(LoadVideoGpsFile(Q(f)));
    ExpectTrack(c.want, c.text);
  }
  // The fixture generator's items.
  WriteAll(f, fixtures::VideoGpsItem(22.5, 114.0) + fixtures::VideoGpsItem(-23.5, -46.6));
  ASSERT_TRUE(LoadVideoGpsFile(Q(f)));
  ExpectTrack({{0, 22.5, 114.0}, {100, -23.5, -46.6}}, "generated");
}

TEST(GpsReaders, CapOnPoints) {
  fixtures::TempDir dir("gpscap");
  std::string dat, sub, gps;
  // One point more than the cap. The varying longitude digit keeps lines distinct.
  for (int i = 0; i < 10001; ++i) dat += "N22.5;E114." + std::to_string(i % 10) + "\n";
  for (int i = 0; i < 10001; ++i) sub += fixtures::VideoGpsItem(22.5, 114.0);
  for (int i = 0; i < 10001; ++i)
    gps += std::to_string(i + 1) + "\n00:00:00,000 --> 00:00:01,000\n$GPRMC,,A,2232.5,N,11357.0,E,0,0,,,\n\n";
  WriteAll(dir.file("v.dat"), dat);
  WriteAll(dir.file("sub.txt"), sub);
  WriteAll(dir.file("v.gps"), gps);
  ASSERT_TRUE(LoadGpsDatFile(Q(dir.file("v.dat"))));
  EXPECT_EQ(GpsTrackCount, kMaxGpsPoints);
  // The last kept time is (kMaxGpsPoints - 1) × 1000, so the first points are kept and the extra
  // line is the one dropped.
  EXPECT_EQ(GpsTrack[kMaxGpsPoints - 1].Time, int64_t(kMaxGpsPoints - 1) * 1000);
  ASSERT_TRUE(LoadVideoGpsFile(Q(dir.file("sub.txt"))));
  EXPECT_EQ(GpsTrackCount, kMaxGpsPoints);
  EXPECT_EQ(GpsTrack[kMaxGpsPoints - 1].Time, int64_t(kMaxGpsPoints - 1) * 100);
  ASSERT_TRUE(LoadGpsSubtitleFile(Q(dir.file("v.gps"))));
  EXPECT_EQ(GpsTrackCount, kMaxGpsPoints);
}

TEST(GpsReaders, BadFilesGiveEmptyOrPartialTracks) {
  fixtures::TempDir dir("gpsbad");
  // Missing file, a folder, a pipe: not read, empty track, no hang.
  SetTrack({{0, 1, 1}});
  // The track was made non-empty just before, so this shows that a failed load also clears it.
  EXPECT_FALSE(LoadGpsDatFile(Q(dir.file("missing.dat"))));
  EXPECT_EQ(GpsTrackCount, 0);
  QDir().mkpath(Q(dir.file("folder.gps")));
  EXPECT_FALSE(LoadGpsSubtitleFile(Q(dir.file("folder.gps"))));
  ASSERT_EQ(::mkfifo(dir.file("pipe.txt").c_str(), 0600), 0);
  EXPECT_FALSE(LoadGpsTxtFile(Q(dir.file("pipe.txt"))));
  EXPECT_EQ(GpsTrackCount, 0);

  // Empty, binary and NUL-holding files.
  WriteAll(dir.file("empty.dat"), "");
  // An empty file counts as read: true, with zero points.
  EXPECT_TRUE(LoadGpsDatFile(Q(dir.file("empty.dat"))));
  EXPECT_EQ(GpsTrackCount, 0);
  std::string binary;
  // Non-text content. Each loader must return true and stay within the point cap rather than fail
  // or overrun.
  for (int i = 0; i < 200000; ++i) binary += char((i * 7919 + 13) % 256);
  for (const char* name : {"bin.gps", "bin.dat", "bin.txt", "sub.txt"}) {
    WriteAll(dir.file(name), binary);
    QString q = Q(dir.file(name));
    // A file named sub.txt holds video items, so it goes to LoadVideoGpsFile. The other files go
    // through LoadGpsSidecar.
    EXPECT_TRUE(std::string(name) == "sub.txt" ? LoadVideoGpsFile(q) : LoadGpsSidecar(q)) << name;
    EXPECT_LE(GpsTrackCount, kMaxGpsPoints);
  }
  // An explicit length keeps the embedded NUL bytes. The NUL line counts as a line, so the second
  // point gets time 2000.
  WriteAll(dir.file("nul.dat"), std::string("N22.5;E114.0\n\0\0\0\nN22.6;E114.1\n", 31));
  ASSERT_TRUE(LoadGpsDatFile(Q(dir.file("nul.dat"))));
  ExpectTrack({{0, 22.5, 114.0}, {2000, 22.6, 114.1}}, "nul");

  // Other encodings: UTF-16 with its mark, and 8-bit text that is no UTF-8.
  std::string u16le = "\xFF\xFE", u16be = "\xFE\xFF";
  // Builds UTF-16 by pairing each ASCII byte with a zero byte: after it for little-endian, before
  // it for big-endian. Both files start with their byte-order mark.
  for (char c : std::string("N22.5;E114.0\r\nS1.5;W2.5\r\n")) {
    u16le += c;
    u16le += '\0';
    u16be += '\0';
    u16be += c;
  }
  WriteAll(dir.file("le.dat"), u16le);
  ASSERT_TRUE(LoadGpsDatFile(Q(dir.file("le.dat"))));
  ExpectTrack({{0, 22.5, 114.0}, {1000, -1.5, -2.5}}, "utf-16le");
  WriteAll(dir.file("be.dat"), u16be);
  ASSERT_TRUE(LoadGpsDatFile(Q(dir.file("be.dat"))));
  ExpectTrack({{0, 22.5, 114.0}, {1000, -1.5, -2.5}}, "utf-16be");
  // The é bytes are not valid UTF-8, and the line must still parse because the coordinates are
  // ASCII.
  WriteAll(dir.file("latin.txt"), "2020-01-01 08:00:00 \xE9t\xE9 22.5,N,114.0,E\n");
  ASSERT_TRUE(LoadGpsTxtFile(Q(dir.file("latin.txt"))));
  ExpectTrack({{0, 22.5, 114.0}}, "latin");

  // A huge file is read up to its cap: a partial track, its points correct.
  std::string huge;
  // Long lines make the byte cap bite. The expected result is still exactly the point cap.
  std::string line = "x y z 22.5,N,114.0,E " + std::string(1000, 'p') + "\n";
  while (huge.size() < size_t(kMaxGpsFileBytes) + 4096) huge += line;
  WriteAll(dir.file("huge.txt"), huge);
  ASSERT_TRUE(LoadGpsTxtFile(Q(dir.file("huge.txt"))));
  EXPECT_EQ(GpsTrackCount, kMaxGpsPoints);
  // A single line past the byte cap with no line break: reading succeeds but yields no point.
  std::string longLine(size_t(kMaxGpsFileBytes) + 10, '7');
  WriteAll(dir.file("oneline.dat"), longLine);
  EXPECT_TRUE(LoadGpsDatFile(Q(dir.file("oneline.dat"))));
  EXPECT_EQ(GpsTrackCount, 0);
}

TEST(GpsReaders, SidecarChoice) {
  fixtures::TempDir dir("gpsside");
  // The expectations set the sidecar order. With none present the result is empty. A .txt is found
  // alone, a .dat wins over the .txt, and a folder named .gps is passed over.
  std::string video = dir.file("A_u20200101000000_x.mp4");
  WriteAll(video, "v");
  EXPECT_TRUE(GpsSidecarFile(Q(video)).isEmpty());
  WriteAll(dir.file("A_u20200101000000_x.txt"), "");
  EXPECT_EQ(GpsSidecarFile(Q(video)), Q(dir.file("A_u20200101000000_x.txt")));
  WriteAll(dir.file("A_u20200101000000_x.dat"), "");
  EXPECT_EQ(GpsSidecarFile(Q(video)), Q(dir.file("A_u20200101000000_x.dat")));
  QDir().mkpath(Q(dir.file("A_u20200101000000_x.gps")));  // a folder is no sidecar
  EXPECT_EQ(GpsSidecarFile(Q(video)), Q(dir.file("A_u20200101000000_x.dat")));
  // A video named .dat is not its own sidecar.
  std::string datVideo = dir.file("B.dat");
  WriteAll(datVideo, "v");
  // The video's own file is never returned as its sidecar, even though it has the .dat extension.
  EXPECT_TRUE(GpsSidecarFile(Q(datVideo)).isEmpty());
  WriteAll(dir.file("B.txt"), "");
  EXPECT_EQ(GpsSidecarFile(Q(datVideo)), Q(dir.file("B.txt")));
  // Names in capitals, a pipe in the way.
  std::string upper = dir.file("REC001.MP4");
  WriteAll(upper, "v");
  ASSERT_EQ(::mkfifo(dir.file("REC001.gps").c_str(), 0600), 0);
  WriteAll(dir.file("REC001.DAT"), "");
  // Extensions match case-insensitively, and a fifo named .gps is skipped in favour of .DAT.
  EXPECT_EQ(GpsSidecarFile(Q(upper)), Q(dir.file("REC001.DAT")));
}

TEST(GpsConversion, SeriesAndReferencePoints) {
  // At (0, 0) the two series give -100 and 300 exactly, which pins their constant terms.
  EXPECT_EQ(TransformLat(0, 0), -100);
  EXPECT_EQ(TransformLon(0, 0), 300);
  EXPECT_NEAR(TransformLat(9, -12.5), -317.7080491048626, 1e-10);
  EXPECT_NEAR(TransformLon(9, -12.5), 513.6640769936441, 1e-10);
  double dLat, dLon;
  GcjDelta(22.5, 114.0, dLat, dLon);
  EXPECT_NEAR(dLat, -0.0028689796387581308, 1e-15);
  EXPECT_NEAR(dLon, 0.0049919741216944, 1e-15);
  // Each pair lies just either side of the limits OutOfChina uses.
  EXPECT_FALSE(OutOfChina(40.0, 72.004));
  EXPECT_TRUE(OutOfChina(40.0, 72.0039));
  EXPECT_FALSE(OutOfChina(55.8271, 100));
  EXPECT_TRUE(OutOfChina(55.8272, 100));

  // Expected texts per point for map kind 1 and map kind 0. Points that OutOfChina excludes keep
  // their input under kind 1, such as 48.85, 2.35. Under kind 0 they still shift: (0, 0) becomes
  // 0.006, 0.0065.
  struct {
    double lat, lon;
    const char *gcjLat, *gcjLon, *bdLat, *bdLon;
  } ref[] = {
      {22.5, 114.0, "22.4971310203612", "114.004991974122", "22.5034619980112", "114.0114297111"},
      {39.9, 116.4, "39.9014035298494", "116.406242784911", "39.9077337816486", "116.412628029282"},
      {48.85, 2.35, "48.85", "2.35", "48.8560038828037", "2.35662739654974"},
      {0, 0, "0", "0", "0.006", "0.0065"},
      {40.0, 72.004, "40.000239587878", "72.0082385621982", "40.0064441725768", "72.0146445843893"},
      {40.0, 72.0039, "40", "72.0039", "40.00621993469", "72.0102976339689"},
      {0.8293, 100.0, "0.830185532784289", "100.000655548652", "0.836026622495154", "100.007147036158"},
      {55.8271, 100.0, "55.8283307632951", "100.002480621299", "55.8341580836487", "100.009099841009"},
      {55.8272, 100.0, "55.8272", "100", "55.8330596444132", "100.006601016335"},
      {53.4, 137.8347, "53.4022975620884", "137.843013980709", "53.4081505162249", "137.849573522257"},
      {31.2304, 121.4737, "31.2284577375773", "121.478223059277", "31.23431059369", "121.484781468503"},
      {-23.5, -46.6, "-23.5", "-46.6", "-23.4939378989713", "-46.5935507152518"},
      {22.541666666666668, 113.95, "22.5386643313313", "113.954885745754", "22.5444176666779", "113.961416207061"},
  };
  std::vector<Pt> pts;
  for (auto& r : ref) pts.push_back({0, r.lat, r.lon});
  SetTrack(pts);
  // Fills LatText, LonText and MapKind from the untouched Lat and Lon, so running kind 0
  // afterwards starts again from WGS-84.
  ConvertTrack(1);
  for (size_t i = 0; i < std::size(ref); ++i) {
    EXPECT_EQ(GpsTrack[i].MapKind, 1);
    EXPECT_EQ(GpsTrack[i].LatText.Text(), QString::fromLatin1(ref[i].gcjLat)) << i;
    EXPECT_EQ(GpsTrack[i].LonText.Text(), QString::fromLatin1(ref[i].gcjLon)) << i;
  }
  ConvertTrack(0);
  for (size_t i = 0; i < std::size(ref); ++i) {
    EXPECT_EQ(GpsTrack[i].MapKind, 0);
    EXPECT_EQ(GpsTrack[i].LatText.Text(), QString::fromLatin1(ref[i].bdLat)) << i;
    EXPECT_EQ(GpsTrack[i].LonText.Text(), QString::fromLatin1(ref[i].bdLon)) << i;
    EXPECT_EQ(GpsTrack[i].Lat, ref[i].lat);  // WGS-84 stays
  }
  // Another map type leaves the points as they are.
  ConvertTrack(5);
  // An unknown kind keeps the MapKind and texts left by the kind 0 run.
  EXPECT_EQ(GpsTrack[0].MapKind, 0);
  EXPECT_EQ(GpsTrack[0].LatText.Text(), "22.5034619980112");
}

TEST(GpsDisplay, MarkerPointForEveryClockTime) {
  SetTrack({{0, 1, 1}, {1000, 2, 2}, {2000, 3, 3}});
  struct {
    int64_t t;
    int point;
  } cases[] = {{-1, -1}, {0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {2000, 2}, {5000, 2}, {INT64_MAX, 2}};
  // FindTrackPoint returns the last point whose Time is at or before t: 999 gives 0 and 1000 gives
  // 1. A time before the first point gives -1, and any later time gives the last point.
  for (auto& c : cases) EXPECT_EQ(FindTrackPoint(c.t), c.point) << c.t;
  SetTrack({{500, 1, 1}});
  EXPECT_EQ(FindTrackPoint(499), -1);
  EXPECT_EQ(FindTrackPoint(500), 0);
  ClearTrack();
  EXPECT_EQ(FindTrackPoint(0), -1);
  // A full table: the last point is found without reading past it.
  ClearTrack();
  // Time is written directly and the count is set by hand to fill the whole table.
  for (int i = 0; i < kMaxGpsPoints; ++i) GpsTrack[size_t(i)].Time = int64_t(i) * 100;
  GpsTrackCount = kMaxGpsPoints;
  EXPECT_EQ(FindTrackPoint(int64_t(kMaxGpsPoints) * 100 + 5), kMaxGpsPoints - 1);
  EXPECT_EQ(FindTrackPoint(550), 5);
}

TEST(GpsDisplay, LineViewBoxAndValues) {
  SetTrack({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
  SetTexts(0, "114.1", "22.5");
  SetTexts(1, "114.1", "22.6");
  SetTexts(2, "114.2", "22.7");
  // Texts are joined as "lon,lat" pairs separated by ";". Here the second point is left out of the
  // expected string.
  EXPECT_EQ(TrackLineCoords(), "114.1,22.5;114.2,22.7");
  SetTrack({{0, 0, 0}, {0, 0, 0}});
  SetTexts(0, "100.2", "-23.4");
  SetTexts(1, "99.5", "-23.6");
  // The expected order is minimum longitude, minimum latitude, maximum longitude, maximum
  // latitude. An empty track gives false.
  ASSERT_TRUE(BuildViewBox());
  EXPECT_EQ(ViewBox[0].Text(), "99.5");
  EXPECT_EQ(ViewBox[1].Text(), "-23.6");
  EXPECT_EQ(ViewBox[2].Text(), "100.2");
  EXPECT_EQ(ViewBox[3].Text(), "-23.4");
  ClearTrack();
  EXPECT_FALSE(BuildViewBox());
  EXPECT_TRUE(TrackLineCoords().isEmpty());
  SetTrack({{0, 1, 1}});  // no texts: a map type without a page
  // Without texts the line is empty even though the point exists.
  EXPECT_TRUE(TrackLineCoords().isEmpty());

  // The C locale pins the decimal point, so the expected texts use ".".
  QLocale::setDefault(QLocale::c());
  EXPECT_EQ(SpeedText(18.52), "18.5km/h");
  EXPECT_EQ(SpeedText(0.04), "0.0km/h");
  EXPECT_EQ(AltitudeText(12), "12.0m");
  EXPECT_EQ(CourseText(84.4), "84.4");
  struct {
    double speed;
    int pos;
  } meter[] = {{18.52, 19}, {0.5, -1}, {2.5, 2}, {3.5, 4}, {250, 200}, {0, -1}, {-3, 0}};
  // The expectations round 18.52 to 19 and send 2.5 to 2 and 3.5 to 4. 250 is held at 200, and 0.5
  // and 0 give -1.
  for (auto& m : meter) EXPECT_EQ(MeterPosition(m.speed), m.pos) << m.speed;
}
