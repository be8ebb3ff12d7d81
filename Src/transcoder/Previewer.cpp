#include "Previewer.h"

#include "Bitmap.h"
#include "FFUtils.h"
#include "MyUtils.h"

TPreviewer::TPreviewer() : FClosed(std::make_shared<std::atomic<bool>>(false)) {}

TPreviewer::~TPreviewer() {
  if (!FForm) return;
  try {
    CallInMainThread([this] {
      auto form = std::move(FForm);
      form.reset();
    });
  } catch (...) {
    // Never thrown by the window's destructor; a failed hand-over must not
    // leave the job's clean-up by an exception.
  }
}

bool TPreviewer::PaintFrame(platform::TBitmap* ABitmap, int AFrameNumber, int64_t APTS) {
  if (!FClosed->load()) {
    FBitmap = ABitmap;
    FFrameNumber = AFrameNumber;
    FPTS = APTS;
    CallInMainThread([this] { Paint(); });
  }
  return !FClosed->load();
}

void TPreviewer::Paint() {
  if (FClosed->load() || !FBitmap) return;
  if (!FForm) {
    std::weak_ptr<std::atomic<bool>> closed = FClosed;
    FForm = platform::CreatePreviewWindow([closed] {
      if (auto c = closed.lock()) c->store(true);
    });
    if (!FForm) {
      // No window service (an engine without a desktop): nothing to show.
      FClosed->store(true);
      return;
    }
  }
  FForm->Paint(*FBitmap, TimeStampToStr(FPTS));
}
