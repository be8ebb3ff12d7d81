/*
 * Builds the export dialog's widgets and layout in code, then FormCreate puts in the current
 * language's texts by message number. On OK the typed name goes through ClipName. btnOKClick
 * accepts a name that the extension rule leaves as it is. Otherwise it writes the changed name
 * into the field, shows lbFinalName and waits for another OK. Typing in the field hides that note
 * again, and the folder button fills the field from the save dialog the constructor was given.
 */
#include "ExportSettings.h"

#include <QBoxLayout>
#include <QFileDialog>

#include "FormSettingsUi.h"
#include "Images.h"
#include "global.h"

TFormExport* FormExport = nullptr;

namespace {
const char* const kCodecProperty = "codec";

// A name's extension with its point; a point in a folder name is none.
QString ExtOf(const QString& name) {
  // Example: "a.b/clip" has its slash after its dot, so it gives no extension; "clip" has neither,
  // both indexes are -1, and it gives none too.
  qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
  qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot > slash ? name.mid(dot) : QString();
}
}  // namespace

QString TFormExport::ClipName(const QString& typed, const QString& sourceFile) {
  // A source named "x.mp4 " still gives ".mp4": a blank is no part of a
  // media extension.
  QString ext = ExtOf(sourceFile).trimmed();
  const QString typedExt = ExtOf(typed);
  // A source with no extension, or with a point alone, leaves the typed name. Otherwise, with
  // source "x.mp4", "Clip.avi" becomes "Clip.mp4" and "Clip" becomes "Clip.mp4". "Clip.MP4" stays
  // as it is, because the match ignores case.
  if (ext.size() <= 1 || typedExt.compare(ext, Qt::CaseInsensitive) == 0) return typed;
  return typed.chopped(typedExt.size()) + ext;
}

TFormExport::TFormExport(QFileDialog* saveDialog, QWidget* parent) : QDialog(parent), FSaveDialog(saveDialog) {
  setObjectName(QStringLiteral("FormExport"));
  setWindowTitle(QStringLiteral("Export Settings"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowSystemMenuHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(13);
  setFont(font);
  auto named = [](auto* w, const char* name) {
    w->setObjectName(QLatin1String(name));
    return w;
  };
  gbVideoCodec = named(new QGroupBox(QStringLiteral("Video Codec")), "gbVideoCodec");
  rbH264 = named(new QRadioButton(QStringLiteral("H264")), "rbH264");
  rbH265 = named(new QRadioButton(QStringLiteral("H265")), "rbH265");
  // The encoder's name is kept in a property apart from the shown text, so CodecOf gives the same
  // name whatever the button reads.
  rbH264->setProperty(kCodecProperty, QStringLiteral("h264"));
  rbH264->setToolTip(QStringLiteral("h264"));
  rbH265->setProperty(kCodecProperty, QStringLiteral("hevc"));
  rbH265->setToolTip(QStringLiteral("hevc"));
  rbH264->setChecked(true);
  gbEncrypt = named(new QGroupBox(QStringLiteral("Encrypt Mode")), "gbEncrypt");
  rbEncrypt = named(new QRadioButton(QStringLiteral("Encrypt")), "rbEncrypt");
  rbNoEncrypt = named(new QRadioButton(QStringLiteral("No Encrypt")), "rbNoEncrypt");
  rbEncrypt->setChecked(true);
  lbSaveFile = named(new QLabel(QStringLiteral("Save to file:")), "lbSaveFile");
  edSaveFile = named(new QLineEdit, "edSaveFile");
  edSaveFile->setMinimumWidth(380);
  btnSaveFile = named(new QToolButton, "btnSaveFile");
  btnSaveFile->setIcon(QIcon(forms::NamedImage(QStringLiteral("folder"))));
  btnOK = named(new QPushButton(QStringLiteral("OK")), "btnOK");
  btnOK->setDefault(true);
  btnCancel = named(new QPushButton(QStringLiteral("Cancel")), "btnCancel");
  lbFinalName = named(new QLabel, "lbFinalName");
  lbFinalName->setWordWrap(true);
  // Its room is kept while it is hidden: the note that comes with the first
  // OK moves no button, so a second click where OK was lands on OK.
  QSizePolicy keep = lbFinalName->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  lbFinalName->setSizePolicy(keep);
  lbFinalName->hide();

  // The layout sizes the dialog, so every text of every language is shown
  // whole; the choices stand one below the other.
  auto* codecs = new QVBoxLayout(gbVideoCodec);
  codecs->addWidget(rbH264);
  codecs->addWidget(rbH265);
  auto* locks = new QVBoxLayout(gbEncrypt);
  locks->addWidget(rbEncrypt);
  locks->addWidget(rbNoEncrypt);
  auto* groups = new QHBoxLayout;
  groups->addWidget(gbVideoCodec, 1);
  groups->addWidget(gbEncrypt, 1);
  auto* file = new QHBoxLayout;
  file->addWidget(edSaveFile, 1);
  file->addWidget(btnSaveFile);
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(16, 12, 16, 16);
  lay->setSpacing(8);
  lay->addLayout(groups);
  lay->addSpacing(8);
  lay->addWidget(lbSaveFile);
  lay->addLayout(file);
  lay->addWidget(lbFinalName);
  lay->addSpacing(16);
  lay->addLayout(forms::ButtonRow({btnOK, btnCancel}));
  // SetFixedSize makes the dialog the size of the layout's hint, so it resizes itself when
  // FormCreate puts in longer texts.
  lay->setSizeConstraint(QLayout::SetFixedSize);

  connect(btnOK, &QPushButton::clicked, this, &TFormExport::btnOKClick);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnSaveFile, &QToolButton::clicked, this, &TFormExport::btnSaveFileClick);
  // textEdited comes only from typing, not from setText, so the note that btnOKClick shows stays
  // until the user types in the field.
  connect(edSaveFile, &QLineEdit::textEdited, lbFinalName, &QWidget::hide);
  FormCreate();
}

QString TFormExport::CodecOf(const QRadioButton* button) { return button->property(kCodecProperty).toString(); }

void TFormExport::FormCreate() {
  setWindowTitle(Msg(53));
  gbVideoCodec->setTitle(Msg(54));
  gbEncrypt->setTitle(Msg(55));
  rbEncrypt->setText(Msg(56));
  rbNoEncrypt->setText(Msg(57));
  lbSaveFile->setText(Msg(58));
  btnSaveFile->setToolTip(Msg(59));
  btnOK->setText(Msg(23));
  btnCancel->setText(Msg(24));
  lbFinalName->setText(Msg(74));
}

void TFormExport::btnOKClick() {
  QString typed = edSaveFile->text();
  // A name of blanks only skips ClipName, equals what was typed, and is accepted as it stands.
  QString name = typed.trimmed().isEmpty() ? typed : ClipName(typed, SourceFile);
  // After the first OK turns "a.avi" into "a.mp4", the second OK finds ClipName("a.mp4") equal to
  // it and accepts.
  if (name == typed) {
    accept();
    return;
  }
  edSaveFile->setText(name);
  lbFinalName->show();
  edSaveFile->setFocus();
}

void TFormExport::btnSaveFileClick() {
  // No dialog, a cancelled one or an empty selection leaves the field as it was.
  if (!FSaveDialog || FSaveDialog->exec() != QDialog::Accepted) return;
  QStringList names = FSaveDialog->selectedFiles();
  if (!names.isEmpty()) edSaveFile->setText(names.first());
}
