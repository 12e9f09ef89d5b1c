#include "quillon/application.hpp"

#include <thread>

#include <QApplication>
#include <QIcon>
#include <QVariant>
#include <QtGlobal>

#include "base/log.hpp"
#include "base/process.hpp"
#include "quillon/window.hpp"

namespace quillon {

namespace {

QtMessageHandler qtHandler = nullptr;

// Qt aborts after a fatal message; at start-up that only ever means the window cannot be shown
// here, which is a plain failure for the user, not a crash.
void startupMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (qtHandler) qtHandler(type, context, message);
  if (type == QtFatalMsg) {
    base::logLine("The launcher window cannot start here; --headless runs without it");
    base::ExitProcess(1);
  }
}

// Qt's X11 platform logs this just before it calls exit(1) when the display's connection breaks
// (Xlib's error handler words it the same way).
constexpr char kDisplayLost[] = "The X11 connection broke";

// While the window runs: a lost display ends the program at once, like every other way out of
// the loop, with the reason in the log.
void runningMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QLatin1String(kDisplayLost))) {
    base::logLine(message.toStdString());
    base::ExitProcess(1);
  }
  if (qtHandler) qtHandler(type, context, message);
}

}  // namespace

StartRun ServiceStarter(LaunchOptions options) {
  return [options] { std::thread([options] { runService(options); }).detach(); };
}

void SetApplicationIdentity(QApplication& app) {
  QApplication::setDesktopFileName(kAppId);
  QApplication::setOrganizationDomain(kAppOrganizationDomain);
  QApplication::setApplicationName(kAppName);
  QApplication::setApplicationVersion(kAppVersion);
  app.setProperty(kBuildNumberProperty, kBuildNumber);
  QApplication::setWindowIcon(QIcon(kIconResource));
}

void RunWindow(QApplication& app, LauncherWindow& window) {
  qtHandler = qInstallMessageHandler(runningMessage);
  // Any other exit() from inside the toolkit ends the process the same way.
  base::EndAtOnceOnExit();
  window.show();
  base::ExitProcess(app.exec());
}

void RunLauncher(int& argc, char** argv, StartRun startRun, base::Channel<bool>& launched) {
  qtHandler = qInstallMessageHandler(startupMessage);
  QApplication app(argc, argv);
  qInstallMessageHandler(qtHandler);
  SetApplicationIdentity(app);
  LauncherWindow window(std::move(startRun), launched);
  RunWindow(app, window);
}

}  // namespace quillon
