#pragma once
// The launcher window: the title label and the Run, Import Lib and Export Lib buttons.

#include <chrono>

#include <QWidget>

#include "base/channel.hpp"
#include "quillon/application.hpp"

class QCloseEvent;
class QLabel;
class QPushButton;
class QTimer;

namespace quillon {

class ArchiveDialogs;

inline constexpr char kWindowTitle[] = "QN V1.0.8";
inline constexpr char kTitleLabel[] = "Viz Ezud Quillon";
inline constexpr char kRunCaption[] = "Run";
inline constexpr char kLaunchingCaption[] = "Launching...";
inline constexpr char kExitCaption[] = "Exit";
inline constexpr char kImportCaption[] = "Import Lib";
inline constexpr char kExportCaption[] = "Export Lib";

// How often a launching window asks whether the browser has started.
inline constexpr std::chrono::milliseconds kLaunchPollInterval{50};

class LauncherWindow : public QWidget {
 public:
  // `launched` is where the run task says that the browser has started (LaunchCh in the program).
  LauncherWindow(StartRun startRun, base::Channel<bool>& launched);
  ~LauncherWindow() override;

  QLabel* titleLabel() const { return title_; }
  QPushButton* runButton() const { return run_; }
  QPushButton* importButton() const { return import_; }
  QPushButton* exportButton() const { return export_; }
  ArchiveDialogs* archiveDialogs() const { return archive_; }

 protected:
  // Closing ends the program, after a running archive task is finished or cancelled.
  void closeEvent(QCloseEvent* event) override;

 private:
  void runClicked();

  StartRun startRun_;
  base::Channel<bool>& launched_;
  QLabel* title_;
  QPushButton* run_;
  QPushButton* import_;
  QPushButton* export_;
  ArchiveDialogs* archive_;
  // Asks for the launch signal from the event loop, so the window keeps drawing and answering.
  QTimer* launchPoll_ = nullptr;
};

}  // namespace quillon
