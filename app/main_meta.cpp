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

// A comment as the fields hold it and as the tool reads it back: lines
// end with a new line alone.
QString CommentText(QString text) { return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }

}  // namespace

void TFormMain::SetupMetaPanel() {
  for (auto* star : ui.star) connect(star, &forms::TImageLabel::Clicked, this, [this, star] { star1Click(star); });
  // The box itself gets the focus and key events; its line edit gets none.
  ui.cbTitle->installEventFilter(this);
  // Beside the save button: which recording the fields stand for, and a
  // write while it runs. One line, elided, its whole text in its tooltip: a
  // long text never moves the fields or the buttons under the pointer.
  FMetaState = new QLabel(ui.plPlayListBot);
  FMetaState->setObjectName(QStringLiteral("lbMetaState"));
  FMetaState->setWordWrap(false);
  FMetaState->setTextFormat(Qt::PlainText);
  FMetaState->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  FMetaState->setFixedHeight(FMetaState->fontMetrics().height());
  FMetaState->installEventFilter(this);
  // Its link lets go of changes kept for a recording that no longer plays.
  FMetaLetGo = new QLabel(QStringLiteral("<a href=\"let go\">%1</a>").arg(Msg(92).toHtmlEscaped()), ui.plPlayListBot);
  FMetaLetGo->setObjectName(QStringLiteral("lbMetaLetGo"));
  FMetaLetGo->setWordWrap(false);
  FMetaLetGo->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  FMetaLetGo->setFixedHeight(FMetaState->height());
  // Hidden, it keeps its room: showing it moves nothing.
  QSizePolicy keep = FMetaLetGo->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  FMetaLetGo->setSizePolicy(keep);
  FMetaLetGo->hide();
  for (auto* row : ui.plPlayListBot->findChildren<QHBoxLayout*>())
    if (row->indexOf(ui.btnSaveMeta) >= 0) {
      row->insertWidget(0, FMetaState, 1);
      row->insertWidget(1, FMetaLetGo, 0);
    }
  connect(FMetaLetGo, &QLabel::linkActivated, this, [this] { LetMetaEditsGo(); });
  connect(FMetaState, &QLabel::linkActivated, this, [this] { LetMetaEditsGo(); });
  connect(ui.cbTitle, &QComboBox::editTextChanged, this, [this] { MetaFieldsEdited(TMetaFields::Title); });
  connect(ui.memComment, &QPlainTextEdit::textChanged, this, [this] { MetaFieldsEdited(TMetaFields::Comment); });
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
  // The line is elided to the room it has.
  if (watched == FMetaState && event->type() == QEvent::Resize) ShowMetaOwner();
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

// The line's whole text (the line itself may show it elided).
QString TFormMain::MetaStateText() const { return FMetaState ? FMetaState->property("whole").toString() : QString(); }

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
  ShowMetaOwner();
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
void TFormMain::MetaFieldsEdited(unsigned fields) {
  if (FMeta.Filling) return;
  FMeta.Edited |= fields;
  ++FMeta.Edits;
  ShowMetaOwner();
}

QString TFormMain::TypedTagsText() const {
  return Msg(105).arg(ui.cbTitle->currentText(), ui.memComment->toPlainText()).arg(Rating());
}

// The one place the line beside the save button is made: a write under
// way, else which recording the fields stand for and in what state.
void TFormMain::ShowMetaOwner() {
  if (!FMetaState) return;
  const QString name = QFileInfo(FMeta.For).fileName();
  QString text;
  bool letGo = false;
  if (FMetaWriting || (FCloseAsked && WaitingFor(TWait::Writing)))
    text = FCloseAsked ? Msg(86) : Msg(85);
  else if (FMeta.For.isEmpty())
    text.clear();
  else if (FMeta.Changed() && FMeta.For != FMeta.Opened) {
    text = Msg(91).arg(name);
    letGo = true;
  } else if (FMeta.State == TMetaFields::TState::Reading)
    text = Msg(94).arg(name);
  else if (FMeta.State == TMetaFields::TState::ReadFailed)
    text = Msg(93).arg(name, FMeta.Failure);
  else
    text = Msg(90).arg(name);
  FMetaState->setProperty("whole", text);
  FMetaState->setToolTip(text.isEmpty() ? QString() : text + QLatin1Char('\n') + FMeta.For);
  FMetaState->setText(FMetaState->fontMetrics().elidedText(text, Qt::ElideMiddle, std::max(FMetaState->width(), 40)));
  if (FMetaLetGo) FMetaLetGo->setVisible(letGo && !FMetaToolBusy);
}

bool TFormMain::CellHasFile(const QString& fileName) const {
  for (const CellRec& cell : Cells)
    if (!mainwin::PlayerStopped(cell) && mainwin::SameFile(mainwin::PlayerFileName(cell), fileName)) return true;
  return false;
}

void TFormMain::LetMetaEditsGo() {
  if (FMetaToolBusy || !FMeta.Changed()) return;
  LogDaily(FMeta.For + QStringLiteral(" typed tags let go: ") + TypedTagsText());
  FMeta.Edited = 0;
  FMeta.For.clear();
  FMeta.State = TMetaFields::TState::None;
  if (!FMeta.Opened.isEmpty())
    GetMetaData(FMeta.Opened);
  else
    FillUneditedFields({});
  ShowMetaOwner();
}

// Reads the tags of toolFile (a name, or the descriptor a save holds);
// false, with why, when the read failed or ran out of time.
bool TFormMain::ReadTags(const QString& toolFile, TTagValues& tags, QString& why) {
  QStringList lines;
  int exitCode = -1, signal = 0;
  const bool ran = RunMetaTool({QStringLiteral("-Title"), QStringLiteral("-SubTitle"), QStringLiteral("-Rating"),
                                toolFile},
                               lines, exitCode, false, &signal);
  if (!ran) {
    why = signal != 0 ? Msg(110).arg(MetaToolTimeoutMs / 1000) : Msg(111);
    return false;
  }
  if (exitCode != 0) {
    why = WriteFailureReason(lines);
    if (why.isEmpty()) why = Msg(114).arg(exitCode);
    return false;
  }
  tags = {};
  std::optional<QString> comment;
  for (const QString& line : lines) {
    if (line.startsWith(QStringLiteral("Title"))) {
      tags.Title = TagValue(line, 5);
    } else if (line.startsWith(QStringLiteral("Subtitle"))) {
      comment = comment ? *comment + QLatin1Char('\n') + TagValue(line, 8) : TagValue(line, 8);
    } else if (line.startsWith(QStringLiteral("Rating"))) {
      bool ok = false;
      int n = TagValue(line, 6).toInt(&ok, 10);
      tags.Rating = ok ? n : 0;
    }
  }
  tags.Comment = comment.value_or(QString());
  return true;
}

// The fields the user has not changed show tags (the read's, or what the
// recording holds now).
void TFormMain::FillUneditedFields(const TTagValues& tags) {
  QScopedValueRollback filling(FMeta.Filling, true);
  if (!(FMeta.Edited & TMetaFields::Title)) ui.cbTitle->setEditText(tags.Title);
  if (!(FMeta.Edited & TMetaFields::Comment)) ui.memComment->setPlainText(tags.Comment);
  if (!(FMeta.Edited & TMetaFields::Rating)) SetRating(tags.Rating);
}

void TFormMain::GetMetaData(const QString& fileName) {
  FMeta.Opened = fileName;
  // Fields the user changed stay with the recording they were read from
  // until saved there or let go: whatever opens meanwhile (the list playing
  // on, an open, a Delete) finds them as they are, named beside the save.
  if (FMeta.Changed() && !FMeta.For.isEmpty()) {
    if (FMeta.For != fileName)
      LogDaily(FMeta.For + QStringLiteral(" typed tags kept for it while ") + fileName + QStringLiteral(" plays"));
    ShowMetaOwner();
    return;
  }
  // Typed before any recording's tags were read: they are kept for this
  // one, named beside the save.
  if (FMeta.Changed())
    LogDaily(fileName + QStringLiteral(" tags typed before it opened kept for it: ") + TypedTagsText());
  FillUneditedFields({});
  FMeta.For = fileName;
  FMeta.Key = RecordingStateAt(fileName);
  FMeta.Base = {};
  FMeta.Failure.clear();
  FMeta.State = TMetaFields::TState::Reading;
  ShowMetaOwner();
  TTagValues read;
  QString why;
  const bool ok = ReadTags(ToolFileName(fileName), read, why);
  // Another recording's read began meanwhile (the window served events):
  // the fields are that one's now.
  if (FMeta.For != fileName || FMeta.State != TMetaFields::TState::Reading) return;
  if (!ok) {
    FMeta.State = TMetaFields::TState::ReadFailed;
    FMeta.Failure = why;
    LogDaily(fileName + QStringLiteral(" tags not read: ") + why);
    ShowMetaOwner();
    return;
  }
  FMeta.State = TMetaFields::TState::Read;
  FMeta.Base = read;
  // The window took input during the read: a field the user changed keeps
  // what the user gave it.
  FillUneditedFields(read);
  ShowMetaOwner();
}

namespace {

// What stands in the way of a failed write, in the program's words: a
// recording locked meanwhile, or a folder that cannot take the tool's
// result. Empty when neither is the case.
QString WriteObstacle(const QString& file) {
  if (FileLockState(file) == TLockState::Locked) return Msg(107).arg(file);
  const QString folder = QFileInfo(file).absolutePath();
  if (::access(lockwork::NameBytes(folder).constData(), W_OK) != 0 && errno != ENOENT) return Msg(108).arg(file);
  return QString();
}

// A save of this program's own, cut off, left its bytes in the recording
// (the journal keeps its record): no other program's change.
bool OwnSaveLeftIn(const QString& fileName) {
  const TRecordingState named = RecordingStateAt(fileName, false);
  return named.Size >= 0 && Journal().Records().Tags.count({dev_t(named.Dev), ino_t(named.Ino)}) > 0;
}

}  // namespace

bool TFormMain::SetMetaData(const QString& fileName) {
  // The line beside the save says what holds once every wait has ended.
  auto show = qScopeGuard([this] { ShowMetaOwner(); });
  const bool ownLeft = OwnSaveLeftIn(fileName);
  // Only the fields the user changed are written: what another program
  // wrote into the others since the read stays.
  const unsigned edited = FMeta.Edited;
  QString comment = ui.memComment->toPlainText();
  comment.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  const TTagValues mine{ui.cbTitle->currentText(), comment, Rating()};
  QStringList lines;
  int exitCode = -1, signal = 0;
  std::optional<TUnlockedFileWrite> own(std::in_place, fileName, mine);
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
  int busy = HeldByAnother(own->ToolInput());
  if (busy == EAGAIN) {
    TWaitScope wait(this, TWait::Writing);
    mainwin::RunServingEvents([&] {
      for (int waited = 0; busy == EAGAIN && waited < kBusyWaitMs; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        busy = HeldByAnother(own->ToolInput());
      }
    });
  }
  if (busy != 0) {
    const QString& shown = own->Shown();
    LogDaily(shown + (busy == EAGAIN ? QStringLiteral(" tags not saved: another program holds it")
                                        : QStringLiteral(" tags not saved: ") + SystemReason(busy)));
    return refuse(Msg(43) + QLatin1Char('\n') +
                  (busy == EAGAIN ? QStringLiteral("%1 is being changed by another program (another instance of this "
                                                   "program saving, locking or unlocking it, say); it was left as it "
                                                   "is. Save again once that has ended.")
                                        .arg(shown)
                                  : shown + QStringLiteral(": ") + SystemReason(busy)));
  }
  const bool ours = fileName == FMeta.For;  // the recording the fields were read from
  // The recording as its tags were read, looked at on the very descriptor
  // the save holds from here to its end: another file under its name
  // (whatever its inode number) is left as it is.
  const TRecordingState held = RecordingStateAt(own->ToolInput());
  if (ours && FMeta.Key.Size >= 0 && !ownLeft && !FMeta.Key.SameRecording(held)) {
    LogDaily(fileName + QStringLiteral(" tags not saved: another file bears its name"));
    return refuse(Msg(43) + QLatin1Char('\n') + Msg(97).arg(fileName));
  }
  // What the recording holds now is read, through that descriptor, where
  // the fields' read failed or the recording's bytes changed since it
  // (another instance's save, say): a field the user changed whose tag
  // moved meanwhile is not written over without a word.
  const bool baseKnown = ours && FMeta.State == TMetaFields::TState::Read;
  const bool lookAgain = ours && (!baseKnown || (!ownLeft && !FMeta.Key.SameBytes(held)));
  if (lookAgain) {
    TTagValues now;
    QString why;
    if (!ReadTags(own->ToolInput(), now, why)) {
      LogDaily(own->Shown() + QStringLiteral(" tags not saved: they could not be read for the save: ") + why);
      return refuse(Msg(43) + QLatin1Char('\n') + Msg(106).arg(own->Shown(), why));
    }
    // A field the save would write over: the user changed it, the recording
    // holds another value, and that value moved since the read (or, where
    // the read failed, is not empty).
    const auto overwrites = [&](unsigned field, bool differs, bool movedSinceRead, bool empty) {
      return (edited & field) && differs && (baseKnown ? movedSinceRead : !empty);
    };
    QStringList moved;
    if (overwrites(TMetaFields::Title, now.Title != mine.Title, now.Title != FMeta.Base.Title, now.Title.isEmpty()))
      moved << Msg(99).arg(now.Title);
    const QString nowComment = CommentText(now.Comment);
    if (overwrites(TMetaFields::Comment, nowComment != CommentText(mine.Comment),
                   nowComment != CommentText(FMeta.Base.Comment), nowComment.isEmpty()))
      moved << Msg(100).arg(now.Comment);
    if (overwrites(TMetaFields::Rating, now.Rating != mine.Rating, now.Rating != FMeta.Base.Rating, now.Rating == 0))
      moved << Msg(101).arg(now.Rating);
    // The recording's tags as they are now are what the fields stand for
    // from here on: a second Save puts the user's values there.
    FMeta.Base = now;
    FMeta.Key = held;
    FMeta.State = TMetaFields::TState::Read;
    FMeta.Failure.clear();
    FillUneditedFields(now);
    if (!moved.isEmpty()) {
      LogDaily(own->Shown() + QStringLiteral(" tags not saved: another program changed them since they were read: ") +
               moved.join(QStringLiteral("; ")));
      return refuse(Msg(43) + QLatin1Char('\n') + Msg(98).arg(own->Shown(), moved.join(QStringLiteral("; "))));
    }
  }
  QStringList args;
  if (edited & TMetaFields::Title) args << QStringLiteral("-Title=") + mine.Title;
  if (edited & TMetaFields::Comment) args << QStringLiteral("-SubTitle=") + mine.Comment;
  if (edited & TMetaFields::Rating) args << QStringLiteral("-Rating=") + QString::number(mine.Rating);
  // The tool writes its result beside the recording; the program puts it
  // into the recording itself once the tool has said it is whole.
  FMetaFile = fileName;
  bool ran = RunMetaTool(args + QStringList{QStringLiteral("-o"), own->ToolOutput(), own->ToolInput()}, lines,
                         exitCode, true, &signal);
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
    // What stands in the way in the program's words, the tool's after them.
    QString obstacle = FMetaStop ? QString() : WriteObstacle(fileName);
    if (obstacle.isEmpty() && !FMetaStop && signal == 0) obstacle = Msg(109).arg(own->Shown());
    failure = (Msg(43) + QLatin1Char('\n') + (obstacle.isEmpty() ? reason : obstacle + QLatin1Char('\n') + reason))
                  .trimmed();
  }
  // Success only when the tags went into the recording chosen and a name
  // still reaches it: its own, or the one it was renamed to.
  bool renamed = false;  // the tags are in it, under its new name
  const QString elsewhere = ok ? own->ElsewhereReport(&renamed) : QString();
  const QString unjournaled = ok ? own->JournalCopyEnded() : QString();
  const QString shown = own->Shown();
  own.reset();
  ok = ok && (elsewhere.isEmpty() || renamed);
  if (ok && ours) {
    if (edited & TMetaFields::Title) FMeta.Base.Title = mine.Title;
    if (edited & TMetaFields::Comment) FMeta.Base.Comment = CommentText(mine.Comment);
    if (edited & TMetaFields::Rating) FMeta.Base.Rating = mine.Rating;
  }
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
  // The success box names the recording written.
  const QString saved = Msg(42) + QLatin1Char('\n') + shown;
  if (ok)
    ShowReport(QMessageBox::Information, also.isEmpty() ? saved : saved + QStringLiteral("\n\n") + also);
  else
    ShowReport(QMessageBox::Critical, elsewhere.isEmpty() ? failure : also);
  return ok;
}

void TFormMain::btnSaveMetaClick() {
  if (FMetaToolBusy || (ui.VideoFileList->ImageCount() == 0 && FMeta.For.isEmpty())) return;
  // The recording the fields were read from, playing or not; the very name
  // (a twin differing in blanks is another file).
  const QString file = FMeta.For.isEmpty() ? MainPlayFileName() : FMeta.For;
  if (file.isEmpty()) {
    ShowReport(QMessageBox::Warning, Msg(46));
    return;
  }
  // Nothing written where nothing was changed: no empty tags, no rating
  // the recording never had.
  if (!FMeta.Changed()) {
    ShowReport(QMessageBox::Information, Msg(95).arg(file));
    return;
  }
  // Gone, or on a card (or share) that does not answer: told as it is.
  if (const lockwork::TNotThere notThere = lockwork::WhyNotThere(file); !notThere.Text.isEmpty()) {
    LogDaily(file + QStringLiteral(" tags not saved: ") + notThere.Why);
    ShowReport(QMessageBox::Critical, notThere.Text);
    return;
  }
  // Looked at before anything is unlocked (the save's own look on its
  // descriptor follows): another file under the name is left as it is.
  if (file == FMeta.For && FMeta.Key.Size >= 0 && HeldByAnother(file) == 0 && !OwnSaveLeftIn(file) &&
      !FMeta.Key.SameRecording(RecordingStateAt(file))) {
    LogDaily(file + QStringLiteral(" tags not saved: another file bears its name"));
    ShowReport(QMessageBox::Critical, Msg(97).arg(file));
    return;
  }
  const int edits = FMeta.Edits;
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
  // The save rewrote the recording: it is known by what it is now.
  if (saved && file == FMeta.For) FMeta.Key = RecordingStateAt(file);
  // Changed again during the write: those changes are still to be saved.
  if (saved && FMeta.Edits == edits) FMeta.Edited = 0;
  if (!saved || FMeta.Changed() || FClosed || FCloseAsked) {
    ShowMetaOwner();
    return;
  }
  // Saved into a recording that no longer plays: the fields show the
  // tags of the one opened since.
  if (FMeta.For != FMeta.Opened && !FMeta.Opened.isEmpty()) GetMetaData(FMeta.Opened);
  ShowMetaOwner();
}

void TFormMain::star1Click(QObject* sender) {
  int k = 0;
  for (int i = 0; i < 5; ++i)
    if (sender == ui.star[i]) k = i + 1;
  if (k == 0) return;
  MetaFieldsEdited(TMetaFields::Rating);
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
