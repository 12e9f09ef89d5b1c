// The library archive with a full library (about 200 MB of sample data): the export to a .wlib
// beside `zip -r` of the same three files, and the import into another working folder beside
// `unzip` of that archive, each run as a child process so that its time and peak memory (the
// kernel's maximum resident size) are its own. Prints figures and ratios; asserts nothing.
//
//   archive_bench [runs]          (runs per figure, default 3; the median is printed)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "factoryLib/wavelib.hpp"
#include "quillon/archive.hpp"
#include "soundLib/soundlib.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kSamples = 100;
constexpr std::uint32_t kSampleLength = 976 * factoryLib::waveBlockSize;  // ~2 MB each, ~200 MB in all

// Sound rather than noise or zeros, so that deflate has about as much to do as with real
// samples: a decaying tone with a little noise, 16-bit mono.
void makeLibrary(const std::string& dir) {
  fs::create_directories(dir);
  factoryLib::WaveLib wave;
  wave.MaxSize = factoryLib::waveLibMaxSize;
  wave.WaveSamples.emplace();
  soundLib::SLib lib{"NewLib", "1.0", std::vector<soundLib::SLibKit>{{"Kit", std::vector<soundLib::SLibPad>{}}}};
  std::string data;
  data.reserve(std::size_t{kSamples} * kSampleLength);
  std::uint32_t noise = 12345;
  for (int i = 0; i < kSamples; ++i) {
    factoryLib::waveSample s;
    s.FileName = "sample" + std::to_string(i) + ".wav";
    s.Length = kSampleLength;
    s.LoopType = "no_loop";
    s.LoopEnd = kSampleLength;
    s.SampleRate = 44100;
    s.Offset = static_cast<std::uint32_t>(data.size());
    const double freq = 55.0 * (1 + i % 24);
    for (std::uint32_t n = 0; n < kSampleLength / 2; ++n) {
      noise = noise * 1664525u + 1013904223u;
      const double t = n / 44100.0;
      const double v = 20000 * std::exp(-t * 1.5) * std::sin(2 * M_PI * freq * t) + static_cast<int>(noise >> 24) - 128;
      const auto sample = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
      data += static_cast<char>(sample & 0xff);
      data += static_cast<char>((sample >> 8) & 0xff);
    }
    wave.WaveSamples->push_back(s);
    if (i < 16)
      lib.Kits->front().Pads->push_back({36 + i, std::vector<soundLib::SLibSample>{{s.FileName, 0, 127, false}}});
  }
  wave.Size = static_cast<std::uint32_t>(data.size());
  const std::string at = dir + "/";
  if (base::WriteFileAtomic(at + "waveLibData", data) ||
      base::WriteFileAtomic(at + "waveLib.json", base::json::EncodeIndent(wave).value()) ||
      base::WriteFileAtomic(at + "slib.json", base::json::Encode(lib).value())) {
    std::fprintf(stderr, "cannot write the library in %s\n", dir.c_str());
    std::exit(1);
  }
}

struct Run {
  double seconds = 0;
  long peakKiB = 0;
  int status = -1;
};

// Runs `args` in `dir` and takes its wall time and its peak resident size from the kernel.
std::string childErrors;

Run measure(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, childErrors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto start = Clock::now();
  pid_t pid = 0;
  Run run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peakKiB = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (run.status != 0)
    std::fprintf(stderr, "%s failed: %s\n", argv[0], base::ReadFile(childErrors).value_or("").c_str());
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

Run median(std::vector<Run> runs) {
  std::ranges::sort(runs, {}, &Run::seconds);
  Run m = runs[runs.size() / 2];
  for (const Run& r : runs) {
    m.peakKiB = std::max(m.peakKiB, r.peakKiB);
    if (r.status != 0) m.status = r.status;
  }
  return m;
}

void print(const char* what, const Run& ours, const char* anchorName, const Run& anchor, double libraryKiB) {
  std::printf("%-8s %7.2f s  peak %7.1f MiB (%.2fx the library)   %-8s %7.2f s  peak %6.1f MiB   time %.2fx%s\n", what,
              ours.seconds, ours.peakKiB / 1024.0, ours.peakKiB / libraryKiB, anchorName, anchor.seconds,
              anchor.peakKiB / 1024.0, ours.seconds / anchor.seconds,
              ours.status != 0 || anchor.status != 0 ? "   (a run failed)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  // The child's jobs, each in the working folder it was started in. The library is made by a
  // child too: a spawned process's peak counts what its parent held when it was started.
  if (argc == 3 && std::string(argv[1]) == "--make") {
    makeLibrary(argv[2]);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--export") {
    const quillon::Notice n = quillon::exportLibrary(argv[2]);
    return n.kind == quillon::Notice::Kind::Information ? 0 : (std::fprintf(stderr, "%s\n", n.text.c_str()), 1);
  }
  if (argc == 3 && std::string(argv[1]) == "--import") {
    const quillon::Notice n = quillon::importLibraryFile(argv[2]);
    return n.kind == quillon::Notice::Kind::Information ? 0 : (std::fprintf(stderr, "%s\n", n.text.c_str()), 1);
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  for (const char* tool : {"/usr/bin/zip", "/usr/bin/unzip"}) {
    if (!fs::exists(tool)) {
      std::fprintf(stderr, "%s is needed for the anchor (scripts/deps installs it)\n", tool);
      return 1;
    }
  }

  const std::string root = testsupport::MakeTempDir("archive-bench");
  const std::string from = root + "/from", to = root + "/to", plain = root + "/plain";
  childErrors = root + "/child-stderr";
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (measure({self, "--make", from}, root).status != 0) return 1;
  double libraryBytes = 0;
  for (const char* f : quillon::filesToZip) libraryBytes += static_cast<double>(fs::file_size(from + "/" + f));
  const double libraryKiB = libraryBytes / 1024;
  const std::string archive = root + "/mine.wlib", anchorZip = root + "/anchor.zip";

  std::vector<Run> exports, zips, imports, unzips;
  for (int i = 0; i < runs; ++i) {
    fs::remove(archive);
    exports.push_back(measure({self, "--export", archive}, from));
    fs::remove(anchorZip);
    zips.push_back(measure({"/usr/bin/zip", "-q", "-r", anchorZip, "waveLib.json", "waveLibData", "slib.json"}, from));
  }
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(to);
    fs::create_directories(to);
    imports.push_back(measure({self, "--import", archive}, to));
    fs::remove_all(plain);
    fs::create_directories(plain);
    unzips.push_back(measure({"/usr/bin/unzip", "-q", "-o", archive, "-d", plain}, root));
  }

  std::printf("library %.1f MB (%d samples), archive %.1f MB, zip -r's %.1f MB; median of %d runs, peak the highest\n",
              libraryBytes / 1e6, kSamples, fs::file_size(archive) / 1e6, fs::file_size(anchorZip) / 1e6, runs);
  print("export", median(exports), "zip -r", median(zips), libraryKiB);
  print("import", median(imports), "unzip", median(unzips), libraryKiB);
  bool same = true;
  for (const char* f : quillon::filesToZip)
    same = same && base::ReadFile(from + "/" + f) == base::ReadFile(to + "/" + f);
  std::printf("imported files %s the exported ones\n", same ? "equal" : "DIFFER FROM");
  fs::remove_all(root);
  return 0;
}
