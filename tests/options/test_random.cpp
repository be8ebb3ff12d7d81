// Bounded random input for the command-line splitter and the option parser:
// every input ends in a result or a refusal (std::runtime_error), never a crash, an
// assertion or a read outside the words.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>

#include "FFLog.h"
#include "MyUtils.h"
#include "OptionFuzzInput.h"
#include "OptionsTest.h"

using namespace optionstest;

namespace {

// Words that reach the interesting paths, glued with random separators and bytes.
const char* const Pieces[] = {
    "-", "--", "-flag", "-noflag", "-n", "-big", "-d", "-str", "-h", "-ss", "-r", "-title", "-c", "-c:v", "-c:a:0",
    "-q:v", "-q:z", "-loglevel", "-v", "-b:v", "-vb", "-ab", "-flags", "+global_header", "-bitexact", "-srcw",
    "-src_format", "-sws_flags", "lanczos", "-filter_size", "-threads", "-strict", "-debug", "-fdebug", "-probesize",
    "-refcounted_frames", "-nosuch", "-no", "-", "1", "-1", "0x7fffffff", "2147483648", "1e308", "1,5", "nan",
    "00:00:01.5", "now", "e", "repeat+info", "-repeat+level+debug", "loud", "+", "\"", "\\", "\\\"", "\"\"", " ",
    "\t", "  ", "a b", ":", "::", "\xE4\xB8\xAD", "\xFF", "x", "h264", "",
};

std::string RandomCommandLine(std::mt19937& rng) {
  std::string s;
  const int n = int(rng() % 12);
  for (int i = 0; i < n; i++) {
    if (rng() % 8 == 0) {
      s += char(1 + rng() % 255);  // any byte but the terminator
    } else {
      s += Pieces[rng() % (sizeof(Pieces) / sizeof(Pieces[0]))];
    }
    if (rng() % 3) s += ' ';
  }
  return s;
}

class OptionsRandom : public testing::Test {
protected:
  void SetUp() override {
    logger = DefaultLogger();
    oldLevel = logger->LogLevel();
    oldFlags = logger->LogFlags();
  }
  void TearDown() override {
    logger->SetLogFlags(oldFlags);
    logger->SetLogLevel(oldLevel);
    SetUserDecimalSeparator('.');
  }
  TFFLogger* logger = nullptr;
  TLogLevel oldLevel = llInfo;
  int oldFlags = 3;
};

}  // namespace

// The splitter's two passes agree, every word lies inside the buffer, and the
// list ends with one empty text.
TEST_F(OptionsRandom, SplitCommandLineRandomBytes) {
  const uint32_t seed = FuzzSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Kept cases: quotes and backslashes at the very end, doubled quotes, blanks only.
  std::vector<std::string> inputs = {"", " \t ", "\"", "\\", "a\\", "\"a\"\"", "\"\"\"", "a\\\\\"b c\"", "\"\"",
                                     "x \"y", "\\\\\\\"", "\"a b\"\"\"", "\t\"\t\"\t"};
  const int n = FuzzIterations(5000);
  for (int i = 0; i < n; i++) {
    std::string s;
    const int len = int(rng() % 24);
    static const char alphabet[] = " \t\"\\ab-:\xE4\xFF";
    for (int k = 0; k < len; k++) s += (rng() % 4) ? alphabet[rng() % (sizeof(alphabet) - 1)] : char(1 + rng() % 255);
    inputs.push_back(s);
  }
  for (const std::string& s : inputs) {
    int numargs = -1, numchars = -1;
    SplitCommandLine(s.c_str(), nullptr, nullptr, numargs, numchars);
    ASSERT_GE(numargs, 1) << s;
    ASSERT_GE(numchars, 0) << s;
    std::vector<char*> argv(numargs, nullptr);
    std::vector<char> args(size_t(numchars) + 1, '\x7f');
    int numargs2 = 0, numchars2 = 0;
    SplitCommandLine(s.c_str(), argv.data(), args.data(), numargs2, numchars2);
    ASSERT_EQ(numargs2, numargs) << s;
    ASSERT_EQ(numchars2, numchars) << s;
    ASSERT_STREQ(argv[numargs - 1], "") << s;
    size_t used = 0;
    for (int w = 0; w + 1 < numargs; w++) {
      ASSERT_GE(argv[w], args.data()) << s;
      ASSERT_LT(argv[w], args.data() + numchars) << s;
      used += std::strlen(argv[w]) + 1;
      ASSERT_LE(argv[w] + std::strlen(argv[w]), args.data() + numchars - 1) << s;
    }
    ASSERT_EQ(used, size_t(numchars)) << s;
    ASSERT_EQ(SplitCommandLine(s).size(), size_t(numargs - 1)) << s;
  }
}

// Random option strings through the whole parse: split, parse_options (both
// modes), both groups applied, everything freed.
TEST_F(OptionsRandom, ParseRandomOptionStrings) {
  const uint32_t seed = FuzzSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::string> inputs = {
      // Kept cases: values at the very end, specifiers on table entries,
      // options of the wrong kind.
      "-n", "-c:v", "-q:z 5", "-ss", "-str", "-flag -noflag -nonflag", "-srcw 1 -n 2", "- -- ---", "-loglevel",
      "-v +", "-r 1,5", "-h e -h ok", "-debug 1 -fdebug ts", "-flags +global_header -flags -bitexact",
      "-c \"\" -c:a \"\"", "\"\"", "-threads", "-title \xFF -c:\xE4 x",
  };
  const int n = FuzzIterations(3000);
  for (int i = 0; i < n; i++) inputs.push_back(RandomCommandLine(rng));

  int parsed = 0;
  for (size_t i = 0; i < inputs.size(); i++) {
    const std::string& s = inputs[i];
    SetUserDecimalSeparator(i % 2 ? ',' : '.');
    try {
      if (ParseOptionText(s, i % 3 == 0) == 0) parsed++;
    } catch (const std::logic_error& e) {
      FAIL() << s << ": " << e.what();
    } catch (const std::runtime_error& e) {
      const std::string t = e.what();
      ASSERT_TRUE(t.rfind("Expected ", 0) == 0 || t.rfind("Invalid duration specification", 0) == 0) << s << ": " << t;
    }
  }
  EXPECT_GT(parsed, 0);
}

// Raw bytes as the libFuzzer target sees them (all three paths).
TEST_F(OptionsRandom, FuzzInputRandomBytes) {
  const uint32_t seed = FuzzSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const int n = FuzzIterations(3000);
  for (int i = 0; i < n; i++) {
    std::string s(1, char(rng() & 7));
    s += RandomCommandLine(rng);
    try {
      RunOptionFuzzInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    } catch (const std::logic_error& e) {
      FAIL() << s << ": " << e.what();
    }
  }
}

TEST_F(OptionsRandom, OptLoglevelRandomText) {
  const uint32_t seed = FuzzSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const char* parts[] = {"+", "-", "repeat", "level", "info", "debug", "quiet", "trace", "0", "-8", "99999999999",
                         "x", "", "rep", "lev", " ", "\xFF"};
  const int n = FuzzIterations(3000);
  for (int i = 0; i < n; i++) {
    std::string s;
    const int len = int(rng() % 6);
    for (int k = 0; k < len; k++) s += parts[rng() % (sizeof(parts) / sizeof(parts[0]))];
    const int r = opt_loglevel(nullptr, "loglevel", s.c_str());
    ASSERT_TRUE(r == 0 || r == AVERROR(EINVAL)) << s;
    ASSERT_EQ(logger->LogFlags() & ~3, 0) << s;
  }
}
