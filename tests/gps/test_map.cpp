// The track on the real map page of the main window: loaded from sidecar
// files and from the extracted text of a video's GPS track, drawn as a line
// in the view of its box, and the marker with the values beside the map
// following the play clock.
#include "GpsWindowTest.h"

#include <QFileInfo>

using namespace gpstest;

TEST_F(GpsWindow, SidecarTrackIsDrawnAndTheMarkerFollowsTheClock) {
  auto f = Open();
  auto* web = f->ui.WebBrowser1;
  std::string video = dir.file("A_u20200101000000_x.mp4");
  fixtures::WriteGpsSidecar(dir.file("A_u20200101000000_x.gps"),
                            {{22.5, 114.0, 10, 90}, {22.51, 114.01, 0, 0}, {22.52, 114.03, 5, 45}}, true, true);
  f->OpenGPS(Q(video));
  ASSERT_EQ(GpsTrackCount, 3);
  EXPECT_EQ(f->CurGpsPoint(), -1);
  Settle(web);
  EXPECT_EQ(GpsTrack[0].LonText.Text(), "114.0114297111");  // BD-09 for the first map
  EXPECT_EQ(GpsTrack[0].LatText.Text(), "22.5034619980112");
  EXPECT_EQ(State(web, "line"), "[" + Pair(0) + "," + Pair(1) + "," + Pair(2) + "]");
  EXPECT_EQ(State(web, "view"), QStringLiteral("[%1,%2,%3,%4]")
                                    .arg(GpsTrack[0].LonText.Text(), GpsTrack[0].LatText.Text(),
                                         GpsTrack[2].LonText.Text(), GpsTrack[2].LatText.Text()));
  EXPECT_EQ(State(web, "marker"), "null");

  // The clock's position in microseconds; the point shown for each.
  struct {
    int64_t pts;
    int point;
    const char* speed;
    const char* dir;
    int meter;
  } ticks[] = {{0, 0, "18.5km/h", "90", 19},
               {999999, 0, "18.5km/h", "90", 19},
               {1000000, 1, "18.5km/h", "90", 19},  // speed 0 keeps the last values
               {2000000, 2, "9.3km/h", "45", 9},
               {60000000, 2, "9.3km/h", "45", 9}};  // past the end: the last point
  for (auto& t : ticks) {
    f->ShowMarkAt(t.pts);
    Settle(web);
    EXPECT_EQ(f->CurGpsPoint(), t.point) << t.pts;
    EXPECT_EQ(State(web, "marker"), Pair(t.point)) << t.pts;
    EXPECT_EQ(f->ui.lbLonVal->text(), GpsTrack[size_t(t.point)].LonText.Text());
    EXPECT_EQ(f->ui.lbLatVal->text(), GpsTrack[size_t(t.point)].LatText.Text());
    EXPECT_EQ(f->ui.lbSpeedVal->text(), t.speed) << t.pts;
    EXPECT_EQ(f->ui.lbDirVal->text(), t.dir) << t.pts;
    EXPECT_EQ(f->ui.km->value(), t.meter) << t.pts;
  }
  // The same point again sends nothing: a marker moved meanwhile stays.
  MapShowMarker(web, "1", "2");
  f->ShowMarkAt(61000000);
  Settle(web);
  EXPECT_EQ(State(web, "marker"), "[1,2]");

  // A video without any sidecar leaves the map and the table alone.
  f->OpenGPS(Q(dir.file("other.mp4")));
  EXPECT_EQ(GpsTrackCount, -1);
  f->ShowMarkAt(0);
  Settle(web);
  EXPECT_EQ(State(web, "line"), "[" + Pair(0) + "," + Pair(1) + "," + Pair(2) + "]");
  Close(f);
}

TEST_F(GpsWindow, NearZeroPositionsMoveNoMarkerAndOtherMapsGetTheirTexts) {
  WriteAll(dir.file("ZidIzavez10.ini"), "[Settings]\r\nMap=1\r\n");
  auto f = Open();
  auto* web = f->ui.WebBrowser1;
  EXPECT_EQ(Eval(web, "document.title").toString(), "Google Map");
  WriteAll(dir.file("v.dat"), "N0.5;E114.0\nN22.5;E0.5\nN22.5;E114.0\n");
  f->OpenGPS(Q(dir.file("v.mp4")));
  ASSERT_EQ(GpsTrackCount, 3);
  EXPECT_EQ(GpsTrack[2].LatText.Text(), "22.4971310203612");  // GCJ-02
  EXPECT_EQ(GpsTrack[2].LonText.Text(), "114.004991974122");
  for (int64_t t : {0, 1000}) {
    f->ShowMark(t);
    Settle(web);
    EXPECT_EQ(State(web, "marker"), "null") << t;
    EXPECT_EQ(f->ui.lbLatVal->text(), GpsTrack[size_t(t / 1000)].LatText.Text());
  }
  f->ShowMark(2000);
  Settle(web);
  EXPECT_EQ(State(web, "marker"), "[114.004991974122,22.4971310203612]");

  // A sidecar without a valid point: empty track, nothing drawn, no marker.
  MapClearAll(web);
  WriteAll(dir.file("w.txt"), "nothing here\n\x01\x02\x03");
  f->OpenGPS(Q(dir.file("w.mp4")));
  EXPECT_EQ(GpsTrackCount, 0);
  f->ShowMarkAt(0);
  Settle(web);
  EXPECT_EQ(State(web, "line"), "[]");
  EXPECT_EQ(State(web, "view"), "[0.5,0.5,114.004991974122,22.5]");  // the last track's view stays
  Close(f);
}

TEST_F(GpsWindow, ExtractedVideoTrackIsReadDrawnAndRemoved) {
  auto f = Open();
  auto* web = f->ui.WebBrowser1;
  std::string sub = dir.file("sub.txt");
  WriteAll(sub, fixtures::VideoGpsItem(22.5, 114.0) + "$junk" + fixtures::VideoGpsItem(0, 0) +
                    fixtures::VideoGpsItem(-23.5, -46.6));
  f->LoadGPSFromVideo2();
  ASSERT_EQ(GpsTrackCount, 2);
  EXPECT_EQ(GpsTrack[1].Time, 200);
  EXPECT_FALSE(QFileInfo::exists(Q(sub)));
  Settle(web);
  EXPECT_EQ(State(web, "line"), "[" + Pair(0) + "," + Pair(1) + "]");
  EXPECT_EQ(State(web, "view"), "[-46.5935507152518,-23.4939378989713,114.0114297111,22.5034619980112]");
  EXPECT_NE(DailyLog().find(" GPS position len=2\r\n"), std::string::npos);

  // An extraction without items: nothing drawn, the count logged, the file gone.
  MapClearAll(web);
  WriteAll(sub, "");
  f->LoadGPSFromVideo2();
  EXPECT_EQ(GpsTrackCount, 0);
  EXPECT_FALSE(QFileInfo::exists(Q(sub)));
  Settle(web);
  EXPECT_EQ(State(web, "line"), "[]");
  EXPECT_NE(DailyLog().find(" GPS position len=0\r\n"), std::string::npos);
  // No file at all: an empty track and no log line.
  size_t logSize = DailyLog().size();
  f->LoadGPSFromVideo2();
  EXPECT_EQ(GpsTrackCount, 0);
  EXPECT_EQ(DailyLog().size(), logSize);
  Close(f);
}

TEST_F(GpsWindow, OpeningAFileClearsTheMapAndTakesTheTrackFromItsSource) {
  auto f = Open();
  auto* web = f->ui.WebBrowser1;
  WriteAll(dir.file("v.dat"), "N22.5;E114.0\nN22.6;E114.1\n");
  f->LoadTrackOf(Q(dir.file("v.mp4")), false);
  ASSERT_EQ(GpsTrackCount, 2);
  Settle(web);
  EXPECT_EQ(State(web, "line"), "[" + Pair(0) + "," + Pair(1) + "]");
  f->ShowMarkAt(0);

  // A file said to carry a GPS text track that cannot be read as a video:
  // the map is cleared, the track is empty, and the log says why.
  std::string bad = dir.file("bad.mp4");
  WriteAll(bad, "not a video");
  WriteAll(dir.file("bad.dat"), "N22.5;E114.0\n");  // not used for such a file
  f->LoadTrackOf(Q(bad), true);
  EXPECT_EQ(GpsTrackCount, 0);
  Settle(web);
  EXPECT_EQ(State(web, "line"), "[]");
  EXPECT_EQ(State(web, "marker"), "null");
  std::string log = DailyLog();
  EXPECT_NE(log.find(bad + " get GPS subtitle from video\r\n"), std::string::npos);
  EXPECT_NE(log.find(bad + " can not GPS from video\r\n"), std::string::npos);

  // With the map pane hidden the page is not cleared.
  f->LoadTrackOf(Q(dir.file("v.mp4")), false);
  f->ShowMarkAt(0);
  f->btnShowMapClick();
  ASSERT_FALSE(bShowMap);
  f->LoadTrackOf(Q(dir.file("none.mp4")), false);
  EXPECT_EQ(GpsTrackCount, -1);
  Settle(web);
  EXPECT_EQ(State(web, "marker"), Pair(0));
  Close(f);
}
