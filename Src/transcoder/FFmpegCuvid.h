// The "cuvid" acceleration: decoding into frames of the job's CUDA device.
#pragma once
#include "FFmpeg.h"

int cuvid_init(AVCodecContext* avctx);
// Creates the job's CUDA device from the stream's -hwaccel_device; 0 or
// FFmpeg's error.
int cuvid_device_init(TInputStream* ist);
