#include "ExportSettings.h"

#include <QFileDialog>

#include "Images.h"
#include "global.h"

TFormExport* FormExport = nullptr;

namespace {
const char* const kCodecProperty = "codec";
}

TFormExport::TFormExport(QFileDialog* saveDialog, QWidget* parent) : QDialog(parent), FSaveDialog(saveDialog) {
  setObjectName(QStringLiteral("FormExport"));
  setWindowTitle(QStringLiteral("Export Settings"));
  setFixedSize(444, 241);
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowSystemMenuHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(13);
  setFont(font);
  auto place = [](QWidget* w, QWidget* parent, const char* name, int x, int y, int wd, int h) {
    w->setParent(parent);
    w->setObjectName(QLatin1String(name));
    w->setGeometry(x, y, wd, h);
  };
  place(gbVideoCodec = new QGroupBox(QStringLiteral("Video Codec")), this, "gbVideoCodec", 16, 12, 200, 80);
  place(rbH264 = new QRadioButton(QStringLiteral("H264")), gbVideoCodec, "rbH264", 20, 30, 70, 24);
  place(rbH265 = new QRadioButton(QStringLiteral("H265")), gbVideoCodec, "rbH265", 110, 30, 70, 24);
  rbH264->setProperty(kCodecProperty, QStringLiteral("h264"));
  rbH264->setToolTip(QStringLiteral("h264"));
  rbH265->setProperty(kCodecProperty, QStringLiteral("hevc"));
  rbH265->setToolTip(QStringLiteral("hevc"));
  rbH264->setChecked(true);
  place(gbEncrypt = new QGroupBox(QStringLiteral("Encrypt Mode")), this, "gbEncrypt", 228, 12, 200, 80);
  place(rbEncrypt = new QRadioButton(QStringLiteral("Encrypt")), gbEncrypt, "rbEncrypt", 20, 30, 80, 24);
  place(rbNoEncrypt = new QRadioButton(QStringLiteral("No Encrypt")), gbEncrypt, "rbNoEncrypt", 100, 30, 95, 24);
  rbEncrypt->setChecked(true);
  place(lbSaveFile = new QLabel(QStringLiteral("Save to file:")), this, "lbSaveFile", 16, 112, 120, 22);
  place(edSaveFile = new QLineEdit, this, "edSaveFile", 16, 138, 376, 26);
  place(btnSaveFile = new QToolButton, this, "btnSaveFile", 398, 138, 30, 26);
  btnSaveFile->setIcon(QIcon(forms::NamedImage(QStringLiteral("folder"))));
  place(btnOK = new QPushButton(QStringLiteral("OK")), this, "btnOK", 248, 194, 85, 30);
  btnOK->setDefault(true);
  place(btnCancel = new QPushButton(QStringLiteral("Cancel")), this, "btnCancel", 343, 194, 85, 30);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnSaveFile, &QToolButton::clicked, this, &TFormExport::btnSaveFileClick);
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
}

void TFormExport::btnSaveFileClick() {
  if (!FSaveDialog || FSaveDialog->exec() != QDialog::Accepted) return;
  QStringList names = FSaveDialog->selectedFiles();
  if (!names.isEmpty()) edSaveFile->setText(names.first());
}
