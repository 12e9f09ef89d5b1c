#pragma once
// What every fuzz target shares: the libFuzzer entry points, a check that fails the run with a
// message (so that a wrong result is a find, like a crash), a quiet log and a scratch folder.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fuzz {

[[noreturn]] inline void failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

// Holds in every build type: these are the targets' findings, not debugging aids.
#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::fuzz::failed(#cond, __FILE__, __LINE__))

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Millions of inputs would each log a few lines; none of them is read.
inline void quietLog() {
  if (base::Error err = base::LogToFile("/dev/null")) failed("the log cannot go to /dev/null", __FILE__, __LINE__);
}

// A fresh folder of this process under TMPDIR (scripts/fuzz points it at memory), made the
// working folder: the library code writes its files relative to it. Removed at exit.
inline void enterScratchFolder(const char* tag) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / (std::string("quillon-fuzz-") + tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) failed("mkdtemp", __FILE__, __LINE__);
  static std::string made;
  made = pattern;
  fs::current_path(made);
  std::atexit([] {
    std::error_code ec;
    fs::current_path("/", ec);
    fs::remove_all(made, ec);
  });
}

}  // namespace fuzz
