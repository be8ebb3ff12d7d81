#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "FFmpegCuvid.h"
#include "FFmpegHW.h"
#include "FFmpegQsv.h"
#include "PeriphTest.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

using periphtest::TLogCapture;

namespace {

bool VulkanDevice() {
  static const bool available = [] {
    AVBufferRef* ref = nullptr;
    int err = av_hwdevice_ctx_create(&ref, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0);
    av_buffer_unref(&ref);
    return err >= 0;
  }();
  return available;
}
#define REQUIRE_VULKAN()                                                                                   \
  if (!VulkanDevice()) GTEST_SKIP() << "libavutil cannot create a Vulkan device here (no Vulkan driver; " \
                                       "scripts/setup.sh installs the software one)"

// A decoder stream as a job sets it up: its context's opaque is the record,
// and the record links back to the job's device and -qsv_device.
struct TStream {
  AVStream st{};
  TInputStream ist{};
  AVBufferRef* jobDevice = nullptr;
  char* qsvDevice = nullptr;

  explicit TStream(AVCodecID AId = AV_CODEC_ID_H264, THWAccelID AHWAccel = HWACCEL_NONE) {
    ist.st = &st;
    ist.avdec = avcodec_find_decoder(AId);
    ist.dec_ctx = avcodec_alloc_context3(ist.avdec);
    ist.dec_ctx->opaque = &ist;
    ist.hwaccel_id = AHWAccel;
    ist.hwaccel_output_format = AV_PIX_FMT_NONE;
    ist.hwaccel_pix_fmt = AV_PIX_FMT_NONE;
    ist.hw_device_ctx = &jobDevice;
    ist.qsv_device = &qsvDevice;
  }
  ~TStream() {
    if (ist.hwaccel_uninit) ist.hwaccel_uninit(ist.dec_ctx);
    av_buffer_unref(&ist.hw_frames_ctx);
    avcodec_free_context(&ist.dec_ctx);
    av_buffer_unref(&jobDevice);
  }
};

class HWDevices : public testing::Test {
protected:
  void TearDown() override { hw_device_free_all(); }
};

// Device set-up that fails on this machine (no GPU, no CUDA library) but
// must not stop anything: each case ends in its own error message.
TEST_F(HWDevices, SpecificationErrors) {
  TLogCapture log;
  struct {
    const char* arg;
    const char* reason;
  } cases[] = {{"foo", "unknown device type"},
               {"foo=bar:0", "unknown device type"},
               {"cuda@nothing", "invalid source device name"},
               {"cuda=x@nothing", "invalid source device name"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    THWDevice* dev = nullptr;
    EXPECT_EQ(hw_device_init_from_string(c.arg, &dev), AVERROR(EINVAL));
    EXPECT_EQ(dev, nullptr);
    EXPECT_TRUE(log.Has(llError, std::string("Invalid device specification \"") + c.arg + "\": " + c.reason))
        << log.Dump();
  }
  // Creation fails without the device's driver: FFmpeg's code, nothing kept.
  for (const char* arg : {"cuda", "cuda=gpu:0", "qsv:hw,child_device=0", "vaapi:,a=b"}) {
    SCOPED_TRACE(arg);
    EXPECT_LT(hw_device_init_from_string(arg, nullptr), 0);
    EXPECT_EQ(hw_device_get_by_name("gpu"), nullptr);
    EXPECT_EQ(hw_device_get_by_name("cuda0"), nullptr);
  }
  EXPECT_TRUE(log.Has(llError, "Device creation failed: ")) << log.Dump();
}

TEST_F(HWDevices, RegistryNamesAndTypes) {
  REQUIRE_VULKAN();
  TLogCapture log;
  THWDevice* a = nullptr;
  THWDevice* b = nullptr;
  ASSERT_EQ(hw_device_init_from_string("vulkan", &a), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "vulkan0");
  EXPECT_EQ(a->type_, AV_HWDEVICE_TYPE_VULKAN);
  EXPECT_EQ(hw_device_get_by_type(AV_HWDEVICE_TYPE_VULKAN), a);
  ASSERT_EQ(hw_device_init_from_string("vulkan", &b), 0);
  EXPECT_STREQ(b->name, "vulkan1");
  // Two devices of the type: none is "the" device of that type.
  EXPECT_EQ(hw_device_get_by_type(AV_HWDEVICE_TYPE_VULKAN), nullptr);
  EXPECT_EQ(hw_device_get_by_name("vulkan1"), b);

  THWDevice* gpu = nullptr;
  ASSERT_EQ(hw_device_init_from_string("vulkan=gpu:0", &gpu), 0);
  EXPECT_STREQ(gpu->name, "gpu");
  EXPECT_EQ(hw_device_init_from_string("vulkan=gpu:1", nullptr), AVERROR(EINVAL));
  EXPECT_TRUE(log.Has(llError, "Invalid device specification \"vulkan=gpu:1\": named device already exists"));
  EXPECT_EQ(hw_device_init_from_string("vulkan=bad:0,novalue", nullptr), AVERROR(EINVAL));
  EXPECT_TRUE(log.Has(llError, "Invalid device specification \"vulkan=bad:0,novalue\": failed to parse options"));

  // Options after the device text, with and without a device text.
  EXPECT_EQ(hw_device_init_from_string("vulkan=opt:,debug=0", nullptr), 0);
  EXPECT_EQ(hw_device_init_from_string("vulkan=opt0:0,debug=0", nullptr), 0);
  // A device of the same type derived from a named one is that device.
  THWDevice* derived = nullptr;
  ASSERT_EQ(hw_device_init_from_string("vulkan=child@gpu", &derived), 0);
  EXPECT_EQ(derived->device_ref->data, gpu->device_ref->data);
  // Default names skip the ones in use.
  THWDevice* c = nullptr;
  ASSERT_EQ(hw_device_init_from_type(AV_HWDEVICE_TYPE_VULKAN, nullptr, &c), 0);
  EXPECT_STREQ(c->name, "vulkan2");

  // The end of a run empties the registry.
  hw_device_free_all();
  EXPECT_EQ(hw_device_get_by_name("gpu"), nullptr);
  EXPECT_EQ(hw_device_get_by_name("vulkan0"), nullptr);
  ASSERT_EQ(hw_device_init_from_string("vulkan", &a), 0);
  EXPECT_STREQ(a->name, "vulkan0");
}

TEST_F(HWDevices, DecoderSetUpFallsBack) {
  TLogCapture log;
  {
    // Auto: every configuration of the decoder fails, decoding stays in software.
    TStream s(AV_CODEC_ID_H264, HWACCEL_AUTO);
    EXPECT_EQ(hw_device_setup_for_decode(&s.ist), 0);
    EXPECT_EQ(s.ist.hwaccel_id, HWACCEL_NONE);
    EXPECT_EQ(s.ist.dec_ctx->hw_device_ctx, nullptr);
    EXPECT_TRUE(log.Has(llInfo, "Auto hwaccel disabled: no device found.")) << log.Dump();
  }
  {
    // A generic acceleration whose device cannot be made.
    TStream s(AV_CODEC_ID_H264, HWACCEL_GENERIC);
    s.ist.hwaccel_device_type = AV_HWDEVICE_TYPE_CUDA;
    EXPECT_LT(hw_device_setup_for_decode(&s.ist), 0);
    EXPECT_TRUE(log.Has(llError, "No device available for decoder: device type cuda needed for codec h264."))
        << log.Dump();
  }
  {
    // qsv and cuvid open their devices themselves; other ids need none.
    TStream q(AV_CODEC_ID_H264, HWACCEL_QSV);
    q.ist.hwaccel_device = const_cast<char*>("hw");
    EXPECT_EQ(hw_device_setup_for_decode(&q.ist), 0);
    q.ist.hwaccel_device = nullptr;
    TStream n(AV_CODEC_ID_H264, HWACCEL_NONE);
    EXPECT_EQ(hw_device_setup_for_decode(&n.ist), 0);
    EXPECT_EQ(n.ist.dec_ctx->hw_device_ctx, nullptr);
  }
  // Encoders without hardware configurations need no device.
  TOutputStream ost{};
  ost.enc = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  ost.enc_ctx = avcodec_alloc_context3(ost.enc);
  EXPECT_EQ(hw_device_setup_for_encode(&ost), 0);
  EXPECT_EQ(ost.enc_ctx->hw_device_ctx, nullptr);
  avcodec_free_context(&ost.enc_ctx);
}

TEST_F(HWDevices, NamedDeviceOfAnotherType) {
  REQUIRE_VULKAN();
  TLogCapture log;
  ASSERT_EQ(hw_device_init_from_string("vulkan=vk", nullptr), 0);
  TStream s(AV_CODEC_ID_H264, HWACCEL_GENERIC);
  s.ist.hwaccel_device_type = AV_HWDEVICE_TYPE_CUDA;
  s.ist.hwaccel_device = const_cast<char*>("vk");
  EXPECT_EQ(hw_device_setup_for_decode(&s.ist), AVERROR(EINVAL));
  EXPECT_TRUE(log.Has(llError, "Invalid hwaccel device specified for decoder: device vk of type vulkan is not "
                               "usable with hwaccel cuda."))
      << log.Dump();
  // Auto takes the named device's type.
  TStream a(AV_CODEC_ID_H264, HWACCEL_AUTO);
  a.ist.hwaccel_device = const_cast<char*>("vk");
  EXPECT_EQ(hw_device_setup_for_decode(&a.ist), 0);
  EXPECT_EQ(a.ist.hwaccel_device_type, AV_HWDEVICE_TYPE_VULKAN);
  ASSERT_NE(a.ist.dec_ctx->hw_device_ctx, nullptr);
  s.ist.hwaccel_device = a.ist.hwaccel_device = nullptr;
}

TEST_F(HWDevices, FormatChoice) {
  TLogCapture log;
  const AVPixelFormat soft[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE};
  const AVPixelFormat mixed[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_CUDA, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
  const AVPixelFormat hwOnly[] = {AV_PIX_FMT_CUDA, AV_PIX_FMT_NONE};
  {
    TStream s;
    EXPECT_EQ(get_format(s.ist.dec_ctx, soft), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(get_format(s.ist.dec_ctx, mixed), AV_PIX_FMT_YUV420P);  // no acceleration asked for
    EXPECT_EQ(get_format(s.ist.dec_ctx, hwOnly), AV_PIX_FMT_NONE);    // list exhausted
  }
  {
    // Generic: the decoder's configuration of the stream's device type.
    TStream s(AV_CODEC_ID_H264, HWACCEL_GENERIC);
    s.ist.hwaccel_device_type = AV_HWDEVICE_TYPE_CUDA;
    EXPECT_EQ(get_format(s.ist.dec_ctx, mixed), AV_PIX_FMT_CUDA);
    EXPECT_EQ(s.ist.hwaccel_pix_fmt, AV_PIX_FMT_CUDA);
    EXPECT_EQ(s.ist.hwaccel_retrieve_data, &hwaccel_retrieve_data);
    TStream v(AV_CODEC_ID_H264, HWACCEL_GENERIC);
    v.ist.hwaccel_device_type = AV_HWDEVICE_TYPE_VULKAN;  // offered by none of h264's configurations
    EXPECT_EQ(get_format(v.ist.dec_ctx, mixed), AV_PIX_FMT_YUV420P);
  }
  {
    // The table's accelerations fail to start without their devices.
    TStream c(AV_CODEC_ID_H264, HWACCEL_CUVID);
    EXPECT_EQ(get_format(c.ist.dec_ctx, mixed), AV_PIX_FMT_NONE);
    EXPECT_TRUE(log.Has(llError, "Error creating a CUDA device")) << log.Dump();
    EXPECT_TRUE(log.Has(llFatal, "cuvid hwaccel requested for input stream #0:0, but cannot be initialized."));
    const AVPixelFormat qsvList[] = {AV_PIX_FMT_QSV, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE};
    TStream q(AV_CODEC_ID_H264, HWACCEL_QSV);
    q.qsvDevice = const_cast<char*>("/dev/dri/renderD128");
    EXPECT_EQ(get_format(q.ist.dec_ctx, qsvList), AV_PIX_FMT_NONE);
    EXPECT_TRUE(log.Has(llError, "Error creating a QSV device")) << log.Dump();
    EXPECT_TRUE(log.Has(llFatal, "qsv hwaccel requested for input stream #0:0, but cannot be initialized."));
    q.qsvDevice = nullptr;
    // A qsv stream's format is never offered by the native decoder: software.
    EXPECT_EQ(get_format(q.ist.dec_ctx, mixed), AV_PIX_FMT_YUV420P);
  }
}

// Buffers come from the acceleration for its own format, else from FFmpeg.
TEST_F(HWDevices, BufferChoice) {
  static int accelerated = 0;
  TStream s;
  s.ist.dec_ctx->width = 16;
  s.ist.dec_ctx->height = 16;
  s.ist.dec_ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ASSERT_GE(avcodec_open2(s.ist.dec_ctx, s.ist.avdec, nullptr), 0);  // FFmpeg's buffers need an open decoder
  s.ist.hwaccel_pix_fmt = AV_PIX_FMT_CUDA;
  s.ist.hwaccel_get_buffer = [](AVCodecContext*, AVFrame*, int) {
    ++accelerated;
    return 0;
  };
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_CUDA;
  EXPECT_EQ(get_buffer(s.ist.dec_ctx, f, 0), 0);
  EXPECT_EQ(accelerated, 1);
  f->format = AV_PIX_FMT_YUV420P;
  f->width = f->height = 16;
  EXPECT_EQ(get_buffer(s.ist.dec_ctx, f, 0), 0);
  EXPECT_EQ(accelerated, 1);
  EXPECT_NE(f->buf[0], nullptr);
  av_frame_free(&f);
}

// The job's one device, made by another acceleration, is reused by cuvid and
// refused by qsv, without a crash.
TEST_F(HWDevices, AccelerationsOnTheJobsDevice) {
  REQUIRE_VULKAN();
  TLogCapture log(llDebug);
  TStream c(AV_CODEC_ID_H264, HWACCEL_CUVID);
  ASSERT_GE(av_hwdevice_ctx_create(&c.jobDevice, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0), 0);
  AVBufferRef* before = c.jobDevice;
  c.ist.dec_ctx->sw_pix_fmt = AV_PIX_FMT_YUV420P;
  c.ist.dec_ctx->width = 64;
  c.ist.dec_ctx->height = 48;
  EXPECT_LT(cuvid_init(c.ist.dec_ctx), 0);
  EXPECT_EQ(c.jobDevice, before);
  EXPECT_FALSE(log.Has("Error creating a CUDA device"));
  EXPECT_TRUE(log.Has(llVerbose, "Initializing cuvid hwaccel")) << log.Dump();
  EXPECT_TRUE(log.Has("Initializing CUDA frames context: sw_format = yuv420p, width = 64, height = 48"));
  EXPECT_TRUE(log.Has(llError, "Error initializing a CUDA frame pool"));

  TStream q(AV_CODEC_ID_H264, HWACCEL_QSV);
  q.jobDevice = av_buffer_ref(c.jobDevice);
  EXPECT_LT(qsv_init(q.ist.dec_ctx), 0);
  EXPECT_EQ(q.ist.hwaccel_get_buffer, nullptr);
}

// Hardware frames come back as software frames with their pixels and times.
TEST_F(HWDevices, RetrieveData) {
  REQUIRE_VULKAN();
  TStream s(AV_CODEC_ID_H264, HWACCEL_GENERIC);
  ASSERT_GE(av_hwdevice_ctx_create(&s.jobDevice, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0), 0);
  AVBufferRef* frames = av_hwframe_ctx_alloc(s.jobDevice);
  auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
  fc->format = AV_PIX_FMT_VULKAN;
  fc->sw_format = AV_PIX_FMT_YUV420P;
  fc->width = 64;
  fc->height = 32;
  ASSERT_GE(av_hwframe_ctx_init(frames), 0);

  AVFrame* soft = av_frame_alloc();
  soft->format = AV_PIX_FMT_YUV420P;
  soft->width = 64;
  soft->height = 32;
  ASSERT_GE(av_frame_get_buffer(soft, 0), 0);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < (p ? 16 : 32); ++y)
      for (int x = 0; x < (p ? 32 : 64); ++x) soft->data[p][y * soft->linesize[p] + x] = uint8_t(x * 3 + y * 5 + p);
  AVFrame* hw = av_frame_alloc();
  ASSERT_GE(av_hwframe_get_buffer(frames, hw, 0), 0);
  ASSERT_GE(av_hwframe_transfer_data(hw, soft, 0), 0);
  hw->pts = 1234;

  s.ist.hwaccel_output_format = AV_PIX_FMT_VULKAN;
  EXPECT_EQ(hwaccel_retrieve_data(s.ist.dec_ctx, hw), 0);  // already the wanted format
  EXPECT_EQ(hw->format, AV_PIX_FMT_VULKAN);
  // No -hwaccel_output_format: the frames context's own software format.
  s.ist.hwaccel_output_format = AV_PIX_FMT_NONE;
  ASSERT_EQ(hwaccel_retrieve_data(s.ist.dec_ctx, hw), 0);
  EXPECT_EQ(hw->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(hw->pts, 1234);
  EXPECT_EQ(hw->hw_frames_ctx, nullptr);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < (p ? 16 : 32); ++y)
      ASSERT_EQ(std::memcmp(hw->data[p] + y * hw->linesize[p], soft->data[p] + y * soft->linesize[p], p ? 32 : 64), 0)
          << "plane " << p << " line " << y;
  av_frame_free(&hw);
  av_frame_free(&soft);
  av_buffer_unref(&frames);
}

} // namespace
