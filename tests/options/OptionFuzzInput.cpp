/*
 * Feeds one fuzzer-chosen option string through the option machinery and turns any broken
 * invariant into std::logic_error. ParseOptionText splits the text into words and parses them
 * against FuzzTable, whose entries write to globals, to TFuzzContext fields by offset, to
 * per-specifier arrays or through handlers. It then checks and applies the global and input-file
 * groups. RunOptionFuzzInput uses its first byte to choose the path and the decimal separator.
 * Each parse frees what it allocated, gStr included, before returning or rethrowing.
 */
#include "OptionFuzzInput.h"

#include <stdexcept>
#include <vector>

#include "FFUtils.h"
#include "MyUtils.h"

namespace optionstest {

namespace {

// Target of the OPT_OFFSET and OPT_SPEC entries, reached through offsetof; FreeContext releases
// names/nb_names and qs/nb_qs as array and count pairs.
struct TFuzzContext {
  TSpecifierOpt* names;
  int nb_names;
  TSpecifierOpt* qs;
  int nb_qs;
  int64_t start;
  float ratio;
  char* title;
};

// Destinations of the entries without OPT_OFFSET; they keep their values between calls, and only
// gStr is freed by FreeContext.
int gInt, gFlag;
int64_t gBig;
double gDouble;
char* gStr;

// Refuses any argument whose first character is 'e' (for example "-h e1") with AVERROR(EINVAL) and
// an error message, so the parser's handler-failure path is reached; a null or any other argument
// succeeds.
int FailingHandler(void*, const char*, const char* arg) {
  if (arg && arg[0] == 'e') {
    SetLastOptionErrMsg("handler refused");
    return AVERROR(EINVAL);
  }
  return 0;
}

// The entry with a null name ends the table; "loglevel" and "v" share one handler.
const TOptionDef FuzzTable[] = {
    {"flag", OPT_BOOL, {.dst_ptr = &gFlag}, "switch", nullptr},
    {"n", HAS_ARG | OPT_INT, {.dst_ptr = &gInt}, "int", "n"},
    {"big", HAS_ARG | OPT_INT64, {.dst_ptr = &gBig}, "int64", "n"},
    {"d", HAS_ARG | OPT_DOUBLE, {.dst_ptr = &gDouble}, "double", "x"},
    {"str", HAS_ARG | OPT_STRING, {.dst_ptr = &gStr}, "string", "s"},
    {"h", HAS_ARG, {.func_arg = OptFunc<FailingHandler>()}, "handler", "x"},
    {"ss", HAS_ARG | OPT_TIME | OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, {.off = offsetof(TFuzzContext, start)}, "time",
     "t"},
    {"r", HAS_ARG | OPT_FLOAT | OPT_OFFSET | OPT_OUTPUT, {.off = offsetof(TFuzzContext, ratio)}, "ratio", "r"},
    {"title", HAS_ARG | OPT_STRING | OPT_OFFSET | OPT_OUTPUT, {.off = offsetof(TFuzzContext, title)}, "t", "s"},
    {"c", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_INPUT | OPT_OUTPUT, {.off = offsetof(TFuzzContext, names)}, "c",
     "s"},
    {"q", HAS_ARG | OPT_INT64 | OPT_SPEC | OPT_OUTPUT, {.off = offsetof(TFuzzContext, qs)}, "q", "q"},
    {"loglevel", HAS_ARG, {.func_arg = OptFunc<opt_loglevel>()}, "log level", "l"},
    {"v", HAS_ARG, {.func_arg = OptFunc<opt_loglevel>()}, "log level", "l"},
    {nullptr, 0, {}, nullptr, nullptr},
};

// Frees both the specifier and the string value of each names entry, but only the specifier of
// each qs entry, whose values are int64. Resetting the context to zeros leaves null pointers and
// zero counts.
void FreeContext(TFuzzContext& c) {
  for (int i = 0; i < c.nb_names; i++) {
    dyn::av_freep(&c.names[i].specifier);
    dyn::av_freep(&c.names[i].u.str);
  }
  dyn::av_freep(&c.names);
  for (int i = 0; i < c.nb_qs; i++) dyn::av_freep(&c.qs[i].specifier);
  dyn::av_freep(&c.qs);
  dyn::av_freep(&c.title);
  dyn::av_freep(&gStr);
  c = TFuzzContext{};
}

// Every collected option names a table entry and points into the words.
void CheckGroup(const TOptionGroup& g, const std::vector<char>& chars) {
  for (int k = 0; k < g.nb_opts; k++) {
    const TOption& o = g.opts[k];
    if (!o.opt || !o.opt->name || !o.key || !o.val) throw std::logic_error("incomplete collected option");
    const bool keyInside = o.key >= chars.data() && o.key < chars.data() + chars.size();
    if (!keyInside) throw std::logic_error("collected key outside the words");
  }
}

}  // namespace

// Splits in two passes: with null buffers the call only reports numargs and numchars, then the
// sized vectors are filled; chars gets one extra byte.
int ParseOptionText(const std::string& text, bool AReturnOnInvalidOption) {
  int numargs = 0, numchars = 0;
  SplitCommandLine(text.c_str(), nullptr, nullptr, numargs, numchars);
  std::vector<char*> argv(numargs);
  std::vector<char> chars(size_t(numchars) + 1);
  SplitCommandLine(text.c_str(), argv.data(), chars.data(), numargs, numchars);

  TFuzzContext ctx{};
  TFFOptions o;
  int r = 0;
  try {
    o.init_parse_context();
    // numargs - 1 leaves out the final empty entry that SplitCommandLine appends.
    r = o.parse_options(&ctx, numargs - 1, argv.data(), FuzzTable, "input file", AReturnOnInvalidOption);
    // Only zero or a negative error is a valid parse result.
    if (r > 0) throw std::logic_error("parse_options returned a positive result");
    // Groups are checked and applied only after a successful parse, global first, then the
    // input-file group with the name "in.mp4" and OPT_INPUT.
    if (r == 0) {
      CheckGroup(o.OptionParseContext()->global_opts, chars);
      CheckGroup(o.OptionParseContext()->file_opts, chars);
      parse_optgroup(&ctx, &o.OptionParseContext()->global_opts, "global", nullptr, 0);
      parse_optgroup(&ctx, &o.OptionParseContext()->file_opts, "input file", "in.mp4", OPT_INPUT);
    }
  } catch (...) {
    o.uninit_parse_context();
    FreeContext(ctx);
    throw;
  }
  o.uninit_parse_context();
  FreeContext(ctx);
  return r;
}

void RunOptionFuzzInput(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Cuts the text at the first NUL byte, so the bytes a, NUL, b leave "a".
  text = text.c_str();  // the words are C strings
  // Bit 2 picks the separator: mode 5 gives ',' and path 1.
  SetUserDecimalSeparator(mode & 4 ? ',' : '.');
  try {
    // Bits 0-1 pick the path: 0 and 1 parse, with bit 0 as AReturnOnInvalidOption, 2 reads the
    // text as a log level, 3 hands a name and value to opt_default.
    switch (mode & 3) {
      case 0:
      case 1:
        ParseOptionText(text, mode & 1);
        break;
      case 2: {
        const int r = opt_loglevel(nullptr, "loglevel", text.c_str());
        if (r != 0 && r != AVERROR(EINVAL)) throw std::logic_error("opt_loglevel: unexpected result");
        break;
      }
      default: {
        TFFOptions o;
        o.init_opts();
        // "threads 4" splits into "threads" and "4"; text without a space becomes the name with an
        // empty value.
        const size_t sp = text.find(' ');
        const std::string opt = text.substr(0, sp), arg = sp == std::string::npos ? "" : text.substr(sp + 1);
        if (o.opt_default(opt, arg) > 0) throw std::logic_error("opt_default: positive result");
        break;
      }
    }
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::runtime_error& e) {
    const std::string t = e.what();
    if (t.rfind("Expected ", 0) != 0 && t.rfind("Invalid duration specification", 0) != 0)
      throw std::logic_error("unexpected failure text: " + t);
  }
}

}  // namespace optionstest
