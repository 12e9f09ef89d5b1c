#pragma once
// The library archive's dialogs over the launcher window: the export dialog and its save dialog,
// the import's open dialog and its confirmation, a progress dialog while the work runs on a task
// of its own, and the information or error dialog at its end.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <QObject>
#include <QString>

#include "base/channel.hpp"
#include "quillon/archive.hpp"

class QDialog;
class QProgressDialog;
class QTimer;
class QWidget;

namespace quillon {

inline constexpr char kExportDialogTitle[] = "Export Library";
inline constexpr char kImportDialogTitle[] = "Import Library";
inline constexpr char kExportNameLabel[] = "Enter name for your library file:";
inline constexpr char kExportNamePlaceholder[] = "Enter file name";
inline constexpr char kExportExtensionLabel[] = "(Extension .wlib will be added automatically)";
inline constexpr char kExportButton[] = "Export";
inline constexpr char kImportButton[] = "Import";
inline constexpr char kCancelButton[] = "Cancel";
inline constexpr char kArchiveFilter[] = "*.wlib";

// A file name takes 255 bytes on the systems we run on; ".wlib" takes five of them.
inline constexpr int kExportNameMaxBytes = 250;

// Why the save dialog could not save under `name` (the field's text), or "" when it can.
QString ExportNameProblem(const QString& name);

// How often the window asks whether the archive task has finished.
inline constexpr std::chrono::milliseconds kArchivePollInterval{50};

class ArchiveDialogs : public QObject {
 public:
  // The dialogs open over `window`, which owns this.
  explicit ArchiveDialogs(QWidget* window);
  // Waits for a task still running: it holds the libraries' lock and writes their files.
  ~ArchiveDialogs() override;

  // "Export Lib": the name dialog, then the save dialog, then the export.
  void showExportDialog();
  // "Import Lib": the open dialog, then what the archive holds to confirm, then the import.
  void showImportDialog();
  // An import of the file the open dialog gave (none: dismissed), after the user's word.
  void handleFileSelection(const std::optional<QString>& path);

  // True while an export or import runs.
  bool busy() const { return poll_ != nullptr; }
  // True while any of the archive's dialogs is shown; `changed` hears each change of it.
  bool active() const { return shown_ > 0; }
  void onActiveChanged(std::function<void(bool)> changed) { activeChanged_ = std::move(changed); }

  // The window is closing: `end` runs once the task is over (an import is cancelled, an export
  // finishes), at once when none runs; no outcome is shown.
  void endAfterTask(std::function<void()> end);

  // Where the next open or save dialog starts: the folder last chosen in one, else the user's
  // documents folder (their home when there is none).
  QString startFolder() const;

 private:
  // What a task hands back to the GUI thread.
  struct Outcome {
    Notice notice;
    QString detail;                        // shown below the notice's text
    std::optional<std::string> toConfirm;  // an archive to import once the user agrees
    QString question, facts;               // the confirmation's text
  };
  static Outcome told(Notice notice) {
    Outcome o;
    o.notice = std::move(notice);
    return o;
  }

  void saveDialog(const QString& fileName);
  void confirmImport(const Outcome& outcome);
  void importConfirmed(const std::string& path);
  // Runs `work` on its own task behind a progress dialog (with Cancel when `cancellable`); its
  // outcome is shown on this thread.
  void run(const QString& title, const QString& text, bool cancellable, std::function<Outcome()> work);
  void show(const Outcome& outcome);
  // Counts `dialog` as shown until it is destroyed.
  void track(QDialog* dialog);
  void remember(const QString& chosen);

  QWidget* window_;
  base::Channel<Outcome> done_{1};
  std::atomic<bool> cancel_{false};
  std::jthread task_;
  QProgressDialog* progress_ = nullptr;
  QTimer* poll_ = nullptr;
  int shown_ = 0;
  std::function<void(bool)> activeChanged_;
  std::function<void()> end_;
  QString lastFolder_;
};

}  // namespace quillon
