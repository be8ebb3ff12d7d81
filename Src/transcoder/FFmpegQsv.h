// The "qsv" acceleration: decoding into frames of the job's QSV device.
#pragma once
#include "FFmpeg.h"

int qsv_init(AVCodecContext* s);
