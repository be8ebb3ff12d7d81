// Clip export from the main window: the option text, the export dialog and
// every refusal, each of which shows its box and leaves every file as it is.
#include "GpsWindowTest.h"

#include <unistd.h>


using namespace gpstest;

TEST(ClipOptions, ExactOptionText) {
  int64_t s = TFormMain::Str2Duration("00:10.000"), e = TFormMain::Str2Duration("00:25.500");
  EXPECT_EQ(TFormMain::ClipOptions(s, e, "h264", "h264"), " -ss 10.000 -t 15.500 -acodec copy  -vcodec copy -y ");
  EXPECT_EQ(TFormMain::ClipOptions(s, e, "hevc", "h264"), " -ss 10.000 -t 15.500 -acodec copy  -vcodec hevc -y ");
  EXPECT_EQ(TFormMain::ClipOptions(s, e, "hevc", "HEVC"), " -ss 10.000 -t 15.500 -acodec copy  -vcodec copy -y ");
  EXPECT_EQ(TFormMain::ClipOptions(s, e, "h264", ""), " -ss 10.000 -t 15.500 -acodec copy  -vcodec h264 -y ");
  int64_t a = TFormMain::Str2Duration("1:5.5"), b = TFormMain::Str2Duration("1:10.0");
  EXPECT_EQ(a, 65005000);
  EXPECT_EQ(TFormMain::ClipOptions(a, b, "h264", "h264"), " -ss 65.005 -t 4.995 -acodec copy  -vcodec copy -y ");
}

TEST_F(GpsWindow, ClipRefusalsShowTheirBoxAndWriteNothing) {
  auto f = Open();
  fixtures::TempDir out("gpsclipout");
  auto filesOf = [&] { return QDir(Q(out.path())).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot); };
  TModalAnswer answer;

  // Without a file open the range buttons give the start.
  f->ui.btnGotoFrom->click();
  EXPECT_EQ(f->ui.edFrom->text(), "00:00.000");

  // A missing or reversed range.
  struct {
    const char *from, *to;
    int msg;
  } ranges[] = {{"", "00:05.000", 35}, {"00:01.000", "  ", 35}, {"00:05.000", "00:01.000", 36},
                {"00:05.000", "0:5.0", 36}};
  for (auto& r : ranges) {
    answer.boxes.clear();
    f->ui.edFrom->setText(r.from);
    f->ui.edTo->setText(r.to);
    f->btnClipClick();
    answer.Await(1);
    EXPECT_EQ(answer.boxes, QStringList{Msg(r.msg)}) << r.from << " " << r.to;
  }

  // The dialog: captions from the message table, H264 and a locked clip
  // chosen; cancel does nothing, OK without a name shows its box.
  f->ui.edFrom->setText("00:00.000");
  f->ui.edTo->setText("00:01.000");
  answer.boxes.clear();
  bool seen = false;
  answer.onDialog = [&](TFormExport* d) {
    seen = true;
    EXPECT_EQ(d->windowTitle(), Msg(53));
    EXPECT_GE(d->width(), 444);  // sized by its texts, never smaller
    EXPECT_EQ(d->rbEncrypt->text(), Msg(56));
    EXPECT_TRUE(d->rbH264->isChecked());
    EXPECT_TRUE(d->rbEncrypt->isChecked());
    EXPECT_EQ(d->ChosenCodec(), "h264");
    d->edSaveFile->setText(Q(out.file("clip")));
    d->btnCancel->click();
  };
  f->btnClipClick();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(answer.boxes.isEmpty());
  answer.onDialog = [](TFormExport* d) {
    d->edSaveFile->setText("   ");
    d->btnOK->click();
  };
  f->btnClipClick();
  answer.Await(1);
  EXPECT_EQ(answer.boxes, QStringList{Msg(60)});
  EXPECT_TRUE(f->ui.btnClip->isEnabled());
  EXPECT_TRUE(filesOf().isEmpty());

  // The source itself under any of its names, a folder, a folder that is
  // not there: refused before anything is written.
  std::string source = dir.file("A_u20200101000000_x.mp4");
  fixtures::WriteVideo(source, apptest::SmallVideo(1));
  std::string before = ReadAll(source);
  ASSERT_EQ(::link(source.c_str(), out.file("alias.mp4").c_str()), 0);
  QDir().mkpath(Q(out.file("sub.mp4")));
  for (const std::string& dest :
       {source, out.file("alias.mp4"), out.file("sub.mp4"), out.file("none/clip.mp4"), std::string("/dev/null")}) {
    answer.boxes.clear();
    EXPECT_TRUE(f->ClipTargetRefused(Q(source), Q(dest))) << dest;
    answer.Await(1);
    EXPECT_EQ(answer.boxes.size(), 1) << dest;
  }
  answer.boxes.clear();
  f->ClipFile(Q(source), Q(source), 0, 1000000, "h264");
  answer.Await(1);
  EXPECT_EQ(answer.boxes.size(), 1);
  EXPECT_EQ(ReadAll(source), before);
  EXPECT_EQ(ReadAll(out.file("alias.mp4")), before);
  EXPECT_EQ(filesOf(), QStringList({"alias.mp4", "sub.mp4"}));
  EXPECT_FALSE(f->ClipTargetRefused(Q(source), Q(out.file("clip.mp4"))));
  Close(f);
}
