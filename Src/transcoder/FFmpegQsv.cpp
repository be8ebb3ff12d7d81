#include "FFmpegQsv.h"

extern "C" {
#include <libavutil/hwcontext_qsv.h>
}

namespace {

int qsv_get_buffer(AVCodecContext* s, AVFrame* frame, int flags) {
  auto* ist = static_cast<TInputStream*>(s->opaque);
  return dyn::av_hwframe_get_buffer(ist->hw_frames_ctx, frame, 0);
}

void qsv_uninit(AVCodecContext* s) {
  auto* ist = static_cast<TInputStream*>(s->opaque);
  dyn::av_buffer_unref(&ist->hw_frames_ctx);
}

} // namespace

// The job's device, from -hwaccel_device with -qsv_device as its child device.
int qsv_device_init(TInputStream* ist) {
  AVDictionary* dict = nullptr;
  int err = 0;
  const char* child = ist->qsv_device ? *ist->qsv_device : nullptr;
  if (child) err = dyn::av_dict_set(&dict, "child_device", child, 0);
  if (err >= 0) {
    err = dyn::av_hwdevice_ctx_create(ist->hw_device_ctx, AV_HWDEVICE_TYPE_QSV, ist->hwaccel_device, dict, 0);
    if (err < 0) dyn::av_log(nullptr, AV_LOG_ERROR, "Error creating a QSV device\n");
  }
  dyn::av_dict_free(&dict);
  return err;
}

int qsv_init(AVCodecContext* s) {
  auto* ist = static_cast<TInputStream*>(s->opaque);
  // Without the link into its job the stream has no device to use.
  if (!ist->hw_device_ctx) return AVERROR(EINVAL);
  if (!*ist->hw_device_ctx) {
    int ret = qsv_device_init(ist);
    if (ret < 0) return ret;
  }
  // The job's one device may have been made by another acceleration (cuvid
  // for another stream): QSV frame settings do not fit its frames.
  if (reinterpret_cast<AVHWDeviceContext*>((*ist->hw_device_ctx)->data)->type != AV_HWDEVICE_TYPE_QSV)
    return AVERROR(EINVAL);
  dyn::av_buffer_unref(&ist->hw_frames_ctx);
  ist->hw_frames_ctx = dyn::av_hwframe_ctx_alloc(*ist->hw_device_ctx);
  if (!ist->hw_frames_ctx) return AVERROR(ENOMEM);

  auto* frames_ctx = reinterpret_cast<AVHWFramesContext*>(ist->hw_frames_ctx->data);
  auto* frames_hwctx = static_cast<AVQSVFramesContext*>(frames_ctx->hwctx);
  frames_ctx->width = FFALIGN(s->coded_width, 32);
  frames_ctx->height = FFALIGN(s->coded_height, 32);
  frames_ctx->format = AV_PIX_FMT_QSV;
  frames_ctx->sw_format = s->sw_pix_fmt;
  frames_ctx->initial_pool_size = 64 + s->extra_hw_frames;
  frames_hwctx->frame_type = MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET;

  int ret = dyn::av_hwframe_ctx_init(ist->hw_frames_ctx);
  if (ret < 0) {
    dyn::av_log(nullptr, AV_LOG_ERROR, "Error initializing a QSV frame pool\n");
    return ret;
  }
  ist->hwaccel_get_buffer = qsv_get_buffer;
  ist->hwaccel_uninit = qsv_uninit;
  return 0;
}
