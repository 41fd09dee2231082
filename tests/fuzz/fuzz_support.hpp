#pragma once
// What every fuzz target shares. A property that fails stops the run the
// way a crash does (abort), after printing the values involved, so
// libFuzzer saves and minimises the input like any other finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tivel::fuzz {

[[noreturn]] void PropertyFailed(const char* file, int line, const char* condition, const std::string& detail);

// The bytes of `s` as a C string literal body, for failure messages.
std::string Quoted(std::string_view s);

// Whether `s` is well-formed UTF-8 (no overlong form, surrogate or code
// point past U+10FFFF).
bool ValidUtf8(std::string_view s);

// A private directory made on first use (in memory when the machine allows)
// and removed when the process ends. Targets that need files build them
// below it.
const std::string& ScratchDir();

// Writes `data` to `path` (created or truncated, mode 0600); aborts on error,
// since a harness that cannot write its own fixture proves nothing.
void WriteFileOrDie(const std::string& path, std::string_view data);
// The whole file; empty with `*ok` false when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path, bool* ok = nullptr);

}  // namespace tivel::fuzz

// Marks a harness's own checking code (what walks the product's output to
// judge it): its branches say nothing about which inputs are worth keeping,
// and tracing them for the fuzzer's coverage costs more than the code under
// test when the output is large. fuzz_support.cpp is built the same way.
#define FUZZ_ORACLE __attribute__((no_sanitize("coverage")))

#define FUZZ_CHECK(cond, detail)                                                   \
  do {                                                                             \
    if (!(cond)) ::tivel::fuzz::PropertyFailed(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
