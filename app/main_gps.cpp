// The main window's share of the GPS track: loading the track of the file
// that opens in the main channel (from a sidecar file or from the video's
// subtitle stream), drawing it on the map page, and moving the marker with
// the play clock.
#include <QFile>
#include <QFileInfo>
#include <memory>

#include "FFBaseComponent.h"
#include "WebBrowser.h"
#include "gps.h"
#include "main.h"
#include "main_private.h"
#include "FFEncode.h"

namespace {
QString SubTextFile() { return AppPath + QStringLiteral("sub.txt"); }
}  // namespace

void TFormMain::LoadTrackOf(const QString& fileName, bool hasSubTitle) {
  if (bShowMap) MapClearAll(ui.WebBrowser1);
  if (hasSubTitle) {
    LogDaily(fileName + QStringLiteral(" get GPS subtitle from video"));
    if (GetGPSFromVideo(fileName)) {
      LoadGPSFromVideo2();
    } else {
      GpsTrackCount = 0;
      LogDaily(fileName + QStringLiteral(" can not GPS from video"));
    }
  } else {
    OpenGPS(fileName);
  }
}

void TFormMain::OpenGPS(const QString& SourFile) {
  QString sidecar = GpsSidecarFile(SourFile);
  if (sidecar.isEmpty()) {
    GpsTrackCount = -1;
    return;
  }
  // A sidecar that cannot be read leaves an empty track; the video plays on.
  LoadGpsSidecar(sidecar);
  ConvertTrack(MapType);
  SetMapView();
  ShowLineAll();
  nCurPos = -1;
}

void TFormMain::LoadGPSFromVideo2() {
  ClearTrack();
  QString file = SubTextFile();
  if (!QFileInfo(file).isFile()) return;
  LoadVideoGpsFile(file);
  QFile::remove(file);
  if (GpsTrackCount > 0) {
    ConvertTrack(MapType);
    SetMapView();
    ShowLineAll();
    nCurPos = -1;
  }
  LogDaily(QStringLiteral("GPS position len=") + QString::number(GpsTrackCount));
}

void TFormMain::SetMapView() {
  if (BuildViewBox())
    MapSetView(ui.WebBrowser1, ViewBox[0].Text(), ViewBox[1].Text(), ViewBox[2].Text(), ViewBox[3].Text());
}

void TFormMain::ShowLineAll() {
  QString coords = TrackLineCoords();
  if (!coords.isEmpty()) MapShowLine(ui.WebBrowser1, coords);
}

void TFormMain::ClockTick() {
  TimerPositionTimer();
  GpsClockTick();
}

void TFormMain::GpsClockTick() {
  // The marker stands with the line while a write holds it.
  if (!FHold.on) ShowMarkAt(MainPlayPosition());
}

void TFormMain::ShowMarkAt(int64_t pts) {
  if (GpsTrackCount > 0) ShowMark(pts / 1000);
}

void TFormMain::ShowMark(int64_t lnTime) {
  int i = FindTrackPoint(lnTime);
  if (i < 0 || i == nCurPos) return;
  nCurPos = i;
  const GPSRec& p = GpsTrack[size_t(i)];
  // Positions within a degree of the equator or the prime meridian are taken
  // for no fix: the marker stays where it is.
  if (int64_t(p.Lat) != 0 && int64_t(p.Lon) != 0) MapShowMarker(ui.WebBrowser1, p.LonText.Text(), p.LatText.Text());
  ui.lbLonVal->setText(p.LonText.Text());
  ui.lbLatVal->setText(p.LatText.Text());
  if (p.Course != 0) ui.lbDirVal->setText(CourseText(p.Course));
  if (p.Speed != 0) ui.lbSpeedVal->setText(SpeedText(p.Speed));
  if (p.Altitude != 0) ui.lbAltVal->setText(AltitudeText(p.Altitude));
  int meter = MeterPosition(p.Speed);
  if (meter >= 0) ui.km->setValue(meter);
}

bool TFormMain::GetGPSFromVideo(const QString& sFileName) {
  TFFEncoder* enc = Encoder();
  if (!enc->AVLibLoaded() && !enc->LoadAVLib((AppPath + QStringLiteral("LibAV")).toStdString())) return false;
  bClipVideo = false;
  TFFBaseComponent::DisableFPUExceptions();
  QString out = SubTextFile();
  try {
    enc->ClearTasks();
    TInputOptions io;
    io.Init();
    io.FileName = sFileName.toStdString();
    if (QFileInfo::exists(out)) QFile::remove(out);
    TOutputOptions oo;
    oo.Init();
    oo.FileName = out.toStdString();
    oo.Options = " -an -vn -bsf:s mov2textsub -scodec copy -f rawvideo -y ";
    int task = enc->AddTask(io.FileName, &io);
    if (task < 0) return false;
    if (enc->SetOutput(task, oo.FileName, &oo) < 0) {
      enc->RemoveTask(task);
      return false;
    }
    // The task runs to its end before this call returns: its file is there
    // now or never. It reads the whole recording, so it runs on a worker
    // while the window serves the cells that start meanwhile.
    std::shared_ptr<TFFEncoder> keep = FFEncoder1;
    bool failed = false;
    TWaitScope wait(this, TWait::Reading);
    mainwin::RunServingEvents(
        [keep, &failed] {
          TFFBaseComponent::DisableFPUExceptions();
          try {
            keep->Start(-1);
          } catch (...) {
            failed = true;
          }
        });
    if (failed) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (QFileInfo(out).isFile()) {
    LogDaily(sFileName + QStringLiteral(" get gps file,") + out);
    return true;
  }
  LogDaily(sFileName + QStringLiteral("not find sub.txt file,") + out);
  return false;
}
