// The "qsv" acceleration: decoding into frames of the job's QSV device.
#pragma once
#include "FFmpeg.h"

int qsv_init(AVCodecContext* s);
// Creates the job's QSV device (the stream's -hwaccel_device, with -qsv_device
// as its child device); 0 or FFmpeg's error.
int qsv_device_init(TInputStream* ist);
