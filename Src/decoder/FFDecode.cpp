/*
 * Wraps FFmpeg libraries, called through dyn:: function pointers, into a media decoder built in
 * two layers. TCustomDecoder opens a local file with a protocol whitelist and a read time-out,
 * counts streams by type, and answers info queries and a text report from the container; it closes
 * the FFmpeg context only when it opened that context itself. TFFDecoder opens a codec for each
 * selected stream and runs a packet loop shared by video and audio, in which ReadPacket's first
 * demuxer failure drains the codecs and a second one ends the file. It keeps the latest picture in
 * its own buffer, optionally passed through a filter graph, and the latest audio block converted
 * to a desired format. The libraries and then a file must be loaded before any stream is selected,
 * decoded or seeked; Seek and stream changes flush the codecs and reset the picture and wave
 * state, and backward frame stepping is built from Seek plus Decode.
 */
#include "FFDecode.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <strings.h>

#include "MyUtils.h"

namespace {

// Message texts for SetError and SetErrorFmt. The ones with "%s.%s" take the class name and one of
// the Label strings below, and MsgUnknownError also takes the FFmpeg error code.
const char* const MsgFileNotLoaded = "file not loaded.";
const char* const MsgReadOnly = "file cannot be seeked, handle is readonly.";
const char* const MsgNotReady = "picture not ready, please decode first";
const char* const MsgStreamEOF = "%s.%s: stream eof reached.";
const char* const MsgNoData = "%s.%s: no data, please try again.";
const char* const MsgUnknownError = "%s.%s: unknown error #%d.";

// Operation labels placed into those messages, so a log line says which public call met the
// condition.
const char* const LabelSeek = "Seek()";
const char* const LabelVideo = "Decode() for video";
const char* const LabelAudio = "DecodeAudio()";
const char* const LabelBoth = "Decode() for video and/or audio";

// Microsecond time base; every PTS, duration and seek position this decoder exposes is in these
// units.
constexpr AVRational MicroSeconds = {1, 1000000};
// ReceiveVideoPicture: a picture came out but could not be kept.
constexpr int StoreFailed = FFERRTAG('D', 'S', 'T', 'R');

// AV_NOPTS_VALUE marks an unknown timestamp; every timestamp test in this file goes through this
// helper.
bool IsKnown(int64_t ts) { return ts != AV_NOPTS_VALUE; }

// Value of a metadata key, with "" passed to DictValue as the result for a missing key.
std::string MediaTag(const AVDictionary* m, const char* key) { return DictValue(m, key, ""); }

// Parses a metadata value as a decimal int. Empty text, trailing characters, range errors or
// values outside int32 all give 0. For example, a track tag "3/12" gives 0, because strtol stops
// at '/' and *end is not the terminator.
int TagNumber(const AVDictionary* m, const char* key) {
  const std::string v = MediaTag(m, key);
  if (v.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX) return 0;
  return int(n);
}

// Seconds with six decimals, from a value in the time base tb.
std::string SecondsText(int64_t v, AVRational tb) {
  // Rescales only when tb is not already microseconds; for example, v=90000 in 1/90000 becomes
  // 1000000.
  if (!(tb.num == 1 && tb.den == 1000000)) v = dyn::av_rescale_q(v, tb, MicroSeconds);
  // The magnitude is taken in unsigned arithmetic, so INT64_MIN negates without signed overflow.
  const uint64_t a = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  // Example: v=-1500000 prints "-1.500000"; %.6llu zero-pads the fractional microseconds to six
  // digits.
  return FormatText("%s%llu.%.6llu", v < 0 ? "-" : "", (unsigned long long)(a / 1000000),
                    (unsigned long long)(a % 1000000));
}

// Formats a rate such as fps or tbr with as few decimals as it needs, judged on the value rounded
// to hundredths. For example, 29.97 gives v=2997, which is not a multiple of 100, so "29.97 fps";
// 25 gives "25 fps"; 90000 gives v=9000000, a multiple of 100000, so "90k tbn"; 0.004 rounds to
// v=0 and prints "0.0040".
std::string RateText(double value, const char* name) {
  const int64_t v = std::llround(value * 100);
  if (v == 0) return FormatText("%1.4f %s", value, name);
  if (v % 100) return FormatText("%3.2f %s", value, name);
  if (v % (100 * 1000)) return FormatText("%1.0f %s", value, name);
  return FormatText("%1.0fk %s", value / 1000, name);
}

// The container's (or a stream's) metadata as report lines.
void MetadataBlock(std::string& AText, const AVDictionary* m, const std::string& AIndent) {
  // A null dictionary counts as empty, and nothing is written.
  const int count = m ? dyn::av_dict_count(m) : 0;
  if (count == 0) return;
  // A dictionary holding only "language" prints no block, since the stream line already shows the
  // language.
  if (count == 1 && dyn::av_dict_get(m, "language", nullptr, 0)) return;
  AText += AIndent + "Metadata:\r\n";
  const AVDictionaryEntry* tag = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so this walks the whole
  // dictionary in order.
  while ((tag = dyn::av_dict_get(m, "", tag, AV_DICT_IGNORE_SUFFIX))) {
    if (std::strcmp(tag->key, "language") == 0) continue;
    std::string line = FormatText("%s  %-16s: ", AIndent.c_str(), tag->key);
    const char* p = tag->value;
    while (*p) {
      // Splits the value at backspace, LF, VT, FF and CR, and cuts each piece to 255 bytes. A CR
      // becomes a space, an LF ends the line and starts a continuation line with a blank key
      // column, and the other separators are dropped.
      const size_t len = std::strcspn(p, "\x08\x0a\x0b\x0c\x0d");
      line.append(p, std::min<size_t>(len, 255));
      p += len;
      if (*p == 0x0d) line += ' ';
      if (*p == 0x0a) {
        AText += line + "\r\n";
        line = FormatText("%s  %-16s: ", AIndent.c_str(), "");
      }
      // Steps over the separator itself so the loop never stalls on it; at the terminator it
      // stops.
      if (*p) ++p;
    }
    AText += line + "\r\n";
  }
}

// Deleter for unique_ptr, so a codec context made for a report line or a decoder open is freed on
// every early return.
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { dyn::avcodec_free_context(&c); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

} // namespace

// ===========================================================================
// TCustomDecoder

TCustomDecoder::TCustomDecoder(TComponent* AOwner) : TFFBaseComponent(AOwner) {
  // FOptions is owned here and deleted in the destructor.
  FOptions = new TFFOptions();
  // With no file open, this sets every count, size and first-stream index to -1.
  RefreshFileInfo();
}

TCustomDecoder::~TCustomDecoder() {
  // Not the virtual CloseFile: a derived decoder has already cleaned up.
  if (FFileHandle) {
    // The context is closed only when LoadFile opened it; a handle adopted through WriteFileHandle
    // is only dropped. The pointer test covers libraries that are already unloaded.
    if (FOwnHandle && dyn::avformat_close_input) dyn::avformat_close_input(&FFileHandle);
    FFileHandle = nullptr;
  }
  delete FOptions;
}

// printf-style logging through the default logger, tagged with this component.
void TCustomDecoder::Log(TLogLevel ALevel, const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  const std::string text = FormatTextV(AFormat, args);
  va_end(args);
  DefaultLogger()->Log(this, ALevel, text);
}

// Keeps the text for callers reading FLastErrMsg and logs it at the level mapped from the FFmpeg
// log level.
void TCustomDecoder::SetError(int ALevel, const std::string& AMsg) {
  FLastErrMsg = AMsg;
  DefaultLogger()->Log(this, AVLevelToLogLevel(ALevel), AMsg);
}

void TCustomDecoder::SetErrorFmt(int ALevel, const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  const std::string text = FormatTextV(AFormat, args);
  va_end(args);
  SetError(ALevel, text);
}

void TCustomDecoder::CheckAVLib() const { LibraryLoader->CheckLibAV(DecoderLibraries); }

bool TCustomDecoder::AVLibLoaded() const { return LibraryLoader->Loaded(DecoderLibraries); }

// Points the loader at APath and loads the decoder libraries. On success the option dictionaries
// are initialised, which needs the libraries; on failure the loader's message becomes FLastErrMsg.
bool TCustomDecoder::LoadAVLib(const TPathFileName& APath) {
  LibraryLoader->SetLibraryPath(APath);
  if (LibraryLoader->Load(DecoderLibraries)) {
    FOptions->init_opts();
    return true;
  }
  FLastErrMsg = LibraryLoader->LastErrMsg();
  return false;
}

void TCustomDecoder::UnloadAVLib() { LibraryLoader->Unload(DecoderLibraries); }

// Returns true only when FOptions accepts the option with result 0; without the libraries, nothing
// is set.
bool TCustomDecoder::opt_default(const std::string& opt, const std::string& arg) {
  if (!AVLibLoaded()) {
    SetError(AV_LOG_ERROR, "FFmpeg libraries not loaded.");
    return false;
  }
  return FOptions->opt_default(opt, arg) == 0;
}

// Parses a command-line style string of "-name value" pairs; the string is stored even when empty.
// A word starting with '-' takes the next word as its value (empty at the end) and both are
// consumed, while any other word is reported and skipped alone. For example, "-probesize 32 x
// -fflags" sets probesize=32, skips x, then sets fflags to "". The result is false if any option
// failed, but parsing still continues.
bool TCustomDecoder::DefaultOptions(const std::string& AOptions) {
  FDefaultOptions = AOptions;
  if (AOptions.empty()) return true;
  Log(llInfo, "ParseOptions: %s", AOptions.c_str());
  const std::vector<std::string> words = SplitCommandLine(AOptions);
  bool result = true;
  for (size_t i = 0; i < words.size();) {
    const std::string& w = words[i];
    if (w.size() > 1 && w[0] == '-') {
      const std::string value = i + 1 < words.size() ? words[i + 1] : std::string();
      if (!opt_default(w.substr(1), value)) result = false;
      i += 2;
    } else {
      if (dyn::av_log) dyn::av_log(nullptr, AV_LOG_ERROR, "Invalid option found while parsing options, ignore\n");
      ++i;
    }
  }
  return result;
}

// FFmpeg polls this during blocking opens and reads; returning 1 aborts them. FLastRead holds the
// av_gettime_relative time at which the current read began, and INT64_MAX or a non-positive
// ReadTimeout disables the check.
int TCustomDecoder::DecodeInterruptCallback(void* opaque) {
  auto* self = static_cast<TCustomDecoder*>(opaque);
  if (!self) return 0;
  const int64_t last = self->FLastRead.load();
  if (last == std::numeric_limits<int64_t>::max() || self->ReadTimeout() <= 0) return 0;
  // ReadTimeout counts milliseconds against a microsecond clock, so with ReadTimeout 5000 a read
  // is aborted 5000000 µs after the last FLastRead stamp. A stamp of 0 is logged as a cancel
  // rather than a timeout.
  if (dyn::av_gettime_relative() - last > int64_t(self->ReadTimeout()) * 1000) {
    self->Log(llInfo, "%s", last == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
    return 1;
  }
  return 0;
}

// Any previous file is closed first. Every error path goes through fail, which resets the option
// dictionaries and closes anything half-opened, so a failed load leaves the decoder with no file
// and FLastErrMsg set.
bool TCustomDecoder::LoadFile(const TPathFileName& AFileName, const std::string& AFormatName) {
  CheckAVLib();
  CloseFile();
  // The option dictionaries are created here if init_opts has never run.
  if (!FOptions->sws_dict()) FOptions->init_opts();

  auto fail = [this]() {
    FOptions->init_opts();
    CloseFile();
    return false;
  };

  // With no format name, fmt stays null and FFmpeg probes the format itself.
  const AVInputFormat* fmt = nullptr;
  if (!AFormatName.empty()) {
    fmt = dyn::av_find_input_format(AFormatName.c_str());
    if (!fmt) {
      SetErrorFmt(AV_LOG_ERROR, "Unknown input format: %s", AFormatName.c_str());
      return fail();
    }
  }

  // Outside files are opened as plain local files only: an absolute path, so
  // that a ':' in a name is never taken for a protocol, and no protocol other
  // than "file", so that a playlist inside a file cannot reach other files or
  // the network. FFmpeg consumes the whitelist entry.
  std::error_code ec;
  // If absolute() fails, the name is used as the caller gave it.
  std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(AFileName), ec);
  const std::string name = FileNameToFFmpeg(ec ? AFileName : path.string());
  // A named pipe or a device can block FFmpeg's open or read for good, where
  // the read time-out cannot reach: only files (and image patterns) are opened.
  const auto kind = std::filesystem::status(name, ec).type();
  // A failed status() does not match these types, so a missing file is left for
  // avformat_open_input to report.
  if (kind == std::filesystem::file_type::fifo || kind == std::filesystem::file_type::character ||
      kind == std::filesystem::file_type::socket) {
    FLastErrMsg = print_error(AFileName, AVERROR(EINVAL));
    return fail();
  }

  // The context is allocated here, not by avformat_open_input, so the interrupt callback is in
  // place before the first byte is opened or read.
  FFileHandle = dyn::avformat_alloc_context();
  if (!FFileHandle) {
    FLastErrMsg = print_error(AFileName, AVERROR(ENOMEM));
    return fail();
  }
  // The callback receives this object. FLastRead is stamped just before the open, so the open gets
  // a full timeout.
  FFileHandle->interrupt_callback.callback = DecodeInterruptCallback;
  FFileHandle->interrupt_callback.opaque = this;
  // FOwnHandle marks the context as one this object closes and may seek or decode.
  FOwnHandle = true;
  FLastRead = dyn::av_gettime_relative();

  // A protocol_whitelist the caller already set is kept; only when it is absent is it set to
  // "file".
  if (!dyn::av_dict_get(FOptions->format_opts(), "protocol_whitelist", nullptr, 0))
    dyn::av_dict_set(&FOptions->format_opts(), "protocol_whitelist", "file", 0);

  // On failure, avformat_open_input frees a user-allocated context and nulls FFileHandle, so fail
  // has nothing left to close.
  int err = dyn::avformat_open_input(&FFileHandle, name.c_str(), fmt, &FOptions->format_opts());
  if (err < 0) {
    FLastErrMsg = print_error(AFileName, err);
    return fail();
  }
  // Entries still in format_opts were not consumed by the demuxer or protocol, so each is logged
  // as unknown.
  const AVDictionaryEntry* t = nullptr;
  while ((t = dyn::av_dict_get(FOptions->format_opts(), "", t, AV_DICT_IGNORE_SUFFIX)))
    Log(llError, "Option %s not found, ignored.", t->key);

  // Non-blocking reads let av_read_frame return EAGAIN, which ReadPacket reports as "no data".
  FFileHandle->flags |= AVFMT_FLAG_NONBLOCK;

  // The hook sees the opened context before stream probing, on the main thread when
  // FTriggerEventInMainThread is set.
  if (OnBeforeFindStreamInfo) {
    AVFormatContext* ic = FFileHandle;
    if (FTriggerEventInMainThread)
      CallInMainThread([this, ic] { OnBeforeFindStreamInfo(this, ic); });
    else
      OnBeforeFindStreamInfo(this, ic);
  }

  // Builds one codec-option dictionary per stream for probing; it throws on an option with a bad
  // stream specifier.
  AVDictionary** opts = nullptr;
  try {
    opts = setup_find_stream_info_opts(FFileHandle, FOptions->codec_opts());
  } catch (const std::exception& e) {  // a codec option with a bad stream specifier
    FLastErrMsg = e.what();
    return fail();
  }
  // The count is taken before probing, because avformat_find_stream_info may add streams while
  // opts has only this many dictionaries to free.
  const unsigned orig_nb_streams = FFileHandle->nb_streams;
  FLastRead = dyn::av_gettime_relative();
  err = dyn::avformat_find_stream_info(FFileHandle, opts);
  if (opts) {
    for (unsigned i = 0; i < orig_nb_streams; ++i) dyn::av_dict_free(&opts[i]);
    dyn::av_freep(&opts);
  }
  if (err < 0) {
    FLastErrMsg = FormatText("%s: could not find codec parameters", AFileName.c_str());
    return fail();
  }

  // The I/O context's end and error flags are cleared after probing, so the first ReadPacket
  // starts without them.
  if (FFileHandle->pb) {
    FFileHandle->pb->eof_reached = 0;
    FFileHandle->pb->error = 0;
  }
  // Counts the streams and finds the first index of each type, then lets a derived class react,
  // then resets the options for the next load. The format name is remembered only on success.
  RefreshFileInfo();
  FileLoaded();
  FOptions->init_opts();
  FForceFormat = AFormatName;
  return true;
}

// Closes an owned context, forgets a borrowed one, and resets the file facts. The qualified call
// runs this class's RefreshFileInfo and does not dispatch to an override.
void TCustomDecoder::CloseFile() {
  if (FFileHandle) {
    if (FOwnHandle && dyn::avformat_close_input)
      dyn::avformat_close_input(&FFileHandle);
    FFileHandle = nullptr;
  }
  TCustomDecoder::RefreshFileInfo();
}

// Adopts a context opened elsewhere. The previous file is closed and the new one is marked as not
// owned, so it is never closed here and CheckSeekable throws for it. Passing the current handle
// does nothing, and passing null only closes.
void TCustomDecoder::WriteFileHandle(AVFormatContext* Value) {
  if (Value == FFileHandle) return;
  CheckAVLib();
  CloseFile();
  FOwnHandle = false;
  FFileHandle = Value;
  RefreshFileInfo();
}

// A value of -1 everywhere means no file. With a file, the counts start at 0 and each first index
// stays -1 until a stream of that type is met.
void TCustomDecoder::RefreshFileInfo() {
  FFileSize = -1;
  FStreamCount = FProgramCount = -1;
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = -1;
  FFirstAudioStreamIndex = FFirstVideoStreamIndex = FFirstSubtitleStreamIndex = -1;
  if (!FFileHandle) return;

  FFileSize = 0;
  // Formats with AVFMT_NOFILE have no byte stream, so the I/O size is not asked; a negative
  // avio_size counts as 0.
  if (!(FFileHandle->iformat && (FFileHandle->iformat->flags & AVFMT_NOFILE)) && FFileHandle->pb)
    FFileSize = std::max<int64_t>(dyn::avio_size(FFileHandle->pb), 0);
  // Falls back to the size on disk found through the URL; a non-positive answer leaves 0.
  if (FFileSize == 0 && FFileHandle->url) {
    const int64_t onDisk = GetFileSizeByName(FileNameFromFFmpeg(FFileHandle->url));
    if (onDisk > 0) FFileSize = onDisk;
  }

  FStreamCount = int(FFileHandle->nb_streams);
  FProgramCount = int(FFileHandle->nb_programs);
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = 0;
  for (int i = 0; i < FStreamCount; ++i) {
    switch (Stream(i)->codecpar->codec_type) {
      case AVMEDIA_TYPE_AUDIO:
        // Post-increment test: only the first stream of a type, met while the count is still 0,
        // records its index.
        if (FAudioStreamCount++ == 0) FFirstAudioStreamIndex = i;
        break;
      case AVMEDIA_TYPE_VIDEO:
        if (FVideoStreamCount++ == 0) FFirstVideoStreamIndex = i;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        if (FSubtitleStreamCount++ == 0) FFirstSubtitleStreamIndex = i;
        break;
      default:
        break;
    }
  }
}

// Avoids a zero denominator before rescaling: 0/0 becomes 0/1 and, for example, 1/0 becomes 1/1.
AVRational TCustomDecoder::StreamTimeBase(const AVStream* st) {
  AVRational tb = st->time_base;
  if (tb.den == 0) tb.den = tb.num != 0 ? tb.num : 1;
  return tb;
}

// Container-level facts. With no file, this returns timestamps of AV_NOPTS_VALUE, numbers of -1
// and empty texts, and sets a warning.
TFileStreamInfo TCustomDecoder::FileStreamInfo() {
  TFileStreamInfo r;
  if (!FFileHandle) {
    r.StartTime = AV_NOPTS_VALUE;
    r.Duration = r.BitRate = r.Year = r.Track = -1;
    SetError(AV_LOG_WARNING, MsgFileNotLoaded);
    return r;
  }
  const AVDictionary* m = FFileHandle->metadata;
  r.StartTime = FFileHandle->start_time;
  // Duration and start time are in FFmpeg's microsecond AV_TIME_BASE. An unknown duration becomes
  // -1, while an unknown start stays AV_NOPTS_VALUE.
  r.Duration = IsKnown(FFileHandle->duration) ? FFileHandle->duration : -1;
  r.BitRate = int(FFileHandle->bit_rate);
  // Year and track are 0 when absent or not a plain integer; see TagNumber.
  r.Year = TagNumber(m, "year");
  r.Track = TagNumber(m, "track");
  r.Title = MediaTag(m, "title");
  r.Author = MediaTag(m, "author");
  r.Copyright = MediaTag(m, "copyright");
  r.Comment = MediaTag(m, "comment");
  r.Album = MediaTag(m, "album");
  r.Genre = MediaTag(m, "genre");
  return r;
}

// Resolves a stream index. A negative Index means AFallback is used, with an error set if that is
// negative too. An explicit index must be in range and of type AType, and every failure returns
// -1. For example, Index -1 with AFallback 2 returns 2 without checking stream 2's type.
int TCustomDecoder::LookupStream(int Index, AVMediaType AType, int AFallback) {
  const char* kind = AType == AVMEDIA_TYPE_VIDEO ? "video" : AType == AVMEDIA_TYPE_AUDIO ? "audio" : "subtitle";
  if (!FFileHandle) {
    SetError(AV_LOG_WARNING, MsgFileNotLoaded);
    return -1;
  }
  if (Index < 0) {
    if (AFallback < 0) SetErrorFmt(AV_LOG_ERROR, "no %s stream.", kind);
    return AFallback;
  }
  if (Index >= FStreamCount) {
    SetErrorFmt(AV_LOG_ERROR, "stream index #%d is invalid.", Index);
    return -1;
  }
  if (Stream(Index)->codecpar->codec_type != AType) {
    SetErrorFmt(AV_LOG_ERROR, "stream #%d is not %s stream.", Index, kind);
    return -1;
  }
  return Index;
}

// Returns null, with the error already set, for an unusable index; otherwise it fills the language
// tag and the codec name text.
const AVStream* TCustomDecoder::NamedStream(int Index, AVMediaType AType, int AFallback, std::string& ALanguage,
                                            std::string& ACodecName) {
  Index = LookupStream(Index, AType, AFallback);
  if (Index < 0) return nullptr;
  const AVStream* st = Stream(Index);
  ALanguage = MediaTag(st->metadata, "language");
  ACodecName = CodecNameText(st->codecpar, false, FGetLongCodecName);
  return st;
}

namespace {

// Start and duration in the stream's time base and in microseconds.
template <class TInfo> void TimeFacts(TInfo& r, const AVStream* st) {
  // The scaled fields are set only when the raw value is known; otherwise they keep their
  // defaults. For example, a start_time of 900 in 1/90000 gives 10000 µs.
  const AVRational tb = TCustomDecoder::StreamTimeBase(st);
  r.StartTime = st->start_time;
  if (IsKnown(r.StartTime)) r.StartTimeScaled = dyn::av_rescale_q(r.StartTime, tb, MicroSeconds);
  r.Duration = st->duration;
  if (IsKnown(r.Duration)) r.DurationScaled = dyn::av_rescale_q(r.Duration, tb, MicroSeconds);
}

} // namespace

// On a bad or missing stream, the info is returned as default-constructed.
TVideoStreamInfo TCustomDecoder::GetVideoStreamInfos(int Index) {
  TVideoStreamInfo r;
  const AVStream* st = NamedStream(Index, AVMEDIA_TYPE_VIDEO, FFirstVideoStreamIndex, r.Language, r.CodecName);
  if (!st) return r;
  TimeFacts(r, st);
  const AVCodecParameters* par = st->codecpar;
  r.BitRate = int(par->bit_rate);
  r.Height = par->height;
  r.Width = par->width;
  // The stream-level SAR wins over the codec parameters' SAR when it is set.
  r.SAR = st->sample_aspect_ratio.num != 0 ? st->sample_aspect_ratio : par->sample_aspect_ratio;
  r.SampleAspectRatio = r.SAR.den != 0 ? float(r.SAR.num) / float(r.SAR.den) : 0.0f;
  if (r.SAR.num != 0) {
    // DAR is width*SARnum : height*SARden, reduced with terms up to 1048576. For example, 720x576
    // with SAR 16:15 gives 11520:8640, which reduces to 4:3.
    dyn::av_reduce(&r.DAR.num, &r.DAR.den, int64_t(par->width) * r.SAR.num, int64_t(par->height) * r.SAR.den,
                   1024 * 1024);
    if (r.DAR.den != 0) r.DisplayAspectRatio = float(r.DAR.num) / float(r.DAR.den);
  }
  r.PixFmt = static_cast<AVPixelFormat>(par->format);
  // The average frame rate is used when both its parts are non-zero, and r_frame_rate otherwise.
  r.FrameRate = (st->avg_frame_rate.num != 0 && st->avg_frame_rate.den != 0) ? st->avg_frame_rate
                                                                                : st->r_frame_rate;
  return r;
}

TAudioStreamInfo TCustomDecoder::GetAudioStreamInfos(int Index) {
  TAudioStreamInfo r;
  const AVStream* st = NamedStream(Index, AVMEDIA_TYPE_AUDIO, FFirstAudioStreamIndex, r.Language, r.CodecName);
  if (!st) return r;
  TimeFacts(r, st);
  const AVCodecParameters* par = st->codecpar;
  r.BitRate = int(par->bit_rate);
  r.Channels = par->ch_layout.nb_channels;
  r.SampleRate = par->sample_rate;
  r.SampleFormat = static_cast<AVSampleFormat>(par->format);
  return r;
}

// SubFormat is 0 for bitmap subtitles and 1 for text; with no descriptor or neither property, it
// keeps its default.
TSubtitleStreamInfo TCustomDecoder::GetSubtitleStreamInfos(int Index) {
  TSubtitleStreamInfo r;
  const AVStream* st = NamedStream(Index, AVMEDIA_TYPE_SUBTITLE, FFirstSubtitleStreamIndex, r.Language, r.CodecName);
  if (!st) return r;
  const AVCodecDescriptor* desc = dyn::avcodec_descriptor_get(st->codecpar->codec_id);
  if (desc) {
    if (desc->props & AV_CODEC_PROP_BITMAP_SUB)
      r.SubFormat = 0;
    else if (desc->props & AV_CODEC_PROP_TEXT_SUB)
      r.SubFormat = 1;
  }
  return r;
}

// Checks the file and the index range before reading the type, so an invalid index gives false
// with an error set.
bool TCustomDecoder::IsStreamOfType(int AStreamIndex, AVMediaType AType) {
  if (!FFileHandle) {
    SetError(AV_LOG_WARNING, MsgFileNotLoaded);
    return false;
  }
  if (AStreamIndex < 0 || AStreamIndex >= FStreamCount) {
    SetErrorFmt(AV_LOG_ERROR, "stream index #%d is invalid.", AStreamIndex);
    return false;
  }
  return Stream(AStreamIndex)->codecpar->codec_type == AType;
}

bool TCustomDecoder::IsAudioStream(int AStreamIndex) { return IsStreamOfType(AStreamIndex, AVMEDIA_TYPE_AUDIO); }

bool TCustomDecoder::IsVideoStream(int AStreamIndex) { return IsStreamOfType(AStreamIndex, AVMEDIA_TYPE_VIDEO); }

bool TCustomDecoder::IsSubtitleStream(int AStreamIndex) {
  return IsStreamOfType(AStreamIndex, AVMEDIA_TYPE_SUBTITLE);
}

// On every error path, the result is a zeroed program with id and flags set to -1.
TAVProgram TCustomDecoder::GetProgrames(int Index) {
  TAVProgram r;
  std::memset(&r, 0, sizeof r);
  r.id = -1;
  r.flags = -1;
  r.discard = AVDISCARD_NONE;
  r.stream_index = nullptr;
  r.nb_stream_indexes = 0;
  if (!FFileHandle) {
    SetError(AV_LOG_WARNING, MsgFileNotLoaded);
  } else if (FProgramCount <= 0) {
    SetError(AV_LOG_ERROR, "no program found.");
  } else if (Index < 0 || Index >= FProgramCount) {
    SetErrorFmt(AV_LOG_ERROR, "program index #%d is invalid.", Index);
  } else {
    // The AVProgram struct is copied by value, so pointer fields such as stream_index still point
    // into the context and hold only while the file stays open.
    r = *FFileHandle->programs[Index];
  }
  return r;
}

std::string TCustomDecoder::FileName() {
  if (!FFileHandle) {
    SetError(AV_LOG_WARNING, MsgFileNotLoaded);
    return std::string();
  }
  return FFileHandle->url ? FileNameFromFFmpeg(FFileHandle->url) : std::string();
}

std::string TCustomDecoder::FormatName() {
  if (!FFileHandle) {
    SetError(AV_LOG_WARNING, MsgFileNotLoaded);
    return std::string();
  }
  return FFileHandle->iformat && FFileHandle->iformat->name ? FFileHandle->iformat->name : "";
}

std::string TCustomDecoder::FormatLongName() {
  if (!FFileHandle) {
    SetError(AV_LOG_WARNING, MsgFileNotLoaded);
    return std::string();
  }
  return FFileHandle->iformat && FFileHandle->iformat->long_name ? FFileHandle->iformat->long_name : "";
}

// Builds one ffmpeg-style stream line: index, optional id, language, time base, codec text,
// SAR/DAR when it differs, rates for video, dispositions, start and duration, followed by the
// stream's metadata block. It checks neither the file nor AIndex, so callers pass an index below
// nb_streams.
void TCustomDecoder::StreamLine(std::string& AText, int AIndex) {
  AVFormatContext* ic = FFileHandle;
  AVStream* st = ic->streams[AIndex];
  const AVCodecParameters* par = st->codecpar;
  // The container's dump separator is used between rates when it is set; otherwise ", ".
  const char* sep = ic->dump_separator ? reinterpret_cast<const char*>(ic->dump_separator) : ", ";
  std::string line = FormatText("  Stream #%d", AIndex);
  if (ic->iformat && (ic->iformat->flags & AVFMT_SHOW_IDS)) line += FormatText("[0x%x]", st->id);
  const AVDictionaryEntry* lang = dyn::av_dict_get(st->metadata, "language", nullptr, 0);
  if (lang) line += FormatText("(%s)", lang->value);
  line += FormatText(", %d/%d", st->time_base.num, st->time_base.den);
  line += ": ";

  AVRational codecTimeBase = {0, 1};
  // A throwaway codec context lets avcodec_string describe the parameters and supplies the codec
  // time base for "tbc". If it cannot be made, the codec text is omitted and tbc stays 0/1.
  CodecContextPtr avctx(dyn::avcodec_alloc_context3(nullptr));
  if (avctx && dyn::avcodec_parameters_to_context(avctx.get(), par) >= 0) {
    char buf[256] = {};
    dyn::avcodec_string(buf, sizeof buf, avctx.get(), 0);
    line += buf;
    codecTimeBase = avctx->time_base;
  }
  // SAR/DAR is shown only when the stream sets a SAR that differs from the codec parameters' SAR.
  if (st->sample_aspect_ratio.num && av_cmp_q(st->sample_aspect_ratio, par->sample_aspect_ratio)) {
    AVRational dar;
    dyn::av_reduce(&dar.num, &dar.den, int64_t(par->width) * st->sample_aspect_ratio.num,
                   int64_t(par->height) * st->sample_aspect_ratio.den, 1024 * 1024);
    line += FormatText(", SAR %d:%d DAR %d:%d", st->sample_aspect_ratio.num, st->sample_aspect_ratio.den, dar.num,
                       dar.den);
  }
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    // Rates with a zero part are skipped; for example, a time base of 1/90000, inverted, prints
    // "90k tbn".
    auto rate = [&](AVRational r, const char* name) {
      if (r.num && r.den) line += sep + RateText(av_q2d(r), name);
    };
    rate(st->avg_frame_rate, "fps");
    rate(st->r_frame_rate, "tbr");
    rate(av_inv_q(st->time_base), "tbn");
    rate(av_inv_q(codecTimeBase), "tbc");
  }
  // Labels for disposition bits 0 to 9 in order: bit i of st->disposition appends entry i.
  static const char* const dispositions[] = {" (default)", " (dub)", " (original)", " (comment)",
                                             " (lyrics)", " (karaoke)", " (forced)", " (hearing impaired)",
                                             " (visual impaired)", " (clean effects)"};
  for (int i = 0; i < 10; ++i)
    if (st->disposition & (1 << i)) line += dispositions[i];
  // The start is printed as seconds with six decimals, and the duration through TimeStampToStrTB
  // in the stream's time base.
  if (IsKnown(st->start_time)) line += ", start: " + SecondsText(st->start_time, st->time_base);
  if (IsKnown(st->duration)) line += ", duration: " + TimeStampToStrTB(st->duration, st->time_base);
  AText += line + "\r\n";
  MetadataBlock(AText, st->metadata, "  ");
}

// Multi-line report with CRLF line ends, covering the file, the format, the size, metadata,
// duration, chapters, programs and streams; with no file it is empty and a warning is set.
std::string TCustomDecoder::FileInfoText() {
  if (!FFileHandle) {
    SetError(AV_LOG_WARNING, MsgFileNotLoaded);
    return std::string();
  }
  AVFormatContext* ic = FFileHandle;
  std::string text;
  auto line = [&text](const std::string& s) { text += s + "\r\n"; };
  line("File Name: " + (ic->url ? FileNameFromFFmpeg(ic->url) : std::string()));
  line(std::string("Format Name: ") + (ic->iformat && ic->iformat->name ? ic->iformat->name : ""));
  if (ic->iformat && ic->iformat->long_name) line(std::string("Format Long Name: ") + ic->iformat->long_name);

  int64_t size = 0;
  // The size comes from the I/O layer, then from the file on disk, and is 0 when neither gives a
  // positive value.
  if (!(ic->iformat && (ic->iformat->flags & AVFMT_NOFILE)) && ic->pb) size = dyn::avio_size(ic->pb);
  if (size <= 0) {
    size = ic->url ? GetFileSizeByName(FileNameFromFFmpeg(ic->url)) : -1;
    if (size < 0) size = 0;
  }
  line("File Size: " + FormatFileSize(size));
  MetadataBlock(text, ic->metadata, "");

  // ic->duration and ic->start_time are in microseconds, so SecondsText gets MicroSeconds and does
  // no rescale.
  std::string d = "Duration: " + TimeStampToStr(ic->duration);
  if (IsKnown(ic->start_time)) d += ", start: " + SecondsText(ic->start_time, MicroSeconds);
  d += ", bitrate: ";
  // For example, a bit_rate of 128000 prints "128 kb/s"; zero or unknown prints "N/A".
  d += ic->bit_rate <= 0 ? std::string("N/A") : FormatText("%d kb/s", int(ic->bit_rate / 1000));
  line(d);

  for (unsigned i = 0; i < ic->nb_chapters; ++i) {
    const AVChapter* ch = ic->chapters[i];
    // Chapter bounds are converted to seconds through each chapter's own time base.
    line(FormatText("Chapter #%d: ", int(i)) + FormatText("start %.6f, ", ch->start * av_q2d(ch->time_base)) +
         FormatText("end %.6f", ch->end * av_q2d(ch->time_base)));
    MetadataBlock(text, ch->metadata, "  ");
  }

  // Streams listed under a program are marked, so the final loop prints only the streams no
  // program listed.
  std::vector<bool> printed(ic->nb_streams, false);
  if (ic->nb_programs) {
    unsigned listed = 0;
    for (unsigned j = 0; j < ic->nb_programs; ++j) {
      const AVProgram* p = ic->programs[j];
      line(FormatText("Program %d %s", p->id, MediaTag(p->metadata, "name").c_str()));
      MetadataBlock(text, p->metadata, "  ");
      for (unsigned k = 0; k < p->nb_stream_indexes; ++k) {
        const unsigned idx = p->stream_index[k];
        // A program may name a stream the file does not have.
        if (idx >= ic->nb_streams) continue;
        StreamLine(text, int(idx));
        printed[idx] = true;
      }
      // listed adds each program's declared count, including skipped indexes and streams listed by
      // several programs; "No Program" appears only when that total is below the stream count.
      listed += p->nb_stream_indexes;
    }
    if (listed < ic->nb_streams) line("No Program");
  }
  // Streams not printed under any program come last, in index order.
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (!printed[i]) StreamLine(text, int(i));
  return text;
}

// ===========================================================================
// TFFDecoder

TFFDecoder::TFFDecoder(TComponent* AOwner) : TCustomDecoder(AOwner) {
  // The picture starts empty with no buffer; the wave info and the audio input format start in
  // their unknown state.
  FPicture = TFrameInfo();
  ResetWaveInfo();
  ResetAudioParam();
}

// Runs the derived CloseFile first, which frees the codecs and resets state, then releases every
// buffer, frame, packet and the filter graph.
TFFDecoder::~TFFDecoder() {
  CloseFile();
  FreeBuffers();
}

void TFFDecoder::FreeBuffers() {
  // With the libraries unloaded nothing can be handed back to them.
  if (!dyn::av_free) return;
  // av_free and av_freep accept null, so each buffer may already be empty here.
  dyn::av_free(FPicture.Buffer);
  FPicture.Buffer = nullptr;
  FPicture.Size = 0;
  dyn::av_free(FAudioBuffer);
  FAudioBuffer = nullptr;
  FAudioSize = 0;
  dyn::av_freep(&FResampledBuffer);
  FResampledSize = 0;
  dyn::av_frame_free(&FDecodedFrame);
  dyn::av_frame_free(&FFilteredFrame);
  dyn::av_frame_free(&FAudioDecodedFrame);
  // Each FFmpeg free below is called only if its own function pointer is loaded.
  if (dyn::av_packet_free) {
    dyn::av_packet_free(&FPacket);
    dyn::av_packet_free(&FPendingVideo);
  }
  if (dyn::avfilter_graph_free) dyn::avfilter_graph_free(&Ffilter_graph);
  if (dyn::av_channel_layout_uninit) dyn::av_channel_layout_uninit(&FDesireChannelLayout);
}

void TFFDecoder::RefreshFileInfo() { TCustomDecoder::RefreshFileInfo(); }

// Applies a user-set sws_flags option to the picture converter, only when FetchSwsFlags returns a
// non-negative value.
void TFFDecoder::FileLoaded() {
  if (FOptions->FetchSwsFlags() >= 0) FFormatConv.set_sws_flags(int(FOptions->sws_flags()));
}

// Returns all decoding state to "nothing selected": stream choices, frame rate, end flags, picture
// timing, audio format, both codec contexts and any held video packet. Then the base class closes
// the file. The picture, audio and resample buffers stay allocated for reuse.
void TFFDecoder::CloseFile() {
  FSeekIndex = -1;
  FDesireVideoIndex = -1;
  FFrameRate = {0, 0};
  FEOF = false;
  FEOFpkt = false;
  ResetFrameInfo();
  // This is set after ResetFrameInfo because that call copies a known picture PTS into FLastPTS.
  FLastPTS = AV_NOPTS_VALUE;
  FDesireAudioIndex = -1;
  ResetWaveInfo();
  FreeAudioResampler();
  ResetAudioParam();
  if (dyn::avcodec_free_context) {
    dyn::avcodec_free_context(&FVideoCodec);
    dyn::avcodec_free_context(&FAudioCodec);
  }
  FVideoCodec = FAudioCodec = nullptr;
  FVideoCodecIndex = FAudioCodecIndex = -1;
  FVideoDraining = FAudioDraining = false;
  FVideoPending = false;
  if (FPendingVideo && dyn::av_packet_unref) dyn::av_packet_unref(FPendingVideo);
  TCustomDecoder::CloseFile();
}

// Gate for every stream selection, decode and seek. It gives false with no file, and throws
// runtime_error when the context is not owned.
bool TFFDecoder::CheckSeekable() {
  if (!FFileHandle) {
    SetError(AV_LOG_WARNING, MsgFileNotLoaded);
    return false;
  }
  // A borrowed context is treated as read-only, and the error escapes as an exception rather than
  // a false result.
  if (!FOwnHandle) {
    SetError(AV_LOG_WARNING, MsgReadOnly);
    throw std::runtime_error(FLastErrMsg);
  }
  return true;
}

// The "image2" demuxer reads still images; Decode and CanSeek treat it specially.
bool TFFDecoder::IsImage2() const {
  return FFileHandle && FFileHandle->iformat && FFileHandle->iformat->name &&
         strcasecmp(FFileHandle->iformat->name, "image2") == 0;
}

// False for no file and for image2; throws, through CheckSeekable, for a borrowed context.
bool TFFDecoder::CanSeek() {
  if (!CheckSeekable()) return false;
  if (IsImage2()) {
    FLastErrMsg = "\"image2\" format cannot to be seeked.";
    Log(llInfo, "%s", FLastErrMsg.c_str());
    return false;
  }
  return true;
}

// A negative index keeps the current choice, or else uses the first video stream. FSeekIndex
// follows the stream selected last, of either kind, so Seek works in that stream's time base.
int TFFDecoder::SelectVideoStream(int AStreamIndex) {
  if (!CheckSeekable()) return -1;
  const int idx = LookupStream(AStreamIndex, AVMEDIA_TYPE_VIDEO,
                               FDesireVideoIndex >= 0 ? FDesireVideoIndex : FFirstVideoStreamIndex);
  if (idx < 0) return -1;
  // Changing the stream drops the picture timing and the filter graph, and chooses a frame rate
  // for frame stepping.
  if (idx != FDesireVideoIndex) {
    ResetFrameInfo();
    AVStream* st = Stream(idx);
    if (st->avg_frame_rate.num && st->avg_frame_rate.den) {
      FFrameRate = st->avg_frame_rate;
    } else {
      // Only an opened codec knows its own frame rate; a fresh one has none.
      const bool open = FVideoCodec && FVideoCodecIndex == idx;
      const AVRational fr = open ? FVideoCodec->framerate : AVRational{0, 1};
      const AVRational r = st->r_frame_rate;
      // The codec's rate is taken only when it equals r_frame_rate times ticks_per_frame with the
      // same denominator. For example, r=25/1 with ticks_per_frame 2 accepts a codec rate of 50/1.
      if (open && fr.num != 0 && fr.den == r.den && int64_t(r.num) * FVideoCodec->ticks_per_frame == fr.num) {
        FFrameRate = fr;
      } else {
        // Otherwise a differing codec rate is logged, and r_frame_rate is used.
        if (fr.num != 0 && fr.den != 0)
          Log(llInfo,
              "Seems stream %d codec frame rate differs from container frame rate: %2.2f (%d/%d) -> %2.2f (%d/%d)",
              idx, av_q2d(fr), fr.num, fr.den, av_q2d(r), r.num, r.den);
        FFrameRate = r;
      }
    }
  }
  FDesireVideoIndex = idx;
  FSeekIndex = idx;
  return idx;
}

// Same selection rule as for video; a new stream resets the wave info and drops the resampler, so
// the resampler is rebuilt for the new input format.
int TFFDecoder::SelectAudioStream(int AStreamIndex) {
  if (!CheckSeekable()) return -1;
  const int idx = LookupStream(AStreamIndex, AVMEDIA_TYPE_AUDIO,
                               FDesireAudioIndex >= 0 ? FDesireAudioIndex : FFirstAudioStreamIndex);
  if (idx < 0) return -1;
  if (idx != FDesireAudioIndex) {
    ResetWaveInfo();
    FreeAudioResampler();
  }
  FDesireAudioIndex = idx;
  FSeekIndex = idx;
  return idx;
}

// FFmpeg 5.1 has no codec context inside a stream: the decoder owns one per
// selected stream, made from the stream's parameters.
AVCodecContext* TFFDecoder::OpenDecoder(int AStreamIndex, AVCodecContext*& ACodec, int& ACodecIndex, bool AVideo) {
  // Used for both kinds of stream; AVideo picks the drain and pending state that a stream change
  // must clear.
  AVStream* st = Stream(AStreamIndex);
  const AVCodecParameters* par = st->codecpar;
  assert(par->codec_type == (AVideo ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO));
  // Checked before the cache test, so a video stream with no frame size fails even with an open
  // context.
  if (AVideo && (par->width == 0 || par->height == 0)) {
    SetError(AV_LOG_ERROR, "frame size of codec is invalid.");
    return nullptr;
  }
  // The context already open for this stream is reused with its buffered pictures or samples
  // intact.
  if (ACodec && ACodecIndex == AStreamIndex) return ACodec;
  // Switching streams frees the old context, and the drain state and held packet that belonged to
  // it.
  dyn::avcodec_free_context(&ACodec);
  ACodecIndex = -1;
  if (AVideo) {
    FVideoDraining = false;
    FVideoPending = false;
    if (FPendingVideo) dyn::av_packet_unref(FPendingVideo);
  } else {
    FAudioDraining = false;
  }

  const AVCodec* codec = dyn::avcodec_find_decoder(par->codec_id);
  if (!codec) {
    SetErrorFmt(AV_LOG_ERROR, "Unsupported codec (id=%d) for input file stream #%d", int(par->codec_id),
                AStreamIndex);
    return nullptr;
  }
  CodecContextPtr ctx(dyn::avcodec_alloc_context3(codec));
  if (!ctx || dyn::avcodec_parameters_to_context(ctx.get(), par) < 0) {
    SetErrorFmt(AV_LOG_ERROR, "Error while opening codec for input file stream #%d", AStreamIndex);
    return nullptr;
  }
  // The codec is told that packet timestamps are in the stream's time base.
  ctx->pkt_timebase = st->time_base;
  // thread_count is set to 1 for video before the codec options are applied.
  if (AVideo) ctx->thread_count = 1;
  AVDictionary* opts = nullptr;
  // A bad option specifier is logged, and the codec opens with no options.
  try {
    opts = filter_codec_opts(FOptions->codec_opts(), par->codec_id, FFileHandle, st, codec);
  } catch (const std::exception& e) {
    Log(llError, "%s", e.what());
  }
  // avcodec_open2 removes the options it used from opts; the rest are freed here.
  const int err = dyn::avcodec_open2(ctx.get(), codec, &opts);
  dyn::av_dict_free(&opts);
  if (err < 0) {
    SetErrorFmt(AV_LOG_ERROR, "Error while opening codec for input file stream #%d", AStreamIndex);
    return nullptr;
  }
  // Ownership of the context moves to ACodec; ACodecIndex records the stream it belongs to.
  ACodec = ctx.release();
  ACodecIndex = AStreamIndex;
  return ACodec;
}

AVCodecContext* TFFDecoder::OpenVideoDecoder(int AStreamIndex) {
  return OpenDecoder(AStreamIndex, FVideoCodec, FVideoCodecIndex, true);
}

AVCodecContext* TFFDecoder::OpenAudioDecoder(int AStreamIndex) {
  return OpenDecoder(AStreamIndex, FAudioCodec, FAudioCodecIndex, false);
}

// Clears the timing, flags and Ready state, but keeps the buffer, its size and the picture
// pointers, so StorePicture reuses the allocation. A known PTS moves to FLastPTS first. Clearing
// Flast_vfilters and freeing the graph makes the next picture rebuild the filters.
void TFFDecoder::ResetFrameInfo() {
  if (IsKnown(FPicture.PTS)) FLastPTS = FPicture.PTS;
  const TAVPicture picture = FPicture.Picture;
  uint8_t* const buffer = FPicture.Buffer;
  const int size = FPicture.Size;
  FPicture = TFrameInfo();
  FPicture.Picture = picture;
  FPicture.Buffer = buffer;
  FPicture.Size = size;
  Flast_vfilters.clear();
  if (Ffilter_graph && dyn::avfilter_graph_free) dyn::avfilter_graph_free(&Ffilter_graph);
  Ffilter_graph = nullptr;
  Fbuffersrc_ctx = Fbuffersink_ctx = nullptr;
}

// Copies a decoded or filtered frame into FPicture's own buffer, because the frame is unreferenced
// on the next receive. Returns false, with Ready cleared and an error set, when the format has no
// image size or the buffer cannot grow.
bool TFFDecoder::StorePicture(AVFrame* AFrame) {
  const AVPixelFormat fmt = static_cast<AVPixelFormat>(AFrame->format);
  int needed = dyn::av_image_get_buffer_size(fmt, AFrame->width, AFrame->height, 1);
  if (needed <= 0) {
    FPicture.Ready = false;
    SetErrorFmt(AV_LOG_ERROR, "%s.%s: cannot store a picture of format %d, %dx%d", ClassName().c_str(), LabelVideo,
                int(fmt), AFrame->width, AFrame->height);
    return false;
  }
  // With padded lines, the buffer is sized to one linesize per present plane times the full
  // height, using plane 0's linesize for a non-positive one. For example, 1920x1080 with linesizes
  // 2048, 1024 and 1024 gives 4423680 bytes. That sum is used only when it exceeds the packed size
  // and stays below INT32_MAX.
  if (AFrame->linesize[0] > AFrame->width) {
    int64_t sum = 0;
    for (int i = 0; i < 8; ++i)
      if (AFrame->data[i])
        sum += int64_t(AFrame->linesize[i] > 0 ? AFrame->linesize[i] : AFrame->linesize[0]) * AFrame->height;
    if (sum > needed && sum < INT32_MAX) needed = int(sum);
  }
  // The buffer only grows, so a smaller picture reuses the larger allocation.
  if (FPicture.Size < needed) {
    dyn::av_free(FPicture.Buffer);
    FPicture.Buffer = static_cast<uint8_t*>(dyn::av_malloc(needed));
    FPicture.Size = FPicture.Buffer ? needed : 0;
    if (!FPicture.Buffer) {
      FPicture.Ready = false;
      SetErrorFmt(AV_LOG_ERROR, "%s.%s: cannot allocate %d bytes for a picture", ClassName().c_str(), LabelVideo,
                  needed);
      return false;
    }
  }
  FPicture.PixFmt = fmt;
  FPicture.Width = AFrame->width;
  FPicture.Height = AFrame->height;
  FPicture.IsKeyFrame = AFrame->key_frame != 0;
  FPicture.IsInterlaced = AFrame->interlaced_frame != 0;
  FPicture.IsTopFieldFirst = AFrame->top_field_first != 0;
  // Frame points at the live AVFrame, which stays valid only until the next ReceiveVideoPicture
  // unreferences it.
  FPicture.Frame = AFrame;
  FPicture.PictureType = AFrame->pict_type;

  // The dts of the packet that completed the picture, else the picture's own
  // pts carried through the codec, else the pts of that packet.
  int64_t raw = AFrame->pkt_dts;
  if (!IsKnown(raw)) raw = AFrame->reordered_opaque;
  if (!IsKnown(raw)) raw = FVideoPacket.pts;
  // With no timestamp at all after the demuxer's end, the PTS is extrapolated one step as
  // 2*current - previous. For example, a previous 960000 and a current 1000000 give 1040000.
  int64_t extrapolated = AV_NOPTS_VALUE;
  if (!IsKnown(raw) && FEOFpkt && IsKnown(FLastPTS) && IsKnown(FPicture.PTS))
    extrapolated = 2 * FPicture.PTS - FLastPTS;
  if (IsKnown(FPicture.PTS)) FLastPTS = FPicture.PTS;
  // The value is made relative to the stream start and turned into microseconds. For example, a
  // dts of 183000 with a start of 3000 in 1/90000 gives 2000000.
  if (IsKnown(raw)) {
    AVStream* st = Stream(FDesireVideoIndex);
    if (IsKnown(st->start_time)) raw -= st->start_time;
    FPicture.PTS = dyn::av_rescale_q(raw, StreamTimeBase(st), MicroSeconds);
    Log(llDebug, "decode PTS: %0.3f", FPicture.PTS / 1000000.0);
  } else {
    FPicture.PTS = extrapolated;
  }
  // The original timestamps, stream index and byte position come from the last packet sent to the
  // codec.
  FPicture.OriginalDTS = FVideoPacket.dts;
  FPicture.OriginalPTS = FVideoPacket.pts;
  FPicture.StreamIndex = FVideoPacket.stream_index;
  FPicture.Position = FVideoPacket.pos;

  // The copy is tightly packed (alignment 1) at the start of the buffer; av_image_copy leaves out
  // the source's line padding.
  FPicture.Picture = TAVPicture();
  dyn::av_image_fill_arrays(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.Buffer, fmt, AFrame->width,
                            AFrame->height, 1);
  dyn::av_image_copy(FPicture.Picture.data, FPicture.Picture.linesize, const_cast<const uint8_t**>(AFrame->data),
                     AFrame->linesize, fmt, AFrame->width, AFrame->height);
  FPicture.Ready = true;
  return true;
}

// Builds "buffer -> AFilters -> buffersink" for the open video codec, or keeps the graph when the
// text is unchanged. It returns 0 with no graph for empty text, 0 with a graph on success, and a
// negative code with the graph freed on failure. Flast_vfilters is updated only after a full
// success, so failing text is tried again unless the caller clears it.
int TFFDecoder::ConfigureVideoFilters(const std::string& AFilters, AVStream* AStream) {
  // For unchanged text the graph is kept; an empty text that still has a graph frees it.
  if (AFilters == Flast_vfilters) {
    if (AFilters.empty() && Ffilter_graph) {
      dyn::avfilter_graph_free(&Ffilter_graph);
      Fbuffersrc_ctx = Fbuffersink_ctx = nullptr;
    }
    return 0;
  }
  dyn::avfilter_graph_free(&Ffilter_graph);
  Fbuffersrc_ctx = Fbuffersink_ctx = nullptr;
  if (AFilters.empty()) return 0;

  AVFilterInOut* outputs = dyn::avfilter_inout_alloc();
  AVFilterInOut* inputs = dyn::avfilter_inout_alloc();
  Ffilter_graph = dyn::avfilter_graph_alloc();
  const AVFilter* buffersrc = dyn::avfilter_get_by_name("buffer");
  const AVFilter* buffersink = dyn::avfilter_get_by_name("buffersink");
  int ret = 0;
  do {
    if (!outputs || !inputs || !Ffilter_graph) {
      ret = AVERROR(ENOMEM);
      break;
    }
    AVCodecContext* dec = FVideoCodec;
    const AVRational tb = AStream->time_base;
    // The source arguments describe the decoder's output, with a zero SAR denominator forced to 1.
    // For example: "video_size=1920x1080:pix_fmt=0:time_base=1/90000:pixel_aspect=1/1".
    std::string args = FormatText("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", dec->width,
                                  dec->height, int(dec->pix_fmt), tb.num, tb.den, dec->sample_aspect_ratio.num,
                                  std::max(dec->sample_aspect_ratio.den, 1));
    const AVRational fr = dyn::av_guess_frame_rate(FFileHandle, AStream, nullptr);
    if (fr.num && fr.den) args += FormatText(":frame_rate=%d/%d", fr.num, fr.den);
    // The argument text is cut to 511 characters.
    if (args.size() > 511) args.resize(511);

    ret = dyn::avfilter_graph_create_filter(&Fbuffersrc_ctx, buffersrc, "in", args.c_str(), nullptr, Ffilter_graph);
    if (ret < 0) {
      Log(llError, "Cannot create buffer source");
      break;
    }
    ret = dyn::avfilter_graph_create_filter(&Fbuffersink_ctx, buffersink, "out", nullptr, nullptr, Ffilter_graph);
    if (ret < 0) {
      Log(llError, "Cannot create buffer sink");
      break;
    }
    // The sink accepts only the decoder's pixel format, so filtered pictures keep that format.
    const AVPixelFormat pix_fmts[] = {dec->pix_fmt};
    ret = dyn::av_opt_set_bin(Fbuffersink_ctx, "pix_fmts", reinterpret_cast<const uint8_t*>(pix_fmts),
                              int(sizeof pix_fmts), AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
      Log(llError, "Cannot set output pixel format");
      break;
    }
    // The open ends are named for the filter text: "in" is the source's output and "out" is the
    // sink's input, which AFilters connects.
    outputs->name = dyn::av_strdup("in");
    outputs->filter_ctx = Fbuffersrc_ctx;
    outputs->pad_idx = 0;
    outputs->next = nullptr;
    inputs->name = dyn::av_strdup("out");
    inputs->filter_ctx = Fbuffersink_ctx;
    inputs->pad_idx = 0;
    inputs->next = nullptr;
    // Parsing may consume or change inputs and outputs; whatever remains is freed below on every
    // path.
    ret = dyn::avfilter_graph_parse_ptr(Ffilter_graph, AFilters.c_str(), &inputs, &outputs, nullptr);
    if (ret < 0) break;
    ret = dyn::avfilter_graph_config(Ffilter_graph, nullptr);
    if (ret < 0) break;
    Flast_vfilters = AFilters;
  } while (false);
  dyn::avfilter_inout_free(&inputs);
  dyn::avfilter_inout_free(&outputs);
  if (ret < 0) {
    // A half-built graph is never used.
    dyn::avfilter_graph_free(&Ffilter_graph);
    Fbuffersrc_ctx = Fbuffersink_ctx = nullptr;
  }
  return ret;
}

// Feeds one packet to the video codec, or null to start draining. The packet's timestamps are kept
// in FVideoPacket for StorePicture, and send errors other than EAGAIN are ignored.
void TFFDecoder::SendVideoPacket(AVPacket* APacket) {
  // A null packet means the demuxer failed. The packet info is cleared except for the selected
  // stream index, and the codec starts draining: it returns its held pictures, then AVERROR_EOF.
  if (!APacket) {
    FVideoPacket = TPacketProps();
    FVideoPacket.stream_index = FDesireVideoIndex;
    FVideoDraining = true;
    dyn::avcodec_send_packet(FVideoCodec, nullptr);
    return;
  }
  if (FVideoDraining) {
    // Packets again after the demuxer had failed: start the codec afresh.
    dyn::avcodec_flush_buffers(FVideoCodec);
    FVideoDraining = false;
  }
  FVideoPacket.dts = APacket->dts;
  FVideoPacket.pts = APacket->pts;
  FVideoPacket.pos = APacket->pos;
  FVideoPacket.stream_index = APacket->stream_index;
  FVideoPacket.flags = APacket->flags;
  // The codec hands each picture back with its own packet's pts.
  FVideoCodec->reordered_opaque = APacket->pts;
  const int err = dyn::avcodec_send_packet(FVideoCodec, APacket);
  if (err == AVERROR(EAGAIN)) {
    // The codec wants its pictures taken first; this packet goes in next.
    if (!FPendingVideo) FPendingVideo = dyn::av_packet_alloc();
    if (FPendingVideo) {
      dyn::av_packet_unref(FPendingVideo);
      dyn::av_packet_ref(FPendingVideo, APacket);
      FVideoPending = true;
    }
  }
  // Other errors: the packet is damaged; it is skipped and reading goes on.
}

// Returns 1 with FPicture filled, StoreFailed when the copy failed, 0 when the filter graph kept
// the picture back, or a negative code from the codec, with EAGAIN meaning more input, AVERROR_EOF
// meaning drained, and ENOMEM meaning no frames could be allocated.
int TFFDecoder::ReceiveVideoPicture() {
  if (!FDecodedFrame) FDecodedFrame = dyn::av_frame_alloc();
  if (!FFilteredFrame) FFilteredFrame = dyn::av_frame_alloc();
  if (!FDecodedFrame || !FFilteredFrame) return AVERROR(ENOMEM);
  dyn::av_frame_unref(FDecodedFrame);
  dyn::av_frame_unref(FFilteredFrame);

  int err = dyn::avcodec_receive_frame(FVideoCodec, FDecodedFrame);
  // When the codec has no picture ready and a packet is held back, that packet is sent now and a
  // picture is requested again; if the codec refuses it again, it stays held.
  if (err == AVERROR(EAGAIN) && FVideoPending) {
    FVideoPending = false;
    if (dyn::avcodec_send_packet(FVideoCodec, FPendingVideo) == AVERROR(EAGAIN)) FVideoPending = true;
    else dyn::av_packet_unref(FPendingVideo);
    err = dyn::avcodec_receive_frame(FVideoCodec, FDecodedFrame);
  }
  if (err < 0) return err;  // EAGAIN: wants input; AVERROR_EOF: drained

  Log(llDebug, "pkt.st_idx=%d, dts=%lld, pts=%lld, flags=%d, pict_type=%d(%s)", FVideoPacket.stream_index,
      (long long)FVideoPacket.dts, (long long)FVideoPacket.pts, FVideoPacket.flags, int(FDecodedFrame->pict_type),
      PictureTypeToString(FDecodedFrame->pict_type).c_str());
  // The frame's pts becomes best_effort_timestamp before the frame enters the filter graph.
  FDecodedFrame->pts = FDecodedFrame->best_effort_timestamp;

  AVStream* st = Stream(FDesireVideoIndex);
  AVFrame* picture = FDecodedFrame;
  // A bad filter text is logged and cleared, and this picture is stored unfiltered.
  if (ConfigureVideoFilters(Fvfilters, st) < 0) {
    Log(llError, "Error while configuring the filtergraph: %s", Fvfilters.c_str());
    Fvfilters.clear();
  } else if (Ffilter_graph) {
    // KEEP_REF leaves FDecodedFrame referenced here; if feeding fails, the unfiltered picture is
    // stored.
    if (dyn::av_buffersrc_add_frame_flags(Fbuffersrc_ctx, FDecodedFrame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
      Log(llError, "Error while feeding the filtergraph");
    } else {
      err = dyn::av_buffersink_get_frame_flags(Fbuffersink_ctx, FFilteredFrame, 0);
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;  // the chain holds it
      // Any other sink error also stores the unfiltered picture.
      if (err >= 0) {
        dyn::av_frame_unref(FDecodedFrame);
        picture = FFilteredFrame;
      }
    }
  }
  return StorePicture(picture) ? 1 : StoreFailed;
}

// Returns 1 with a packet in FPacket; 0 on the first demuxer failure, with FEOFpkt set so callers
// drain their codecs; and -1 with a message for EAGAIN, for a repeated failure that is not end of
// file, or for end of file, which also sets FEOF.
int TFFDecoder::ReadPacket(const char* ALabel) {
  if (!FPacket) FPacket = dyn::av_packet_alloc();
  if (!FPacket) {
    SetErrorFmt(AV_LOG_ERROR, "%s.%s: %s", ClassName().c_str(), ALabel, "cannot allocate a packet");
    return -1;
  }
  // Restarts the interrupt callback's timeout clock for this read.
  FLastRead = dyn::av_gettime_relative();
  const int err = dyn::av_read_frame(FFileHandle, FPacket);
  if (err >= 0) {
    // The demuxer delivers again after a failure that was not its end.
    FEOFpkt = false;
    return 1;
  }
  if (err == AVERROR(EAGAIN)) {
    SetErrorFmt(AV_LOG_INFO, MsgNoData, ClassName().c_str(), ALabel);
    return -1;
  }
  // The first failure of any kind other than EAGAIN is treated once as end of input, so buffered
  // pictures and samples are drained before anything is reported.
  if (!FEOFpkt) {
    FEOFpkt = true;
    return 0;
  }
  // A second failure counts as end of file when it is EPIPE or EOF, when there is no I/O context,
  // or when the I/O context reports EOF; otherwise the code is reported and FEOF stays false.
  if (err != AVERROR(EPIPE) && err != AVERROR_EOF && FFileHandle->pb && dyn::avio_feof(FFileHandle->pb) == 0) {
    SetErrorFmt(AV_LOG_INFO, MsgUnknownError, ClassName().c_str(), ALabel, err);
    return -1;
  }
  SetErrorFmt(AV_LOG_INFO, MsgStreamEOF, ClassName().c_str(), ALabel);
  FEOF = true;
  return -1;
}

// Decodes the next picture of the selected video stream into FPicture. Packets of other streams
// are read and dropped, so interleaved audio needs Decode(TDecodeType).
bool TFFDecoder::Decode(int AStreamIndex) {
  const int idx = SelectVideoStream(AStreamIndex);
  if (idx < 0) return false;
  // An image2 source has been decoded once its picture is ready, and later calls keep that
  // picture.
  if (FPicture.Ready && IsImage2()) return true;
  // Both flags are set only after draining and a second demuxer failure, so no picture can follow.
  if (FEOF && FEOFpkt) {
    SetErrorFmt(AV_LOG_INFO, MsgStreamEOF, ClassName().c_str(), LabelVideo);
    return false;
  }
  if (!OpenVideoDecoder(idx)) return false;
  for (;;) {
    // Pictures the codec already holds come first; at the end of the file it
    // gives back every picture it kept for reordering.
    const int got = ReceiveVideoPicture();
    if (got > 0) return true;
    if (got == StoreFailed) return false;
    if (FVideoDraining && got == 0) continue;  // the filter chain kept one; take the next
    const int r = ReadPacket(LabelVideo);
    if (r < 0) return false;
    // First demuxer failure: the codec switches to draining and gives back its remaining pictures
    // on the next passes.
    if (r == 0) {
      SendVideoPacket(nullptr);
      continue;
    }
    // Packets of other streams are only unreferenced.
    if (FPacket->stream_index == idx) SendVideoPacket(FPacket);
    dyn::av_packet_unref(FPacket);
  }
}

// APTS is in microseconds relative to the stream start, or a byte offset passed through unchanged
// when sfByte is set.
bool TFFDecoder::Seek(int64_t APTS, TSeekFlags ASeekFlags) {
  if (!CanSeek()) return false;
  AVFormatContext* ic = FFileHandle;
  if (ic->pb) Log(llDebug, "%s.%s: current position %lld bytes", ClassName().c_str(), LabelSeek,
                  (long long)dyn::avio_seek(ic->pb, 0, SEEK_CUR));
  int64_t target = APTS;
  // A seek to 0 on a video stream aims half a frame before the start; with a 40000 µs frame step,
  // the target is -20000.
  if (APTS == 0 && FFrameRate.den != 0 && FSeekIndex >= 0 &&
      Stream(FSeekIndex)->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
    target = -(FrameStepUS() / 2);
  const bool byBytes = (ASeekFlags & SeekFlag(sfByte)) != 0;
  if (!byBytes) {
    if (FSeekIndex >= 0) {
      AVStream* st = Stream(FSeekIndex);
      // Microseconds become the seek stream's time base, and the stream start is added back; for
      // example, 2000000 µs in 1/90000 with a start of 3000 gives 183000. Without a seek stream,
      // FFmpeg uses AV_TIME_BASE units, so only the container start is added.
      target = dyn::av_rescale_q(target, MicroSeconds, StreamTimeBase(st));
      if (IsKnown(st->start_time)) target += st->start_time;
    } else if (IsKnown(ic->start_time)) {
      target += ic->start_time;
    }
  }

  // Codecs, held packets, end flags, the picture and the wave info are reset before seeking, so
  // nothing from the old position comes out afterwards, even when the seek fails.
  if (FVideoCodec) dyn::avcodec_flush_buffers(FVideoCodec);
  if (FAudioCodec) dyn::avcodec_flush_buffers(FAudioCodec);
  FVideoDraining = FAudioDraining = false;
  FVideoPending = false;
  if (FPendingVideo) dyn::av_packet_unref(FPendingVideo);
  FEOF = false;
  FEOFpkt = false;
  ResetFrameInfo();
  ResetWaveInfo();

  const int flags = SeekFlagsToAVSeekFlags(ASeekFlags);
  // The retry flips sfBackward, so if the first direction finds no position, the other side is
  // tried.
  const int toggled = SeekFlagsToAVSeekFlags(ASeekFlags ^ SeekFlag(sfBackward));
  int err;
  // Demuxers with read_seek2 get a range through avformat_seek_file, with open bounds so that only
  // target and flags decide; the others use av_seek_frame.
  if (ic->iformat->read_seek2) {
    FLastRead = dyn::av_gettime_relative();
    err = dyn::avformat_seek_file(ic, FSeekIndex, INT64_MIN, target, INT64_MAX, flags);
    if (err < 0) {
      FLastRead = dyn::av_gettime_relative();
      err = dyn::avformat_seek_file(ic, FSeekIndex, INT64_MIN, target, INT64_MAX, toggled);
    }
  } else {
    FLastRead = dyn::av_gettime_relative();
    err = dyn::av_seek_frame(ic, FSeekIndex, target, flags);
    if (err < 0) {
      FLastRead = dyn::av_gettime_relative();
      err = dyn::av_seek_frame(ic, FSeekIndex, target, toggled);
    }
  }
  // A failed seek still leaves the codecs flushed and the picture and wave info cleared.
  if (err < 0) {
    if (byBytes)
      SetErrorFmt(AV_LOG_ERROR, "%s.%s: could not seek to position %lld bytes", ClassName().c_str(), LabelSeek,
                  (long long)APTS);
    else
      SetErrorFmt(AV_LOG_ERROR, "%s.%s: could not seek to position %0.3f seconds", ClassName().c_str(), LabelSeek,
                  APTS / 1000000.0);
  }
  if (ic->pb) Log(llDebug, "%s.%s: seek to position %lld bytes", ClassName().c_str(), LabelSeek,
                  (long long)dyn::avio_seek(ic->pb, 0, SEEK_CUR));
  return err >= 0;
}

// One frame step in microseconds; when the stream's rate gives no positive duration,
// FrameDurationUS's answer for an unknown rate is used.
int64_t TFFDecoder::FrameStepUS() const {
  const int64_t d = FrameDurationUS(FFrameRate);
  return d > 0 ? d : FrameDurationUS(AVRational{0, 0});
}

// Seeks with no flags to one frame past the current picture, or one frame from the start when no
// positive PTS is known, then decodes the picture found there.
bool TFFDecoder::DecodeNextKeyFrame(int AStreamIndex) {
  const int idx = SelectVideoStream(AStreamIndex);
  if (idx < 0) return false;
  const int64_t d = FrameStepUS();
  const bool ok = (IsKnown(FPicture.PTS) && FPicture.PTS > 0) ? Seek(FPicture.PTS + d, 0) : Seek(d, 0);
  if (!ok) return false;
  return Decode(idx);
}

// Seeks back from T by growing multiples of one frame with sfBackward, decoding after each useful
// seek, until a picture earlier than T appears. The I/O byte position decides whether a seek moved
// at all: S is where the search began, and B and A are the positions before and after each seek.
bool TFFDecoder::DecodePreviousKeyFrame(int AStreamIndex) {
  const int idx = SelectVideoStream(AStreamIndex);
  if (idx < 0) return false;
  const int64_t d = FrameStepUS();
  // T is the current picture's PTS, else the previous one, else the file duration, else 0.
  int64_t T = FPicture.PTS;
  if (!IsKnown(T)) T = FLastPTS;
  if (!IsKnown(T) && FFileHandle && IsKnown(FFileHandle->duration)) T = FFileHandle->duration;
  if (!IsKnown(T)) T = 0;

  // Without an I/O context the position checks are skipped, and every step decodes.
  AVIOContext* pb = FFileHandle->pb;
  int64_t S = pb ? dyn::avio_seek(pb, 0, SEEK_CUR) : -1;
  int64_t B = -1, A = -1, M = -2;
  // For example, T=1000000 and d=40000 aim at 960000, then 920000, and so on; below becomes true
  // at n=26, when the target drops under zero.
  for (int64_t n = 1;; ++n) {
    if (pb) B = dyn::avio_seek(pb, 0, SEEK_CUR);
    Seek(T - n * d, SeekFlag(sfBackward));
    const bool below = T < n * d;
    if (pb) {
      A = dyn::avio_seek(pb, 0, SEEK_CUR);
      if (A >= S && S > 0 && A != B && !below) continue;  // the seek did not move before the start
      // M tracks landings: -2 before any decode, -1 to record the next landing, then a byte
      // position. Later seeks landing at or after that position, while not below zero, are skipped
      // without decoding.
      if (M == -1) {
        M = A;
      } else if (M > 0 && A >= M && !below) {
        continue;  // no progress past the last landing
      }
    }
    // After the first useful seek, M moves from -2 to -1, so the next landing is recorded.
    if (M == -2) M = -1;
    if (Decode(idx)) {
      const int64_t P = FPicture.PTS;
      // Success when the picture lies before T, or at or before the file start.
      if (P < T || P <= 0) return true;
      if (P == T && below) return true;  // there is no earlier key frame
      // Below zero every seek lands on the file's first picture: when that
      // one lies after T, stepping further back finds nothing new.
      if (below) {
        FLastErrMsg = "Could not seek to the previous key-frame. " + FLastErrMsg;
        return false;
      }
      // A landing earlier than the recorded one makes the next landing the new reference.
      if (A < M) M = -1;
    } else if (below || FEOF) {
      FLastErrMsg = "Could not seek to the previous key-frame. " + FLastErrMsg;
      return false;
    }
  }
}

// Moves to the picture before the current one, C. From the previous key frame, it decodes forward
// until the first picture later than L = C - 2d, which is normally C - d. For example, C=1000000
// and d=40000 give L=920000, so decoding stops at 960000. With no known C, any picture after -2d
// is accepted.
bool TFFDecoder::DecodePreviousFrame(int AStreamIndex) {
  const int idx = SelectVideoStream(AStreamIndex);
  if (idx < 0) return false;
  const int64_t d = FrameStepUS();
  int64_t C = FPicture.PTS;
  if (!IsKnown(C)) C = FLastPTS;
  int64_t L;
  if (!IsKnown(C)) {
    C = 0;
    L = -2 * d;
  } else {
    L = C - 2 * d;
  }
  int64_t best = AV_NOPTS_VALUE;
  if (!DecodePreviousKeyFrame(idx)) return false;
  for (;;) {
    // Also true right after the key-frame seek when the key frame itself lies within two frames of
    // C.
    if (FPicture.PTS > L) return true;
    if (!Decode(idx)) return false;
    const int64_t P = FPicture.PTS;
    // best keeps the last PTS seen below C, for the case where decoding jumps from L or below
    // straight to C.
    if (P < C) best = P;
    if (P != C) continue;
    // The starting picture came back: the key frame before lies further back.
    if (DecodePreviousKeyFrame(idx)) break;
  }
  // After reaching C, the search went back to the key frame again; decoding stops at the first
  // picture at or after best.
  if (IsKnown(best)) {
    while (Decode(idx) && FPicture.PTS < best) {
    }
  }
  return true;
}

// Converts the stored picture to RGB through FFormatConv and assigns it to ABitmap; with a null
// ABitmap, only the conversion is tried. On failure, the bitmap is sized to the picture and filled
// black, and the converter's message is kept.
bool TFFDecoder::CopyToBitmap(TBitmap* ABitmap) {
  if (!FPicture.Ready) {
    SetError(AV_LOG_ERROR, MsgNotReady);
    return false;
  }
  if (FFormatConv.PictureToRGB(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.PixFmt, FPicture.Width,
                               FPicture.Height, true)) {
    if (ABitmap) ABitmap->Assign(FFormatConv.Bitmap());
    return true;
  }
  if (ABitmap) {
    ABitmap->SetSize(FPicture.Width, FPicture.Height);
    ABitmap->Canvas().FillRect(0x000000);
  }
  SetError(AV_LOG_ERROR, FFormatConv.LastErrMsg());
  return false;
}

// Same conversion with false as the last argument; the returned pointer comes from FFormatConv,
// and null means there is no ready picture or the conversion failed.
const platform::BITMAP* TFFDecoder::GetBitmapPtr() {
  if (!FPicture.Ready) {
    SetError(AV_LOG_ERROR, MsgNotReady);
    return nullptr;
  }
  if (FFormatConv.PictureToRGB(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.PixFmt, FPicture.Width,
                               FPicture.Height, false))
    return FFormatConv.DIB();
  SetError(AV_LOG_ERROR, FFormatConv.LastErrMsg());
  return nullptr;
}

// The I/O context's byte position, read through a zero relative seek; -1 with no file or no I/O
// context.
int64_t TFFDecoder::Position() {
  if (!FFileHandle) {
    SetError(AV_LOG_WARNING, MsgFileNotLoaded);
    return -1;
  }
  if (!FFileHandle->pb) {
    SetError(AV_LOG_WARNING, "cannot get position");
    return -1;
  }
  return dyn::avio_seek(FFileHandle->pb, 0, SEEK_CUR);
}

// ---------------------------------------------------------------------------
// Audio

void TFFDecoder::ResetWaveInfo() {
  // The wave info describes the desired output format, since every decoded block is converted to
  // it; for example, 2 channels at 44100 Hz with 2-byte samples give 176400 bytes per second.
  // FRemainsAudioSize is set to 0, so the next ReadAudio decodes a new block.
  FWaveInfo = TWaveInfo();
  FWaveInfo.Channels = FDesireAudioChannels;
  FWaveInfo.SampleRate = FDesireAudioSampleRate;
  FWaveInfo.SampleFormat = FDesireAudioSampleFormat;
  if (dyn::av_get_bytes_per_sample) {
    FWaveInfo.BytesPerSample = dyn::av_get_bytes_per_sample(FDesireAudioSampleFormat);
    FWaveInfo.BytesPerSecond = FWaveInfo.SampleRate * FWaveInfo.Channels * FWaveInfo.BytesPerSample;
  }
  FRemainsAudioSize = 0;
}

// Marks the last seen input format as unknown (-1 or NONE), so the next audio frame counts as a
// change without a log; the resampler is freed separately, by FreeAudioResampler.
void TFFDecoder::ResetAudioParam() {
  FAudioParam.freq = -1;
  FAudioParam.channels = -1;
  if (dyn::av_channel_layout_uninit) dyn::av_channel_layout_uninit(&FAudioParam.channel_layout);
  FAudioParam.channel_layout = AVChannelLayout();
  FAudioParam.fmt = AV_SAMPLE_FMT_NONE;
  FAudioParam.st_idx = -1;
}

// swr_free also nulls the pointer; the extra assignment covers an unloaded library.
void TFFDecoder::FreeAudioResampler() {
  if (FAudioParam.swr_ctx && dyn::swr_free) dyn::swr_free(&FAudioParam.swr_ctx);
  FAudioParam.swr_ctx = nullptr;
}

// A new channel count drops the derived layout, which ResampleAudioFrame rebuilds as the default
// layout for that count, and drops the resampler.
void TFFDecoder::SetDesireAudioChannels(int Value) {
  if (Value == FDesireAudioChannels) return;
  FDesireAudioChannels = Value;
  if (dyn::av_channel_layout_uninit) dyn::av_channel_layout_uninit(&FDesireChannelLayout);
  FDesireChannelLayout = AVChannelLayout();
  ResetWaveInfo();
  FreeAudioResampler();
}

// A new rate drops the resampler so it is rebuilt for that rate; the wave info picks up the rate.
void TFFDecoder::SetDesireAudioSampleRate(int Value) {
  if (Value == FDesireAudioSampleRate) return;
  FDesireAudioSampleRate = Value;
  ResetWaveInfo();
  FreeAudioResampler();
}

// Appends one decoded frame, converted to the desired format, at byte AOffset of FAudioBuffer,
// growing the buffer as needed. It returns the bytes added or a negative code. FAudioParam keeps
// the input format last seen, so the resampler is rebuilt only when the input changes.
int TFFDecoder::ResampleAudioFrame(int AOffset, AVFrame* AFrame) {
  TAudioParam& ap = FAudioParam;
  const AVSampleFormat frameFmt = static_cast<AVSampleFormat>(AFrame->format);
  const int frameChannels = AFrame->ch_layout.nb_channels;
  AVChannelLayout frameLayout = {};
  // A layout with unspecified order is known only by its channel count, so the default layout for
  // that count is used.
  if (AFrame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
    dyn::av_channel_layout_copy(&frameLayout, &AFrame->ch_layout);
  else
    dyn::av_channel_layout_default(&frameLayout, frameChannels);
  // Frees the copied layout on every return path.
  struct LayoutGuard {
    AVChannelLayout* l;
    ~LayoutGuard() { dyn::av_channel_layout_uninit(l); }
  } guard{&frameLayout};

  if (dyn::av_channel_layout_compare(&frameLayout, &ap.channel_layout) != 0 || frameChannels != ap.channels ||
      AFrame->sample_rate != ap.freq || frameFmt != ap.fmt) {
    // Channels of -1 means no frame has been seen yet, so the first frame records its format
    // without a log or a resampler reset.
    if (ap.channels != -1) {
      Log(llInfo, "Audio stream #%d frame changed from %d Hz %s %d channels to %d Hz %s %d channels", ap.st_idx,
          ap.freq, dyn::av_get_sample_fmt_name(ap.fmt) ? dyn::av_get_sample_fmt_name(ap.fmt) : "none", ap.channels,
          AFrame->sample_rate, dyn::av_get_sample_fmt_name(frameFmt) ? dyn::av_get_sample_fmt_name(frameFmt) : "none",
          frameChannels);
      FreeAudioResampler();
    }
    dyn::av_channel_layout_uninit(&ap.channel_layout);
    dyn::av_channel_layout_copy(&ap.channel_layout, &frameLayout);
    ap.channels = frameChannels;
    ap.freq = AFrame->sample_rate;
    ap.fmt = frameFmt;
  }
  // The desired layout is derived lazily from the channel count the first time it is needed.
  if (FDesireChannelLayout.nb_channels == 0)
    dyn::av_channel_layout_default(&FDesireChannelLayout, FDesireAudioChannels);

  const uint8_t* block;
  int blockBytes;
  const int bps = dyn::av_get_bytes_per_sample(FDesireAudioSampleFormat);
  if (dyn::av_channel_layout_compare(&FDesireChannelLayout, &ap.channel_layout) == 0 &&
      FDesireAudioChannels == ap.channels && FDesireAudioSampleRate == ap.freq && FDesireAudioSampleFormat == ap.fmt) {
    // The samples themselves, not the padded plane (linesize covers more).
    block = AFrame->data[0];
    // For example, 1024 samples of 2 channels with 2-byte samples give 4096 bytes.
    blockBytes = AFrame->nb_samples * ap.channels * bps;
  } else {
    // The resampler is built once per input format. A failure of swr_alloc_set_opts2, or of
    // swr_init after the context is freed, leaves it null and is reported below.
    if (!ap.swr_ctx) {
      const int err = dyn::swr_alloc_set_opts2(&ap.swr_ctx, &FDesireChannelLayout, FDesireAudioSampleFormat,
                                               FDesireAudioSampleRate, &ap.channel_layout, ap.fmt, ap.freq, 0, nullptr);
      if (err >= 0 && ap.swr_ctx && dyn::swr_init(ap.swr_ctx) < 0) {
        Log(llFatal, "swr_init() failed");
        FreeAudioResampler();
      }
      const char* inName = dyn::av_get_sample_fmt_name(frameFmt);
      const char* outName = dyn::av_get_sample_fmt_name(FDesireAudioSampleFormat);
      if (!ap.swr_ctx) {
        SetErrorFmt(AV_LOG_ERROR, "Can not resample %d Hz %s %d channels to %d Hz %s %d channels",
                    AFrame->sample_rate, inName ? inName : "none", frameChannels, FDesireAudioSampleRate,
                    outName ? outName : "none", FDesireAudioChannels);
        return -1;
      }
      Log(llInfo, "need resample %d Hz %s %d channels to %d Hz %s %d channels", AFrame->sample_rate,
          inName ? inName : "none", frameChannels, FDesireAudioSampleRate, outName ? outName : "none",
          FDesireAudioChannels);
    }
    // Output room scales the sample count by the rate ratio and adds 256 samples of slack; for
    // example, 1024 samples from 48000 to 44100 Hz give 940 + 256 = 1196.
    const int outCount =
        int(int64_t(AFrame->nb_samples) * FDesireAudioSampleRate / std::max(AFrame->sample_rate, 1) + 256);
    const int outSize =
        dyn::av_samples_get_buffer_size(nullptr, FDesireAudioChannels, outCount, FDesireAudioSampleFormat, 0);
    if (outSize < 0) {
      SetError(AV_LOG_ERROR, "av_samples_get_buffer_size() failed");
      return -1;
    }
    // av_fast_malloc reallocates only when more room is needed, and FResampledSize keeps the
    // capacity.
    dyn::av_fast_malloc(&FResampledBuffer, &FResampledSize, size_t(outSize));
    if (!FResampledBuffer) {
      SetError(AV_LOG_ERROR, "av_fast_malloc() failed");
      return AVERROR(ENOMEM);
    }
    // A single output plane is passed, so the desired format is written as one block.
    uint8_t* out[] = {FResampledBuffer};
    const int converted = dyn::swr_convert(ap.swr_ctx, out, outCount,
                                           const_cast<const uint8_t**>(AFrame->extended_data), AFrame->nb_samples);
    if (converted < 0) {
      SetError(AV_LOG_ERROR, print_error("swr_convert() failed", converted));
      return converted;
    }
    // A completely filled output may mean samples are still queued in the resampler; this is
    // reported, and swr_init is run again on the context.
    if (converted == outCount) {
      SetError(AV_LOG_ERROR, "warning: audio buffer is probably too small");
      dyn::swr_init(ap.swr_ctx);
    }
    block = FResampledBuffer;
    // Bytes = converted samples × channels × bytes per sample.
    blockBytes = converted * FDesireAudioChannels * bps;
  }

  // FAudioSize is the capacity and only grows; the bytes in use are reported through
  // FWaveInfo.Size.
  if (!FAudioBuffer || FAudioSize < AOffset + blockBytes) {
    uint8_t* grown = static_cast<uint8_t*>(dyn::av_realloc(FAudioBuffer, size_t(AOffset) + size_t(blockBytes)));
    if (!grown) {
      SetError(AV_LOG_ERROR, "av_realloc() failed");
      return AVERROR(ENOMEM);
    }
    FAudioBuffer = grown;
    FAudioSize = AOffset + blockBytes;
  }
  if (blockBytes > 0) std::memcpy(FAudioBuffer + AOffset, block, size_t(blockBytes));
  FWaveInfo.Buffer = FAudioBuffer;
  FWaveInfo.Size = AOffset + blockBytes;
  return blockBytes;
}

// Sends one packet, or null to drain, and converts every frame the codec returns into one
// contiguous block in FAudioBuffer. It returns 1 with FWaveInfo filled, 0 when no bytes came out
// (more input needed, drained, or a logged send error), or a negative code from the conversion.
int TFFDecoder::DecodeAudioPacket(AVPacket* APacket, int AStreamIndex) {
  // The wave info is reset first, so a call that yields nothing leaves Ready false.
  ResetWaveInfo();
  if (!FAudioDecodedFrame) FAudioDecodedFrame = dyn::av_frame_alloc();
  if (!FAudioDecodedFrame) {
    SetError(AV_LOG_ERROR, "av_frame_alloc() failed");
    return AVERROR(ENOMEM);
  }
  int err;
  if (APacket) {
    // A packet after draining means the demuxer delivered again, so the codec is flushed out of
    // drain mode.
    if (FAudioDraining) {
      dyn::avcodec_flush_buffers(FAudioCodec);
      FAudioDraining = false;
    }
    err = dyn::avcodec_send_packet(FAudioCodec, APacket);
  } else {
    FAudioDraining = true;
    err = dyn::avcodec_send_packet(FAudioCodec, nullptr);
  }
  int total = 0;
  int frames = 0;
  // AVERROR_EOF from a send means the codec is already draining, and its remaining frames are
  // still received.
  if (err < 0 && err != AVERROR_EOF) {
    Log(llError, "%s", print_error(FormatText("Error while decoding audio stream #%d", AStreamIndex), err).c_str());
  } else {
    for (;;) {
      dyn::av_frame_unref(FAudioDecodedFrame);
      err = dyn::avcodec_receive_frame(FAudioCodec, FAudioDecodedFrame);
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
      if (err < 0) {
        Log(llError, "%s", print_error(FormatText("Error while decoding audio stream #%d", AStreamIndex), err).c_str());
        break;
      }
      // Frames after the first in one packet are appended at the running offset total.
      if (++frames == 2 && APacket) Log(llWarning, "Multiple frames in a packet from stream %d", AStreamIndex);
      FAudioParam.st_idx = AStreamIndex;
      const int n = ResampleAudioFrame(total, FAudioDecodedFrame);
      if (n < 0) return n;
      total += n;
    }
  }
  if (total == 0) return 0;

  AVStream* st = Stream(AStreamIndex);
  // The timestamp is the packet's dts, else its pts, relative to the stream start and in
  // microseconds; a drain call has no packet, so its PTS is unknown.
  int64_t ts = APacket ? APacket->dts : AV_NOPTS_VALUE;
  if (APacket && !IsKnown(ts)) ts = APacket->pts;
  if (IsKnown(ts)) {
    if (IsKnown(st->start_time)) ts -= st->start_time;
    FWaveInfo.PTS = dyn::av_rescale_q(ts, StreamTimeBase(st), MicroSeconds);
  } else {
    FWaveInfo.PTS = AV_NOPTS_VALUE;
  }
  FWaveInfo.OriginalDTS = APacket ? APacket->dts : AV_NOPTS_VALUE;
  FWaveInfo.OriginalPTS = APacket ? APacket->pts : AV_NOPTS_VALUE;
  FWaveInfo.StreamIndex = AStreamIndex;
  FWaveInfo.Ready = true;
  const int bps = std::max(FWaveInfo.BytesPerSample, 1);
  // Duration in µs = bytes / bytes per sample / rate / channels; for example, 4096 bytes of 2-byte
  // stereo at 44100 Hz give 23220.
  FWaveInfo.Duration = int64_t(std::nearbyint(double(int64_t(FWaveInfo.Size) * 1000000) / bps /
                                              FDesireAudioSampleRate / FDesireAudioChannels));
  return 1;
}

// Reads until the selected audio stream yields a block, skipping other streams. The first demuxer
// failure drains the audio codec, and a second one makes ReadPacket return -1.
bool TFFDecoder::DecodeAudio(int AStreamIndex) {
  const int idx = SelectAudioStream(AStreamIndex);
  if (idx < 0) return false;
  if (FEOF && FEOFpkt) {
    SetErrorFmt(AV_LOG_INFO, MsgStreamEOF, ClassName().c_str(), LabelAudio);
    return false;
  }
  if (!OpenAudioDecoder(idx)) return false;
  FLastPTS = AV_NOPTS_VALUE;
  for (;;) {
    const int r = ReadPacket(LabelAudio);
    if (r < 0) return false;
    int got;
    if (r == 0) {
      got = DecodeAudioPacket(nullptr, idx);
    } else if (FPacket->stream_index == idx) {
      got = DecodeAudioPacket(FPacket, idx);
      dyn::av_packet_unref(FPacket);
    } else {
      dyn::av_packet_unref(FPacket);
      continue;
    }
    if (got > 0) return true;
    if (got < 0) return false;
  }
}

// Pull-style reader: it serves up to ACount bytes from the current block and decodes a new block
// once that one is used up. It returns the bytes served, 0 for ACount <= 0, and -1 when decoding
// fails. With a null ABuffer the count is returned but nothing is consumed.
int TFFDecoder::ReadAudio(uint8_t* ABuffer, int ACount, int AStreamIndex) {
  if (ACount <= 0) return 0;
  if (FRemainsAudioSize <= 0) {
    if (!DecodeAudio(AStreamIndex)) return -1;
    FRemainsAudioSize = FWaveInfo.Size;
  }
  const int n = std::min(ACount, FRemainsAudioSize);
  if (ABuffer) {
    // The read offset is Size - Remains; for example, a 4096-byte block with 1000 bytes left is
    // read from byte 3096.
    std::memcpy(ABuffer, FWaveInfo.Buffer + (FWaveInfo.Size - FRemainsAudioSize), size_t(n));
    FRemainsAudioSize -= n;
  }
  return n;
}

// Interleaved decoding of the current or first video and audio streams. It returns drVideo when a
// picture is stored, drAudio when an audio block is ready, and drError otherwise.
TDecodeResult TFFDecoder::Decode(TDecodeType AType) {
  int V = -1, A = -1;
  if ((AType == dtBoth || AType == dtVideo) && FVideoStreamCount > 0) V = SelectVideoStream(-1);
  if ((AType == dtBoth || AType == dtAudio) && FAudioStreamCount > 0) A = SelectAudioStream(-1);
  if (V < 0 && A < 0) return drError;
  if (FEOF && FEOFpkt) {
    SetErrorFmt(AV_LOG_INFO, MsgStreamEOF, ClassName().c_str(), LabelBoth);
    return drError;
  }
  if (V >= 0 && !OpenVideoDecoder(V)) return drError;
  if (A >= 0 && !OpenAudioDecoder(A)) return drError;
  for (;;) {
    // Pictures the video codec already holds are taken before more packets are read.
    if (V >= 0) {
      const int got = ReceiveVideoPicture();
      if (got > 0) return drVideo;
      if (got == StoreFailed) return drError;
      if (FVideoDraining && got == 0) continue;
    }
    const int r = ReadPacket(LabelBoth);
    if (r < 0) return drError;
    // At the demuxer's end with video selected, only the video codec is drained; the audio codec
    // is drained only when no video stream is selected.
    if (r == 0) {
      if (V >= 0) {
        SendVideoPacket(nullptr);
        continue;
      }
      const int got = DecodeAudioPacket(nullptr, A);
      if (got > 0) return drAudio;
      if (got < 0) return drError;
      continue;
    }
    const int si = FPacket->stream_index;
    // Each packet goes to the codec of its stream; packets of unselected streams are dropped.
    if (V >= 0 && si == V) {
      SendVideoPacket(FPacket);
      dyn::av_packet_unref(FPacket);
    } else if (A >= 0 && si == A) {
      const int got = DecodeAudioPacket(FPacket, A);
      dyn::av_packet_unref(FPacket);
      if (got > 0) return drAudio;
      if (got < 0) return drError;
    } else {
      dyn::av_packet_unref(FPacket);
    }
  }
}
