// File names are the files' bytes: every operation on a listed or a channel
// file reaches exactly the file whose name was dropped or found, beside twins
// whose names read alike; a name that cannot be carried as text is refused
// and named.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDropEvent>
#include <QMimeData>
#include <QStandardPaths>
#include <QUrl>
#include <sys/stat.h>

#include "ChannelFixture.h"
#include "FFDecode.h"

using apptest::Entry;
using apptest::Q;
using apptest::ReadAll;
using apptest::TModalAnswer;
using apptest::WaitFor;

namespace {

// Locks a file by its name's bytes, which need not be text.
void LockByBytes(const std::string& file) {
  std::string bytes = ReadAll(file);
  for (size_t i = 0; i < bytes.size() && i < 256; ++i) bytes[i] = char(bytes[i] ^ DefaultLockKey[i % 8]);
  apptest::WriteAll(file, bytes);
}

std::string Sha256(const std::string& file) {
  return QCryptographicHash::hash(QByteArray::fromStdString(ReadAll(file)), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

class Names : public apptest::Channels {
protected:
  // Drops files on the window as a file manager does: URLs that carry the
  // names' bytes percent-encoded.
  static void DropBytes(QWidget* w, const std::vector<std::string>& paths) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const std::string& p : paths)
      urls << QUrl::fromEncoded("file://" + QByteArray::fromStdString(p).toPercentEncoding("/"));
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &drop);
  }

  // A locked 30 s recording; the picture size tells the twins apart.
  std::string Locked(const std::string& path, int width) {
    fixtures::VideoSpec spec = apptest::SmallVideo(width);
    spec.width = width;
    spec.height = width * 3 / 4;
    spec.fps = 5;
    spec.gop = 5;
    spec.seconds = 30;
    fixtures::WriteVideo(path, spec);
    LockByBytes(path);
    return path;
  }

  static int PictureWidth(const QString& file) {
    TFFDecoder d;
    return d.LoadFile(file.toStdString()) ? d.FirstVideoStreamInfo().Width : -1;
  }
};

const std::string kStamp = "DEV01_U120230101120000_";
const std::string kNotUtf8 = kStamp + "bad\xff\xfe.mp4";
const std::string kLossyTwin = kStamp + "bad\xef\xbf\xbd\xef\xbf\xbd.mp4";

TEST_F(Names, EachNameReachesExactlyItsOwnFile) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  QFile::copy(QStringLiteral(TALVEX_BIN_DIR "/LibAV/tool"), Q(dir.file("LibAV/tool")));
  ::chmod(dir.file("LibAV/tool").c_str(), 0755);
  LockKey = DefaultLockKey;
  struct Case {
    const char* what;
    std::string name;  // dropped
    std::string twin;  // beside it
    bool refused;
  } cases[] = {
      {"not UTF-8", kNotUtf8, kLossyTwin, true},
      {"trailing blank", kStamp + "sp.mp4 ", kStamp + "sp.mp4", false},
      {"letter case", "dev01_u120230101120000_case.mp4", "DEV01_U120230101120000_CASE.mp4", false},
      {"NFC beside NFD", kStamp + "caf\u00e9.mp4", kStamp + "cafe\u0301.mp4", false},
  };
  auto f = Open();
  const QString out = Q(dir.file("out/"));
  QDir().mkpath(out);
  std::vector<std::pair<std::string, std::string>> kept;
  std::vector<std::string> relocked;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir.file("case" + std::to_string(n++) + "/");
    QDir().mkpath(Q(folder));
    const std::string file = Locked(folder + c.name, 320), twin = Locked(folder + c.twin, 160);
    const std::string fileSum = Sha256(file), twinSum = Sha256(twin);
    kept.emplace_back(twin, twinSum);
    if (c.refused) kept.emplace_back(file, fileSum);
    else relocked.push_back(file);
    const int listed = f->ui.VideoFileList->ImageCount();
    DropBytes(f.get(), {file});
    if (c.refused) {
      auto box = AnswerNextBox();
      ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
      EXPECT_EQ(f->ui.VideoFileList->ImageCount(), listed);
      EXPECT_TRUE(box->Text.contains(QStringLiteral("bad\\xff\\xfe.mp4: ") + Msg(82))) << box->Text.toStdString();
      EXPECT_EQ(Sha256(file), fileSum);
      EXPECT_EQ(Sha256(twin), twinSum);
      continue;
    }
    ASSERT_EQ(f->ui.VideoFileList->ImageCount(), listed + 1);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(f->ItemRec(listed)->FileName.toStdString(), file);
    f->ui.VideoFileList->SetSelectedImage(listed);
    f->VideoFileListDblClick();
    ASSERT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1 && Cells[0].Player->FileName() == file; }, 60000));
    // Four stars saved through the real tool.
    f->star1Click(f->ui.star[3]);
    auto saved = AnswerNextBox();
    f->btnSaveMetaClick();
    ASSERT_TRUE(WaitFor([&] { return saved->Shown; }, 60000));
    EXPECT_TRUE(saved->Text.startsWith(Msg(42) + "\n")) << saved->Text.toStdString();
    QStringList rating;
    ASSERT_TRUE(RunAndCapture({Q(dir.file("LibAV/tool")), "-b", "-Rating", Q(file)}, rating));
    EXPECT_EQ(rating, QStringList{"4"});
    // A clip cut from the file that plays.
    const QString clip = out + QStringLiteral("clip%1.mp4").arg(n);
    {
      TModalAnswer answer;
      f->ClipFile(Q(Cells[0].Player->FileName()), clip, 0, 1000000, QStringLiteral("h264"));
      ASSERT_TRUE(WaitFor([] { return apptest::BoxInFront() == nullptr; }));
      ASSERT_EQ(answer.boxes, QStringList{Msg(37)});
    }
    EXPECT_EQ(PictureWidth(clip), 320);
    EXPECT_NE(Sha256(file), fileSum);
    EXPECT_EQ(Sha256(twin), twinSum);
  }
  Close(f);
  // Let go: the chosen files locked again, the rest as they were.
  for (const auto& [file, sum] : kept) EXPECT_EQ(Sha256(file), sum) << file;
  for (const std::string& file : relocked) EXPECT_EQ(FileLockState(Q(file)), TLockState::Locked) << file;
}

// A channel recording whose name is not text is never played, neither as
// itself nor as the twin its name reads like, and is named once.
TEST_F(Names, AChannelFileWhoseNameIsNotUtf8IsNamedOnceAndNeverPlayed) {
  LockKey = DefaultLockKey;
  const std::string main = dir.file("CAM_U1" + apptest::Stamp(0) + "_main.mp4");
  Recording(dir.path(), "CAM_U1" + apptest::Stamp(0) + "_main.mp4", 20, false);
  const std::string bad = "DEV02_U1" + apptest::Stamp(0) + "_bad\xff\xfe.mp4";
  const std::string twin = "DEV02_U1" + apptest::Stamp(0) + "_bad\xef\xbf\xbd\xef\xbf\xbd.mp4";
  struct Case {
    const char* what;
    bool withTwin;
  } cases[] = {{"beside its twin", true}, {"alone", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir.file("ch" + std::to_string(n++));
    const std::string badFile = Recording(folder, bad, 20, false);
    LockByBytes(badFile);
    const std::string twinFile = c.withTwin ? Recording(folder, twin, 20, true) : std::string();
    const std::string badSum = Sha256(badFile), twinSum = c.withTwin ? Sha256(twinFile) : std::string();
    auto f = OpenWithCells(1, folder);
    ASSERT_EQ(Cells.size(), 2u);
    auto box = AnswerNextBox();
    OpenListed(f.get(), {Q(main)}, 0);
    ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
    EXPECT_TRUE(box->Text.startsWith(Msg(84))) << box->Text.toStdString();
    EXPECT_TRUE(box->Text.contains(QStringLiteral("_bad\\xff\\xfe.mp4: ") + Msg(82))) << box->Text.toStdString();
    // Alone it leaves the channel without a recording: an empty list.
    std::vector<Entry> expected;
    if (c.withTwin) expected = {{0, 0, 0, 20}};
    EXPECT_EQ(ListOf(Cells[1], {twinFile}), expected);
    // Opened again: the list is the same and nothing more is said.
    f->VideoFileListDblClick();
    EXPECT_EQ(ListOf(Cells[1], {twinFile}), expected);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    Close(f);
    EXPECT_EQ(Sha256(badFile), badSum);
    if (c.withTwin) {
      EXPECT_EQ(Sha256(twinFile), twinSum);
    }
  }
}

// A journal line whose name is not text (a damaged journal: this program
// never unlocks such a file) is not taken for the twin its name reads like.
TEST_F(Names, AJournalNameThatIsNotUtf8NeverReachesItsTwin) {
  LockKey = DefaultLockKey;
  const std::string bad = Locked(dir.file(kNotUtf8), 160), twin = Locked(dir.file(kLossyTwin), 160);
  LockByBytes(bad);
  LockByBytes(twin);  // both plain now, as a killed process leaves them
  struct stat st{};
  ASSERT_EQ(::stat(bad.c_str(), &st), 0);
  apptest::WriteAll(dir.file("unlocked.lst"), std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
                                                  std::to_string(st.st_size) + " " + bad + "\n");
  const std::string badSum = Sha256(bad), twinSum = Sha256(twin);
  auto f = Open();
  EXPECT_EQ(Sha256(bad), badSum);
  EXPECT_EQ(Sha256(twin), twinSum);
  EXPECT_NE(DailyLog().find("bad\\xff\\xfe.mp4 not locked again: the name is not UTF-8\r\n"), std::string::npos)
      << DailyLog();
  Close(f);
}

// The open dialog lists decoded names: a name chosen there that a file whose
// name is not text shares cannot tell the two apart, so neither is listed.
TEST_F(Names, TheOpenDialogRefusesANameItCannotTellFromOneThatIsNotUtf8) {
  LockKey = DefaultLockKey;
  const std::string bad = Locked(dir.file(kNotUtf8), 320), twin = Locked(dir.file(kLossyTwin), 160);
  const std::string badSum = Sha256(bad), twinSum = Sha256(twin);
  auto f = Open();
  QTimer::singleShot(0, [&] {
    WaitFor([&] { return f->OpenDialog1->isVisible(); });
    f->OpenDialog1->setDirectory(Q(dir.path()));
    auto* edit = f->OpenDialog1->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(edit);
    edit->setText(QFileInfo(Q(twin)).fileName());
    static_cast<QDialog*>(f->OpenDialog1)->accept();
    if (f->OpenDialog1->isVisible()) f->OpenDialog1->reject();
  });
  auto box = AnswerNextBox();
  f->btnOpenClick();
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_EQ(f->ui.VideoFileList->ImageCount(), 0);
  const QStringList lines = box->Text.split('\n');
  EXPECT_TRUE(lines.contains(Q(dir.file(kStamp + "bad\\xff\\xfe.mp4: ")) + Msg(82))) << box->Text.toStdString();
  EXPECT_TRUE(lines.contains(Q(twin) + ": " + Msg(83))) << box->Text.toStdString();
  Close(f);
  EXPECT_EQ(Sha256(bad), badSum);
  EXPECT_EQ(Sha256(twin), twinSum);
}

}  // namespace
