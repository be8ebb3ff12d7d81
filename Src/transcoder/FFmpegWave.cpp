// The job's sound preview: encoded audio converted to signed 16-bit samples,
// passed through the job's byte ring to the wave player's queue thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "CircularBuffer.h"
#include "FFmpeg.h"
#include "WavePlay.h"

namespace {

// A read that leaves this much waiting stops the feeder from adding more.
constexpr intptr_t BacklogBytes = 8192;
// Reads in a row with a backlog after which the backlog is dropped.
constexpr int BacklogReads = 8;

// FWaveCanWrite is shared by the job's thread and the queue thread.
std::atomic_ref<int> CanWrite(int& AField) { return std::atomic_ref<int>(AField); }

// The channel counts TWavePlayer::Open accepts; WaveOpen previews any other count in stereo, and
// the resampler does the downmix.
bool PreviewChannels(int AChannels) { return AChannels == 1 || AChannels == 2 || AChannels == 4 || AChannels == 6; }

} // namespace

// Owns the job's ring and player; the destructor frees both and sets the job's pointers back to
// null, which the null checks in WaveEndRun, WavePause and WaveResume rely on.
TCustomFFmpeg::TWaveOwner::TWaveOwner(TCustomFFmpeg& AJob) : Job(AJob) {
  // Empty until a preview opens: a job without one holds no megabyte of ring.
  Job.FWaveBuffer = new TCircularBuffer(0);
  // The job's thread never waits for the preview: a full ring drops sound.
  Job.FWaveBuffer->SetWaitForSpace(false);
  Job.FWaveBuffer->SetWaitForData(false);
  Job.FWavePlayer = new TWavePlayer();
}

TCustomFFmpeg::TWaveOwner::~TWaveOwner() {
  if (Job.FWaveBuffer) Job.FWaveBuffer->EndWriting();  // a read in progress ends with silence
  // The player goes first: its destructor closes the device and joins the queue thread, so no
  // WaveRead still uses the ring deleted below.
  delete Job.FWavePlayer;
  Job.FWavePlayer = nullptr;
  delete Job.FWaveBuffer;
  Job.FWaveBuffer = nullptr;
}

// Sets the source parameters to values no frame has (-1, no format), so the next
// ResampleForPreview sees a change and builds a new resampler for the new target.
bool TCustomFFmpeg::WaveOpen(int ASampleRate, int AChannels) {
  dyn::swr_free(&FAudioParam.swr_ctx);
  FAudioParam.freq = -1;
  FAudioParam.channels = -1;
  FAudioParam.fmt = AV_SAMPLE_FMT_NONE;
  dyn::av_channel_layout_uninit(&FAudioParam.channel_layout);

  // For example, a 5-channel encoder is previewed with 2 channels, as signed 16-bit samples at the
  // encoder's own rate.
  FDesireAudioParam.channels = PreviewChannels(AChannels) ? AChannels : 2;
  FDesireAudioParam.freq = ASampleRate;
  FDesireAudioParam.fmt = AV_SAMPLE_FMT_S16;
  dyn::av_channel_layout_uninit(&FDesireAudioParam.channel_layout);

  TFF_AudioSpec want, have;
  want.freq = FDesireAudioParam.freq;
  want.format = WaveFormatS16LSB;
  want.channels = uint8_t(FDesireAudioParam.channels);
  want.silence = 0;
  want.samples = 0;  // the player chooses
  // Called from the player's queue thread (TWavePlayer::Refill), not from the device.
  want.callback = &TCustomFFmpeg::WaveRead;
  want.userdata = this;
  if (FWavePlayer->Open(want, have)) return true;
  Log(llError, "WaveOpen() failed: " + FWavePlayer->LastErrMsg());
  return false;
}

// Fills all len bytes, polling the ring every 10 ms while it is empty. Afterwards it updates
// FWaveCanWrite, the count of reads in a row that left at least BacklogBytes waiting.
// PreviewAudioFrame writes only while that count is 0. Example: if each read leaves 20000 bytes,
// reads 1 to 7 block the feeder and read 8 drops the backlog and lets it write again.
void TCustomFFmpeg::WaveRead(void* userdata, uint8_t* stream, int len) {
  auto* self = static_cast<TCustomFFmpeg*>(userdata);
  TCircularBuffer* ring = self->FWaveBuffer;
  int pos = 0;
  while (pos < len) {
    intptr_t waiting = ring->DataSize();
    // An ended ring with nothing left is the end of the run as well.
    if (self->FFinished || self->FTerminated || self->FBroken || !self->FPreviewAudio ||
        (waiting == 0 && ring->EndOfWriting())) {
      std::memset(stream + pos, 0, size_t(len - pos));
      break;
    }
    if (waiting > 0) {
      // Read may return less than asked, or nothing; the loop then checks the state again.
      int n = ring->Read(stream + pos, int(std::min<intptr_t>(len - pos, waiting)));
      if (n > 0) pos += n;
    } else {
      // An empty ring always lets the feeder write.
      CanWrite(self->FWaveCanWrite) = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (++CanWrite(self->FWaveCanWrite) >= BacklogReads) {
    ring->Discard(int(std::min<intptr_t>(ring->DataSize(), INT32_MAX)));
    CanWrite(self->FWaveCanWrite) = 0;
  } else if (ring->DataSize() < BacklogBytes) {
    CanWrite(self->FWaveCanWrite) = 0;
  }
}

// Returns the byte count of interleaved preview samples and points *AOut at them. They are either
// the frame's own data or FResampledBuffer, which the next call reuses. ASource caches the last
// source format; a change frees its resampler, which is rebuilt below.
int TCustomFFmpeg::ResampleForPreview(AVFrame* frame, TAudioParam* ASource, uint8_t** AOut) {
  AVChannelLayout layout = {};
  // An unspecified layout, or no channels, falls back to the default layout for the channel count.
  if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && frame->ch_layout.nb_channels > 0)
    dyn::av_channel_layout_copy(&layout, &frame->ch_layout);
  else
    dyn::av_channel_layout_default(&layout, frame->ch_layout.nb_channels);
  const int channels = layout.nb_channels;
  const auto fmt = AVSampleFormat(frame->format);

  if (dyn::av_channel_layout_compare(&layout, &ASource->channel_layout) != 0 || channels != ASource->channels ||
      frame->sample_rate != ASource->freq || fmt != ASource->fmt) {
    dyn::swr_free(&ASource->swr_ctx);
    dyn::av_channel_layout_uninit(&ASource->channel_layout);
    dyn::av_channel_layout_copy(&ASource->channel_layout, &layout);
    ASource->channels = channels;
    ASource->freq = frame->sample_rate;
    ASource->fmt = fmt;
  }
  dyn::av_channel_layout_uninit(&layout);

  TAudioParam& target = FDesireAudioParam;
  // WaveOpen clears the target layout, so it is rebuilt here from the channel count.
  if (target.channel_layout.nb_channels == 0) dyn::av_channel_layout_default(&target.channel_layout, target.channels);

  if (dyn::av_channel_layout_compare(&ASource->channel_layout, &target.channel_layout) == 0 &&
      ASource->channels == target.channels && ASource->freq == target.freq && ASource->fmt == target.fmt) {
    // Already the preview's format. The frame's line size may hold padding:
    // only the samples are played.
    *AOut = frame->data[0];
    // Example: 1024 stereo S16 samples give 1024 * 2 * 2 = 4096 bytes.
    return frame->nb_samples * target.channels * dyn::av_get_bytes_per_sample(target.fmt);
  }

  const char* srcFmtName = dyn::av_get_sample_fmt_name(fmt);
  const char* dstFmtName = dyn::av_get_sample_fmt_name(target.fmt);
  if (!ASource->swr_ctx) {
    int err = dyn::swr_alloc_set_opts2(&ASource->swr_ctx, &target.channel_layout, target.fmt, target.freq,
                                       &ASource->channel_layout, ASource->fmt, ASource->freq, 0, nullptr);
    if (err < 0 || !ASource->swr_ctx || dyn::swr_init(ASource->swr_ctx) < 0) {
      Log(llFatal, "swr_init() failed");
      dyn::swr_free(&ASource->swr_ctx);
    }
    // The context is null again after a failure, so each later frame tries to build it anew.
    if (!ASource->swr_ctx) {
      LogFmt(llError, "Can not resample %d Hz %s %d channels to %d Hz %s %d channels", frame->sample_rate,
             srcFmtName ? srcFmtName : "none", channels, target.freq, dstFmtName ? dstFmtName : "none",
             target.channels);
      return -1;
    }
    LogFmt(llInfo, "need resample %d Hz %s %d channels to %d Hz %s %d channels", frame->sample_rate,
           srcFmtName ? srcFmtName : "none", channels, target.freq, dstFmtName ? dstFmtName : "none",
           target.channels);
  }

  if (frame->sample_rate <= 0) return -1;
  // Example: 1024 samples from 44100 Hz to 48000 Hz give 1024 * 48000 / 44100 = 1114, plus 256
  // spare, so 1370 samples.
  const int out_count = int(int64_t(frame->nb_samples) * target.freq / frame->sample_rate + 256);
  const int out_size = dyn::av_samples_get_buffer_size(nullptr, target.channels, out_count, target.fmt, 0);
  if (out_size < 0) return out_size;
  dyn::av_fast_malloc(&FResampledBuffer, reinterpret_cast<unsigned int*>(&FResampledSize), size_t(out_size));
  if (!FResampledBuffer) {
    Log(llError, "av_fast_malloc() failed");
    return AVERROR(ENOMEM);
  }
  uint8_t* out = FResampledBuffer;
  int len2 = dyn::swr_convert(ASource->swr_ctx, &out, out_count, const_cast<const uint8_t**>(frame->extended_data),
                              frame->nb_samples);
  if (len2 < 0) {
    Log(llError, print_error("swr_convert() failed", len2));
    return len2;
  }
  // A full output means the spare room ran out. The context is initialised again; if that fails it
  // is freed and the next frame builds a new one.
  if (len2 == out_count) {
    Log(llError, "warning: audio buffer is probably too small");
    if (dyn::swr_init(ASource->swr_ctx) < 0) dyn::swr_free(&ASource->swr_ctx);
  }
  *AOut = FResampledBuffer;
  return len2 * target.channels * dyn::av_get_bytes_per_sample(target.fmt);
}

// Called for each encoded audio frame. Turning the preview off closes the player and empties the
// ring. The first frame with the preview on sizes the ring and opens the device. A failed open or
// resample turns the preview off for the rest of the run.
void TCustomFFmpeg::PreviewAudioFrame(AVFrame* frame, AVCodecContext* enc) {
  if (!FPreviewAudio) {
    if (FWavePlayer->Opened()) {
      FWavePlayer->Close();
      FWaveBuffer->Reset();
    }
    return;
  }
  if (!FWavePlayer->Opened()) {
    FWaveBuffer->InitBuffer(TCircularBuffer::DefaultCapacity);
    if (!WaveOpen(enc->sample_rate, enc->ch_layout.nb_channels)) FPreviewAudio = false;
    CanWrite(FWaveCanWrite) = 0;
  }
  if (!FWavePlayer->Opened()) return;
  uint8_t* data = nullptr;
  int size = ResampleForPreview(frame, &FAudioParam, &data);
  if (size < 0) {
    FPreviewAudio = false;
    FWavePlayer->Close();
    FWaveBuffer->Reset();
    return;
  }
  // When Frate_emu is 1, every frame is written whatever the backlog; a full ring then drops
  // sound.
  if (CanWrite(FWaveCanWrite) == 0 || Frate_emu == 1) {
    FWaveBuffer->Write(data, size);
    // This also resumes a device paused by WavePause.
    if (FWavePlayer->Paused()) FWavePlayer->Resume();
  }
}

// Ending the ring first lets a WaveRead that is polling an empty ring return with silence.
void TCustomFFmpeg::WaveEndRun() {
  if (FWaveBuffer) FWaveBuffer->EndWriting();
  if (FWavePlayer) FWavePlayer->Close();
}

// The player pointer is null once TWaveOwner has been destroyed.
void TCustomFFmpeg::WavePause() {
  if (FWavePlayer) FWavePlayer->Pause();
}

void TCustomFFmpeg::WaveResume() {
  if (FWavePlayer) FWavePlayer->Resume();
}
