#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

#include "CircularBuffer.h"
#include "FFmpeg.h"
#include "PeriphTest.h"
#include "WavePlay.h"

using periphtest::TLogCapture;
using periphtest::WaitFor;

namespace {

struct TFrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using TFramePtr = std::unique_ptr<AVFrame, TFrameDeleter>;

// A frame whose sample bytes are never zero (the n-th byte of a stream that
// starts at AFirstByte), so the sound can be told from silence.
TFramePtr SoundFrame(AVSampleFormat AFmt, int AChannels, int ARate, int ASamples, int64_t AFirstByte = 0) {
  TFramePtr f(av_frame_alloc());
  f->format = AFmt;
  av_channel_layout_default(&f->ch_layout, AChannels);
  f->sample_rate = ARate;
  f->nb_samples = ASamples;
  EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
  const int planes = av_sample_fmt_is_planar(AFmt) ? AChannels : 1;
  const int bytes = ASamples * av_get_bytes_per_sample(AFmt) * (planes == 1 ? AChannels : 1);
  for (int p = 0; p < planes; ++p)
    for (int i = 0; i < bytes; ++i) f->data[p][i] = uint8_t(1 + (AFirstByte + i) % 251);
  return f;
}

struct TCodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
std::unique_ptr<AVCodecContext, TCodecDeleter> Encoder(int ARate, int AChannels) {
  std::unique_ptr<AVCodecContext, TCodecDeleter> c(avcodec_alloc_context3(nullptr));
  c->sample_rate = ARate;
  av_channel_layout_default(&c->ch_layout, AChannels);
  return c;
}

TEST(AudioPreview, ConversionToThePreviewFormat) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  TLogCapture log(llInfo);
  TFFmpeg job;
  {
    // Already signed 16-bit stereo: passed through, without the line padding.
    ASSERT_TRUE(job.WaveOpen(44100, 2));
    auto f = SoundFrame(AV_SAMPLE_FMT_S16, 2, 44100, 700);
    ASSERT_GT(f->linesize[0], 2800);
    uint8_t* out = nullptr;
    EXPECT_EQ(job.ResampleForPreview(f.get(), &job.FAudioParam, &out), 2800);
    EXPECT_EQ(out, f->data[0]);
  }
  struct {
    int channels, previewChannels;
  } cases[] = {{3, 2}, {8, 2}, {6, 6}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    ASSERT_TRUE(job.WaveOpen(48000, c.channels));
    EXPECT_EQ(job.FDesireAudioParam.channels, c.previewChannels);
    auto f = SoundFrame(AV_SAMPLE_FMT_FLTP, c.channels, 48000, 1024);
    uint8_t* out = nullptr;
    int n = job.ResampleForPreview(f.get(), &job.FAudioParam, &out);
    EXPECT_GT(n, 0);
    EXPECT_EQ(n % (2 * c.previewChannels), 0);
    EXPECT_LE(n, 1024 * 2 * c.previewChannels);
    EXPECT_EQ(out, job.FResampledBuffer);
  }
  EXPECT_TRUE(log.Has(llInfo, "need resample 48000 Hz fltp 3 channels to 48000 Hz s16 2 channels")) << log.Dump();
}

// The read callback's backlog rule and its silence after the run.
TEST(AudioPreview, ReadKeepsTheBacklogShort) {
  TFFmpeg job;
  job.FPreviewAudio = true;
  job.FWaveBuffer->InitBuffer(TCircularBuffer::DefaultCapacity);  // as an opening preview sizes it
  std::vector<uint8_t> data(100000, 9), buf(1024);
  ASSERT_EQ(job.FWaveBuffer->Write(data.data(), int(data.size())), int(data.size()));
  for (int read = 1; read <= 7; ++read) {
    TCustomFFmpeg::WaveRead(&job, buf.data(), int(buf.size()));
    EXPECT_EQ(buf[0], 9);
    EXPECT_EQ(job.FWaveCanWrite, read);  // still a backlog: the feeder holds back
  }
  TCustomFFmpeg::WaveRead(&job, buf.data(), int(buf.size()));
  EXPECT_EQ(job.FWaveBuffer->DataSize(), 0);  // the eighth drops it
  EXPECT_EQ(job.FWaveCanWrite, 0);

  // A small rest lets the feeder write again at once.
  ASSERT_EQ(job.FWaveBuffer->Write(data.data(), 5000), 5000);
  TCustomFFmpeg::WaveRead(&job, buf.data(), int(buf.size()));
  EXPECT_EQ(job.FWaveCanWrite, 0);

  // Preview off, or the run over: silence at once, the ring untouched.
  buf.assign(buf.size(), 7);
  job.FPreviewAudio = false;
  TCustomFFmpeg::WaveRead(&job, buf.data(), int(buf.size()));
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), long(buf.size()));
  EXPECT_EQ(job.FWaveBuffer->DataSize(), 5000 - 1024);
  job.FPreviewAudio = true;
  job.FWaveBuffer->EndWriting();
  job.FWaveBuffer->Discard(100000);
  buf.assign(buf.size(), 7);
  TCustomFFmpeg::WaveRead(&job, buf.data(), int(buf.size()));  // ended and empty: no wait
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), long(buf.size()));
}

TEST(AudioPreview, NoDeviceSwitchesThePreviewOff) {
  ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  TLogCapture log(llError);
  TFFmpeg job;
  job.FPreviewAudio = true;
  auto enc = Encoder(44100, 2);
  auto f = SoundFrame(AV_SAMPLE_FMT_S16, 2, 44100, 512);
  job.PreviewAudioFrame(f.get(), enc.get());
  job.PreviewAudioFrame(f.get(), enc.get());
  EXPECT_FALSE(job.FPreviewAudio);
  EXPECT_FALSE(job.FWavePlayer->Opened());
  EXPECT_TRUE(log.Has(llError, "WaveOpen() failed: No wave audio playing devices found.")) << log.Dump();
}

// The encoded sound reaches the device in order: the disk driver captures it.
TEST(AudioPreview, TheTasksSoundIsPlayed) {
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  const std::string file = testing::TempDir() + "preview_" + std::to_string(::getpid()) + ".raw";
  ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  ::setenv("SDL_DISKAUDIODELAY", "5", 1);
  std::string sent;
  {
    TFFmpeg job;
    job.FPreviewAudio = true;
    auto enc = Encoder(8000, 1);
    for (int i = 0; i < 12; ++i) {
      // A device buffer's worth (512 samples at 8000 Hz): a read fills a
      // whole buffer before the device gets it.
      auto f = SoundFrame(AV_SAMPLE_FMT_S16, 1, 8000, 512, int64_t(sent.size()));
      sent.append(reinterpret_cast<const char*>(f->data[0]), 1024);
      job.PreviewAudioFrame(f.get(), enc.get());
      ASSERT_TRUE(job.FWavePlayer->Opened());
      EXPECT_FALSE(job.FWavePlayer->Paused());
      // The next frame once the device has taken this one.
      ASSERT_TRUE(WaitFor([&] { return job.FWaveBuffer->DataSize() == 0; }));
    }
    // Until the last bytes went through the device's buffers.
    ASSERT_TRUE(WaitFor([&] { return periphtest::PlayedSoundSize(file) >= sent.size(); }));
    job.WavePause();
    EXPECT_TRUE(job.FWavePlayer->Paused());
    // Switched off by the owner: the next frame closes the device.
    job.FPreviewAudio = false;
    auto f = SoundFrame(AV_SAMPLE_FMT_S16, 1, 8000, 512);
    job.PreviewAudioFrame(f.get(), enc.get());
    EXPECT_FALSE(job.FWavePlayer->Opened());
    job.WaveEndRun();
  }
  const std::string played = periphtest::PlayedSound(file);
  EXPECT_EQ(played, sent);
}

} // namespace

namespace {

// A device that takes sound slower than the task makes it (rate emulation
// writes every frame): the ring stops growing and the task drops sound
// instead of waiting, so a run never stalls on its preview.
TEST(AudioPreview, AFullRingNeverStopsTheTask) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  TFFmpeg job;
  job.FPreviewAudio = true;
  job.Frate_emu = 1;
  auto enc = Encoder(48000, 2);
  auto f = SoundFrame(AV_SAMPLE_FMT_S16, 2, 48000, 4096);
  for (int i = 0; i < 1400; ++i) job.PreviewAudioFrame(f.get(), enc.get());  // about 22 MiB
  EXPECT_TRUE(job.FPreviewAudio);
  EXPECT_LT(job.FWaveBuffer->Capacity(), 2 * TCircularBuffer::DefaultAutoGrowMax);
}

} // namespace
