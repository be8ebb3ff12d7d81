/*
 * Loads a video's GPS track from a sidecar file into the shared fixed-size GpsTrack, converts it
 * for a map page and drives that page through script calls. GpsSidecarFile picks the sidecar and
 * LoadGpsSidecar hands it to a loader by extension. Each loader clears the track, reads at most
 * kMaxGpsFileBytes through ReadGpsTextLines and stores valid points in milliseconds until the
 * array is full. ConvertTrack must run next, because it writes the LatText and LonText that
 * BuildViewBox, TrackLineCoords and the marker calls read. Numbers are read and written with "."
 * whatever the locale; only the texts shown to the user are localised.
 */
#include "gps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "TextFile.h"
#include "WebBrowser.h"

// Points fill this array from index 0 up to GpsTrackCount; later entries hold whatever ClearTrack
// left there.
std::array<GPSRec, kMaxGpsPoints> GpsTrack;
int32_t GpsTrackCount = 0;
// Filled by BuildViewBox in the order the page's SetViewBetter takes its arguments: smallest
// longitude, smallest latitude, largest longitude, largest latitude.
std::array<TShortText, 4> ViewBox;

// Keeps the first Capacity characters as Latin-1 bytes and ends them with a NUL, so equality and
// emptiness work on C strings.
void TShortText::Assign(const QString& s) {
  QByteArray b = s.left(Capacity).toLatin1();
  std::memcpy(Chars, b.constData(), size_t(b.size()));
  Chars[b.size()] = 0;
}

bool TShortText::operator==(const TShortText& o) const { return std::strcmp(Chars, o.Chars) == 0; }

// Resets the records as well as the count, so a new load never meets a previous track's converted
// texts.
void ClearTrack() {
  GpsTrackCount = 0;
  GpsTrack.fill(GPSRec{});
}

// ---------------------------------------------------------------------------
// Numbers

namespace {

// Blanks and control characters at both ends go.
QStringView TrimControls(QStringView s) {
  // Every code unit up to 0x20 counts as a blank, so tabs, CR, LF and NUL are trimmed along with
  // spaces.
  qsizetype b = 0, e = s.size();
  while (b < e && s[b].unicode() <= 0x20) ++b;
  while (e > b && s[e - 1].unicode() <= 0x20) --e;
  return s.mid(b, e - b);
}

// The ASCII bytes of a field; false when it holds anything else.
bool AsciiOf(QStringView s, std::string& out) {
  // Rejecting anything at or above 0x80 makes full-width digits or a non-breaking space fail the
  // number instead of being misread.
  out.clear();
  out.reserve(size_t(s.size()));
  for (QChar c : s) {
    if (c.unicode() >= 0x80) return false;
    out += char(c.unicode());
  }
  return true;
}

}  // namespace

namespace {

// The number's ASCII text without its blanks and a single leading "+";
// false when nothing is left or anything but ASCII is there.
bool NumberText(QStringView s, std::string& a, const char*& b, const char*& e) {
  // std::from_chars takes no leading "+", so a single one is skipped here; "++5" and a lone "+"
  // are refused.
  if (!AsciiOf(TrimControls(s), a) || a.empty()) return false;
  b = a.data();
  e = b + a.size();
  if (*b == '+') ++b;
  return b != e && *b != '+';
}

}  // namespace

bool ParseFixedDouble(QStringView s, double& v) {
  v = 0;
  std::string a;
  const char *b, *e;
  double x = 0;
  if (!NumberText(s, a, b, e)) return false;
  // from_chars also reads "inf" and "nan", which the isfinite test then turns away; ptr must reach
  // the end, so "1.5x" fails.
  auto r = std::from_chars(b, e, x, std::chars_format::general);
  if (r.ec != std::errc{} || r.ptr != e || !std::isfinite(x)) return false;
  v = x;
  return true;
}

bool ParseFixedInt(QStringView s, int& v) {
  v = 0;
  std::string a;
  const char *b, *e;
  int x = 0;
  if (!NumberText(s, a, b, e)) return false;
  auto r = std::from_chars(b, e, x, 10);
  if (r.ec != std::errc{} || r.ptr != e) return false;
  v = x;
  return true;
}

namespace {

// The text of FmtFloat into out (room for 21 bytes); its length.
int FmtFloatChars(double v, char* dst) {
  // Zero, infinities and NaN are all written as "0".
  if (v == 0 || !std::isfinite(v)) {
    dst[0] = '0';
    dst[1] = 0;
    return 1;
  }
  // 15 significant digits: d.dddddddddddddde[+-]x
  char buf[64];
  // Precision 14 in scientific form gives 15 significant digits. For 1234.5 the text is
  // 1.23450000000000e+03, so digits becomes "12345" and exp is 3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  std::string sci(buf, r.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t ePos = sci.find('e');
  int exp = std::atoi(sci.c_str() + ePos + 1);
  std::string digits = sci.substr(0, 1) + sci.substr(2, ePos - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // Magnitudes below 1e-5 or from 1e15 up take the exponent form: 1e20 gives "1E20".
  if (exp < -5 || exp >= 15) {
    // Exponent form: only mantissa digits are given up to stay within the
    // capacity, never the exponent (which would make another number).
    std::string tail = "E" + std::to_string(exp);
    size_t room = size_t(TShortText::Capacity) - out.size() - tail.size();
    std::string mant = digits.substr(0, 1);
    if (digits.size() > 1 && room > 2) mant += "." + digits.substr(1, std::min(digits.size() - 1, room - 2));
    while (mant.size() > 1 && (mant.back() == '0' || mant.back() == '.')) mant.pop_back();
    out += mant + tail;
  } else if (exp >= 0) {
    // With 1234.5, intLen is 4 and digits has 5, giving "1234.5". With 1e3, digits "1" is padded
    // to "1000".
    size_t intLen = size_t(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits + std::string(intLen - digits.size(), '0');
    } else {
      out += digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  } else {
    // 0.00012 has exp -4, so three zeros follow "0." and then "12", giving "0.00012".
    out += "0." + std::string(size_t(-exp - 1), '0') + digits;
  }
  // The result is cut to Capacity bytes, the size TShortText can hold.
  size_t n = std::min<size_t>(out.size(), TShortText::Capacity);
  std::memcpy(dst, out.data(), n);
  dst[n] = 0;
  return int(n);
}

}  // namespace

QString FmtFloat(double v) {
  char buf[TShortText::Capacity + 1];
  int n = FmtFloatChars(v, buf);
  return QString::fromLatin1(buf, n);
}

// ---------------------------------------------------------------------------
// Line parsers

void ParseRmc(const QString& Line, uint8_t& Valid, double& Lat, double& Lon, double& Speed, double& Course) {
  Valid = 0;
  Lat = Lon = Speed = Course = 0;
  // The sentence name before the first comma is skipped. fields[0] is the time, [1] the status,
  // [2] to [5] the latitude and longitude with their hemispheres, [6] the speed and [7] the
  // course.
  qsizetype comma = Line.indexOf(QLatin1Char(','));
  if (comma < 0) return;
  // Only fields that a comma follows are taken.
  QStringView rest = QStringView(Line).mid(comma + 1);
  QStringView fields[9];
  int taken = 0;
  while (taken < 9) {
    qsizetype c = rest.indexOf(QLatin1Char(','));
    if (c < 0) break;
    fields[taken++] = rest.left(c);
    rest = rest.mid(c + 1);
  }
  // Only status "A" counts as a fix; anything else leaves Valid at 0 and every value at 0.
  if (taken < 2 || fields[1] != QLatin1String("A")) return;
  // A fix needs both coordinates with their hemispheres: a cut sentence
  // must not give a point at 0 or on the wrong side of the globe.
  if (taken < 6) return;
  int deg = 0;
  double minutes = 0;
  // Latitude is ddmm.mmmm: "3150.7800" gives 31 + 50.78/60 = 31.8463. Longitude has three degree
  // digits: "12130.0000" gives 121.5.
  bool ok = ParseFixedInt(fields[2].left(2), deg) && ParseFixedDouble(fields[2].mid(2), minutes);
  Lat = deg + minutes / 60;
  if (fields[3] == QLatin1String("S")) Lat = -Lat;
  ok = ParseFixedInt(fields[4].left(3), deg) && ParseFixedDouble(fields[4].mid(3), minutes) && ok;
  Lon = deg + minutes / 60;
  if (fields[5] == QLatin1String("W")) Lon = -Lon;
  double x = 0;
  // The speed field is in knots; 1.852 turns it into km/h, the unit SpeedText shows.
  if (taken >= 7 && ParseFixedDouble(fields[6], x)) Speed = x * 1.852;
  if (taken >= 8 && ParseFixedDouble(fields[7], x)) Course = x;
  // Lat and Lon keep their computed values even when a part failed, but Valid is 1 only when both
  // coordinates parsed.
  Valid = ok ? 1 : 0;
}

namespace {

// The letter's case is ignored, so "s" counts as south too.
bool IsLetter(QStringView field, char upper) {
  return !field.isEmpty() && field[0].toUpper() == QLatin1Char(upper);
}

}  // namespace

// A line like "N31.5;E121.5": the first character of each side is its hemisphere letter and the
// rest is the number.
void ParseGpsDatLine(const QString& Line, uint8_t& Valid, double& Lat, double& Lon) {
  Valid = 0;
  Lat = Lon = 0;
  qsizetype semi = Line.indexOf(QLatin1Char(';'));
  if (semi < 0) return;
  QStringView latField = QStringView(Line).left(semi), lonField = QStringView(Line).mid(semi + 1);
  if (latField.isEmpty() || lonField.isEmpty()) return;
  double lat = 0, lon = 0;
  if (!ParseFixedDouble(latField.mid(1), lat) || !ParseFixedDouble(lonField.mid(1), lon)) return;
  Lat = IsLetter(latField, 'S') ? -lat : lat;
  Lon = IsLetter(lonField, 'W') ? -lon : lon;
  Valid = 1;
}

// The coordinates follow the third space as "lat,N,lon,E". Fewer than three spaces, or a missing
// comma, leaves Valid at 0.
void ParseGpsTxtLine(const QString& Line, uint8_t& Valid, double& Lat, double& Lon) {
  Valid = 0;
  Lat = Lon = 0;
  qsizetype pos = -1;
  for (int k = 0; k < 3; ++k) {
    pos = Line.indexOf(QLatin1Char(' '), pos + 1);
    if (pos < 0) return;
  }
  QStringView text = QStringView(Line).mid(pos + 1);
  qsizetype c1 = text.indexOf(QLatin1Char(','));
  if (c1 < 0 || c1 + 1 >= text.size()) return;
  double lat = 0, lon = 0;
  if (!ParseFixedDouble(text.left(c1), lat)) return;
  bool south = IsLetter(text.mid(c1 + 1), 'S');
  // The hemisphere letter and its comma are passed over.
  QStringView rest = c1 + 3 <= text.size() ? text.mid(c1 + 3) : QStringView();
  qsizetype c2 = rest.indexOf(QLatin1Char(','));
  if (c2 < 0 || c2 + 1 >= rest.size()) return;
  if (!ParseFixedDouble(rest.left(c2), lon)) return;
  bool west = IsLetter(rest.mid(c2 + 1), 'W');
  Lat = south ? -lat : lat;
  Lon = west ? -lon : lon;
  Valid = 1;
}

void ParseVideoGpsItem(const QString& Text, uint8_t& Valid, double& Lat, double& Lon, double& Speed) {
  Valid = 0;
  Lat = Lon = Speed = 0;
  // The first 20 characters are skipped and the rest is split on "-". Three parts mean
  // "N31.5-E121.5-…" with the letters joined to the numbers; five parts mean "N-31.5-E-121.5-…"
  // with separate letters.
  const QList<QStringView> f = QStringView(Text).mid(std::min<qsizetype>(20, Text.size())).split(QLatin1Char('-'));
  QStringView latNum, lonNum;
  bool south = false, west = false;
  if (f.size() == 3) {
    latNum = f[0].mid(std::min<qsizetype>(1, f[0].size()));
    lonNum = f[1].mid(std::min<qsizetype>(1, f[1].size()));
    south = IsLetter(f[0], 'S');
    west = IsLetter(f[1], 'W');
  } else if (f.size() == 5) {
    latNum = f[1];
    lonNum = f[3];
    south = f[0].size() == 1 && IsLetter(f[0], 'S');
    west = f[2].size() == 1 && IsLetter(f[2], 'W');
  } else {
    return;
  }
  double lat = 0, lon = 0;
  bool ok = ParseFixedDouble(latNum, lat) && ParseFixedDouble(lonNum, lon);
  if (!ok) return;
  Lat = south ? -lat : lat;
  Lon = west ? -lon : lon;
  // A point at exactly 0,0 is treated as no fix.
  Valid = (lat == 0 && lon == 0) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Files

namespace {

// The first kMaxGpsFileBytes of a regular file.
bool ReadCapped(const QString& fileName, std::string& bytes) {
  bytes.clear();
  // Non-blocking: a pipe under a sidecar's name must not hang the window.
  int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    int64_t want = std::min<int64_t>(st.st_size, kMaxGpsFileBytes);
    bytes.resize(size_t(want));
    int64_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd, bytes.data() + got, size_t(want - got));
      // A read interrupted by a signal is retried. A read returning 0 ends the loop early if the
      // file shrank after fstat.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      got += n;
    }
    bytes.resize(size_t(got));
    // A file cut at the cap ends at its last whole line.
    if (ok && st.st_size > kMaxGpsFileBytes) {
      size_t lf = bytes.rfind('\n');
      // With no newline in the capped bytes, the whole capped block is kept.
      if (lf != std::string::npos) bytes.resize(lf + 1);
    }
  }
  ::close(fd);
  if (!ok) bytes.clear();
  return ok;
}

// The caller has to check Full() first, because nothing here stops an index past kMaxGpsPoints.
void StorePoint(int64_t time, double lat, double lon, double speed, double course) {
  GPSRec& p = GpsTrack[size_t(GpsTrackCount)];
  p.Time = time;
  p.Lat = lat;
  p.Lon = lon;
  p.Speed = speed;
  p.Course = course;
  ++GpsTrackCount;
}

bool Full() { return GpsTrackCount >= kMaxGpsPoints; }

// ".dat" and ".txt": one point per line, a second apart.
template <typename Parse>
bool LoadLineFile(const QString& FileName, Parse parse) {
  ClearTrack();
  QStringList lines;
  if (!ReadGpsTextLines(FileName, lines)) return false;
  for (qsizetype i = 0; i < lines.size() && !Full(); ++i) {
    uint8_t valid = 0;
    double lat = 0, lon = 0;
    parse(lines[i], valid, lat, lon);
    // Time comes from the line index, not from the count of stored points, so an invalid line
    // leaves a one-second gap.
    if (valid == 1) StorePoint(int64_t(i) * 1000, lat, lon, 0, 0);
  }
  return true;
}

}  // namespace

bool ReadGpsTextLines(const QString& fileName, QStringList& lines) {
  lines.clear();
  std::string bytes;
  if (!ReadCapped(fileName, bytes)) return false;
  // DecodeText turns the raw bytes into UTF-8 text before lines are split.
  QString text = QString::fromStdString(platform::DecodeText(bytes).Text);
  qsizetype start = 0;
  const qsizetype n = text.size();
  // CR, LF and CRLF each end a line, and CRLF counts once. A final line without an ending is kept;
  // an empty text gives no lines.
  for (qsizetype i = 0; i < n; ++i) {
    QChar c = text[i];
    if (c != QLatin1Char('\r') && c != QLatin1Char('\n')) continue;
    lines.append(text.mid(start, i - start));
    if (c == QLatin1Char('\r') && i + 1 < n && text[i + 1] == QLatin1Char('\n')) ++i;
    start = i + 1;
  }
  if (start < n) lines.append(text.mid(start));
  return true;
}

// Blocks look like subtitles: a positive number line, a time line holding "-->", then a $GPRMC
// sentence.
bool LoadGpsSubtitleFile(const QString& FileName) {
  ClearTrack();
  QStringList lines;
  if (!ReadGpsTextLines(FileName, lines)) return false;
  const qsizetype n = lines.size();
  for (qsizetype i = 0; i < n && !Full(); ++i) {
    int number = 0;
    if (!ParseFixedInt(lines[i], number) || number <= 0) continue;
    bool timeTaken = false, sentenceTaken = false;
    int64_t time = 0;
    // The cursor moves past the time line and the sentence line whether or not they matched, and
    // the loop's ++i moves on from there. A block with a missing line therefore costs the next
    // line as well.
    ++i;
    if (i < n && lines[i].contains(QStringLiteral("-->"))) {
      const QString& t = lines[i];
      auto part = [&](int from, int len) {
        int v = 0;
        return ParseFixedInt(QStringView(t).mid(std::min<qsizetype>(from, t.size()), len), v) ? int64_t(v) : 0;
      };
      // Only the start time "hh:mm:ss,mmm" is read: "00:01:05,250" gives (60 + 5) * 1000 + 250 =
      // 65250 ms. A part that doesn't parse counts as 0.
      time = (part(0, 2) * 3600 + part(3, 2) * 60 + part(6, 2)) * 1000 + part(9, 3);
      timeTaken = true;
    }
    ++i;
    uint8_t valid = 0;
    double lat = 0, lon = 0, speed = 0, course = 0;
    if (i < n && lines[i].contains(QStringLiteral("$GPRMC"))) {
      ParseRmc(lines[i], valid, lat, lon, speed, course);
      sentenceTaken = true;
    }
    if (timeTaken && sentenceTaken && valid == 1) StorePoint(time, lat, lon, speed, course);
  }
  return true;
}

bool LoadGpsDatFile(const QString& FileName) { return LoadLineFile(FileName, ParseGpsDatLine); }

bool LoadGpsTxtFile(const QString& FileName) { return LoadLineFile(FileName, ParseGpsTxtLine); }

bool LoadVideoGpsFile(const QString& FileName) {
  ClearTrack();
  QStringList lines;
  if (!ReadGpsTextLines(FileName, lines)) return false;
  // Joining the lines again lets an item run across line ends; each item starts at a "$".
  const QString text = lines.join(QStringLiteral("\r\n"));
  int64_t t = 0;
  for (QStringView piece : QStringView(text).split(QLatin1Char('$'))) {
    if (Full()) break;
    piece = TrimControls(piece);
    qsizetype g = piece.indexOf(QLatin1String("G:"));
    // Pieces without "G:" do not advance the time. Pieces with it advance 100 ms even when their
    // point is invalid.
    if (g < 0) continue;
    uint8_t valid = 0;
    double lat = 0, lon = 0, speed = 0;
    ParseVideoGpsItem(piece.mid(g + 2).toString(), valid, lat, lon, speed);
    if (valid == 1) StorePoint(t, lat, lon, speed, 0);
    t += 100;
  }
  return true;
}

QString GpsSidecarFile(const QString& videoFile) {
  QFileInfo video(videoFile);
  QDir dir = video.dir();
  QString name = video.fileName();
  // With dot > 0, a name that starts with its only dot, such as ".dat", keeps the whole name as
  // its stem, which gives ".dat.gps".
  qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  QString stem = dot > 0 ? name.left(dot) : name;
  QString videoPath = video.absoluteFilePath();
  QStringList entries;
  bool listed = false;
  // The extensions are tried in this order, and the first regular file found wins. For "clip.MP4",
  // "clip.gps" comes first, then any "clip.GPS" in the listing, then ".dat", then ".txt".
  for (const char* ext : {".gps", ".dat", ".txt"}) {
    QString want = stem + QLatin1String(ext);
    QFileInfo candidate(dir.filePath(want));
    // Recorders that write upper-case names write their sidecars' extension
    // so too. The name itself is never folded: a twin differing in case has
    // its own sidecar.
    if (!candidate.exists()) {
      // The folder is listed only once, and only when an exact name is missing. If several case
      // variants match, the last one listed is taken.
      if (!listed) entries = dir.entryList(QDir::Files | QDir::Hidden);
      listed = true;
      for (const QString& e : entries)
        if (e.size() == want.size() && e.startsWith(stem) &&
            e.mid(stem.size()).compare(QLatin1String(ext), Qt::CaseInsensitive) == 0)
          candidate = QFileInfo(dir.filePath(e));
    }
    // A pipe or a folder under that name is no sidecar, nor the video
    // itself (a video named ".dat").
    if (candidate.isFile() && candidate.absoluteFilePath() != videoPath) return candidate.filePath();
  }
  return QString();
}

bool LoadGpsSidecar(const QString& sidecarFile) {
  // Any suffix other than gps or dat, letter case ignored, goes to the ".txt" loader.
  QString ext = QFileInfo(sidecarFile).suffix().toLower();
  if (ext == QLatin1String("gps")) return LoadGpsSubtitleFile(sidecarFile);
  if (ext == QLatin1String("dat")) return LoadGpsDatFile(sidecarFile);
  return LoadGpsTxtFile(sidecarFile);
}

// ---------------------------------------------------------------------------
// Coordinate conversion

namespace {
constexpr double kA = 6378245.0;
constexpr double kEE = 0.006693421622965943;
constexpr double kPi = 3.141592653589793;
constexpr double k6Pi = 18.84955592153876;
constexpr double k2Pi = 6.283185307179586;
constexpr double kXPi = 52.35987755982988;
}  // namespace

// Points outside this latitude and longitude box pass through WgsToGcj unchanged.
bool OutOfChina(double Lat, double Lon) {
  return Lon < 72.004 || Lon > 137.8347 || Lat < 0.8293 || Lat > 55.8271;
}

double TransformLat(double x, double y) {
  double r = -100.0 + 2.0 * x + 3.0 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * std::sqrt(std::fabs(x));
  r += (20.0 * std::sin(x * k6Pi) + 20.0 * std::sin(x * k2Pi)) * 2.0 / 3.0;
  r += (20.0 * std::sin(y * kPi) + 40.0 * std::sin(y / 3.0 * kPi)) * 2.0 / 3.0;
  r += (160.0 * std::sin(y / 12.0 * kPi) + 320.0 * std::sin(y * kPi / 30.0)) * 2.0 / 3.0;
  return r;
}

double TransformLon(double x, double y) {
  double r = 300.0 + x + 2.0 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * std::sqrt(std::fabs(x));
  r += (20.0 * std::sin(x * k6Pi) + 20.0 * std::sin(x * k2Pi)) * 2.0 / 3.0;
  r += (20.0 * std::sin(x * kPi) + 40.0 * std::sin(x / 3.0 * kPi)) * 2.0 / 3.0;
  r += (150.0 * std::sin(x / 12.0 * kPi) + 300.0 * std::sin(x / 30.0 * kPi)) * 2.0 / 3.0;
  return r;
}

// The offsets are computed from the point's distance to 105 E, 35 N and scaled into degrees at the
// point's latitude.
void GcjDelta(double Lat, double Lon, double& dLat, double& dLon) {
  double x = Lon - 105.0, y = Lat - 35.0;
  dLat = TransformLat(x, y);
  dLon = TransformLon(x, y);
  double radLat = Lat / 180.0 * kPi;
  double magic = std::sin(radLat);
  magic = 1 - kEE * magic * magic;
  double sqrtMagic = std::sqrt(magic);
  dLat = dLat * 180.0 / ((kA * (1 - kEE)) / (magic * sqrtMagic) * kPi);
  dLon = dLon * 180.0 / (kA / sqrtMagic * std::cos(radLat) * kPi);
}

void WgsToGcj(double Lat, double Lon, double& GcjLat, double& GcjLon) {
  if (OutOfChina(Lat, Lon)) {
    GcjLat = Lat;
    GcjLon = Lon;
    return;
  }
  double dLat = 0, dLon = 0;
  GcjDelta(Lat, Lon, dLat, dLon);
  GcjLat = Lat + dLat;
  GcjLon = Lon + dLon;
}

void GcjToBd(double GcjLat, double GcjLon, double& BdLat, double& BdLon) {
  double x = GcjLon, y = GcjLat;
  double z = std::sqrt(x * x + y * y) + 0.00002 * std::sin(y * kXPi);
  double theta = std::atan2(y, x) + 0.000003 * std::cos(x * kXPi);
  BdLon = z * std::cos(theta) + 0.0065;
  BdLat = z * std::sin(theta) + 0.006;
}

// Only types 0 and 1 are converted. Any other type leaves both the coordinates and their texts
// untouched, so later display calls find no texts. Type 1 applies WgsToGcj alone, and type 0
// applies GcjToBd after it.
void ConvertTrack(int AMapType) {
  if (AMapType != 0 && AMapType != 1) return;
  for (int i = 0; i < GpsTrackCount; ++i) {
    GPSRec& p = GpsTrack[size_t(i)];
    double lat = 0, lon = 0;
    WgsToGcj(p.Lat, p.Lon, lat, lon);
    if (AMapType == 0) GcjToBd(lat, lon, lat, lon);
    p.MapKind = uint8_t(AMapType);
    // Only the texts receive the converted values; Lat and Lon stay as loaded, so converting again
    // starts from the same input.
    FmtFloatChars(lat, p.LatText.Chars);
    FmtFloatChars(lon, p.LonText.Chars);
  }
}

// ---------------------------------------------------------------------------
// Track display

namespace {
// A converted text's number (always one this unit wrote).
double TextValue(const TShortText& t) {
  double v = 0;
  std::from_chars(t.Chars, t.Chars + std::strlen(t.Chars), v);
  return v;
}
}  // namespace

bool BuildViewBox() {
  for (auto& e : ViewBox) e.Clear();
  double box[4] = {0, 0, 0, 0};
  // The box is compared on the values read back from the texts, so its edges are exactly the
  // numbers the page receives. A point without text is skipped.
  auto take = [&box](int k, const TShortText& text, double value, bool smaller) {
    if (text.Empty()) return;
    if (ViewBox[k].Empty() || (smaller ? value < box[k] : value > box[k])) {
      ViewBox[k] = text;
      box[k] = value;
    }
  };
  for (int i = 0; i < GpsTrackCount; ++i) {
    const GPSRec& p = GpsTrack[size_t(i)];
    double lon = TextValue(p.LonText), lat = TextValue(p.LatText);
    take(0, p.LonText, lon, true);
    take(1, p.LatText, lat, true);
    take(2, p.LonText, lon, false);
    take(3, p.LatText, lat, false);
  }
  // False when no point has texts, for example an empty or unconverted track.
  return std::none_of(ViewBox.begin(), ViewBox.end(), [](const TShortText& e) { return e.Empty(); });
}

QString TrackLineCoords() {
  // Points without texts (a map type without a page) draw nothing.
  if (GpsTrackCount <= 0 || GpsTrack[0].LonText.Empty() || GpsTrack[0].LatText.Empty()) return QString();
  QByteArray coords;
  coords.reserve(GpsTrackCount * 36);
  auto add = [&coords](const GPSRec& p) { coords.append(p.LonText.Chars).append(',').append(p.LatText.Chars); };
  add(GpsTrack[0]);
  for (int i = 1; i < GpsTrackCount; ++i) {
    const GPSRec& p = GpsTrack[size_t(i)];
    const GPSRec& q = GpsTrack[size_t(i - 1)];
    // A point is left out when its longitude or its latitude text equals the previous stored
    // point's, compared with the point before it in the array, not the last one added.
    if (p.LonText == q.LonText || p.LatText == q.LatText) continue;
    coords.append(';');
    add(p);
  }
  return QString::fromLatin1(coords);
}

// Returns the last point whose Time is at or before lnTime and before the next point's time. With
// times 0, 1000 and 2000, 1500 gives 1, 5000 gives 2, and -5 gives -1.
int FindTrackPoint(int64_t lnTime) {
  for (int i = 0; i < GpsTrackCount; ++i) {
    if (GpsTrack[size_t(i)].Time > lnTime) continue;
    if (i == GpsTrackCount - 1 || lnTime < GpsTrack[size_t(i + 1)].Time) return i;
  }
  return -1;
}

namespace {
QString Localised(QString s) {
  // Only the shown text gets the system decimal mark; FmtFloat itself always writes ".".
  s.replace(QLatin1Char('.'), QLocale::system().decimalPoint());
  return s;
}
}  // namespace

QString CourseText(double course) { return Localised(FmtFloat(course)); }

QString SpeedText(double speed) { return Localised(QString::number(speed, 'f', 1)) + QStringLiteral("km/h"); }

QString AltitudeText(double altitude) { return Localised(QString::number(altitude, 'f', 1)) + QStringLiteral("m"); }

// Speed rounded to a whole number and clamped to 0..200. For example 2.5 gives 2 and 250 gives
// 200; 0.4 rounds to 0 and gives -1; -3 gives 0.
int MeterPosition(double speed) {
  if (!std::isfinite(speed)) return -1;
  double r = std::nearbyint(speed);  // halves to the even neighbour
  if (r == 0) return -1;
  return int(std::clamp(r, 0.0, 200.0));
}

// ---------------------------------------------------------------------------
// Map page bridge

namespace {
// A null browser makes every map call do nothing.
void Exec(platform::TWebBrowser* Browser, const QString& code) {
  if (Browser) Browser->ExecScript(code, QStringLiteral("JavaScript"));
}
}  // namespace

void MapShowMarker(platform::TWebBrowser* Browser, const QString& Lon, const QString& Lat) {
  Exec(Browser, QStringLiteral("ShowMarker(") + Lon + QLatin1Char(',') + Lat + QLatin1Char(')'));
}

void MapClearAll(platform::TWebBrowser* Browser) { Exec(Browser, QStringLiteral("ClearAll()")); }

void MapSetView(platform::TWebBrowser* Browser, const QString& MinLon, const QString& MinLat,
                const QString& MaxLon, const QString& MaxLat) {
  Exec(Browser, QStringLiteral("SetViewBetter(") + MinLon + QLatin1Char(',') + MinLat + QLatin1Char(',') + MaxLon +
                    QLatin1Char(',') + MaxLat + QLatin1Char(')'));
}

void MapShowLine(platform::TWebBrowser* Browser, const QString& Coords) {
  // The coordinates travel as one quoted string of "lon,lat" pairs joined by ";", as
  // TrackLineCoords builds them.
  Exec(Browser, QStringLiteral("ShowLineAllCords(\"") + Coords + QStringLiteral("\")"));
}

// The page sits under appPath, which must end in "/". Map types other than 0 and 1 have no page
// and get an empty name.
QString MapPageFile(const QString& appPath, int mapType) {
  switch (mapType) {
    case 0: return appPath + QStringLiteral("LibAV/baidu.html");
    case 1: return appPath + QStringLiteral("LibAV/google.html");
    default: return QString();
  }
}
