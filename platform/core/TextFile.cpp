/*
 * Converts between file bytes and in-memory UTF-8 text, and reads and writes whole files.
 * DecodeText picks the encoding from a byte-order mark; without one, it checks the whole input as
 * UTF-8 and falls back to Windows-1252. DecodeAs then turns the rest into UTF-8 through NextUtf8,
 * DecodeUtf16 and the table of high bytes. EncodeText reverses this for the remembered encoding,
 * and Holds runs both ways to see whether a text survives. The file helpers use POSIX descriptors:
 * reads take only regular files, and writes go through a temporary file renamed over the target.
 */
#include "TextFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Windows-1252 code points of the bytes 0x80..0x9F (0 = not assigned).
const char32_t kCp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// Writes one code point as one to four bytes chosen by its range, the lead byte carrying the top
// bits: U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Next code point of UTF-8 text; false on a malformed sequence.
bool NextUtf8(const std::string& s, size_t& i, char32_t& c) {
  // On success i moves past the sequence; on failure i is left as it was, so each caller steps one
  // byte itself.
  unsigned char b = s[i];
  int extra;
  if (b < 0x80) {
    c = b;
    extra = 0;
  } else if ((b & 0xE0) == 0xC0 && b >= 0xC2) {
    c = b & 0x1F;
    extra = 1;
  } else if ((b & 0xF0) == 0xE0) {
    c = b & 0x0F;
    extra = 2;
  } else if ((b & 0xF8) == 0xF0 && b <= 0xF4) {
    c = b & 0x07;
    extra = 3;
  } else {
    return false;
  }
  // The last continuation byte sits at i + extra, which must lie inside the string.
  if (extra > 0 && i + extra >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    unsigned char t = s[i + k];
    if ((t & 0xC0) != 0x80) return false;
    c = (c << 6) | (t & 0x3F);
  }
  // Overlong three- and four-byte forms, surrogate values and code points past 0x10FFFF are
  // refused once the bits are gathered: E0 80 80 builds 0 and fails the 0x800 test.
  if ((extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
      (extra == 3 && (c < 0x10000 || c > 0x10FFFF)))
    return false;
  i += extra + 1;
  return true;
}

// An empty string counts as valid, so an empty file is taken as Utf8.
bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  char32_t c;
  while (i < s.size())
    if (!NextUtf8(s, i, c)) return false;
  return true;
}

std::string DecodeUtf16(const std::string& bytes, size_t start, bool bigEndian) {
  std::string out;
  // The halving drops a trailing odd byte.
  size_t n = (bytes.size() - start) / 2;
  for (size_t k = 0; k < n; ++k) {
    auto unit = [&](size_t j) -> char32_t {
      unsigned char a = bytes[start + 2 * j], b = bytes[start + 2 * j + 1];
      return bigEndian ? char32_t((a << 8) | b) : char32_t((b << 8) | a);
    };
    char32_t c = unit(k);
    // A high surrogate joins a following low one: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. A high one without its partner becomes U+FFFD, and the next unit is then read on
    // its own.
    if (c >= 0xD800 && c <= 0xDBFF && k + 1 < n) {
      char32_t d = unit(k + 1);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        ++k;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A lone low surrogate, or a high one in the last unit, becomes U+FFFD.
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

void AppendUtf16(std::string& out, char32_t c, bool bigEndian) {
  auto put = [&](unsigned u) {
    if (bigEndian) {
      out += char(u >> 8);
      out += char(u & 0xFF);
    } else {
      out += char(u & 0xFF);
      out += char(u >> 8);
    }
  };
  // Above 0xFFFF the value less 0x10000 splits into ten high and ten low bits: U+1F600 leaves
  // 0xF600, giving D83D and DE00.
  if (c >= 0x10000) {
    c -= 0x10000;
    put(0xD800 + (c >> 10));
    put(0xDC00 + (c & 0x3FF));
  } else {
    put(unsigned(c));
  }
}

}  // namespace

// Utf8 and Cp1252 carry no mark, hence zero.
size_t ByteOrderMarkSize(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8Bom: return 3;
    case TextEncoding::Utf16LE:
    case TextEncoding::Utf16BE: return 2;
    default: return 0;
  }
}

std::string DecodeAs(const std::string& bytes, TextEncoding encoding) {
  std::string text;
  switch (encoding) {
    case TextEncoding::Utf16LE:
    // Any mark has already been cut off, so decoding starts at byte 0.
    case TextEncoding::Utf16BE: text = DecodeUtf16(bytes, 0, encoding == TextEncoding::Utf16BE); break;
    case TextEncoding::Cp1252:
      for (unsigned char b : bytes) {
        char32_t c = b;
        // A byte in 0x80..0x9F is looked up in the table; an unassigned one keeps its own value as
        // a code point, which EncodeText turns back into the same byte.
        if (b >= 0x80 && b < 0xA0) c = kCp1252High[b - 0x80] ? kCp1252High[b - 0x80] : b;
        AppendUtf8(text, c);
      }
      break;
    default: {
      // A damaged file: keep what is readable.
      size_t i = 0;
      char32_t c;
      // Utf8 and Utf8Bom land here; each byte that starts no valid sequence becomes one U+FFFD,
      // and the scan resumes at the next byte.
      while (i < bytes.size()) {
        if (NextUtf8(bytes, i, c)) {
          AppendUtf8(text, c);
        } else {
          AppendUtf8(text, 0xFFFD);
          ++i;
        }
      }
    }
  }
  // NUL bytes end nothing in our texts; drop them so C-string users see all.
  std::string clean;
  clean.reserve(text.size());
  // In UTF-8 only the NUL character itself encodes as a zero byte, so no other character loses a
  // byte.
  for (char ch : text)
    if (ch != '\0') clean += ch;
  return clean;
}

DecodedText DecodeText(const std::string& bytes) {
  DecodedText r;
  auto starts = [&](const char* bom, size_t n) { return bytes.size() >= n && bytes.compare(0, n, bom, n) == 0; };
  // The UTF-8 mark is tested first; the two UTF-16 marks differ only in byte order.
  if (starts("\xEF\xBB\xBF", 3))
    r.Encoding = TextEncoding::Utf8Bom;
  else if (starts("\xFF\xFE", 2))
    r.Encoding = TextEncoding::Utf16LE;
  else if (starts("\xFE\xFF", 2))
    r.Encoding = TextEncoding::Utf16BE;
  else
    r.Encoding = IsValidUtf8(bytes) ? TextEncoding::Utf8 : TextEncoding::Cp1252;
  // For Utf8 and Cp1252 the mark size is zero, and substr copies the whole input.
  r.Text = DecodeAs(bytes.substr(ByteOrderMarkSize(r.Encoding)), r.Encoding);
  return r;
}

std::string EncodeText(const std::string& utf8, TextEncoding encoding) {
  std::string out;
  switch (encoding) {
    case TextEncoding::Utf8:
      return utf8;
    case TextEncoding::Utf8Bom:
      return "\xEF\xBB\xBF" + utf8;
    case TextEncoding::Utf16LE:
    case TextEncoding::Utf16BE: {
      bool be = encoding == TextEncoding::Utf16BE;
      // The mark goes first, in the chosen byte order, so DecodeText recognises the file again.
      out.push_back(char(be ? 0xFE : 0xFF));
      out.push_back(char(be ? 0xFF : 0xFE));
      size_t i = 0;
      char32_t c;
      while (i < utf8.size()) {
        // Malformed input becomes U+FFFD one byte at a time, as in DecodeAs.
        if (!NextUtf8(utf8, i, c)) {
          c = 0xFFFD;
          ++i;
        }
        AppendUtf16(out, c, be);
      }
      return out;
    }
    case TextEncoding::Cp1252: {
      size_t i = 0;
      char32_t c;
      while (i < utf8.size()) {
        if (!NextUtf8(utf8, i, c)) {
          out += '?';
          ++i;
          continue;
        }
        // The five bytes Windows-1252 leaves unassigned were read as the
        // same code points: they go back as they came (a file in another
        // 8-bit code page keeps its bytes).
        if (c < 0x80 || (c >= 0xA0 && c < 0x100) || (c < 0xA0 && kCp1252High[c - 0x80] == 0)) {
          out += char(c);
          continue;
        }
        // Any other code point is searched for in the table and written as 0x80 plus its index;
        // one it lacks, including anything past 0xFF, becomes '?'.
        char repl = '?';
        for (int k = 0; k < 32; ++k)
          if (kCp1252High[k] == c) repl = char(0x80 + k);
        out += repl;
      }
      return out;
    }
  }
  // Reached only for a value outside the enumeration; the text is returned as it is.
  return utf8;
}

bool Holds(const std::string& utf8, TextEncoding encoding) {
  // The mark is cut off before decoding so only the text is compared: a Cp1252 text holding a
  // character missing from the table comes back with '?' and fails.
  return DecodeAs(EncodeText(utf8, encoding).substr(ByteOrderMarkSize(encoding)), encoding) == utf8;
}

bool ReadFileBytes(const std::string& path, std::string& bytes) {
  bytes.clear();
  // Non-blocking, so a pipe in the file's place cannot hang the open;
  // it changes nothing for a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st{};
  // Directories, pipes and devices are refused, so only a regular file is read to its end.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  char buf[65536];
  for (;;) {
    // Reads until read returns 0; on an error other than EINTR it returns false, and bytes keep
    // what was read so far.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(buf, size_t(n));
  }
  ::close(fd);
  return true;
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  // The temporary file sits beside the target, so rename stays on one file system and replaces the
  // target in one step.
  std::string tmp = path + ".tmp~";
  mode_t mode = 0644;
  struct stat st{};
  // An existing file's permission bits, set-id and sticky included, carry over; a new file gets
  // 0644, less the umask.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += size_t(n);
  }
  // close is checked because a write error may only show there; on any failure the temporary file
  // is removed and the target stays as it was.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FolderWritable(const std::string& path, std::string& why) {
  // An unnamed file: nothing appears in the folder, and the file system
  // itself answers (a read-only mount refuses also the superuser).
  int fd = ::open(path.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  int err = errno;
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // These errors come from file systems or kernels without unnamed files; access then answers from
  // the permission bits, using the real user ids.
  if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
    if (::access(path.c_str(), W_OK) == 0) return true;
    err = errno;
  }
  why = std::strerror(err);
  return false;
}

bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Trailing slashes have been trimmed, keeping a lone "/", and an existing directory ends the
  // recursion.
  if (DirectoryExists(p)) return true;
  size_t slash = p.find_last_of('/');
  // Parents are made first, and slash > 0 stops at the root: "/a/b" makes "/a" and then "/a/b".
  if (slash != std::string::npos && slash > 0 && !ForceDirectories(p.substr(0, slash))) return false;
  // EEXIST is tolerated because another process may make the folder meanwhile; the final check
  // still fails when the name belongs to a file.
  if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) return false;
  return DirectoryExists(p);
}

}  // namespace platform
