// Reading and writing the small text files of the program (settings,
// language and list files) the way Windows tools leave them: a byte-order
// mark picks UTF-16 or UTF-8, otherwise UTF-8 with a Windows-1252 fallback
// for files written in an 8-bit code page. Texts are UTF-8 in memory.
#pragma once
#include <string>

namespace platform {

enum class TextEncoding { Utf8, Utf8Bom, Utf16LE, Utf16BE, Cp1252 };

struct DecodedText {
  std::string Text;  // UTF-8
  TextEncoding Encoding = TextEncoding::Utf8;
};

DecodedText DecodeText(const std::string& bytes);
// Bytes (without a byte-order mark) taken in the given encoding.
std::string DecodeAs(const std::string& bytes, TextEncoding encoding);
size_t ByteOrderMarkSize(TextEncoding encoding);
// A file read as Cp1252 is written back in it; characters it lacks become "?".
std::string EncodeText(const std::string& utf8, TextEncoding encoding);
// Whether the encoding holds every character of the text (EncodeText gives
// it back unchanged, no "?" in a character's place).
bool Holds(const std::string& utf8, TextEncoding encoding);

// Whole file into bytes; false when it cannot be read.
bool ReadFileBytes(const std::string& path, std::string& bytes);
// Replaces the file's contents (through a temporary file in the same folder,
// so a failed write never leaves a half-written file); false on failure.
bool WriteFileBytes(const std::string& path, const std::string& bytes);

bool FileExists(const std::string& path);       // a regular file
bool DirectoryExists(const std::string& path);
// Whether a file can be made in the folder (tried without leaving one);
// AWhy gets the system's reason when not.
bool FolderWritable(const std::string& path, std::string& why);
// Creates the folder with its missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& path);

}  // namespace platform
