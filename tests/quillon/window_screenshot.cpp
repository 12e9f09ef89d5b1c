// Shows the launcher window on the display it is given (scripts/screenshot-window runs it under
// Xvfb) and saves what the display shows of it in each state: idle, launching, running.
// The run task is a stand-in; nothing else starts.

#include <cstdio>
#include <string>
#include <thread>

#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "quillon/application.hpp"
#include "quillon/window.hpp"

namespace {

bool shoot(quillon::LauncherWindow& window, const std::string& path) {
  QTest::qWait(300);  // let the server draw what the window sent
  QPixmap shot = window.screen()->grabWindow(window.winId());
  if (shot.isNull() || !shot.save(QString::fromStdString(path), "PNG")) {
    std::fprintf(stderr, "cannot save %s\n", path.c_str());
    return false;
  }
  std::printf("%s (%dx%d)\n", path.c_str(), shot.width(), shot.height());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  QApplication app(argc, argv);
  quillon::SetApplicationIdentity(app);
  base::Channel<bool> launched(0);
  quillon::LauncherWindow window([] {}, launched);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;

  if (!shoot(window, out + "/window-idle.png")) return 1;
  QTest::mouseClick(window.runButton(), Qt::LeftButton);
  if (!shoot(window, out + "/window-launching.png")) return 1;
  // The browser task's signal comes from another thread; the window takes it on its event loop.
  std::thread browser([&] { launched.send(true); });
  const bool running = QTest::qWaitFor([&] { return window.runButton()->text() == "Exit"; });
  launched.close();
  browser.join();
  if (!running) return 1;
  if (!shoot(window, out + "/window-running.png")) return 1;
  return 0;
}
