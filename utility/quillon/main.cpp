#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/process.hpp"
#include "fw/package.hpp"
#include "quillon/application.hpp"
#include "quillon/demo.hpp"
#include "quillon/run.hpp"
#include "quillon/workdir.hpp"

namespace {

struct Flags {
  bool headless = false;
  bool noBrowser = false;
  bool demo = false;
  std::string workdir;
};

// Waits for a stop request (SIGINT, SIGTERM; Ctrl+C or the console's close on Windows) and
// ends the program as a user stopping it expects: at once, with status 0.
[[noreturn]] void exitOnSignal() {
  base::sys::WaitForStop();
  base::ExitProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Quillon: kits, samples and firmware for the drum module"};
  app.set_version_flag("--version", std::string("quillon ") + QUILLON_VERSION);
  Flags flags;
  app.add_flag("--headless", flags.headless, "No window: start the service at once, as if Run was pressed");
  app.add_flag("--no-browser", flags.noBrowser, "Do not open the browser on the page");
  app.add_option("--workdir", flags.workdir,
                 "Working folder for the libraries, firmware and log (created 0700 if missing); without it: "
                 "$XDG_DATA_HOME/quillon, by default ~/.local/share/quillon")
      ->type_name("DIR");
  app.add_flag(
      "--demo", flags.demo,
      "Run against the simulated drum module and a demo firmware server instead of real ports and the deployment's server");
  app.footer(
      "The working folder holds the libraries (slib.json, waveLib.json, waveLibData), the firmware package (fws/), "
      "the page (build/) and the log (log; the previous run's is log.1, and a log past 64 MiB moves there too). "
      "One Quillon runs per working folder: a second start there ends with status 1 and says so.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end with 0; a flag the program does not take is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }

  // Without --workdir the program keeps to a folder of its own, never the folder it was started in.
  std::filesystem::path workdir = flags.workdir;
  if (workdir.empty()) {
    auto standard = quillon::DefaultWorkdir();
    if (!standard) {
      fmt::print(stderr, "quillon: {}\n", standard.error());
      return 1;
    }
    workdir = *standard;
  }
  std::error_code ec;
  if (base::Error err = quillon::MakePrivateDirs(workdir)) {
    fmt::print(stderr, "quillon: cannot use {} as working folder: {}\n", workdir.string(), err);
    return 1;
  }
  std::filesystem::current_path(workdir, ec);
  if (ec) {
    fmt::print(stderr, "quillon: cannot use {} as working folder: {}\n", workdir.string(), ec.message());
    return 1;
  }
  // Before anything is written here: a second program in this folder would overwrite the first's files.
  if (base::Error err = quillon::LockWorkdir()) {
    fmt::print(stderr, "quillon: {}\n", err);
    if (!flags.headless) quillon::ShowStartError(argc, argv, err.message());
    return 1;
  }

  // From here on tasks run: an exit() from anywhere must not run the static destructors under them.
  base::EndAtOnceOnExit();

  // Kept for the life of the program: the service's serial and MIDI drivers point into it.
  std::shared_ptr<devsim::Module> demoModule;
  if (flags.demo) {
    demoModule = quillon::InstallDemoDevice();
    // Before the service's start checks the firmware package against it.
    if (auto port = quillon::StartDemoFirmwareServer(); !port) {
      fmt::print(stderr, "quillon: {}\n", port.error());
      return 1;
    }
  } else {
    fw::SettingsFromEnvironment();
  }

  // Before any task starts, so that every task inherits the blocked stop signals; a page or
  // pipe that went away then ends one write, not the program.
  base::sys::CatchStopRequests();

  quillon::LaunchOptions options{.openBrowser = !flags.noBrowser};
  if (!flags.headless) {
    std::thread([] { exitOnSignal(); }).detach();
    quillon::RunLauncher(argc, argv, quillon::ServiceStarter(options), quillon::LaunchCh);
  }

  std::thread([options] {
    quillon::runService(options);
    // Headless, a program without its service would only wait for a signal.
    base::ExitProcess(1);
  }).detach();
  std::thread([demo = flags.demo] {
    if (quillon::LaunchCh.recv()) {
      fmt::print("Quillon is running in {}{} (log file: log). The page is at {}. Stop it with Ctrl+C.\n",
                 std::filesystem::current_path().string(), demo ? " with the simulated drum module" : "",
                 quillon::kPageUrl);
      std::fflush(stdout);
    }
  }).detach();
  exitOnSignal();
}
