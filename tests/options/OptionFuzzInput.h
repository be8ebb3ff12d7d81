// One option string through the whole parse, shared by the bounded random
// test and the libFuzzer target (tests/fuzz).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace optionstest {

// Splits text, parses it against a table of every entry kind (both groups
// applied) and frees everything again. Returns the parse result (0 or
// negative). Refused input surfaces as std::runtime_error; a broken
// invariant (or a precondition reached from input) as std::logic_error.
int ParseOptionText(const std::string& text, bool AReturnOnInvalidOption);

// A fuzzer input: byte 0 picks the path (parse, log level, opt_default) and
// the decimal separator, the rest is the text. std::logic_error on a fault;
// refused input is taken as a result.
void RunOptionFuzzInput(const uint8_t* data, size_t size);

}  // namespace optionstest
