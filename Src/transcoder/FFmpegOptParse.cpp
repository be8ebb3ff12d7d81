// Option strings in the command-line syntax and preset texts: split, parsed
// and applied to one file's options context and to the job.
#include <cstring>
#include <string_view>
#include <vector>

#include "FFmpegOpt.h"
#include "MyUtils.h"
#include "TextFile.h"

namespace {

// Strips every byte up to and including space, control characters among them, from both ends.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') b++;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') e--;
  return s.substr(b, e - b);
}

// One pass, so a long text with many line breaks costs no more than its length.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // from must be non-empty: with an empty pattern the search position would never advance.
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos, std::string::npos);
  s.swap(out);
}

// CR LF and lone CR become LF.
std::string UnixLines(std::string s) {
  // CR LF is replaced first; otherwise its CR would become a second line break.
  ReplaceAll(s, "\r\n", "\n");
  ReplaceAll(s, "\r", "\n");
  return s;
}

bool SameTextAscii(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Where the quote opens that the text never closes, or npos. Same reading as
// SplitCommandLine: 2n+1 backslashes make a quote literal, and a doubled quote
// that ends a quoted text is a literal one.
size_t UnclosedQuote(std::string_view s) {
  // For example, in `-metadata "a b` the quote at index 10 opens and never closes, so 10 is
  // returned.
  bool quoted = false;
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < s.size(); i++) {
    size_t n = 0;
    for (; i < s.size() && s[i] == '\\'; i++) n++;
    if (i == s.size() || s[i] != '"' || n % 2 != 0) continue;
    // Only a doubled quote in the last two characters of a quoted text is read as a literal quote
    // and leaves the quoted state.
    if (quoted && i + 2 == s.size() && s[i + 1] == '"') i++;
    quoted = !quoted;
    if (quoted) open = i;
  }
  return quoted ? open : std::string_view::npos;
}

std::string FileNameOnly(const std::string& APath) {
  // Only '/' separates directories here.
  const size_t slash = APath.find_last_of('/');
  return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

}  // namespace

int TCustomFFmpegOpt::ParseOptions(TOptionsContext* o, const std::string& AOptions, const std::string& APresets,
                                   const std::string& AInOut, const char* AFileName, int AFlags) {
  // Each entry point initialises the row table itself, so any of them can be called first.
  InitOptionDef();
  int r = 0;
  if (AOptions.empty()) {
    // With no option string, only the presets are applied.
    r = ParsePresets(o, APresets, AInOut);
  } else {
    LogFmt(llInfo, "ParseOptions for %s: %s", AInOut.c_str(), AOptions.c_str());
    // A quote left open would swallow every option after it into one value:
    // refuse the text whatever HaltOnInvalidOption says.
    const std::string_view text(AOptions.c_str());
    const size_t quote = UnclosedQuote(text);
    if (quote != std::string_view::npos) {
      const std::string msg =
          FormatText("Unclosed quote in the options at: %s", Trim(std::string(text.substr(quote))).c_str());
      Log(llError, msg);
      SetLastOptionErrMsg(msg);
      FLastErrMsg = msg + "\r\n" + print_error("", AVERROR(EINVAL));
      return AVERROR(EINVAL);
    }
    // The characters stay with the job until uninit_options: the collected
    // options, and values a handler keeps (such as -attach names), point into them.
    int numargs = 0, numchars = 0;
    // The first call only counts arguments and characters. The second fills argv and the character
    // block sized from those counts.
    SplitCommandLine(AOptions.c_str(), nullptr, nullptr, numargs, numchars);
    std::vector<char*> argv(numargs + 1, nullptr);
    FParseBlocks.push_back(std::make_unique<char[]>(numchars + 1));
    SplitCommandLine(AOptions.c_str(), argv.data(), FParseBlocks.back().get(), numargs, numchars);
    const int argc = numargs - 1;
    argv[argc] = nullptr;  // a row missing its value at the end sees no token

    // The log level is applied before the rest, so the messages of the other options already use
    // it.
    parse_loglevel(argc, argv.data(), FOptionDef);
    ClearLastOptionErrMsg();
    TOptionParseContext* octx = FOptions->OptionParseContext();
    r = FOptions->parse_options(o, argc, argv.data(), FOptionDef, AInOut, HaltOnInvalidOption);
    // The order is global options (without a file context), then the presets, then this file's
    // options from the string.
    if (r >= 0 && octx->global_opts.nb_opts > 0) r = parse_optgroup(nullptr, &octx->global_opts, "global", "", 0);
    if (r >= 0) r = ParsePresets(o, APresets, AInOut);
    if (r >= 0 && octx->file_opts.nb_opts > 0) r = parse_optgroup(o, &octx->file_opts, AInOut, AFileName, AFlags);
  }

  if (r < 0) {
    const std::string text = print_error("", r);
    Log(llFatal, text);
    if (HaltOnInvalidOption) {
      const std::string optMsg = LastOptionErrMsg();
      FLastErrMsg = optMsg.empty() ? text : optMsg + "\r\n" + text;
    }
  }
  // When invalid options do not halt the job, errors are logged and 0 is returned.
  return HaltOnInvalidOption ? r : 0;
}

int TCustomFFmpegOpt::ParsePresets(TOptionsContext* o, const std::string& APresets, const std::string& AInOut) {
  if (APresets.empty()) return 0;
  InitOptionDef();
  {
    // The logged copy has CR LF breaks. The text that is applied is handled separately below.
    std::string shown = UnixLines(APresets);
    ReplaceAll(shown, "\n", "\r\n");
    LogFmt(llInfo, "ParsePresets for %s:\r\n%s", AInOut.c_str(), shown.c_str());
  }
  std::string text = UnixLines(Trim(APresets));
  // A literal <CRLF> token also ends a line, so "vcodec=mpeg2video<CRLF>b:v=2M" gives two preset
  // lines.
  ReplaceAll(text, "<CRLF>", "\n");
  return ApplyPresetLines(o, text, "");
}

int TCustomFFmpegOpt::ApplyPresetLines(TOptionsContext* o, const std::string& AText, const std::string& AFileName) {
  // Lines are applied in order and the first failure stops the rest. A text without a final line
  // break still has its last line applied.
  for (size_t pos = 0; pos < AText.size();) {
    size_t end = AText.find('\n', pos);
    if (end == std::string::npos) end = AText.size();
    const int r = ApplyPresetLine(o, Trim(AText.substr(pos, end - pos)), AFileName);
    if (r < 0) return r;
    pos = end + 1;
  }
  return 0;
}

int TCustomFFmpegOpt::ApplyPresetLine(TOptionsContext* o, const std::string& ALine, const std::string& AFileName) {
  // Empty lines and lines starting with '#' are skipped.
  if (ALine.empty() || ALine[0] == '#') return 0;
  const std::string where = AFileName.empty() ? std::string() : AFileName + ": ";
  // The split is at the first '=', so "x264opts=a=b" gives key "x264opts" and value "a=b".
  const size_t eq = ALine.find('=');
  const std::string key = eq == std::string::npos ? ALine : ALine.substr(0, eq);
  const std::string value = eq == std::string::npos ? std::string() : ALine.substr(eq + 1);
  if (eq == std::string::npos || key.empty() || value.empty()) {
    const std::string msg = where + FormatText("Invalid syntax: \"%s\"", ALine.c_str());
    Log(llError, msg);
    if (HaltOnInvalidOption) {
      SetLastOptionErrMsg(msg);
      return AVERROR(EINVAL);
    }
  }
  LogFmt(llDebug, "Applying preset %s with argument %s.\n", key.c_str(), value.c_str());
  ClearLastOptionErrMsg();

  int r;
  // The four codec keys are compared ignoring case and go to their forwarders. Every other key is
  // applied as a generic option for this file only.
  if (SameTextAscii(key, "acodec"))
    r = opt_audio_codec(o, key.c_str(), value.c_str());
  else if (SameTextAscii(key, "vcodec"))
    r = opt_video_codec(o, key.c_str(), value.c_str());
  else if (SameTextAscii(key, "scodec"))
    r = opt_subtitle_codec(o, key.c_str(), value.c_str());
  else if (SameTextAscii(key, "dcodec"))
    r = opt_data_codec(o, key.c_str(), value.c_str());
  else
    r = opt_default_new(o, key.c_str(), value.c_str());
  if (r >= 0) return 0;

  const std::string msg =
      (AFileName.empty() ? std::string() : FileNameOnly(AFileName) + ": ") +
      FormatText("Invalid option or argument: \"%s\", parsed as \"%s\" = \"%s\"", ALine.c_str(), key.c_str(),
                 value.c_str());
  Log(llError, msg);
  // When invalid options do not halt the job, a bad line is logged and skipped.
  if (!HaltOnInvalidOption) return 0;
  AddLastOptionErrMsg(msg);
  return r;
}

int TCustomFFmpegOpt::opt_default_new(TOptionsContext* o, const char* opt, const char* arg) {
  // Only this file gets the option: the object's dictionaries are set aside.
  AVDictionary* savedCodec = FOptions->codec_opts();
  AVDictionary* savedFormat = FOptions->format_opts();
  FOptions->codec_opts() = nullptr;
  FOptions->format_opts() = nullptr;
  int r;
  try {
    // With both dictionaries emptied, whatever opt_default stores lands in fresh ones that belong
    // to this call.
    r = FOptions->opt_default(opt, arg);
  } catch (...) {
    dyn::av_dict_free(&FOptions->codec_opts());
    dyn::av_dict_free(&FOptions->format_opts());
    FOptions->codec_opts() = savedCodec;
    FOptions->format_opts() = savedFormat;
    throw;
  }
  // Flag 0 lets the new values replace ones this file already had for the same key.
  dyn::av_dict_copy(&o->g->codec_opts, FOptions->codec_opts(), 0);
  dyn::av_dict_copy(&o->g->format_opts, FOptions->format_opts(), 0);
  // The call's dictionaries are freed and the object's own are restored, so the object's generic
  // options are unchanged on every path.
  dyn::av_dict_free(&FOptions->codec_opts());
  dyn::av_dict_free(&FOptions->format_opts());
  FOptions->codec_opts() = savedCodec;
  FOptions->format_opts() = savedFormat;
  return r;
}

int TCustomFFmpegOpt::opt_preset(void* optctx, const char* /*opt*/, const char* arg) {
  auto* o = static_cast<TOptionsContext*>(optctx);
  // A null argument is treated as an empty path, which fails the existence check.
  const std::string path = arg ? arg : "";
  if (!platform::FileExists(path)) {
    const std::string msg = FormatText("Preset file \"%s\" not found", path.c_str());
    SetLastOptionErrMsg(msg);
    Log(llError, msg);
    return AVERROR(EINVAL);
  }
  std::string bytes;
  if (!platform::ReadFileBytes(path, bytes)) {
    const std::string msg = FormatText("Preset file \"%s\" cannot be read", path.c_str());
    SetLastOptionErrMsg(msg);
    Log(llError, msg);
    return AVERROR(EINVAL);
  }
  LogFmt(llInfo, "Parse preset file: %s", path.c_str());
  // The file's bytes are decoded to text, line breaks are unified, and the path is passed so that
  // messages for bad lines name the file.
  return ApplyPresetLines(o, UnixLines(platform::DecodeText(bytes).Text), path);
}
