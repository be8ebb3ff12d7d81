// The export dialog: the clip's video codec, whether the clip is locked when
// written, and its file name. Made for each export, so every export starts
// from H264 and a locked clip.
#pragma once
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

class QFileDialog;

class TFormExport : public QDialog {
  Q_OBJECT
public:
  // saveDialog: the main window's save dialog that the folder button runs.
  explicit TFormExport(QFileDialog* saveDialog, QWidget* parent = nullptr);

  QGroupBox* gbVideoCodec;
  QRadioButton* rbH264;  // codec name handed to the encoder: CodecOf()
  QRadioButton* rbH265;
  QGroupBox* gbEncrypt;
  QRadioButton* rbEncrypt;
  QRadioButton* rbNoEncrypt;
  QLabel* lbSaveFile;
  QLineEdit* edSaveFile;
  QToolButton* btnSaveFile;
  QPushButton* btnOK;
  QPushButton* btnCancel;
  QLabel* lbFinalName;  // says that the name shown is the one written

  // The clip's name keeps the source's extension; a source without one
  // leaves the typed name as it is.
  QString SourceFile;
  static QString ClipName(const QString& typed, const QString& sourceFile);

  // The encoder's name of the codec a button stands for ("h264", "hevc").
  static QString CodecOf(const QRadioButton* button);
  QString ChosenCodec() const { return CodecOf(rbH264->isChecked() ? rbH264 : rbH265); }

  void FormCreate();
  void btnSaveFileClick();
  // Accepts only the name that is written: a name the extension rule
  // changes is shown first and needs a second OK.
  void btnOKClick();

private:
  QFileDialog* FSaveDialog;
};

// The dialog while it is shown.
extern TFormExport* FormExport;
