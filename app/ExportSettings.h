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

  // The encoder's name of the codec a button stands for ("h264", "hevc").
  static QString CodecOf(const QRadioButton* button);
  QString ChosenCodec() const { return CodecOf(rbH264->isChecked() ? rbH264 : rbH265); }

  void FormCreate();
  void btnSaveFileClick();

private:
  QFileDialog* FSaveDialog;
};

// The dialog while it is shown.
extern TFormExport* FormExport;
