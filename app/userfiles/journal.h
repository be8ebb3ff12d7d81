// The journal in the application folder: what a kill would leave for the
// next start to settle (files left plain, tag saves under way, working
// files), its format on disk, its reader and its writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

using TFileKey = std::pair<dev_t, ino_t>;

inline int64_t ChangedNs(const struct stat& st) { return int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec; }
inline int64_t ModifiedNs(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// What a file holds, as far as it tells one recording from another where
// its device and inode do not (a card mounted again in another reader, or
// by a driver that numbers inodes anew at each mount): digests of its first
// and last 64 KiB, the header (which a lock changes) left out.
struct TFileMarks {
  bool Known = false;  // journals of earlier versions have none
  uint64_t Head = 0, Tail = 0;
  bool operator==(const TFileMarks&) const = default;
};
// The digest of len bytes of an open file from at; nullopt when they cannot
// all be read.
std::optional<uint64_t> DigestOf(int fd, off_t at, off_t len);
// Where the marks of a file of that size lie.
std::pair<off_t, off_t> HeadBlock(off_t size);
std::pair<off_t, off_t> TailBlock(off_t size);
// The marks of an open file of that size; not Known when it cannot be read.
TFileMarks MarksOf(int fd, off_t size);

// A recording as it stood at one moment: its file, its size and modification
// time, and a mark of its media data (the pictures and sound, which neither
// a tag save nor a lock changes, wherever a save moves them in the file).
struct TRecordingState {
  uint64_t Dev = 0, Ino = 0;
  int64_t Size = -1, MtimeNs = 0;  // Size -1: nothing could be looked at
  std::optional<uint64_t> Media;   // none where the file has no media data to mark
  TFileMarks Marks;                // its first and last bytes but for a lock's (with Media only)
  // The same file, unchanged: what a probe's result stands for.
  bool Unchanged(const TRecordingState& now) const {
    return Size >= 0 && Dev == now.Dev && Ino == now.Ino && Size == now.Size && MtimeNs == now.MtimeNs;
  }
  // No byte changed but the first ones a lock changes (nor the size): what
  // a lock or unlock leaves, and no tag save.
  bool SameBytes(const TRecordingState& now) const {
    return Size >= 0 && Size == now.Size && Marks.Known && Marks == now.Marks && Media == now.Media;
  }
  // The same recording, its tags changed or not: the same media data; where
  // either has none to mark, the same file unchanged.
  bool SameRecording(const TRecordingState& now) const {
    if (Size < 0 || now.Size < 0) return false;
    if (Media && now.Media) return *Media == *now.Media;
    return Unchanged(now);
  }
};
// An open file's state; Size -1 where it cannot be looked at. Without
// media, its media data is not read (no Media).
TRecordingState RecordingStateOf(int fd, bool media = true);
// What a name holds now; Size -1, with errno, where nothing can be opened.
TRecordingState RecordingStateAt(const QString& name, bool media = true);

// A tag save copies its result into the recording in steps of this size
// (64 MiB), each at a multiple of it. Before a step overwrites its part,
// that part is checked against its digest as the tool read it. A test
// whose step hook is on may set it (TALVEX_COPY_STEP, in bytes), so that a
// small recording's copy crosses several steps.
off_t CopyStep();
// The digest of each step's part of an open file of that size; empty when
// it cannot be read or stop was raised.
std::vector<uint64_t> StepDigests(int fd, off_t size, const std::atomic<bool>* stop = nullptr);
// True when the part of the step at `at` (a multiple of CopyStep()) holds
// what it held when digests were taken of the file, then of that size.
bool StepAsRead(int fd, const std::vector<uint64_t>& digests, off_t size, off_t at);

// The journal: one line per file, "device inode size:head:tail:mtime path",
// the path last and with "\\", new line and carriage return escaped; head
// and tail are its marks in hexadecimal, mtime its modification time as
// the program left it (earlier versions wrote none of the three). While
// the program itself rewrites the file (a tag save), the numbers are
// followed by ":w": the file may then have any size and bytes.
struct TJournalEntry {
  QByteArray Path;  // the name's bytes as opened
  off_t Size = 0;
  bool Writing = false;
  TFileMarks Marks{};  // as the program left it
  int64_t ModifiedNs = 0;  // as the program left it; 0 when not known
};
// A tag write: "tags device inode numbers path<TAB>category<TAB>comment<TAB>
// result<TAB>second name", the texts escaped as paths are (a tab too); the
// numbers are "rating:size:mtime:state:result size:locked:ctime:copied",
// with the file's size and modification time when the write began, its
// change time when the result was found whole, and the byte the copy's
// last step began at (earlier versions wrote no copied, or neither it nor
// ctime, and only the states 0 and 1; one before this one only 0 to 3).
// Then, in hexadecimal, the recording's marks as the tool read it and the
// result's once whole ("head:tail:result head:result tail"; earlier
// versions wrote none). A sixth text, when there, holds the digests of the
// recording's copy steps as the tool read it, in hexadecimal, each
// followed by ",". A seventh, when there, says that the result is being
// kept aside for the user: "size:head:tail:name", the result's size and
// marks and the name beside the recording it goes to (earlier versions
// wrote none).
enum class TTagState : uint8_t {
  Admitted,  // journaled before the tool runs: its result is not to be trusted
  Whole,     // the result is whole and on disk, the recording as it was: no byte of it copied yet
  Copying,   // the copy into the recording may have begun
  Copied,    // the recording holds the result, flushed: only the result is left to remove
  Kept,      // the copy was cut off: the whole result waits for the next start or save
  Failed,    // the save ended with the recording as it was: the result is to be removed
  Aside,     // another program changed the recording during the copy: the whole result is the user's, never copied
};
struct TTagRecord {
  QByteArray Path, Title, Comment;
  int Rating = 0;
  off_t Size = 0;
  int64_t ModifiedNs = 0;
  QByteArray Copy, Link;  // the tool's result; a second name of the recording (older journals)
  TTagState State = TTagState::Admitted;
  off_t CopySize = 0;     // the result's size, once whole
  bool Locked = false;    // the recording arrived locked
  int64_t ChangedNs = 0;  // the recording's change time when the result was found whole; 0 when not known
  off_t CopiedTo = 0;     // every byte before it holds the result's (a kill keeps what was written); -1 when not known
  TFileMarks Marks{};     // the recording as the tool read it
  TFileMarks CopyMarks{}; // the result, once whole
  std::vector<uint64_t> Digests{};  // each copy step's part of the recording as the tool read it; empty: not known
  // Set once the result is the user's: the name it goes to, under which a
  // start looks for it too, and what it holds there.
  QByteArray KeptAs{};
  off_t KeptSize = 0;
  TFileMarks KeptMarks{};
  // The copy into the recording may have begun: its bytes are not to be judged by their name alone.
  bool CopyMayHaveBegun() const { return State == TTagState::Copying || State == TTagState::Kept; }
  // The result is whole, and may still go into the recording.
  bool ResultIsWhole() const { return State == TTagState::Whole || CopyMayHaveBegun(); }
};
struct TJournalRecords {
  std::map<TFileKey, TJournalEntry> Entries;
  std::map<TFileKey, TTagRecord> Tags;
  std::set<QByteArray> Working;  // "work path": the program's own files
  // "tell text", escaped as paths are: what a settled tag record left the
  // user to learn, kept until a box or stderr has told it (earlier
  // versions wrote none, and drop such a line as damaged).
  std::vector<QString> Untold;
  bool Empty() const { return Entries.empty() && Tags.empty() && Working.empty() && Untold.empty(); }
};

// The journal owns its records and its file: every change goes through
// Change, which rewrites the file durably (a new file flushed and renamed
// over the old one, then the folder flushed; no records, no file).
class TJournal {
public:
  // The file the records go to from now on; empty: none (the records are
  // kept in memory only).
  void Use(const QString& file);
  const QString& File() const { return FFile; }
  const TJournalRecords& Records() const { return FRecords; }
  // Applies the edit and writes the file. False when it could not be
  // written: the edit stands in memory (the next change writes it again),
  // and Error() says why. The file on disk is the one before, unless only
  // the folder's flush failed: then the file holds the edit all the same.
  [[nodiscard]] bool Change(const std::function<void(TJournalRecords&)>& edit);
  // Edits the records in memory only (what is on disk already).
  void Keep(const std::function<void(TJournalRecords&)>& edit) { edit(FRecords); }
  // Undoes in memory a change that could not be written, unless the file
  // holds it: memory never puts back what the file has dropped.
  void Undo(const std::function<void(TJournalRecords&)>& edit) {
    if (!FFileChanged) edit(FRecords);
  }
  const QString& Error() const { return FError; }
  // What was shown or printed as text is told: each record of it leaves
  // the journal.
  void Told(const QString& text);
  // True once only, for a journal that cannot be written: the user learns
  // of it once.
  bool TellUserOnce();

private:
  bool Write();
  QString FFile;
  TJournalRecords FRecords;
  bool FFailureReported = false;  // on stderr
  bool FUserTold = false;         // in the window
  QString FError;                 // the system's reason of the last failed write
  bool FFileChanged = false;      // the last write reached the file (its folder's flush may have failed)
};
TJournal& Journal();

struct TJournalRead {
  std::vector<std::pair<TFileKey, TJournalEntry>> Files;
  std::map<TFileKey, TTagRecord> Tags;
  std::vector<QByteArray> Working;
  std::vector<QString> Untold;
  // Lines acted on in no way, each with why where it reads as a record
  // (empty: damaged).
  struct TUntrusted {
    QByteArray Line;
    QString Why;
    bool Cut = false;  // the last line, without its end: it was cut off while it was written
  };
  std::vector<TUntrusted> Untrusted;
  qint64 TooLarge = 0;                // the file's size, when it was not read at all
  bool NotAFile = false;              // a pipe, a device or a socket under the name: not read at all
};

TJournalRead ReadJournal(const QString& fileName);

// The file at the journal's name is the one it names, though its device or
// inode is no longer the journal's: it holds what the program left there,
// and where no byte of it was to change since, its modification time is
// the one it had then (a copy of it put under the name is not it).
// result: the tool's result, open, when it is still there (else -1).
bool FoundAgain(const TJournalEntry& e, int fd, const struct stat& st);
bool FoundAgain(const TTagRecord& t, int fd, const struct stat& st, int result);

// What a settle of a tag save finds on disk.
struct TTagFinding {
  bool WriterRunning = false;  // the tool still holds the recording
  bool ResultThere = false;
  off_t ResultSize = 0;
  enum class TName : uint8_t { Recording, Other, None } Name = TName::Recording;  // what the recording's name holds
  off_t Size = 0;  // the recording's, when its name holds it
  int64_t ChangedNs = 0;
  // From byte 256 on, the first byte where the recording and the result
  // differ, or where the shorter one ends; -1 when not looked at.
  off_t Stop = -1;
  // The recording's parts that no copy step reached hold what the tool
  // read (true also where the journal has no digests to tell).
  bool RestAsRead = true;
};
enum class TTagStep : uint8_t {
  Wait,     // the tool still writes: later
  Drop,     // nothing is left to do with the recording: the result goes, and the record
  Unsaved,  // the tags never reached the recording: a result left, perhaps not whole, is kept for the user
  Copy,     // the whole result goes into the recording
  Changed,  // another program wrote to the recording since: it is left as it is, the result kept
  Damaged,  // the copy was cut off and no whole result is left: the user learns from where
  Moved,    // the name holds another file or none, which is left alone; the result is kept
};
// True when the step depends on Stop (a read of both files).
bool NeedsStop(const TTagRecord& t, const TTagFinding& f);
TTagStep DecideTagStep(const TTagRecord& t, const TTagFinding& f);
