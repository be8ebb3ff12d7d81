// The option side of a transcoding job. The class and the options context
// are declared with the rest of the job in FFmpeg.h; this header is what the
// option code includes.
#pragma once
#include "FFmpeg.h"

// Number of rows of a job's option table.
constexpr int OptionDefRows = 190;
