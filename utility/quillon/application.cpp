#include "quillon/application.hpp"

#include <cstdlib>
#include <thread>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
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

// Only the dialog of a failed start was to be shown: without a toolkit standard error has said
// it all.
void quietFatal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (qtHandler) qtHandler(type, context, message);
  if (type == QtFatalMsg) base::ExitProcess(1);
}

}  // namespace

void ShowStartErrorDialog(const std::string& message) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Quillon"), QString::fromStdString(message), QMessageBox::Ok);
  box.exec();
}

void ShowStartError(int& argc, char** argv, const std::string& message) {
  const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
  if (!display) return;
  qtHandler = qInstallMessageHandler(quietFatal);
  QApplication app(argc, argv);
  qInstallMessageHandler(qtHandler);
  SetApplicationIdentity(app);
  ShowStartErrorDialog(message);
}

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
