// Helpers shared by the files that implement the main window.
#pragma once
#include <QString>
#include <string>

#include "IniFile.h"
#include "global.h"

namespace mainwin {

inline std::string S(const QString& s) { return s.toStdString(); }

// The settings file of the application folder.
inline platform::TIniFile Settings() { return platform::TIniFile(S(IniFileName)); }

}  // namespace mainwin
