// A list of text lines with the file routines of the Windows string list:
// loading keeps the file's encoding (byte-order mark), saving writes it back
// in that encoding with CR LF after every line.
#pragma once
#include <string>
#include <vector>

#include "TextFile.h"

namespace platform {

class TStringList {
public:
  std::vector<std::string> Items;
  TextEncoding Encoding = TextEncoding::Utf8;

  // False (and the list unchanged) when the file cannot be read.
  bool LoadFromFile(const std::string& fileName);
  bool SaveToFile(const std::string& fileName) const;
  // The lines joined with CR LF, each line ended by one.
  std::string Text() const;
  void SetText(const std::string& text);
};

}  // namespace platform
