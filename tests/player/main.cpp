/*
 * Builds the test media on first request, makes players on SDL's dummy drivers, reads the picture
 * number drawn into generated frames, and records what a player reports to its owner. The
 * recorder's handlers all write into one shared record under its lock, while the accessor methods
 * copy or search that record under the same lock, so tests can read it while the player's events
 * are still arriving.
 */
#include <gtest/gtest.h>

#include "EngineTestMain.h"
#include "EngineUnits.h"
#include "Files.h"
#include "FixtureGen.h"
#include "MainThread.h"
#include "PlayerTest.h"
#include "Wait.h"

namespace playtest {

namespace {

// Bad-input names are written by WriteBadInput, which may base them on "av.mp4". Every other name
// starts from 160x120 at 25 fps with a group of 25, a key frame each second, and changes only what
// differs. "missing.mp4" returns its path with nothing written, and an unknown name throws.
std::string Make(const std::string& AName) {
  const std::string path = TempFile(AName);
  if (testsupport::WriteBadInput(AName, path, [] { return Fixture("av.mp4"); })) return path;
  fixtures::VideoSpec spec;
  spec.width = 160;
  spec.height = 120;
  spec.fps = 25;
  spec.gop = 25;
  if (AName == "av.mp4") {
    spec.seconds = 4;
    spec.audio = true;
    fixtures::WriteVideo(path, spec);
  } else if (AName == "v.mp4") {
    spec.seconds = 4;
    fixtures::WriteVideo(path, spec);
  } else if (AName == "long.mp4") {
    spec.seconds = 12;
    fixtures::WriteVideo(path, spec);
  } else if (AName.rfind("longav.", 0) == 0 || AName == "fragav.mp4") {
    spec.seconds = 24;
    spec.audio = true;
    spec.fragmented = AName == "fragav.mp4";
    // The container is the text after the first dot: "longav.mkv" gives "mkv", and "fragav.mp4"
    // gives "mp4" with fragmenting turned on above.
    spec.container = AName.substr(AName.find('.') + 1);
    if (spec.container == "avi") spec.codec = "mpeg4";
    fixtures::WriteVideo(path, spec);
  } else if (AName == "stall.ts") {
    spec.seconds = 20;
    spec.audio = true;
    spec.container = "ts";
    fixtures::WriteVideo(path, spec);
  } else if (AName == "360p.mp4") {
    spec.width = 640;
    spec.height = 360;
    spec.fps = 30;
    spec.gop = 30;
    spec.seconds = 12;
    spec.audio = true;
    spec.noise = 6;
    fixtures::WriteVideo(path, spec);
  } else if (AName == "a.mp4") {
    spec.seconds = 3;
    spec.video = false;
    spec.audio = true;
    fixtures::WriteVideo(path, spec);
  } else if (AName == "two.mp4") {
    spec.seconds = 2;
    spec.audio = true;
    spec.secondToneHz = 660;
    fixtures::WriteVideo(path, spec);
  } else if (AName == "twolong.mp4") {
    spec.seconds = 12;
    spec.audio = true;
    spec.secondToneHz = 660;
    fixtures::WriteVideo(path, spec);
  } else if (AName == "longgop.mp4" || AName == "longgopv.mp4") {
    spec.seconds = 12;
    spec.gop = 100;
    spec.audio = AName == "longgop.mp4";
    fixtures::WriteVideo(path, spec);
  } else if (AName == "gap.mp4") {
    spec.seconds = 30;
    spec.audio = true;
    spec.gapFrom = 10;
    spec.gapSeconds = 6;
    fixtures::WriteVideo(path, spec);
  } else if (AName == "fast.mp4") {
    spec.fps = 10;
    spec.gop = 10;
    spec.seconds = 120;
    fixtures::WriteVideo(path, spec);
  } else if (AName == "missing.mp4") {
    // names no file
  } else {
    throw std::runtime_error("unknown fixture " + AName);
  }
  return path;
}


}  // namespace

// The static TMadeFiles is built once, on the first call, with Make as its maker, and every later
// call goes to that same object.
const std::string& Fixture(const std::string& AName) { static testsupport::TMadeFiles made(Make); return made.Get(AName); }

// The condition is never true, so ServeUntil serves the main thread until its AMs cap runs out.
void Serve(int AMs) {
  testsupport::ServeUntil([] { return false; }, AMs);
}

std::unique_ptr<TFFPlayer> NewPlayer() {
  auto p = std::make_unique<TFFPlayer>();
  p->SetAudioDriver("dummy");
  p->SetVideoDriver("dummy");
  return p;
}

// Reads 16 bits, high bit first, from the luma row two lines above the bottom. A sample is 1 when
// it is brighter than 128. Bit k is taken at (2k+1)*width/32: at width 160 that is x=5 for k=0 and
// x=155 for k=15. Null frames, other formats, and frames narrower than 16 or shorter than 8 give
// -1.
int PictureIndex(const AVFrame* f) {
  if (!f || f->format != AV_PIX_FMT_YUV420P || f->width < 16 || f->height < 8) return -1;
  const int y = f->height - 2;
  const uint8_t* row = f->data[0] + std::ptrdiff_t(y) * f->linesize[0];
  int n = 0;
  for (int k = 0; k < 16; k++) {
    const int x = (2 * k + 1) * f->width / 32;
    n = (n << 1) | (row[x] > 128 ? 1 : 0);
  }
  return n;
}

// Each handler captures the shared record r, not this, so an event that arrives after the recorder
// is gone still writes into live memory. Any handler called off the main thread sets OffMain.
TRecorder::TRecorder(TFFPlayer& APlayer, bool ATrackPictures) {
  std::shared_ptr<TRecord> r = S;
  APlayer.OnState = [r](TObject*, TPlayState s) {
    if (!IsMainThread()) r->OffMain = true;
    std::lock_guard<std::mutex> lk(r->Lock);
    r->States.push_back(s);
  };
  APlayer.OnPosition = [r](TObject*, int64_t pts) {
    if (!IsMainThread()) r->OffMain = true;
    std::lock_guard<std::mutex> lk(r->Lock);
    r->Positions.push_back(pts);
  };
  APlayer.OnFileOpen = [r](TObject*, int64_t d, int w, int h, int&, int&) {
    if (!IsMainThread()) r->OffMain = true;
    r->Duration = d;
    r->Width = w;
    r->Height = h;
    r->Opens++;
  };
  APlayer.OnOpenFailed = [r](TObject*) {
    if (!IsMainThread()) r->OffMain = true;
    r->Fails++;
  };
  if (ATrackPictures) {
    TFFPlayer* player = &APlayer;
    APlayer.OnVideoRender = [r, player](TObject*) {
      const int64_t presented = player->PicturesPresented();
      // The player's presented-picture count tells a new picture from a repaint, so each picture
      // is recorded once.
      if (presented == r->LastPresented) return;  // a redraw of the same picture
      r->LastPresented = presented;
      AVFrame* f = dyn::av_frame_alloc();
      // The frame is freed whether or not a current picture could be copied into it.
      if (player->CurrentAVFrame(f)) {
        const int index = PictureIndex(f);
        std::lock_guard<std::mutex> lk(r->Lock);
        r->Shown.push_back(index);
        r->ShownTimes.push_back(std::chrono::steady_clock::now());
      }
      dyn::av_frame_free(&f);
    };
  }
}

std::vector<TPlayState> TRecorder::States() {
  std::lock_guard<std::mutex> lk(S->Lock);
  return S->States;
}

std::vector<int64_t> TRecorder::Positions() {
  std::lock_guard<std::mutex> lk(S->Lock);
  return S->Positions;
}

std::vector<int> TRecorder::Shown() {
  std::lock_guard<std::mutex> lk(S->Lock);
  return S->Shown;
}

void TRecorder::MarkShown() {
  std::lock_guard<std::mutex> lk(S->Lock);
  S->Shown.push_back(-1);
  S->ShownTimes.push_back(std::chrono::steady_clock::now());
}

std::optional<std::chrono::steady_clock::time_point> TRecorder::ShownAt(int APicture) {
  std::lock_guard<std::mutex> lk(S->Lock);
  // The search starts just after the last separator. For Shown {3,-1,5,7} the separator is at
  // index 1, rend()-mark is 2, and the search begins at 5. With no separator, mark is rend(), the
  // offset is 0, and the whole list is searched.
  const auto mark = std::find(S->Shown.rbegin(), S->Shown.rend(), -1);
  const auto from = S->Shown.begin() + (S->Shown.rend() - mark);
  const auto it = std::find(from, S->Shown.end(), APicture);
  if (it == S->Shown.end()) return std::nullopt;
  return S->ShownTimes[size_t(it - S->Shown.begin())];
}

int TRecorder::CountState(TPlayState AState) {
  std::lock_guard<std::mutex> lk(S->Lock);
  int n = 0;
  for (TPlayState st : S->States) n += st == AState;
  return n;
}

}  // namespace playtest

// The callback passed to RunEngineTests loads the SoundTouch library.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The tempo stage when it is there.
  return testsupport::RunEngineTests(PlayerLibraries, "player", [] { LibraryLoader->Load(libSoundTouch); });
}
