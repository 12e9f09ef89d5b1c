#pragma once
// The program's window mode: the application's identity, the toolkit's start and the event loop.
// No Qt header comes in through here, so main stays free of Qt's keywords.

#include <functional>
#include <string>

#include "base/channel.hpp"
#include "quillon/run.hpp"

class QApplication;

namespace quillon {

class LauncherWindow;

// Starts the run task and returns at once.
using StartRun = std::function<void()>;

inline constexpr char kAppId[] = "com.tarvo.quillon";
inline constexpr char kAppOrganizationDomain[] = "tarvo.com";
inline constexpr char kAppName[] = "quillon.exe";
inline constexpr char kAppVersion[] = QUILLON_VERSION;
inline constexpr int kBuildNumber = 1;
// The toolkit has no field for a build number; it travels as this application property.
inline constexpr char kBuildNumberProperty[] = "buildNumber";
inline constexpr char kIconResource[] = ":/quillon/icon.png";

// The program's Run: runService on a task of its own, which lives as long as the process.
StartRun ServiceStarter(LaunchOptions options);

// Gives the toolkit our identity: ID (desktop file name), name, version, build number, icon.
void SetApplicationIdentity(QApplication& app);

// Shows `window` and runs the event loop until the window is closed. The process then ends with
// the loop's status (0 after a close) at once, whatever tasks are still running. Every other way
// out ends it at once too: a display that goes away (status 1, its reason logged) and any exit()
// from inside the toolkit.
[[noreturn]] void RunWindow(QApplication& app, LauncherWindow& window);

// The whole window mode: starts the toolkit (a toolkit that cannot start, e.g. without a display,
// ends the process with status 1 after Qt's own message and ours), shows the launcher window
// over `launched` and runs it.
[[noreturn]] void RunLauncher(int& argc, char** argv, StartRun startRun, base::Channel<bool>& launched);

// A start that cannot go on (standard error has said why), told in a dialog too where a display
// can be reached; returns once the dialog is closed, or at once without a display.
void ShowStartError(int& argc, char** argv, const std::string& message);
// The dialog alone, over a running application (tests find it as the active modal widget).
void ShowStartErrorDialog(const std::string& message);

}  // namespace quillon
