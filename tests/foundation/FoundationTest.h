// Shared by the foundation tests.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "FFLoad.h"

// A fresh folder under /tmp, removed again at the end.
class TempFolder {
public:
  TempFolder() {
    char tmpl[] = "/tmp/foundation-XXXXXX";
    FPath = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempFolder() {
    std::error_code ec;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
  }
  const std::string& Path() const { return FPath; }
  std::string MakeFolder(const std::string& name) const {
    std::string p = FPath + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

private:
  std::string FPath;
};

// Every library unloaded, no name overrides, no library folder.
inline void ResetLoader() {
  LibraryLoader->Unload(AllLibraries);
  for (int i = 0; i < LibraryCount; ++i) LibraryLoader->SetLibraryName(TLibrary(i), "");
  LibraryLoader->SetLibraryPath("");
}
