// A Windows INI file (sections, key=value, names case-insensitive), read and
// written the way the Windows profile functions do, so files move between
// the two systems unchanged: no escaping, values trimmed and unquoted on
// read, edits in place, other lines and comments kept. Each write goes to
// the disk at once; the file is made by the first write.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "TextFile.h"

namespace platform {

class TIniFile {
public:
  explicit TIniFile(std::string fileName);

  const std::string& FileName() const { return FFileName; }

  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& ident) const;
  std::string ReadString(const std::string& section, const std::string& ident,
                         const std::string& def) const;
  // The value exactly as it stands after the "=" (blanks kept, only a pair
  // of enclosing quotes taken off), for names in which blanks count.
  std::string ReadStringAsWritten(const std::string& section, const std::string& ident,
                                  const std::string& def) const;
  // Decimal (or $/0x hexadecimal) 32-bit integer; anything else gives def.
  int ReadInteger(const std::string& section, const std::string& ident, int def) const;
  // Any non-zero number reads as on.
  bool ReadBool(const std::string& section, const std::string& ident, bool def) const;
  // The keys of a section in file order (first of equal keys only).
  std::vector<std::string> ReadSection(const std::string& section) const;
  // The key/value pairs of a section in file order.
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(const std::string& section) const;

  // False when the file cannot be written, or a text holds a line break.
  // A value that begins or ends with a blank, or is enclosed in quotes, is
  // written in quotes, so that every reader gets it back as it was.
  bool WriteString(const std::string& section, const std::string& ident, const std::string& value);
  bool WriteInteger(const std::string& section, const std::string& ident, int value);
  bool WriteBool(const std::string& section, const std::string& ident, bool value);

  // Parses a 32-bit integer as ReadInteger does.
  static bool ParseInteger(const std::string& text, int& value);

private:
  // The file's lines as read (Raw, in the file's encoding, without their
  // line feed) and as text. A write replaces or adds the raw lines it sets
  // and keeps every other byte of the file, whatever it holds.
  struct Doc {
    std::vector<std::string> Lines;
    std::vector<std::string> Raw;
    std::string Prefix;  // the byte-order mark
    TextEncoding Encoding = TextEncoding::Utf8;
    bool Crlf = true;
    std::string Encode(const std::string& line) const;
    std::string LineFeed() const;
    void Set(size_t at, const std::string& line);
    void Insert(size_t at, const std::string& line);
  };
  Doc Load() const;
  // Index of the section's header line, -1 when missing.
  static int FindSection(const Doc& d, const std::string& section);
  // Index of the key's line inside the section starting after header, -1 when missing.
  static int FindKey(const Doc& d, int header, const std::string& ident, std::string* value, bool asWritten = false);

  std::string FFileName;
};

}  // namespace platform
