// A damaged file through the decoder as the file list uses it. Every loop is
// bounded: a decoder that never reports the end is cut off, not a failure
// here (the time-out of the parent catches a real hang inside one call).
#include <cstdint>
#include <vector>

#include "FFDecode.h"
#include "FuzzRoads.h"

namespace fuzzmedia {
namespace {

// The decoder's file-list road: load, facts, seek, decode, bitmaps, audio.
void RunDecoderRoad(const std::string& AFile) {
  TFFDecoder d;
  if (!d.LoadFile(AFile)) return;  // refused with a message: fine

  // facts
  d.FileStreamInfo();
  d.FileInfoText();
  d.FormatName();
  d.FormatLongName();
  for (int i = -1; i <= d.StreamCount(); ++i) {
    d.GetVideoStreamInfos(i);
    d.GetAudioStreamInfos(i);
    d.GetSubtitleStreamInfos(i);
  }
  for (int i = 0; i <= d.ProgramCount(); ++i) d.GetProgrames(i);

  // pictures: the first ones, into bitmaps of two depths
  TBitmap bmp;
  if (d.VideoStreamCount() > 0) {
    for (int i = 0; i < 8 && d.Decode(-1); ++i) {
      d.GetBitmapPtr();
      d.CopyToBitmap(&bmp);
      if (i == 3) d.SetBitmapBitsPixel(24);
    }
    // seeks and steps, by time and by frame
    const int64_t duration = d.FileStreamInfo().Duration;
    const int64_t middle = duration > 0 ? duration / 2 : 500000;
    d.Seek(middle);
    d.Decode(-1);
    d.DecodeNextKeyFrame(-1);
    d.DecodePreviousKeyFrame(-1);
    for (int i = 0; i < 3; ++i) d.DecodePreviousFrame(-1);
    d.Seek(0, SeekFlag(sfBackward));
    d.Seek(middle, SeekFlag(sfAny));
    d.Decode(-1);
    d.CopyToBitmap(&bmp);
    d.Seek(duration > 0 ? duration + 1000000 : 10000000);  // beyond the end
    d.Decode(-1);
    d.Seek(0);
    for (int i = 0; i < 400 && d.Decode(-1); ++i) {
    }
    for (int i = 0; i < 3; ++i) d.DecodePreviousKeyFrame(-1);
  }

  // sound: blocks, reads, and both together
  if (d.AudioStreamCount() > 0) {
    d.Seek(0);
    for (int i = 0; i < 400 && d.DecodeAudio(-1); ++i) {
    }
    d.SetDesireAudioChannels(1);
    d.SetDesireAudioSampleRate(22050);
    d.Seek(0);
    std::vector<uint8_t> buf(8192);
    for (int i = 0; i < 50 && d.ReadAudio(buf.data(), int(buf.size()), -1) > 0; ++i) {
    }
  }
  d.Seek(0);
  for (int i = 0; i < 400 && d.Decode(dtBoth) != drError; ++i) {
  }
  d.CloseFile();
}

const TRoadRegistration Road{"decoder", DecoderLibraries, RunDecoderRoad};

} // namespace
} // namespace fuzzmedia
