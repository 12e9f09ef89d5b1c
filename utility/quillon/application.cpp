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

}  // namespace

StartRun ServiceStarter(LaunchOptions options) {
  return [options] { std::jthread([options] { runService(options); }).detach(); };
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
