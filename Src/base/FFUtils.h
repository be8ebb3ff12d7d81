// Option machinery in the FFmpeg command-line syntax, stream specifiers,
// per-stream codec options and the small value, time, text and file-name
// helpers that the decoder, the players and the transcoder share.
//
// Nothing here ends the process: failures are negative FFmpeg error codes or
// std::runtime_error with a fixed text. Diagnostics go through FFmpeg's av_log
// with no context, so they reach the engine log through the log capture.
// Every routine that touches FFmpeg needs the libraries loaded (LibraryLoader).
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "FFHeaders.h"
#include "FFLoad.h"  // TPathFileName

// ---------------------------------------------------------------------------
// Value helpers

// Four-character code, each character taken as an unsigned byte, the first in
// the lowest byte. Replaces FFmpeg's macro (which sign-extends a plain char);
// FFmpeg's error tags (AVERROR_OPTION_NOT_FOUND ...) expand to this.
#undef MKTAG
constexpr int MKTAG(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return static_cast<int>(uint32_t(a) | (uint32_t(b) << 8) | (uint32_t(c) << 16) | (uint32_t(d) << 24));
}

// The middle one of its three arguments: a clamped into [amin, amax] whenever
// amin <= amax, and still the middle value with the bounds swapped.
#undef av_clip
constexpr int av_clip(int a, int amin, int amax) {
  if (amin > amax) { int t = amin; amin = amax; amax = t; }
  return a < amin ? amin : (a > amax ? amax : a);
}

// Element I (counted from 0, no bounds test) of an FFmpeg array, and its address.
template <class T> inline T PtrIdx(T* array, int I) { return array[I]; }
template <class T> inline T* PtrAt(T* array, int I) { return array + I; }

// The player's volume, 0..128.
using TAudioVolume = int;
constexpr TAudioVolume AudioVolumeMax = 128;

// ---------------------------------------------------------------------------
// Option tables

// Option flags (the bit values of FFmpeg 4.2's command-line tools).
constexpr int HAS_ARG = 0x1;
constexpr int OPT_BOOL = 0x2;
constexpr int OPT_EXPERT = 0x4;
constexpr int OPT_STRING = 0x8;
constexpr int OPT_VIDEO = 0x10;
constexpr int OPT_AUDIO = 0x20;
constexpr int OPT_INT = 0x80;
constexpr int OPT_FLOAT = 0x100;
constexpr int OPT_SUBTITLE = 0x200;
constexpr int OPT_INT64 = 0x400;
constexpr int OPT_EXIT = 0x800;
constexpr int OPT_DATA = 0x1000;
constexpr int OPT_PERFILE = 0x2000;
constexpr int OPT_OFFSET = 0x4000;
constexpr int OPT_SPEC = 0x8000;
constexpr int OPT_TIME = 0x10000;
constexpr int OPT_DOUBLE = 0x20000;
constexpr int OPT_INPUT = 0x40000;
constexpr int OPT_OUTPUT = 0x80000;

// The handler of an option entry: a method (code and object). o is the options
// context, opt the option word as written without "-", arg the value.
// Negative result = failure (an FFmpeg code); the handler may leave an
// explanation in LastOptionErrMsg.
struct Tfunc_arg {
  int (*Code)(void* Data, void* o, const char* opt, const char* arg);
  void* Data;
  explicit operator bool() const { return Code != nullptr; }
  int operator()(void* o, const char* opt, const char* arg) const { return Code(Data, o, opt, arg); }
};

// Tfunc_arg of a member function `int C::M(void* o, const char* opt, const char* arg)`.
template <auto Method, class C> constexpr Tfunc_arg OptMethod(C* obj) {
  return {[](void* d, void* o, const char* opt, const char* arg) -> int {
            return (static_cast<C*>(d)->*Method)(o, opt, arg);
          },
          obj};
}
// Tfunc_arg of a free function `int F(void* o, const char* opt, const char* arg)`.
template <int (*Fn)(void*, const char*, const char*)> constexpr Tfunc_arg OptFunc() {
  return {[](void*, void* o, const char* opt, const char* arg) -> int { return Fn(o, opt, arg); }, nullptr};
}

// Where an entry's value goes: a variable, a handler, or an offset into the
// options context given to write_option (OPT_OFFSET, OPT_SPEC).
union TOptionDefUnion {
  void* dst_ptr;
  Tfunc_arg func_arg;
  size_t off;
};

// One entry of an option table; a table ends with an entry whose name is null.
struct TOptionDef {
  const char* name;  // without the leading "-"
  int flags;
  TOptionDefUnion u;
  const char* help;
  const char* argname;
};
using POptionDef = const TOptionDef*;

// One entry of a per-stream option (OPT_SPEC): the text after the option
// name's first ":" (av_strdup, "" when none) and an 8-byte value. In the
// options context an array of these is directly followed by its int count:
//   TSpecifierOpt* codec_names; int nb_codec_names;
struct TSpecifierOpt {
  char* specifier;
  union {
    uint8_t* str;
    int i;
    int64_t i64;
    uint64_t ui64;
    float f;
    double dbl;
  } u;
};

// One option met by parse_options. key and val point into the caller's
// argument array (not copied): the array must outlive the group.
struct TOption {
  const TOptionDef* opt;
  const char* key;
  const char* val;
};

struct TOptionGroup {
  TOption* opts;  // grown with grow_array, freed with av_freep
  int nb_opts;
  AVDictionary* codec_opts;
  AVDictionary* format_opts;
  AVDictionary* resample_opts;
  AVDictionary* sws_dict;
  AVDictionary* swr_opts;
};

struct TOptionParseContext {
  TOptionGroup global_opts;
  TOptionGroup file_opts;
};

// ---------------------------------------------------------------------------
// The text of the last option error (process-wide; guarded, so threads never
// tear it, though one thread's text may replace another's).
std::string LastOptionErrMsg();
void SetLastOptionErrMsg(const std::string& AMsg);
void ClearLastOptionErrMsg();
// LastOptionErrMsg := AMsg, or LastOptionErrMsg + CR LF + AMsg when it holds a text.
void AddLastOptionErrMsg(const std::string& AMsg);
// A number written with the user's decimal separator (as the float and
// double option rows read it); false for anything else.
bool UserTextToFloat(const char* s, double& out);

// The option dictionaries and the parse context of one owner (a decoder, a
// player, a transcoding job). Used from its owner's thread only.
class TFFOptions {
public:
  TFFOptions();  // sws_flags 4 (bicubic), dictionaries null, parse context zero
  ~TFFOptions();  // uninit_parse_context (frees what a parse left), uninit_opts
  TFFOptions(const TFFOptions&) = delete;
  TFFOptions& operator=(const TFFOptions&) = delete;

  // uninit_opts, then sws_dict "flags" = "bicubic".
  void init_opts();
  // Frees the five dictionaries; nothing while avutil is not loaded.
  void uninit_opts();
  // uninit_parse_context, zero the parse context, init_opts.
  void init_parse_context();
  // Frees both groups' option arrays and the file group's dictionaries, then uninit_opts.
  void uninit_parse_context();

  // Routes one option to the codec, format, scaler or resampler dictionary:
  // 0 when taken, AVERROR_OPTION_NOT_FOUND, or another negative code (with
  // LastOptionErrMsg). "debug"/"fdebug" raise the logger to debug level.
  int opt_default(const char* opt, const char* arg);
  int opt_default(const std::string& opt, const std::string& arg);

  // Reads argc words (argv[argc] must exist: null or "", as SplitCommandLine
  // ends its list) against the table into the global and the file group,
  // then finish_group. optctx and inout are not used. 0 or a negative code.
  int parse_options(void* optctx, int argc, const char* const* argv, const TOptionDef* options,
                    const std::string& inout, bool AReturnOnInvalidOption);
  // Moves the object's dictionaries into the file group, then init_opts.
  void finish_group();
  // Appends one option to the global group, or to the file group for an entry
  // with OPT_PERFILE, OPT_OFFSET or OPT_SPEC.
  void add_opt(const TOptionDef* po, const char* key, const char* val);

  // Evaluates sws_dict's "sws_flags" into sws_flags; 0 or the negative code.
  int FetchSwsFlags();

  unsigned& sws_flags() { return Fsws_flags; }
  AVDictionary*& sws_dict() { return Fsws_dict; }
  AVDictionary*& swr_opts() { return Fswr_opts; }
  AVDictionary*& format_opts() { return Fformat_opts; }
  AVDictionary*& codec_opts() { return Fcodec_opts; }
  AVDictionary*& resample_opts() { return Fresample_opts; }
  TOptionParseContext* OptionParseContext() { return &Foctx; }

private:
  unsigned Fsws_flags;
  AVDictionary* Fsws_dict;
  AVDictionary* Fswr_opts;
  AVDictionary* Fformat_opts;
  AVDictionary* Fcodec_opts;
  AVDictionary* Fresample_opts;
  TOptionParseContext Foctx;
};

// Applies one option now: 1 when it used its argument (HAS_ARG), 0 when not,
// negative on error (LastOptionErrMsg set).
int parse_option(void* optctx, const char* opt, const char* arg, const TOptionDef* options);
// Stores one value by the entry's flags: 0 or negative. Throws
// std::runtime_error "Expected integer for ..." etc. for a bad number.
int write_option(void* optctx, const TOptionDef* po, const char* opt, const char* arg);
// Applies every option of a group; a non-zero flags (OPT_INPUT/OPT_OUTPUT)
// admits only entries that share a bit with it. name/arg name the group in messages.
int parse_optgroup(void* optctx, TOptionGroup* g, const std::string& name, const char* arg, int flags);
// The entry whose name equals name up to its first ":"; else the terminating
// entry (its name null).
const TOptionDef* find_option(const TOptionDef* options, const char* name);
// Index in argv of the word that names optname, -1 when absent.
int locate_option(int argc, const char* const* argv, const TOptionDef* options, const char* optname);
// A table entry with OPT_PERFILE but neither OPT_INPUT nor OPT_OUTPUT is a
// programming error (std::logic_error).
void check_options(const TOptionDef* options);
// Applies "-loglevel" (or "-v") before anything else is parsed.
void parse_loglevel(int argc, const char* const* argv, const TOptionDef* options);
// The handler of "loglevel" and "v": sets the logger's LogFlags and LogLevel.
// 0, or -22 with LastOptionErrMsg for a bad level.
int opt_loglevel(void* optctx, const char* opt, const char* arg);
// av_opt_find, except that an option whose own flags are 0 counts as absent.
const AVOption* opt_find(void* obj, const char* name, const char* unit, int opt_flags, int search_flags);

// The engine's own registered formats (FFmpeg 5.1 cannot take new ones; these
// stay empty in this system) and lookups in them by exact name.
extern std::vector<const AVInputFormat*> RegisteredInputFormats;
extern std::vector<const AVOutputFormat*> RegisteredOutputFormats;
const AVInputFormat* FindRegisteredInputFormat(const char* name);
const AVOutputFormat* FindRegisteredOutputFormat(const char* name);
// The class "FFFormatContext" for format contexts whose format came from the lists above.
const AVClass* GetFFFormatContextClass();

// ---------------------------------------------------------------------------
// Stream specifiers and per-stream codec options

// 1 when st matches spec, 0 when not, negative for an invalid specifier.
int check_stream_specifier(AVFormatContext* s, AVStream* st, const char* spec);
// The entries of opts that apply to one stream (keys may carry ":" and a
// stream specifier, or a "v"/"a"/"s" media prefix); the caller owns the result.
// codec null: FFmpeg's encoder (output context) or decoder for codec_id.
// Throws "invalid stream specification".
AVDictionary* filter_codec_opts(AVDictionary* opts, int codec_id, AVFormatContext* s, AVStream* st,
                                const AVCodec* codec);
// One filtered dictionary per stream of s (for avformat_find_stream_info);
// null without streams or when the array cannot be allocated. The caller
// frees each dictionary (av_dict_free) and the array (av_freep).
AVDictionary** setup_find_stream_info_opts(AVFormatContext* s, AVDictionary* codec_opts);

// av_parse_time in microseconds; throws
// "Invalid duration|date specification for \"context\": \"timestr\"".
int64_t parse_time_or_die(const char* context, const char* timestr, bool is_duration);
// The text of an FFmpeg error code, after APrefix and ": " when APrefix is
// not empty; "Error number %d occurred" for an unknown code. Logs nothing.
std::string print_error(const std::string& APrefix, int AError);
// Grows an av_malloc'ed array to new_size zero-filled elements (size updated);
// unchanged when size >= new_size. Throws "Array too big." / "Could not alloc buffer.".
void* grow_array(void* array, int elem_size, int& size, int new_size);
template <class T> inline T* grow_array(T* array, int& size, int new_size) {
  return static_cast<T*>(grow_array(static_cast<void*>(array), int(sizeof(T)), size, new_size));
}
// Clockwise rotation in degrees from the stream's display matrix, reduced to
// about [0, 360); 0 without one (or with an unusable one).
double get_rotation(AVStream* st);

// ---------------------------------------------------------------------------
// Time and text helpers

// Microseconds as "hh:mm:ss.zzz" (rounded up by 5 ms); "N/A" for AV_NOPTS_VALUE.
std::string TimeStampToStr(int64_t ts);
// ts in units of tb, as TimeStampToStr.
std::string TimeStampToStrTB(int64_t ts, AVRational tb);
// One frame in microseconds; 40000 when rate has a zero part.
int64_t FrameDurationUS(AVRational rate);
// The local (standard) time zone: "UTC", "UTC+08:00", "UTC-05:00".
std::string UTCOffsetText();
// An integer that may be taken as an AVCodecID: codec ids arrive as integers
// (options, tests, damaged input), and only a value in the enumeration's
// range becomes one.
bool CodecIdInRange(int id);
// The encoder or decoder for id; null for an id out of range or without one.
const AVCodec* FindCodec(int id, bool AEncoder);

// Local standard time minus UTC, in days.
double LocalTimeZoneOffset();
// Days since 1899-12-30 in local time.
double UnixTimeToLocalDateTime(int64_t secs);
// The value stored under exactly key, else ADefault.
std::string DictValue(const AVDictionary* m, const char* key, const std::string& ADefault);
// "none", "name", "name(long name)" or "unknown_codec".
std::string CodecNameText(int id, bool AEncoder, bool ALongName);
std::string CodecNameText(const AVCodecContext* par, bool AEncoder, bool ALongName);
std::string CodecNameText(const AVCodecParameters* par, bool AEncoder, bool ALongName);
// "Video", "Audio", "Data", "Subtitle", "Attachment", else "Unknown".
std::string MediaTypeToString(int type);
// "Intra", "Predicted", ..., else "Unknown".
std::string PictureTypeToString(int type);

// ---------------------------------------------------------------------------
// File names

// The codec id when the name's extension is an image extension, else 0.
int GuessImage2Codec(const char* name);
// The bytes FFmpeg receives for a file name. Returned per call (not a shared
// buffer); keep the string alive while FFmpeg uses its c_str().
std::string FileNameToFFmpeg(const TPathFileName& name);
// A file name that FFmpeg holds (such as a context's url), back as a name.
TPathFileName FileNameFromFFmpeg(const char* name);

#include "FFUtilsConverter.h"
