// The option machinery: routing to FFmpeg's dictionaries, parsing words into
// groups, storing values by flags, and the log-level options.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>

#include "FFLog.h"
#include "MyUtils.h"
#include "OptionsTest.h"

using namespace optionstest;

namespace {

// An options context as a transcoding job has one.
struct TTestContext {
  // Filled by the "c" entry through OPT_SPEC: one element per -c word, holding the text after the
  // colon as specifier ("" for a bare -c) and the codec name in u.str; TearDown frees the
  // specifiers, the strings and the array.
  TSpecifierOpt* codec_names;
  int nb_codec_names;
  // Filled by the "q" entry with doubles in u.dbl, so TearDown frees the specifiers and the array
  // but passes strings as false.
  TSpecifierOpt* qscale;
  int nb_qscale;
  // Written by the "ss" entry (OPT_TIME); SetUp puts -1 here so an untouched value stays visible,
  // and "1.5" arrives as 1500000 microseconds.
  int64_t start_time;
  // Set only by the output-only "title" entry, which is why applying it to an input file is
  // refused; freed in TearDown.
  char* title;
};

// Destinations for the table's dst_ptr entries plus a record of handler calls; a global because
// MakeTable stores the field addresses and TestHandler is a free function. SetUp resets each
// numeric field to -1, so a written 0 or a negative value stays distinguishable from no write.
struct TTestVars {
  int flag = -1;
  int n = -1;
  int64_t big = -1;
  float f = -1;
  double d = -1;
  char* str = nullptr;
  std::vector<std::string> handled;  // "opt=arg" per handler call
  // What TestHandler returns, so a test can make a handler-driven option fail with a chosen code.
  int handlerResult = 0;
  // When not empty, the handler stores this as LastOptionErrMsg before returning, which lets a
  // test check how write_option joins the handler's text with its own.
  std::string handlerText;
};
TTestVars V;

// Records every call as "opt=arg", writing "(null)" for a missing argument, so tests compare the
// whole call list in order.
int TestHandler(void* /*o*/, const char* opt, const char* arg) {
  V.handled.push_back(std::string(opt) + "=" + (arg ? arg : "(null)"));
  if (!V.handlerText.empty()) SetLastOptionErrMsg(V.handlerText);
  return V.handlerResult;
}

// Checks that OptMethod binds a member function to an object: Handle returns the new count, so the
// first call returns 1.
struct THandlerObject {
  int calls = 0;
  int Handle(void*, const char*, const char*) { return ++calls; }
};

// Built fresh per test and ended by a null-name entry, which find_option returns for names it
// cannot match. Plain entries write through dst_ptr into V, OPT_OFFSET and OPT_SPEC entries store
// into a TTestContext at the given offset, and func_arg entries call a handler. OPT_INPUT and
// OPT_OUTPUT say which file direction an entry may be applied to; "loglevel" and "v" both call
// opt_loglevel.
std::vector<TOptionDef> MakeTable() {
  return {
      {"flag", OPT_BOOL, {.dst_ptr = &V.flag}, "a switch", nullptr},
      {"n", HAS_ARG | OPT_INT, {.dst_ptr = &V.n}, "a number", "n"},
      {"big", HAS_ARG | OPT_INT64, {.dst_ptr = &V.big}, "a big number", "n"},
      {"f", HAS_ARG | OPT_FLOAT, {.dst_ptr = &V.f}, "a float", "x"},
      {"d", HAS_ARG | OPT_DOUBLE, {.dst_ptr = &V.d}, "a double", "x"},
      {"str", HAS_ARG | OPT_STRING, {.dst_ptr = &V.str}, "a text", "s"},
      {"h", HAS_ARG, {.func_arg = OptFunc<TestHandler>()}, "a handler", "x"},
      {"ss", HAS_ARG | OPT_TIME | OPT_OFFSET | OPT_INPUT | OPT_OUTPUT,
       {.off = offsetof(TTestContext, start_time)}, "start time", "t"},
      {"title", HAS_ARG | OPT_STRING | OPT_OFFSET | OPT_OUTPUT, {.off = offsetof(TTestContext, title)}, "title", "s"},
      {"c", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_INPUT | OPT_OUTPUT, {.off = offsetof(TTestContext, codec_names)},
       "codec", "name"},
      {"q", HAS_ARG | OPT_DOUBLE | OPT_SPEC | OPT_OUTPUT, {.off = offsetof(TTestContext, qscale)}, "quality", "q"},
      {"map", HAS_ARG | OPT_PERFILE | OPT_OUTPUT, {.func_arg = OptFunc<TestHandler>()}, "map", "spec"},
      {"loglevel", HAS_ARG, {.func_arg = OptFunc<opt_loglevel>()}, "log level", "level"},
      {"v", HAS_ARG, {.func_arg = OptFunc<opt_loglevel>()}, "log level", "level"},
      {nullptr, 0, {}, nullptr, nullptr},
  };
}

// Frees an OPT_SPEC array: each specifier, each value only when strings is true because the qscale
// array holds doubles, then the array itself. av_freep nulls the pointer and n is zeroed, so on an
// empty array the loop is skipped and a second call frees nothing twice.
void FreeSpecs(TSpecifierOpt*& a, int& n, bool strings) {
  for (int i = 0; i < n; i++) {
    dyn::av_freep(&a[i].specifier);
    if (strings) dyn::av_freep(&a[i].u.str);
  }
  dyn::av_freep(&a);
  n = 0;
}

class OptionsMachinery : public testing::Test {
protected:
  // V, the last error message and the decimal separator are process-wide, so each test resets them
  // here; V.str is not reset because TearDown's av_freep already left it null.
  void SetUp() override {
    V.flag = V.n = -1;
    V.big = -1;
    V.f = -1;
    V.d = -1;
    V.handled.clear();
    V.handlerResult = 0;
    V.handlerText.clear();
    ClearLastOptionErrMsg();
    SetUserDecimalSeparator('.');
    table = MakeTable();
    // Value-initialisation zeroes the pointers and counts that FreeSpecs and av_freep rely on;
    // start_time then gets -1 as its not-written marker.
    ctx = TTestContext{};
    ctx.start_time = -1;
  }
  // Frees whatever parsing allocated into ctx and V.str, and puts the separator back to '.' for
  // tests that changed it.
  void TearDown() override {
    FreeSpecs(ctx.codec_names, ctx.nb_codec_names, true);
    FreeSpecs(ctx.qscale, ctx.nb_qscale, false);
    dyn::av_freep(&ctx.title);
    dyn::av_freep(&V.str);
    SetUserDecimalSeparator('.');
  }
  // Parses ACmdLine and applies both groups; returns the first failure.
  int ParseAndApply(TFFOptions& o, const std::string& ACmdLine, bool AReturnOnInvalid = true) {
    // The split words are kept in the fixture rather than a local, so they last for the rest of
    // the test.
    args = std::make_unique<TArgv>(ACmdLine);
    o.init_parse_context();
    int ret = o.parse_options(&ctx, args->argc(), args->argv(), table.data(), "input file", AReturnOnInvalid);
    if (ret < 0) return ret;
    // The global group is applied with no file name and flags 0, then the file group as output
    // file "out.mp4", again with flags 0, so neither call checks direction and input-only and
    // output-only entries both pass.
    ret = parse_optgroup(&ctx, &o.OptionParseContext()->global_opts, "global", nullptr, 0);
    if (ret < 0) return ret;
    return parse_optgroup(&ctx, &o.OptionParseContext()->file_opts, "output file", "out.mp4", 0);
  }
  // Returns the table entry for a name, or the null-name terminator when none matches; a ":spec"
  // suffix is ignored in the match, as FindAndLocateOption checks.
  const TOptionDef* Entry(const char* name) { return find_option(table.data(), name); }

  std::vector<TOptionDef> table;
  TTestContext ctx;
  std::unique_ptr<TArgv> args;
};

// Looks up one exact key; "<absent>" marks a missing key, kept apart from an empty value, which
// some tests store. A null dictionary also yields "<absent>", since av_dict_get returns null for
// it.
std::string DictText(const AVDictionary* d, const char* key) {
  const AVDictionaryEntry* e = dyn::av_dict_get(d, key, nullptr, 0);
  return e ? e->value : "<absent>";
}

}  // namespace

// ---------------------------------------------------------------------------
// opt_default

TEST_F(OptionsMachinery, OptDefaultRoutesEachOptionToItsLayer) {
  enum TDict { dCodec, dFormat, dSws, dSwr };
  struct TCase {
    const char* opt;
    const char* arg;
    std::vector<TDict> in;  // dictionaries that must hold opt = arg
  } cases[] = {
      {"b:v", "1M", {dCodec}},               // stripped at ":" for the search, kept whole as key
      {"vb", "2M", {dCodec}},                // media prefix rule
      {"threads", "3", {dCodec}},
      {"probesize", "5000000", {dFormat}},
      {"strict", "1", {dCodec, dFormat}},    // both layers
      {"sws_flags", "lanczos", {dSws}},
      {"filter_size", "32", {dSwr}},
  };
  // A fresh TFFOptions per case, so one case's dictionaries cannot satisfy another's checks.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.opt);
    TFFOptions o;
    o.init_opts();
    // Captures log lines until the end of this iteration, so the verbose routing line can be
    // checked per case.
    TCaptureScope capture;
    EXPECT_EQ(o.opt_default(c.opt, c.arg), 0);
    auto has = [&](TDict d) { return std::find(c.in.begin(), c.in.end(), d) != c.in.end(); };
    // Every dictionary is checked both ways: the value where the case lists it, absence everywhere
    // else; "b:v" is looked up by its whole key, colon included.
    EXPECT_EQ(DictText(o.codec_opts(), c.opt), has(dCodec) ? c.arg : "<absent>");
    EXPECT_EQ(DictText(o.format_opts(), c.opt), has(dFormat) ? c.arg : "<absent>");
    EXPECT_EQ(DictText(o.sws_dict(), c.opt), has(dSws) ? c.arg : "<absent>");
    EXPECT_EQ(DictText(o.swr_opts(), c.opt), has(dSwr) ? c.arg : "<absent>");
    // The verbose routing line is expected exactly when an option lands in both the codec and the
    // format dictionary, as "strict" does.
    const bool routed =
        TLogCapture::Has(AV_LOG_VERBOSE, std::string("Routing option \"") + c.opt + "\" to both codec and muxer layer\n");
    EXPECT_EQ(routed, has(dCodec) && has(dFormat));
  }
}

TEST_F(OptionsMachinery, OptDefaultRefusals) {
  const std::string dims =
      "Directly using swscale dimensions/format options is not supported, please use the -s or -pix_fmt options";
  struct TCase {
    const char* opt;
    const char* arg;
    int result;  // 1: any negative code other than the two named
    std::string err;
  } cases[] = {
      {"srcw", "100", AVERROR(EINVAL), dims},
      {"dst_format", "1", AVERROR(EINVAL), dims},
      {"sws_flags", "no_such_flag", 1, "Error setting option \"sws_flags\""},
      {"filter_size", "many", 1, "Error setting option \"filter_size\""},
      {"frobnicate", "1", AVERROR_OPTION_NOT_FOUND, ""},
      {"refcounted_frames", "1", AVERROR_OPTION_NOT_FOUND, ""},  // gone since FFmpeg 5
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.opt);
    TFFOptions o;
    o.init_opts();
    ClearLastOptionErrMsg();
    TCaptureScope capture;
    const int r = o.opt_default(c.opt, c.arg);
    // A result of 1 stands for any other negative code, because the exact code for a bad sws or
    // swr value is not pinned; only its sign and its difference from not-found are checked.
    if (c.result == 1) {
      EXPECT_LT(r, 0);
      EXPECT_NE(r, AVERROR_OPTION_NOT_FOUND);
    } else
      EXPECT_EQ(r, c.result);
    // Unknown names leave the message empty; every other refusal sets it and logs the same text at
    // error level with a trailing LF.
    EXPECT_EQ(LastOptionErrMsg(), c.err);
    if (!c.err.empty()) {
      EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR, c.err + "\n")) << TLogCapture::Dump();
    }
    // On every refusal nothing may be stored in the sws, swr or codec dictionary.
    EXPECT_EQ(DictText(o.sws_dict(), c.opt), "<absent>");
    EXPECT_EQ(DictText(o.swr_opts(), c.opt), "<absent>");
    EXPECT_EQ(DictText(o.codec_opts(), c.opt), "<absent>");
  }
}

TEST_F(OptionsMachinery, OptDefaultFlagsAppendOnlyWithSign) {
  TFFOptions o;
  o.init_opts();
  // On a "flags" option a value starting with '+' is appended to the stored text, so
  // "+global_header" then "+bitexact" gives "+global_header+bitexact".
  EXPECT_EQ(o.opt_default("flags", "+global_header"), 0);
  EXPECT_EQ(o.opt_default("flags", "+bitexact"), 0);
  EXPECT_EQ(DictText(o.codec_opts(), "flags"), "+global_header+bitexact");
  EXPECT_EQ(o.opt_default("flags", "low_delay"), 0);  // absolute: replaces
  EXPECT_EQ(DictText(o.codec_opts(), "flags"), "low_delay");
  // The std::string overload must store the same way as the const char* one.
  EXPECT_EQ(o.opt_default(std::string("threads"), std::string("2")), 0);
  EXPECT_EQ(o.opt_default("threads", "4"), 0);  // not a flags option: replaces
  EXPECT_EQ(DictText(o.codec_opts(), "threads"), "4");
}

// "debug" both lifts the default logger from llError to llDebug and is stored as a codec option;
// the old level is put back because the logger is shared by all tests.
TEST_F(OptionsMachinery, DebugOptionRaisesTheLoggerToDebug) {
  TFFLogger* logger = DefaultLogger();
  const TLogLevel old = logger->LogLevel();
  logger->SetLogLevel(llError);
  TFFOptions o;
  o.init_opts();
  EXPECT_EQ(o.opt_default("debug", "1"), 0);  // also a codec option
  EXPECT_EQ(logger->LogLevel(), llDebug);
  EXPECT_EQ(DictText(o.codec_opts(), "debug"), "1");
  logger->SetLogLevel(old);
}

TEST_F(OptionsMachinery, InitOptsAndFetchSwsFlags) {
  TFFOptions o;
  // Before init_opts the flags hold SWS_BICUBIC and no sws dictionary exists; init_opts seeds the
  // dictionary with "flags"="bicubic".
  EXPECT_EQ(o.sws_flags(), unsigned(SWS_BICUBIC));
  EXPECT_EQ(o.sws_dict(), nullptr);
  o.init_opts();
  EXPECT_EQ(DictText(o.sws_dict(), "flags"), "bicubic");
  EXPECT_EQ(o.FetchSwsFlags(), 0);  // "flags" is not "sws_flags": unchanged
  EXPECT_EQ(o.sws_flags(), unsigned(SWS_BICUBIC));

  ASSERT_EQ(o.opt_default("sws_flags", "lanczos+accurate_rnd"), 0);
  // FetchSwsFlags evaluates the stored "sws_flags" text, so "lanczos+accurate_rnd" becomes
  // SWS_LANCZOS | SWS_ACCURATE_RND.
  EXPECT_EQ(o.FetchSwsFlags(), 0);
  EXPECT_EQ(o.sws_flags(), unsigned(SWS_LANCZOS | SWS_ACCURATE_RND));

  // Written straight into the dictionary, bypassing opt_default's own check, to reach
  // FetchSwsFlags's failure path: it must return a negative code, keep the previous flags and log
  // the error.
  dyn::av_dict_set(&o.sws_dict(), "sws_flags", "no_such_flag", 0);
  TCaptureScope capture;
  EXPECT_LT(o.FetchSwsFlags(), 0);
  EXPECT_EQ(o.sws_flags(), unsigned(SWS_LANCZOS | SWS_ACCURATE_RND));
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR, "av_opt_eval_flags() failed\n"));
}

// ---------------------------------------------------------------------------
// parse_options, parse_optgroup

TEST_F(OptionsMachinery, ParseOptionsFillsTableEntriesAndDictionaries) {
  TFFOptions o;
  // One command line covering every storage kind; the quoted "a b" stays a single word, and -b:v
  // and -vb are not table entries, so they go to FFmpeg's dictionaries.
  ASSERT_EQ(ParseAndApply(o, "-flag -n 5 -big 9000000000 -f 2.5 -d -0.25 -str \"a b\" -ss 1.5 "
                             "-c:v h264 -c aac -q:a 3 -b:v 1M -vb 2M -title T -h x"),
            0)
      << LastOptionErrMsg();
  EXPECT_EQ(V.flag, 1);
  EXPECT_EQ(V.n, 5);
  EXPECT_EQ(V.big, 9000000000LL);
  EXPECT_FLOAT_EQ(V.f, 2.5f);
  EXPECT_DOUBLE_EQ(V.d, -0.25);
  EXPECT_STREQ(V.str, "a b");
  // 1.5 seconds are stored in microseconds.
  EXPECT_EQ(ctx.start_time, 1500000);
  EXPECT_STREQ(ctx.title, "T");
  ASSERT_EQ(ctx.nb_codec_names, 2);
  EXPECT_STREQ(ctx.codec_names[0].specifier, "v");
  EXPECT_STREQ((char*)ctx.codec_names[0].u.str, "h264");
  // A bare -c gets an empty specifier rather than a null one.
  EXPECT_STREQ(ctx.codec_names[1].specifier, "");
  EXPECT_STREQ((char*)ctx.codec_names[1].u.str, "aac");
  ASSERT_EQ(ctx.nb_qscale, 1);
  EXPECT_STREQ(ctx.qscale[0].specifier, "a");
  EXPECT_DOUBLE_EQ(ctx.qscale[0].u.dbl, 3.0);
  EXPECT_EQ(V.handled, std::vector<std::string>{"h=x"});

  // Generic options moved into the file group; the object starts afresh.
  const TOptionGroup& file = o.OptionParseContext()->file_opts;
  EXPECT_EQ(DictText(file.codec_opts, "b:v"), "1M");
  EXPECT_EQ(DictText(file.codec_opts, "vb"), "2M");
  EXPECT_EQ(DictText(file.sws_dict, "flags"), "bicubic");
  EXPECT_EQ(o.codec_opts(), nullptr);
  EXPECT_EQ(DictText(o.sws_dict(), "flags"), "bicubic");
  // Table entries went to the group their flags name.
  const TOptionGroup& global = o.OptionParseContext()->global_opts;
  std::vector<std::string> globalKeys, fileKeys;
  for (int i = 0; i < global.nb_opts; i++) globalKeys.push_back(global.opts[i].key);
  for (int i = 0; i < file.nb_opts; i++) fileKeys.push_back(file.opts[i].key);
  // Each group keeps command-line order and the full key with its specifier, such as "c:v" and
  // "q:a"; generic options like b:v do not appear here, only in the group's dictionaries.
  EXPECT_EQ(globalKeys, (std::vector<std::string>{"flag", "n", "big", "f", "d", "str", "h"}));
  EXPECT_EQ(fileKeys, (std::vector<std::string>{"ss", "c:v", "c", "q:a", "title"}));
  // Frees the groups; anything written into ctx or V stays for TearDown.
  o.uninit_parse_context();
}

TEST_F(OptionsMachinery, ParseOptionsWordCases) {
  const int NF = AVERROR_OPTION_NOT_FOUND, INV = AVERROR(EINVAL);
  struct TCase {
    const char* cmd;
    bool returnOnInvalid;
    int result;
    const char* err;       // LastOptionErrMsg afterwards ("" = untouched)
    const char* logLine;   // an error line that must have been logged ("" = none checked)
  } cases[] = {
      {"-nofoo", true, NF, "", "Unrecognized option \"nofoo\".\n"},
      {"-x", true, NF, "", "Unrecognized option \"x\".\n"},  // last word, unknown everywhere
      {"-x 5 -n 3", false, 0, "", "Invalid option \"5\" found while parsing options, ignore\n"},
      {"stray -n 3", true, INV, "Failed to parse options on \"stray\"", "Failed to parse options on \"stray\"\n"},
      {"- -n 3", true, INV, "Failed to parse options on \"-\"", "Failed to parse options on \"-\"\n"},
      {"-n 3 \"\"", true, INV, "Failed to parse options", "Failed to parse options\n"},
      {"\"\" -n 3", false, 0, "", "Invalid option found while parsing options, ignore\n"},
      {"-srcw 100", true, INV,
       "Directly using swscale dimensions/format options is not supported, please use the -s or -pix_fmt options",
       "Error parsing option \"srcw\" with argument \"100\".\n"},
      {"-- -n 3", false, 0, "", "Unrecognized option \"-\".\n"},  // two dashes: nothing special
  };
  // A fresh parse context per case. With returnOnInvalid false, bad words are logged with ",
  // ignore" and parsing goes on to return 0; in "-x 5 -n 3" the unknown -x is passed over and "5"
  // is then reported as a stray word. An empty word gives the unquoted "Failed to parse options".
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.cmd);
    TFFOptions o;
    TArgv a(c.cmd);
    o.init_parse_context();
    ClearLastOptionErrMsg();
    TCaptureScope capture;
    EXPECT_EQ(o.parse_options(&ctx, a.argc(), a.argv(), table.data(), "input file", c.returnOnInvalid), c.result);
    EXPECT_EQ(LastOptionErrMsg(), c.err);
    // The message is always compared, with "" meaning it stayed empty after ClearLastOptionErrMsg;
    // log lines are checked only where a case gives one.
    if (*c.logLine) {
      EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR, c.logLine)) << TLogCapture::Dump();
    }
    o.uninit_parse_context();
  }
}

TEST_F(OptionsMachinery, ParseOptionsLastWordTakesTheClosingEmptyText) {
  TFFOptions o;
  // A table entry with a value gets "" ...
  TArgv a1("-str");
  o.init_parse_context();
  // The split list ends with an empty word, so a value-taking option in last place takes ""
  // instead of failing.
  ASSERT_EQ(o.parse_options(&ctx, a1.argc(), a1.argv(), table.data(), "", true), 0);
  ASSERT_EQ(o.OptionParseContext()->global_opts.nb_opts, 1);
  EXPECT_STREQ(o.OptionParseContext()->global_opts.opts[0].val, "");
  // ... an FFmpeg option is tried with "" ...
  TArgv a2("-threads");
  o.init_parse_context();
  ASSERT_EQ(o.parse_options(&ctx, a2.argc(), a2.argv(), table.data(), "", true), 0);
  EXPECT_EQ(DictText(o.OptionParseContext()->file_opts.codec_opts, "threads"), "");
  // ... while a list ended by null reports the missing value.
  const char* words[] = {"-n", nullptr};
  o.init_parse_context();
  TCaptureScope capture;
  // argc counts only "-n", and the null after it is argv[argc], so there is no value word left to
  // take.
  EXPECT_EQ(o.parse_options(&ctx, 1, words, table.data(), "", true), AVERROR(EINVAL));
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR, "Missing argument for option \"n\".\n"));
  o.uninit_parse_context();
}

TEST_F(OptionsMachinery, ParseOptgroupRefusesOptionsOfTheOtherDirection) {
  TFFOptions o;
  TArgv a("-title x");  // an output option
  o.init_parse_context();
  ASSERT_EQ(o.parse_options(&ctx, a.argc(), a.argv(), table.data(), "input file", true), 0);
  TCaptureScope capture;
  // Applied as an input file with OPT_INPUT, the group holding the output-only title is rejected
  // with EINVAL, the long explanation is logged, and nothing is written to ctx.
  EXPECT_EQ(parse_optgroup(&ctx, &o.OptionParseContext()->file_opts, "input file", "in.mp4", OPT_INPUT),
            AVERROR(EINVAL));
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR,
                               "Option title (title) cannot be applied to input file in.mp4 -- you are trying to "
                               "apply an input option to an output file or vice versa. Move this option before the "
                               "file it belongs to.\n"));
  EXPECT_EQ(ctx.title, nullptr);
  // The same group, applied as an output file with OPT_OUTPUT, is accepted and stores the title.
  EXPECT_EQ(parse_optgroup(&ctx, &o.OptionParseContext()->file_opts, "output file", "out.mp4", OPT_OUTPUT), 0);
  EXPECT_STREQ(ctx.title, "x");
  o.uninit_parse_context();
}

TEST_F(OptionsMachinery, SecondParseIntoAnUnclosedFileGroupIsRefused) {
  TFFOptions o;
  TArgv a("-b:v 1M");
  o.init_parse_context();
  ASSERT_EQ(o.parse_options(&ctx, a.argc(), a.argv(), table.data(), "", true), 0);
  // Without init_parse_context in between, the file group still open from the first parse makes
  // the second call throw std::logic_error instead of merging into it.
  EXPECT_THROW(o.parse_options(&ctx, a.argc(), a.argv(), table.data(), "", true), std::logic_error);
  o.uninit_parse_context();
  // uninit_parse_context leaves the file group's dictionary and option list null.
  EXPECT_EQ(o.OptionParseContext()->file_opts.codec_opts, nullptr);
  EXPECT_EQ(o.OptionParseContext()->file_opts.opts, nullptr);
}

// ---------------------------------------------------------------------------
// write_option, parse_option

TEST_F(OptionsMachinery, WriteOptionNumbers) {
  struct TCase {
    const char* entry;
    const char* arg;
    char sep;
    const char* error;  // nullptr: stored
  } cases[] = {
      {"n", "42", '.', nullptr},
      {"n", "-2147483648", '.', nullptr},
      {"n", "0x10", '.', nullptr},
      {"n", "2147483648", '.', "Expected integer for \"n\" but found \"2147483648\""},
      {"n", "4x", '.', "Expected integer for \"n\" but found \"4x\""},
      {"n", "", '.', "Expected integer for \"n\" but found \"\""},
      {"flag", "yes", '.', "Expected integer for \"flag\" but found \"yes\""},
      {"big", "-9000000000", '.', nullptr},
      {"big", "1.5", '.', "Expected int64 for \"big\" but found \"1.5\""},
      {"f", "2.5", '.', nullptr},
      {"f", "2,5", '.', "Expected float for \"f\" but found \"2,5\""},
      {"f", "2,5", ',', nullptr},
      {"f", "2.5", ',', "Expected float for \"f\" but found \"2.5\""},
      {"f", "1e40", '.', "Expected float for \"f\" but found \"1e40\""},
      {"f", "nan", '.', "Expected float for \"f\" but found \"nan\""},
      {"d", "+1e3", '.', nullptr},
      {"d", "-0,125", ',', nullptr},
      {"d", "1..2", '.', "Expected double for \"d\" but found \"1..2\""},
      {"ss", "abc", '.', "Invalid duration specification for \"ss\": \"abc\""},
  };
  // Failures surface as std::runtime_error carrying the message, successes return 0. The separator
  // is set per case: "2,5" parses only with ',' and "2.5" only with '.'. One past the int range,
  // "1e40" beyond float range and "nan" are all refused, and OPT_BOOL reads an integer, so "yes"
  // fails.
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.arg + " sep " + c.sep);
    SetUserDecimalSeparator(c.sep);
    if (c.error) {
      try {
        write_option(&ctx, Entry(c.entry), c.entry, c.arg);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else
      EXPECT_EQ(write_option(&ctx, Entry(c.entry), c.entry, c.arg), 0);
  }
  SetUserDecimalSeparator('.');
  // What remains is the last successful write per entry: "0x10" gave 16 for n, and "-0,125" with
  // ',' gave -0.125 for d.
  EXPECT_EQ(V.n, 16);
  EXPECT_EQ(V.big, -9000000000LL);
  EXPECT_FLOAT_EQ(V.f, 2.5f);
  EXPECT_DOUBLE_EQ(V.d, -0.125);
}

TEST_F(OptionsMachinery, WriteOptionHandlerFailureTexts) {
  struct TCase {
    int result;
    const char* own;  // what the handler leaves in LastOptionErrMsg
    std::string expect;
  } cases[] = {
      {0, "", ""},
      {AVERROR(EINVAL), "", "Failed to set value \"0:1\" for option \"map\": Invalid argument"},
      {-1000, "bad map", "bad map\r\nFailed to set value \"0:1\" for option \"map\": Error number -1000 occurred"},
  };
  // On failure write_option logs "Failed to set value ... for option ...: " plus the error's text;
  // if the handler left its own text, the message puts that first, joined by CR LF, while only the
  // Failed line reaches the log.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.result);
    SetLastOptionErrMsg("stale text");  // cleared before the handler runs
    V.handlerResult = c.result;
    V.handlerText = c.own;
    TCaptureScope capture;
    // The handler's own negative code is returned unchanged.
    EXPECT_EQ(write_option(&ctx, Entry("map"), "map", "0:1"), c.result);
    EXPECT_EQ(LastOptionErrMsg(), c.expect);
    if (c.result < 0) {
      // Only the part from "Failed" onward is expected in the log, ending in LF.
      const std::string line = c.expect.substr(c.expect.find("Failed"));
      EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR, line + "\n"));
    }
  }
}

TEST_F(OptionsMachinery, WriteOptionStringsReplaceAndOffsetsNeedAContext) {
  EXPECT_EQ(write_option(&ctx, Entry("str"), "str", "one"), 0);
  EXPECT_EQ(write_option(&ctx, Entry("str"), "str", "two"), 0);  // the first is freed
  EXPECT_STREQ(V.str, "two");
  // OPT_OFFSET and OPT_SPEC entries need a context to store into; a null one throws
  // std::logic_error instead of writing through a null base.
  EXPECT_THROW(write_option(nullptr, Entry("ss"), "ss", "1"), std::logic_error);
  EXPECT_THROW(write_option(nullptr, Entry("c"), "c:v", "h264"), std::logic_error);
  // A member-function handler.
  THandlerObject h;
  // OptMethod binds Handle to h, so the entry works even with a null context.
  TOptionDef def[] = {{"m", HAS_ARG, {.func_arg = OptMethod<&THandlerObject::Handle>(&h)}, "", ""},
                      {nullptr, 0, {}, nullptr, nullptr}};
  // Handle returns 1, yet 0 is expected, so a positive handler result is not passed on.
  EXPECT_EQ(write_option(nullptr, def, "m", "x"), 0);
  EXPECT_EQ(h.calls, 1);
}

TEST_F(OptionsMachinery, ParseOptionCases) {
  struct TCase {
    const char* opt;
    const char* arg;
    int result;
    const char* err;
  } cases[] = {
      {"flag", nullptr, 0, ""},
      {"noflag", nullptr, 0, ""},
      {"n", "7", 1, ""},
      {"n", nullptr, AVERROR(EINVAL), "Missing argument for option \"n\""},
      {"zz", "1", AVERROR(EINVAL), "Unrecognized option \"zz\""},
      {"c:a", "aac", 1, ""},
  };
  // parse_option returns how many following words it used: 0 for a switch and its "no" form, 1 for
  // a value-taking entry. A missing value or an unknown name gives EINVAL with the message set and
  // logged.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.opt);
    ClearLastOptionErrMsg();
    TCaptureScope capture;
    EXPECT_EQ(parse_option(&ctx, c.opt, c.arg, table.data()), c.result);
    EXPECT_EQ(LastOptionErrMsg(), c.err);
    if (*c.err) {
      EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR, std::string(c.err) + "\n"));
    }
  }
  EXPECT_EQ(V.flag, 0);  // -flag then -noflag
  EXPECT_EQ(V.n, 7);
  ASSERT_EQ(ctx.nb_codec_names, 1);
  EXPECT_STREQ(ctx.codec_names[0].specifier, "a");

  // A table with a "default" entry takes every unknown name.
  TOptionDef withDefault[] = {{"default", HAS_ARG, {.func_arg = OptFunc<TestHandler>()}, "", ""},
                              {nullptr, 0, {}, nullptr, nullptr}};
  // The "default" handler receives the unknown name itself as opt, and 1 is returned because that
  // entry takes a value.
  EXPECT_EQ(parse_option(nullptr, "anything", "1", withDefault), 1);
  EXPECT_EQ(V.handled.back(), "anything=1");
}

// ---------------------------------------------------------------------------
// find_option, locate_option, log level

TEST_F(OptionsMachinery, FindAndLocateOption) {
  struct TFind {
    const char* name;
    const char* found;  // nullptr: the terminating entry
  } finds[] = {{"map:0", "map"}, {"map", "map"}, {"mapx", nullptr}, {"ma", nullptr},
               {"c:v:0", "c"},   {"", nullptr},   {":", nullptr}};
  // find_option compares only the part before the first ':', so "map:0" and "c:v:0" match, while
  // "mapx", the prefix "ma", "" and ":" reach the terminator.
  for (const TFind& f : finds) {
    const TOptionDef* po = find_option(table.data(), f.name);
    if (f.found)
      EXPECT_STREQ(po->name, f.found) << f.name;
    else
      EXPECT_EQ(po->name, nullptr) << f.name;
  }

  struct TLocate {
    const char* cmd;
    const char* name;
    int index;
  } locates[] = {
      {"-loglevel debug", "loglevel", 0},
      {"-n 3", "loglevel", -1},
      {"-str -loglevel -v quiet", "v", 2},      // -str takes "-loglevel" as its value
      {"-str -loglevel -v quiet", "loglevel", -1},
      {"-xyz -loglevel -v 1", "v", 2},          // an unknown word skips one more
      {"-noflag -v 1", "v", 1},
      {"-nosuch", "nosuch", 0},
  };
  // locate_option returns the word index of -name, or -1. It skips the value word of entries that
  // take one, so "-loglevel" after -str counts as a value, and an unknown word is assumed to take
  // a value too. The name itself need not be in the table, as "-nosuch" shows.
  for (const TLocate& l : locates) {
    TArgv a(l.cmd);
    EXPECT_EQ(locate_option(a.argc(), a.argv(), table.data(), l.name), l.index) << l.cmd << " / " << l.name;
  }
}

TEST_F(OptionsMachinery, OptLoglevelCases) {
  TFFLogger* logger = DefaultLogger();
  const TLogLevel oldLevel = logger->LogLevel();
  const int oldFlags = logger->LogFlags();
  struct TCase {
    const char* arg;
    int startFlags;
    TLogLevel startLevel;
    int result;
    int flags;
    TLogLevel level;
  } cases[] = {
      {"warning", 3, llInfo, 0, 3, llWarning},
      {"-repeat+level+debug", 0, llInfo, 0, 3, llDebug},
      {"repeat", 3, llVerbose, 0, 0, llVerbose},
      {"repeat+info", 3, llError, 0, 0, llInfo},
      {"-repeat", 2, llError, 0, 3, llError},
      {"+level", 1, llError, 0, 3, llError},
      {"-level", 3, llError, 0, 1, llError},
      {"level+trace", 1, llError, 0, 2, llTrace},
      {"20", 3, llInfo, 0, 3, llError},
      {"-8", 3, llInfo, 0, 3, llQuiet},
      {"loud", 1, llVerbose, AVERROR(EINVAL), 1, llVerbose},
      {"+repeat+loud", 1, llVerbose, AVERROR(EINVAL), 1, llVerbose},
      {"Warning", 1, llInfo, AVERROR(EINVAL), 1, llInfo},  // names compare exactly
  };
  // Each case starts the logger and FFmpeg's log state from the same flags and level, then checks
  // all three end states. A first token without '+' or '-' resets the flags: "repeat" from 3 gives
  // 0, "level+trace" from 1 gives 2. With a sign the flags are edited in place: "+level" from 1
  // gives 3, "-level" from 3 gives 1, "-repeat" from 2 gives 3. A failed parse changes neither
  // flags nor level, even after a valid "+repeat".
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.arg);
    logger->SetLogFlags(c.startFlags);
    logger->SetLogLevel(c.startLevel);
    dyn::av_log_set_flags(c.startFlags);
    dyn::av_log_set_level(LogLevelToAVLevel(c.startLevel));
    ClearLastOptionErrMsg();
    EXPECT_EQ(opt_loglevel(nullptr, "loglevel", c.arg), c.result);
    EXPECT_EQ(logger->LogFlags(), c.flags);
    EXPECT_EQ(logger->LogLevel(), c.level);
    EXPECT_EQ(dyn::av_log_get_level(), LogLevelToAVLevel(c.level));
    // The error message is set exactly when the call fails.
    EXPECT_EQ(LastOptionErrMsg().empty(), c.result == 0);
  }

  // The error text lists the names, CR LF in the text, LF in the log.
  TCaptureScope capture;
  ClearLastOptionErrMsg();
  EXPECT_EQ(opt_loglevel(nullptr, "v", "loud"), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionErrMsg(),
            "Invalid loglevel \"loud\". Possible levels are numbers or:\r\n\"quiet\"\r\n\"panic\"\r\n\"fatal\"\r\n"
            "\"error\"\r\n\"warning\"\r\n\"info\"\r\n\"verbose\"\r\n\"debug\"\r\n\"trace\"\r\n");
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR,
                               "Invalid loglevel \"loud\". Possible levels are numbers or:\n\"quiet\"\n\"panic\"\n"
                               "\"fatal\"\n\"error\"\n\"warning\"\n\"info\"\n\"verbose\"\n\"debug\"\n\"trace\"\n"));
  // A null argument throws instead of returning a code.
  EXPECT_THROW(opt_loglevel(nullptr, "v", nullptr), std::logic_error);

  // parse_loglevel applies -loglevel, else -v, before anything else.
  logger->SetLogLevel(llInfo);
  TArgv a1("-n 1 -v error -loglevel verbose");
  // -loglevel wins over an earlier -v, and only the level entries are applied.
  parse_loglevel(a1.argc(), a1.argv(), table.data());
  EXPECT_EQ(logger->LogLevel(), llVerbose);
  TArgv a2("-n 1 -v error");
  parse_loglevel(a2.argc(), a2.argv(), table.data());
  EXPECT_EQ(logger->LogLevel(), llError);
  // A table whose OPT_PERFILE entry has neither OPT_INPUT nor OPT_OUTPUT is refused with
  // std::logic_error.
  TOptionDef bad[] = {{"x", OPT_PERFILE | HAS_ARG, {}, "", ""}, {nullptr, 0, {}, nullptr, nullptr}};
  EXPECT_THROW(parse_loglevel(a2.argc(), a2.argv(), bad), std::logic_error);

  // Puts back the shared logger state for later tests.
  logger->SetLogFlags(oldFlags);
  logger->SetLogLevel(oldLevel);
}

// Four threads each set and read the message 2000 times, using texts of different lengths; any
// read that is not one of the three whole texts would be a torn copy.
TEST_F(OptionsMachinery, LastOptionErrMsgIsNeverTornBetweenThreads) {
  const std::string texts[] = {std::string(300, 'a'), std::string(5, 'b'), std::string(1000, 'c')};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        SetLastOptionErrMsg(texts[(t + i) % 3]);
        const std::string s = LastOptionErrMsg();
        // A read may return another thread's text, so any of the three whole texts counts as
        // correct; bad is atomic because every thread may write it.
        if (s != texts[0] && s != texts[1] && s != texts[2]) bad = true;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
}
