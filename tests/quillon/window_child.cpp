// The launcher window as a process of its own, driven through one scenario with a stand-in run
// task. It prints each step on standard output so the test can tell where the process ended.
//   exit             Run, wait for "Exit", press it
//   close-idle       close the window before anything ran
//   close-launching  Run with a browser that never starts, then close the window
//   close-running    Run, wait for "Exit", then close the window
//   service DIR      Run the real service (no browser) in DIR, wait for "Exit", stay open
//   display DIR      as service, on the display the environment names instead of offscreen
//   close-dialog     open the import's file dialog, then close the window
//   close-importing DIR ARCHIVE
//                    in DIR, import ARCHIVE while the libraries are held, close the window, then
//                    let the libraries go

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "fw/package.hpp"
#include "quillon/application.hpp"
#include "quillon/archive_dialogs.hpp"
#include "quillon/window.hpp"
#include "service/libmu.hpp"

namespace {

void say(const char* step) {
  std::fputs(step, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "display") ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  quillon::SetApplicationIdentity(app);

  static base::Channel<bool> launched(0);
  const bool browserStarts = mode != "close-launching";
  quillon::StartRun start = [browserStarts] {
    // Like the real run task: it keeps running whatever the window does.
    std::thread([browserStarts] {
      if (browserStarts) launched.send(true);
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }).detach();
  };
  base::Channel<bool>* launchCh = &launched;
  if (mode == "service" || mode == "display") {
    if (argc < 3 || ::chdir(argv[2]) != 0) return 6;
    fw::SettingsFromEnvironment();  // as the program's main does without --demo
    start = quillon::ServiceStarter({.openBrowser = false});
    launchCh = &quillon::LaunchCh;
  }
  if (mode == "close-importing" && (argc < 4 || ::chdir(argv[2]) != 0)) return 6;
  quillon::LauncherWindow window(start, *launchCh);

  QTimer::singleShot(0, &window, [&] {
    if (mode == "close-dialog") {
      QTest::mouseClick(window.importButton(), Qt::LeftButton);
      if (!QTest::qWaitFor([&] { return window.findChild<QFileDialog*>() != nullptr; }, 20000)) std::exit(3);
      say("closing");
      window.close();
      return;
    }
    if (mode == "close-importing") {
      service::libMu.lock();
      window.archiveDialogs()->handleFileSelection(QString(argv[3]));
      QMessageBox* ask = nullptr;
      if (!QTest::qWaitFor([&] { return (ask = window.findChild<QMessageBox*>()) != nullptr; }, 20000)) std::exit(3);
      for (QAbstractButton* b : ask->buttons()) {
        if (b->text() == "Import") b->click();
      }
      if (!QTest::qWaitFor([&] { return window.archiveDialogs()->busy(); }, 20000)) std::exit(3);
      say("closing");
      window.close();
      // The window stays until the import has stopped; the loop goes on meanwhile.
      QTimer::singleShot(300, &window, [] {
        say("still running");
        service::libMu.unlock();
      });
      return;
    }
    if (mode != "close-idle") {
      QTest::mouseClick(window.runButton(), Qt::LeftButton);
      if (browserStarts && !QTest::qWaitFor([&] { return window.runButton()->text() == "Exit"; }, 20000)) {
        say("no Exit caption");
        std::exit(3);
      }
    }
    if (mode == "exit") {
      say("caption Exit");
      say("pressing Exit");
      QTest::mouseClick(window.runButton(), Qt::LeftButton);
      say("still running after Exit");
      std::exit(4);
    }
    if (mode == "service" || mode == "display") {
      say("caption Exit");
      return;
    }
    say("closing");
    window.close();
  });
  quillon::RunWindow(app, window);
  say("after the loop");  // never: RunWindow ends the process
  return 5;
}
