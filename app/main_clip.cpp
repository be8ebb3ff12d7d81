// The main window's clip export: the range fields, the export dialog and
// the export of the marked range of the main file by the encoder.
#include "main.h"

QString TFormMain::ClipOptions(int64_t start, int64_t end, const QString& codec, const QString& curVideoCodec) {
  QString s = QStringLiteral(" -ss ") + DurationToStr2(start) + QStringLiteral(" -t ") + DurationToStr2(end - start) +
              QStringLiteral(" -acodec copy  ");
  if (curVideoCodec.toLower().contains(codec))
    s += QStringLiteral("-vcodec copy");
  else
    s += QStringLiteral("-vcodec ") + codec;
  return s + QStringLiteral(" -y ");
}

void TFormMain::btnGotoFromClick() {}
void TFormMain::btnGotoToClick() {}
void TFormMain::btnClipClick() {}
void TFormMain::ClipFile(const QString&, const QString&, int64_t, int64_t, const QString&) {}
