// Journal lines as the program writes them, made from the files as they
// are, for a start to settle: a recording left plain, and a tag save's
// record in a given state.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <QString>

#include "global.h"
#include "journal.h"

namespace apptest {

// A recording's bytes locked with the default key.
inline std::string Locked(const std::string& plain) {
  std::string s = plain;
  for (size_t i = 0; i < s.size() && i < 256; ++i) s[i] = char(uint8_t(s[i]) ^ DefaultLockKey[i % 8]);
  return s;
}

// An MP4 header as recorded (a 32-byte ftyp box), then bytes of its own.
inline std::string Recording(size_t size, int seed) {
  std::string s("\0\0\0\x20" "ftypisom\0\0\x02\0isomiso2avc1mp41", 32);
  while (s.size() < size) s += char((s.size() * 7 + size_t(seed) * (s.size() >> 9)) & 0xff);
  return s;
}

struct TFileLook {
  struct stat St{};
  TFileMarks Marks{};
};

inline TFileLook LookAt(const std::string& file) {
  TFileLook look;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && ::fstat(fd, &look.St) == 0) look.Marks = MarksOf(fd, look.St.st_size);
  if (fd >= 0) ::close(fd);
  return look;
}

inline std::string MarksText(const TFileMarks& m) {
  return QString::asprintf("%016llx:%016llx", (unsigned long long)m.Head, (unsigned long long)m.Tail).toStdString();
}

inline std::string KeyText(const struct stat& st) {
  return std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino);
}

// The recording, left plain by the program.
inline std::string EntryLine(const std::string& file) {
  const TFileLook r = LookAt(file);
  return KeyText(r.St) + ' ' + std::to_string(r.St.st_size) + ':' + MarksText(r.Marks) + ':' +
         std::to_string(ModifiedNs(r.St)) + ' ' + file + '\n';
}

// The digests of the recording's copy steps, as a tag line holds them.
inline std::string StepDigestsText(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  std::string text;
  if (fd >= 0 && ::fstat(fd, &st) == 0)
    for (uint64_t d : StepDigests(fd, st.st_size))
      text += QString::asprintf("%016llx,", (unsigned long long)d).toStdString();
  if (fd >= 0) ::close(fd);
  return text;
}

// A tag save of the recording (locked when it arrived), its tool's result
// in result, in the state given by its digit; its title "evening". With
// kept, the result is being kept aside under that name (where it lies now:
// keptFrom). With digests, the line holds those of the recording as the
// tool read it, as this version writes it (else as an earlier one did).
inline std::string TagLine(const std::string& file, const std::string& result, char state,
                           const std::string& kept = "", const std::string& keptFrom = "", bool digests = false) {
  const TFileLook r = LookAt(file), c = LookAt(result);
  const bool whole = state != '0';
  std::string line = "tags " + KeyText(r.St) + " 3:" + std::to_string(r.St.st_size) + ':' +
                     std::to_string(ModifiedNs(r.St)) + ':' + state + ':' +
                     std::to_string(whole ? c.St.st_size : 0) + ":1:0:0:" + MarksText(r.Marks) + ':' +
                     (whole ? MarksText(c.Marks) : ":") + ' ' + file + "\tevening\t\t" + result + '\t';
  if (digests) line += '\t' + StepDigestsText(file);
  if (!kept.empty()) {
    const TFileLook k = LookAt(keptFrom.empty() ? result : keptFrom);
    line += (digests ? "\t" : "\t\t") + std::to_string(k.St.st_size) + ':' + MarksText(k.Marks) + ':' + kept;
  }
  return line + '\n';
}

}  // namespace apptest
