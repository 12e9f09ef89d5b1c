// Reading and writing the device library image: the default image (126,128 bytes) and one of
// 1,000 presets of 27 regions (4.6 MB), each beside a memcpy of the same bytes as the anchor;
// then the whole calls with their files (lib.json, libData) and the service start's step.
// Prints medians; asserts nothing.
//
//   factorylib_bench [runs]          (runs per figure, default 201)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/json.hpp"
#include "factoryLib/factlibdefault.hpp"
#include "factoryLib/factorylib.hpp"
#include "service/factlib.hpp"
#include "support/workdir.hpp"

using Clock = std::chrono::steady_clock;
using namespace factoryLib;

namespace {

template <class F>
double medianSeconds(int runs, F f) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
  return times[static_cast<std::size_t>(runs / 2)];
}

double mbps(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

// The default kits' regions repeated into `presets` presets of 27, over the default tables.
FactoryLib bigLib(std::size_t presets) {
  FactoryLib def;
  (void)DecodeImage(factLibDataDefault, def);
  std::vector<Region> all;
  for (const FactoryPreset& p : *def.Presets) all.insert(all.end(), p.Regions->begin(), p.Regions->end());
  FactoryLib lib = def;
  lib.Presets.emplace();
  for (std::size_t i = 0; i < presets; ++i) {
    FactoryPreset p = (*def.Presets)[i % def.Presets->size()];
    p.Preset = static_cast<std::uint16_t>(i + 1);
    p.Regions.emplace();
    for (std::size_t r = 0; r < 27; ++r) p.Regions->push_back(all[(i * 27 + r) % all.size()]);
    p.RegionNum = 27;
    lib.Presets->push_back(std::move(p));
  }
  lib.PresetNum = lib.DrummPresetNum = static_cast<std::uint32_t>(presets);
  return lib;
}

void codecFigures(const char* name, const std::vector<std::uint8_t>& image, int runs) {
  std::vector<std::uint8_t> copy(image.size());
  const double anchor = medianSeconds(runs, [&] {
    std::memcpy(copy.data(), image.data(), image.size());
    asm volatile("" : : "r"(copy.data()) : "memory");
  });
  FactoryLib lib;
  const double parse = medianSeconds(runs, [&] {
    lib = {};
    (void)DecodeImage(image, lib);
  });
  std::vector<std::uint8_t> out;
  const double write = medianSeconds(runs, [&] { out = EncodeImage(lib); });
  if (out != image) std::fprintf(stderr, "%s: write-back differs\n", name);
  std::printf("%s, %zu bytes: memcpy %.0f MB/s (anchor)\n", name, image.size(), mbps(image.size(), anchor));
  std::printf("  parse %8.0f MB/s  %6.3f ms  %5.3f of memcpy\n", mbps(image.size(), parse), parse * 1e3,
              anchor / parse);
  std::printf("  write %8.0f MB/s  %6.3f ms  %5.3f of memcpy\n", mbps(image.size(), write), write * 1e3,
              anchor / write);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 201;
  const testsupport::WorkDir dir("factorylib-bench");
  if (dir.error()) return 1;

  const std::vector<std::uint8_t> def(factLibDataDefault.begin(), factLibDataDefault.end());
  codecFigures("default image", def, runs);
  codecFigures("1,000 presets of 27 regions", EncodeImage(bigLib(1000)), std::max(1, runs / 10));

  // The calls as the service makes them, with their files in this folder (flushed to disk).
  // FactoryLibWrite prints a line each time: standard output goes to /dev/null meanwhile.
  std::fflush(stdout);
  const int savedOut = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  const double start = medianSeconds(runs, [] { service::loadFactoryLib(); });
  const double dumpText = medianSeconds(runs, [] { (void)base::json::EncodeIndent(factLib); });
  const auto dump = base::json::EncodeIndent(factLib);
  const double write = medianSeconds(runs, [] { (void)FactoryLibWrite(); });
  std::fflush(stdout);
  ::dup2(savedOut, 1);
  ::close(null);
  ::close(savedOut);
  std::printf("service start step (reset, parse, lib.json of %zu bytes): %.3f ms\n", dump ? dump->size() : 0,
              start * 1e3);
  std::printf("  of which the lib.json text: %.3f ms\n", dumpText * 1e3);
  std::printf("FactoryLibWrite with ./libData: %.3f ms\n", write * 1e3);
  return 0;
}
