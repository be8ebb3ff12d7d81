// The encoder's road from the window: the GPS text track of a video
// extracted and drawn, and clips exported, locked or not, with their sound
// and GPS track; a failed task is never reported as done.
#include "GpsWindowTest.h"

#include "FFDecode.h"
#include "FFEncode.h"
#include "FFPlay.h"
#include "ThumbList.h"

#include <csignal>
#include <sys/resource.h>

// Sets the codec text and lock flag that the tests below hand to ClipFile through the window; each
// test calls it before ClipFile, with 1 for a locked clip and 0 for a plain one.
class TClipTestAccess {
public:
  static void Choose(TFormMain& f, const QString& videoCodec, int lock) {
    f.sCurVideoCodec = videoCodec;
    f.nCurEncrypt = lock;
  }
};

using namespace gpstest;

namespace {

// A 3-second video with sound and items GPS sentences spread evenly over it: 6 items give a 0.5 s
// interval, 30 give 0.1 s. Point i lies at latitude 22.5 + i * 0.001 and longitude 114.0 + i *
// 0.001, so point 5 is at 22.505.
fixtures::VideoSpec GpsVideo(int items) {
  fixtures::VideoSpec spec = apptest::SmallVideo(3);
  spec.seconds = 3.0;
  spec.audio = true;
  spec.gpsInterval = 3.0 / items;
  for (int i = 0; i < items; ++i)
    spec.gpsSentences.push_back(fixtures::VideoGpsItem(22.5 + i * 0.001, 114.0 + i * 0.001));
  return spec;
}

// ok stays false when the decoder refuses the file; the other fields then keep these defaults
// (duration -1, no streams, empty codec).
struct TFacts {
  bool ok = false;
  int64_t duration = -1;
  bool audio = false, subtitle = false;
  std::string vcodec;
};

// Reads the streams with TFFDecoder: audio and subtitle are ORed over all streams, and the codec
// of the last video stream found is the one kept.
TFacts FactsOf(const std::string& file) {
  TFacts facts;
  TFFDecoder d;
  if (!d.LoadFile(file)) return facts;
  facts.ok = true;
  facts.duration = d.FileStreamInfo().Duration;
  for (int i = 0; i < d.StreamCount(); ++i) {
    if (d.IsVideoStream(i)) facts.vcodec = d.GetVideoStreamInfos(i).CodecName;
    facts.audio |= d.IsAudioStream(i);
    facts.subtitle |= d.IsSubtitleStream(i);
  }
  return facts;
}

}  // namespace

TEST_F(GpsWindow, GpsTextTrackOfTheVideoIsExtractedAndDrawn) {
  auto f = Open();
  auto* web = f->ui.WebBrowser1;
  std::string video = dir.file("A_u20200101000000_gps.mp4");
  fixtures::WriteVideo(video, GpsVideo(6));
  // A sub.txt left in the folder must not survive: the extraction overwrites it and then deletes
  // it.
  WriteAll(dir.file("sub.txt"), "left over from an earlier run");
  f->LoadTrackOf(Q(video), true);
  ASSERT_EQ(GpsTrackCount, 6);
  // The track times its items 100 ms apart whatever the video's interval, so item 5 is at 500.
  EXPECT_EQ(GpsTrack[5].Time, 500);
  EXPECT_NEAR(GpsTrack[5].Lat, 22.505, 1e-9);
  EXPECT_FALSE(QFileInfo::exists(Q(dir.file("sub.txt"))));
  Settle(web);
  // Six points drawn give six inner brackets plus the outer one of the line, seven in all.
  EXPECT_EQ(State(web, "line").count(QLatin1Char('[')), 7);
  std::string log = DailyLog();
  EXPECT_NE(log.find(video + " get gps file," + dir.file("sub.txt") + "\r\n"), std::string::npos);
  EXPECT_NE(log.find(" GPS position len=6\r\n"), std::string::npos);

  // A video without a text track: no file, an empty track, logged.
  std::string plain = dir.file("A_u20200101000000_plain.mp4");
  // A video with no GPS text track, loaded after the one with a track.
  fixtures::WriteVideo(plain, apptest::SmallVideo(4));
  f->LoadTrackOf(Q(plain), true);
  EXPECT_EQ(GpsTrackCount, 0);
  EXPECT_FALSE(QFileInfo::exists(Q(dir.file("sub.txt"))));
  EXPECT_NE(DailyLog().find(plain + " can not GPS from video\r\n"), std::string::npos);
  Close(f);
}

TEST_F(GpsWindow, ClipsAreExportedCopiedLockedOrPlain) {
  auto f = Open();
  TModalAnswer boxes;
  std::string source = dir.file("A_u20200101000000_src.mp4");
  fixtures::WriteVideo(source, GpsVideo(6));
  std::string sourceBytes = ReadAll(source);
  TFacts src = FactsOf(source);
  ASSERT_TRUE(src.ok);
  // Locked first, then plain, on the same source; the source's bytes are checked unchanged after
  // both.
  for (int lock : {1, 0}) {
    boxes.boxes.clear();
    ExportFileName = Q(dir.file(lock ? "locked.mp4" : "plain.mp4"));
    TClipTestAccess::Choose(*f, QString::fromStdString(src.vcodec), lock);
    // The clip runs from 0.5 s to 2.0 s, both in microseconds.
    f->ClipFile(Q(source), ExportFileName, 500000, 2000000, "h264");
    boxes.Await(1);
    EXPECT_EQ(boxes.boxes, QStringList{Msg(37)}) << lock;
    std::string clip = ExportFileName.toStdString();
    std::string bytes = ReadAll(clip);
    ASSERT_GT(bytes.size(), 256u);
    if (lock) {
      EXPECT_EQ(FileLockState(ExportFileName), TLockState::Locked);
      bool wasLocked = false;
      TUserFiles::Locks().DecVideoFile(ExportFileName, wasLocked);
      ASSERT_TRUE(wasLocked);
      std::string plain = ReadAll(clip);
      // Locking changes only the first 256 bytes, each XORed with the 8-byte key taken in turn
      // (byte 9 with key byte 1); DecVideoFile undoes it in place.
      for (size_t i = 0; i < 256; ++i) EXPECT_EQ(uint8_t(plain[i]), uint8_t(bytes[i]) ^ DefaultLockKey[i % 8]) << i;
      EXPECT_EQ(plain.substr(256), bytes.substr(256));
    } else {
      EXPECT_EQ(FileLockState(ExportFileName), TLockState::Plain);
    }
    TFacts c = FactsOf(clip);
    ASSERT_TRUE(c.ok) << lock;
    // A stream copy keeps the source's codec.
    EXPECT_EQ(c.vcodec, src.vcodec);
    EXPECT_TRUE(c.audio);
    EXPECT_TRUE(c.subtitle);
    // A copied clip starts on a key frame, so 1.5 s may come out anywhere between 1.0 s and 2.1 s.
    EXPECT_GE(c.duration, 1000000);
    EXPECT_LE(c.duration, 2100000);
  }
  EXPECT_EQ(ReadAll(source), sourceBytes);
  Close(f);
}

TEST_F(GpsWindow, FailedExportIsReportedAndNeverLocked) {
  auto f = Open();
  TModalAnswer boxes;
  // A source that is no video: the task is refused before it runs.
  std::string bad = dir.file("bad.mp4");
  // 4096 bytes of 'x', which no demuxer takes for a video.
  WriteAll(bad, std::string(4096, 'x'));
  ExportFileName = Q(dir.file("out.mp4"));
  TClipTestAccess::Choose(*f, "h264", 1);
  f->ClipFile(Q(bad), ExportFileName, 0, 1000000, "h264");
  boxes.Await(1);
  ASSERT_EQ(boxes.boxes.size(), 1);
  EXPECT_TRUE(boxes.boxes[0].startsWith("The export failed: ")) << boxes.boxes[0].toStdString();
  EXPECT_FALSE(QFileInfo::exists(ExportFileName));
  Close(f);
}

// The clip is refused part-way through by the file size limit rather than by a bad source.
TEST_F(GpsWindow, ExportThatFailsWhileRunningIsReportedAndNotLocked) {
  auto f = Open();
  TModalAnswer boxes;
  std::string source = dir.file("A_u20200101000000_src.mp4");
  fixtures::WriteVideo(source, GpsVideo(6));
  ExportFileName = Q(dir.file("cut.mp4"));
  TClipTestAccess::Choose(*f, QString::fromStdString(FactsOf(source).vcodec), 1);
  // Files of this process may not grow past 8 KB while the clip is written:
  // the run fails part-way, after its header is on disk.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
  // process.
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  f->ClipFile(Q(source), ExportFileName, 0, 3000000, "h264");
  boxes.Await(1);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  ASSERT_EQ(boxes.boxes.size(), 1);
  EXPECT_TRUE(boxes.boxes[0].startsWith("The export failed: ")) << boxes.boxes[0].toStdString();
  // The part written, never locked, is removed: the export created it.
  EXPECT_FALSE(QFileInfo::exists(ExportFileName));
  Close(f);
}

TEST_F(GpsWindow, ReencodedClipsAreExportedWithTheirSoundAndTrack) {
  // Re-encoding needs an HEVC encoder in the loaded libraries; without one the test is skipped,
  // not failed.
  if (fixtures::EncoderFor("hevc").empty()) GTEST_SKIP() << "no HEVC encoder in these libraries";
  auto f = Open();
  TModalAnswer boxes;
  std::string source = dir.file("A_u20200101000000_src.mp4");
  fixtures::WriteVideo(source, GpsVideo(6));
  TFacts src = FactsOf(source);
  for (int lock : {1, 0}) {
    boxes.boxes.clear();
    ExportFileName = Q(dir.file(lock ? "hevc-locked.mp4" : "hevc-plain.mp4"));
    TClipTestAccess::Choose(*f, QString::fromStdString(src.vcodec), lock);
    f->ClipFile(Q(source), ExportFileName, 500000, 2000000, "hevc");
    boxes.Await(1);
    EXPECT_EQ(boxes.boxes, QStringList{Msg(37)}) << lock;
    EXPECT_EQ(FileLockState(ExportFileName), lock ? TLockState::Locked : TLockState::Plain);
    bool wasLocked = false;
    TUserFiles::Locks().DecVideoFile(ExportFileName, wasLocked);
    // Only the locked clip reports wasLocked; DecVideoFile on the plain one leaves it unchanged.
    EXPECT_EQ(wasLocked, lock == 1);
    TFacts c = FactsOf(ExportFileName.toStdString());
    ASSERT_TRUE(c.ok) << lock;
    // Only the first four letters are compared, so any codec name that begins with hevc passes.
    EXPECT_EQ(c.vcodec.substr(0, 4), "hevc");
    EXPECT_TRUE(c.audio);
    EXPECT_TRUE(c.subtitle);
    // A re-encode cuts where asked, so the bounds stay close to 1.5 s.
    EXPECT_GE(c.duration, 1400000);
    EXPECT_LE(c.duration, 1600000);
  }
  Close(f);
}

TEST_F(GpsWindow, PlaybackMovesTheMarkerAndTheButtonsExportTheMarkedRange) {
  auto f = Open();
  auto* web = f->ui.WebBrowser1;
  fixtures::VideoSpec spec = GpsVideo(30);  // one item per 100 ms, as the track counts them
  std::string video = dir.file(fixtures::RecorderName("DEV01", "U1", "20200101000000", "gps"));
  fixtures::WriteVideo(video, spec);
  f->wmdropfiles({Q(video)});
  ASSERT_EQ(f->ui.VideoFileList->ImageCount(), 1);
  f->ui.VideoFileList->SetSelectedImage(0);
  f->VideoFileListDblClick();
  // Status 1 of the first cell is taken as the file being open and playing.
  ASSERT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1; }, 60000));
  f->LoadTrackOf(Q(video), f->ItemRec(0)->bHasSubTitle);
  ASSERT_EQ(GpsTrackCount, 30);
  // The clock moves the marker as the file plays.
  ASSERT_TRUE(WaitFor([&] { return f->CurGpsPoint() >= 10; }, 60000));
  // The play button on a playing file pauses it, so the wait below is for Paused.
  f->btnPlayClick();
  ASSERT_TRUE(WaitFor([&] { return Cells[0].Player->Paused(); }, 60000));
  // A paused player's position is its picture: wait for the last one in
  // flight to have been shown.
  int64_t pos = -1;
  int same = 0;
  // The position must read the same on 25 polls in a row; a single equal pair could still fall
  // between two frames in flight.
  ASSERT_TRUE(WaitFor([&] {
    int64_t before = pos;
    pos = f->MainPlayPosition();
    same = pos == before ? same + 1 : 0;
    return same >= 25;
  }, 60000));
  // A tick after the wait makes the marker follow the settled position: pos is in microseconds,
  // and the track is searched in milliseconds.
  f->GpsClockTick();
  EXPECT_EQ(f->CurGpsPoint(), FindTrackPoint(pos / 1000));
  Settle(web);
  EXPECT_EQ(State(web, "marker"), Pair(f->CurGpsPoint()));
  f->ui.btnGotoFrom->click();
  EXPECT_EQ(f->ui.edFrom->text(), TFormMain::DurationToStr1(pos));

  // The export button with the file open: the clip takes the source's
  // extension whatever was typed, shown in the dialog before a second OK
  // writes it, and is locked as the dialog chose.
  f->ui.edFrom->setText("00:00.500");
  f->ui.edTo->setText("00:02.000");
  TModalAnswer answer;
  answer.onDialog = [&](TFormExport* d) {
    EXPECT_TRUE(d->rbH264->isChecked());
    // A name with .avi is typed; the first OK swaps in the source's .mp4 and keeps the dialog
    // open, and the second OK writes the clip.
    d->edSaveFile->setText(Q(dir.file("clip.avi")));
    d->btnOK->click();
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->edSaveFile->text(), Q(dir.file("clip.mp4")));
    d->btnOK->click();
  };
  f->ui.btnClip->click();
  answer.Await(1);
  EXPECT_EQ(answer.boxes, QStringList{Msg(37)});
  EXPECT_EQ(ExportFileName, Q(dir.file("clip.mp4")));
  // The typed .avi name must never reach the disk.
  EXPECT_FALSE(QFileInfo::exists(Q(dir.file("clip.avi"))));
  EXPECT_EQ(FileLockState(ExportFileName), TLockState::Locked);
  EXPECT_TRUE(f->ui.btnClip->isEnabled());
  Close(f);
}
