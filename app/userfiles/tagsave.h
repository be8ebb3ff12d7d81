// A tag save of a recording, from its admission to its last journal
// record, live and after a kill: the owner of a tag record's state, the
// copy of the tool's result into the recording, and the settle of a save
// the program did not see to its end.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>
#include <sys/stat.h>

#include <QString>
#include <QStringList>

#include "journal.h"
#include "lockentries.h"

namespace tagsave {

// The one writer of a tag record in the journal. Every change is checked
// against the state the record is in and is on disk before the caller
// takes the step the new state allows: the copy only once "copying" is, a
// result removed only once "copied" or "failed" is. A change that cannot
// be written returns false and is undone in memory, so that the record
// there is always the one on disk.
class TTagRecordOwner {
public:
  explicit TTagRecordOwner(const TFileKey& key) : FKey(key) {}
  const TFileKey& Key() const { return FKey; }
  const TTagRecord* Record() const;
  [[nodiscard]] bool Admit(const TTagRecord& record);
  [[nodiscard]] bool Move(TTagState to, const std::function<void(TTagRecord&)>& also = nullptr);
  // How far the copy came: every byte before at holds the result's.
  [[nodiscard]] bool NoteCopiedTo(off_t at);
  // The result is the user's, and goes to name beside the recording.
  [[nodiscard]] bool KeepAs(const QByteArray& name, off_t size, const TFileMarks& marks);
  // In the same journal write: lines, the lock entries' change of the
  // recording's line, and tell, what the user is still to learn of it.
  [[nodiscard]] bool Forget(const TLockEntries::TPlainLines& lines = {}, const QString& tell = QString());
  static bool Allowed(TTagState from, TTagState to);

private:
  bool Put(const std::function<void(TTagRecord&)>& edit);
  TFileKey FKey;
};

// How far a copy into a recording came: nothing of it written, a part, or
// every byte with the size set (only the flush left).
enum class TCopied { Nothing, Part, All };

// What CopyInto gives, in place of an errno, when another program changed
// the recording during the copy.
constexpr int kChangedMeanwhile = -1;
// And when the journal could not say that the copy begins: nothing changed.
constexpr int kUnjournaled = -2;
QString CopyFailure(int err);

// The recording as the tool read it, part by part: a step whose part no
// longer holds that finds another program's change before it writes over
// it, whatever times that program left.
struct TAsRead {
  std::vector<uint64_t> Digests;  // one per copy step; empty: nothing to check
  off_t Size = 0;                 // the recording's size then
  off_t From = 0;                 // the parts before it hold the copy's own bytes already
  // Its name when it was last looked at (empty: not known): a change time
  // moved by a rename alone is no other program's write.
  QString Name;
};

// Only the recording's name moved since a look (a rename, or its name
// removed): its size and modification time held, its name is another.
bool OnlyItsNameMoved(int fd, const struct stat& look, const QString& name, const struct stat& now);

// The digests of a recording's copy steps, taken on a thread of their own
// while the tool reads it; kept only where the recording's change time
// held still meanwhile, so that they are the recording as the tool read it.
class TDigester {
public:
  // look, name: the recording at the save's look; digests of a recording
  // changed since (but for its name) are not kept.
  TDigester(int fd, const struct stat& look, const QString& name);
  ~TDigester();
  TDigester(const TDigester&) = delete;
  TDigester& operator=(const TDigester&) = delete;
  // Waits for the digests (off the window's thread); empty when they are
  // not to be trusted.
  const std::vector<uint64_t>& Result();

private:
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::vector<uint64_t> FDigests;
};

// Copies the tool's result over the recording, in place, under the
// recording's hold; see tagcopy.cpp. seen: the recording as last looked at
// (null: as it is now); any change since counts as another program's.
// beginning runs before the first byte changes (false: the copy does not
// begin); stepping learns the byte each later step begins at, once the
// bytes before it are on the disk; progress how many bytes are in, after
// each write.
int CopyInto(int from, int to, off_t size, TCopied& reached, const struct stat* seen, const TAsRead& asRead,
             const std::function<bool()>& beginning, const std::function<void(off_t)>& stepping = nullptr,
             const std::function<void(off_t)>& progress = nullptr);

// Opens the recording for the copy, only when it is still that very file,
// and not when it is read-only (root's open would not refuse it), nor while
// a save of this process holds it.
int OpenForCopy(const QByteArray& path, const TFileKey& key);

// The first byte from which the recording differs from the copy that was
// being put into it, the header left out; -1 when that cannot be told.
off_t WhereCopyStopped(const QByteArray& copy, const QByteArray& path);

// True while another process (the tag writer the program started before it
// was ended) still holds the file it rewrites.
bool WriteStillUnderWay(const QByteArray& path);

using TLog = std::function<void(const QString&)>;
using TRun = std::function<void(const std::function<void()>&)>;

// What a settle did: the step taken, what the user must learn, and whether
// nothing is left to do with the recording (its lock entry included).
struct TSettled {
  TTagStep Step = TTagStep::Wait;
  QString Say;
  bool FileHandled = false;
  bool HoldWaitEnded = false;  // left, for another program held the recording
  // Kept in the journal and told: no byte of the recording changed, and the
  // tags wait for a later start or save (it cannot be written now).
  bool Deferred = false;
  // The record is not one the program could have written for the file its
  // name holds: it acted on no file, and is gone.
  bool Untrusted = false;
};

// Settles the journal's tag record of key (a save the program did not see
// to its end) once its tool has ended, under the recording's hold: the
// files are looked at only once it is held. The record is gone from the
// journal once settled (but for a step that cannot be written first). run
// waits (for the hold, the copy) off the window's thread, say; without run
// (a start, its window not up yet) a copy to be made is left (Wait) to the
// watch, decided and journaled as it stands. Without
// waitForHold a recording another process holds is left for later (Wait).
// keepUntold: the record leaves the journal with what say tells in its
// place, until the user is told (a start or the watch, whose boxes come
// later).
TSettled SettleTagRecord(const TFileKey& key, bool entryLeft, const TLog& log, const TRun& run, bool waitForHold,
                         bool keepUntold = false);

}  // namespace tagsave
