// The "cuvid" acceleration: decoding into frames of the job's CUDA device.
#pragma once
#include "FFmpeg.h"

int cuvid_init(AVCodecContext* avctx);
