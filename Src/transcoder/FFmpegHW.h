// Hardware devices of the transcoder: the process-wide registry of named
// devices (-init_hw_device, -filter_hw_device), the device set-up of decoders
// and encoders, the decoder's pixel-format and buffer callbacks, and the
// table of the accelerations that open their own device (qsv, cuvid).
#pragma once
#include "FFmpeg.h"

struct THWAccel {
  const char* name;
  int (*init)(AVCodecContext* s);
  THWAccelID id;
  AVPixelFormat pix_fmt;
  // Creates the job's device for the acceleration.
  int (*device_init)(TInputStream* ist);
};

// Ends with an entry without a name.
extern THWAccel hwaccels[];

// Every function below may be called from any job's thread: the registry has
// a lock of its own. A THWDevice stays valid until the next hw_device_free_all.

// The one registered device of that type; none when there is none or more.
THWDevice* hw_device_get_by_type(AVHWDeviceType type);
// The first device of exactly that name.
THWDevice* hw_device_get_by_name(const char* name);
// Appends a zeroed entry; none when memory runs out (the registry is kept).
THWDevice* hw_device_add();
// Type name and the smallest free index 0..999 ("cuda0"); av_malloc'ed, none
// when all indexes are used.
char* hw_device_default_name(AVHWDeviceType type);
// Creates and registers a device from an -init_hw_device value:
// type[=name][:device[,key=value...]] or type[=name]@source.
int hw_device_init_from_string(const char* arg, THWDevice** dev);
int hw_device_init_from_type(AVHWDeviceType type, const char* device, THWDevice** dev_out);
// Frees every entry; the end of every job's run calls it.
void hw_device_free_all();
THWDevice* hw_device_match_by_codec(const AVCodec* codec);

// Give the stream's decoder or encoder context a reference to a device.
int hw_device_setup_for_decode(TInputStream* ist);
int hw_device_setup_for_encode(TOutputStream* ost);

// The table's accelerations create the job's device when the decoder first
// asks for a format. For a decoder that can ask for the acceleration's format
// it is created here, before the decoder opens, so a device that cannot
// start fails the set-up instead of every picture. Likewise a decoder backed
// by hardware without an acceleration needs a device of its type that can be
// made. 0 when nothing is to do.
int hwaccel_device_setup(TInputStream* ist);

// Decoder callbacks; the context's opaque value is the TInputStream.
AVPixelFormat get_format(AVCodecContext* s, const AVPixelFormat* pix_fmts);
int get_buffer(AVCodecContext* s, AVFrame* frame, int flags);

// The generic acceleration: hardware frames are copied into software frames
// of the stream's -hwaccel_output_format by hwaccel_retrieve_data.
int hwaccel_decode_init(AVCodecContext* avctx);
int hwaccel_retrieve_data(AVCodecContext* avctx, AVFrame* input);
