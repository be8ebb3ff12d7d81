/*
 * Keeps a process-wide list of FFmpeg hardware device contexts, reached through the dyn::
 * wrappers, and attaches them to decoder and encoder contexts. Devices enter the list through
 * hw_device_init_from_string or hw_device_init_from_type, both via Register. They are looked up by
 * name, by type or through a codec's hardware configurations, and hw_device_free_all releases them
 * all. hw_device_setup_for_decode picks or creates a device for an input stream according to its
 * hwaccel_id. get_format later chooses the decoder's pixel format, running either the generic
 * setup or an entry of the hwaccels table, and hwaccel_retrieve_data downloads decoded hardware
 * frames into the stream's output format.
 */
#include "FFmpegHW.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "FFmpegCuvid.h"
#include "FFmpegQsv.h"

// Accelerations with their own init path. get_format and hwaccel_device_setup scan it until the
// entry whose name is null, so that sentinel must stay last.
THWAccel hwaccels[] = {
    {"qsv", qsv_init, HWACCEL_QSV, AV_PIX_FMT_QSV, qsv_device_init},
    {"cuvid", cuvid_init, HWACCEL_CUVID, AV_PIX_FMT_CUDA, cuvid_device_init},
    {nullptr, nullptr, HWACCEL_NONE, AV_PIX_FMT_NONE, nullptr},
};

namespace {

// The registry of all jobs. Re-entrant: creating a device looks names up.
std::recursive_mutex gRegistryLock;
// Owns every THWDevice and, through it, each name and device reference. Entries are freed only by
// hw_device_free_all, so pointers handed out stay valid until then.
std::vector<THWDevice*> gDevices;

// Falls back to "none" so that log format strings never receive a null pointer for unknown types.
const char* TypeName(AVHWDeviceType type) {
  const char* name = dyn::av_hwdevice_get_type_name(type);
  return name ? name : "none";
}

// Copies the first n characters of s into memory from av_strdup, which must be released with
// av_freep. Returns null when allocation fails.
char* DupN(const char* s, size_t n) { return dyn::av_strdup(std::string(s, n).c_str()); }

void LogFatal(const char* name, const TInputStream* ist) {
  DefaultLogger()->Log(nullptr, llFatal, "%s hwaccel requested for input stream #%d:%d, but cannot be initialized.",
                       name, ist->file_index, ist->st ? ist->st->index : -1);
}

} // namespace

// Returns a device only when exactly one of this type is registered. Two matches make the choice
// ambiguous, so the result is null, the same as with none.
THWDevice* hw_device_get_by_type(AVHWDeviceType type) {
  std::lock_guard<std::recursive_mutex> lk(gRegistryLock);
  THWDevice* found = nullptr;
  for (THWDevice* d : gDevices)
    if (d->type_ == type) {
      if (found) return nullptr;
      found = d;
    }
  return found;
}

THWDevice* hw_device_get_by_name(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::recursive_mutex> lk(gRegistryLock);
  for (THWDevice* d : gDevices)
    if (d->name && !std::strcmp(d->name, name)) return d;
  return nullptr;
}

THWDevice* hw_device_add() {
  std::lock_guard<std::recursive_mutex> lk(gRegistryLock);
  try {
    // Reserving first means push_back cannot reallocate, and so cannot throw, after new has
    // allocated the record.
    gDevices.reserve(gDevices.size() + 1);
    gDevices.push_back(new THWDevice{});
    return gDevices.back();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Builds candidates as the type name plus a counter, e.g. "cuda0", then "cuda1", and returns the
// first unused one, allocated with av_strdup. An unknown type, or 1000 taken names, gives null,
// which callers report as ENOMEM.
char* hw_device_default_name(AVHWDeviceType type) {
  const char* type_name = dyn::av_hwdevice_get_type_name(type);
  if (!type_name) return nullptr;
  std::lock_guard<std::recursive_mutex> lk(gRegistryLock);
  for (int index = 0; index < 1000; ++index) {
    std::string name = std::string(type_name) + std::to_string(index);
    if (!hw_device_get_by_name(name.c_str())) return dyn::av_strdup(name.c_str());
  }
  return nullptr;
}

namespace {

// Takes over name and device_ref (both freed on failure).
int Register(char*& name, AVHWDeviceType type, AVBufferRef*& device_ref, THWDevice** dev_out) {
  THWDevice* dev = hw_device_add();
  if (!dev) {
    dyn::av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", AVERROR(ENOMEM));
    dyn::av_buffer_unref(&device_ref);
    return AVERROR(ENOMEM);
  }
  dev->name = name;
  dev->type_ = type;
  dev->device_ref = device_ref;
  // Clearing the caller's pointers hands ownership to the device, so the frees the callers run
  // afterwards release nothing twice.
  name = nullptr;
  device_ref = nullptr;
  if (dev_out) *dev_out = dev;
  return 0;
}

} // namespace

// Parses "type[=name][:device[,key=value...]]" or "type[=name]@source". For example, "cuda=gpu:0"
// gives type cuda, name gpu and device "0". The lock is held throughout, so the name check and
// Register see the same list.
int hw_device_init_from_string(const char* arg, THWDevice** dev_out) {
  if (!arg) return AVERROR(EINVAL);
  std::lock_guard<std::recursive_mutex> lk(gRegistryLock);
  const char* errmsg = nullptr;
  char* type_name = nullptr;
  char* name = nullptr;
  char* device = nullptr;
  AVDictionary* options = nullptr;
  AVBufferRef* device_ref = nullptr;
  AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
  int err = 0;
  const char* p;
  // k is the length of the type name, which stops at the first ':', '=' or '@', or at the end of
  // arg.
  size_t k = std::strcspn(arg, ":=@");

  type_name = DupN(arg, k);
  if (!type_name) {
    err = AVERROR(ENOMEM);
    goto fail;
  }
  type = dyn::av_hwdevice_find_type_by_name(type_name);
  if (type == AV_HWDEVICE_TYPE_NONE) {
    errmsg = "unknown device type";
    goto invalid;
  }

  // After '=', the name runs to the next ':' or '@'. p is then left at that delimiter or at the
  // string's end.
  if (arg[k] == '=') {
    p = arg + k + 1;
    k = std::strcspn(p, ":@");
    name = DupN(p, k);
    if (!name) {
      err = AVERROR(ENOMEM);
      goto fail;
    }
    if (hw_device_get_by_name(name)) {
      errmsg = "named device already exists";
      goto invalid;
    }
    p += k;
  } else {
    name = hw_device_default_name(type);
    if (!name) {
      err = AVERROR(ENOMEM);
      goto fail;
    }
    p = arg + k;
  }

  // Nothing follows the type or name, so the library's default device of this type is opened.
  if (!*p) {
    err = dyn::av_hwdevice_ctx_create(&device_ref, type, nullptr, nullptr, 0);
    if (err < 0) goto fail;
  } else if (*p == ':') {
    ++p;
    const char* q = std::strchr(p, ',');
    // With a comma, the text before it is the device and the rest is options: "cuda:0,a=1" gives
    // device "0" and a=1. With ",a=1" alone (q == p), device stays null and the default device is
    // used.
    if (q) {
      if (q > p) {
        device = DupN(p, size_t(q - p));
        if (!device) {
          err = AVERROR(ENOMEM);
          goto fail;
        }
      }
      err = dyn::av_dict_parse_string(&options, q + 1, "=", ",", 0);
      if (err < 0) {
        errmsg = "failed to parse options";
        goto invalid;
      }
    }
    // Without a comma the whole remainder is the device string, and an empty remainder, as in
    // "cuda:", becomes null.
    err = dyn::av_hwdevice_ctx_create(&device_ref, type, q ? device : (*p ? p : nullptr), options, 0);
    if (err < 0) goto fail;
  } else {  // '@'
    // '@' derives the new device from one already registered under the given name.
    THWDevice* src = hw_device_get_by_name(p + 1);
    if (!src) {
      errmsg = "invalid source device name";
      goto invalid;
    }
    err = dyn::av_hwdevice_ctx_create_derived(&device_ref, type, src->device_ref, 0);
    if (err < 0) goto fail;
  }

  err = Register(name, type, device_ref, dev_out);
  goto done;

// invalid logs the message and returns EINVAL. fail logs the library error and drops any device
// reference. Both reach done, which frees the temporaries, and av_freep ignores those that are
// already null.
invalid:
  dyn::av_log(nullptr, AV_LOG_ERROR, "Invalid device specification \"%s\": %s\n", arg, errmsg);
  err = AVERROR(EINVAL);
  goto done;
fail:
  dyn::av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
  dyn::av_buffer_unref(&device_ref);
done:
  dyn::av_freep(&type_name);
  dyn::av_freep(&name);
  dyn::av_freep(&device);
  dyn::av_dict_free(&options);
  return err;
}

// Opens a device of this type from the device string, or the default device when it is null, under
// a generated default name.
int hw_device_init_from_type(AVHWDeviceType type, const char* device, THWDevice** dev_out) {
  std::lock_guard<std::recursive_mutex> lk(gRegistryLock);
  AVBufferRef* device_ref = nullptr;
  char* name = hw_device_default_name(type);
  int err;
  if (!name) {
    err = AVERROR(ENOMEM);
  } else {
    err = dyn::av_hwdevice_ctx_create(&device_ref, type, device, nullptr, 0);
    if (err >= 0) {
      err = Register(name, type, device_ref, dev_out);
      // Register has cleared name on success, so this frees only a name it did not take.
      dyn::av_freep(&name);
      return err;
    }
  }
  dyn::av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
  dyn::av_buffer_unref(&device_ref);
  dyn::av_freep(&name);
  return err;
}

// Frees each name, device reference and record, and shrink_to_fit releases the vector's storage.
// Any THWDevice pointer kept elsewhere is left dangling.
void hw_device_free_all() {
  std::lock_guard<std::recursive_mutex> lk(gRegistryLock);
  for (THWDevice* d : gDevices) {
    char* name = const_cast<char*>(d->name);
    dyn::av_freep(&name);
    dyn::av_buffer_unref(&d->device_ref);
    delete d;
  }
  gDevices.clear();
  gDevices.shrink_to_fit();
}

// Walks the codec's configurations in order and returns the registered device for the first one
// that accepts a device context and has exactly one device of its type. Returns null when none
// match.
THWDevice* hw_device_match_by_codec(const AVCodec* codec) {
  if (!codec) return nullptr;
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = dyn::avcodec_get_hw_config(codec, i);
    if (!config) return nullptr;
    if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) continue;
    if (THWDevice* dev = hw_device_get_by_type(config->device_type)) return dev;
  }
}

// With a hwaccel_device name: an existing device is used, and its type must match unless the mode
// is auto. A missing one is created for generic, searched for by auto, or left to qsv and cuvid.
// Without a name, auto searches, generic reuses or creates a device of its type, and other ids
// take whatever matches the codec.
int hw_device_setup_for_decode(TInputStream* ist) {
  std::lock_guard<std::recursive_mutex> lk(gRegistryLock);
  AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
  THWDevice* dev = nullptr;
  int err = 0;
  bool auto_device = false;

  if (ist->hwaccel_device) {
    dev = hw_device_get_by_name(ist->hwaccel_device);
    if (!dev) {
      if (ist->hwaccel_id == HWACCEL_AUTO) {
        auto_device = true;
      } else if (ist->hwaccel_id == HWACCEL_GENERIC) {
        type = ist->hwaccel_device_type;
        err = hw_device_init_from_type(type, ist->hwaccel_device, &dev);
      } else {
        // The qsv and cuvid accelerations open their device themselves.
        return 0;
      }
    } else if (ist->hwaccel_id == HWACCEL_AUTO) {
      // Auto mode adopts the type of the named device.
      ist->hwaccel_device_type = dev->type_;
    } else if (ist->hwaccel_device_type != dev->type_) {
      dyn::av_log(ist->dec_ctx, AV_LOG_ERROR,
                  "Invalid hwaccel device specified for decoder: device %s of type %s is not usable with hwaccel %s.\n",
                  dev->name, TypeName(dev->type_), TypeName(ist->hwaccel_device_type));
      return AVERROR(EINVAL);
    }
  } else if (ist->hwaccel_id == HWACCEL_AUTO) {
    auto_device = true;
  } else if (ist->hwaccel_id == HWACCEL_GENERIC) {
    type = ist->hwaccel_device_type;
    dev = hw_device_get_by_type(type);
    if (!dev) err = hw_device_init_from_type(type, nullptr, &dev);
  } else {
    dev = hw_device_match_by_codec(ist->avdec);
    // No device for this codec; without a generic acceleration none is needed.
    if (!dev) return 0;
  }

  // Auto first prefers an already registered device for any of the codec's configurations, in
  // their order. Only then does it try creating one per configuration type, passing the requested
  // device string.
  if (auto_device) {
    // A decoder without hardware configurations gets no device, and hwaccel_id is left unchanged.
    if (!ist->avdec || !dyn::avcodec_get_hw_config(ist->avdec, 0)) return 0;
    for (int i = 0; !dev; ++i) {
      const AVCodecHWConfig* config = dyn::avcodec_get_hw_config(ist->avdec, i);
      if (!config) break;
      type = config->device_type;
      dev = hw_device_get_by_type(type);
      if (dev)
        dyn::av_log(ist->dec_ctx, AV_LOG_INFO, "Using auto hwaccel type %s with existing device %s.\n",
                    TypeName(type), dev->name);
    }
    for (int i = 0; !dev; ++i) {
      const AVCodecHWConfig* config = dyn::avcodec_get_hw_config(ist->avdec, i);
      if (!config) break;
      type = config->device_type;
      err = hw_device_init_from_type(type, ist->hwaccel_device, &dev);
      if (err < 0) continue;  // this type cannot be made here: the next one
      if (ist->hwaccel_device)
        dyn::av_log(ist->dec_ctx, AV_LOG_INFO, "Using auto hwaccel type %s with new device created from %s.\n",
                    TypeName(type), ist->hwaccel_device);
      else
        dyn::av_log(ist->dec_ctx, AV_LOG_INFO, "Using auto hwaccel type %s with new default device.\n",
                    TypeName(type));
    }
    if (dev) {
      ist->hwaccel_device_type = type;
    } else {
      dyn::av_log(ist->dec_ctx, AV_LOG_INFO, "Auto hwaccel disabled: no device found.\n");
      // Falling back to software decoding: hwaccel_id becomes NONE, so the later hardware steps
      // skip this stream.
      ist->hwaccel_id = HWACCEL_NONE;
      return 0;
    }
  }

  // Reached by the generic path when no device exists, and err then holds the failed creation's
  // code.
  if (!dev) {
    dyn::av_log(ist->dec_ctx, AV_LOG_ERROR, "No device available for decoder: device type %s needed for codec %s.\n",
                TypeName(type), ist->avdec ? ist->avdec->name : "none");
    return err;
  }
  // The decoder takes its own reference, separate from the registry's, so each is released
  // independently.
  ist->dec_ctx->hw_device_ctx = dyn::av_buffer_ref(dev->device_ref);
  if (!ist->dec_ctx->hw_device_ctx) return AVERROR(ENOMEM);
  return 0;
}

int hw_device_setup_for_encode(TOutputStream* ost) {
  std::lock_guard<std::recursive_mutex> lk(gRegistryLock);
  // Encoders use only devices found through the codec's configurations. Finding none leaves the
  // context without a device and still returns 0.
  THWDevice* dev = hw_device_match_by_codec(ost->enc);
  if (!dev) return 0;  // no device needed, or none available
  ost->enc_ctx->hw_device_ctx = dyn::av_buffer_ref(dev->device_ref);
  if (!ost->enc_ctx->hw_device_ctx) return AVERROR(ENOMEM);
  return 0;
}

// Installed by hwaccel_decode_init. A frame already in hwaccel_output_format passes through.
// Otherwise it is downloaded into a new frame, given the input's properties, then moved into
// input, so the caller's frame now holds the transferred data.
int hwaccel_retrieve_data(AVCodecContext* avctx, AVFrame* input) {
  auto* ist = static_cast<TInputStream*>(avctx->opaque);
  if (input->format == ist->hwaccel_output_format) return 0;
  AVFrame* output = dyn::av_frame_alloc();
  if (!output) return AVERROR(ENOMEM);
  output->format = ist->hwaccel_output_format;
  int err = dyn::av_hwframe_transfer_data(output, input, 0);
  if (err < 0) {
    dyn::av_log(avctx, AV_LOG_ERROR, "Failed to transfer data to output frame: %d.\n", err);
    dyn::av_frame_free(&output);
    return err;
  }
  err = dyn::av_frame_copy_props(output, input);
  if (err < 0) {
    dyn::av_frame_free(&output);
    return err;
  }
  dyn::av_frame_unref(input);
  dyn::av_frame_move_ref(input, output);
  dyn::av_frame_free(&output);
  return 0;
}

int hwaccel_device_setup(TInputStream* ist) {
  if (!ist->avdec) return 0;
  if (ist->hwaccel_id == HWACCEL_NONE) {
    // A decoder backed by hardware (qsv's are marked hybrid), given no
    // device, makes its own on its first picture: it can work only where a
    // device of its type can be made.
    if (ist->dec_ctx->hw_device_ctx || !(ist->avdec->capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_HYBRID)))
      return 0;
    // Probes each device-context type by creating a device and dropping it at once. The first
    // success returns 0; otherwise the last error is returned and logged with the last type tried.
    int err = 0;
    AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    for (int i = 0;; ++i) {
      const AVCodecHWConfig* config = dyn::avcodec_get_hw_config(ist->avdec, i);
      if (!config) break;
      if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) continue;
      type = config->device_type;
      AVBufferRef* probe = nullptr;
      err = dyn::av_hwdevice_ctx_create(&probe, type, nullptr, nullptr, 0);
      dyn::av_buffer_unref(&probe);
      if (err >= 0) return 0;
    }
    // When no configuration accepts a device context, err stays 0 and decoding goes ahead.
    if (err < 0)
      dyn::av_log(ist->dec_ctx, AV_LOG_ERROR, "No device available for decoder: device type %s needed for codec %s.\n",
                  TypeName(type), ist->avdec->name);
    return err;
  }
  // Only a stream whose hw_device_ctx slot exists but is still empty needs qsv's or cuvid's own
  // device_init. It runs when the codec offers a configuration with that acceleration's pixel
  // format.
  if (!ist->hw_device_ctx || *ist->hw_device_ctx) return 0;
  for (const THWAccel* a = hwaccels; a->name; ++a) {
    if (a->id != ist->hwaccel_id) continue;
    for (int i = 0;; ++i) {
      const AVCodecHWConfig* config = dyn::avcodec_get_hw_config(ist->avdec, i);
      if (!config) return 0;
      if (config->pix_fmt == a->pix_fmt) return a->device_init(ist);
    }
  }
  return 0;
}

int hwaccel_decode_init(AVCodecContext* avctx) {
  auto* ist = static_cast<TInputStream*>(avctx->opaque);
  ist->hwaccel_retrieve_data = &hwaccel_retrieve_data;
  return 0;
}

// The decoder's format callback. pix_fmts lists hardware formats before software ones, and the
// loop stops at the first software format, returned as the fallback, or at the first hardware
// format this stream can set up. With {CUDA, NV12} and a stream whose device type is not cuda,
// CUDA is skipped and NV12 is returned.
AVPixelFormat get_format(AVCodecContext* s, const AVPixelFormat* pix_fmts) {
  try {
    auto* ist = static_cast<TInputStream*>(s->opaque);
    const AVPixelFormat* p;
    for (p = pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
      const AVPixFmtDescriptor* desc = dyn::av_pix_fmt_desc_get(*p);
      if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) break;

      const AVCodecHWConfig* config = nullptr;
      if (ist->hwaccel_id == HWACCEL_GENERIC || ist->hwaccel_id == HWACCEL_AUTO) {
        for (int i = 0;; ++i) {
          config = dyn::avcodec_get_hw_config(s->codec, i);
          if (!config) break;
          if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) continue;
          if (config->pix_fmt == *p) break;
        }
      }
      // config is null for the qsv and cuvid modes, and when no device-context configuration has
      // this format. Those cases look the format up in the hwaccels table.
      if (config) {
        if (config->device_type != ist->hwaccel_device_type) continue;  // another device's format
        // A failed init is fatal for generic, but auto just moves on to the next format.
        if (hwaccel_decode_init(s) < 0) {
          if (ist->hwaccel_id == HWACCEL_GENERIC) {
            LogFatal(TypeName(config->device_type), ist);
            return AV_PIX_FMT_NONE;
          }
          continue;
        }
      } else {
        const THWAccel* hwaccel = nullptr;
        for (int i = 0; hwaccels[i].name; ++i)
          if (hwaccels[i].pix_fmt == *p) {
            hwaccel = &hwaccels[i];
            break;
          }
        if (!hwaccel || hwaccel->id != ist->hwaccel_id) continue;
        if (hwaccel->init(s) < 0) {
          LogFatal(hwaccel->name, ist);
          return AV_PIX_FMT_NONE;
        }
      }
      // A frames context left on the stream by an acceleration's init is shared with the decoder
      // through a new reference.
      if (ist->hw_frames_ctx) {
        s->hw_frames_ctx = dyn::av_buffer_ref(ist->hw_frames_ctx);
        if (!s->hw_frames_ctx) return AV_PIX_FMT_NONE;
      }
      ist->hwaccel_pix_fmt = *p;
      break;
    }
    return *p;
  } catch (...) {
    // A C callback of the decoder: nothing may leave it.
    return AV_PIX_FMT_NONE;
  }
}

// Frames in the chosen hardware format go to the acceleration's allocator when one is set; all
// other frames use the library default.
int get_buffer(AVCodecContext* s, AVFrame* frame, int flags) {
  auto* ist = static_cast<TInputStream*>(s->opaque);
  if (ist->hwaccel_get_buffer && frame->format == ist->hwaccel_pix_fmt) return ist->hwaccel_get_buffer(s, frame, flags);
  return dyn::avcodec_default_get_buffer2(s, frame, flags);
}
