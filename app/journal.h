// The journal in the application folder: what a kill would leave for the
// next start to settle (files left plain, tag saves under way, working
// files), its format on disk, its reader and its writer.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

using TFileKey = std::pair<dev_t, ino_t>;

// The journal: one line per file, "device inode size path", the path last
// and with "\\", new line and carriage return escaped.
// While the program itself rewrites the file (a tag save), the size is
// followed by ":w": the file may then have any size.
struct TJournalEntry {
  QByteArray Path;  // the name's bytes as opened
  off_t Size = 0;
  bool Writing = false;
};
// A tag write: "tags device inode numbers path<TAB>category<TAB>comment<TAB>
// result<TAB>second name", the texts escaped as paths are (a tab too); the
// numbers are "rating:size:mtime:whole:result size:locked", with the file's
// size and modification time when the write began.
struct TTagRecord {
  QByteArray Path, Title, Comment;
  int Rating = 0;
  off_t Size = 0;
  int64_t ModifiedNs = 0;
  QByteArray Copy, Link;  // the tool's result; a second name of the recording (older journals)
  bool Whole = false;     // the result is whole and on disk: it may go into the recording
  off_t CopySize = 0;
  bool Locked = false;    // the recording arrived locked
};
struct TJournal {
  QString File;
  std::map<TFileKey, TJournalEntry> Entries;
  std::map<TFileKey, TTagRecord> Tags;
  std::set<QByteArray> Working;  // "work path": the program's own files
  bool FailureReported = false;  // on stderr
  bool UserTold = false;         // in the window
  QString Error;                 // the system's reason of the last failed write
};
TJournal& Journal();

// Rewrites the journal from its entries, durably: a new file flushed and
// renamed over the old one, then the folder flushed. No entries, no file.
bool WriteJournal();

struct TJournalRead {
  std::vector<std::pair<TFileKey, TJournalEntry>> Files;
  std::map<TFileKey, TTagRecord> Tags;
  std::vector<QByteArray> Working;
  std::vector<QByteArray> Untrusted;  // lines acted on in no way
  qint64 TooLarge = 0;                // the file's size, when it was not read at all
};

TJournalRead ReadJournal(const QString& fileName);
