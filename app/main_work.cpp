// What the window does while one of its handlers waits (a player stopping
// or opening, the cell grid being rebuilt, the metadata tool, an export):
// the one place that says what may run meanwhile and keeps the rest for the
// wait's end.
#include <QApplication>
#include <QCloseEvent>
#include <QAbstractItemView>
#include <QCompleter>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <algorithm>
#include <cstdio>

#include "main.h"
#include "main_private.h"
#include "journal.h"
#include "FFEncode.h"

namespace {

// A dialog's popups can outlive its close: the completion list of a file
// name typed and taken with Enter stays up (a window of no parent) and
// swallows the next click on the window.
void HidePopupsOf(QDialog& dialog) {
  for (QCompleter* completer : dialog.findChildren<QCompleter*>()) completer->popup()->hide();
  const auto ofDialog = [&dialog](QWidget* w) {
    for (; w; w = w->parentWidget())
      if (w == &dialog) return true;
    return false;
  };
  while (QWidget* popup = QApplication::activePopupWidget()) {
    if (!ofDialog(popup)) break;
    popup->hide();
  }
}

// Whether the user's action runs while the window waits for wait; false:
// it runs once every wait has ended.
bool ActRunsDuring(TFormMain::TWait wait, TFormMain::TAct act) {
  using W = TFormMain::TWait;
  using A = TFormMain::TAct;
  switch (wait) {
    case W::Writing:
      // The window stays in use while the tool rewrites the recording; what
      // reads it, writes it or replaces the line waits for the write, and so
      // does what asks the user first (its dialog would hold the write's end).
      return act == A::Transport || act == A::Drop;
    case W::Player:   // players and the grid are half way through a change
    case W::Grid:
    case W::Reading:  // a file's track or tags are read as it opens
    case W::Exporting:
    case W::Restoring:  // what reads or writes the recording waits for its copy
    case W::Asking:     // the box is modal: only a close reaches the window
    case W::Holding:    // a change of a recording waits for another program
      return false;
  }
  return false;
}

// Whether the line's clocks tick while the window waits for wait: not while
// players or the grid change, nor during an export.
bool ClocksRunDuring(TFormMain::TWait wait) {
  using W = TFormMain::TWait;
  return wait == W::Reading || wait == W::Writing || wait == W::Restoring || wait == W::Asking;
}

// Whether each asking of act is kept for the wait's end, rather than only the
// newest.
bool KeepsEvery(TFormMain::TAct act) {
  using A = TFormMain::TAct;
  return act == A::Drop || act == A::Transport || act == A::Report;
}

}  // namespace

TFormMain::TWaitScope::TWaitScope(TFormMain* form, TWait wait) : FForm(form) {
  if (FForm) FForm->FWaits.push_back(wait);
}

TFormMain::TWaitScope::~TWaitScope() {
  if (FForm) FForm->EndWait();
}

int TFormMain::AskBeforeWork(QDialog& dialog) {
  TWaitScope wait(this, TWait::Asking);
  const int answer = dialog.exec();
  HidePopupsOf(dialog);
  // A close meanwhile answered it "no": nothing it was asked for runs.
  if (!FCloseAsked && !FClosed) return answer;
  return qobject_cast<QMessageBox*>(&dialog) ? int(QMessageBox::No) : int(QDialog::Rejected);
}

bool TFormMain::WaitingFor(TWait wait) const {
  return std::find(FWaits.begin(), FWaits.end(), wait) != FWaits.end();
}

bool TFormMain::Allows(TAct act) const {
  return std::all_of(FWaits.begin(), FWaits.end(), [act](TWait w) { return ActRunsDuring(w, act); });
}

bool TFormMain::TimersServed() const { return std::all_of(FWaits.begin(), FWaits.end(), ClocksRunDuring); }

void TFormMain::Ask(TAct act, const std::function<void()>& run) {
  if (FClosed) return;
  if (Allows(act)) {
    run();
    return;
  }
  // A save asked again while one writes is the same save.
  if (act == TAct::Save && WaitingFor(TWait::Writing)) return;
  // Every drop and every transport press counts, in the order given; of the
  // rest the newest stands for its kind (a second pick of the channel box
  // replaces the first).
  if (!KeepsEvery(act)) {
    auto same = std::find_if(FAsked.begin(), FAsked.end(), [act](const auto& a) { return a.first == act; });
    if (same != FAsked.end()) FAsked.erase(same);
  }
  FAsked.emplace_back(act, run);
}

void TFormMain::ServeTimer(QTimer* timer, void (TFormMain::*handler)()) {
  connect(timer, &QTimer::timeout, this, [this, timer, handler] {
    if (!TimersServed()) {
      if (std::none_of(FDueTimers.begin(), FDueTimers.end(), [timer](const auto& d) { return d.first == timer; }))
        FDueTimers.emplace_back(timer, handler);
      return;
    }
    (this->*handler)();
  });
}

void TFormMain::EndWait() {
  FWaits.pop_back();
  if (FWaits.empty() && (FCloseAsked || FResizeDue || !FDueTimers.empty() || !FAsked.empty()))
    // After the handler that waited has finished, never inside it.
    QMetaObject::invokeMethod(this, [this] { RunAsked(); }, Qt::QueuedConnection);
}

// What was kept for the end of the waits: a close first, in place of
// everything else; then the grid's layout, the reports, the clocks' ticks
// and the user's actions, in the order asked. An action that waits itself leaves the rest
// to its own end.
void TFormMain::RunAsked() {
  if (Waiting() || FClosed) return;
  if (FCloseAsked) {
    TellKeptReports();
    FCloseAsked = false;
    FDueTimers.clear();
    // Asked while the window waited: it closes now without asking again.
    if (!FCloseUnasked) FCloseUnasked = "a close asked during a wait";
    close();
    return;
  }
  if (FResizeDue) {
    FResizeDue = false;
    if (!Cells.empty()) ResizeCell();
  }
  // What ended is reported before any action asks the user anything.
  std::stable_partition(FAsked.begin(), FAsked.end(), [](const auto& a) { return a.first == TAct::Report; });
  const auto due = std::exchange(FDueTimers, {});
  for (const auto& [timer, handler] : due)
    if (!Waiting() && !FClosed && timer->isActive()) (this->*handler)();
  while (!FAsked.empty() && !Waiting() && !FClosed) {
    auto run = FAsked.front().second;
    FAsked.erase(FAsked.begin());
    run();
  }
}

// A text too long for the screen (a tool's whole error, say) would push the
// box's button off it: the box shows its start, and the whole text in its
// details, which scroll.
static void FitOnScreen(QMessageBox& box) {
  const QScreen* screen = box.screen() ? box.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect room = screen->availableGeometry();
  // As wide as the box lets its text be, wrapped anywhere where it must.
  const int width = std::max(200, std::min(room.width() - 480, 1000));
  const QFontMetrics metrics(box.font());
  const auto height = [&](const QString& text) {
    return metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap | Qt::TextWrapAnywhere, text).height();
  };
  const QString text = box.text();
  if (height(text) <= room.height() / 2) return;
  qsizetype shown = text.size();
  while (shown > 0 && height(text.left(shown)) > room.height() / 3) shown = shown * 3 / 4;
  box.setText(text.left(shown) + QStringLiteral("…"));
  box.setDetailedText(text);
}

void TFormMain::ShowReport(QMessageBox::Icon icon, const QString& text) {
  // A box would close with the window before the user saw it.
  if (FClosed || FCloseAsked) {
    TellUnshown(text);
    return;
  }
  if (Waiting()) {
    FAsked.emplace_back(TAct::Report, [this, icon, text] { ShowReport(icon, text); });
    return;
  }
  auto* box = new QMessageBox(icon, windowTitle(), text, QMessageBox::Ok, this);
  FitOnScreen(*box);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
  box->raise();
  box->activateWindow();
  Journal().Told(text);
}

void TFormMain::TTeller::Box(TSeverity severity, const QString& text) {
  FForm.ShowReport(severity == TSeverity::Warning ? QMessageBox::Warning : QMessageBox::Information, text);
}

void TFormMain::TTeller::AskBeforeWork(const QString& text) {
  QMessageBox box(QMessageBox::Warning, FForm.windowTitle(), text, QMessageBox::Ok, &FForm);
  FForm.AskBeforeWork(box);
}

void TFormMain::TTeller::Restoring(const std::function<void()>& work) {
  TWaitScope wait(&FForm, TWait::Restoring);
  work();
}

void TFormMain::TTeller::ServingEvents(const std::function<void()>& work) { mainwin::RunServingEvents(work); }

void TFormMain::TTeller::CopyProgress(const QString& name, int64_t done, int64_t size) {
  QPointer<TFormMain> form(&FForm);
  QMetaObject::invokeMethod(
      &FForm, [form, name, done, size] { if (form) form->ShowCopyProgress(name, done, size); }, Qt::QueuedConnection);
}

void TFormMain::ShowCopyProgress(const QString& name, int64_t done, int64_t size) {
  if (done < 0) {
    if (FCopyBox) FCopyBox->deleteLater();
    return;
  }
  if (!FCopyBox) {
    FCopyBox = new QProgressDialog(this);
    FCopyBox->setObjectName(QStringLiteral("CopyWait"));
    FCopyBox->setWindowTitle(windowTitle());
    // The copy cannot be stopped half way: the recording would stay
    // damaged until a later start.
    FCopyBox->setCancelButton(nullptr);
    FCopyBox->setWindowModality(Qt::NonModal);
    FCopyBox->setRange(0, 1000);
    // A copy that ends at once needs no box.
    FCopyBox->setMinimumDuration(300);
  }
  const QLocale locale;
  const auto mb = [&](int64_t bytes) { return locale.toString(double(bytes) / (1 << 20), 'f', 1); };
  FCopyBox->setLabelText(QStringLiteral("The new tags of a save that was cut off are put into %1: %2 of %3 MB copied. "
                                        "A close waits until the copy has ended.")
                             .arg(name, mb(done), mb(size)));
  FCopyBox->setValue(size > 0 ? int(std::min<int64_t>(done, size) * 1000 / size) : 0);
}

void TFormMain::TellUnshown(const QString& text) {
  std::fprintf(stderr, "talvex: %s\n", text.toUtf8().constData());
  LogDaily(text);
  Journal().Told(text);
}

// The reports kept for the end of the waits, once the window closes: told,
// not shown; the rest of what was kept is dropped.
void TFormMain::TellKeptReports() {
  for (const auto& [act, run] : std::exchange(FAsked, {}))
    if (act == TAct::Report) run();
}

// A close asked for while the window waits comes at the wait's end; during
// a write the window says that it waits for it.
void TFormMain::closeEvent(QCloseEvent* e) {
  if (Waiting()) {
    KeepClose();
    e->ignore();
    return;
  }
  // Typed tags not saved: the close asks first, as an editor does. A second
  // close request while it asks, a termination signal and a close asked
  // during a wait close (FormClose names the tags).
  if (!FClosed && !FCloseUnasked && FMeta.Changed()) {
    if (!FTypedTagsBox) {
      e->ignore();
      AskAboutTypedTags();
      return;
    }
    FTypedTagsBox->disconnect(this);
    FTypedTagsBox->close();
    FCloseUnasked = "a second close request";
  }
  FormClose();
  TellKeptReports();
  QWidget::closeEvent(e);
}

// The question of a close with typed tags not saved. Not modal: a second
// close request reaches the window while it stands.
void TFormMain::AskAboutTypedTags() {
  auto* box = new QMessageBox(QMessageBox::Question, windowTitle(), Msg(102).arg(FMeta.TypedFor(), TypedTagsText()),
                              QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
  box->setObjectName(QStringLiteral("TypedTags"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->button(QMessageBox::Save)->setText(Msg(103));
  box->button(QMessageBox::Discard)->setText(Msg(92));
  box->button(QMessageBox::Cancel)->setText(Msg(104));
  box->setDefaultButton(QMessageBox::Cancel);
  box->setEscapeButton(QMessageBox::Cancel);
  FTypedTagsBox = box;
  // Answered once the box's click has ended: the save serves events, in
  // which the box itself goes.
  connect(box, &QMessageBox::finished, this, [this](int answer) {
    FTypedTagsBox = nullptr;
    QMetaObject::invokeMethod(this, [this, answer] { AnsweredTypedTags(answer); }, Qt::QueuedConnection);
  });
  box->show();
}

void TFormMain::AnsweredTypedTags(int answer) {
  if (FClosed) return;
  if (answer == QMessageBox::Cancel) return;  // stay
  if (answer == QMessageBox::Save) {
    btnSaveMetaClick();
    // Not saved: the save's box said why; the window stays.
    if (FMeta.Changed()) return;
  } else {
    LogDaily(FMeta.TypedFor() + QStringLiteral(" typed tags let go at the close: ") + TypedTagsText());
    FMeta.Edited = 0;
  }
  close();
}

void TFormMain::TellTypedTagsDropped(const char* how) {
  if (!FMeta.Changed()) return;
  const QString& name = FMeta.TypedFor();
  LogDaily(name + QStringLiteral(" typed tags not saved at the close (") + QLatin1String(how) +
           QStringLiteral("): ") + TypedTagsText());
  std::fprintf(stderr, "talvex: %s\n", Msg(112).arg(name, TypedTagsText()).toUtf8().constData());
}

void TFormMain::CloseRequested() {
  // A termination signal (a logout, a shutdown) asks nothing.
  FCloseUnasked = "a termination signal";
  EndHoldWaits();
  if (Waiting())
    KeepClose();
  else
    close();
}

void TFormMain::KeepClose() {
  FCloseAsked = true;
  if (!FHoldWaits.empty()) EndHoldWaits();
  // An export is stopped: the close comes once its run is back. A stop
  // that comes before the run has started its task does not reach the
  // task, so it is asked again until the run is back. Its clip is thrown
  // away, so the encoder drops what it still holds rather than encode it.
  if (WaitingFor(TWait::Exporting) && FFEncoder1) {
    FFEncoder1->Stop(false, true);
    auto* again = new QTimer(this);
    connect(again, &QTimer::timeout, this, [this, again] {
      if (WaitingFor(TWait::Exporting) && FFEncoder1) {
        FFEncoder1->Stop(false, true);
        return;
      }
      again->stop();
      again->deleteLater();
    });
    again->start(20);
  }
  ShowMetaOwner();
  if (FMetaWriting) StartToolWait();
  // Every question and dialog that stands is answered "no", the one in
  // front first (a picker the export or settings dialog opened).
  if (WaitingFor(TWait::Asking))
    for (int n = 0; n < 8; ++n) {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dialog || !dialog->isVisible()) break;
      dialog->reject();
    }
}

// A wait for another program's hold ends, and so does every later one of
// this window: what it was for is left to the next start.
void TFormMain::EndHoldWaits() {
  FHoldWaitsEnded = true;
  for (const auto& [wait, box] : FHoldWaits) wait->Cancel();
}

int TFormMain::WaitForHold(const QString& name, const std::function<int(platform::TLockWait&)>& take) {
  auto wait = std::make_shared<platform::TLockWait>();
  if (QThread::currentThread() != thread()) {
    // A copy's wait off the window's thread: the window shows it.
    QMetaObject::invokeMethod(this, [this, wait, name] { StartHoldWait(wait, name); }, Qt::QueuedConnection);
    const int err = take(*wait);
    QMetaObject::invokeMethod(this, [this, wait] { EndHoldWait(wait); }, Qt::QueuedConnection);
    return err;
  }
  TWaitScope scope(this, TWait::Holding);
  StartHoldWait(wait, name);
  int err = 0;
  mainwin::RunServingEvents([&] { err = take(*wait); });
  EndHoldWait(wait);
  return err;
}

void TFormMain::StartHoldWait(const std::shared_ptr<platform::TLockWait>& wait, const QString& name) {
  if (FHoldWaitsEnded || wait->Cancelled()) {
    wait->Cancel();
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Information, windowTitle(),
                              QStringLiteral("%1 is held by another program (a backup or sync tool, or another "
                                             "instance of this program). The program waits for it to let go, for a "
                                             "minute at most.%2")
                                  .arg(name, FClosed ? QStringLiteral(" Stop waiting, or close again, and it stays "
                                                                      "unlocked until the next start locks it again.")
                                                     : QString()),
                              QMessageBox::Cancel, this);
  box->setObjectName(QStringLiteral("HoldWait"));
  box->button(QMessageBox::Cancel)->setText(QStringLiteral("Stop waiting"));
  box->setWindowModality(Qt::NonModal);
  connect(box, &QMessageBox::finished, this, [wait] { wait->Cancel(); });
  QTimer::singleShot(kHoldWaitLimitMs, box, [wait] { wait->Cancel(); });
  // A hold let go at once needs no box.
  QTimer::singleShot(300, box, [box] { box->show(); });
  FHoldWaits.emplace_back(wait, box);
}

void TFormMain::StartToolWait() {
  // A close repeated (a second signal, a second click) waits as the first:
  // only the user's "Stop waiting" gives up the tags.
  if (FMetaWaitBox) return;
  auto* box = new QMessageBox(QMessageBox::Information, windowTitle(), Msg(89).arg(FMetaFile),
                              QMessageBox::Cancel, this);
  box->setObjectName(QStringLiteral("ToolWait"));
  box->button(QMessageBox::Cancel)->setText(QStringLiteral("Stop waiting"));
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [this] { FMetaStop = true; });
  box->show();
  FMetaWaitBox = box;
}

void TFormMain::EndHoldWait(const std::shared_ptr<platform::TLockWait>& wait) {
  auto it = std::find_if(FHoldWaits.begin(), FHoldWaits.end(), [&](const auto& w) { return w.first == wait; });
  if (it == FHoldWaits.end()) return;
  if (it->second) {
    it->second->disconnect(this);
    it->second->hide();
    it->second->deleteLater();
  }
  FHoldWaits.erase(it);
}
