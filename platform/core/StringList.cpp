/*
 * Holds lines with the encoding they were loaded in: loading decodes and splits them, and saving
 * joins them with CR LF and encodes them back.
 */
#include "StringList.h"

namespace platform {

bool TStringList::LoadFromFile(const std::string& fileName) {
  std::string bytes;
  if (!ReadFileBytes(fileName, bytes)) return false;
  DecodedText t = DecodeText(bytes);
  Encoding = t.Encoding;
  SetText(t.Text);
  return true;
}

bool TStringList::SaveToFile(const std::string& fileName) const {
  return WriteFileBytes(fileName, EncodeText(Text(), Encoding));
}

std::string TStringList::Text() const {
  std::string s;
  for (auto& l : Items) s += l + "\r\n";
  return s;
}

void TStringList::SetText(const std::string& text) {
  Items.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find_first_of("\r\n", start);
    if (nl == std::string::npos) {
      Items.push_back(text.substr(start));
      break;
    }
    Items.push_back(text.substr(start, nl - start));
    // CR LF counts as one break, and a lone CR or LF as one each: "a CR LF LF b" gives a, empty,
    // b. A final break adds no empty line.
    start = nl + ((text[nl] == '\r' && nl + 1 < text.size() && text[nl + 1] == '\n') ? 2 : 1);
  }
}

}  // namespace platform
