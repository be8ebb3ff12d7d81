// The metadata panel: category, comment and star rating of the opened file,
// read and written by the metadata tool, and the pick list of categories.
#include <QApplication>
#include <QCollator>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <optional>
#include <thread>
#include <unistd.h>

#include "Images.h"
#include "ThumbList.h"
#include "main.h"
#include "main_private.h"
#include "lock_private.h"

namespace {

// Whether another process holds the recording (another instance locking,
// unlocking or copying into it): 0 when none does (also where the file
// system keeps no locks), EAGAIN while one does, else the error. A look on
// a description of its own, let go at once: the tool's read is not to wait
// for this process's own changes, nor they for it.
int HeldByAnother(const QString& recording) {
  const int fd = ::open(lockwork::NameBytes(recording).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;  // the tool says what it finds
  struct flock whole{};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  int err = 0;
  while (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    if (errno == EINTR) continue;
    err = lockwork::HeldElsewhere(errno)                                                       ? EAGAIN
          : errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL ? 0
                                                                                          : errno;
    break;
  }
  ::close(fd);
  return err;
}

// How long a save waits, the window in use, for another process's change
// of the recording to end before it says that the recording is busy.
constexpr int kBusyWaitMs = 3000;

// The value of a tool line after its tag: blanks, then an optional ":".
QString TagValue(const QString& line, int tagLength) {
  QString value = line.mid(tagLength).trimmed();
  if (value.startsWith(QLatin1Char(':'))) value = value.mid(1).trimmed();
  return value;
}

// A write counts only when the tool ended normally and reported its file
// written: "files created" for the result it writes beside the recording
// ("files updated" for a file written in place). Its own failure report
// says so too, with 0 files.
bool WriteSucceeded(const QStringList& lines, int exitCode) {
  if (exitCode != 0) return false;
  QString text = lines.join(QStringLiteral("\r\n"));
  if (!text.contains(QStringLiteral("files updated")) && !text.contains(QStringLiteral("files created"))) return false;
  static const QRegularExpression count(QStringLiteral("(\\d+)\\s+(?:\\w+\\s+)?files (?:updated|created)"));
  auto m = count.match(text);
  return !m.hasMatch() || m.captured(1).toLongLong() > 0;
}

// The tool's own reason for a failed write: its error lines (a full disk,
// a name too long for its temporary file), each without the "Error: ".
QString WriteFailureReason(const QStringList& lines) {
  QStringList reasons;
  for (const QString& line : lines)
    if (line.startsWith(QStringLiteral("Error:"))) reasons << line.mid(6).trimmed();
  return reasons.join(QLatin1Char('\n'));
}

// The name the tool gets: absolute, so it can never be taken for one of its
// options, and otherwise exactly the user's (no blanks trimmed, no "." or
// ".." folded, which would name another file past a link).
QString ToolFileName(const QString& fileName) {
  if (fileName.startsWith(QLatin1Char('/'))) return fileName;
  return QDir::currentPath() + QLatin1Char('/') + fileName;
}

// A recording as it stands under its name now; size -1 where nothing does.
TFormMain::TMetaKey MetaKeyOf(const QString& file) {
  TFormMain::TMetaKey key;
  struct stat st{};
  if (::stat(lockwork::NameBytes(file).constData(), &st) != 0) return key;
  key.dev = st.st_dev;
  key.ino = st.st_ino;
  key.size = st.st_size;
  key.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return key;
}

// Another file bears the name: its device and inode differ, and so does its
// size or modification time (a card's driver may number inodes anew).
bool AnotherFile(const TFormMain::TMetaKey& was, const TFormMain::TMetaKey& now) {
  if (was.size < 0 || now.size < 0) return false;
  if (was.dev == now.dev && was.ino == now.ino) return false;
  return was.size != now.size || was.mtimeNs != now.mtimeNs;
}

}  // namespace

void TFormMain::SetupMetaPanel() {
  for (auto* star : ui.star) connect(star, &forms::TImageLabel::Clicked, this, [this, star] { star1Click(star); });
  // The box itself gets the focus and key events; its line edit gets none.
  ui.cbTitle->installEventFilter(this);
  // Beside the save button: says so while a write runs.
  FMetaState = new QLabel(ui.plPlayListBot);
  FMetaState->setObjectName(QStringLiteral("lbMetaState"));
  // It wraps in the room the row has: a long text must not widen the panel,
  // which would move the cells and the buttons under the user's pointer.
  FMetaState->setWordWrap(true);
  FMetaState->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  for (auto* row : ui.plPlayListBot->findChildren<QHBoxLayout*>())
    if (row->indexOf(ui.btnSaveMeta) >= 0) row->insertWidget(0, FMetaState, 1);
  // Its link lets go of changes kept for a recording that no longer plays.
  connect(FMetaState, &QLabel::linkActivated, this, [this] { LetMetaEditsGo(); });
  connect(ui.cbTitle, &QComboBox::editTextChanged, this, [this] { MetaFieldsEdited(); });
  connect(ui.memComment, &QPlainTextEdit::textChanged, this, [this] { MetaFieldsEdited(); });
  // The comment holds at most 200 characters.
  connect(ui.memComment, &QPlainTextEdit::textChanged, this, [this] {
    QString text = ui.memComment->toPlainText();
    if (text.size() <= 200) return;
    QTextCursor keep = ui.memComment->textCursor();
    ui.memComment->setPlainText(text.left(200));
    keep.setPosition(std::min(keep.position(), 200));
    ui.memComment->setTextCursor(keep);
  });
}

// Focus and Enter of the category box. Opening its own list (or any
// pop-up, such as its text menu) or switching windows is no leaving of the
// box: the list takes the focus twice as it opens, the second time for no
// particular reason, while it is the active pop-up.
bool TFormMain::MetaEventFilter(QObject* watched, QEvent* event) {
  if (watched != ui.cbTitle) return false;
  auto counts = [event] {
    auto reason = static_cast<QFocusEvent*>(event)->reason();
    return reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason &&
           !QApplication::activePopupWidget();
  };
  if (event->type() == QEvent::FocusIn) {
    if (counts()) cbTitleEnter();
  } else if (event->type() == QEvent::FocusOut) {
    if (counts()) cbTitleExit();
  } else if (event->type() == QEvent::KeyPress) {
    int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      cbTitleKeyPress(QChar(13));
      return true;
    }
  }
  return false;
}

int TFormMain::Rating() const {
  int n = 0;
  for (auto* star : ui.star)
    if (star->ImageIndex == forms::StarFilled) ++n;
  return n;
}

void TFormMain::SetRating(int n) {
  for (int i = 0; i < 5; ++i) {
    int image = i < n ? forms::StarFilled : forms::StarEmpty;
    ui.star[i]->ImageIndex = image;
    ui.star[i]->setPixmap(forms::FontIcon(image));
  }
}

QString TFormMain::MetaToolPath() const { return AppPath + QStringLiteral("LibAV/tool"); }

QString TFormMain::MetaStateText() const { return FMetaState ? FMetaState->text() : QString(); }

// Runs the metadata tool on a worker thread while the window goes on
// serving its events (paints, timers, players). What the user asks
// meanwhile runs or waits as the window's wait says (main_work.cpp): during
// a write, which may take long, the window stays in use, all but the save
// button, and a close waits for the write's end. A read ends at the
// time-out; a write runs to its end, since the tool rewrites the video in
// place and cutting it off would damage the recording.
bool TFormMain::RunMetaTool(const QStringList& args, QStringList& lines, int& exitCode, bool write, int* signal) {
  const QStringList argv = QStringList{MetaToolPath()} + args;
  const int timeoutMs = write ? 0 : MetaToolTimeoutMs;
  TWaitScope wait(this, write ? TWait::Writing : TWait::Reading);
  FMetaToolBusy = true;
  FMetaWriting = write;
  FMetaStop = false;
  if (write && FMetaState) FMetaState->setText(Msg(85));
  if (write) ui.btnSaveMeta->setEnabled(false);
  // A close meanwhile (a write begun as the window was asked to close) has
  // its box at once.
  if (write && FCloseAsked) StartToolWait();
  auto idle = qScopeGuard([this, write] {
    FMetaToolBusy = false;
    FMetaWriting = false;
    if (FMetaWaitBox) {
      FMetaWaitBox->disconnect(this);
      FMetaWaitBox->close();
    }
    ShowMetaOwner();
    if (write) ui.btnSaveMeta->setEnabled(true);
  });
  bool ok = false;
  lines.clear();
  exitCode = -1;
  mainwin::RunServingEvents(
      [&] {
        try {
          // What it writes is a working file: the owner's alone.
          ok = RunAndCapture(argv, lines, timeoutMs, &exitCode, write, write, signal, write ? &FMetaStop : nullptr);
        } catch (...) {
          ok = false;
        }
      });
  return ok;
}

void mainwin::RunServingEvents(const std::function<void()>& work) {
  QEventLoop loop;
  // The loop ends as soon as the work has, even when that is before it runs.
  std::thread worker([&] {
    work();
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  // Every event, user input too: input held back here would stay unread
  // until some other event wakes the loop (a close request among it).
  loop.exec();
  worker.join();
}

// A change by the user (not the program's own filling of the fields).
void TFormMain::MetaFieldsEdited() {
  if (FMetaFilling) return;
  FMetaChanged = true;
  ++FMetaEdits;
  ShowMetaOwner();
}

// Beside the save button: which recording changed fields belong to, when
// another one has opened since.
void TFormMain::ShowMetaOwner() {
  if (!FMetaState || FMetaToolBusy) return;
  if (!FMetaChanged || FMetaFor.isEmpty() || FMetaFor == FMetaOpened) {
    FMetaState->clear();
    FMetaState->setToolTip(QString());
    return;
  }
  FMetaState->setText(QStringLiteral("The tags shown are for %1, not saved yet: Save puts them there. "
                                     "<a href=\"let go\">Let them go</a>")
                          .arg(QFileInfo(FMetaFor).fileName().toHtmlEscaped()));
  FMetaState->setToolTip(FMetaFor);
}

bool TFormMain::CellHasFile(const QString& fileName) const {
  for (const CellRec& cell : Cells)
    if (!mainwin::PlayerStopped(cell) && mainwin::SameFile(mainwin::PlayerFileName(cell), fileName)) return true;
  return false;
}

void TFormMain::LetMetaEditsGo() {
  if (FMetaToolBusy || !FMetaChanged) return;
  LogDaily(FMetaFor + QStringLiteral(" typed tags let go"));
  FMetaChanged = false;
  FMetaFor.clear();
  if (!FMetaOpened.isEmpty()) GetMetaData(FMetaOpened);
  ShowMetaOwner();
}

void TFormMain::GetMetaData(const QString& fileName) {
  FMetaOpened = fileName;
  // Fields the user changed stay with the recording they were read from
  // until saved there or let go: whatever opens meanwhile (the list playing
  // on, an open, a Delete) finds them as they are, named beside the save.
  if (FMetaChanged && !FMetaFor.isEmpty()) {
    if (FMetaFor != fileName)
      LogDaily(FMetaFor + QStringLiteral(" typed tags kept for it while ") + fileName + QStringLiteral(" plays"));
    ShowMetaOwner();
    return;
  }
  {
    QScopedValueRollback filling(FMetaFilling, true);
    ui.cbTitle->setEditText(QString());
    ui.memComment->clear();
    SetRating(0);
  }
  FMetaFor = fileName;
  FMetaKey = MetaKeyOf(fileName);
  FMetaChanged = false;
  ShowMetaOwner();
  QStringList lines;
  int exitCode = -1;
  QString file = ToolFileName(fileName);
  if (!RunMetaTool({QStringLiteral("-Title"), QStringLiteral("-SubTitle"), QStringLiteral("-Rating"), file}, lines,
                   exitCode, false))
    return;
  std::optional<QString> title, comment;
  std::optional<int> rating;
  for (const QString& line : lines) {
    if (line.startsWith(QStringLiteral("Title"))) {
      title = TagValue(line, 5);
    } else if (line.startsWith(QStringLiteral("Subtitle"))) {
      comment = comment ? *comment + QLatin1Char('\n') + TagValue(line, 8) : TagValue(line, 8);
    } else if (line.startsWith(QStringLiteral("Rating"))) {
      bool ok = false;
      int n = TagValue(line, 6).toInt(&ok, 10);
      rating = ok ? n : 0;
    }
  }
  // The window took input during the read: a field the user changed since
  // the open keeps what the user gave it.
  QScopedValueRollback filling(FMetaFilling, true);
  if (title && ui.cbTitle->currentText().isEmpty()) ui.cbTitle->setEditText(*title);
  if (comment && ui.memComment->toPlainText().isEmpty()) ui.memComment->setPlainText(*comment);
  if (rating && Rating() == 0) SetRating(*rating);
}

bool TFormMain::SetMetaData(const QString& fileName) {
  QString comment = ui.memComment->toPlainText();
  comment.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  QStringList lines;
  int exitCode = -1, signal = 0;
  std::optional<TUnlockedFileWrite> own(std::in_place, fileName,
                                        TTagValues{ui.cbTitle->currentText(), comment, Rating()});
  // Said before the tool runs: nothing of the recording changed.
  const auto refuse = [&](QString why) {  // a copy: own may hold it
    own.reset();
    if (FCloseAsked)
      std::fprintf(stderr, "talvex: %s\n", why.toUtf8().constData());
    else
      ShowReport(QMessageBox::Critical, why);
    return false;
  };
  if (!own->Refused().isEmpty()) return refuse(own->Refused());
  // The tool reads the recording only when no other instance is changing
  // it: one stopped half way through its copy would leave the tool a
  // recording that reads as cut short. A change that begins during the
  // tool's read is found by the copy's check and told as such.
  int held = HeldByAnother(own->ToolInput());
  if (held == EAGAIN) {
    TWaitScope wait(this, TWait::Writing);
    mainwin::RunServingEvents([&] {
      for (int waited = 0; held == EAGAIN && waited < kBusyWaitMs; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held = HeldByAnother(own->ToolInput());
      }
    });
  }
  if (held != 0) {
    const QString& shown = own->Shown();
    LogDaily(shown + (held == EAGAIN ? QStringLiteral(" tags not saved: another program holds it")
                                        : QStringLiteral(" tags not saved: ") + SystemReason(held)));
    return refuse(Msg(43) + QLatin1Char('\n') +
                  (held == EAGAIN ? QStringLiteral("%1 is being changed by another program (another instance of this "
                                                   "program saving, locking or unlocking it, say); it was left as it "
                                                   "is. Save again once that has ended.")
                                        .arg(shown)
                                  : shown + QStringLiteral(": ") + SystemReason(held)));
  }
  // The tool writes its result beside the recording; the program puts it
  // into the recording itself once the tool has said it is whole.
  FMetaFile = fileName;
  bool ran = RunMetaTool({QStringLiteral("-Title=") + ui.cbTitle->currentText(), QStringLiteral("-SubTitle=") + comment,
                          QStringLiteral("-Rating=") + QString::number(Rating()), QStringLiteral("-o"),
                          own->ToolOutput(), own->ToolInput()},
                         lines, exitCode, true, &signal);
  bool ok = ran && WriteSucceeded(lines, exitCode);
  QString failure;
  if (ok) {
    // The copy into the recording is part of the write: the window waits
    // for it as it waits for the tool.
    TWaitScope wait(this, TWait::Writing);
    failure = own->PutInPlace([](const std::function<void()>& copy) { mainwin::RunServingEvents(copy); });
    ok = failure.isEmpty();
  } else {
    QString reason = own->NamedAsRecording(WriteFailureReason(lines));
    // Ended before it could say why (killed, or a crash): its end says it.
    if (FMetaStop)
      reason = Msg(88).arg(QStringLiteral("it was ended when the close stopped waiting for it"));
    else if (reason.isEmpty() && signal != 0)
      reason = Msg(88).arg(QStringLiteral("signal %1, %2").arg(signal).arg(QString::fromLocal8Bit(::strsignal(signal))));
    failure = (Msg(43) + QLatin1Char('\n') + reason).trimmed();
  }
  // Success only when the tags went into the recording chosen and a name
  // still reaches it: its own, or the one it was renamed to.
  bool renamed = false;  // the tags are in it, under its new name
  const QString elsewhere = ok ? own->ElsewhereReport(&renamed) : QString();
  const QString unjournaled = ok ? own->JournalCopyEnded() : QString();
  own.reset();
  ok = ok && (elsewhere.isEmpty() || renamed);
  // What the user learns besides success or the failure, a paragraph each.
  QStringList more{elsewhere, unjournaled};
  more.removeAll(QString());
  const QString also = more.join(QStringLiteral("\n\n"));
  if (FCloseAsked) {
    // The window was asked to close meanwhile: no box holds the exit up,
    // and nothing opens again before it.
    if (!ok) std::fprintf(stderr, "talvex: %s\n", (elsewhere.isEmpty() ? failure : elsewhere).toUtf8().constData());
    else if (!also.isEmpty()) TellUnshown(also);
    return ok;
  }
  if (ok)
    ShowReport(QMessageBox::Information, also.isEmpty() ? Msg(42) : Msg(42) + QStringLiteral("\n\n") + also);
  else
    ShowReport(QMessageBox::Critical, elsewhere.isEmpty() ? failure : also);
  return ok;
}

void TFormMain::btnSaveMetaClick() {
  if (FMetaToolBusy || (ui.VideoFileList->ImageCount() == 0 && FMetaFor.isEmpty())) return;
  // The recording the fields were read from, playing or not; the very name
  // (a twin differing in blanks is another file).
  const QString file = FMetaFor.isEmpty() ? MainPlayFileName() : FMetaFor;
  if (file.isEmpty()) {
    ShowReport(QMessageBox::Warning, Msg(46));
    return;
  }
  if (!QFileInfo(file).isFile()) {
    LogDaily(file + QStringLiteral(" tags not saved: no longer under its name"));
    ShowReport(QMessageBox::Critical,
               QStringLiteral("%1 is no longer under its name: the tags were not saved.").arg(file));
    return;
  }
  // Nothing written where nothing was changed: no empty tags, no rating
  // the recording never had.
  if (!FMetaChanged) {
    ShowReport(QMessageBox::Information,
               QStringLiteral("Nothing was changed in the tags of %1 since they were read: nothing was saved.").arg(file));
    return;
  }
  if (file == FMetaFor && AnotherFile(FMetaKey, MetaKeyOf(file))) {
    LogDaily(file + QStringLiteral(" tags not saved: another file bears its name"));
    ShowReport(QMessageBox::Critical, QStringLiteral("%1 now holds another file, which another program put there: the "
                                                     "tags were not saved.")
                                          .arg(file));
    return;
  }
  const int edits = FMetaEdits;
  bool saved = false;
  {
    // From the hold to the release the window waits for the write.
    TWaitScope wait(this, TWait::Writing);
    // A recording a cell plays is not read while the tool rewrites it, and
    // not locked again before its end: the write holds it as one more user.
    // One no cell plays leaves the line as it is.
    const bool plays = file == MainPlayFileName() || CellHasFile(file);
    if (plays) HoldLineForWrite(file);
    bool held = false;
    if (bAutoLock) TUserFiles::Locks().DecVideoFile(file, held);
    // The window stays in use meanwhile.
    QApplication::setOverrideCursor(Qt::BusyCursor);
    auto restore = qScopeGuard([&] {
      QApplication::restoreOverrideCursor();
      if (held) TUserFiles::Locks().EncVideoFile(file);
      if (plays) ReleaseLineAfterWrite();
    });
    saved = SetMetaData(file);
  }
  // Changed again during the write: those changes are still to be saved.
  // The save rewrote the recording: it is known by what it is now.
  if (saved && file == FMetaFor) FMetaKey = MetaKeyOf(file);
  if (!saved || FMetaEdits != edits || FClosed || FCloseAsked) return;
  FMetaChanged = false;
  // Saved into a recording that no longer plays: the fields show the
  // tags of the one opened since.
  if (FMetaFor != FMetaOpened && !FMetaOpened.isEmpty()) GetMetaData(FMetaOpened);
  ShowMetaOwner();
}

void TFormMain::star1Click(QObject* sender) {
  int k = 0;
  for (int i = 0; i < 5; ++i)
    if (sender == ui.star[i]) k = i + 1;
  if (k == 0) return;
  MetaFieldsEdited();
  // Star 1 clears a one-star rating; any other click gives that many stars.
  SetRating(k == 1 && Rating() == 1 ? 0 : k);
}

void TFormMain::cbTitleEnter() { sPre = ui.cbTitle->currentText(); }

void TFormMain::cbTitleExit() {
  QString text = ui.cbTitle->currentText();
  if (text == sPre || text.trimmed().isEmpty()) return;
  QString item = text.trimmed();
  QCollator collator(QLocale::system());
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  QStringList items;
  for (int i = 0; i < ui.cbTitle->count(); ++i) {
    // A category already in the list is not added a second time.
    if (collator.compare(ui.cbTitle->itemText(i), item) == 0) return;
    items << ui.cbTitle->itemText(i);
  }
  items << item;
  std::stable_sort(items.begin(), items.end(),
                   [&](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
  QSignalBlocker block(ui.cbTitle);
  ui.cbTitle->clear();
  ui.cbTitle->addItems(items);
  ui.cbTitle->setCurrentIndex(-1);
  ui.cbTitle->setEditText(text);
}

void TFormMain::cbTitleKeyPress(QChar key) {
  if (key == QChar(13)) ui.memComment->setFocus(Qt::TabFocusReason);
}
