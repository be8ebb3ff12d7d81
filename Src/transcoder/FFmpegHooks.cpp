// The job's frame hooks and previews: decoded pictures before the filters,
// pictures about to be encoded, and the preview bitmap or window of the
// output once per preview interval.
#include <cstring>
#include <memory>

#include "FFmpeg.h"
#include "Previewer.h"

namespace {

// Rows of the copies start aligned for the filters' and encoders' vector code.
constexpr int PictureAlign = 32;

TAVPicture PictureOf(const AVFrame* frame) {
  TAVPicture pic;
  for (int i = 0; i < 8; ++i) {
    pic.data[i] = frame->data[i];
    pic.linesize[i] = frame->linesize[i];
  }
  return pic;
}

} // namespace

TCustomFFmpeg::TPicturePool::~TPicturePool() {
  if (Pool && dyn::av_buffer_pool_uninit) dyn::av_buffer_pool_uninit(&Pool);
}

namespace {

// A counted buffer of at least ASize bytes; the pool is made anew (the old
// one goes once its buffers are released) when pictures grow.
AVBufferRef* PictureBuffer(TCustomFFmpeg::TPicturePool& APool, int ASize) {
  if (!APool.Pool || ASize > APool.Size) {
    if (APool.Pool) dyn::av_buffer_pool_uninit(&APool.Pool);
    APool.Size = 0;
    APool.Pool = dyn::av_buffer_pool_init(size_t(ASize), nullptr);
    if (!APool.Pool) return nullptr;
    APool.Size = ASize;
  }
  return dyn::av_buffer_pool_get(APool.Pool);
}

} // namespace

// Gives the frame a copy of its picture in a buffer of its own; the hooks
// work on that copy and the frame goes on with their pixels. False (with the
// message logged) when no copy could be made: the frame goes on unhooked.
bool TCustomFFmpeg::CopyForHooks(AVFrame* frame, TPicturePool& APool, const char* AAllocError) {
  const auto fmt = AVPixelFormat(frame->format);
  // The frame's own format and size: the copy must cover what it holds.
  const int size = dyn::av_image_get_buffer_size(fmt, frame->width, frame->height, PictureAlign);
  if (size < 0) {
    Log(llError, "avpicture_get_size() returns error.");
    return false;
  }
  AVBufferRef* buf = PictureBuffer(APool, size);
  if (!buf) {
    Log(llError, AAllocError);
    return false;
  }
  uint8_t* data[4] = {};
  int linesize[4] = {};
  if (dyn::av_image_fill_arrays(data, linesize, buf->data, fmt, frame->width, frame->height, PictureAlign) < 0) {
    dyn::av_buffer_unref(&buf);
    Log(llError, "avpicture_get_size() returns error.");
    return false;
  }
  dyn::av_image_copy(data, linesize, const_cast<const uint8_t**>(frame->data), frame->linesize, fmt, frame->width,
                     frame->height);
  for (auto& b : frame->buf) dyn::av_buffer_unref(&b);
  frame->buf[0] = buf;
  for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    frame->data[i] = i < 4 ? data[i] : nullptr;
    frame->linesize[i] = i < 4 ? linesize[i] : 0;
  }
  frame->extended_data = frame->data;
  return true;
}

void TCustomFFmpeg::pre_process_video_frame(TInputStream* ist, AVFrame* frame) {
  ++ist->frame_number;
  if (!FOnInputFrameHook && !FOnInputVideoHook) return;
  if (!CopyForHooks(frame, FInputPicturePool, "memory malloc error in pre_process_video_frame().")) return;
  const auto fmt = AVPixelFormat(frame->format);
  if (FOnInputFrameHook) {
    TAVPicture pic = PictureOf(frame);
    FOnInputFrameHook(this, ist->frame_number, &pic, fmt, frame->width, frame->height, ist->pts);
  }
  if (FOnInputVideoHook) {
    bool inBitmap = false;
    CallVideoHook(true, FInputVideoHook, frame, ist->dec_ctx, ist->frame_number, ist->pts, inBitmap);
  }
}

void TCustomFFmpeg::CallOutputHooks(AVFrame* frame, AVCodecContext* enc, int AFrameNumber, int64_t APTS,
                                    bool& APictureInBitmap) {
  APictureInBitmap = false;
  if (!FOnOutputVideoHook && !FOnOutputFrameHook) return;
  if (!CopyForHooks(frame, FOutputPicturePool, "hook buf malloc error.")) return;
  if (FOnOutputVideoHook)
    CallVideoHook(false, FOutputVideoHook.Converter, frame, enc, AFrameNumber, APTS, APictureInBitmap);
  if (FOnOutputFrameHook) {
    TAVPicture pic = PictureOf(frame);
    FOnOutputFrameHook(this, AFrameNumber, &pic, AVPixelFormat(frame->format), frame->width, frame->height, APTS);
  }
}

void TCustomFFmpeg::CallVideoHook(bool AIsInput, TFormatConverter* AConverter, AVFrame* APicture,
                                  AVCodecContext* ACodecCtx, int AFrameNumber, int64_t APTS,
                                  bool& APictureInBitmap) {
  TFFVideoHookEvent& hook = AIsInput ? FOnInputVideoHook : FOnOutputVideoHook;
  const auto fmt = AVPixelFormat(APicture->format);
  const int width = APicture->width, height = APicture->height;
  APictureInBitmap = AConverter->PictureToRGB(APicture->data, APicture->linesize, fmt, width, height, true);
  if (!APictureInBitmap) {
    Log(llError, AConverter->LastErrMsg());
    hook = nullptr;
    return;
  }
  bool update = true, stopHook = false;
  try {
    hook(this, &AConverter->Bitmap(), AFrameNumber, APTS, update, stopHook);
  } catch (const std::exception& e) {
    Log(llError, std::string("Error occurs VideoHook event: ") + e.what());
    update = false;
  }
  if (update) {
    AConverter->BitmapToRGB();
    if (AConverter->RGBPictureRef() == AConverter->RGBPicture() &&
        !AConverter->RGBToPicture(APicture->data, APicture->linesize, fmt, width, height)) {
      Log(llError, AConverter->LastErrMsg());
      stopHook = true;
    }
  } else {
    // The bitmap may hold the hook's drawing, which the picture does not.
    std::lock_guard<std::recursive_mutex> lock(FHookLock);
    if (FPostHooks != 0) APictureInBitmap = false;
  }
  if (stopHook) hook = nullptr;
}

void TCustomFFmpeg::DoPostHooks(AVFrame* APicture, AVCodecContext* AEncCtx, int AFrameNumber, int64_t APTS,
                                bool& APictureInBitmap) {
  TFormatConverter* conv = FOutputVideoHook.Converter;
  TPostHooks taken, dropped = 0;
  bool showBitmap = false;
  // Checked out while it paints: a change of the switches meanwhile cannot
  // free it under the paint.
  std::unique_ptr<TPreviewer> previewer;
  {
    std::lock_guard<std::recursive_mutex> lock(FHookLock);
    taken = FPostHooks;
    const bool bitmap = (taken & PostHook(phBitmap)) && FOnPreviewBitmap;  // wins over the window
    if (bitmap || (taken & PostHook(phPreview))) {
      // At most once per interval of the clock (not of the frames' times).
      FOutputVideoHook.preview_cur_time = dyn::av_gettime_relative();
      // 0: nothing previewed yet in this run, whatever the clock says.
      const bool due = FOutputVideoHook.preview_last_time == 0 ||
                       FOutputVideoHook.preview_cur_time - FOutputVideoHook.preview_last_time > FPreviewInterval;
      if (due) {
        FOutputVideoHook.preview_last_time = FOutputVideoHook.preview_cur_time;
        // No conversion when the output video hook left this very picture in
        // the shared converter's bitmap and the switches did not change since.
        const bool converted = (APictureInBitmap && !FPostHooksChanged) ||
                               conv->PictureToRGB(APicture->data, APicture->linesize, AVPixelFormat(APicture->format),
                                                  APicture->width, APicture->height, true);
        if (!converted) {
          Log(llError, conv->LastErrMsg());
          dropped = PostHook(bitmap ? phBitmap : phPreview);
        } else if (bitmap) {
          showBitmap = true;
        } else {
          previewer.reset(FOutputVideoHook.Previewer ? FOutputVideoHook.Previewer : new TPreviewer());
          FOutputVideoHook.Previewer = nullptr;
        }
      }
    }
    if (!showBitmap && !previewer) {
      SetPostHooks(taken & ~dropped);
      FPostHooksChanged = false;
      return;
    }
  }
  // Both deliveries reach the main thread, whose owner may change the
  // switches meanwhile: the lock is not held across them.
  // A failing preview is logged and switched off; the run goes on.
  if (showBitmap) {
    try {
      FOnPreviewBitmap(this, &conv->Bitmap(), AFrameNumber, APTS);
    } catch (const std::exception& e) {
      Log(llError, e.what());
      dropped |= PostHook(phBitmap);
    }
  }
  bool painted = false;
  if (previewer) {
    try {
      painted = previewer->PaintFrame(&conv->Bitmap(), AFrameNumber, APTS);
    } catch (const std::exception& e) {
      Log(llError, e.what());
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(FHookLock);
    const bool changed = FPostHooks != taken;
    if (previewer && !painted) dropped |= PostHook(phPreview);  // the user closed the window
    if (painted && (FPostHooks & PostHook(phPreview)) && !FOutputVideoHook.Previewer)
      FOutputVideoHook.Previewer = previewer.release();
    SetPostHooks(FPostHooks & ~dropped);
    if (!changed) FPostHooksChanged = false;
  }
  // A closed window, or a preview switched off meanwhile, goes here.
  previewer.reset();
}

void TCustomFFmpeg::ResetPreview() {
  TPreviewer* previewer = FOutputVideoHook.Previewer;
  FOutputVideoHook.Previewer = nullptr;
  delete previewer;
  FOutputVideoHook.preview_last_time = 0;
  FOutputVideoHook.preview_cur_time = 0;
}
