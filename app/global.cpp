/*
 * Holds the program's shared settings and the helpers that the forms and the engine call. Msg
 * looks a text up in Messages and falls back to the built-in English table. File names are handled
 * as bytes: NameFromBytes accepts only names that round-trip through Qt's file name codec, and
 * ShownName and EscapeControls make any bytes printable. FileLockState sorts a recording by its
 * first eight bytes against LockKey, and uses Unreachable to tell a card or share that does not
 * answer from a missing file. BuildChannelPlayList turns time-stamped recording names into a list
 * of files and gaps that covers one time range.
 */
#include "QtPreviewWindow.h"
#include "global.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTimeZone>
#include <algorithm>
#include <clocale>
#include <iterator>

#include "EngineUnits.h"
#include "MainThread.h"
#include "MyUtils.h"
#include "ProcessRunner.h"
#include "steps.h"

bool bDebug = true;
QRecursiveMutex* VideoStatusLock = nullptr;
TFormatSettings FmtFixed;
TFormatSettings FmtLocale;
int MapType = 0;
int LanguageIndex = 1;
QString SnapPath;
bool bShowMap = true;
bool bLoop = false;
std::vector<QString> Messages;
std::vector<CellRec> Cells;

QString IniFileName = QStringLiteral("ZidIzavez10.ini");
int FwdSpeed = 1;
int RewSpeed = 0;

// FileLockState compares a file's first bytes with this key; it starts as DefaultLockKey.
TLockKey LockKey = DefaultLockKey;

QString FormatDateTime(const QString& pattern, const QDateTime& dt, const TFormatSettings& fs) {
  return fs.Locale.toString(dt, pattern);
}

namespace {

// The English texts, by message number: each text a language file does not
// give. app/lang/Language1.ini gives the same.
const char* const kEnglishMessages[] = {
    "Open video files",
    "Go to the start",
    "Rewind",
    "Play / pause",
    "Next frame",
    "Slow",
    "Fast forward",
    "Go to the end",
    "Stop",
    "Save a snapshot",
    "Sound",
    "Full screen",
    "Settings",
    "Show or hide the map",
    "From",
    "To",
    "Take the current position as the start",
    "Take the current position as the end",
    "Export",
    "Language:",
    "Map:",
    "Snapshot folder:",
    "Choose the snapshot folder",
    "OK",
    "Cancel",
    "Longitude",
    "Latitude",
    "Altitude",
    "Time",
    "Direction",
    "Speed",
    "Position",
    "Track",
    "Delete",
    "Double-click a file to play it",
    "Please fill in both ends of the range.",
    "The end of the range must come after its start.",
    "The export has finished.",
    "Remove the selected file from the list?",
    "Category",
    "Comment",
    "Save category, comment and rating",
    "The information was saved to the file.",
    "The information could not be saved to the file.",
    "Previous frame",
    "Rating",
    "No file is open.",
    "Rotate",
    "Repeat the file",
    "Full screen",
    "Normal screen",
    "Mute",
    "Unmute",
    "Export Settings",
    "Video codec",
    "Protection",
    "Lock the clip",
    "Leave the clip unlocked",
    "Save to file:",
    "Choose the output file",
    "Please give an output file.",
    "Sound on or off",
    "Main channel",
    "Channel",
    "Channel",
    "Choose the channel's folder",
    "Channels:",
    "Date",
    "Time",
    "User",
    "Size",
    "The start of the range must come before the end of the recording.",
    "%1: \"%2\" is not a time. Type minutes:seconds, for example 01:20 or 01:20.500.",
    "The file %1 already exists. Replace it with the clip?",
    "The clip keeps the extension of its source and is saved under the name shown. Choose OK to export.",
    "The clip cannot be written to the folder %1: %2.",
    "Locked recordings opened from now on cannot be locked again if the program is killed: the journal of unlocked recordings %1 cannot be written (%2).",
    "These files could not be listed:",
    "not a video",
    "cannot be read: %1",
    "cannot be unlocked: %1",
    "not a regular file",
    "the name is not valid UTF-8 and cannot be used unchanged",
    "its name reads the same as that of a file whose name is not valid UTF-8",
    "These channel recordings cannot be played:",
    "Saving the information to the file...",
    "The program closes once the information is saved to the file...",
    "The file %1 could not be read to its end.",
    "The tag writer ended without finishing (%1). The file was left as it was.",
    "The program closes once the information is saved to %1. Stop waiting, and the tag writer is ended: the tags are not saved, and the file stays as it was.",
    "Tags of %1",
    "Tags typed for %1, not saved yet: Save puts them there.",
    "Let them go",
    "The tags of %1 could not be read (%2): Save writes only the fields you change.",
    "Reading the tags of %1...",
    "Nothing was changed in the tags of %1 since they were read: nothing was saved.",
    "%1 is no longer under its name: the tags were not saved.",
    "%1 now holds another file, which another program put there: the tags were not saved.",
    "Another program changed the tags of %1 since they were read: %2. Nothing was saved. The fields keep what you typed: Save again to put it there.",
    "its category is now \"%1\"",
    "its comment is now \"%1\"",
    "its rating is now %1 stars",
    "The tags typed for %1 are not saved: %2. Save them into it before the window closes?",
    "Save",
    "Stay",
    "category \"%1\", comment \"%2\", %3 stars",
    "The tags of %1 could not be read for the save (%2): the tags were not saved.",
    "%1 is locked: another instance of this program locked it meanwhile. The tags were not saved.",
    "The folder of %1 cannot be written, and the tag writer puts its work beside the recording there: the tags were not saved.",
    "The tag writer could not write %1: the tags were not saved.",
    "no answer within %1 s",
    "the tag reader could not be started",
    "The tags typed for %1 were not saved: %2.",
    "During the save another program put another file under the name %1, and the recording the tags were for lost its name: the tags were not saved, and the file now under the name was left as it is.",
    "the tag reader ended with status %1",
    "%1 stays unlocked for now: the card (or share) holding it does not answer. The next start with it back locks it again.",
    "%1 stays unlocked for now: the program was ended while it used it, and the card (or share) holding it does not answer. The next start with it back locks it again.",
    "A tag save of %1 that was cut off is not settled yet: the card (or share) holding it does not answer. The next start with it back settles it.",
    "The information was not saved to %1: the program was ended while it was written. It was: %2. The card (or share) holding it does not answer now; the next start with it back settles what the save left.",
    "The new tags (%1) are not in %2 yet: the program was ended during their save, and the card (or share) holding it does not answer now. The save had not changed the recording. The next start with the card back puts the tags in from the whole recording with the new tags that the save left beside it, %3.",
    "The new tags (%1) are not in %2 yet: a copy of them into it was cut off, and the card (or share) holding it does not answer now. It may be damaged from byte %3 on until they are put in. The next start with the card back restores it whole from the whole recording with the new tags that the save left beside it, %4.",
    "The card (or share) holding %1 does not answer: the tags were not saved. The fields keep them: save again once it is back.",
    "The categories %2 were left out of the category list %1: the list is in an 8-bit code page, which cannot hold them, and it was kept in it. Saved as UTF-8 by a text editor, the list takes them.",
    "The card (or share) holding %1 does not answer: it is not played. It plays again once the card is back.",
    "The card (or share) holding %1 does not answer: no clip was written.",
};
// A message counted in EnglishMsgCount without its English text, or a text without the count,
// stops the build.
static_assert(std::size(kEnglishMessages) == size_t(EnglishMsgCount));

}  // namespace

// A language's text is used only where it is present and not empty. Any other index within the
// English table gives the English text, and an index beyond both gives an empty string. Example:
// with 10 loaded texts, Msg(53) gives "Export Settings".
QString Msg(int index) {
  if (index >= 0 && size_t(index) < Messages.size() && !Messages[size_t(index)].isEmpty())
    return Messages[size_t(index)];
  return EnglishMsg(index);
}

QString EnglishMsg(int index) {
  if (index < 0 || index >= EnglishMsgCount) return QString();
  return QString::fromUtf8(kEnglishMessages[index]);
}

// Any locale id other than the two listed gives index 1, the value LanguageIndex starts at.
int LocaleIdToLanguageIndex(int localeId) {
  switch (localeId) {
    case 2052: return 0;
    case 1046: return 2;
    default: return 1;
  }
}

int LanguageIndexToLocaleId(int index) {
  switch (index) {
    case 0: return 2052;
    case 1: return 1033;
    case 2: return 1046;
    default: return 0;
  }
}

QString EscapeControls(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    char16_t u = c.unicode();
    if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
      out += QStringLiteral("\\x%1").arg(unsigned(u), 2, 16, QLatin1Char('0'));
    else if (u == 0x2028 || u == 0x2029)
      out += QStringLiteral("\\u%1").arg(unsigned(u), 4, 16, QLatin1Char('0'));
    else
      out += c;
  }
  return out;
}

// name is set even when false is returned. The result is true only when re-encoding name gives
// back exactly the same bytes.
bool NameFromBytes(const QByteArray& bytes, QString& name) {
  name = QFile::decodeName(bytes);
  return QFile::encodeName(name) == bytes;
}

// The lead byte gives the sequence length: 1 to 4, or 0 for a byte that cannot start one. A
// sequence that decodes and re-encodes to the same bytes is kept, with its controls escaped; any
// other byte is shown alone as \xNN. Example: the overlong pair C0 80 decodes to a replacement
// character whose UTF-8 differs, so it shows as "\xc0\x80".
QString ShownName(const QByteArray& bytes) {
  QString out;
  for (qsizetype i = 0; i < bytes.size();) {
    const uchar c = uchar(bytes[i]);
    const int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n > 0 && i + n <= bytes.size()) {
      const QByteArray seq = bytes.mid(i, n);
      const QString text = QString::fromUtf8(seq);
      if (text.toUtf8() == seq) {
        out += EscapeControls(text);
        i += n;
        continue;
      }
    }
    out += QStringLiteral("\\x%1").arg(unsigned(c), 2, 16, QLatin1Char('0'));
    ++i;
  }
  return out;
}

// The folder is joined to each entry name with nothing between them, so it must end with a
// separator. Entries whose names end in ext, compared without case, and that stat as regular files
// (links followed) are kept. Names that round-trip go to names, and the others go to notText as
// path bytes. A folder that cannot be opened leaves both lists as they were.
void ListFolderFiles(const QString& folder, const QByteArray& ext, QStringList& names, QList<QByteArray>& notText) {
  const QByteArray path = QFile::encodeName(folder);
  DIR* d = ::opendir(path.constData());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const QByteArray name(e->d_name);
    if (name.size() < ext.size() || name.right(ext.size()).toLower() != ext.toLower()) continue;
    struct stat st{};
    if (::stat((path + name).constData(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    QString text;
    if (NameFromBytes(path + name, text))
      names << text;
    else
      notText << path + name;
  }
  ::closedir(d);
}

QString SystemReason(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// A nonzero result of DurableStepOn is returned before fsync is tried. If fsync fails with EINVAL,
// EOPNOTSUPP or ENOSYS, the descriptor cannot be synced and the call counts as a success. Other
// errors are returned and also left in errno.
int FlushError(int fd) {
  static_assert(ENOTSUP == EOPNOTSUPP, "one code for \"not supported\"");
  if (const int err = DurableStepOn("flush", fd)) return err;
  if (::fsync(fd) == 0) return 0;
  const int err = errno;
  if (err == EINVAL || err == EOPNOTSUPP || err == ENOSYS) return 0;
  errno = err;
  return err;
}

// Minutes are not capped at 59, and values 0 to 9 get a leading zero: 3725 gives "62:05" and 65
// gives "01:05".
QString SecondsToMMSS(int64_t s) {
  auto two = [](int64_t v) { return v >= 0 && v < 10 ? QStringLiteral("0%1").arg(v) : QString::number(v); };
  return two(s / 60) + QLatin1Char(':') + two(s % 60);
}

void BuildFormatSettings() {
  QLocale user = QLocale::system();
  FmtLocale.Locale = user;
  FmtLocale.ShortDateFormat = user.dateFormat(QLocale::ShortFormat);
  FmtLocale.LongDateFormat = user.dateFormat(QLocale::LongFormat);
  FmtLocale.ShortTimeFormat = user.timeFormat(QLocale::ShortFormat);
  FmtLocale.LongTimeFormat = FmtLocale.ShortTimeFormat;
  // The locale's own separators: the first one its patterns use.
  auto separator = [](const QString& pattern, QChar fallback) {
    // Example: "dd.MM.yyyy" gives '.' and "HH:mm" gives ':'; a pattern of letters and blanks only
    // gives the fallback.
    for (QChar c : pattern)
      if (!c.isLetter() && !c.isSpace() && c != QLatin1Char('\'')) return c;
    return fallback;
  };
  FmtLocale.DateSeparator = separator(FmtLocale.ShortDateFormat, QLatin1Char('/'));
  FmtLocale.TimeSeparator = separator(FmtLocale.ShortTimeFormat, QLatin1Char(':'));
  FmtLocale.TwoDigitYearCenturyWindow = 70;
  // The number separators are set to ',' and '.' whatever the locale's own ones are.
  FmtLocale.ThousandSeparator = QLatin1Char(',');
  FmtLocale.DecimalSeparator = QLatin1Char('.');

  FmtFixed.Locale = QLocale::c();
  FmtFixed.ShortDateFormat = QStringLiteral("yyyy-MM-dd");
  FmtFixed.LongDateFormat = QStringLiteral("yyyy-MM-dd");
  FmtFixed.ShortTimeFormat = QStringLiteral("HH:mm:ss");
  FmtFixed.LongTimeFormat = QStringLiteral("HH:mm:ss");
  FmtFixed.DateSeparator = QLatin1Char('-');
  FmtFixed.TimeSeparator = QLatin1Char(':');
  FmtFixed.TwoDigitYearCenturyWindow = 70;
  FmtFixed.ThousandSeparator = QChar();
  FmtFixed.DecimalSeparator = QLatin1Char('.');
}

// Takes exactly 16 hex digits, in either case, read in order as 8 bytes of two digits each, high
// digit first: "1f" gives 31. Any other length or any non-hex character returns false and leaves
// key unchanged, because the result is built in k first.
bool ParseLockKey(const std::string& hex, TLockKey& key) {
  if (hex.size() != 16) return false;
  TLockKey k{};
  for (size_t i = 0; i < 8; ++i) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      unsigned char c = hex[2 * i + j];
      if (!std::isxdigit(c)) return false;
      v = v * 16 + (std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    k[i] = uint8_t(v);
  }
  key = k;
  return true;
}

// Picks out errno values meaning that the medium or share holding a file does not answer, as
// against a file that is not there. FileLockState uses it to choose Unreachable over Missing.
bool Unreachable(int err) {
  switch (err) {
    case ENOTCONN:  // a FUSE driver ended (a card pulled)
    case EIO:
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
    case ESTALE:  // a share's server lost the file handle, or restarted
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case EREMOTEIO:
    case ENOLINK:
    case ECOMM:
      return true;
    default:
      return false;
  }
}

TLockState FileLockState(const QString& fileName) {
  QByteArray path = fileName.toUtf8();
  // A pipe under the name answers at once, and is no recording.
  int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Unreachable(errno) ? TLockState::Unreachable : TLockState::Missing;
  uint8_t b[8];
  ssize_t n;
  do {
    n = ::pread(fd, b, sizeof b, 0);
  } while (n < 0 && errno == EINTR);
  // errno is saved before close, which may change it.
  const int err = errno;
  ::close(fd);
  if (n < 0) return Unreachable(err) ? TLockState::Unreachable : TLockState::Missing;
  // Fewer than 8 bytes, an empty file included, counts as Foreign.
  if (n < 8) return TLockState::Foreign;
  // Bytes 4 to 7 must be printable ASCII, read as they are or, for a locked file, after XOR with
  // the key's bytes at the same places.
  auto boxType = [&](bool locked) {
    for (int i = 4; i < 8; ++i) {
      uint8_t c = locked ? uint8_t(b[i] ^ LockKey[size_t(i)]) : b[i];
      if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
  };
  // Plain needs three zero bytes at the start, and Locked needs the key's first three bytes; byte
  // 3 is not looked at. Anything else is Foreign.
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && boxType(false)) return TLockState::Plain;
  if (b[0] == LockKey[0] && b[1] == LockKey[1] && b[2] == LockKey[2] && boxType(true)) return TLockState::Locked;
  return TLockState::Foreign;
}

// exitCode and signal are written whenever given, even when false is returned; false means the
// process was not started, timed out or was stopped. Lines are appended to what lines already
// holds, and a closing CR is dropped from each. The empty piece after a final newline is dropped
// too: "a\r\nb\n" adds "a" and "b".
bool RunAndCapture(const QStringList& argv, QStringList& lines, int timeoutMs, int* exitCode, bool withErrors,
                   bool ownerOnly, int* signal, const std::atomic<bool>* stop) {
  std::vector<std::string> args;
  for (const QString& a : argv) args.push_back(a.toStdString());
  platform::TProcessResult r = platform::RunProcess(args, timeoutMs, withErrors, ownerOnly, stop);
  if (exitCode) *exitCode = r.ExitCode;
  if (signal) *signal = r.Signal;
  if (!r.Started || r.TimedOut || r.Stopped) return false;
  QString text = QString::fromUtf8(r.Output);
  for (QString line : text.split(QLatin1Char('\n'))) {
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    lines << line;
  }
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return true;
}

// The numeric C locale makes the engine print and read numbers with '.', while the user's decimal
// point is handed over on its own. The main thread is set before the preview window and startup,
// and EngineStop clears it only after shutdown.
void EngineStart(platform::IMainThread* mainThread) {
  std::setlocale(LC_NUMERIC, "C");
  SetUserDecimalSeparator(QLocale::system().decimalPoint().at(0).toLatin1());
  platform::SetMainThread(mainThread);
  // A transcoding task's preview is a Qt window.
  platform::InstallQtPreviewWindow();
  EngineStartup();
}

void EngineStop() {
  EngineShutdown();
  platform::SetMainThread(nullptr);
}

// Accepts exactly 14 digits, read in order as year, month, day, hour, minute and second, in UTC. A
// month of 13 or an hour of 24 makes the date or time invalid, which returns false and leaves dt
// untouched.
bool IsDateTime(const QString& text, QDateTime& dt) {
  if (text.size() != 14) return false;
  for (QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  auto part = [&](int from, int n) { return text.mid(from, n).toInt(); };
  QDate d(part(0, 4), part(4, 2), part(6, 2));
  QTime t(part(8, 2), part(10, 2), part(12, 2));
  if (!d.isValid() || !t.isValid()) return false;
  dt = QDateTime(d, t, Qt::UTC);
  return true;
}

// The base name must split on '_' into exactly three parts. Of the middle part only the last 14
// characters are read, so text before the stamp is allowed.
bool RecordingStart(const QString& fileName, QDateTime& start) {
  QStringList parts = fileName.split(QLatin1Char('_'));
  if (parts.size() != 3 || parts[1].size() < 14) return false;
  return IsDateTime(parts[1].right(14), start);
}

// Times are ms since the epoch, D and the durations are microseconds, and the list's positions and
// lengths are whole seconds. u is the time covered so far and cursor the list's length so far.
// Example: S at 0 and D of 600 s, with one file starting at 60 s and lasting 120 s. The result is
// a 60 s gap at 0, the file at 60 with FilePos 0 and PlayTime 120, and a closing 420 s gap, so 3
// is returned.
int BuildChannelPlayList(const QDateTime& S, int64_t D, const QStringList& names,
                         const std::function<int64_t(const QString&)>& duration,
                         std::array<PlayRec, PlayListSize>& list) {
  const int64_t Dsec = D / 1000000;
  const int64_t s = S.toMSecsSinceEpoch();
  const int64_t e = s + D / 1000;
  int j = 0;
  int64_t cursor = 0;
  int64_t u = s;
  auto gap = [&](int64_t playTime) {
    PlayRec& g = list[size_t(j++)];
    g = PlayRec();
    g.PlayPos = cursor;
    g.PlayTime = playTime;
    cursor += playTime;
  };
  for (const QString& name : names) {
    QDateTime stamp;
    int slash = name.lastIndexOf(QLatin1Char('/'));
    if (!RecordingStart(name.mid(slash + 1), stamp)) continue;
    const int64_t t = stamp.toMSecsSinceEpoch();
    // A recording that starts after the line's end is not on it, whatever
    // its length: it is not opened to learn that.
    if (t > e) continue;
    const int64_t dur = duration(name);
    const int64_t fe = t + dur / 1000;
    // Kept are files that start inside [u, e], or that started before u and still run at u. A file
    // that ended before u is skipped, since its time is already covered or lies before the range.
    if (!((t >= u && t <= e) || (t <= u && fe >= u))) continue;
    // A gap and the file need two entries: without room for both the
    // list ends here rather than grow past its size.
    if (t > u) {
      if (j + 2 > PlayListSize) break;
      gap((t - u) / 1000);
      u = t;
    }
    PlayRec& r = list[size_t(j++)];
    r = PlayRec();
    r.PlayPos = cursor;
    r.DestFile = name;
    // A file that started before u is played from (u - t)/1000 seconds in.
    r.FilePos = t >= u ? 0 : (u - t) / 1000;
    r.FileTime = dur / 1000000;
    // A file running past e plays only up to e, from its start or from u, whichever is later.
    r.PlayTime = fe > e ? (e - std::max(t, u)) / 1000 : r.FileTime - r.FilePos;
    r.bHasFile = true;
    cursor = r.PlayPos + r.PlayTime;
    // u moves on by whole seconds, so any fraction of a second dropped by the divisions is lost.
    u += r.PlayTime * 1000;
    if (j == PlayListSize) break;
  }
  // The closing gap fills the list up to Dsec. A list with no entry at all stays empty, and 0 is
  // returned.
  if (j > 0 && j < PlayListSize && list[size_t(j - 1)].PlayPos + list[size_t(j - 1)].PlayTime < Dsec) gap(Dsec - cursor);
  return j;
}
