// The script calls that drive the map page in the main window's browser.
// Each builds its script text and runs it in the page; nothing is read back
// and every failure is swallowed.
#pragma once
#include <QString>

namespace platform { class TWebBrowser; }

void MapShowMarker(platform::TWebBrowser* Browser, const QString& Lon, const QString& Lat);
void MapClearAll(platform::TWebBrowser* Browser);
void MapSetView(platform::TWebBrowser* Browser, const QString& MinLon, const QString& MinLat,
                const QString& MaxLon, const QString& MaxLat);
void MapShowLine(platform::TWebBrowser* Browser, const QString& Coords);

// The page's file for a map type (AppPath + "LibAV/..."), empty for none.
QString MapPageFile(const QString& appPath, int mapType);
