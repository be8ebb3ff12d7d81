#include "gps.h"

#include "WebBrowser.h"

namespace {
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
  Exec(Browser, QStringLiteral("ShowLineAllCords(\"") + Coords + QStringLiteral("\")"));
}

QString MapPageFile(const QString& appPath, int mapType) {
  switch (mapType) {
    case 0: return appPath + QStringLiteral("LibAV/baidu.html");
    case 1: return appPath + QStringLiteral("LibAV/google.html");
    default: return QString();
  }
}
