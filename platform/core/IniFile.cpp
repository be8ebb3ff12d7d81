/*
 * Reads and edits an INI file by loading the whole file again on every call into a Doc. A Doc
 * holds each line twice: as raw bytes in the file's encoding and as decoded text. Lookups scan the
 * decoded Lines: FindSection finds the header, and FindKey searches from there up to the next
 * header. A write changes or inserts entries in both vectors through Set and Insert. It then joins
 * Prefix, every raw line and a line feed, and writes the result, so lines it did not touch go back
 * byte for byte.
 */
#include "IniFile.h"

#include <cctype>
#include <climits>

namespace platform {

namespace {

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

// "[name]" (blanks allowed around) -> name; false for other lines.
bool SectionName(const std::string& line, std::string& name) {
  // Any text after the closing bracket is ignored, so "[ a ] x" gives the name "a".
  std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  name = Trim(t.substr(1, close - 1));
  return true;
}

bool Quoted(const std::string& value) {
  return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
}

// With asWritten, the value keeps its blanks; quotes are taken off either way.
bool KeyLine(const std::string& line, std::string& key, std::string& value, bool asWritten = false) {
  std::string t = Trim(line);
  // A line whose first non-blank character is ';' is a comment, even if it holds an '='.
  if (t.empty() || t[0] == ';') return false;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(t.substr(0, eq));
  // asWritten takes everything after the first '=' of the untrimmed line, so blanks on both sides
  // of the value stay, including a trailing '\r'.
  value = asWritten ? line.substr(line.find('=') + 1) : Trim(t.substr(eq + 1));
  if (Quoted(value)) value = value.substr(1, value.size() - 2);
  return !key.empty();
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

std::string TIniFile::Doc::LineFeed() const {
  switch (Encoding) {
    case TextEncoding::Utf16LE: return std::string("\n\0", 2);
    case TextEncoding::Utf16BE: return std::string("\0\n", 2);
    default: return "\n";
  }
}

std::string TIniFile::Doc::Encode(const std::string& line) const {
  // With Crlf the '\r' becomes part of the raw line, as in loaded lines. For the other encodings,
  // the first ByteOrderMarkSize bytes of the encoded text are dropped, because Prefix holds the
  // file's mark once.
  std::string text = line + (Crlf ? "\r" : "");
  if (Encoding == TextEncoding::Utf8Bom) return text;
  return EncodeText(text, Encoding).substr(ByteOrderMarkSize(Encoding));
}

void TIniFile::Doc::Set(size_t at, const std::string& line) {
  Lines[at] = line;
  Raw[at] = Encode(line);
}

void TIniFile::Doc::Insert(size_t at, const std::string& line) {
  Lines.insert(Lines.begin() + long(at), line);
  Raw.insert(Raw.begin() + long(at), Encode(line));
}

TIniFile::Doc TIniFile::Load() const {
  Doc d;
  std::string bytes;
  // An unreadable or missing file gives an empty Doc: UTF-8, CRLF, no lines. A first write
  // therefore creates a CRLF UTF-8 file.
  if (!ReadFileBytes(FFileName, bytes)) return d;
  DecodedText t = DecodeText(bytes);
  d.Encoding = t.Encoding;
  // A file with no '\n' at all, an empty or one-line file, counts as CRLF.
  d.Crlf = t.Text.find("\r\n") != std::string::npos || t.Text.find('\n') == std::string::npos;
  const size_t bom = ByteOrderMarkSize(d.Encoding);
  d.Prefix = bytes.substr(0, bom);
  const std::string lf = d.LineFeed();
  const size_t unit = lf.size();
  size_t start = bom;
  while (start < bytes.size()) {
    // A line feed of UTF-16 is a whole unit, never two halves.
    size_t nl = start;
    while (nl + unit <= bytes.size() && bytes.compare(nl, unit, lf) != 0) nl += unit;
    // No feed is left in the file: the rest of the bytes form the last line. A file that ends with
    // a feed gives no empty last line, because start then equals the size.
    if (nl + unit > bytes.size()) nl = std::string::npos;
    std::string raw = bytes.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::string line = DecodeAs(raw, d.Encoding);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    d.Raw.push_back(raw);
    d.Lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + unit;
  }
  return d;
}

int TIniFile::FindSection(const Doc& d, const std::string& section) {
  std::string name;
  for (size_t i = 0; i < d.Lines.size(); ++i)
    if (SectionName(d.Lines[i], name) && SameName(name, section)) return int(i);
  return -1;
}

int TIniFile::FindKey(const Doc& d, int header, const std::string& ident, std::string* value, bool asWritten) {
  std::string name, key, val;
  for (size_t i = size_t(header) + 1; i < d.Lines.size(); ++i) {
    if (SectionName(d.Lines[i], name)) break;
    if (KeyLine(d.Lines[i], key, val, asWritten) && SameName(key, ident)) {
      if (value) *value = val;
      return int(i);
    }
  }
  return -1;
}

bool TIniFile::SectionExists(const std::string& section) const {
  return FindSection(Load(), section) >= 0;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& ident) const {
  Doc d = Load();
  int h = FindSection(d, section);
  return h >= 0 && FindKey(d, h, ident, nullptr) >= 0;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident,
                                 const std::string& def) const {
  Doc d = Load();
  int h = FindSection(d, section);
  std::string v;
  if (h < 0 || FindKey(d, h, ident, &v) < 0) return def;
  return v;
}

std::string TIniFile::ReadStringAsWritten(const std::string& section, const std::string& ident,
                                          const std::string& def) const {
  Doc d = Load();
  int h = FindSection(d, section);
  std::string v;
  if (h < 0 || FindKey(d, h, ident, &v, true) < 0) return def;
  return v;
}

bool TIniFile::ParseInteger(const std::string& text, int& value) {
  std::string t = Trim(text);
  if (t.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (t[i] == '+' || t[i] == '-') {
    neg = t[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < t.size() && t[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= t.size()) return false;
  long long v = 0;
  for (; i < t.size(); ++i) {
    int digit;
    unsigned char c = t[i];
    if (std::isdigit(c)) digit = c - '0';
    else if (base == 16 && std::isxdigit(c)) digit = std::tolower(c) - 'a' + 10;
    else return false;
    v = v * base + digit;
    // This check is made after each digit, so the long long never overflows and any value wider
    // than 32 bits is refused.
    if (v > 0xFFFFFFFFLL) return false;
  }
  if (neg) v = -v;
  // The value is accepted only for unsigned hexadecimal; "3000000000" in decimal is refused on the
  // next line. "-$FFFFFFFF" gives -4294967295, which is below INT_MIN and is refused too.
  if (base == 16 && !neg && v > INT_MAX && v <= 0xFFFFFFFFLL) v -= 0x100000000LL;  // $FFFFFFFF = -1
  if (v < INT_MIN || v > INT_MAX) return false;
  value = int(v);
  return true;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& ident, int def) const {
  int v;
  // An empty, missing or non-numeric value gives def, so ReadBool also returns its default for
  // text such as "true".
  return ParseInteger(ReadString(section, ident, ""), v) ? v : def;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& ident, bool def) const {
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& section) const {
  std::vector<std::string> keys;
  for (auto& kv : ReadSectionValues(section)) keys.push_back(kv.first);
  return keys;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(
    const std::string& section) const {
  std::vector<std::pair<std::string, std::string>> out;
  Doc d = Load();
  int h = FindSection(d, section);
  if (h < 0) return out;
  std::string name, key, val;
  for (size_t i = size_t(h) + 1; i < d.Lines.size(); ++i) {
    if (SectionName(d.Lines[i], name)) break;
    if (!KeyLine(d.Lines[i], key, val)) continue;
    bool seen = false;
    for (auto& kv : out)
      if (SameName(kv.first, key)) seen = true;
    if (!seen) out.emplace_back(key, val);
  }
  return out;
}

bool TIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value) {
  // A line break (a folder name may hold one here) would add lines of its
  // own to the file: such a text is not written.
  for (const std::string* t : {&section, &ident, &value})
    if (t->find_first_of("\r\n") != std::string::npos) return false;
  Doc d = Load();
  const bool blankAtEdge = !value.empty() && (Trim(value).size() != value.size());
  // Quotes keep the value intact on reading. " a" is written as " a" in quotes, and 'x' in single
  // quotes gets double quotes around it, because reading removes only the outer pair.
  std::string line = ident + "=" + (blankAtEdge || Quoted(value) ? "\"" + value + "\"" : value);
  int h = FindSection(d, section);
  if (h < 0) {
    // New section at the end, after a blank line when the file has text.
    while (!d.Lines.empty() && Trim(d.Lines.back()).empty()) {
      d.Lines.pop_back();
      d.Raw.pop_back();
    }
    if (!d.Lines.empty()) d.Insert(d.Lines.size(), "");
    d.Insert(d.Lines.size(), "[" + section + "]");
    d.Insert(d.Lines.size(), line);
  } else {
    int k = FindKey(d, h, ident, nullptr);
    if (k >= 0) {
      d.Set(size_t(k), line);
    } else {
      // After the section's last non-blank line.
      size_t last = size_t(h);
      std::string name;
      for (size_t i = size_t(h) + 1; i < d.Lines.size(); ++i) {
        if (SectionName(d.Lines[i], name)) break;
        if (!Trim(d.Lines[i]).empty()) last = i;
      }
      // Blank lines that end the section stay after the new key and keep separating it from the
      // next header.
      d.Insert(last + 1, line);
    }
  }
  std::string bytes = d.Prefix;
  // Every line gets a feed, including the last, so a file that did not end with one gains one.
  for (auto& raw : d.Raw) bytes += raw + d.LineFeed();
  return WriteFileBytes(FFileName, bytes);
}

bool TIniFile::WriteInteger(const std::string& section, const std::string& ident, int value) {
  return WriteString(section, ident, std::to_string(value));
}

bool TIniFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
  return WriteString(section, ident, value ? "1" : "0");
}

}  // namespace platform
