// The GPS track of the video that plays in the main channel: the track
// table, its readers (sidecar files and the text extracted from a video's
// subtitle stream), the conversion into the map pages' coordinates, what the
// map draws of it, and the script calls that drive the map page in the main
// window's browser. Every GPS number is read and written with "." as the
// decimal separator, whatever the user's locale.
#pragma once
#include <QString>
#include <QStringList>
#include <QStringView>
#include <array>
#include <cstdint>

namespace platform { class TWebBrowser; }

// ---------------------------------------------------------------------------
// Track model

// A text of at most 20 characters kept inside its record (the converted
// numbers, always ASCII).
struct TShortText {
  static constexpr int Capacity = 20;
  char Chars[Capacity + 1] = {};
  void Assign(const QString& s);  // keeps the first 20 characters
  void Clear() { Chars[0] = 0; }
  bool Empty() const { return Chars[0] == 0; }
  QString Text() const { return QString::fromLatin1(Chars); }
  bool operator==(const TShortText& o) const;
};

struct GPSRec {
  int64_t Time = 0;     // milliseconds from the start of the video
  uint8_t MapKind = 0;  // map type whose conversion wrote the texts
  double Lat = 0;       // WGS-84, south negative
  double Lon = 0;       // WGS-84, west negative
  double Speed = 0;     // km/h
  double Course = 0;
  double Altitude = 0;
  TShortText LatText;   // converted for the map
  TShortText LonText;
};

constexpr int kMaxGpsPoints = 10000;
extern std::array<GPSRec, kMaxGpsPoints> GpsTrack;
// -1: no sidecar file was found; 0: empty track; n: points 0..n-1 are valid.
extern int32_t GpsTrackCount;
// Smallest longitude, smallest latitude, largest longitude, largest latitude.
extern std::array<TShortText, 4> ViewBox;

// Count 0 and every point zero.
void ClearTrack();

// ---------------------------------------------------------------------------
// Numbers

// A decimal number with "." (optional sign, fraction, exponent, blanks
// around it); the whole text must be the number and it must be finite.
bool ParseFixedDouble(QStringView s, double& v);
// A decimal 32-bit integer (optional sign, blanks around it).
bool ParseFixedInt(QStringView s, int& v);
// The value rounded to 15 significant digits, trailing zeros removed, "."
// as separator, exponent form ("1.5E-7") below 0.00001, at most 20
// characters.
QString FmtFloat(double v);

// ---------------------------------------------------------------------------
// Readers

void ParseRmc(const QString& Line, uint8_t& Valid, double& Lat, double& Lon, double& Speed, double& Course);
void ParseGpsDatLine(const QString& Line, uint8_t& Valid, double& Lat, double& Lon);
void ParseGpsTxtLine(const QString& Line, uint8_t& Valid, double& Lat, double& Lon);
void ParseVideoGpsItem(const QString& Text, uint8_t& Valid, double& Lat, double& Lon, double& Speed);

// The lines of a GPS text file: a byte-order mark selects UTF-8 or UTF-16,
// otherwise UTF-8 with a Windows-1252 fallback; lines end at CR LF, LF or
// CR. Only regular files are read, and only their first kMaxGpsFileBytes.
// False when the file cannot be opened or read.
constexpr int64_t kMaxGpsFileBytes = 16 * 1024 * 1024;
bool ReadGpsTextLines(const QString& fileName, QStringList& lines);

// Each reader empties the track first and stores at most kMaxGpsPoints
// points. False when the file could not be read (the track stays empty).
bool LoadGpsSubtitleFile(const QString& FileName);  // ".gps"
bool LoadGpsDatFile(const QString& FileName);       // ".dat"
bool LoadGpsTxtFile(const QString& FileName);       // ".txt"
// The text extracted from a video's GPS subtitle stream: items introduced
// by "$", each holding "G:", 100 ms apart. False when it could not be read.
bool LoadVideoGpsFile(const QString& FileName);

// The sidecar file of a video: its name with ".gps", ".dat" or ".txt" in
// place of its extension, the first that is a regular file (never the video
// itself); empty when there is none.
QString GpsSidecarFile(const QString& videoFile);
// Reads a sidecar by its extension.
bool LoadGpsSidecar(const QString& sidecarFile);

// ---------------------------------------------------------------------------
// Coordinate conversion (WGS-84 to GCJ-02 and BD-09)

bool OutOfChina(double Lat, double Lon);
double TransformLat(double x, double y);
double TransformLon(double x, double y);
void GcjDelta(double Lat, double Lon, double& dLat, double& dLon);
void WgsToGcj(double Lat, double Lon, double& GcjLat, double& GcjLon);
void GcjToBd(double GcjLat, double GcjLon, double& BdLat, double& BdLon);
// Writes MapKind and the texts of every point for map type 0 (BD-09) or 1
// (GCJ-02); other types leave the points as they are.
void ConvertTrack(int AMapType);

// ---------------------------------------------------------------------------
// What the map shows of the track

// Fills ViewBox from the converted texts (compared as numbers); true when
// all four entries are set.
bool BuildViewBox();
// "lon,lat;lon,lat..." of the track; a point that repeats the longitude or
// the latitude text of the point before it is left out.
QString TrackLineCoords();
// Index of the point shown at lnTime (ms): Time[i] <= lnTime < Time[i+1],
// or the last point once its time is reached; -1 before the first point.
int FindTrackPoint(int64_t lnTime);
// The values beside the map, in the user's locale.
QString CourseText(double course);
QString SpeedText(double speed);        // "##0.0" + "km/h"
QString AltitudeText(double altitude);  // "##0.0" + "m"
// Position of the speed meter (0..200) for a speed, -1 when it stays.
int MeterPosition(double speed);

// ---------------------------------------------------------------------------
// Map page bridge: each call builds its script text and runs it in the page;
// nothing is read back and every failure is swallowed.

void MapShowMarker(platform::TWebBrowser* Browser, const QString& Lon, const QString& Lat);
void MapClearAll(platform::TWebBrowser* Browser);
void MapSetView(platform::TWebBrowser* Browser, const QString& MinLon, const QString& MinLat,
                const QString& MaxLon, const QString& MaxLat);
void MapShowLine(platform::TWebBrowser* Browser, const QString& Coords);

// The page's file for a map type (AppPath + "LibAV/..."), empty for none.
QString MapPageFile(const QString& appPath, int mapType);
