// The cell grid: one panel and one player per cell, its layout, and the
// channel play lists that tell each cell what to play.
#include "main.h"
#include "main_private.h"

using mainwin::S;
using mainwin::Settings;

void TFormMain::CrtCell() {}

void TFormMain::DestroyCell() {}

void TFormMain::SaveSubChannelFolder() {}

void TFormMain::ResizeCell() {}

void TFormMain::SetSubChannelFolder() {}

QString TFormMain::MainPlayFileName() const { return QString(); }

bool TFormMain::PauseMainForWrite() { return false; }

void TFormMain::ResumeMainAfterWrite() {}
