/*
 * Parses FFmpeg-style command-line options and provides the text, time and codec helpers the
 * engine builds on them. parse_options matches each "-name" word against a TOptionDef table and
 * queues it with add_opt in the global or per-file group, or hands it with its value to
 * opt_default. opt_default stores the value in the codec, format, swscale or swresample dictionary
 * whose AVClass knows the name. finish_group then moves those dictionaries into the file group,
 * and parse_optgroup later writes each queued entry through write_option. init_parse_context
 * prepares a fresh context, and uninit_parse_context frees what the groups took over. Errors go to
 * av_log and to a shared, mutex-guarded LastOptionErrMsg text, and loglevel options go to the
 * process-wide logger.
 */
#include "FFUtils.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "FFLog.h"
#include "MyUtils.h"

// ---------------------------------------------------------------------------
// Small internals

namespace {

// Option texts and help texts may be null in a table; "%s" must never see null.
inline const char* Str(const char* s) { return s ? s : ""; }

// Failures in user-given values are thrown as std::runtime_error, so callers of write_option,
// parse_time_or_die and filter_codec_opts must expect exceptions as well as negative return codes.
[[noreturn]] void Raise(const std::string& AMsg) { throw std::runtime_error(AMsg); }

// Violated preconditions are programming errors: reported, never a crash.
[[noreturn]] void RaisePrecondition(const char* AWhat) { throw std::logic_error(AWhat); }

// The option machinery calls into avutil, avcodec, avformat, swscale and
// swresample; without them every call would go through a null pointer.
void CheckOptionLibs() {
  if (!LibraryLoader) RaisePrecondition("The library loader is not started.");
  LibraryLoader->CheckLibAV({avUtil, swScale, swResample, avCodec, avFormat});
}

// Function-local statics are built on first use, so the text exists before any caller touches it;
// this one mutex guards every read and write of it.
std::mutex& ErrMsgLock() {
  static std::mutex m;
  return m;
}
std::string& ErrMsgText() {
  static std::string s;
  return s;
}

// LastOptionErrMsg := AMsg, or LastOptionErrMsg + CR LF + AMsg when it holds a text.
void AppendLastOptionErrMsg(const std::string& AMsg) {
  std::lock_guard<std::mutex> lock(ErrMsgLock());
  std::string& s = ErrMsgText();
  if (s.empty())
    s = AMsg;
  else
    s += "\r\n" + AMsg;
}

// Integer texts: optional sign, then decimal digits or "0x"/"$" and hex digits.
template <class T> bool ParseIntegerText(const char* s, T& out) {
  // Accepts only the whole text: "$FF" and "0xff" give 255, and "-0x80000000" gives INT_MIN for
  // int because its magnitude is exactly max + 1. "12abc", " 12", "0x", "+-1" and any value beyond
  // T's range return false and leave out untouched. The sign is taken here because from_chars for
  // an unsigned type accepts none.
  if (!s || !*s) return false;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  int base = 10;
  if (s[0] == '$') {
    base = 16;
    s += 1;
  } else if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  if (!*s) return false;
  const char* end = s + std::strlen(s);
  unsigned long long mag = 0;
  auto r = std::from_chars(s, end, mag, base);
  if (r.ec != std::errc() || r.ptr != end) return false;
  using Limits = std::numeric_limits<T>;
  const unsigned long long maxPos = static_cast<unsigned long long>(Limits::max());
  if (neg) {
    if (mag > maxPos + 1) return false;
    out = mag == maxPos + 1 ? Limits::min() : -static_cast<T>(mag);
  } else {
    if (mag > maxPos) return false;
    out = static_cast<T>(mag);
  }
  return true;
}

// Floating-point texts with the decimal separator of the user's locale (the
// process itself runs with "." for FFmpeg's sake).
template <class T> bool ParseFloatText(const char* s, T& out) {
  // Example with "," as the user's separator: "1,5" becomes "1.5" and parses as 1.5, while "1.5"
  // itself is refused, so text with the other separator fails. A leading "+" is dropped by hand
  // because from_chars accepts only "-". "+-1", trailing text and out-of-range values such as
  // "1e999" return false.
  if (!s || !*s) return false;
  const char sep = UserDecimalSeparator();
  std::string text(s);
  if (sep != '.') {
    if (text.find('.') != std::string::npos) return false;
    for (char& c : text)
      if (c == sep) c = '.';
  }
  const char* p = text.c_str();
  if (*p == '+') {
    ++p;
    if (*p == '+' || *p == '-') return false;
  }
  const char* end = text.c_str() + text.size();
  T v{};
  auto r = std::from_chars(p, end, v, std::chars_format::general);
  // "inf" and "nan" are no numbers to the user.
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Compares only the length of prefix, so "levelx" starts with "level"; opt_loglevel steps through
// "+repeat+level" token by token with it.
bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// LastOptionErrMsg

std::string LastOptionErrMsg() {
  // Returns a copy taken under the lock, so the caller keeps a stable text while other threads
  // append.
  std::lock_guard<std::mutex> lock(ErrMsgLock());
  return ErrMsgText();
}

void SetLastOptionErrMsg(const std::string& AMsg) {
  std::lock_guard<std::mutex> lock(ErrMsgLock());
  ErrMsgText() = AMsg;
}

void ClearLastOptionErrMsg() { SetLastOptionErrMsg(std::string()); }

void AddLastOptionErrMsg(const std::string& AMsg) { AppendLastOptionErrMsg(AMsg); }

// out is changed only when true is returned.
bool UserTextToFloat(const char* s, double& out) { return ParseFloatText(s, out); }

// ---------------------------------------------------------------------------
// Registered formats and the format-context class

std::vector<const AVInputFormat*> RegisteredInputFormats;
// Read by the two lookups below and by FFFormatContextClass's child iteration, which treats the
// input entries and then the output entries as one index range.
std::vector<const AVOutputFormat*> RegisteredOutputFormats;

// A linear, case-sensitive search for an exact name; null entries and entries without a name are
// skipped, and the first match wins.
const AVInputFormat* FindRegisteredInputFormat(const char* name) {
  if (!name) return nullptr;
  for (const AVInputFormat* f : RegisteredInputFormats)
    if (f && f->name && std::strcmp(f->name, name) == 0) return f;
  return nullptr;
}

const AVOutputFormat* FindRegisteredOutputFormat(const char* name) {
  if (!name) return nullptr;
  for (const AVOutputFormat* f : RegisteredOutputFormats)
    if (f && f->name && std::strcmp(f->name, name) == 0) return f;
  return nullptr;
}

namespace {

// Gives av_log the context's name: the input format's name, else the output format's, else "NULL".
const char* FormatContextItemName(void* ptr) {
  auto* fc = static_cast<AVFormatContext*>(ptr);
  if (fc->iformat) return fc->iformat->name;
  if (fc->oformat) return fc->oformat->name;
  return "NULL";
}

// Yields the children that AVOption searches descend into, in this order: the format's private
// data (only on the first call, and only when the format declares a private class), then the I/O
// context when it has a class, then null to end the walk.
void* FormatContextChildNext(void* obj, void* prev) {
  auto* s = static_cast<AVFormatContext*>(obj);
  if (!prev && s->priv_data &&
      ((s->iformat && s->iformat->priv_class) || (s->oformat && s->oformat->priv_class)))
    return s->priv_data;
  if (s->pb && s->pb->av_class && prev != s->pb) return s->pb;
  return nullptr;
}

// The private classes of the registered input formats, then output formats.
const AVClass* FormatContextChildClassIterate(void** iter) {
  // *iter holds a plain index that runs through the input list and then the output list, skipping
  // entries that are null or have no private class. Example: with inputs {A without class, B} and
  // outputs {C}, the first call returns B's class and stores 2, the second returns C's and stores
  // 3, and the third returns null.
  auto i = reinterpret_cast<uintptr_t>(*iter);
  const AVClass* c = nullptr;
  while (!c) {
    if (i < RegisteredInputFormats.size())
      c = RegisteredInputFormats[i] ? RegisteredInputFormats[i]->priv_class : nullptr;
    else if (i < RegisteredInputFormats.size() + RegisteredOutputFormats.size()) {
      const AVOutputFormat* f = RegisteredOutputFormats[i - RegisteredInputFormats.size()];
      c = f ? f->priv_class : nullptr;
    } else
      return nullptr;
    ++i;
  }
  *iter = reinterpret_cast<void*>(i);
  return c;
}

// Demuxer when an input format is set; muxer otherwise, including for a context with neither.
AVClassCategory FormatContextCategory(void* ptr) {
  return static_cast<AVFormatContext*>(ptr)->iformat ? AV_CLASS_CATEGORY_DEMUXER : AV_CLASS_CATEGORY_MUXER;
}

// Has no options of its own. opt_default finds muxer and demuxer private options through it
// because it searches with AV_OPT_SEARCH_CHILDREN and AV_OPT_SEARCH_FAKE_OBJ, which walk
// child_class_iterate instead of a real context. The positional initialisers must follow AVClass's
// field order.
const AVClass FFFormatContextClass = {
    /* class_name */ "FFFormatContext",
    /* item_name */ FormatContextItemName,
    /* option */ nullptr,
    /* version */ LIBAVUTIL_VERSION_INT,
    /* log_level_offset_offset */ 0,
    /* parent_log_context_offset */ 0,
    /* category */ AV_CLASS_CATEGORY_MUXER,
    /* get_category */ FormatContextCategory,
    /* query_ranges */ nullptr,
    /* child_next */ FormatContextChildNext,
    /* child_class_iterate */ FormatContextChildClassIterate,
};

}  // namespace

const AVClass* GetFFFormatContextClass() { return &FFFormatContextClass; }

// ---------------------------------------------------------------------------
// TFFOptions

TFFOptions::TFFOptions()
    : Fsws_flags(SWS_BICUBIC),
      Fsws_dict(nullptr),
      Fswr_opts(nullptr),
      Fformat_opts(nullptr),
      Fcodec_opts(nullptr),
      Fresample_opts(nullptr),
      Foctx{} {}

TFFOptions::~TFFOptions() {
  // The owner normally frees the parse context first; what it left is freed
  // here rather than leaked.
  if (dyn::av_freep && dyn::av_dict_free) uninit_parse_context();
  // av_dict_free leaves each pointer null, so repeating this after uninit_parse_context frees
  // nothing twice.
  uninit_opts();
}

// Frees the five dictionaries and starts the scaler dictionary with flags=bicubic, in line with
// Fsws_flags's SWS_BICUBIC start value. Raises a logic_error when avutil is not bound.
void TFFOptions::init_opts() {
  uninit_opts();
  if (!dyn::av_dict_set) RaisePrecondition("avutil is not loaded.");
  dyn::av_dict_set(&Fsws_dict, "flags", "bicubic", 0);
}

// Without av_dict_free, nothing is freed and the pointers are left as they are.
void TFFOptions::uninit_opts() {
  if (!dyn::av_dict_free) return;
  dyn::av_dict_free(&Fswr_opts);
  dyn::av_dict_free(&Fsws_dict);
  dyn::av_dict_free(&Fformat_opts);
  dyn::av_dict_free(&Fcodec_opts);
  dyn::av_dict_free(&Fresample_opts);
}

// Frees the previous context and value-initialises Foctx so both groups start empty; init_opts
// then prepares the dictionaries the next parse fills.
void TFFOptions::init_parse_context() {
  uninit_parse_context();
  Foctx = TOptionParseContext{};
  init_opts();
}

// Frees the option arrays of both groups and the dictionaries the file group took over in
// finish_group, then the dictionaries still pending in the members.
void TFFOptions::uninit_parse_context() {
  if (dyn::av_freep && dyn::av_dict_free) {
    TOptionGroup& f = Foctx.file_opts;
    dyn::av_freep(&f.opts);
    f.nb_opts = 0;
    dyn::av_dict_free(&f.codec_opts);
    dyn::av_dict_free(&f.format_opts);
    dyn::av_dict_free(&f.resample_opts);
    dyn::av_dict_free(&f.sws_dict);
    dyn::av_dict_free(&f.swr_opts);
    dyn::av_freep(&Foctx.global_opts.opts);
    Foctx.global_opts.nb_opts = 0;
  }
  uninit_opts();
}

int TFFOptions::opt_default(const std::string& opt, const std::string& arg) {
  return opt_default(opt.c_str(), arg.c_str());
}

// The name before ":" is looked up in the codec class; for a name starting with "v", "a" or "s",
// the rest of the full name is tried too. The full name is then looked up in the format class and
// in FFFormatContextClass. Only when neither layer took it are swscale and then swresample tried,
// each after a trial av_opt_set on a temporary context, so a bad value fails here. Returns 0,
// AVERROR_OPTION_NOT_FOUND or the error of the trial set.
int TFFOptions::opt_default(const char* opt, const char* arg) {
  CheckOptionLibs();
  opt = Str(opt);
  arg = Str(arg);

  // A "debug" or "fdebug" option raises the process-wide logger to llDebug before any lookup, so
  // this holds even when the option is then rejected.
  if (std::strcmp(opt, "debug") == 0 || std::strcmp(opt, "fdebug") == 0) DefaultLogger()->SetLogLevel(llDebug);

  // The name up to its first ":", at most 127 characters.
  const char* colon = std::strchr(opt, ':');
  size_t n = colon ? size_t(colon - opt) : std::strlen(opt);
  // Example: "b:v" is looked up as "b", yet the dictionary key stays "b:v" so filter_codec_opts
  // can match the ":v" stream specifier later. Names over 127 characters are cut for the lookup
  // only.
  const std::string stripped(opt, n < 127 ? n : 127);

  // A flags option given as "+x" or "-x" adds to or removes from what is there.
  auto dictFlags = [arg](const AVOption* o) {
    // With AV_DICT_APPEND, "-flags +a" after "-flags +b" stores "+b+a" instead of replacing the
    // value.
    return (o->type == AV_OPT_TYPE_FLAGS && (arg[0] == '-' || arg[0] == '+')) ? AV_DICT_APPEND : 0;
  };

  const AVClass* cc = dyn::avcodec_get_class();
  const AVClass* fc = dyn::avformat_get_class();
  const AVClass* ffc = GetFFFormatContextClass();
  bool consumed = false;
  const AVOption* o = opt_find(&cc, stripped.c_str(), nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
  // Example: "vb" finds no codec option but "b" does; the stored key stays "vb", which
  // filter_codec_opts maps back to "b" on video streams.
  if (!o && (opt[0] == 'v' || opt[0] == 'a' || opt[0] == 's'))
    o = opt_find(&cc, opt + 1, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  if (o) {
    dyn::av_dict_set(&Fcodec_opts, opt, arg, dictFlags(o));
    consumed = true;
  }

  o = opt_find(&fc, opt, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
  if (!o) o = opt_find(&ffc, opt, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
  if (o) {
    dyn::av_dict_set(&Fformat_opts, opt, arg, dictFlags(o));
    // A name known to both layers is kept in both dictionaries; only a verbose line is logged.
    if (consumed) dyn::av_log(nullptr, AV_LOG_VERBOSE, "Routing option \"%s\" to both codec and muxer layer\n", opt);
    consumed = true;
  }

  // swscale and swresample are consulted only for names that no codec or format option claimed.
  if (!consumed) {
    const AVClass* sc = dyn::sws_get_class();
    o = opt_find(&sc, opt, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    if (o) {
      SwsContext* sws = dyn::sws_alloc_context();
      int ret = sws ? dyn::av_opt_set(sws, opt, arg, 0) : AVERROR(ENOMEM);
      if (sws) dyn::sws_freeContext(sws);
      // These names are refused even when the trial set succeeded, because the check comes after
      // it; the trial context is already freed by then.
      static const char* const dimensions[] = {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"};
      for (const char* d : dimensions)
        if (std::strcmp(opt, d) == 0) {
          static const char msg[] =
              "Directly using swscale dimensions/format options is not supported, please use the -s or -pix_fmt "
              "options";
          SetLastOptionErrMsg(msg);
          dyn::av_log(nullptr, AV_LOG_ERROR, "%s\n", msg);
          return AVERROR(EINVAL);
        }
      if (ret < 0) {
        SetLastOptionErrMsg(FormatText("Error setting option \"%s\"", opt));
        dyn::av_log(nullptr, AV_LOG_ERROR, "Error setting option \"%s\"\n", opt);
        return ret;
      }
      // Only a value the trial set accepted reaches the dictionary.
      dyn::av_dict_set(&Fsws_dict, opt, arg, dictFlags(o));
      consumed = true;
    }
  }

  if (!consumed) {
    const AVClass* rc = dyn::swr_get_class();
    o = opt_find(&rc, opt, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    if (o) {
      SwrContext* swr = dyn::swr_alloc();
      int ret = swr ? dyn::av_opt_set(swr, opt, arg, 0) : AVERROR(ENOMEM);
      if (swr) dyn::swr_free(&swr);
      if (ret < 0) {
        SetLastOptionErrMsg(FormatText("Error setting option \"%s\"", opt));
        dyn::av_log(nullptr, AV_LOG_ERROR, "Error setting option \"%s\"\n", opt);
        return ret;
      }
      dyn::av_dict_set(&Fswr_opts, opt, arg, dictFlags(o));
      consumed = true;
    }
  }

  // parse_options treats AVERROR_OPTION_NOT_FOUND as a cue to try the "no" prefix instead of as a
  // failure.
  return consumed ? 0 : AVERROR_OPTION_NOT_FOUND;
}

// Entries with OPT_PERFILE, OPT_SPEC or OPT_OFFSET go to the file group and all others to the
// global group; parse_optgroup writes a group's entries in the order they were added.
void TFFOptions::add_opt(const TOptionDef* po, const char* key, const char* val) {
  const bool perFile = po->flags & (OPT_PERFILE | OPT_SPEC | OPT_OFFSET);
  TOptionGroup& g = perFile ? Foctx.file_opts : Foctx.global_opts;
  g.opts = grow_array(g.opts, g.nb_opts, g.nb_opts + 1);
  TOption& o = g.opts[g.nb_opts - 1];
  o.opt = po;
  o.key = key;
  o.val = val;
}

// Hands the five pending dictionaries to the file group, which owns them from then on
// (uninit_parse_context frees them), then starts fresh ones. Once the file group holds
// dictionaries, another finish_group raises until init_parse_context resets the context.
void TFFOptions::finish_group() {
  TOptionGroup& g = Foctx.file_opts;
  if (g.codec_opts || g.format_opts || g.resample_opts || g.sws_dict || g.swr_opts)
    RaisePrecondition("finish_group: the file group already holds option dictionaries.");
  g.swr_opts = Fswr_opts;
  g.sws_dict = Fsws_dict;
  g.codec_opts = Fcodec_opts;
  g.format_opts = Fformat_opts;
  g.resample_opts = Fresample_opts;
  Fswr_opts = Fsws_dict = Fcodec_opts = Fformat_opts = Fresample_opts = nullptr;
  init_opts();
}

// Walks argv once and returns 0 or a negative AVERROR. Each word is tried as a table option, then
// as an AVOption with the next word as its value, then as "no" plus a boolean table option.
// Example with no "b" entry in the table: {"-b:v", "1M"} goes to opt_default("b:v", "1M") and uses
// both words. finish_group runs only when the whole list was walked.
int TFFOptions::parse_options(void* /*optctx*/, int argc, const char* const* argv, const TOptionDef* options,
                              const std::string& /*inout*/, bool AReturnOnInvalidOption) {
  CheckOptionLibs();
  dyn::av_log(nullptr, AV_LOG_DEBUG, "Parsing the options.\n");

  int optindex = 0;
  while (optindex < argc) {
    const char* word = argv[optindex++];
    dyn::av_log(nullptr, AV_LOG_DEBUG, "Reading option \"%s\" ... ", Str(word));

    // A word that does not start with "-", or is "-" alone, is not an option; it fails the parse
    // or is skipped, depending on AReturnOnInvalidOption.
    if (!word || word[0] != '-' || !word[1]) {
      const bool empty = !word || !*word;
      if (AReturnOnInvalidOption) {
        if (empty) {
          SetLastOptionErrMsg("Failed to parse options");
          dyn::av_log(nullptr, AV_LOG_ERROR, "Failed to parse options\n");
        } else {
          SetLastOptionErrMsg(std::string("Failed to parse options on \"") + word + "\"");
          dyn::av_log(nullptr, AV_LOG_ERROR, "Failed to parse options on \"%s\"\n", word);
        }
        return AVERROR(EINVAL);
      }
      if (empty)
        dyn::av_log(nullptr, AV_LOG_ERROR, "Invalid option found while parsing options, ignore\n");
      else
        dyn::av_log(nullptr, AV_LOG_ERROR, "Invalid option \"%s\" found while parsing options, ignore\n", word);
      continue;
    }

    const char* opt = word + 1;
    const TOptionDef* po = find_option(options, opt);
    if (po->name) {
      const char* arg;
      // The value word of a HAS_ARG option is taken even when it starts with "-"; options without
      // HAS_ARG are queued with "1".
      if (po->flags & HAS_ARG) {
        arg = argv[optindex++];  // argv[argc] exists: null, or "" after a split
        if (!arg) {
          dyn::av_log(nullptr, AV_LOG_ERROR, "Missing argument for option \"%s\".\n", opt);
          return AVERROR(EINVAL);
        }
      } else
        arg = "1";
      add_opt(po, opt, arg);
      dyn::av_log(nullptr, AV_LOG_DEBUG, "matched as option \"%s\" (%s) with argument \"%s\".\n", po->name,
                  Str(po->help), arg);
      continue;
    }

    // The AVOption route needs a value word, so the last word of argv goes straight to the "no"
    // prefix test.
    if (argv[optindex]) {
      const int ret = opt_default(opt, argv[optindex]);
      if (ret >= 0) {
        dyn::av_log(nullptr, AV_LOG_DEBUG, "matched as AVOption \"%s\" with argument \"%s\".\n", opt,
                    argv[optindex]);
        optindex++;
        continue;
      }
      // Only "not found" falls through; a known AVOption with a bad value ends the parse with that
      // error.
      if (ret != AVERROR_OPTION_NOT_FOUND) {
        dyn::av_log(nullptr, AV_LOG_ERROR, "Error parsing option \"%s\" with argument \"%s\".\n", opt,
                    argv[optindex]);
        return ret;
      }
    }

    // Example: "-nostats" queues the boolean option "stats" with "0", keeping the full "nostats"
    // as the key.
    if (opt[0] == 'n' && opt[1] == 'o') {
      po = find_option(options, opt + 2);
      if (po->name && (po->flags & OPT_BOOL)) {
        add_opt(po, opt, "0");
        dyn::av_log(nullptr, AV_LOG_DEBUG, "matched as option \"%s\" (%s) with argument 0.\n", po->name,
                    Str(po->help));
        continue;
      }
    }

    dyn::av_log(nullptr, AV_LOG_ERROR, "Unrecognized option \"%s\".\n", opt);
    // Without AReturnOnInvalidOption the word is dropped, and the next word is read as a new
    // option even if it was meant as this one's value.
    if (AReturnOnInvalidOption) return AVERROR_OPTION_NOT_FOUND;
  }

  finish_group();
  dyn::av_log(nullptr, AV_LOG_DEBUG, "Finished parsing the options.\n");
  return 0;
}

// Reads "sws_flags" from the pending scaler dictionary and evaluates it through swscale's own
// option table, turning a text such as "bicubic+accurate_rnd" into the matching bit mask in
// Fsws_flags. Without that key, the previous flags stay and 0 is returned; an evaluation failure
// returns its error and leaves Fsws_flags unchanged.
int TFFOptions::FetchSwsFlags() {
  CheckOptionLibs();
  const AVDictionaryEntry* e = dyn::av_dict_get(Fsws_dict, "sws_flags", nullptr, 0);
  if (!e) return 0;
  const AVClass* sc = dyn::sws_get_class();
  const AVOption* o = dyn::av_opt_find(&sc, "sws_flags", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  int flags = 0;
  int ret = o ? dyn::av_opt_eval_flags(&sc, o, e->value, &flags) : AVERROR_OPTION_NOT_FOUND;
  if (ret < 0) {
    dyn::av_log(nullptr, AV_LOG_ERROR, "av_opt_eval_flags() failed\n");
    return ret;
  }
  Fsws_flags = static_cast<unsigned>(flags);
  return 0;
}

// ---------------------------------------------------------------------------
// Free option routines

const AVOption* opt_find(void* obj, const char* name, const char* unit, int opt_flags, int search_flags) {
  // An option whose flags field is zero counts as not found, so such entries never claim a name in
  // opt_default.
  const AVOption* o = dyn::av_opt_find(obj, name, unit, opt_flags, search_flags);
  if (o && !o->flags) return nullptr;
  return o;
}

// Compares only the part before ":" and requires the exact length, so "c:v" matches "c" but not
// "codec". The table must end with an entry whose name is null; that entry is returned when
// nothing matches, so callers test po->name.
const TOptionDef* find_option(const TOptionDef* options, const char* name) {
  name = Str(name);
  const char* colon = std::strchr(name, ':');
  const size_t len = colon ? size_t(colon - name) : std::strlen(name);
  for (; options->name; options++)
    if (std::strncmp(name, options->name, len) == 0 && std::strlen(options->name) == len) break;
  return options;
}

// Works out where the value goes, converts arg by the option's type flags (the first matching flag
// in the order below wins) and stores it. Conversion failures throw std::runtime_error; allocation
// failures and callback errors return a negative code.
int write_option(void* optctx, const TOptionDef* po, const char* opt, const char* arg) {
  CheckOptionLibs();
  opt = Str(opt);
  arg = Str(arg);

  void* dst;
  // OPT_OFFSET and OPT_SPEC give a byte offset inside optctx; other entries carry an absolute
  // pointer.
  if (po->flags & (OPT_OFFSET | OPT_SPEC)) {
    if (!optctx) RaisePrecondition("write_option: an OPT_OFFSET/OPT_SPEC entry needs an options context.");
    dst = static_cast<uint8_t*>(optctx) + po->u.off;
  } else
    dst = po->u.dst_ptr;

  // The field at dst is a TSpecifierOpt pointer followed directly by its int count. Each call
  // appends one entry whose specifier is the text after the first ":" ("c:v" stores "v", "c"
  // stores ""), and the value is then written into that entry.
  if (po->flags & OPT_SPEC) {
    auto** so = static_cast<TSpecifierOpt**>(dst);
    int* count = reinterpret_cast<int*>(so + 1);
    const char* colon = std::strchr(opt, ':');
    char* spec = dyn::av_strdup(colon ? colon + 1 : "");
    if (!spec) return AVERROR(ENOMEM);
    try {
      *so = grow_array(*so, *count, *count + 1);
    } catch (...) {
      dyn::av_free(spec);
      throw;
    }
    TSpecifierOpt& entry = (*so)[*count - 1];
    entry.specifier = spec;
    dst = &entry.u;
  }

  // The old string is freed only after the copy succeeded, so an allocation failure leaves the old
  // value in place.
  if (po->flags & OPT_STRING) {
    char* str = dyn::av_strdup(arg);
    if (!str) return AVERROR(ENOMEM);
    dyn::av_freep(dst);
    *static_cast<char**>(dst) = str;
  } else if (po->flags & (OPT_BOOL | OPT_INT)) {
    // Booleans are read as integers too, so "0x10" or "$10" gives 16 and "yes" throws.
    int v;
    if (!ParseIntegerText(arg, v)) Raise(FormatText("Expected integer for \"%s\" but found \"%s\"", opt, arg));
    *static_cast<int*>(dst) = v;
  } else if (po->flags & OPT_INT64) {
    int64_t v;
    if (!ParseIntegerText(arg, v)) Raise(FormatText("Expected int64 for \"%s\" but found \"%s\"", opt, arg));
    *static_cast<int64_t*>(dst) = v;
  } else if (po->flags & OPT_TIME) {
    *static_cast<int64_t*>(dst) = parse_time_or_die(opt, arg, true);
  } else if (po->flags & OPT_FLOAT) {
    float v;
    if (!ParseFloatText(arg, v)) Raise(FormatText("Expected float for \"%s\" but found \"%s\"", opt, arg));
    *static_cast<float*>(dst) = v;
  } else if (po->flags & OPT_DOUBLE) {
    double v;
    if (!ParseFloatText(arg, v)) Raise(FormatText("Expected double for \"%s\" but found \"%s\"", opt, arg));
    *static_cast<double*>(dst) = v;
  } else if (po->u.func_arg) {
    // Cleared first, so any message the callback sets itself comes before the failure line
    // appended below.
    ClearLastOptionErrMsg();
    const int ret = po->u.func_arg(optctx, opt, arg);
    if (ret < 0) {
      const std::string line =
          FormatText("Failed to set value \"%s\" for option \"%s\": %s", arg, opt, print_error("", ret).c_str());
      AppendLastOptionErrMsg(line);
      dyn::av_log(nullptr, AV_LOG_ERROR, "%s\n", line.c_str());
      return ret;
    }
  }
  return 0;
}

// Returns the number of argument words used (1 for HAS_ARG options, 0 otherwise) or a negative
// error. A boolean option found by its own name always gets "1", whatever arg holds, and "-nofoo"
// for a boolean "foo" gets "0". A name missing from the table falls to its "default" entry when
// there is one.
int parse_option(void* optctx, const char* opt, const char* arg, const TOptionDef* options) {
  opt = Str(opt);
  const TOptionDef* po = find_option(options, opt);
  if (!po->name && opt[0] == 'n' && opt[1] == 'o') {
    po = find_option(options, opt + 2);
    if (po->name && (po->flags & OPT_BOOL)) arg = "0";
  } else if (po->flags & OPT_BOOL)
    arg = "1";

  if (!po->name) po = find_option(options, "default");
  if (!po->name) {
    SetLastOptionErrMsg(FormatText("Unrecognized option \"%s\"", opt));
    dyn::av_log(nullptr, AV_LOG_ERROR, "Unrecognized option \"%s\"\n", opt);
    return AVERROR(EINVAL);
  }
  if ((po->flags & HAS_ARG) && !arg) {
    SetLastOptionErrMsg(FormatText("Missing argument for option \"%s\"", opt));
    dyn::av_log(nullptr, AV_LOG_ERROR, "Missing argument for option \"%s\"\n", opt);
    return AVERROR(EINVAL);
  }
  const int ret = write_option(optctx, po, opt, arg);
  if (ret < 0) return ret;
  return (po->flags & HAS_ARG) ? 1 : 0;
}

// Writes a queued group entry by entry. When flags is nonzero, each option must share a bit with
// it, such as a direction bit like OPT_INPUT. The first option that does not stops the loop with
// AVERROR(EINVAL), and the earlier ones stay written. name and arg feed only the log text.
int parse_optgroup(void* optctx, TOptionGroup* g, const std::string& name, const char* arg, int flags) {
  arg = Str(arg);
  dyn::av_log(nullptr, AV_LOG_DEBUG, "Parsing a group of options: %s.\n", name.c_str());
  for (int i = 0; i < g->nb_opts; i++) {
    const TOption& o = g->opts[i];
    if (flags && !(flags & o.opt->flags)) {
      dyn::av_log(nullptr, AV_LOG_ERROR,
                  "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to an "
                  "output file or vice versa. Move this option before the file it belongs to.\n",
                  Str(o.key), Str(o.opt->help), name.c_str(), arg);
      return AVERROR(EINVAL);
    }
    dyn::av_log(nullptr, AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", Str(o.key), Str(o.opt->help),
                Str(o.val));
    const int ret = write_option(optctx, o.opt, o.key, o.val);
    if (ret < 0) return ret;
  }
  dyn::av_log(nullptr, AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
  return 0;
}

// Returns the index of the word naming optname, or -1. Words after HAS_ARG options and after words
// the table does not know are skipped as values. Example with a table lacking "y": {"-y", "x",
// "-loglevel", "debug"} skips "x" and returns 2. "-nofoo" is compared as "foo".
int locate_option(int argc, const char* const* argv, const TOptionDef* options, const char* optname) {
  optname = Str(optname);
  for (int i = 0; i < argc; i++) {
    const char* word = argv[i];
    if (!word || word[0] != '-') continue;
    const char* w = word + 1;
    const TOptionDef* po = find_option(options, w);
    if (!po->name && w[0] == 'n' && w[1] == 'o') po = find_option(options, w + 2);
    if ((!po->name && std::strcmp(w, optname) == 0) || (po->name && std::strcmp(optname, po->name) == 0)) return i;
    if (!po->name || (po->flags & HAS_ARG)) i++;
  }
  return -1;
}

// Each OPT_PERFILE entry must also carry OPT_INPUT or OPT_OUTPUT; the first that does not raises a
// logic_error.
void check_options(const TOptionDef* options) {
  for (; options->name; options++)
    if ((options->flags & OPT_PERFILE) && !(options->flags & (OPT_INPUT | OPT_OUTPUT)))
      RaisePrecondition("check_options: an OPT_PERFILE entry without OPT_INPUT or OPT_OUTPUT.");
}

// "loglevel" wins over "v", and check_options raises for a bad table before any level is applied.
// The value word is applied before the rest of argv is parsed; an invalid level only logs and sets
// LastOptionErrMsg here.
void parse_loglevel(int argc, const char* const* argv, const TOptionDef* options) {
  int idx = locate_option(argc, argv, options, "loglevel");
  check_options(options);
  if (idx < 0) idx = locate_option(argc, argv, options, "v");
  if (idx >= 0 && idx + 1 <= argc && argv[idx + 1]) opt_loglevel(nullptr, "loglevel", argv[idx + 1]);
}

// arg is a run of "repeat" and "level" flag words, each optionally signed, then an optional level
// name or decimal number. A first word without a sign starts from no flags, while a bare level
// keeps the current flags. Example: "repeat+level+verbose" clears skip-repeated, sets print-level
// and picks AV_LOG_VERBOSE, whereas "-repeat" only sets skip-repeated and keeps the level. The
// result goes to the default logger.
int opt_loglevel(void* /*optctx*/, const char* /*opt*/, const char* arg) {
  static const struct {
    const char* name;
    int level;
  } log_levels[] = {
      {"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL},
      {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
      {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}, {"trace", AV_LOG_TRACE},
  };
  if (!arg) RaisePrecondition("opt_loglevel: no value.");
  if (!dyn::av_log_get_flags) RaisePrecondition("avutil is not loaded.");

  int flags = dyn::av_log_get_flags();
  int level = dyn::av_log_get_level();
  int i = 0;
  while (*arg) {
    const char* token = arg;
    char cmd = 0;
    if (*arg == '+' || *arg == '-') cmd = *arg++;
    if (i == 0 && !cmd) flags = 0;  // an absolute setting
    if (StartsWith(arg, "repeat")) {
      if (cmd == '-')
        flags |= AV_LOG_SKIP_REPEATED;
      else
        flags &= ~AV_LOG_SKIP_REPEATED;
      arg += 6;
    } else if (StartsWith(arg, "level")) {
      if (cmd == '-')
        flags &= ~AV_LOG_PRINT_LEVEL;
      else
        flags |= AV_LOG_PRINT_LEVEL;
      arg += 5;
    } else {
      // An unknown word gets its sign back so that the level part below sees it.
      arg = token;
      break;
    }
    i++;
  }

  if (*arg) {
    // A "+" before the level only separates it from the flag words.
    if (*arg == '+')
      arg++;
    else if (i == 0)
      flags = dyn::av_log_get_flags();  // a bare level keeps the flags

    bool found = false;
    for (const auto& l : log_levels)
      if (std::strcmp(l.name, arg) == 0) {
        level = l.level;
        found = true;
        break;
      }
    if (!found) {
      char* tail = nullptr;
      errno = 0;
      // Trailing text makes the word invalid: "40" sets level 40 but "4x" fails.
      long long v = std::strtoll(arg, &tail, 10);
      if (*tail) {
        std::string msg = FormatText("Invalid loglevel \"%s\". Possible levels are numbers or:", arg);
        std::string logText = msg + "\n";
        // The stored message uses CR LF line breaks and the logged copy plain LF.
        msg += "\r\n";
        for (const auto& l : log_levels) {
          msg += std::string("\"") + l.name + "\"\r\n";
          logText += std::string("\"") + l.name + "\"\n";
        }
        SetLastOptionErrMsg(msg);
        dyn::av_log(nullptr, AV_LOG_ERROR, "%s", logText.c_str());
        return AVERROR(EINVAL);
      }
      // Clamped to int's range because levels are ints.
      if (v > std::numeric_limits<int>::max()) v = std::numeric_limits<int>::max();
      if (v < std::numeric_limits<int>::min()) v = std::numeric_limits<int>::min();
      level = static_cast<int>(v);
    }
  }

  TFFLogger* logger = DefaultLogger();
  logger->SetLogFlags(flags);
  // Example: level 32 becomes 32 / 8 + 1 = llInfo; the flags pass through unchanged.
  logger->SetLogLevel(AVLevelToLogLevel(level));
  return 0;
}

// ---------------------------------------------------------------------------
// Stream specifiers and per-stream codec options

int check_stream_specifier(AVFormatContext* s, AVStream* st, const char* spec) {
  // Positive when st matches spec, 0 when it does not, negative when spec is invalid; a null spec
  // is passed as "".
  return dyn::avformat_match_stream_specifier(s, st, Str(spec));
}

// Builds a new dictionary, owned by the caller, holding the entries of opts that apply to st:
// encoding options for an output context, decoding options otherwise, narrowed to the stream's
// media type. A key passes when the generic codec class or the codec's private class knows it, or
// when no codec is known. Example on a video stream: "b:v=2M" is stored as "b=2M" and "vb=2M" also
// becomes "b=2M"; on an audio stream "b:v" is skipped. An invalid specifier frees the partial
// result and throws.
AVDictionary* filter_codec_opts(AVDictionary* opts, int codec_id, AVFormatContext* s, AVStream* st,
                                const AVCodec* codec) {
  AVDictionary* ret = nullptr;
  int flags = s->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
  char prefix = 0;
  const AVClass* cc = dyn::avcodec_get_class();

  // Without a codec, FindCodec looks up the encoder for output contexts and the decoder for input
  // ones; a null result lets every key through below.
  if (!codec) codec = FindCodec(codec_id, s->oformat != nullptr);

  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      prefix = 'v';
      flags |= AV_OPT_FLAG_VIDEO_PARAM;
      break;
    case AVMEDIA_TYPE_AUDIO:
      prefix = 'a';
      flags |= AV_OPT_FLAG_AUDIO_PARAM;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      prefix = 's';
      flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
      break;
    default:
      break;
  }

  const AVDictionaryEntry* t = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so this walks the whole
  // dictionary in order.
  while ((t = dyn::av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
    // Work on a copy of the key: the dictionary itself is never touched.
    std::string key = t->key;
    const size_t colon = key.find(':');
    if (colon != std::string::npos) {
      const int m = check_stream_specifier(s, st, key.c_str() + colon + 1);
      if (m == 0) continue;
      if (m < 0) {
        dyn::av_dict_free(&ret);
        Raise("invalid stream specification");
      }
      key.resize(colon);
    }
    const char* k = key.c_str();
    if (dyn::av_opt_find(&cc, k, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) || !codec ||
        (codec->priv_class && dyn::av_opt_find((void*)&codec->priv_class, k, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ)))
      dyn::av_dict_set(&ret, k, t->value, 0);
    else if (prefix && k[0] == prefix && dyn::av_opt_find(&cc, k + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))
      dyn::av_dict_set(&ret, k + 1, t->value, 0);
  }
  return ret;
}

// Returns one filtered dictionary per stream; the caller frees each dictionary and then the array.
// A context without streams, or a failed allocation, gives null.
AVDictionary** setup_find_stream_info_opts(AVFormatContext* s, AVDictionary* codec_opts) {
  if (!s->nb_streams) return nullptr;
  auto** opts = static_cast<AVDictionary**>(dyn::av_calloc(s->nb_streams, sizeof(AVDictionary*)));
  if (!opts) {
    dyn::av_log(nullptr, AV_LOG_ERROR, "Could not alloc memory for stream options.\n");
    return nullptr;
  }
  unsigned i = 0;
  try {
    for (; i < s->nb_streams; i++)
      opts[i] = filter_codec_opts(codec_opts, s->streams[i]->codecpar->codec_id, s, s->streams[i], nullptr);
  } catch (...) {
    for (unsigned j = 0; j < i; j++) dyn::av_dict_free(&opts[j]);
    dyn::av_freep(&opts);
    throw;
  }
  return opts;
}

// ---------------------------------------------------------------------------
// Times, errors, arrays, rotation

int64_t parse_time_or_die(const char* context, const char* timestr, bool is_duration) {
  // Returns microseconds: as a duration, "1:30" gives 90000000 and "1.5" gives 1500000. With
  // is_duration false, the text is read as a date. A null or unparsable text throws
  // std::runtime_error naming context.
  int64_t us = 0;
  if (!timestr || dyn::av_parse_time(&us, timestr, is_duration) < 0)
    Raise(FormatText("Invalid %s specification for \"%s\": \"%s\"", is_duration ? "duration" : "date", Str(context),
                     Str(timestr)));
  return us;
}

// Uses av_strerror's text when it reports success, otherwise "Error number N occurred"; a
// non-empty prefix is joined as "prefix: text". Also works while avutil is unbound.
std::string print_error(const std::string& APrefix, int AError) {
  char buf[AV_ERROR_MAX_STRING_SIZE * 2] = {};
  std::string text;
  if (dyn::av_strerror && dyn::av_strerror(AError, buf, sizeof(buf)) == 0)
    text = buf;
  else
    text = FormatText("Error number %d occurred", AError);
  return APrefix.empty() ? text : APrefix + ": " + text;
}

// Grows array to new_size elements of elem_size bytes and zeroes the added ones; a smaller or
// equal new_size returns array unchanged. Example: elem_size 16, size 3, new_size 4 reallocates 64
// bytes, zeroes bytes 48 to 63 and sets size to 4. A new_size at or above INT_MAX / elem_size, or
// a failed allocation, throws.
void* grow_array(void* array, int elem_size, int& size, int new_size) {
  if (elem_size <= 0 || new_size >= std::numeric_limits<int>::max() / elem_size) Raise("Array too big.");
  if (size < new_size) {
    auto* tmp = static_cast<uint8_t*>(dyn::av_realloc_array(array, new_size, elem_size));
    if (!tmp) Raise("Could not alloc buffer.");
    const int old = size < 0 ? 0 : size;
    std::memset(tmp + size_t(old) * elem_size, 0, size_t(new_size - old) * elem_size);
    size = new_size;
    return tmp;
  }
  return array;
}

// Returns the clockwise display rotation in degrees, or 0 when the stream has no display matrix or
// it holds fewer than nine int32 values; av_display_rotation_get measures counterclockwise, hence
// the negation.
double get_rotation(AVStream* st) {
  size_t size = 0;
  const uint8_t* matrix = dyn::av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  double theta = 0;
  if (matrix && size >= 9 * sizeof(int32_t)) theta = -dyn::av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (!std::isfinite(theta)) {
    // A degenerate matrix (a damaged file) has no angle: play it unrotated.
    dyn::av_log(nullptr, AV_LOG_WARNING, "Odd rotation angle.\nThe display matrix gives no angle; it is ignored.\n");
    return 0;
  }
  // Folds theta into [-0.9, 359.1): -90 becomes 270, and 359.5 becomes -0.5, so a near-full turn
  // reads as unrotated.
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  // Angles more than 2 degrees from a multiple of 90 are still returned unchanged; only a warning
  // is logged.
  if (std::fabs(theta - 90 * std::round(theta / 90)) > 2)
    dyn::av_log(nullptr, AV_LOG_WARNING,
                "Odd rotation angle.\nIf you want to help, upload a sample of this file so it can be handled "
                "better.\n");
  return theta;
}

// ---------------------------------------------------------------------------
// Time and text helpers

std::string TimeStampToStr(int64_t ts) {
  // Formats microseconds as HH:MM:SS.mmm, with at least two hour digits and no wrap at 24 hours.
  // Example: 3723456789 becomes 3723461789 after the 5000 is added, giving "01:02:03.461".
  if (ts == AV_NOPTS_VALUE) return "N/A";
  // A damaged file's time stamp may lie within 5 ms of the largest value.
  const int64_t t = ts > INT64_MAX - 5000 ? INT64_MAX : ts + 5000;
  const int64_t seconds = t / 1000000;
  const int64_t hours = seconds / 3600;
  const int64_t minutes = (seconds / 60) % 60;
  const int64_t secs = seconds % 60;
  const int64_t ms = ((t % 1000000) * 1000) / 1000000;
  return FormatText("%.2lld:%.2lld:%.2lld.%.3lld", (long long)hours, (long long)minutes, (long long)secs,
                    (long long)ms);
}

// Rescales to microseconds unless tb already is 1/1000000; for example, ts 135000 in 1/90000
// becomes 1500000.
std::string TimeStampToStrTB(int64_t ts, AVRational tb) {
  if (ts == AV_NOPTS_VALUE) return "N/A";
  const AVRational us = {1, 1000000};
  if (av_cmp_q(tb, us) != 0) ts = dyn::av_rescale_q(ts, tb, us);
  return TimeStampToStr(ts);
}

// One frame's duration at rate frames per second: 25/1 gives 1 * 1000000 / 25 = 40000, and
// 30000/1001 gives 33366. A zero numerator or denominator falls back to 40000, the 25 fps value.
int64_t FrameDurationUS(AVRational rate) {
  if (rate.num != 0 && rate.den != 0) return int64_t(rate.den) * 1000000 / rate.num;
  return 40000;
}

namespace {
// Minutes of UTC minus local standard time (daylight saving not applied).
long TimeZoneBiasMinutes() {
  tzset();
  return timezone / 60;
}
}  // namespace

// The sign flips because the bias is UTC minus local. Example: a bias of -330 minutes gives
// "UTC+05:30", and a bias of 0 gives "UTC".
std::string UTCOffsetText() {
  const long bias = TimeZoneBiasMinutes() * 60;  // seconds
  if (bias == 0) return "UTC";
  const long a = bias < 0 ? -bias : bias;
  return FormatText("%s%s%.2ld:%.2ld", "UTC", bias < 0 ? "+" : "-", a / 3600, (a / 60) % 60);
}

// The local offset from UTC as a fraction of a day: a bias of -330 minutes gives 330 / 1440, about
// 0.229.
double LocalTimeZoneOffset() { return -double(TimeZoneBiasMinutes()) / 1440.0; }

// Turns Unix seconds into days, shifts them to local standard time and adds the fixed 25569-day
// offset; 86400 seconds with a zero bias gives 25570.
double UnixTimeToLocalDateTime(int64_t secs) { return double(secs) / 86400.0 + LocalTimeZoneOffset() + 25569; }

// av_dict_get with flags 0 matches the key ignoring case; a missing key or an entry with a null
// value gives ADefault.
std::string DictValue(const AVDictionary* m, const char* key, const std::string& ADefault) {
  const AVDictionaryEntry* e = dyn::av_dict_get(m, Str(key), nullptr, 0);
  return e && e->value ? std::string(e->value) : ADefault;
}

namespace {
// Strips spaces, tabs, CR and LF from both ends; null or all-blank text gives "".
std::string Trim(const char* s) {
  std::string t = Str(s);
  const size_t b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  const size_t e = t.find_last_not_of(" \t\r\n");
  return t.substr(b, e - b + 1);
}

// Gives "name(long name)" when ALongName is set and the trimmed long name is not empty; otherwise
// just the name, or "" for null.
std::string NameText(const char* name, const char* longName, bool ALongName) {
  const std::string ln = Trim(longName);
  if (ALongName && !ln.empty()) return FormatText("%s(%s)", Str(name), ln.c_str());
  return Str(name);
}
}  // namespace

bool CodecIdInRange(int id) {
  // The last id of these headers bounds the enumeration's values.
  return id >= AV_CODEC_ID_NONE && id <= AV_CODEC_ID_WRAPPED_AVFRAME;
}

// Ids outside the enumeration give null before any cast or lookup.
const AVCodec* FindCodec(int id, bool AEncoder) {
  if (!CodecIdInRange(id)) return nullptr;
  const AVCodecID cid = static_cast<AVCodecID>(id);
  return AEncoder ? dyn::avcodec_find_encoder(cid) : dyn::avcodec_find_decoder(cid);
}

// The codec descriptor is tried first and needs no built-in coder; only without one is a warning
// logged and the encoder or decoder table asked. AV_CODEC_ID_NONE gives "none", and a name found
// nowhere gives "unknown_codec".
std::string CodecNameText(int id, bool AEncoder, bool ALongName) {
  if (id == AV_CODEC_ID_NONE) return "none";
  if (CodecIdInRange(id))
    if (const AVCodecDescriptor* d = dyn::avcodec_descriptor_get(static_cast<AVCodecID>(id)))
      return NameText(d->name, d->long_name, ALongName);
  dyn::av_log(nullptr, AV_LOG_WARNING, "Codec 0x%x is not in the full list.\n", unsigned(id));
  if (const AVCodec* c = FindCodec(id, AEncoder)) return NameText(c->name, c->long_name, ALongName);
  return "unknown_codec";
}

// A null context counts as AV_CODEC_ID_NONE and yields "none".
std::string CodecNameText(const AVCodecContext* par, bool AEncoder, bool ALongName) {
  return CodecNameText(par ? par->codec_id : AV_CODEC_ID_NONE, AEncoder, ALongName);
}

std::string CodecNameText(const AVCodecParameters* par, bool AEncoder, bool ALongName) {
  return CodecNameText(par ? par->codec_id : AV_CODEC_ID_NONE, AEncoder, ALongName);
}

std::string MediaTypeToString(int type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: return "Video";
    case AVMEDIA_TYPE_AUDIO: return "Audio";
    case AVMEDIA_TYPE_DATA: return "Data";
    case AVMEDIA_TYPE_SUBTITLE: return "Subtitle";
    case AVMEDIA_TYPE_ATTACHMENT: return "Attachment";
    default: return "Unknown";
  }
}

std::string PictureTypeToString(int type) {
  switch (type) {
    case AV_PICTURE_TYPE_I: return "Intra";
    case AV_PICTURE_TYPE_P: return "Predicted";
    case AV_PICTURE_TYPE_B: return "Bi-dir predicted";
    case AV_PICTURE_TYPE_S: return "S(GMC)-VOP MPEG4";
    case AV_PICTURE_TYPE_SI: return "Switching Intra";
    case AV_PICTURE_TYPE_SP: return "Switching Predicted";
    case AV_PICTURE_TYPE_BI: return "BI type";
    default: return "Unknown";
  }
}

// ---------------------------------------------------------------------------
// File names

namespace {
struct TImageExt {
  AVCodecID id;
  const char* ext;
};
// The image extensions of FFmpeg's image2 format, in its order ("pic" twice:
// the first wins).
const TImageExt ImageExtensions[] = {
    {AV_CODEC_ID_MJPEG, "jpeg"},      {AV_CODEC_ID_MJPEG, "jpg"},       {AV_CODEC_ID_MJPEG, "jps"},
    {AV_CODEC_ID_MJPEG, "mpo"},       {AV_CODEC_ID_LJPEG, "ljpg"},      {AV_CODEC_ID_JPEGLS, "jls"},
    {AV_CODEC_ID_PNG, "png"},         {AV_CODEC_ID_PNG, "pns"},         {AV_CODEC_ID_PNG, "mng"},
    {AV_CODEC_ID_PPM, "ppm"},         {AV_CODEC_ID_PPM, "pnm"},         {AV_CODEC_ID_PGM, "pgm"},
    {AV_CODEC_ID_PGMYUV, "pgmyuv"},   {AV_CODEC_ID_PBM, "pbm"},         {AV_CODEC_ID_PAM, "pam"},
    {AV_CODEC_ID_ALIAS_PIX, "pix"},   {AV_CODEC_ID_DDS, "dds"},         {AV_CODEC_ID_MPEG1VIDEO, "mpg1-img"},
    {AV_CODEC_ID_MPEG2VIDEO, "mpg2-img"}, {AV_CODEC_ID_MPEG4, "mpg4-img"}, {AV_CODEC_ID_FFV1, "ffv1-img"},
    {AV_CODEC_ID_RAWVIDEO, "y"},      {AV_CODEC_ID_RAWVIDEO, "raw"},    {AV_CODEC_ID_BMP, "bmp"},
    {AV_CODEC_ID_TARGA, "tga"},       {AV_CODEC_ID_TIFF, "tiff"},       {AV_CODEC_ID_TIFF, "tif"},
    {AV_CODEC_ID_SGI, "sgi"},         {AV_CODEC_ID_PTX, "ptx"},         {AV_CODEC_ID_PCX, "pcx"},
    {AV_CODEC_ID_QDRAW, "pic"},       {AV_CODEC_ID_QDRAW, "pct"},       {AV_CODEC_ID_QDRAW, "pict"},
    {AV_CODEC_ID_SUNRAST, "sun"},     {AV_CODEC_ID_SUNRAST, "ras"},     {AV_CODEC_ID_SUNRAST, "rs"},
    {AV_CODEC_ID_SUNRAST, "im1"},     {AV_CODEC_ID_SUNRAST, "im8"},     {AV_CODEC_ID_SUNRAST, "im24"},
    {AV_CODEC_ID_SUNRAST, "im32"},    {AV_CODEC_ID_SUNRAST, "sunras"},  {AV_CODEC_ID_SVG, "svg"},
    {AV_CODEC_ID_SVG, "svgz"},        {AV_CODEC_ID_JPEG2000, "j2c"},    {AV_CODEC_ID_JPEG2000, "jp2"},
    {AV_CODEC_ID_JPEG2000, "jpc"},    {AV_CODEC_ID_JPEG2000, "j2k"},    {AV_CODEC_ID_DPX, "dpx"},
    {AV_CODEC_ID_EXR, "exr"},         {AV_CODEC_ID_PICTOR, "pic"},      {AV_CODEC_ID_V210X, "yuv10"},
    {AV_CODEC_ID_WEBP, "webp"},       {AV_CODEC_ID_XBM, "xbm"},         {AV_CODEC_ID_XFACE, "xface"},
    {AV_CODEC_ID_XWD, "xwd"},         {AV_CODEC_ID_NONE, nullptr},
};

// ASCII only, as FFmpeg compares extensions.
bool SameTextAscii(const char* a, const char* b) {
  // Folds only A to Z, so "JPG" equals "jpg" but non-ASCII letters must match byte for byte; true
  // only when both texts end at the same place.
  for (;; a++, b++) {
    unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    if (ca != cb) return false;
    if (!ca) return true;
  }
}
}  // namespace

// Uses avformat's own guess when that entry point is bound. Otherwise the extension after the last
// "." is looked up in ImageExtensions, and the first match wins. Example: "shot.PNG" gives
// AV_CODEC_ID_PNG, while "a.tar.gz" and a name without "." give 0.
int GuessImage2Codec(const char* name) {
  if (!name) return 0;
  if (dyn::ff_guess_image2_codec) return dyn::ff_guess_image2_codec(name);
  const char* dot = std::strrchr(name, '.');
  if (!dot) return 0;
  for (const TImageExt* e = ImageExtensions; e->id != AV_CODEC_ID_NONE; e++)
    if (SameTextAscii(dot + 1, e->ext)) return e->id;
  return 0;
}

// The engine's names are UTF-8 and this platform's 8-bit code page is UTF-8,
// so image-sequence names and all others reach FFmpeg as the same bytes.
std::string FileNameToFFmpeg(const TPathFileName& name) { return name; }

// A null name becomes "".
TPathFileName FileNameFromFFmpeg(const char* name) { return Str(name); }
