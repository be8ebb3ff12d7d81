/*
 * Sets up CUDA hardware decoding for one input stream, which reaches cuvid_init through the codec
 * context's opaque pointer. On first use cuvid_init creates the job's CUDA device through
 * cuvid_device_init. It then builds a fresh CUDA frame pool matching the decoder's software pixel
 * format, width and height. Only after that succeeds does it install cuvid_uninit, which releases
 * the pool again.
 */
#include "FFmpegCuvid.h"

namespace {

// Only the stream's frames pool is released; the device context stays with whoever holds
// hw_device_ctx.
void cuvid_uninit(AVCodecContext* avctx) {
  auto* ist = static_cast<TInputStream*>(avctx->opaque);
  dyn::av_buffer_unref(&ist->hw_frames_ctx);
}

} // namespace

int cuvid_device_init(TInputStream* ist) {
  int ret = dyn::av_hwdevice_ctx_create(ist->hw_device_ctx, AV_HWDEVICE_TYPE_CUDA, ist->hwaccel_device, nullptr, 0);
  if (ret < 0) dyn::av_log(ist->dec_ctx, AV_LOG_ERROR, "Error creating a CUDA device\n");
  return ret;
}

int cuvid_init(AVCodecContext* avctx) {
  auto* ist = static_cast<TInputStream*>(avctx->opaque);
  dyn::av_log(avctx, AV_LOG_VERBOSE, "Initializing cuvid hwaccel\n");
  // Without the link into its job the stream has no device to use.
  if (!ist->hw_device_ctx) return AVERROR(EINVAL);
  if (!*ist->hw_device_ctx) {
    int ret = cuvid_device_init(ist);
    if (ret < 0) return ret;
  }
  // A pool left by an earlier init of the same stream is dropped before the new one replaces it.
  dyn::av_buffer_unref(&ist->hw_frames_ctx);
  ist->hw_frames_ctx = dyn::av_hwframe_ctx_alloc(*ist->hw_device_ctx);
  if (!ist->hw_frames_ctx) {
    dyn::av_log(avctx, AV_LOG_ERROR, "Error creating a CUDA frames context\n");
    return AVERROR(ENOMEM);
  }
  auto* frames_ctx = reinterpret_cast<AVHWFramesContext*>(ist->hw_frames_ctx->data);
  frames_ctx->format = AV_PIX_FMT_CUDA;
  frames_ctx->sw_format = avctx->sw_pix_fmt;
  frames_ctx->width = avctx->width;
  frames_ctx->height = avctx->height;
  dyn::av_log(avctx, AV_LOG_DEBUG, "Initializing CUDA frames context: sw_format = %s, width = %d, height = %d\n",
              dyn::av_get_pix_fmt_name(frames_ctx->sw_format), frames_ctx->width, frames_ctx->height);
  int ret = dyn::av_hwframe_ctx_init(ist->hw_frames_ctx);
  if (ret < 0) {
    dyn::av_log(avctx, AV_LOG_ERROR, "Error initializing a CUDA frame pool\n");
    return ret;
  }
  ist->hwaccel_uninit = cuvid_uninit;
  return 0;
}
